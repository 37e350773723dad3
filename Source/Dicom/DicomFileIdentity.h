#pragma once
// Files parsed with their long values left on disk, and the identity that ties those values to the version of
// the file they were parsed from.
#include <cstdint>
#include <optional>
#include <string>

class DcmFileFormat;
class OFCondition;
struct stat;

namespace Vexaluma::Dicom {

/// What tells one version of a file from another without reading it: the device and inode that hold it, its
/// size and its modification time (to the nanosecond where the file system keeps it).
struct FileIdentity
{
	std::uint64_t device = 0;
	std::uint64_t inode = 0;
	std::int64_t size = 0;
	std::int64_t modifiedSeconds = 0;
	std::int64_t modifiedNanoseconds = 0;

	bool operator==(FileIdentity const& other) const;
	bool operator!=(FileIdentity const& other) const { return !(*this == other); }

	/// The identity of the regular file at `path` now; nothing when it is gone, cannot be queried or is no
	/// regular file (errno tells why).
	static std::optional<FileIdentity> of(std::string const& path);
	/// The identity that a status of a regular file describes.
	static FileIdentity of(struct stat const& status);
};

/// Parses a DICOM file (with or without meta information), leaving values longer than `maxReadLength` in the
/// file. Such a value is read later only while the file still has the identity it had before it was parsed
/// here, which `identity` receives; otherwise that read fails with a condition that names the file and says
/// whether it changed or is gone.
OFCondition readFileLeavingValues(
	DcmFileFormat& fileFormat, std::string const& path, std::uint32_t maxReadLength, FileIdentity& identity);

} // namespace Vexaluma::Dicom
