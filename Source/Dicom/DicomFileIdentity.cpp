#include "Dicom/DicomFileIdentity.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomFrameItems.h"
#include "Dicom/DicomFileReading.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Inflation.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse a value whose file is no longer the one it was parsed from.
constexpr unsigned short changedSourceCode = 0x0F02;

OFCondition refusal(std::string const& text)
{
	return makeOFCondition(OFM_dcmdata, changedSourceCode, OF_error, text.c_str());
}

// A stream that a check can refuse: once refused it reads nothing, and its status says why.
template <class Base>
class RefusableStream : public Base
{
public:
	using Base::Base;

	void refuse(OFCondition const& reason) { m_refusal = reason; }

	OFBool good() const override { return m_refusal.good() && Base::good(); }
	OFCondition status() const override { return m_refusal.bad() ? m_refusal : Base::status(); }
	OFBool eos() override { return m_refusal.bad() || Base::eos(); }
	offile_off_t avail() override { return m_refusal.bad() ? 0 : Base::avail(); }
	offile_off_t read(void* buffer, offile_off_t length) override
	{
		return m_refusal.bad() ? 0 : Base::read(buffer, length);
	}
	offile_off_t skip(offile_off_t length) override { return m_refusal.bad() ? 0 : Base::skip(length); }

private:
	OFCondition m_refusal = EC_Normal;
};

// A file stream whose long values are read later through CheckedFileFactory. A stream made by the factory
// for a file that is no longer the one parsed is refused: it reads nothing and its status says why.
class CheckedFileStream : public RefusableStream<Utils::HidingInputStream<DcmInputFileStream>>
{
	using Base = RefusableStream<Utils::HidingInputStream<DcmInputFileStream>>;

public:
	/// Reads the file that `opened` names; a value left in it is read later from `path`, while it is still the file
	/// of `identity`.
	CheckedFileStream(
		std::string const& opened, std::string const& path, FileIdentity const& identity, offile_off_t offset)
		: Base(OFFilename(opened.c_str()), offset)
		, m_path(path)
		, m_identity(identity)
		, m_offset(offset)
	{}

	DcmInputStreamFactory* newFactory() const override;

private:
	std::string m_path;
	FileIdentity m_identity;
	offile_off_t m_offset;
};

class CheckedFileFactory : public DcmInputStreamFactory
{
public:
	CheckedFileFactory(std::string path, FileIdentity const& identity, offile_off_t offset)
		: m_path(std::move(path))
		, m_identity(identity)
		, m_offset(offset)
	{}

	// The file is opened first and its identity taken after: a file replaced in between is refused too.
	DcmInputStream* create() const override
	{
		auto* stream = new CheckedFileStream(m_path, m_path, m_identity, m_offset);
		std::optional<FileIdentity> const now = FileIdentity::of(m_path);
		if (!now)
			stream->refuse(refusal(fmt::format("{} is gone or cannot be read ({})", m_path, std::strerror(errno))));
		else if (*now != m_identity)
			stream->refuse(refusal(fmt::format("{} was changed after it was read", m_path)));
		else if (stream->DcmInputFileStream::status().bad())
			stream->refuse(refusal(fmt::format("{} cannot be read ({})", m_path, stream->status().text())));
		return stream;
	}
	DcmInputStreamFactory* clone() const override { return new CheckedFileFactory(*this); }
	DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

private:
	std::string m_path;
	FileIdentity m_identity;
	offile_off_t m_offset;
};

DcmInputStreamFactory* CheckedFileStream::newFactory() const
{
	// The toolkit's own factory exists only while no compression filter reads from the file: offsets then
	// count bytes of the file.
	std::unique_ptr<DcmInputStreamFactory> const plain(DcmInputFileStream::newFactory());
	if (!plain)
		return nullptr;
	return new CheckedFileFactory(m_path, m_identity, m_offset + tell());
}

// A regular file opened for reading, and its status; -1 when it cannot be opened or is no regular file.
int openRegularFile(std::string const& path, struct stat& status)
{
	int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return -1;
	if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
	{
		::close(fd);
		errno = EINVAL;
		return -1;
	}
	return fd;
}

// Reads up to `capacity` bytes from the start of an open file into `to`, then closes it; the bytes read.
std::size_t readAndClose(int fd, char* to, std::size_t capacity)
{
	std::size_t done = 0;
	while (done < capacity)
	{
		ssize_t const n = ::pread(fd, to + done, capacity - done, off_t(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += std::size_t(n);
	}
	::close(fd);
	return done;
}

// Reads a value a save left in a file it wrote (see writtenValueFactory). It owns the descriptor it reads through:
// the file whose identity was checked is the one read, whatever the path names meanwhile. Our own bytes: no bound
// on what reading them costs.
class WrittenValueStream : public RefusableStream<DcmInputFileStream>
{
public:
	WrittenValueStream(int fd, WrittenValue const& value)
		: RefusableStream(OFFilename(fd < 0 ? "" : openFilePath(fd).c_str()),
			  offile_off_t(value.deflated ? value.datasetStart : value.offset))
		, m_fd(fd)
	{
		// A deflated dataset is inflated up to the value: its bytes in the file are no offset of it.
		if (value.deflated && DcmInputFileStream::good() &&
			(DcmInputFileStream::installCompressionFilter(ESC_zlib).bad() ||
				DcmInputFileStream::skip(offile_off_t(value.offset)) != offile_off_t(value.offset)))
			refuse(refusal(fmt::format("{} cannot be inflated up to its pixels", value.path)));
	}
	~WrittenValueStream() override
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
	WrittenValueStream(WrittenValueStream const&) = delete;
	WrittenValueStream& operator=(WrittenValueStream const&) = delete;

	// Values are never parsed from this stream, so it makes no factory of its own.
	DcmInputStreamFactory* newFactory() const override { return nullptr; }

private:
	int m_fd;
};

std::string readsFrom(WrittenValue const& value)
{
	return value.path + ", which a dataset kept from an earlier save reads its pixels from,";
}

class WrittenValueFactory : public DcmInputStreamFactory
{
public:
	explicit WrittenValueFactory(WrittenValue value)
		: m_value(std::move(value))
	{}

	// The file is opened first and its identity taken from what was opened: a file put in its place after that is
	// not read, one put there before is refused.
	DcmInputStream* create() const override
	{
		int const fd = ::open(m_value.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		int const error = errno;
		struct stat status
		{};
		bool const same = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
			FileIdentity::of(status) == m_value.identity;
		auto* stream = new WrittenValueStream(fd, m_value);
		if (fd < 0)
			stream->refuse(refusal(fmt::format("{} is gone or cannot be read ({})", readsFrom(m_value),
				std::strerror(error))));
		else if (!same)
			stream->refuse(refusal(readsFrom(m_value) + " was changed after that save wrote it"));
		return stream;
	}
	DcmInputStreamFactory* clone() const override { return new WrittenValueFactory(*this); }
	DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }

	WrittenValue const& value() const { return m_value; }

private:
	WrittenValue m_value;
};

} // namespace

namespace {

std::uint64_t mixIn(std::uint64_t lane, unsigned char const* at)
{
	std::uint64_t word = 0;
	std::memcpy(&word, at, sizeof(word));
	lane += word * 0x9e3779b97f4a7c15u;
	lane = (lane << 31) | (lane >> 33);
	return lane * 0xbf58476d1ce4e5b9u;
}

} // namespace

void ByteDigest::addBlocks(unsigned char const* blocks, std::size_t count)
{
	// Four lanes side by side, held in registers: the bytes may alias the lanes' memory as far as the compiler knows.
	std::uint64_t a = m_lanes[0], b = m_lanes[1], c = m_lanes[2], d = m_lanes[3];
	for (; count > 0; --count, blocks += sizeof(m_pending))
	{
		a = mixIn(a, blocks);
		b = mixIn(b, blocks + 8);
		c = mixIn(c, blocks + 16);
		d = mixIn(d, blocks + 24);
	}
	m_lanes[0] = a;
	m_lanes[1] = b;
	m_lanes[2] = c;
	m_lanes[3] = d;
}

void ByteDigest::add(void const* bytes, std::size_t size)
{
	auto const* at = static_cast<unsigned char const*>(bytes);
	m_total += size;
	if (m_pendingSize > 0)
	{
		std::size_t const taken = std::min(size, sizeof(m_pending) - m_pendingSize);
		std::memcpy(m_pending + m_pendingSize, at, taken);
		m_pendingSize += taken;
		at += taken;
		size -= taken;
		if (m_pendingSize < sizeof(m_pending))
			return;
		addBlocks(m_pending, 1);
		m_pendingSize = 0;
	}
	std::size_t const blocks = size / sizeof(m_pending);
	addBlocks(at, blocks);
	at += blocks * sizeof(m_pending);
	size -= blocks * sizeof(m_pending);
	std::memcpy(m_pending, at, size);
	m_pendingSize = size;
}

std::uint64_t ByteDigest::value() const
{
	std::uint64_t result = m_total * 0x94d049bb133111ebu;
	for (std::uint64_t lane : m_lanes)
	{
		result ^= lane;
		result = ((result << 27) | (result >> 37)) * 0x9e3779b97f4a7c15u + 0x85ebca6bu;
	}
	for (std::size_t k = 0; k < m_pendingSize; ++k)
		result = (result ^ m_pending[k]) * 0x100000001b3u;
	result ^= result >> 29;
	return result * 0xbf58476d1ce4e5b9u;
}

std::unique_ptr<DcmInputStreamFactory> writtenValueFactory(WrittenValue const& value)
{
	return std::make_unique<WrittenValueFactory>(value);
}

WrittenValue const* writtenValueOf(DcmInputStreamFactory const* factory)
{
	auto const* written = dynamic_cast<WrittenValueFactory const*>(factory);
	return written ? &written->value() : nullptr;
}

std::optional<std::string> writtenValueChanged(WrittenValue const& value)
{
	int const fd = ::open(value.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return fmt::format("{} is gone or cannot be read ({})", value.path, std::strerror(errno));
	struct Closer
	{
		int fd;
		~Closer() { ::close(fd); }
	} const closer{fd};
	struct stat status
	{};
	if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || FileIdentity::of(status) != value.identity)
		return fmt::format("{} was changed after it was written", value.path);
	// The identity cannot tell a change made within the tick of the file system's clock, or one whose time was put
	// back: the bytes can.
	ByteDigest digest;
	std::vector<char> bytes(std::size_t(1) << 20);
	for (off_t at = 0;;)
	{
		ssize_t const n = ::pread(fd, bytes.data(), bytes.size(), at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return fmt::format("{} cannot be read ({})", value.path, std::strerror(errno));
		if (n == 0)
			break;
		digest.add(bytes.data(), std::size_t(n));
		at += n;
	}
	if (digest.value() != value.digest)
		return fmt::format("{} was changed after it was written", value.path);
	return std::nullopt;
}

bool FileIdentity::operator==(FileIdentity const& other) const
{
	return device == other.device && inode == other.inode && size == other.size &&
		modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

std::optional<FileIdentity> FileIdentity::of(std::string const& path)
{
	struct stat status
	{};
	if (::stat(path.c_str(), &status) != 0)
		return std::nullopt;
	if (!S_ISREG(status.st_mode))
	{
		errno = EINVAL;
		return std::nullopt;
	}
	return of(status);
}

FileIdentity FileIdentity::of(struct stat const& status)
{
	FileIdentity identity;
	identity.device = std::uint64_t(status.st_dev);
	identity.inode = std::uint64_t(status.st_ino);
	identity.size = std::int64_t(status.st_size);
	identity.modifiedSeconds = std::int64_t(status.st_mtim.tv_sec);
	identity.modifiedNanoseconds = std::int64_t(status.st_mtim.tv_nsec);
	return identity;
}

// The first `capacity` bytes of a regular file (fewer when it is shorter); false when it cannot be opened.
bool readFileHead(std::string const& path, char* head, std::size_t capacity, std::size_t& size)
{
	struct stat status
	{};
	int const fd = openRegularFile(path, status);
	size = fd < 0 ? 0 : readAndClose(fd, head, capacity);
	return fd >= 0;
}

// The whole content of a regular file, read into `buffer` (whose memory is reused when it is large enough).
// Reading costs one copy by the kernel; mapping the file instead costs a page fault for every few pages on
// first touch, which made parsing several times slower than reading.
bool readWholeFile(std::string const& path, std::vector<char>& buffer)
{
	struct stat status
	{};
	int const fd = openRegularFile(path, status);
	if (fd < 0)
		return false;
	buffer.resize(std::size_t(status.st_size));
	buffer.resize(readAndClose(fd, buffer.data(), buffer.size())); // a file that shrank gives what it still held
	return !buffer.empty();
}

OFCondition readFileLeavingValues(
	ArrivingFileFormat& fileFormat, std::string const& path, std::uint32_t maxReadLength, FileIdentity& identity)
{
	// The file is opened once: the check of its nesting and the toolkit's read both read that one file (through the
	// name of its descriptor), and its identity is taken from it before either. A change made to it while it is read
	// shows as a changed file; a file put in its place at the path is not read at all. A FIFO is not waited for.
	int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return refusal(std::strerror(errno));
	struct Closer
	{
		int fd;
		~Closer() { ::close(fd); }
	} const closer{fd};
	struct stat status
	{};
	if (::fstat(fd, &status) != 0)
		return refusal(std::strerror(errno));
	if (!S_ISREG(status.st_mode))
		return refusal(std::strerror(EINVAL));
	identity = FileIdentity::of(status);
	// What the read holds counts among what its load holds, until the dataset is freed.
	ChargedRead charged(std::uint64_t(status.st_size));
	SteadyUnknownContent const steady;
	FrameItemsRange const frameItems = frameItemsInOpenFile(fd);
	std::string const opened = openFilePath(fd);
	fileFormat.setReadMode(ERM_autoDetect);
	OFCondition const condition = readHoldingFrameItems(fileFormat, frameItems, maxReadLength,
		[&](offile_off_t offset) {
			auto stream = std::make_unique<CheckedFileStream>(opened, path, identity, offset);
			stream->bound();
			return stream;
		});
	if (Utils::isToolkitInflationRefusal(condition))
	{
		// A deflated dataset is read whole and inflated within its bound; its values cannot stay in the file.
		std::vector<char> bytes;
		if (!readWholeFile(opened, bytes))
			return refusal(fmt::format("{} cannot be read ({})", path, std::strerror(errno)));
		if (::fstat(fd, &status) != 0 || FileIdentity::of(status) != identity)
			return refusal(fmt::format("{} was changed while it was read", path));
		OFCondition const inflated = Utils::readFromBuffer(fileFormat, bytes.data(), bytes.size(), maxReadLength);
		charged.finish(fileFormat, inflated);
		return inflated;
	}
	if (condition.good() && (::fstat(fd, &status) != 0 || FileIdentity::of(status) != identity))
	{
		fileFormat.clear();
		return refusal(fmt::format("{} was changed while it was read", path));
	}
	charged.finish(fileFormat, condition);
	return condition;
}

} // namespace Vexaluma::Dicom
