#pragma once
// Files parsed with their long values left on disk, and the identity that ties those values to the version of
// the file they were parsed from.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DcmFileFormat;
class DcmInputStreamFactory;
class OFCondition;
struct stat;

namespace Vexaluma::Dicom {
class ArrivingFileFormat;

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
	ArrivingFileFormat& fileFormat, std::string const& path, std::uint32_t maxReadLength, FileIdentity& identity);

/// A digest of a run of bytes that does not depend on how the run is cut into pieces: what tells the bytes a save
/// wrote from other bytes of the same size. Fast enough to follow every byte a save writes.
class ByteDigest
{
public:
	void add(void const* bytes, std::size_t size);
	/// The digest of every byte added so far (more may be added after).
	std::uint64_t value() const;

private:
	void addBlocks(unsigned char const* blocks, std::size_t count);
	std::uint64_t m_lanes[4] = {0x243f6a8885a308d3u, 0x13198a2e03707344u, 0xa4093822299f31d0u, 0x082efa98ec4e6c89u};
	unsigned char m_pending[32] = {};
	std::size_t m_pendingSize = 0;
	std::uint64_t m_total = 0;
};

/// A value a save left in a file it wrote: where it lies, and what the file was when the save ended.
struct WrittenValue
{
	std::string path;
	FileIdentity identity; ///< of the whole file, as written
	std::uint64_t digest = 0; ///< ByteDigest of the whole file, as written
	std::uint64_t offset = 0; ///< of the value in the file, or in the inflated dataset of a deflated one
	std::uint32_t length = 0;
	bool bigEndian = false; ///< the file holds the value's words in big-endian order
	bool deflated = false; ///< the dataset is deflated from `datasetStart` of the file on
	std::uint64_t datasetStart = 0;
};

/// Reads the value from the file while the file is still the one written: a file that is gone or has another
/// identity gives a stream that reads nothing and whose status names the file and says so.
std::unique_ptr<DcmInputStreamFactory> writtenValueFactory(WrittenValue const& value);
/// The written value `factory` reads, or null when it is no factory of writtenValueFactory.
WrittenValue const* writtenValueOf(DcmInputStreamFactory const* factory);
/// Nothing when the file of the value is still the one written, by its identity and by the digest of all its bytes
/// (read once more for it), else why not.
std::optional<std::string> writtenValueChanged(WrittenValue const& value);

} // namespace Vexaluma::Dicom
