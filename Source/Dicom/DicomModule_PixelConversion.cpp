// Pixel data between DICOM frames and framework images, in both directions.
//
// Loading: a frame of the Pixel Data value (uncompressed; the loader decompresses encapsulated data first)
// becomes one slice of an image, samples of a pixel side by side, colour as RGB, palettes looked up, 1-bit
// samples as bytes of 0 and 1, signed values sign-extended when fewer bits are stored than allocated.
// Saving: a slice becomes one frame, samples as they are, or packed one bit per sample.
//
// Every offset and size is computed in 64 bits and checked against both the bytes present in the Pixel
// Data value and the bytes of the image, so that no header value can make a read or write leave either.
#include "Dicom/DicomModule.h"
#include "Dicom/DicomPixelLoops.h"

#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using PixelLoops::computeBoundThreshold;
using PixelLoops::forEachIndex;
using PixelLoops::maskAndSignExtend;
using PixelLoops::memoryBoundThreshold;

/// Whether frame `frame` of `frameSize` units lies within `available` units: (frame + 1) * frameSize <=
/// available, without overflow.
bool frameFits(i64 frame, u64 frameSize, u64 available)
{
	if (frame < 0)
		return false;
	if (frameSize == 0)
		return true;
	return u64(frame) < available / frameSize;
}

// Below 0 gives 0, above 255 gives 255, anything else is truncated toward zero. Truncating first and
// clamping the integer gives the same result without branches (the doubles stay far inside 64 bits).
template <typename T>
inline T clampToByteRange(double value)
{
	std::int64_t v = static_cast<std::int64_t>(value);
	v = v < 0 ? 0 : v;
	v = v > 255 ? 255 : v;
	return static_cast<T>(v);
}

// YCbCr (full range) to RGB. The offset 128 and the range 0..255 hold for every sample type.
template <typename T>
inline void ybrToRgb(T y, T cb, T cr, T* rgb)
{
	double const Y = static_cast<double>(y);
	double const b = static_cast<double>(cb) - 128.0;
	double const r = static_cast<double>(cr) - 128.0;
	rgb[0] = clampToByteRange<T>(Y - 0.000036819990322 * b + 1.4019875769352639 * r);
	rgb[1] = clampToByteRange<T>(Y - 0.3441132813133184 * b - 0.7141038211151133 * r);
	rgb[2] = clampToByteRange<T>(1.7719781167370598 * b + Y - 0.000134583412916004 * r);
}

template <typename T>
void interleavedYbrToRgb(T const* source, i64 pixels, T* target)
{
	forEachIndex(pixels, computeBoundThreshold,
		[=](i64 i) { ybrToRgb(source[3 * i], source[3 * i + 1], source[3 * i + 2], target + 3 * i); });
}

template <typename T>
void planarYbrToRgb(T const* source, i64 pixels, T* target)
{
	forEachIndex(pixels, computeBoundThreshold,
		[=](i64 i) { ybrToRgb(source[i], source[pixels + i], source[2 * pixels + i], target + 3 * i); });
}

// Pairs of pixels share one Cb and Cr: Y0 Y1 Cb Cr. A last pixel without a partner whose chroma lies past
// the frame gets neutral chroma.
template <typename T>
void ybr422ToRgb(T const* source, i64 pixels, u64 sourceSamples, T* target)
{
	i64 const pairs = (pixels + 1) / 2;
	forEachIndex(pairs, computeBoundThreshold / 2, [=](i64 k) {
		u64 const base = u64(4 * k);
		T const cb = base + 2 < sourceSamples ? source[base + 2] : T(128);
		T const cr = base + 3 < sourceSamples ? source[base + 3] : T(128);
		ybrToRgb(source[base], cb, cr, target + 6 * k);
		if (2 * k + 1 < pixels)
			ybrToRgb(source[base + 1], cb, cr, target + 6 * k + 3);
	});
}

template <typename T>
void planarToInterleaved(T const* source, i64 pixels, int channels, T* target)
{
	if (channels == 3)
	{
		T const* red = source;
		T const* green = source + pixels;
		T const* blue = source + 2 * pixels;
		// Scattering three planes into triples is faster as scalar code than as vector shuffles.
		forEachIndex<false>(pixels, memoryBoundThreshold, [=](i64 i) {
			target[3 * i] = red[i];
			target[3 * i + 1] = green[i];
			target[3 * i + 2] = blue[i];
		});
		return;
	}
	forEachIndex(pixels, memoryBoundThreshold, [=](i64 i) {
		for (int c = 0; c < channels; ++c)
			target[i * channels + c] = source[i64(c) * pixels + i];
	});
}

// Keeps the low `stored` bits of each sample and, for signed images, extends the sign bit upwards.
// Bytes of a frame read from the file at a time.
constexpr u64 frameReadPiece = 128 * 1024;

// 8-bit palette entries may come packed two to a 16-bit word, the first entry in the low byte.
std::vector<int> unpackPaletteBytes(std::vector<int> const& words, std::size_t entries)
{
	std::vector<int> out;
	out.reserve(entries);
	for (int word : words)
	{
		out.push_back(word & 0xFF);
		if (out.size() < entries)
			out.push_back((word >> 8) & 0xFF);
	}
	return out;
}

bool isBigEndian(E_TransferSyntax xfer)
{
	return xfer == EXS_BigEndianExplicit || xfer == EXS_BigEndianImplicit;
}

// Interprets segments of a segmented palette: from `position`, `count` segments (or, at the outer level, every
// segment of the data, which must give exactly the descriptor's entries). Indirect segments are followed only at
// the outer level, so that no copy can refer to itself; every segment interpreted costs one unit of `budget`.
class SegmentExpansion
{
public:
	SegmentExpansion(std::vector<int> units, bool bytes, std::uint64_t entries)
		: m_units(std::move(units))
		, m_bytes(bytes)
		, m_entries(entries)
		, m_budget(m_units.size() + entries)
	{
		m_out.reserve(static_cast<std::size_t>(entries));
	}

	bool run(std::size_t position, std::uint64_t count, bool outer)
	{
		std::uint64_t done = 0;
		while (outer ? !atEnd(position) : done < count)
		{
			if (position >= m_units.size())
				return fail("an indirect segment copies more segments than the data holds");
			if (m_budget-- == 0)
				return fail("the segments repeat each other beyond the data's size");
			if (!segment(position, outer))
				return false;
			++done;
		}
		// Segments that stop early leave entries without a colour; the ones beyond the entries were refused by
		// `room` as they came.
		if (outer && m_out.size() < m_entries)
			return fail("the segments end before the entries are complete");
		return true;
	}

	std::vector<int> take() { return std::move(m_out); }
	std::string const& why() const { return m_why; }

private:
	bool fail(std::string why)
	{
		m_why = std::move(why);
		return false;
	}

	// Whether the outer segments are all read: the data ends, or (segments of bytes come in whole words) all that
	// is left is the zero byte that pads an odd number of bytes.
	bool atEnd(std::size_t position) const
	{
		std::size_t const left = m_units.size() - std::min(position, m_units.size());
		return left == 0 || (m_bytes && left == 1 && m_units.back() == 0);
	}

	bool room(std::uint64_t n)
	{
		if (m_out.size() + n <= m_entries)
			return true;
		return fail(fmt::format("the segments give more than the descriptor's {} entries", m_entries));
	}

	bool segment(std::size_t& position, bool outer)
	{
		std::size_t const available = m_units.size() - position;
		if (available < 2)
			return fail("a segment is cut off at the end of the data");
		int const type = m_units[position];
		std::uint64_t const n = std::uint64_t(m_units[position + 1]);
		switch (type)
		{
			case 0: // discrete: n values
				if (available - 2 < n)
					return fail("a discrete segment is cut off at the end of the data");
				if (!room(n))
					return false;
				m_out.insert(m_out.end(), m_units.begin() + std::ptrdiff_t(position + 2),
					m_units.begin() + std::ptrdiff_t(position + 2 + n));
				position += 2 + n;
				return true;
			case 1: // linear: n values from the last one to the end value, which is the n-th, each rounded to
				// the nearest integer (halves to the even one)
			{
				if (available < 3)
					return fail("a linear segment is cut off at the end of the data");
				if (m_out.empty())
					return fail("a linear segment has no value before it");
				if (!room(n))
					return false;
				double const from = m_out.back();
				double const to = m_units[position + 2];
				for (std::uint64_t i = 1; i <= n; ++i)
					m_out.push_back(int(std::nearbyint(from + (to - from) * double(i) / double(n))));
				position += 3;
				return true;
			}
			case 2: // indirect: n segments again, from a byte offset into the data
			{
				if (!outer)
					return fail("an indirect segment refers to another indirect segment");
				if (available < 4)
					return fail("an indirect segment is cut off at the end of the data");
				int const unitBits = m_bytes ? 8 : 16;
				std::uint64_t const offset =
					std::uint64_t(m_units[position + 2]) | (std::uint64_t(m_units[position + 3]) << unitBits);
				if (!m_bytes && offset % 2 != 0)
					return fail("an indirect segment points between two words");
				std::uint64_t const target = m_bytes ? offset : offset / 2;
				if (target >= m_units.size())
					return fail("an indirect segment points past the data");
				if (!run(std::size_t(target), n, false))
					return false;
				position += 4;
				return true;
			}
			default:
				return fail(fmt::format("a segment has the unknown type {}", type));
		}
	}

	std::vector<int> m_units;
	bool m_bytes;
	std::uint64_t m_entries;
	std::uint64_t m_budget;
	std::vector<int> m_out;
	std::string m_why;
};

} // namespace

std::vector<int> expandSegmentedPalette(
	std::vector<int> const& words, LutDescriptor const& descriptor, std::string& why)
{
	bool const bytes = descriptor.bits <= 8;
	std::vector<int> units;
	if (bytes)
		units = unpackPaletteBytes(words, 2 * words.size());
	else
	{
		units.reserve(words.size());
		for (int word : words)
			units.push_back(word & 0xFFFF);
	}
	SegmentExpansion expansion(std::move(units), bytes, std::uint64_t(descriptor.entries));
	if (!expansion.run(0, 0, true))
	{
		why = expansion.why();
		return {};
	}
	return expansion.take();
}

// ---- Frame layout ------------------------------------------------------------------------------------------

bool ImagePixel::xferNeedsColorConversion() const
{
	// The syntax the pixel data was read in decides: native (and deflated) data and RLE keep YBR samples as
	// stored, while the JPEG decoders have already turned them into RGB. A dataset built in memory has no
	// original syntax; its current one (native) counts. A bare item outside any dataset may name its syntax.
	E_TransferSyntax xfer = EXS_Unknown;
	if (DcmDataset const* dataset = getDataset(*m_dataset, 0))
	{
		xfer = dataset->getOriginalXfer();
		if (xfer == EXS_Unknown)
			xfer = dataset->getCurrentXfer();
	}
	if (xfer == EXS_Unknown)
		xfer = DcmXfer(m_transferSyntaxUid.value(std::string()).c_str()).getXfer();
	if (xfer == EXS_Unknown)
		return false;
	return xfer == EXS_RLELossless || DcmXfer(xfer).isNotEncapsulated();
}

PixelLayout ImagePixel::loadLayout() const
{
	PixelLayout layout;
	layout.bitsAllocated = m_bitsAllocated.value();
	layout.bitsStored = m_bitsStored.value(layout.bitsAllocated);
	layout.photometricInterpretation = m_photometricInterpretation.value(PhotometricOther);
	layout.photometricInterpretationValid = m_photometricInterpretation.isValid();
	bool const planarValid = m_planarConfiguration.isValid();
	layout.planar = planarValid && m_planarConfiguration.value(0) == 1;
	layout.planarFlagSet = planarValid && m_planarConfiguration.value(0) != 0;
	DcmDataset const* dataset = getDataset(*m_dataset, 0);
	layout.originalTransferSyntax = dataset ? dataset->getOriginalXfer() : EXS_Unknown;
	layout.colorConversion = xferNeedsColorConversion();
	layout.isSigned = m_pixelRepresentation.isValid() && m_pixelRepresentation.value(false);
	if (layout.photometricInterpretation == PaletteColor)
		layout.palette = loadPalette();
	return layout;
}

std::shared_ptr<PaletteTables const> ImagePixel::loadPalette() const
{
	auto palette = std::make_shared<PaletteTables>();
	palette->descriptor = m_redPaletteDescriptor.value(std::vector<int>());
	std::string why;
	std::optional<LutDescriptor> const descriptor = LutDescriptor::from(palette->descriptor, false, why);
	struct Table
	{
		Element<std::vector<int>> const& plain;
		Element<std::vector<int>> const& segmented;
		std::vector<int>& out;
		char const* name;
	};
	Table const tables[] = {{m_redPaletteData, m_segmentedRedPaletteData, palette->red, "red"},
		{m_greenPaletteData, m_segmentedGreenPaletteData, palette->green, "green"},
		{m_bluePaletteData, m_segmentedBluePaletteData, palette->blue, "blue"}};
	for (Table const& table : tables)
	{
		// A plain table wins over segments of the same colour.
		if (table.plain.exists() || !table.segmented.exists())
		{
			table.out = table.plain.value(std::vector<int>());
			continue;
		}
		if (!descriptor)
		{
			palette->error = "its descriptor cannot be read: " + why;
			continue;
		}
		std::string expansionWhy;
		table.out = expandSegmentedPalette(table.segmented.value(std::vector<int>()), *descriptor, expansionWhy);
		if (table.out.empty() && palette->error.empty())
			palette->error = fmt::format("the segmented {} table does not expand: {}", table.name, expansionWhy);
	}
	return palette;
}

int ImagePixel::sourceSamplesPerPixel(ImageDescriptor const& descriptor, PixelLayout const& layout)
{
	if (layout.photometricInterpretation == PaletteColor)
		return 1;
	if (layout.photometricInterpretation == YBRFull422 && layout.colorConversion)
		return 2;
	return descriptor.channels;
}

std::int64_t ImagePixel::framesInPixelData(ImageDescriptor const& descriptor) const
{
	DcmPixelData* pixelData = m_pixelData.value(nullptr);
	if (!pixelData)
		return 0;
	// Counted from the value's length: a value still in the file stays there (reading it only to count its
	// frames would hold every file's pixels in memory at once).
	if (pixelData->getLengthField() == DCM_UndefinedLength)
		return 0;
	if (pixelData->valueLoaded())
	{
		Uint8* bytes = nullptr;
		if (pixelData->getUint8Array(bytes).bad() || !bytes)
			return 0;
	}
	u64 const length = pixelData->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength);
	u64 const pixels = u64(std::max(descriptor.width, 0)) * u64(std::max(descriptor.height, 0));
	u64 frameSize = 0;
	u64 available = length;
	if (m_bitsAllocated.value(0) == 1)
	{
		frameSize = pixels * u64(std::max(descriptor.channels, 0));
		available = length * 8;
	}
	else
	{
		// Only what the frame size depends on: this count must not fail where Bits Allocated is unreadable.
		PixelLayout layout;
		layout.photometricInterpretation = m_photometricInterpretation.value(PhotometricOther);
		layout.colorConversion = layout.photometricInterpretation == YBRFull422 && xferNeedsColorConversion();
		frameSize = pixels * u64(std::max(sourceSamplesPerPixel(descriptor, layout), 0)) *
			u64(std::max(descriptor.typeSize(), 0));
	}
	if (frameSize == 0)
		return 0;
	return static_cast<std::int64_t>(
		std::min<u64>(available / frameSize, u64(std::numeric_limits<std::int64_t>::max())));
}

// ---- DICOM to image ----------------------------------------------------------------------------------------

bool ImagePixel::readFrameFromFile(
	DcmPixelData& pixelData, MemImage& image, int targetSlice, int sourceFrame, PixelLayout const& layout) const
{
	// Grey frames of a value that is still in the file go straight from the file into the slice: no copy of
	// the whole value is made. Everything else takes the general road below.
	if (pixelData.valueLoaded() || pixelData.getLengthField() == DCM_UndefinedLength)
		return false;
	E_TransferSyntax const xfer = layout.originalTransferSyntax;
	if (xfer == EXS_Unknown || isBigEndian(xfer) || DcmXfer(xfer).isEncapsulated())
		return false;
	ImageDescriptor const& descriptor = image.descriptor();
	int const allocated = layout.bitsAllocated;
	PhotometricInterpretation const interpretation = layout.photometricInterpretation;
	if (!layout.photometricInterpretationValid || (interpretation != Monochrome1 && interpretation != Monochrome2) ||
		descriptor.channels != 1 || m_samplesPerPixel.value(1) != 1 ||
		(allocated != 8 && allocated != 16 && allocated != 32) || descriptor.typeSize() != allocated / 8 ||
		targetSlice < 0 || targetSlice >= descriptor.slices)
		return false;
	if (!descriptor.isInteger())
		return false;
	u64 const sliceBytes =
		u64(std::max(descriptor.width, 0)) * u64(std::max(descriptor.height, 0)) * u64(descriptor.typeSize());
	u64 const length = pixelData.getLengthField();
	if (!frameFits(sourceFrame, sliceBytes, length) || sliceBytes == 0 ||
		u64(sourceFrame + 1) * sliceBytes > 0xFFFFFFFFull)
		return false;
	auto* target = static_cast<std::uint8_t*>(image.data()) + u64(targetSlice) * sliceBytes;
	int const stored = layout.bitsStored;
	bool const isSigned = descriptor.pixelType == PixelType::Int8 || descriptor.pixelType == PixelType::Int16 ||
		descriptor.pixelType == PixelType::Int32;
	// Read in pieces that stay in the processor's cache, each masked while it is still there: the slice's memory
	// is then written once. The file cache keeps the file open from one piece to the next.
	DcmFileCache fileCache;
	u64 const piece = frameReadPiece - frameReadPiece % u64(descriptor.typeSize());
	for (u64 done = 0; done < sliceBytes;)
	{
		u64 const bytes = std::min(piece, sliceBytes - done);
		std::uint8_t* const chunk = target + done;
		if (pixelData.getPartialValue(chunk, Uint32(u64(sourceFrame) * sliceBytes + done), Uint32(bytes), &fileCache)
				.bad())
			return false;
		i64 const samples = i64(bytes / u64(descriptor.typeSize()));
		if (allocated == 8)
			maskAndSignExtend<false>(chunk, samples, allocated, stored, isSigned);
		else if (allocated == 16)
			maskAndSignExtend<false>(reinterpret_cast<unsigned short*>(chunk), samples, allocated, stored, isSigned);
		else
			maskAndSignExtend<false>(reinterpret_cast<unsigned int*>(chunk), samples, allocated, stored, isSigned);
		done += bytes;
	}
	return true;
}

bool ImagePixel::copyAndConvertPixelData(MemImage& image, int targetSlice, int sourceFrame) const
{
	return copyAndConvertPixelData(image, targetSlice, sourceFrame, loadLayout());
}

bool ImagePixel::copyAndConvertPixelData(
	MemImage& image, int targetSlice, int sourceFrame, PixelLayout const& layout, DcmPixelData* pixelData) const
{
	if (!pixelData)
		pixelData = m_pixelData.value();
	if (!pixelData)
		return false;
	if (readFrameFromFile(*pixelData, image, targetSlice, sourceFrame, layout))
		return true;

	Uint8* bytes = nullptr;
	OFCondition const condition = pixelData->getUint8Array(bytes);
	if (condition.bad())
	{
		registerError(Error::UnexpectedFailure, Error::Failure,
			fmt::format("Could not retrieve pixel data array: {}", condition.text()), TagProxy(DCM_PixelData));
		return false;
	}
	u64 const length = bytes ? pixelData->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength) : 0;

	ImageDescriptor working = image.descriptor();
	auto* target = static_cast<std::uint8_t*>(image.data());
	u64 const pixels = u64(std::max(working.width, 0)) * u64(std::max(working.height, 0));
	u64 const channels = u64(std::max(working.channels, 0));
	u64 const typeSize = u64(std::max(working.typeSize(), 0));
	u64 const sliceBytes = pixels * channels * typeSize;
	if (!target && sliceBytes != 0)
		return false;

	u64 const frameSize = pixels * u64(std::max(sourceSamplesPerPixel(working, layout), 0)) * typeSize;
	if (targetSlice >= 0 && targetSlice < working.slices)
	{
		target += u64(targetSlice) * sliceBytes;
		ImageDescriptor slice(working.pixelType, working.width, working.height, 1, working.channels);
		slice.setSpacing(Eigen::Vector3d(1, 1, 1), false);
		working = slice;
	}

	if (layout.bitsAllocated == 1)
	{
		// Frames of single bits follow each other without padding: frame f starts at bit f * samples.
		u64 const frameBits = pixels * channels;
		if (!frameFits(sourceFrame, frameBits, length * 8))
		{
			registerError(Error::InvalidValue, Error::Failure, "Pixel data does not contain enough pixels.",
				TagProxy(DCM_PixelData));
			return false;
		}
		u64 const start = u64(sourceFrame) * frameBits;
		i64 const count = i64(frameBits);
		Uint8 const* source = bytes;
		forEachIndex(count, memoryBoundThreshold, [=](i64 i) {
			u64 const bit = start + u64(i);
			target[i] = static_cast<std::uint8_t>((source[bit >> 3] >> (bit & 7)) & 1);
		});
		return true;
	}

	if (!frameFits(sourceFrame, frameSize, length))
	{
		registerError(
			Error::InvalidValue, Error::Failure, "Pixel data does not contain enough pixels.", TagProxy(DCM_PixelData));
		return false;
	}
	Uint8 const* source = bytes + u64(sourceFrame) * frameSize;
	u64 const sourceSamples = typeSize ? frameSize / typeSize : 0;
	switch (working.pixelType)
	{
		case PixelType::Int8:
		case PixelType::UInt8:
			return convertFrame(reinterpret_cast<unsigned char const*>(source), sourceSamples, working, layout,
				reinterpret_cast<unsigned char*>(target));
		case PixelType::Int16:
		case PixelType::UInt16:
			return convertFrame(reinterpret_cast<unsigned short const*>(source), sourceSamples, working, layout,
				reinterpret_cast<unsigned short*>(target));
		case PixelType::UInt32:
			return convertFrame(reinterpret_cast<unsigned int const*>(source), sourceSamples, working, layout,
				reinterpret_cast<unsigned int*>(target));
		default:
			if (target)
				std::memset(target, 0,
					static_cast<std::size_t>(std::min<u64>(working.byteSize(), image.descriptor().byteSize())));
			registerError(Error::DataNotCreated, Error::Failure,
				"Cannot copy pixel data from DICOM file (unsupported data type)");
			return false;
	}
}

template <typename T>
bool ImagePixel::copyAndConvertPixelData(T const* source, ImageDescriptor const& descriptor, T* target) const
{
	PixelLayout const layout = loadLayout();
	u64 const pixels = u64(std::max(descriptor.width, 0)) * u64(std::max(descriptor.height, 0));
	return convertFrame(
		source, pixels * u64(std::max(sourceSamplesPerPixel(descriptor, layout), 0)), descriptor, layout, target);
}

template bool ImagePixel::copyAndConvertPixelData<unsigned char>(
	unsigned char const*, ImageDescriptor const&, unsigned char*) const;
template bool ImagePixel::copyAndConvertPixelData<unsigned short>(
	unsigned short const*, ImageDescriptor const&, unsigned short*) const;
template bool ImagePixel::copyAndConvertPixelData<unsigned int>(
	unsigned int const*, ImageDescriptor const&, unsigned int*) const;

template <typename T>
bool ImagePixel::convertFrame(
	T const* source, u64 sourceSamples, ImageDescriptor const& descriptor, PixelLayout const& layout, T* target) const
{
	i64 const pixels = i64(std::max(descriptor.width, 0)) * i64(std::max(descriptor.height, 0));
	int const channels = std::max(descriptor.channels, 0);
	i64 const samples = pixels * channels;

	int const allocated = layout.bitsAllocated;
	int const stored = layout.bitsStored;
	PhotometricInterpretation const interpretation = layout.photometricInterpretation;
	bool const interpretationValid = layout.photometricInterpretationValid;
	E_TransferSyntax const originalXfer = layout.originalTransferSyntax;

	if (interpretation == PhotometricOther)
		registerError(Error::UnsupportedFeature, Error::Warning,
			"Unsupported photometric interpretation. The colors might be wrong.");
	if (samples == 0)
		return true;

	// 32-bit samples read from a big-endian file come out of the toolkit with their 16-bit halves swapped
	// (it swaps Pixel Data as 16-bit words): put them back in order on a copy.
	std::vector<T> swapped;
	if constexpr (std::is_same_v<T, unsigned int>)
	{
		DcmPixelData* pixelData = m_pixelData.value(nullptr);
		if (allocated == 32 && isBigEndian(originalXfer) && pixelData && pixelData->getVR() == EVR_OW)
		{
			swapped.resize(static_cast<std::size_t>(sourceSamples));
			i64 const count = i64(sourceSamples);
			T* halves = swapped.data();
			forEachIndex(
				count, memoryBoundThreshold, [=](i64 i) { halves[i] = (source[i] << 16) | (source[i] >> 16); });
			source = halves;
		}
	}

	// Data read as JPEG Baseline and labelled RGB may still hold YCbCr: a short value means subsampled
	// chroma, and four corners of exactly (0, 128, 128) mean black in YCbCr.
	bool countsAsYbrFull = false;
	bool countsAsYbr422 = false;
	if (originalXfer == EXS_JPEGProcess1 && interpretationValid && interpretation == RGB && channels == 3)
	{
		if (DcmPixelData* pixelData = m_pixelData.value(nullptr))
		{
			u64 const length = pixelData->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength);
			if (length < descriptor.byteSize())
			{
				countsAsYbr422 = true;
			}
			else if (pixels > 0 && u64(3 * pixels) <= sourceSamples)
			{
				i64 const w = descriptor.width;
				i64 const h = descriptor.height;
				i64 const corners[4] = {0, w - 1, (h - 1) * w + (w - 1), (h - 1) * w};
				countsAsYbrFull = true;
				for (i64 corner : corners)
				{
					T const* p = source + 3 * corner;
					if (!(p[0] == T(0) && p[1] == T(128) && p[2] == T(128)))
						countsAsYbrFull = false;
				}
			}
		}
	}

	bool const colorConversion = layout.colorConversion;
	bool const planar = layout.planar;
	bool const planarFlagSet = layout.planarFlagSet;
	auto const refuseShortFrame = [this]() {
		registerError(
			Error::InvalidValue, Error::Failure, "Pixel data does not contain enough pixels.", TagProxy(DCM_PixelData));
	};
	auto const refuseChannels = [this, channels]() {
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format(
				"Cannot copy pixel data from DICOM file (the image has {} channels where 3 are needed)", channels));
	};

	bool wrote = false;
	if (interpretation == PaletteColor && interpretationValid)
	{
		// The lookup reads the stored bits of each index itself: its output is colour, not stored values.
		return paletteLookup(source, sourceSamples, descriptor, layout, target);
	}
	else if (colorConversion && interpretationValid && (interpretation == YBRFull || countsAsYbrFull))
	{
		if (channels != 3)
			refuseChannels();
		else if (sourceSamples < u64(3 * pixels))
			refuseShortFrame();
		else
		{
			if (planar)
				planarYbrToRgb(source, pixels, target);
			else
				interleavedYbrToRgb(source, pixels, target);
			wrote = true;
		}
	}
	else if (colorConversion && interpretationValid && (interpretation == YBRFull422 || countsAsYbr422))
	{
		if (planarFlagSet)
			registerError(Error::InvalidValue, Error::Failure, "Planar configuration is 1 despite YBR_FULL_422");
		else if (channels != 3)
			refuseChannels();
		else if (sourceSamples < u64(2 * pixels - pixels % 2))
			refuseShortFrame();
		else
		{
			ybr422ToRgb(source, pixels, sourceSamples, target);
			wrote = true;
		}
	}
	else if (sourceSamples < u64(samples))
	{
		// Only a frame whose description contradicts itself gets here (a palette or 4:2:2 layout with the
		// wrong number of samples per pixel): it holds fewer samples than the image needs.
		refuseShortFrame();
	}
	else if (planar)
	{
		planarToInterleaved(source, pixels, channels, target);
		wrote = true;
	}
	else
	{
		std::memcpy(target, source, static_cast<std::size_t>(samples) * sizeof(T));
		wrote = true;
	}

	if (wrote && allocated > stored)
		maskAndSignExtend(target, samples, allocated, stored,
			descriptor.pixelType == PixelType::Int8 || descriptor.pixelType == PixelType::Int16);
	return wrote;
}

template <typename T>
bool ImagePixel::paletteLookup(
	T const* source, u64 sourceSamples, ImageDescriptor const& descriptor, PixelLayout const& layout, T* target) const
{
	// The tables come with the layout, read once per dataset; a layout made without them reads them here.
	std::shared_ptr<PaletteTables const> const palette = layout.palette ? layout.palette : loadPalette();
	auto const refuse = [this](std::string const& why) {
		registerError(Error::InvalidValue, Error::Failure, "The palette cannot be used: " + why + ".",
			TagProxy(DCM_RedPaletteColorLookupTableDescriptor));
		return false;
	};
	if (palette->descriptor.size() != 3)
	{
		registerError(Error::InvalidValue, Error::Failure, "Palette descriptor has wrong multiplicity.");
		return false;
	}
	bool const isSigned = layout.isSigned;
	std::string why;
	std::optional<LutDescriptor> const lutDescriptor = LutDescriptor::from(palette->descriptor, isSigned, why);
	if (!lutDescriptor)
		return refuse(why);
	if (!palette->error.empty())
		return refuse(palette->error);
	i64 const entries = lutDescriptor->entries;
	i64 const first = lutDescriptor->firstMapped;
	int const entryBits = lutDescriptor->bits;
	bool const reduce = entryBits > 8 && layout.bitsAllocated == 8;
	if (reduce)
		registerError(Error::UnsupportedFeature, Error::MinorWarning, "16bit color palette will be reduced to 8bit",
			TagProxy(DCM_RedPaletteColorLookupTableDescriptor));

	std::vector<int> const* tables[3] = {&palette->red, &palette->green, &palette->blue};
	std::vector<int> unpacked[3];
	for (int c = 0; c < 3; ++c)
	{
		if (entryBits <= 8 && i64(tables[c]->size()) == (entries + 1) / 2 && i64(tables[c]->size()) != entries)
		{
			unpacked[c] = unpackPaletteBytes(*tables[c], std::size_t(entries));
			tables[c] = &unpacked[c];
		}
		if (i64(tables[c]->size()) != entries)
		{
			registerError(Error::InvalidValue, Error::Failure,
				fmt::format("Palettes have wrong number of entries. The {} table holds {} where the descriptor "
							"gives {}.",
					c == 0       ? "red"
						: c == 1 ? "green"
								 : "blue",
					tables[c]->size(), entries));
			return false;
		}
	}

	i64 const pixels = i64(std::max(descriptor.width, 0)) * i64(std::max(descriptor.height, 0));
	if (descriptor.channels != 3)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Cannot copy pixel data from DICOM file (the image has {} channels where 3 are needed)",
				descriptor.channels));
		return false;
	}
	if (sourceSamples < u64(pixels))
	{
		registerError(
			Error::InvalidValue, Error::Failure, "Pixel data does not contain enough pixels.", TagProxy(DCM_PixelData));
		return false;
	}

	// An index is its stored bits (the low Bits Stored bits), signed for signed pixels.
	constexpr int typeBits = std::numeric_limits<T>::digits;
	int const stored = layout.bitsStored >= 1 && layout.bitsStored < typeBits ? layout.bitsStored : typeBits;
	std::uint64_t const mask = stored >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << stored) - 1;
	std::uint64_t const signBit = std::uint64_t(1) << (stored - 1);
	int const shift = reduce ? entryBits - 8 : 0;
	for (i64 i = 0; i < pixels; ++i)
	{
		std::uint64_t const bits = std::uint64_t(source[i]) & mask;
		i64 const value = isSigned && (bits & signBit) ? i64(bits) - i64(mask) - 1 : i64(bits);
		i64 const index = std::clamp(value, first, first + entries - 1) - first;
		for (int c = 0; c < 3; ++c)
			target[3 * i + c] = static_cast<T>((*tables[c])[std::size_t(index)] >> shift);
	}
	return true;
}

// ---- Image to DICOM ----------------------------------------------------------------------------------------

bool ImagePixel::convertAndStorePixelData(MemImage const& image, int imageSlice, int frame, bool bitplane)
{
	DcmPixelData* pixelData = m_pixelData.value();
	if (!pixelData)
		return false;
	Uint8* bytes = nullptr;
	if (pixelData->getUint8Array(bytes).bad() || !bytes)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			"Failed to retrieve pixel data (make sure createPixelData was successfull)");
		return false;
	}
	u64 const length = pixelData->getLength(EXS_LittleEndianImplicit, EET_UndefinedLength);

	ImageDescriptor const& descriptor = image.descriptor();
	u64 const pixels = u64(std::max(descriptor.width, 0)) * u64(std::max(descriptor.height, 0));
	u64 const samples = pixels * u64(std::max(descriptor.channels, 0));
	u64 const sliceBytes = samples * u64(std::max(descriptor.typeSize(), 0));
	auto const* source = static_cast<std::uint8_t const*>(image.data());
	if (!source && sliceBytes != 0)
		return false;
	if (imageSlice >= 0 && imageSlice < descriptor.slices)
		source += u64(imageSlice) * sliceBytes;

	if (bitplane && descriptor.pixelType == PixelType::UInt8)
	{
		// One bit per sample, frames back to back: frame f occupies bits f * samples to (f + 1) * samples - 1,
		// least significant bit first. Bytes shared with a neighbouring frame keep that frame's bits.
		if (!frameFits(frame, samples, length * 8))
		{
			registerError(Error::DataNotCreated, Error::Failure, "Pixel data does not contain enough pixels!");
			return false;
		}
		if (samples == 0)
			return true;
		u64 const start = u64(frame) * samples;
		u64 const end = start + samples;
		i64 const firstByte = i64(start / 8);
		i64 const lastByte = i64((end - 1) / 8);
		Uint8* target = bytes;
		forEachIndex(lastByte - firstByte + 1, memoryBoundThreshold / 8, [=](i64 index) {
			i64 const b = firstByte + index;
			std::uint8_t value = target[b];
			for (int j = 0; j < 8; ++j)
			{
				u64 const bit = u64(b) * 8 + u64(j);
				if (bit < start || bit >= end)
					continue;
				std::uint8_t const mask = static_cast<std::uint8_t>(1u << j);
				value = static_cast<std::uint8_t>(source[bit - start] ? (value | mask) : (value & ~mask));
			}
			target[b] = value;
		});
		return true;
	}

	if (!frameFits(frame, sliceBytes, length))
	{
		registerError(Error::DataNotCreated, Error::Failure, "Pixel data does not contain enough pixels!");
		return false;
	}
	if (!descriptor.isInteger())
	{
		registerError(
			Error::UnexpectedFailure, Error::Failure, "Cannot copy pixel data from DICOM file (unsupported data type)");
		return false;
	}
	// Integer samples of 8, 16 and 32 bits, as saveDescriptor describes them, in host byte order.
	std::memcpy(bytes + u64(frame) * sliceBytes, source, static_cast<std::size_t>(sliceBytes));
	return true;
}

} // namespace Vexaluma::Dicom
