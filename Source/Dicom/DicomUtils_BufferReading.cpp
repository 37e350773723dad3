// Reading datasets from memory without trusting the value lengths that the bytes claim.
//
// The toolkit allocates a value's full claimed length before it reads the value. Its buffer stream cannot
// be reopened, so every value is read at once: a 2 KB buffer whose last element claims 1.3 GB makes a
// 1.3 GB allocation. The stream here can be reopened at any offset of the same memory, so the toolkit
// defers the values that claim more than the buffer holds, as it does long values of files, and those are
// refused; every other value is read at once.
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomUtils_Inflation.h"
#include "Dicom/DicomFrameItems.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomReadWork.h"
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
#include <deque>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace Vexaluma::Dicom::Utils {

namespace {

// The code of the conditions that refuse data claiming more bytes than it holds.
constexpr unsigned short claimedLengthCode = 0x0F01;
// The code of the conditions that refuse a deflated dataset: cut, broken, or inflating beyond the bound.
constexpr unsigned short inflationBoundCode = 0x0F21;
// The code of the refusal of the toolkit's own inflating reader.
constexpr unsigned short toolkitInflationCode = 0x0F22;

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
	stream.bound();
	std::uint64_t start = 0;
	E_TransferSyntax const syntax = Dicom::metaTransferSyntax(stream, start);
	datasetStart = offile_off_t(start);
	return syntax;
}

/// How a deflated stream ended.
enum class Inflated
{
	Whole, ///< at its end mark
	Cut, ///< the bytes ended before the stream did
	Broken, ///< not a stream of this format
	Stopped, ///< `take` stopped it
};

/// Inflates the `size` bytes at `data` in the format `windowBits` names, handing each piece to `take` with the count
/// of deflated bytes it was inflated from (false stops). zlib takes at most 4 GiB at a time: the bytes are handed over
/// in pieces.
template <class Take>
Inflated inflatePieces(std::uint8_t const* data, std::size_t size, int windowBits, Take const& take)
{
	z_stream zs{};
	if (inflateInit2(&zs, windowBits) != Z_OK)
		throw std::bad_alloc();
	constexpr std::size_t mostIn = std::size_t(1) << 30;
	std::size_t left = size;
	auto const refill = [&] {
		std::size_t const n = std::min(left, mostIn);
		zs.next_in = const_cast<Bytef*>(data + (size - left));
		zs.avail_in = uInt(n);
		left -= n;
	};
	refill();
	Inflated outcome = Inflated::Broken;
	unsigned char out[1 << 16];
	for (;;)
	{
		if (zs.avail_in == 0 && left > 0)
			refill();
		zs.next_out = out;
		zs.avail_out = sizeof out;
		uLong const before = zs.total_in;
		int const status = inflate(&zs, Z_NO_FLUSH);
		std::size_t const produced = sizeof out - zs.avail_out;
		if (produced > 0 && !take(out, produced, std::uint64_t(zs.total_in - before)))
		{
			outcome = Inflated::Stopped;
			break;
		}
		if (status == Z_STREAM_END)
		{
			// What follows the end (the pad byte to an even length) is no part of the dataset.
			outcome = Inflated::Whole;
			break;
		}
		if (status == Z_BUF_ERROR && zs.avail_in == 0 && left == 0)
		{
			outcome = Inflated::Cut;
			break;
		}
		if (status != Z_OK && status != Z_BUF_ERROR)
			break;
	}
	inflateEnd(&zs);
	return outcome;
}

OFCondition inflationRefusal(std::string const& text)
{
	return makeOFCondition(OFM_dcmdata, inflationBoundCode, OF_error, text.c_str());
}

/// Inflates a deflated dataset (raw deflate; also the zlib format that some writers use instead) into a buffer of
/// its own, up to `bound` bytes. It is inflated twice: once to count its bytes, which holds nothing, and once into
/// a buffer of just that size, so a dataset past the bound costs no memory and one within it no more than itself.
/// A stream whose bytes end before its end mark is refused, never taken as whole. Both inflations spend `work`,
/// the budget of the deflated bytes: one that costs more than they allow is refused with its record.
OFCondition inflateDataset(std::uint8_t const* data, std::size_t size, std::uint64_t bound, ReadWork& work,
	std::shared_ptr<char const>& inflated, std::size_t& inflatedSize)
{
	inflated.reset();
	inflatedSize = 0;
	bool cut = false;
	for (int windowBits : {-MAX_WBITS, MAX_WBITS})
	{
		std::uint64_t count = 0;
		// Each pass parses the deflated bytes; the second holds what they inflate to.
		Inflated const counted =
			inflatePieces(data, size, windowBits, [&](unsigned char const*, std::size_t n, std::uint64_t from) {
				count += n;
				work.decoded(from, n, false);
				return count <= bound && !work.tooCostly();
			});
		if (work.exceeded())
			return work.refusal();
		if (counted == Inflated::Stopped)
			return inflationRefusal(fmt::format("The deflated dataset inflates to more than {} bytes, the bound that "
												"the setting \"maxInflatedSize\" sets ({} MiB); it is refused",
				bound, bound >> 20));
		cut = cut || (counted == Inflated::Cut && count > 0);
		if (counted != Inflated::Whole)
			continue;
		std::shared_ptr<char> buffer(
			new char[std::max<std::size_t>(std::size_t(count), 1)], std::default_delete<char[]>());
		std::size_t filled = 0;
		Inflated const again =
			inflatePieces(data, size, windowBits, [&](unsigned char const* piece, std::size_t n, std::uint64_t from) {
				work.decoded(from, n, true);
				if (n > count - filled || work.tooCostly())
					return false;
				std::memcpy(buffer.get() + filled, piece, n);
				filled += n;
				return true;
			});
		if (work.exceeded())
			return work.refusal();
		if (again != Inflated::Whole || filled != count)
			break; // the bytes changed under the reader
		inflated = std::move(buffer);
		inflatedSize = std::size_t(count);
		return EC_Normal;
	}
	return inflationRefusal(cut ? "The deflated dataset ends before its deflated stream does; it is refused"
								: "The deflated dataset cannot be inflated");
}

} // namespace

std::uint64_t mostInflatedBytes()
{
	int const mib = DicomPluginSettings().p_maxInflatedSize.value();
	return std::uint64_t(mib > 0 ? mib : DicomPluginSettings().p_maxInflatedSize.defaultValue()) << 20;
}

bool isInflationRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata &&
		(condition.code() == inflationBoundCode || condition.code() == toolkitInflationCode);
}

OFCondition toolkitInflationRefusal()
{
	return makeOFCondition(OFM_dcmdata, toolkitInflationCode, OF_error,
		"A deflated dataset reached the toolkit's inflating reader, which has no bound; it is refused");
}

bool isToolkitInflationRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == toolkitInflationCode;
}

bool declaresDeflatedDataset(void const* data, std::size_t size)
{
	if (!data || size == 0)
		return false;
	// Meta information that names the deflated syntax holds its UID as it stands: bytes without it need no
	// parse of the meta information.
	static constexpr std::string_view deflatedUid = "1.2.840.10008.1.2.1.99";
	if (!::memmem(data, size, deflatedUid.data(), deflatedUid.size()))
		return false;
	offile_off_t datasetStart = 0;
	return metaTransferSyntax(data, size, datasetStart) == EXS_DeflatedLittleEndianExplicit;
}

namespace {
OFCondition readFromBufferUnguarded(DcmFileFormat& fileFormat, void const* data, std::size_t size, Uint32 maxReadLength,
	std::shared_ptr<void const> const& owner, std::uint64_t arrived, std::optional<std::uint64_t>& decodedFrom);
}

OFCondition readFromBuffer(
	ArrivingFileFormat& fileFormat, void const* data, std::size_t size, Uint32 maxReadLength, std::uint64_t arrived)
{
	return readFromSharedBuffer(fileFormat, nullptr, data, size, maxReadLength, arrived);
}

OFCondition readFromSharedBuffer(ArrivingFileFormat& fileFormat, std::shared_ptr<void const> owner, void const* data,
	std::size_t size, Uint32 maxReadLength, std::uint64_t arrived)
{
	// The toolkit's reader throws on some malformed values (a DICOMDIR record type of odd length makes it
	// erase before the start of a string): such data is refused like any other that does not parse.
	try
	{
		// What the read holds counts among what its load holds, until the dataset is freed.
		ChargedRead charged(std::min<std::uint64_t>(arrived, size));
		std::optional<std::uint64_t> decodedFrom;
		OFCondition const condition =
			readFromBufferUnguarded(fileFormat, data, size, maxReadLength, owner, arrived, decodedFrom);
		// What a load builds of the dataset is paid from the bytes its read was paid from.
		if (auto* dataset = dynamic_cast<ArrivedDataset*>(fileFormat.getDataset()))
			dataset->setDecodedFrom(condition.good() ? decodedFrom : std::nullopt);
		charged.finish(fileFormat, condition);
		return condition;
	}
	catch (std::exception const& e)
	{
		fileFormat.clear();
		std::string const text = std::string("The data cannot be read: ") + e.what();
		return makeOFCondition(OFM_dcmdata, claimedLengthCode, OF_error, text.c_str());
	}
}

OFCondition readWrittenInMemory(
	ArrivingFileFormat& fileFormat, std::function<OFCondition(std::string const& path)> const& write, Uint32 maxReadLength)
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

OFCondition readFromBufferUnguarded(DcmFileFormat& fileFormat, void const* data, std::size_t size, Uint32 maxReadLength,
	std::shared_ptr<void const> const& owner, std::uint64_t arrived, std::optional<std::uint64_t>& decodedFrom)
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
	// A deflated dataset is inflated here, within its bound, before anything else reads it: the toolkit's own
	// inflating stream cannot be reopened, so it would read every value at once, allocating whatever the inflated
	// bytes claim, and nothing would bound what it inflates.
	offile_off_t datasetStart = 0;
	E_TransferSyntax const named = metaTransferSyntax(data, size, datasetStart);
	bool const deflated =
		named == EXS_DeflatedLittleEndianExplicit && datasetStart > 0 && std::size_t(datasetStart) <= size;
	std::shared_ptr<char const> inflated;
	std::size_t inflatedSize = 0;
	// The dataset's budget is paid by its deflated bytes as they arrived, and its inflation spends it first: what the
	// bytes inflate to buys nothing.
	ReadWork inflatedWork;
	if (deflated)
		decodedFrom = std::min<std::uint64_t>(arrived, size - std::size_t(datasetStart));
	else if (arrived < size)
		decodedFrom = arrived;
	if (deflated)
	{
		inflatedWork.paidFrom(*decodedFrom);
		inflatedWork.begin();
		if (OFCondition const condition = inflateDataset(static_cast<std::uint8_t const*>(data) + datasetStart,
				size - std::size_t(datasetStart), mostInflatedBytes(), inflatedWork, inflated, inflatedSize);
			condition.bad())
			return fail(condition);
	}

	FrameItemsRange const frameItems = frameItemsInMemory(data, size, named, std::uint64_t(datasetStart));
	// Streams over the bytes from an offset on, for reads that hold the per-frame items, each parse bounded. Bytes
	// decoded from fewer that arrived pay for each read by those.
	std::deque<ReadWork> decodedWork;
	auto const streams = [&](std::shared_ptr<void const> const& keep) {
		return [&, keep](offile_off_t offset) {
			auto stream = std::make_unique<MemoryInputStream>(
				static_cast<char const*>(data) + offset, offile_off_t(size) - offset, keep);
			if (arrived < size)
			{
				decodedWork.emplace_back().paidFrom(arrived);
				stream->measureWith(decodedWork.back());
			}
			else
				stream->bound();
			return stream;
		};
	};
	// The parts as they are after a read.
	auto const metaInfo = [&fileFormat] { return std::vector<DcmItem*>{fileFormat.getMetaInfo()}; };
	auto const both = [&fileFormat] {
		return std::vector<DcmItem*>{fileFormat.getMetaInfo(), fileFormat.getDataset()};
	};

	if (deflated)
	{
		DcmMetaInfo* meta = fileFormat.getMetaInfo();
		DcmDataset* dataset = fileFormat.getDataset();
		if (!meta || !dataset)
			return fail(EC_IllegalCall);
		auto const readItem = [](DcmItem& item, void const* bytes, offile_off_t length, E_TransferSyntax syntax,
								  std::shared_ptr<void const> const& keep, ReadWork* work) {
			return [&item, bytes, length, syntax, keep, work](Uint32 readLength) {
				MemoryInputStream stream(bytes, length, keep);
				if (work)
					stream.measureWith(*work);
				else
					stream.bound();
				if (!stream.good())
					return stream.status();
				item.clear();
				item.transferInit();
				OFCondition const condition = item.read(stream, syntax, EGL_noChange, readLength);
				item.transferEnd();
				if (stream.refused())
					return stream.status();
				if (OFCondition const depth = checkBuiltDepth(item); depth.bad())
					return depth;
				return condition;
			};
		};
		OFCondition condition = readChecked(
			readItem(*meta, data, datasetStart, EXS_Unknown, nullptr, nullptr), metaInfo, size, maxReadLength);
		// The inflated bytes are this reader's own: long values stay in them, as they would in a file, and the
		// dataset's Pixel Data alone keeps them once every other value is read; so a dataset costs its inflated size
		// once, not twice.
		if (condition.good() && inflatedSize > 0)
			condition = readItem(*dataset, inflated.get(), offile_off_t(inflatedSize), EXS_LittleEndianExplicit,
				inflated, &inflatedWork)(maxReadLength);
		if (condition.good())
			condition = checkUnreadValueLengths(*dataset, inflatedSize);
		if (condition.good())
			condition = loadAllButPixelData(*dataset);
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
