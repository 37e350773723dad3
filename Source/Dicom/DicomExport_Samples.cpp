// Lossy encoders that take unsigned samples of a fixed precision: the samples are brought into it first, and
// every place of the dataset that states the rescale is changed with them, so that readers get the same real
// values (stored x slope + intercept) back.
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomSequence.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::ExportDetail {

namespace {

// The samples a lossy encoder takes: unsigned, of at most `bits` bits, stated with at least `leastBits`.
// `rendered` encoders (JPEG) pass the samples through the toolkit's image rendering, which reads the modality
// transformation and stretches the range that Bits Stored can hold onto their precision: they get samples stated
// with their full precision, so that the rendering passes them unchanged. The toolkit's encoders write a
// precision of 8 bits or less into 8-bit words, which the classes of 16-bit words (CT, MR, word secondary
// capture) do not admit: samples in 16-bit words are stated with 9 bits at least.
struct EncoderRange
{
	char const* name = nullptr;
	int bits = 0;
	int leastBits = 0;
	bool rendered = false;
};

EncoderRange encoderRange(E_TransferSyntax transferSyntax, int bitsAllocated)
{
	switch (transferSyntax)
	{
		case EXS_JPEGProcess1:
			return {"JPEG lossy (8 bits)", 8, 8, true};
		case EXS_JPEGProcess2_4:
			if (bitsAllocated == 8)
				return {"JPEG lossy (8 bits)", 8, 8, true};
			return {"JPEG lossy (12 bits)", 12, 12, true};
		case EXS_JPEGLSLossy:
			return {"near-lossless JPEG-LS", bitsAllocated, bitsAllocated > 8 ? 9 : 2, false};
		default:
			return {};
	}
}

// stored' = round((stored + offset) * factor); a factor of 1 keeps every step.
struct SampleMapping
{
	std::int64_t offset = 0;
	double factor = 1.0;
	int bitsStored = 0;
	bool identity() const { return offset == 0 && factor == 1.0; }
};

// The items that state the rescale: the top level where it has one, and every Pixel Value Transformation item
// of the functional groups.
std::vector<DcmItem*> rescalePlaces(DcmDataset& dataset)
{
	std::vector<DcmItem*> places;
	if (dataset.tagExists(DCM_RescaleSlope) || dataset.tagExists(DCM_RescaleIntercept))
		places.push_back(&dataset);
	for (DcmTagKey const& groups : {DCM_SharedFunctionalGroupsSequence, DCM_PerFrameFunctionalGroupsSequence})
	{
		DcmSequenceOfItems* sequence = nullptr;
		if (dataset.findAndGetSequence(groups, sequence).bad() || !sequence)
			continue;
		for (DcmItem* group : itemsOf(*sequence))
		{
			DcmSequenceOfItems* transformations = nullptr;
			if (group->findAndGetSequence(DCM_PixelValueTransformationSequence, transformations).bad() ||
				!transformations)
				continue;
			for (DcmItem* item : itemsOf(*transformations))
				places.push_back(item);
		}
	}
	return places;
}

void putDecimal(DcmItem& item, DcmTagKey const& tag, double value)
{
	item.putAndInsertString(tag, toDecimalString(value, 16).c_str());
}

// Where a dataset that states no rescale can get one: the shared functional group of an enhanced object, the
// top level of the classes whose Modality LUT holds one (with the type where the class wants it; CT values
// without one are Hounsfield units). Null for the other classes.
DcmItem* newRescalePlace(DcmDataset& dataset, OFString const& sopClass)
{
	DcmItem* place = nullptr;
	DcmItem* shared = nullptr;
	if (dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good() && shared)
	{
		if (shared->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, place, 0).bad())
			return nullptr;
	}
	else if (sopClass == UID_CTImageStorage)
		return &dataset;
	else if (sopClass == UID_SecondaryCaptureImageStorage ||
		sopClass == UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage)
		place = &dataset;
	if (place && !place->tagExists(DCM_RescaleType))
		place->putAndInsertString(DCM_RescaleType, "US");
	return place;
}

// States the mapping everywhere the rescale is stated: real = slope x stored + intercept stays the same
// for stored' = (stored + offset) x factor.
void restateRescale(std::vector<DcmItem*> const& places, SampleMapping const& mapping)
{
	for (DcmItem* item : places)
	{
		Float64 slope = 1.0;
		Float64 intercept = 0.0;
		if (item->findAndGetFloat64(DCM_RescaleSlope, slope).bad() || !std::isfinite(slope) || slope == 0.0)
			slope = 1.0;
		if (item->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad() || !std::isfinite(intercept))
			intercept = 0.0;
		putDecimal(*item, DCM_RescaleIntercept, intercept - slope * double(mapping.offset));
		putDecimal(*item, DCM_RescaleSlope, slope / mapping.factor);
	}
}

// Maps in place, or into `target` of narrower words (which may be the source's own memory only when the words
// are of one size).
template <typename Word, typename Target>
void mapSamples(
	Word const* samples, Target* target, std::size_t count, int bitsStored, bool isSigned, SampleMapping const& mapping)
{
	std::uint64_t const mask = bitsStored >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bitsStored) - 1u;
	std::int64_t const range = std::int64_t(1) << bitsStored;
	std::int64_t const top = (std::int64_t(1) << mapping.bitsStored) - 1;
	for (std::size_t i = 0; i < count; ++i)
	{
		std::int64_t value = std::int64_t(std::uint64_t(samples[i]) & mask);
		if (isSigned && value >= range / 2)
			value -= range;
		std::int64_t mapped = value + mapping.offset;
		if (mapping.factor != 1.0)
			mapped = std::llround(double(mapped) * mapping.factor);
		target[i] = Target(std::clamp<std::int64_t>(mapped, 0, top));
	}
}

template <typename Word>
void sampleRange(
	Word const* samples, std::size_t count, int bitsStored, bool isSigned, std::int64_t& lowest, std::int64_t& highest)
{
	std::uint64_t const mask = (std::uint64_t(1) << bitsStored) - 1u;
	std::int64_t const range = std::int64_t(1) << bitsStored;
	lowest = std::numeric_limits<std::int64_t>::max();
	highest = std::numeric_limits<std::int64_t>::min();
	for (std::size_t i = 0; i < count; ++i)
	{
		std::int64_t value = std::int64_t(std::uint64_t(samples[i]) & mask);
		if (isSigned && value >= range / 2)
			value -= range;
		lowest = std::min(lowest, value);
		highest = std::max(highest, value);
	}
}

// The mapping that brings samples of [lowest, highest] into `bits` unsigned bits, with as few changes as
// possible: none when they fit; a fixed offset of half the range where the signed values fit it (the same
// for every dataset of a series); an offset from the lowest value; a scale only when the range is wider.
SampleMapping chooseMapping(std::int64_t lowest, std::int64_t highest, int bitsStored, bool isSigned, int bits)
{
	SampleMapping mapping;
	std::int64_t const size = std::int64_t(1) << bits;
	mapping.bitsStored = std::min(bitsStored, bits);
	if (lowest >= 0 && highest < size)
	{
		if (highest >= (std::int64_t(1) << mapping.bitsStored))
			mapping.bitsStored = bits;
		return mapping;
	}
	mapping.bitsStored = bits;
	if (isSigned && bitsStored <= bits && lowest >= -(std::int64_t(1) << (bitsStored - 1)) &&
		highest < (std::int64_t(1) << (bitsStored - 1)))
	{
		mapping.offset = std::int64_t(1) << (bitsStored - 1);
		mapping.bitsStored = bitsStored;
		return mapping;
	}
	if (lowest >= -size / 2 && highest < size / 2)
	{
		mapping.offset = size / 2;
		return mapping;
	}
	mapping.offset = -lowest;
	if (highest - lowest >= size)
		mapping.factor = double(size - 1) / double(highest - lowest);
	return mapping;
}

// Brings the samples of a grayscale dataset into the encoder's range and states the change wherever the
// rescale is stated; a failed condition names why the values cannot be kept.
OFCondition prepareSamples(DcmDataset& dataset, EncoderRange const& encoder, bool* samplesChanged = nullptr)
{
	// Samples still in an encapsulated syntax, colour and palette images go to the toolkit as they are.
	if (!DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated())
		return EC_Normal;
	Uint16 samplesPerPixel = 1;
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	Uint16 representation = 0;
	OFString photometric;
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
	dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
	if (samplesPerPixel != 1 || (photometric != "MONOCHROME1" && photometric != "MONOCHROME2") ||
		dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() ||
		(bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32))
		return EC_Normal;
	// 32-bit samples go to an encoder of 16 bits at most as 16-bit words.
	if (bitsAllocated == 32 && encoder.bits > 16)
		return EC_Normal;
	if (dataset.findAndGetUint16(DCM_BitsStored, bitsStored).bad() || bitsStored == 0 || bitsStored > bitsAllocated)
		bitsStored = bitsAllocated;
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	bool const isSigned = representation != 0;

	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return EC_Normal;
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	if (!pixelData)
		return EC_Normal;
	Uint8* bytes8 = nullptr;
	Uint16* words = nullptr;
	std::vector<Uint32> wide;
	std::size_t count = 0;
	std::int64_t lowest = 0;
	std::int64_t highest = 0;
	if (bitsAllocated == 8)
	{
		if (pixelData->getUint8Array(bytes8).bad() || !bytes8)
			return EC_Normal;
		count = pixelData->getLength();
		sampleRange(bytes8, count, bitsStored, isSigned, lowest, highest);
	}
	else if (bitsAllocated == 16)
	{
		if (pixelData->getUint16Array(words).bad() || !words)
			return EC_Normal;
		count = pixelData->getLength() / 2;
		sampleRange(words, count, bitsStored, isSigned, lowest, highest);
	}
	else
	{
		// The toolkit holds them as 16-bit words in the machine's order: each pair is one sample.
		if (pixelData->getUint16Array(words).bad() || !words)
			return EC_Normal;
		count = pixelData->getLength() / 4;
		wide.resize(count);
		std::memcpy(wide.data(), words, count * 4);
		sampleRange(wide.data(), count, bitsStored, isSigned, lowest, highest);
	}
	if (count == 0)
		return EC_Normal;

	SampleMapping mapping = chooseMapping(lowest, highest, bitsStored, isSigned, encoder.bits);
	mapping.bitsStored = std::max(mapping.bitsStored, std::min(encoder.leastBits, encoder.bits));
	if (!mapping.identity())
	{
		std::string const refusal = std::string(encoder.name) + " cannot hold these samples (" +
			std::to_string(lowest) + " to " + std::to_string(highest) + ") unchanged, and ";
		// A lookup table would have to be rewritten entry by entry; the byte class admits only the identity.
		if (dataset.tagExists(DCM_ModalityLUTSequence, OFTrue))
			return makeOFCondition(
				OFM_dcmdata, 1, OF_error, (refusal + "their Modality LUT Sequence cannot state an adjustment").c_str());
		OFString sopClass;
		dataset.findAndGetOFString(DCM_SOPClassUID, sopClass);
		bool const identityOnly = sopClass == UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
		std::vector<DcmItem*> places = rescalePlaces(dataset);
		if (places.empty() && !identityOnly)
			if (DcmItem* place = newRescalePlace(dataset, sopClass))
				places.push_back(place);
		if (places.empty() || identityOnly)
			return makeOFCondition(OFM_dcmdata, 1, OF_error,
				(refusal + "the storage class has no rescale to state their adjustment").c_str());
		restateRescale(places, mapping);
		// Values in the stored range no longer name the same samples.
		for (DcmTagKey const& tag : {DCM_SmallestImagePixelValue, DCM_LargestImagePixelValue, DCM_PixelPaddingValue,
				 DCM_PixelPaddingRangeLimit})
			dataset.findAndDeleteElement(tag, OFTrue, OFTrue);
	}
	if (mapping.identity() && !isSigned && mapping.bitsStored == bitsStored)
		return EC_Normal;
	if (samplesChanged)
		*samplesChanged = true;
	if (bitsAllocated == 8)
		mapSamples(bytes8, bytes8, count, bitsStored, isSigned, mapping);
	else if (bitsAllocated == 16)
		mapSamples(words, words, count, bitsStored, isSigned, mapping);
	else
	{
		std::vector<Uint16> narrow(count);
		mapSamples(wide.data(), narrow.data(), count, bitsStored, isSigned, mapping);
		if (pixelData->putUint16Array(narrow.data(), unsigned(count)).bad())
			return makeOFCondition(OFM_dcmdata, 1, OF_error, "The 32-bit samples could not be stored in 16 bits");
		dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
	}
	dataset.putAndInsertUint16(DCM_BitsStored, Uint16(mapping.bitsStored));
	dataset.putAndInsertUint16(DCM_HighBit, Uint16(mapping.bitsStored - 1));
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	return EC_Normal;
}

// Lossless JPEG-LS takes the samples as they are, of either sign, but writes a precision of 8 bits or less into
// 8-bit words (see EncoderRange), and the toolkit hands signed samples to the codec as whole 16-bit words, which
// a precision of fewer bits cannot take (the codec stops the process). Samples in 16-bit words are therefore
// stated with 9 bits at least, signed ones with all 16, each word holding its value in all its bits, so that
// the larger precision reads the same values.
void keepSixteenBitWords(DcmDataset& dataset, bool* samplesChanged)
{
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	Uint16 representation = 0;
	Uint16 samplesPerPixel = 1;
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	if (!DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated() || samplesPerPixel != 1 ||
		dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated != 16 ||
		dataset.findAndGetUint16(DCM_BitsStored, bitsStored).bad() || bitsStored == 0 || bitsStored >= 16)
		return;
	bool const isSigned = representation != 0;
	if (!isSigned && bitsStored > 8)
		return;
	DcmElement* element = nullptr;
	Uint16* words = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getUint16Array(words).bad() ||
		!words)
		return;
	std::size_t const count = element->getLength() / 2;
	Uint16 const mask = Uint16((1u << bitsStored) - 1u);
	Uint16 const sign = Uint16(1u << (bitsStored - 1));
	for (std::size_t i = 0; i < count; ++i)
	{
		Uint16 value = Uint16(words[i] & mask);
		if (isSigned && (value & sign))
			value = Uint16(value | ~mask);
		words[i] = value;
	}
	Uint16 const stated = isSigned ? 16 : 9;
	dataset.putAndInsertUint16(DCM_BitsStored, stated);
	dataset.putAndInsertUint16(DCM_HighBit, Uint16(stated - 1));
	if (samplesChanged)
		*samplesChanged = true;
}

// Keeps elements of an item (the dataset's top level or a nested one) out of it while it lives and puts them
// back (over whatever replaced them) when it goes.
class SetAside
{
public:
	SetAside(DcmItem& dataset, std::vector<DcmTagKey> tags)
		: m_dataset(dataset)
		, m_tags(std::move(tags))
	{
		for (DcmTagKey const& tag : m_tags)
			m_kept.emplace_back(m_dataset.remove(tag));
	}
	~SetAside()
	{
		for (std::size_t i = 0; i < m_tags.size(); ++i)
		{
			m_dataset.findAndDeleteElement(m_tags[i]);
			if (m_kept[i] && m_dataset.insert(m_kept[i].get(), OFTrue).good())
				m_kept[i].release();
		}
	}
	SetAside(SetAside const&) = delete;
	SetAside& operator=(SetAside const&) = delete;

private:
	DcmItem& m_dataset;
	std::vector<DcmTagKey> m_tags;
	std::vector<std::unique_ptr<DcmElement>> m_kept;
};

} // namespace

namespace {

// The toolkit's JPEG-LS encoder writes its codestream into a buffer the size of the raw frame and writes past
// it (damaging memory, and sometimes the codestream's markers) when the codestream does not fit, yet reports
// success: small frames (whose markers alone outgrow them) and noise-like ones. Frames that might not fit are
// therefore refused before the encoding, by a generous estimate of their codestream: room for its markers,
// and per sample the bits of the residual of the codec's predictor (median of left, above and their
// gradient) and one more. Every frame the encoder wrote is then decoded again, one frame at a time, and must
// give the samples it took: the same (lossless) or within the stated deviation (near-lossless). The encoder
// drops the raw value, so what is compared is a summary taken before: a hash of the samples for lossless,
// their lowest, highest and total for near-lossless.
struct FrameSummary
{
	std::size_t estimatedBytes = 0;
	std::uint64_t hash = 14695981039346656037ull;
	std::uint64_t total = 0;
	std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
	std::uint32_t highest = 0;
};

struct FrameLayout
{
	std::size_t samples = 0;
	std::size_t frameSize = 0;
	Uint16 bitsAllocated = 0;
	std::uint32_t mask = 0;
	Uint32 frames = 0;
	std::size_t pixelStride = 1;
	std::size_t rowStride = 1;
};

FrameLayout frameLayout(DcmDataset& dataset)
{
	FrameLayout layout;
	Uint16 rows = 0;
	Uint16 columns = 0;
	Uint16 samplesPerPixel = 1;
	Uint16 bitsStored = 0;
	Sint32 frames = 1;
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
	dataset.findAndGetUint16(DCM_BitsAllocated, layout.bitsAllocated);
	if (dataset.findAndGetUint16(DCM_BitsStored, bitsStored).bad() || bitsStored == 0 ||
		bitsStored > layout.bitsAllocated)
		bitsStored = layout.bitsAllocated;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
		frames = 1;
	if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16)
		return {}; // the encoder takes no other words
	layout.samples = std::size_t(rows) * columns * samplesPerPixel;
	layout.frameSize = layout.samples * (layout.bitsAllocated / 8);
	layout.mask = (std::uint32_t(1) << bitsStored) - 1u;
	layout.frames = Uint32(frames);
	Uint16 planar = 0;
	dataset.findAndGetUint16(DCM_PlanarConfiguration, planar);
	layout.pixelStride = planar == 1 ? 1 : samplesPerPixel;
	layout.rowStride = std::size_t(columns) * layout.pixelStride;
	return layout;
}

FrameSummary summarise(std::vector<Uint8> const& frame, FrameLayout const& layout)
{
	FrameSummary summary;
	auto const at = [&](std::size_t i) -> std::int64_t {
		if (layout.bitsAllocated == 8)
			return frame[i] & layout.mask;
		Uint16 word = 0;
		std::memcpy(&word, frame.data() + 2 * i, 2);
		return word & layout.mask;
	};
	// Neighbours at the distance of one pixel and one row; colour samples (interleaved or planar) are
	// estimated with their neighbours in the same way, which only changes the estimate.
	std::size_t const pixel = std::max<std::size_t>(layout.pixelStride, 1);
	std::size_t const row = std::max<std::size_t>(layout.rowStride, 1);
	std::uint64_t bits = 0;
	for (std::size_t i = 0; i < layout.samples; ++i)
	{
		std::uint32_t const value = std::uint32_t(at(i));
		std::int64_t const left = i >= pixel ? at(i - pixel) : 0;
		std::int64_t const above = i >= row ? at(i - row) : left;
		std::int64_t const corner = i >= row + pixel ? at(i - row - pixel) : above;
		std::int64_t const predicted = corner >= std::max(left, above) ? std::min(left, above)
			: corner <= std::min(left, above)                          ? std::max(left, above)
																	   : left + above - corner;
		std::uint64_t residual = std::uint64_t(std::llabs(std::int64_t(value) - predicted));
		int length = 0;
		while (residual)
		{
			++length;
			residual >>= 1;
		}
		bits += std::uint64_t(length) + 1;
		summary.hash = (summary.hash ^ value) * 1099511628211ull;
		summary.total += value;
		summary.lowest = std::min(summary.lowest, value);
		summary.highest = std::max(summary.highest, value);
	}
	summary.estimatedBytes = std::size_t(bits / 8) + 128;
	return summary;
}

OFCondition encodeJpegLsChecked(
	DcmDataset& dataset, E_TransferSyntax transferSyntax, DcmRepresentationParameter const* parameter)
{
	DcmElement* element = nullptr;
	auto* pixelData =
		dataset.findAndGetElement(DCM_PixelData, element).good() ? dynamic_cast<DcmPixelData*>(element) : nullptr;
	FrameLayout const layout = frameLayout(dataset);
	// Only a fresh encoding of native samples is checked; a codestream that was already there is the source's.
	if (!pixelData || !DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated() || layout.frameSize == 0 ||
		layout.frameSize * layout.frames > pixelData->getLength())
		return dataset.chooseRepresentation(transferSyntax, parameter);
	// One frame buffer, padded to an even size as the decoder wants.
	std::vector<Uint8> frame(layout.frameSize + (layout.frameSize & 1u));
	std::vector<FrameSummary> before(layout.frames);
	for (Uint32 i = 0; i < layout.frames; ++i)
	{
		if (pixelData->getPartialValue(frame.data(), Uint32(layout.frameSize * i), Uint32(layout.frameSize)).bad())
			return dataset.chooseRepresentation(transferSyntax, parameter);
		before[i] = summarise(frame, layout);
		// A frame whose codestream might not fit the encoder's buffer is not given to it.
		if (before[i].estimatedBytes >= layout.frameSize)
			return makeOFCondition(OFM_dcmdata, 3, OF_error,
				("The JPEG-LS encoder cannot safely encode frame " + std::to_string(i + 1) +
					": its codestream could come near the size of its samples (a small or noise-like frame)")
					.c_str());
	}
	OFCondition const encoded = dataset.chooseRepresentation(transferSyntax, parameter);
	if (encoded.bad())
		return encoded;
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* currentParameter = nullptr;
	pixelData->getCurrentRepresentationKey(current, currentParameter);
	if (current != transferSyntax)
		return encoded;
	std::uint32_t nearDeviation = 0;
	if (transferSyntax == EXS_JPEGLSLossy)
		if (auto const* stated = dynamic_cast<DJLSRepresentationParameter const*>(currentParameter))
			nearDeviation = stated->getnearlosslessDeviation();
	auto const failed = [](Uint32 i, std::string const& why) {
		return makeOFCondition(OFM_dcmdata, 3, OF_error,
			("The JPEG-LS encoder wrote a frame that does not decode to its samples: frame " + std::to_string(i + 1) +
				" " + why)
				.c_str());
	};
	DcmPixelSequence* sequence = nullptr;
	if (pixelData->getEncapsulatedRepresentation(transferSyntax, currentParameter, sequence).bad() || !sequence)
		return failed(0, "cannot be found");
	Uint32 startFragment = 0;
	for (Uint32 i = 0; i < layout.frames; ++i)
	{
		OFString colorModel;
		OFCondition const decoded = DcmCodecList::decodeFrame(DcmXfer(transferSyntax), currentParameter, sequence,
			&dataset, i, startFragment, frame.data(), Uint32(frame.size()), colorModel);
		if (decoded.bad())
			return failed(i, std::string("does not decode (") + decoded.text() + ")");
		FrameSummary const after = summarise(frame, layout);
		auto const apart = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
		bool const same = nearDeviation == 0 ? after.hash == before[i].hash
											 : apart(after.lowest, before[i].lowest) <= nearDeviation &&
				apart(after.highest, before[i].highest) <= nearDeviation &&
				apart(after.total, before[i].total) <= std::uint64_t(nearDeviation) * layout.samples;
		if (!same)
			return failed(i, "decodes to other samples");
	}
	return encoded;
}

OFCondition encodeWithRange(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged)
{
	Uint16 bitsAllocated = 16;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	EncoderRange const encoder = encoderRange(transferSyntax, bitsAllocated);
	if (transferSyntax == EXS_JPEGLSLossless)
		keepSixteenBitWords(dataset, samplesChanged);
	if (transferSyntax == EXS_JPEGLSLossless)
		return encodeJpegLsChecked(dataset, transferSyntax, parameter);
	if (!encoder.name)
		return dataset.chooseRepresentation(transferSyntax, parameter);
	OFCondition const prepared = prepareSamples(dataset, encoder, samplesChanged);
	if (prepared.bad())
		return prepared;
	if (transferSyntax == EXS_JPEGLSLossy)
		return encodeJpegLsChecked(dataset, transferSyntax, parameter);
	if (!encoder.rendered)
		return dataset.chooseRepresentation(transferSyntax, parameter);
	// The JPEG encoder renders the samples through the modality transformation it finds (the top-level rescale
	// or lookup table, else the shared functional group's Pixel Value Transformation) and restates it in its
	// own way (or drops it and moves the window with it). Without one the samples, which now fill its
	// precision, pass unchanged, and the dataset keeps the transformation that the samples were prepared for.
	SetAside const rescale(dataset, {DCM_RescaleIntercept, DCM_RescaleSlope, DCM_RescaleType, DCM_ModalityLUTSequence});
	DcmItem* shared = nullptr;
	std::unique_ptr<SetAside> sharedRescale;
	if (dataset.findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good() && shared)
		sharedRescale =
			std::make_unique<SetAside>(*shared, std::vector<DcmTagKey>{DCM_PixelValueTransformationSequence});
	return dataset.chooseRepresentation(transferSyntax, parameter);
}

} // namespace

OFCondition encodeKeepingValues(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged)
{
	if (samplesChanged)
		*samplesChanged = false;
	OFCondition const encoded = encodeWithRange(dataset, transferSyntax, parameter, samplesChanged);
	// Lossy encoders mark the image derived; where it had no type before, the one value they write is not a
	// whole Image Type.
	OFString type;
	if (encoded.good() && DcmXfer(transferSyntax).isLossy() &&
		dataset.findAndGetOFStringArray(DCM_ImageType, type).good() && type == "DERIVED")
		dataset.putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
	if (encoded.good())
		restoreNativeColorModel(dataset);
	return encoded;
}

} // namespace Vexaluma::Dicom::ExportDetail
