#pragma once
// The toolkit's own log file. At debug levels it holds what was read, so it is its owner's alone; and it is the
// file that was checked that the toolkit writes to: the name is opened once, never again, so that whatever takes
// the name later (a link to another file, put there while the host starts) is not written through.
#include <VexalumaFramework/Filesystem/Path.h>

namespace Vexaluma::Dicom::ToolkitLog {

/// A log file opened for the toolkit, not yet handed to it. Move-only; closes what it holds when destroyed.
class OpenedFile
{
public:
	OpenedFile() = default;
	OpenedFile(OpenedFile&& other) noexcept;
	OpenedFile& operator=(OpenedFile&& other) noexcept;
	OpenedFile(OpenedFile const&) = delete;
	OpenedFile& operator=(OpenedFile const&) = delete;
	~OpenedFile();

	/// Whether a file was opened.
	explicit operator bool() const { return m_fd >= 0; }

private:
	friend OpenedFile open(Filesystem::Path const& path);
	friend void attach(OpenedFile file);
	int m_fd = -1;
};

/// Creates (or empties) the file at `path`, readable and writable by its owner only, and opens it for writing.
/// Nothing but a regular file is opened: a link is not followed (its target would be emptied), and a pipe or device
/// is not waited on (a pipe without a reader would hold the start without end). Empty when refused.
OpenedFile open(Filesystem::Path const& path);

/// Hands the opened file to the toolkit's root logger; its lines go to that file from then on. Nothing for an
/// empty one.
void attach(OpenedFile file);

} // namespace Vexaluma::Dicom::ToolkitLog
