#pragma once
// Temporary locations and removal.
#include <VexalumaFramework/Filesystem/Path.h>

#include <optional>
#include <string>
#include <string_view>

namespace Vexaluma::Filesystem {

/// The folder for temporary files, resolved and checked anew on each call: $TMPDIR when it is set, else /tmp,
/// as an absolute path, once it is a folder this process may create files in. A $TMPDIR that is not such a
/// folder is recorded and /tmp taken instead; none, with an error record, when /tmp cannot take files either.
/// Callers resolve it once for a job and keep what they got: nothing is ever written relative to the working
/// folder for want of one.
std::optional<Path> tempDirectory();
/// The model with every "%" replaced by a random lower-case hex digit ("vid-%%%%.mp4" -> "vid-3f0a.mp4").
/// Only a name: nothing is created, so use createTemporaryFile where another process could race for it.
std::string randomPath(std::string_view model);
/// Creates a new, empty, owner-only file "<folder>/<prefix>XXXXXX<suffix>" atomically (no existing file or
/// link is ever reused); none on failure.
std::optional<Path> createTemporaryFile(Path const& folder, std::string_view prefix, std::string_view suffix = {});
/// Creates a new owner-only folder "<folder>/<prefix>XXXXXX"; none on failure.
std::optional<Path> createTemporaryDirectory(Path const& folder, std::string_view prefix);
/// Removes a file, or a folder with everything in it; true when nothing is left at the path.
bool remove(Path const& path);

} // namespace Vexaluma::Filesystem
