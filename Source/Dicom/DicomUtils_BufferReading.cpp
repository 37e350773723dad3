// Reading datasets from memory without trusting the value lengths that the bytes claim.
//
// The toolkit allocates a value's full claimed length before it reads the value. Its buffer stream cannot
// be reopened, so every value is read at once: a 2 KB buffer whose last element claims 1.3 GB makes a
// 1.3 GB allocation. The stream here can be reopened at any offset of the same memory, so the toolkit
// defers the values that claim more than the buffer holds, as it does long values of files, and those are
// refused; every other value is read at once.
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <zlib.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace Vexaluma::Dicom::Utils {

namespace {

// The code of the conditions that refuse data claiming more bytes than it holds.
constexpr unsigned short claimedLengthCode = 0x0F01;

} // namespace

OFCondition checkUnreadValueLengths(DcmItem& item, std::uint64_t sourceSize)
{
	auto check = [sourceSize](DcmElement& element, DcmTag const& tag) -> OFCondition {
		if (element.valueLoaded())
			return EC_Normal;
		// Undefined length (encapsulated pixel data) claims nothing: its fragments are checked one by one.
		Uint32 const claimed = element.getLengthField();
		if (claimed == DCM_UndefinedLength)
			return EC_Normal;
		// A value left in memory can hold only the bytes after its start.
		std::uint64_t holds = sourceSize;
		if (auto const* memory = dynamic_cast<MemoryInputStreamFactory const*>(element.getInputStream()))
			holds = std::min<std::uint64_t>(holds, std::uint64_t(memory->remaining()));
		if (claimed <= holds)
			return EC_Normal;
		std::string const text = fmt::format("Value of ({:04X},{:04X}) claims {} bytes, the data holds {}",
			tag.getGroup(), tag.getElement(), claimed, holds);
		return makeOFCondition(OFM_dcmdata, claimedLengthCode, OF_error, text.c_str());
	};

	DcmStack stack;
	// Held items hold every value in memory.
	while (item.nextObject(stack, !isHeld(stack.top())).good())
	{
		auto* element = dynamic_cast<DcmElement*>(stack.top());
		if (!element || !element->isLeaf())
			continue;
		if (OFCondition const condition = check(*element, element->getTag()); condition.bad())
			return condition;
		// Encapsulated pixel data keeps its fragments in a sequence of its own, which the walk does not enter.
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		if (!pixelData)
			continue;
		E_TransferSyntax syntax = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		pixelData->getOriginalRepresentationKey(syntax, parameter);
		DcmPixelSequence* fragments = nullptr;
		if (!DcmXfer(syntax).isEncapsulated() ||
			pixelData->getEncapsulatedRepresentation(syntax, parameter, fragments).bad() || !fragments)
			continue;
		for (DcmPixelItem* fragment : fragmentsOf(*fragments))
			if (OFCondition const condition = check(*fragment, element->getTag()); condition.bad())
				return condition;
	}
	return EC_Normal;
}

namespace {

// The transfer syntax that the file meta information names, and where the dataset starts; EXS_Unknown when
// there is no readable meta information.
E_TransferSyntax metaTransferSyntax(void const* data, std::size_t size, offile_off_t& datasetStart)
{
	MemoryInputStream stream(data, offile_off_t(size));
	std::uint64_t start = 0;
	E_TransferSyntax const syntax = Dicom::metaTransferSyntax(stream, start);
	datasetStart = offile_off_t(start);
	return syntax;
}

// Inflates a deflated dataset (raw deflate; also the zlib format that some writers use instead). Deflate
// cannot expand data more than about 1032 times, so that bounds the output: a stream that claims to go on
// beyond it is broken.
OFCondition inflateDataset(std::uint8_t const* data, std::size_t size, std::string& inflated)
{
	for (int windowBits : {-MAX_WBITS, MAX_WBITS})
	{
		inflated.clear();
		z_stream zs{};
		if (inflateInit2(&zs, windowBits) != Z_OK)
			return EC_MemoryExhausted;
		std::uint64_t const limit = 1032 * std::uint64_t(size) + 65536;
		zs.next_in = const_cast<Bytef*>(data);
		zs.avail_in = static_cast<uInt>(size);
		int status = Z_OK;
		char chunk[65536];
		while (status == Z_OK && inflated.size() <= limit)
		{
			zs.next_out = reinterpret_cast<Bytef*>(chunk);
			zs.avail_out = sizeof chunk;
			status = inflate(&zs, Z_NO_FLUSH);
			inflated.append(chunk, sizeof chunk - zs.avail_out);
			if (status == Z_BUF_ERROR && zs.avail_in == 0)
				break; // the stream simply ends: what arrived is the dataset
		}
		inflateEnd(&zs);
		if (inflated.size() > limit)
			return makeOFCondition(
				OFM_dcmdata, claimedLengthCode, OF_error, "Deflated dataset inflates beyond what deflate can produce");
		if (status == Z_STREAM_END || (status == Z_BUF_ERROR && !inflated.empty()))
			return EC_Normal;
	}
	return makeOFCondition(OFM_dcmdata, claimedLengthCode, OF_error, "Deflated dataset cannot be inflated");
}

} // namespace

bool declaresDeflatedDataset(void const* data, std::size_t size)
{
	if (!data || size == 0)
		return false;
	// Meta information that names the deflated syntax holds its UID as it stands: bytes without it need no
	// parse of the meta information.
	static constexpr std::string_view deflatedUid = "1.2.840.10008.1.2.1.99";
	if (!::memmem(data, size, deflatedUid.data(), deflatedUid.size()))
		return false;
	// The toolkit reads the meta information here: it must not nest too deep to be read.
	if (checkMetaNestingDepth(data, size).bad())
		return false;
	offile_off_t datasetStart = 0;
	return metaTransferSyntax(data, size, datasetStart) == EXS_DeflatedLittleEndianExplicit;
}

namespace {
OFCondition readFromBufferUnguarded(DcmFileFormat& fileFormat, void const* data, std::size_t size,
	Uint32 maxReadLength, std::shared_ptr<void const> const& owner);
}

OFCondition readFromBuffer(DcmFileFormat& fileFormat, void const* data, std::size_t size, Uint32 maxReadLength)
{
	return readFromSharedBuffer(fileFormat, nullptr, data, size, maxReadLength);
}

OFCondition readFromSharedBuffer(DcmFileFormat& fileFormat, std::shared_ptr<void const> owner, void const* data,
	std::size_t size, Uint32 maxReadLength)
{
	// The toolkit's reader throws on some malformed values (a DICOMDIR record type of odd length makes it
	// erase before the start of a string): such data is refused like any other that does not parse.
	try
	{
		return readFromBufferUnguarded(fileFormat, data, size, maxReadLength, owner);
	}
	catch (std::exception const& e)
	{
		fileFormat.clear();
		std::string const text = std::string("The data cannot be read: ") + e.what();
		return makeOFCondition(OFM_dcmdata, claimedLengthCode, OF_error, text.c_str());
	}
}

OFCondition readWrittenInMemory(
	DcmFileFormat& fileFormat, std::function<OFCondition(std::string const& path)> const& write, Uint32 maxReadLength)
{
	auto failure = [](std::string const& text) {
		return makeOFCondition(OFM_dcmdata, claimedLengthCode, OF_error, text.c_str());
	};
	int const fd = ::memfd_create("vexaluma-received", MFD_CLOEXEC);
	if (fd < 0)
		return failure(std::string("No file in memory could be made: ") + std::strerror(errno));
	// The toolkit's writers open a file by its name; this one names the memory file of this process.
	OFCondition const written = write("/proc/self/fd/" + std::to_string(fd));
	struct stat status
	{};
	bool const sized = ::fstat(fd, &status) == 0;
	if (written.bad() || !sized || status.st_size <= 0)
	{
		::close(fd);
		return written.bad() ? written : failure("Nothing was written");
	}
	std::size_t const size = std::size_t(status.st_size);
	void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
	::close(fd); // the mapping keeps the pages
	if (mapped == MAP_FAILED)
		return failure(std::string("The file in memory cannot be mapped: ") + std::strerror(errno));
	std::shared_ptr<void const> const owner(mapped, [size](void const* p) { ::munmap(const_cast<void*>(p), size); });
	return readFromSharedBuffer(fileFormat, owner, mapped, size, maxReadLength);
}

namespace {

// A read length that leaves no value in its source.
constexpr Uint32 readEveryValue = std::numeric_limits<Uint32>::max();

/// The read length for bytes of the given size. A value that the toolkit leaves in its source keeps a way
/// back to it even once loaded, and is dropped and reloaded from there when compacted: here the source is the
/// caller's buffer, which is gone or holds other bytes by then. So values are read at once up to the size of
/// the bytes themselves, which bounds what such a read allocates; a value that claims more is left unread, and
/// checkUnreadValueLengths refuses it.
Uint32 readLengthFor(std::uint64_t sourceSize, Uint32 maxReadLength)
{
	return static_cast<Uint32>(
		std::max<std::uint64_t>(maxReadLength, std::min<std::uint64_t>(sourceSize, readEveryValue - 1)));
}

/// Reads `item` from its bytes with the read length above and checks the values left unread. Only bytes beyond
/// what a read length can say (4 GiB) can leave a value that fits: they are read once more, every value at once.
template <class Read, class Items>
OFCondition readChecked(Read const& read, Items const& items, std::uint64_t sourceSize, Uint32 maxReadLength)
{
	Uint32 const readLength = readLengthFor(sourceSize, maxReadLength);
	OFCondition condition = read(readLength);
	for (DcmItem* item : items())
		if (condition.good() && item)
			condition = checkUnreadValueLengths(*item, sourceSize);
	if (condition.good() && sourceSize > readLength)
		condition = read(readEveryValue);
	return condition;
}

// Reads every value still in the bytes except the dataset's own Pixel Data: that one alone then keeps the bytes
// alive, and giving it up frees them.
OFCondition loadAllButPixelData(DcmDataset& dataset)
{
	DcmStack stack;
	while (dataset.nextObject(stack, !isHeld(stack.top())).good())
	{
		auto* element = dynamic_cast<DcmElement*>(stack.top());
		if (!element || !element->isLeaf() || element->valueLoaded())
			continue;
		if (element->ident() == EVR_PixelData && element->getParentItem() == &dataset)
			continue;
		if (OFCondition const condition = element->loadAllDataIntoMemory(); condition.bad())
			return condition;
	}
	return EC_Normal;
}

OFCondition readFromBufferUnguarded(DcmFileFormat& fileFormat, void const* data, std::size_t size,
	Uint32 maxReadLength, std::shared_ptr<void const> const& owner)
{
	if (!data && size > 0)
		return EC_IllegalParameter;
	// On failure nothing may stay behind that would still read from a buffer (or allocate what it claims).
	auto fail = [&fileFormat](OFCondition const& reason) {
		fileFormat.clear();
		return reason;
	};
	// The walk and the parse take the toolkit's reading of UN content as it is now, the same for both.
	SteadyUnknownContent const steady;
	FrameItemsRange frameItems;
	if (OFCondition const depth = checkNestingDepth(data, size, &frameItems); depth.bad())
		return fail(depth);
	// Streams over the bytes from an offset on, for reads that hold the per-frame items.
	auto const streams = [&](std::shared_ptr<void const> const& keep) {
		return [&, keep](offile_off_t offset) {
			return std::make_unique<MemoryInputStream>(
				static_cast<char const*>(data) + offset, offile_off_t(size) - offset, keep);
		};
	};
	// The parts as they are after a read.
	auto const metaInfo = [&fileFormat] { return std::vector<DcmItem*>{fileFormat.getMetaInfo()}; };
	auto const datasetOnly = [&fileFormat] { return std::vector<DcmItem*>{fileFormat.getDataset()}; };
	auto const both = [&fileFormat] {
		return std::vector<DcmItem*>{fileFormat.getMetaInfo(), fileFormat.getDataset()};
	};

	// A deflated dataset is inflated here first: the toolkit's own inflating stream cannot be reopened, so it
	// would read every value at once, allocating whatever the inflated bytes claim.
	offile_off_t datasetStart = 0;
	if (metaTransferSyntax(data, size, datasetStart) == EXS_DeflatedLittleEndianExplicit && datasetStart > 0 &&
		std::size_t(datasetStart) <= size)
	{
		std::string inflated;
		OFCondition condition = inflateDataset(
			static_cast<std::uint8_t const*>(data) + datasetStart, size - std::size_t(datasetStart), inflated);
		if (condition.bad())
			return fail(condition);
		DcmMetaInfo* meta = fileFormat.getMetaInfo();
		DcmDataset* dataset = fileFormat.getDataset();
		if (!meta || !dataset)
			return fail(EC_IllegalCall);
		auto const readItem = [](DcmItem& item, void const* bytes, offile_off_t length, E_TransferSyntax syntax) {
			return [&item, bytes, length, syntax](Uint32 readLength) {
				MemoryInputStream stream(bytes, length);
				if (!stream.good())
					return stream.status();
				item.clear();
				item.transferInit();
				OFCondition const condition = item.read(stream, syntax, EGL_noChange, readLength);
				item.transferEnd();
				return stream.tooDeep() ? stream.status() : condition;
			};
		};
		condition = readChecked(readItem(*meta, data, datasetStart, EXS_Unknown), metaInfo, size, maxReadLength);
		if (condition.good() && !inflated.empty())
			condition = readChecked(
				readItem(*dataset, inflated.data(), offile_off_t(inflated.size()), EXS_LittleEndianExplicit),
				datasetOnly, inflated.size(), maxReadLength);
		return condition.good() ? condition : fail(condition);
	}

	if (owner)
	{
		// The bytes stay as they are for as long as any value needs them: long values may stay there.
		OFCondition condition = readHoldingFrameItems(fileFormat, frameItems, maxReadLength, streams(owner));
		for (DcmItem* item : both())
			if (condition.good() && item)
				condition = checkUnreadValueLengths(*item, size);
		if (condition.good() && fileFormat.getMetaInfo())
			condition = fileFormat.getMetaInfo()->loadAllDataIntoMemory();
		if (condition.good() && fileFormat.getDataset())
			condition = loadAllButPixelData(*fileFormat.getDataset());
		return condition.good() ? condition : fail(condition);
	}

	auto const read = [&](Uint32 readLength) {
		return readHoldingFrameItems(fileFormat, frameItems, readLength, streams(nullptr));
	};
	OFCondition const condition = readChecked(read, both, size, maxReadLength);
	return condition.good() ? condition : fail(condition);
}
} // namespace

} // namespace Vexaluma::Dicom::Utils
