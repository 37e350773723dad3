#pragma once
// Files of the framework's own that may hold what a process read (its log files): the framework's internal helper,
// not part of its interface.
#include <VexalumaFramework/Filesystem/Path.h>

namespace Vexaluma::Filesystem {

/// Opens a file for writing, emptied or to append to, that only its owner may read or write: a new file is
/// created with mode 0600 and an existing regular file of ours is set to it (a device or pipe is left as it
/// is). The descriptor (close-on-exec), or -1 with errno set.
int openOwnerOnly(Path const& path, bool truncate);

} // namespace Vexaluma::Filesystem
