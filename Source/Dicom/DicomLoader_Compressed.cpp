// Checks of compressed Pixel Data against the image description before anything is decoded or allocated:
// a few kilobytes of codestream must not make the loader reserve what the header merely claims, and a
// codestream that disagrees with the description must not be read as the wrong layout.
#include "Dicom/DicomCompressedPixelData.h"
#include "Dicom/DicomHeldSequence.h"

#include "Dicom/DicomLoader.h"
#include "Dicom/DicomJ2kPasses.h"
#include "Dicom/DicomJpegScans.h"
#include "Dicom/DicomLoader_Frames.h"
#include "Dicom/DicomRleDecoder.h"
#include "Dicom/DicomSequence.h"

#include <dcmjp2k/dj2k.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Vexaluma::Dicom::CompressedPixelData {

namespace {

using u64 = std::uint64_t;

unsigned be16(std::uint8_t const* p)
{
	return (unsigned(p[0]) << 8) | p[1];
}

std::uint32_t be32(std::uint8_t const* p)
{
	return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint32_t le32(std::uint8_t const* p)
{
	return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

bool isJpegFamily(E_TransferSyntax xfer)
{
	switch (xfer)
	{
		case EXS_JPEGProcess1:
		case EXS_JPEGProcess2_4:
		case EXS_JPEGProcess3_5:
		case EXS_JPEGProcess6_8:
		case EXS_JPEGProcess7_9:
		case EXS_JPEGProcess10_12:
		case EXS_JPEGProcess11_13:
		case EXS_JPEGProcess14:
		case EXS_JPEGProcess15:
		case EXS_JPEGProcess16_18:
		case EXS_JPEGProcess17_19:
		case EXS_JPEGProcess20_22:
		case EXS_JPEGProcess21_23:
		case EXS_JPEGProcess24_26:
		case EXS_JPEGProcess25_27:
		case EXS_JPEGProcess28:
		case EXS_JPEGProcess29:
		case EXS_JPEGProcess14SV1:
		case EXS_JPEGLSLossless:
		case EXS_JPEGLSLossy:
			return true;
		default:
			return false;
	}
}

bool isJpeg2000(E_TransferSyntax xfer)
{
	return xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000 || xfer == EXS_JPEG2000MulticomponentLosslessOnly ||
		xfer == EXS_JPEG2000Multicomponent;
}

bool isJpegLs(E_TransferSyntax xfer)
{
	return xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy;
}

// Start-of-frame markers: SOF0..SOF15 without DHT, JPG and DAC; SOF55 only where it means one (JPEG-LS), since
// elsewhere a decoder takes it for an extension segment and steps over it.
bool isFrameHeader(unsigned marker, bool jpegLs)
{
	return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
		(jpegLs && marker == 0xF7);
}

// JPEG and JPEG-LS: the first start-of-frame segment.
bool readJpegLayout(std::uint8_t const* p, std::size_t size, bool jpegLs, CodestreamLayout& layout)
{
	if (size < 4 || p[0] != 0xFF || p[1] != 0xD8)
		return false;
	std::size_t i = 2;
	while (i + 4 <= size)
	{
		if (p[i] != 0xFF)
			return false;
		unsigned const marker = p[i + 1];
		if (marker == 0xFF)
		{
			++i; // fill byte
			continue;
		}
		if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
		{
			i += 2;
			continue;
		}
		unsigned const length = be16(p + i + 2);
		if (isFrameHeader(marker, jpegLs))
		{
			if (length < 8 || i + 2 + 8 > size)
				return false;
			layout.precision = p[i + 4];
			layout.rows = int(be16(p + i + 5));
			layout.columns = int(be16(p + i + 7));
			layout.samples = p[i + 9];
			return true;
		}
		if (marker == 0xDA || length < 2)
			return false; // scan data before any frame header
		i += 2 + length;
	}
	return false;
}

// Whether the toolkit's JPEG decoder, looking for the sample precision of a frame before it decodes it, gets
// through these bytes: the first fragment of the frame, whatever it begins with. Its walk goes from marker to
// marker while four bytes are left: it stops at a frame header, at a byte that is not 0xFF and at the markers
// 0x00 and 0x02; it steps over fill bytes one at a time, over standalone and reserved markers, and over every
// other segment by its length (SOF55 and SOS among them, which it does not take for headers); on a TEM marker it
// stays where it is for ever. Its offset is 32 bits wide: a walk that would go past that is taken as one that
// does not end, since the offset would wrap round into the fragment. Null when the walk ends, else why not.
char const* jpegScanProblem(std::uint8_t const* p, std::size_t size)
{
	u64 const limit = 0xFFFFFFFFull - 4;
	u64 offset = 0;
	while (offset + 4 < size)
	{
		if (p[offset] != 0xFF)
			return nullptr;
		unsigned const marker = p[offset + 1];
		if (marker == 0x01)
			return "holds a TEM marker before its frame header, which the decoder cannot step over";
		if (marker == 0x00 || marker == 0x02 || isFrameHeader(marker, false))
			return nullptr;
		if (marker == 0xFF)
			offset += 1;
		else if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD9))
			offset += 2;
		else
			offset += 2 + u64(be16(p + offset + 2));
		if (offset > limit)
			return "has segment lengths that take the decoder's walk past 4 GiB";
	}
	return nullptr;
}

// JPEG 2000: the SIZ segment right after SOC, in the codestream that the decoder decodes (a bare codestream, or
// the codestream box of a JP2 file).
bool readJ2kLayout(std::uint8_t const* bytes, std::size_t length, CodestreamLayout& layout)
{
	u64 size = 0;
	std::uint8_t const* const p = findJ2KCodestream(bytes, length, size);
	// SOC, SIZ, then Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz, Csiz
	if (!p || size < 4 + 38 || p[2] != 0xFF || p[3] != 0x51)
		return false;
	std::uint8_t const* siz = p + 4;
	std::uint32_t const x = be32(siz + 4), y = be32(siz + 8), x0 = be32(siz + 12), y0 = be32(siz + 16);
	unsigned const components = be16(siz + 36);
	if (x < x0 || y < y0 || components == 0)
		return false;
	u64 const width = x - x0, height = y - y0;
	layout.columns = width > 0x7fffffffu ? -1 : int(width);
	layout.rows = height > 0x7fffffffu ? -1 : int(height);
	layout.samples = int(components);
	layout.precision = 0;
	for (unsigned c = 0; c < components && 4 + 38 + 3 * u64(c + 1) <= size; ++c)
		layout.precision = std::max(layout.precision, (siz[38 + 3 * c] & 0x7F) + 1);
	return true;
}

// A frame's fragment of RLE data: its header names one segment per byte of each sample, and each segment decodes
// to at least one byte per pixel.
std::string checkRleFragment(std::uint8_t const* p, std::size_t size, int expectedSegments, u64 segmentBytes)
{
	Rle::Segments segments;
	std::string problem = Rle::readSegments(p, size, u64(std::max(expectedSegments, 0)), segments);
	if (!problem.empty())
		return problem;
	for (std::uint32_t s = 0; s < segments.count; ++s)
		if (Rle::decodedLength(p + segments.start[s], segments.end[s] - segments.start[s]) < segmentBytes)
			return fmt::format("RLE segment {} decodes to fewer bytes than Rows x Columns", s + 1);
	return {};
}

// Whether the bytes of an RLE frame gathered so far hold the whole frame: its header, and segments that each
// decode to at least one byte per pixel (the last one ends with the bytes).
bool rleFrameComplete(std::vector<std::uint8_t> const& frame, int expectedSegments, u64 segmentBytes)
{
	Rle::Segments segments;
	if (!Rle::readSegments(frame.data(), frame.size(), u64(std::max(expectedSegments, 0)), segments).empty())
		return false;
	return Rle::decodedLength(frame.data() + segments.start[segments.count - 1],
			   segments.end[segments.count - 1] - segments.start[segments.count - 1]) >= segmentBytes;
}

// The RLE frames as the toolkit's decoder takes them from the fragments, each checked. A frame begins in the
// fragment after the one its predecessor ended in and goes on over as many fragments as it needs: its header
// names its segments by their offsets from the frame's first byte, and the frame ends in the fragment where its
// last segment has decoded a byte for every pixel. The last frame takes the fragments that are left; with as many
// fragments as frames, each frame is one, so that a broken frame is named as itself.
std::string checkRleFrames(std::vector<DcmPixelItem*> const& pieces, u64 frames, int expectedSegments, u64 segmentBytes)
{
	PixelItemReader reader;
	std::vector<std::uint8_t> buffer;
	std::vector<std::uint8_t> frame;
	std::size_t const items = pieces.size();
	std::size_t next = 1; // item 0 is the offset table
	bool const onePerFragment = u64(items - 1) == frames;
	for (u64 f = 0; f < frames; ++f)
	{
		if (next >= items)
			return fmt::format("the RLE data holds fewer fragments than its {} frames", frames);
		frame.clear();
		bool const last = f + 1 == frames;
		std::uint8_t const* bytes = nullptr;
		std::size_t size = 0;
		do
		{
			DcmPixelItem* item = pieces[next];
			if (!reader.read(*item, buffer, bytes))
				return "the compressed Pixel Data cannot be read";
			++next;
			size = bytes ? item->getLength() : 0;
			if (!onePerFragment && bytes)
				frame.insert(frame.end(), bytes, bytes + size);
		} while (next < items && !onePerFragment && (last || !rleFrameComplete(frame, expectedSegments, segmentBytes)));
		// A frame in one fragment is checked where it was read.
		if (!onePerFragment)
		{
			bytes = frame.data();
			size = frame.size();
		}
		std::string const problem = checkRleFragment(bytes, size, expectedSegments, segmentBytes);
		if (!problem.empty())
			return frames > 1 ? fmt::format("frame {}: {}", f + 1, problem) : problem;
	}
	return {};
}

// Every decoder takes a frame's fragments one by one, whatever they hold. A fragment that is not empty holds two
// bytes at least (item lengths are even), so n bytes fill at most n / 2 fragments, and each frame at least one:
// fragments beyond that are empty ones that would buy work with no bytes behind it.
std::string fragmentsBeyondBytes(std::vector<DcmPixelItem*> const& pieces, u64 frames)
{
	if (pieces.size() < 2)
		return {};
	u64 const count = pieces.size() - 1; // item 0 is the offset table
	u64 bytes = 0;
	for (std::size_t i = 1; i < pieces.size(); ++i)
		bytes += pieces[i]->getLength();
	if (count <= std::max(frames, bytes / 2))
		return {};
	return fmt::format("the compressed Pixel Data holds {} fragments for {} bytes, more fragments than those bytes "
					   "can fill",
		count, bytes);
}

int intValue(DcmDataset& dataset, DcmTagKey const& tag, int fallback)
{
	Uint16 value = 0;
	return dataset.findAndGetUint16(tag, value).good() ? int(value) : fallback;
}

DcmPixelData* pixelDataOf(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	return dynamic_cast<DcmPixelData*>(element);
}

} // namespace

bool needsDecompression(DcmDataset& dataset)
{
	DcmXfer const xfer(dataset.getCurrentXfer());
	// 3.6.7 knows no encapsulated uncompressed syntax: every encapsulated syntax it knows is compressed
	// (the JPIP referenced ones count as not encapsulated).
	return xfer.isEncapsulated() && (xfer.isLossless() || xfer.isLossy());
}

bool decodedAfterJpegScan(E_TransferSyntax xfer)
{
	return isJpegFamily(xfer) && !isJpegLs(xfer);
}

std::string jpegScanProblem(DcmPixelSequence& fragments, unsigned long index)
{
	// The value is loaded into the item, as the decoder loads it right after: no copy of it is made.
	DcmPixelItem* item = nullptr;
	Uint8* bytes = nullptr;
	if (fragments.getItem(item, index).bad() || !item || item->getUint8Array(bytes).bad() || !bytes)
		return {}; // the decoder stops before its walk on a fragment it cannot find or read
	char const* const problem = jpegScanProblem(bytes, item->getLength());
	return problem ? fmt::format("fragment {} of the compressed Pixel Data {}", index, problem) : std::string();
}

std::string jpegFramesProblem(DcmPixelSequence& fragments, unsigned long first, unsigned long frames, DcmItem* dataset)
{
	Uint16 rows = 0, columns = 0, samples = 1;
	if (dataset)
	{
		dataset->findAndGetUint16(DCM_Rows, rows);
		dataset->findAndGetUint16(DCM_Columns, columns);
		if (dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad())
			samples = 1;
	}
	unsigned long at = first;
	for (unsigned long f = 0; f < frames && at > 0; ++f)
	{
		bool unreadable = false;
		JpegScans::Frame const frame = JpegScans::walk([&](std::size_t index, JpegScans::Piece& piece) {
			DcmPixelItem* item = nullptr;
			Uint8* bytes = nullptr;
			if (fragments.getItem(item, at + index).bad() || !item)
				return false;
			if (item->getUint8Array(bytes).bad())
			{
				unreadable = true; // the decoder stops here too
				return false;
			}
			piece = JpegScans::Piece{bytes, bytes ? std::size_t(item->getLength()) : 0};
			return true;
		});
		std::string problem = frame.problem;
		// The decoder lays out the image the header claims, and its passes are allowed by that size.
		if (problem.empty() && dataset && frame.components > 0 &&
			u64(frame.rows) * frame.columns * frame.components > u64(rows) * columns * samples)
			problem = fmt::format("its frame header says {}x{} pixels with {} samples per pixel, more than the "
								  "image description's {}x{} with {}",
				frame.columns, frame.rows, frame.components, columns, rows, samples);
		if (!problem.empty())
			return frames > 1 || first > 1 ? fmt::format("the frame that begins at fragment {}: {}", at, problem)
										   : problem;
		if (!frame.ended || unreadable)
			break; // the decoder ends where this frame does
		at += frame.pieces;
	}
	return {};
}

namespace {

// Whether the bytes begin as a frame of this syntax does: start-of-image (JPEG), or a codestream or JP2 file as the
// JPEG 2000 decoder tells them.
bool beginsFrame(std::uint8_t const* bytes, std::size_t size, E_TransferSyntax xfer)
{
	if (isJpeg2000(xfer))
		return isJPEG2KStartOfImage(bytes, size) != 0;
	return size >= 2 && bytes && bytes[0] == 0xFF && isJpegFamily(xfer) && bytes[1] == 0xD8;
}

} // namespace

bool readLayout(std::uint8_t const* bytes, std::size_t size, E_TransferSyntax xfer, CodestreamLayout& layout)
{
	if (!bytes)
		return false;
	if (isJpegFamily(xfer))
		return readJpegLayout(bytes, size, isJpegLs(xfer), layout);
	if (isJpeg2000(xfer))
		return readJ2kLayout(bytes, size, layout);
	if (xfer == EXS_RLELossless)
	{
		if (size < 64)
			return false;
		layout = CodestreamLayout();
		layout.samples = int(le32(bytes));
		return true;
	}
	return false;
}

std::string layoutProblem(CodestreamLayout const& layout, E_TransferSyntax xfer, int rows, int columns, int samples,
	int bitsAllocated, int bitsStored)
{
	if (layout.rows != rows || layout.columns != columns)
		return fmt::format("the codestream holds {}x{} pixels where the image description says {}x{}", layout.columns,
			layout.rows, columns, rows);
	if (layout.samples != samples)
		return fmt::format("the codestream holds {} samples per pixel where the image description says {}",
			layout.samples, samples);
	// A codestream of more bits than are allocated cannot be laid out in the words.
	bool const fits = isJpeg2000(xfer) || isJpegLs(xfer)
		? layout.precision <= bitsAllocated
		: layout.precision <= bitsAllocated && bitsStored <= std::max(layout.precision, 8);
	if (!fits)
		return fmt::format(
			"the codestream holds {}-bit samples where the image description says {} bits stored of {} allocated",
			layout.precision, bitsStored, bitsAllocated);
	return {};
}

bool hasUnsupportedEncapsulation(DcmDataset& dataset)
{
	// A syntax the toolkit does not know is read as a native one; encapsulated Pixel Data then shows as a
	// value of undefined length in a native syntax.
	DcmPixelData* pixelData = pixelDataOf(dataset);
	return pixelData && !DcmXfer(dataset.getOriginalXfer()).isEncapsulated() &&
		pixelData->getLengthField() == DCM_UndefinedLength;
}

std::string checkImageDescription(DcmDataset& dataset)
{
	if (hasUnsupportedEncapsulation(dataset))
		return "Pixel Data is encapsulated in a transfer syntax that is not supported";

	OFString text;
	dataset.findAndGetOFString(DCM_PhotometricInterpretation, text);
	std::string const interpretation = text.c_str();
	int const samples = intValue(dataset, DCM_SamplesPerPixel, 1);
	int allowed = 0;
	if (interpretation == "MONOCHROME1" || interpretation == "MONOCHROME2" || interpretation == "PALETTE COLOR")
		allowed = 1;
	else if (interpretation == "RGB" || interpretation.rfind("YBR_", 0) == 0 || interpretation == "HSV")
		allowed = 3;
	else if (interpretation == "ARGB" || interpretation == "CMYK")
		allowed = 4;
	if (allowed == 0)
	{
		// Without a known interpretation only the two ordinary layouts are taken.
		if (samples == 1 || samples == 3)
			return {};
		return fmt::format("Samples per Pixel {} is not usable without a known photometric interpretation", samples);
	}
	if (samples != allowed)
		return fmt::format("Samples per Pixel {} does not fit the photometric interpretation {} (which needs {})",
			samples, interpretation, allowed);
	return {};
}

std::string checkCodestream(DcmDataset& dataset)
{
	E_TransferSyntax const xfer = dataset.getCurrentXfer();
	if (!needsDecompression(dataset))
		return {};
	bool const rle = xfer == EXS_RLELossless;
	if (!rle && !isJpegFamily(xfer) && !isJpeg2000(xfer))
		return {};
	DcmPixelData* pixelData = pixelDataOf(dataset);
	if (!pixelData)
		return {};
	DcmPixelSequence* fragments = nullptr;
	if (pixelData->getEncapsulatedRepresentation(xfer, nullptr, fragments).bad() || !fragments)
		return "the compressed Pixel Data cannot be read";

	int const rows = intValue(dataset, DCM_Rows, 0);
	int const columns = intValue(dataset, DCM_Columns, 0);
	int const samples = intValue(dataset, DCM_SamplesPerPixel, 1);
	int const bitsAllocated = intValue(dataset, DCM_BitsAllocated, 0);
	int const bitsStored = intValue(dataset, DCM_BitsStored, bitsAllocated);
	int const bytesPerSample = std::max(1, bitsAllocated / 8);

	std::vector<DcmPixelItem*> const pieces = fragmentsOf(*fragments);
	std::size_t const items = pieces.size();
	Sint32 frames = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
		frames = 1;
	if (std::string problem = fragmentsBeyondBytes(pieces, u64(frames)); !problem.empty())
		return problem;
	if (rle)
	{
		return items > 1 ? checkRleFrames(pieces, u64(frames), samples * bytesPerSample,
							   u64(std::max(rows, 0)) * u64(std::max(columns, 0)))
						 : std::string();
	}
	bool checkedOne = false;
	// Values still in the file are read past the dataset: checking them must not load them all into it.
	PixelItemReader reader;
	std::vector<std::uint8_t> buffer;
	// Item 0 is the offset table. Every frame that begins in a fragment is checked: JPEG and JPEG 2000 frames
	// begin with their start-of-image or start-of-codestream marker. Whether a JPEG decoder can be started on a
	// fragment at all is for the decoders' own gate to say, which walks exactly the fragment the decoder starts a
	// frame at: a walk of every fragment here would refuse valid frames whose later fragments happen to begin
	// with marker-like bytes.
	for (std::size_t i = 1; i < items; ++i)
	{
		DcmPixelItem* item = pieces[i];
		std::uint8_t const* bytes = nullptr;
		// A fragment that cannot be read (its file changed or went) is not a fragment without a header.
		if (!reader.read(*item, buffer, bytes))
			return "the compressed Pixel Data cannot be read";
		if (!bytes)
			continue;
		std::size_t const size = item->getLength();
		CodestreamLayout layout;
		if (!readLayout(bytes, size, xfer, layout))
		{
			// A frame's start whose header goes on in the fragments after it (up to the next frame's start) is
			// read on there; any other fragment is a continuation of a frame.
			if (!beginsFrame(bytes, size, xfer))
				continue;
			std::vector<std::uint8_t> gathered(bytes, bytes + size);
			bool found = false;
			constexpr std::size_t enough = std::size_t(1) << 20;
			for (std::size_t j = i + 1; !found && j < items && gathered.size() < enough; ++j)
			{
				DcmPixelItem* next = pieces[j];
				std::uint8_t const* more = nullptr;
				if (!reader.read(*next, buffer, more))
					return "the compressed Pixel Data cannot be read";
				if (!more || beginsFrame(more, next->getLength(), xfer))
					break;
				gathered.insert(gathered.end(), more, more + next->getLength());
				found = readLayout(gathered.data(), gathered.size(), xfer, layout);
			}
			if (!found)
				continue;
		}
		checkedOne = true;
		if (std::string problem = layoutProblem(layout, xfer, rows, columns, samples, bitsAllocated, bitsStored);
			!problem.empty())
			return problem;
	}
	if (!checkedOne && items > 1)
		return "no frame header was found in the compressed Pixel Data";
	// A JPEG 2000 header that claims more tiles, packets or code-blocks than its bytes can hold would make the
	// decoder lay out and walk all it claims, to decode next to nothing.
	if (isJpeg2000(xfer))
		if (J2k::Verdict const verdict = J2k::codingOfFrames(dataset, *fragments, true); verdict.overclaims)
			return "the JPEG 2000 data is not decoded: " + verdict.reason;
	return {};
}

namespace {

// The top-level sequences of the dataset whose items hold Pixel Data at any depth.
std::vector<DcmSequenceOfItems*> sequencesWithPixelData(DcmDataset& dataset)
{
	std::vector<DcmSequenceOfItems*> result;
	for (DcmElement* element : elementsOf(dataset))
	{
		auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element);
		if (!sequence)
			continue;
		// Held items are looked through one at a time; they are parsed into the sequence only where one holds it.
		if (DcmStack found; isHeld(sequence))
		{
			if (sequence->search(DCM_PixelData, found, ESM_fromHere, OFTrue).good())
				result.push_back(sequence);
			continue;
		}
		for (DcmItem* item : itemsOf(*sequence))
			if (item->tagExists(DCM_PixelData, true))
			{
				result.push_back(sequence);
				break;
			}
	}
	return result;
}

} // namespace

std::vector<std::string> checkNestedPixelData(DcmDataset& dataset)
{
	std::vector<std::string> problems;
	for (DcmSequenceOfItems* sequence : sequencesWithPixelData(dataset))
	{
		std::vector<DcmItem*> const items = itemsOf(*sequence);
		for (std::size_t i = 0; i < items.size(); ++i)
		{
			DcmItem* item = items[i];
			DcmElement* element = nullptr;
			if (item->findAndGetElement(DCM_PixelData, element).bad() || !element ||
				element->getLengthField() != DCM_UndefinedLength)
				continue; // native data needs no decoder
			for (DcmTagKey const& needed :
				{DCM_SamplesPerPixel, DCM_PhotometricInterpretation, DCM_Rows, DCM_Columns, DCM_BitsAllocated})
				if (!item->tagExistsWithValue(needed))
				{
					problems.push_back(fmt::format("item {} of {} has compressed Pixel Data without {}", i + 1,
						DcmTag(sequence->getTag()).getTagName(), DcmTag(needed).getTagName()));
					break;
				}
		}
	}
	return problems;
}

NestedPixelDataSetAside::NestedPixelDataSetAside(DcmDataset& dataset)
	: m_dataset(dataset)
{
	for (DcmSequenceOfItems* sequence : sequencesWithPixelData(dataset))
		if (DcmElement* removed = dataset.remove(sequence))
			m_removed.push_back(removed);
}

NestedPixelDataSetAside::~NestedPixelDataSetAside()
{
	for (DcmElement* element : m_removed)
		if (m_dataset.insert(element, true).bad())
			delete element;
}

} // namespace Vexaluma::Dicom::CompressedPixelData
