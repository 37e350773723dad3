// Lossy encoders that take unsigned samples of a fixed precision: the samples are brought into it first, and
// every place of the dataset that states the rescale is changed with them, so that readers get the same real
// values (stored x slope + intercept) back.
#include "Dicom/DicomEncoding.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomSequence.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <charls/charls.h>

#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef VEXALUMA_CHARLS_LIBRARY
#error "VEXALUMA_CHARLS_LIBRARY must name the JPEG-LS library's soname"
#endif

namespace Vexaluma::Dicom {

namespace {

// How a native dataset lays out its samples, as the encoders read it: Samples per Pixel 1 and Number of Frames 1
// where absent, Bits Stored as Bits Allocated where it is absent or cannot hold, 0 for what else is absent.
struct SampleLayout
{
	Uint16 rows = 0;
	Uint16 columns = 0;
	Uint16 samplesPerPixel = 1;
	Uint16 bitsAllocated = 0;
	Uint16 bitsStored = 0;
	bool isSigned = false;
	bool byPlane = false;
	Sint32 frames = 1;
	OFString photometric;
};

SampleLayout sampleLayout(DcmItem& dataset)
{
	SampleLayout l;
	Uint16 representation = 0;
	Uint16 planar = 0;
	dataset.findAndGetUint16(DCM_Rows, l.rows);
	dataset.findAndGetUint16(DCM_Columns, l.columns);
	if (dataset.findAndGetUint16(DCM_SamplesPerPixel, l.samplesPerPixel).bad())
		l.samplesPerPixel = 1;
	dataset.findAndGetUint16(DCM_BitsAllocated, l.bitsAllocated);
	if (dataset.findAndGetUint16(DCM_BitsStored, l.bitsStored).bad() || l.bitsStored == 0 ||
		l.bitsStored > l.bitsAllocated)
		l.bitsStored = l.bitsAllocated;
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	l.isSigned = representation != 0;
	dataset.findAndGetUint16(DCM_PlanarConfiguration, planar);
	l.byPlane = planar == 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, l.frames).bad() || l.frames < 1)
		l.frames = 1;
	dataset.findAndGetOFString(DCM_PhotometricInterpretation, l.photometric);
	return l;
}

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
	SampleLayout const layout = sampleLayout(dataset);
	int const bitsAllocated = layout.bitsAllocated;
	int const bitsStored = layout.bitsStored;
	bool const isSigned = layout.isSigned;
	if (layout.samplesPerPixel != 1 || (layout.photometric != "MONOCHROME1" && layout.photometric != "MONOCHROME2") ||
		(bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32))
		return EC_Normal;
	// 32-bit samples go to an encoder of 16 bits at most as 16-bit words.
	if (bitsAllocated == 32 && encoder.bits > 16)
		return EC_Normal;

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

// Lossless JPEG-LS takes the samples as they are, of either sign, but the toolkit's decoder gives a precision of
// 8 bits or less in 8-bit words (see EncoderRange), and a decoder hands back the stored bits of a signed sample
// without its sign. Samples in 16-bit words are therefore stated with 9 bits at least, signed ones with all 16,
// each word holding its value in all its bits, so that the larger precision reads the same values.
void keepSixteenBitWords(DcmDataset& dataset, bool* samplesChanged)
{
	SampleLayout const layout = sampleLayout(dataset);
	int const bitsStored = layout.bitsStored;
	bool const isSigned = layout.isSigned;
	if (!DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated() || layout.samplesPerPixel != 1 ||
		layout.bitsAllocated != 16 || bitsStored >= 16)
		return;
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

OFCondition encodeWithRange(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged)
{
	Uint16 bitsAllocated = 16;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	EncoderRange const encoder = encoderRange(transferSyntax, bitsAllocated);
	if (transferSyntax == EXS_JPEGLSLossless)
		keepSixteenBitWords(dataset, samplesChanged);
	if (!encoder.name)
		return dataset.chooseRepresentation(transferSyntax, parameter);
	OFCondition const prepared = prepareSamples(dataset, encoder, samplesChanged);
	if (prepared.bad())
		return prepared;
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

// The JPEG-LS encoder of the toolkit's codec list: each frame is encoded by CharLS into a buffer of the size
// CharLS asks for (a codestream that does not fit ends the encoding with an error, never past the buffer; the
// buffer then grows), and goes whole into a fragment of its own, padded with 00 to an even length, behind an
// offset table. Lossless for its lossless syntax; for the near-lossless one with the NEAR of the parameter
// (lossless without one, or when it asks for the lossless process), and, with NEAR above 0, the history of a
// lossy step stated in the dataset.
class JpegLsEncoder : public DcmCodec
{
public:
	explicit JpegLsEncoder(E_TransferSyntax syntax)
		: m_syntax(syntax)
	{}

	OFCondition decode(DcmRepresentationParameter const*, DcmPixelSequence*, DcmPolymorphOBOW&,
		DcmCodecParameter const*, DcmStack const&, OFBool&) const override
	{
		return EC_IllegalCall;
	}

	OFCondition decodeFrame(DcmRepresentationParameter const*, DcmPixelSequence*, DcmCodecParameter const*, DcmItem*,
		Uint32, Uint32&, void*, Uint32, OFString&) const override
	{
		return EC_IllegalCall;
	}

	// Compressed data is decoded by the toolkit first, then encoded from its samples.
	OFCondition encode(E_TransferSyntax, DcmRepresentationParameter const*, DcmPixelSequence*,
		DcmRepresentationParameter const*, DcmPixelSequence*&, DcmCodecParameter const*, DcmStack&,
		OFBool&) const override
	{
		return EC_IllegalCall;
	}

	OFBool canChangeCoding(E_TransferSyntax const oldRepType, E_TransferSyntax const newRepType) const override
	{
		return newRepType == m_syntax && !DcmXfer(oldRepType).isEncapsulated();
	}

	OFCondition determineDecompressedColorModel(DcmRepresentationParameter const*, DcmPixelSequence*,
		DcmCodecParameter const*, DcmItem*, OFString&) const override
	{
		return EC_IllegalCall;
	}

	OFCondition encode(Uint16 const* pixelData, Uint32 length, DcmRepresentationParameter const* toRepParam,
		DcmPixelSequence*& pixSeq, DcmCodecParameter const*, DcmStack& objStack, OFBool& removeOldRep) const override;

private:
	int nearOf(DcmRepresentationParameter const* parameter) const
	{
		if (m_syntax != EXS_JPEGLSLossy)
			return 0;
		// Without a parameter, the toolkit's default: the lossless process.
		auto const* stated = dynamic_cast<DJLSRepresentationParameter const*>(parameter);
		if (!stated || stated->useLosslessProcess())
			return 0;
		return stated->getnearlosslessDeviation();
	}

	E_TransferSyntax m_syntax;
};

// The encoders take no codec parameter, but the toolkit registers none without one.
class JpegLsCodecParameter : public DcmCodecParameter
{
public:
	DcmCodecParameter* clone() const override { return new JpegLsCodecParameter(*this); }
	char const* className() const override { return "JpegLsCodecParameter"; }
};

OFCondition jpegLsFailure(std::string const& why)
{
	return makeOFCondition(OFM_dcmdata, 3, OF_error, ("JPEG-LS encoding failed: " + why).c_str());
}

// CharLS is opened privately, at the first JPEG-LS encoding, and only its own functions are looked up in it:
// the toolkit's JPEG-LS decoder calls functions of its own CharLS by names that CharLS 2 exports too, and a
// CharLS linked with the plug-in would answer those calls with its own, incompatible ones.
#define VEXALUMA_CHARLS_FUNCTIONS(X) \
	X(charls_jpegls_encoder_create) \
	X(charls_jpegls_encoder_destroy) \
	X(charls_jpegls_encoder_set_frame_info) \
	X(charls_jpegls_encoder_set_near_lossless) \
	X(charls_jpegls_encoder_set_interleave_mode) \
	X(charls_jpegls_encoder_get_estimated_destination_size) \
	X(charls_jpegls_encoder_set_destination_buffer) \
	X(charls_jpegls_encoder_encode_from_buffer) \
	X(charls_jpegls_encoder_get_bytes_written) \
	X(charls_get_error_message)

struct CharLS
{
	std::string error;
#define VEXALUMA_CHARLS_POINTER(name) decltype(&::name) name = nullptr;
	VEXALUMA_CHARLS_FUNCTIONS(VEXALUMA_CHARLS_POINTER)
#undef VEXALUMA_CHARLS_POINTER
};

CharLS const& charLS()
{
	static CharLS const library = [] {
		CharLS l;
		dlerror();
		// Kept for the life of the process, like a library the plug-in linked.
		void* handle = dlopen(VEXALUMA_CHARLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
		if (!handle)
		{
			char const* reason = dlerror();
			l.error = std::string("cannot load " VEXALUMA_CHARLS_LIBRARY ": ") + (reason ? reason : "unknown error");
			return l;
		}
		std::string missing;
#define VEXALUMA_CHARLS_RESOLVE(name) \
	l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
	if (!l.name) \
		missing += (missing.empty() ? "" : ", ") + std::string(#name);
		VEXALUMA_CHARLS_FUNCTIONS(VEXALUMA_CHARLS_RESOLVE)
#undef VEXALUMA_CHARLS_RESOLVE
		if (!missing.empty())
		{
			l = CharLS{};
			l.error = VEXALUMA_CHARLS_LIBRARY " lacks " + missing;
		}
		return l;
	}();
	return library;
}

// One frame's codestream, padded with 00 to an even length. CharLS never writes past the buffer it is given:
// when the codestream does not fit it fails, and the frame is encoded again into a larger one.
OFCondition encodeFrame(void const* samples, std::size_t size, charls_frame_info const& info, int near,
	charls_interleave_mode mode, std::vector<Uint8>& codestream)
{
	CharLS const& c = charLS();
	if (!c.error.empty())
		return jpegLsFailure(c.error);
	std::unique_ptr<charls_jpegls_encoder, decltype(c.charls_jpegls_encoder_destroy)> encoder(
		nullptr, c.charls_jpegls_encoder_destroy);
	charls_jpegls_errc error = charls_jpegls_errc::success;
	std::size_t capacity = 0;
	try
	{
		for (int attempt = 0; attempt < 4; ++attempt)
		{
			encoder.reset(c.charls_jpegls_encoder_create());
			if (!encoder)
				return EC_MemoryExhausted;
			error = c.charls_jpegls_encoder_set_frame_info(encoder.get(), &info);
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_set_near_lossless(encoder.get(), near);
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_set_interleave_mode(encoder.get(), mode);
			if (error == charls_jpegls_errc::success && attempt == 0)
				error = c.charls_jpegls_encoder_get_estimated_destination_size(encoder.get(), &capacity);
			else
				capacity *= 2;
			if (error != charls_jpegls_errc::success)
				break;
			codestream.resize(capacity);
			error = c.charls_jpegls_encoder_set_destination_buffer(encoder.get(), codestream.data(), codestream.size());
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_encode_from_buffer(encoder.get(), samples, size, 0);
			if (error == charls_jpegls_errc::destination_buffer_too_small)
				continue;
			std::size_t written = 0;
			if (error == charls_jpegls_errc::success)
				error = c.charls_jpegls_encoder_get_bytes_written(encoder.get(), &written);
			if (error != charls_jpegls_errc::success)
				break;
			codestream.resize(written + (written & 1u));
			if (written & 1u)
				codestream.back() = 0;
			return EC_Normal;
		}
	}
	catch (std::bad_alloc const&)
	{
		return EC_MemoryExhausted;
	}
	return jpegLsFailure(c.charls_get_error_message(error));
}

// States a lossy step of `ratio` with the given NEAR after the history the dataset holds: Lossy Image
// Compression 01, the ratio and method appended to theirs, a derivation description before the one it had, the
// derived image type and code, and a new instance whose source is the uncompressed one.
OFCondition stateLossyStep(DcmItem& dataset, double ratio, int near)
{
	auto const appended = [&](DcmTagKey const& tag, std::string const& value) {
		OFString before;
		if (dataset.findAndGetOFStringArray(tag, before).good() && !before.empty())
			return std::string(before.c_str()) + "\\" + value;
		return value;
	};
	std::string const factor = fmt::format("{:.5g}", ratio);
	OFString before;
	std::string description = fmt::format("near lossless JPEG-LS compression, factor {} (NEAR={})", factor, near);
	if (dataset.findAndGetOFString(DCM_DerivationDescription, before).good() && !before.empty())
		description += " [" + std::string(before.c_str()) + "]";
	description.resize(std::min<std::size_t>(description.size(), 1024)); // the length of its value representation
	OFCondition result = dataset.putAndInsertString(DCM_LossyImageCompression, "01");
	if (result.good())
		result = dataset.putAndInsertString(
			DCM_LossyImageCompressionRatio, appended(DCM_LossyImageCompressionRatio, factor).c_str());
	if (result.good())
		result = dataset.putAndInsertString(
			DCM_LossyImageCompressionMethod, appended(DCM_LossyImageCompressionMethod, "ISO_14495_1").c_str());
	if (result.good())
		result = dataset.putAndInsertString(DCM_DerivationDescription, description.c_str());
	if (result.good())
		result = DcmCodec::updateImageType(&dataset);
	if (result.good())
		result =
			DcmCodec::insertCodeSequence(&dataset, DCM_DerivationCodeSequence, "DCM", "113040", "Lossy Compression");
	if (result.good())
		result = DcmCodec::newInstance(&dataset, "DCM", "121320", "Uncompressed predecessor");
	return result;
}

OFCondition JpegLsEncoder::encode(Uint16 const* pixelData, Uint32 length, DcmRepresentationParameter const* toRepParam,
	DcmPixelSequence*& pixSeq, DcmCodecParameter const*, DcmStack& objStack, OFBool& removeOldRep) const
{
	DcmStack stack(objStack);
	stack.pop(); // the pixel data
	DcmObject* parent = stack.pop();
	if (!parent || (parent->ident() != EVR_dataset && parent->ident() != EVR_item))
		return EC_InvalidTag;
	DcmItem& dataset = *static_cast<DcmItem*>(parent);
	SampleLayout const layout = sampleLayout(dataset);
	Uint16 const rows = layout.rows;
	Uint16 const columns = layout.columns;
	Uint16 const samplesPerPixel = layout.samplesPerPixel;
	Uint16 const bitsAllocated = layout.bitsAllocated;
	Uint16 const bitsStored = layout.bitsStored;
	Sint32 const frames = layout.frames;
	OFString const& photometric = layout.photometric;
	if (rows == 0 || columns == 0)
		return jpegLsFailure("the image has no rows or columns");
	if (bitsAllocated != 8 && bitsAllocated != 16)
		return jpegLsFailure(std::to_string(bitsAllocated) + " bits allocated (it takes 8 or 16)");
	if (samplesPerPixel != 1 && samplesPerPixel != 3)
		return jpegLsFailure(std::to_string(samplesPerPixel) + " samples per pixel (it takes 1 or 3)");
	if (photometric.find("_422") != OFString_npos || photometric.find("_420") != OFString_npos)
		return jpegLsFailure("subsampled colour (" + std::string(photometric.c_str()) + ")");
	int const near = nearOf(toRepParam);
	// A precision of 1 bit is coded with 2, which holds its samples unchanged.
	int const bits = std::max<int>(bitsStored, 2);
	if (near > std::min(255, ((1 << bits) - 1) / 2))
		return jpegLsFailure(
			"NEAR " + std::to_string(near) + " is more than samples of " + std::to_string(bits) + " bits admit");
	std::size_t const frameSamples = std::size_t(rows) * columns * samplesPerPixel;
	std::size_t const frameBytes = frameSamples * (bitsAllocated / 8);
	// Divided, not multiplied: the frame size times Number of Frames of a crafted header wraps past 64 bits.
	if (std::size_t(length) / frameBytes < std::size_t(frames))
		return jpegLsFailure("the pixel data holds fewer samples than its frames");

	charls_frame_info const info{columns, rows, bits, samplesPerPixel};
	charls_interleave_mode const mode =
		samplesPerPixel == 1 || layout.byPlane ? charls_interleave_mode::none : charls_interleave_mode::sample;
	// The codec takes a byte per sample up to 8 bits and a word above, holding only the stored bits.
	bool const wide = bits > 8;
	std::uint32_t const mask = (std::uint32_t(1) << bitsStored) - 1u;
	std::vector<Uint8> bytes(wide ? 0 : frameSamples);
	std::vector<Uint16> words(wide ? frameSamples : 0);
	std::vector<Uint8> codestream;
	auto sequence = std::make_unique<DcmPixelSequence>(DCM_PixelSequenceTag);
	auto* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
	sequence->insert(offsetTable);
	DcmOffsetList offsets;
	std::size_t compressed = 0;
	auto const* source = reinterpret_cast<Uint8 const*>(pixelData);
	for (Sint32 f = 0; f < frames; ++f)
	{
		Uint8 const* frame = source + frameBytes * std::size_t(f);
		if (bitsAllocated == 8)
			for (std::size_t i = 0; i < frameSamples; ++i)
				bytes[i] = Uint8(frame[i] & mask);
		else
		{
			auto const* frameWords = reinterpret_cast<Uint16 const*>(frame);
			if (wide)
				for (std::size_t i = 0; i < frameSamples; ++i)
					words[i] = Uint16(frameWords[i] & mask);
			else
				for (std::size_t i = 0; i < frameSamples; ++i)
					bytes[i] = Uint8(frameWords[i] & mask);
		}
		OFCondition const encoded = wide ? encodeFrame(words.data(), words.size() * 2, info, near, mode, codestream)
										 : encodeFrame(bytes.data(), bytes.size(), info, near, mode, codestream);
		if (encoded.bad())
			return encoded;
		compressed += codestream.size();
		if (OFCondition const stored =
				sequence->storeCompressedFrame(offsets, codestream.data(), Uint32(codestream.size()), 0);
			stored.bad())
			return stored;
	}
	if (OFCondition const table = offsetTable->createOffsetTable(offsets); table.bad())
		return table;
	if (near > 0)
	{
		double const raw = double(frameSamples) * double(frames) * double(bitsStored) / 8.0;
		if (OFCondition const stated =
				stateLossyStep(dataset, raw / double(std::max<std::size_t>(compressed, 1)), near);
			stated.bad())
			return stated;
	}
	// Lossy samples no longer stand for the uncompressed ones.
	removeOldRep = near > 0;
	pixSeq = sequence.release();
	return EC_Normal;
}

} // namespace

void registerJpegLsEncoders()
{
	// Registered once, for the life of the process, as the toolkit's own codecs are.
	static JpegLsEncoder const lossless(EXS_JPEGLSLossless);
	static JpegLsEncoder const nearLossless(EXS_JPEGLSLossy);
	static DJLSRepresentationParameter const losslessDefault(0, OFTrue);
	static DJLSRepresentationParameter const nearLosslessDefault(2, OFTrue);
	static JpegLsCodecParameter const parameter;
	DcmCodecList::registerCodec(&lossless, &losslessDefault, &parameter);
	DcmCodecList::registerCodec(&nearLossless, &nearLosslessDefault, &parameter);
}

namespace {

OFCondition pixelDataFailure(std::string const& why)
{
	return makeOFCondition(OFM_dcmdata, 2, OF_error, why.c_str());
}

// The toolkit's codecs convert only elements of its pixel data class, and its readers take Pixel Data of another VR
// as OW. One held as an element of another class (made for a stated VR, or read as UN) would go out unconverted
// under an encapsulated syntax's label, or as values a reader splits otherwise; it becomes one of the pixel data
// class with the bytes a little-endian file holds for it (OB for samples of 8 bits at most or an odd length).
OFCondition holdAsPixelData(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || dynamic_cast<DcmPixelData*>(element))
		return EC_Normal;
	Uint32 const length = element->getLength();
	std::vector<Uint8> bytes(length);
	if (length > 0 && element->getPartialValue(bytes.data(), 0, length, nullptr, EBO_LittleEndian).bad())
		return pixelDataFailure(
			fmt::format("The Pixel Data (VR {}) could not be read", DcmVR(element->getVR()).getVRName()));
	Uint16 bitsAllocated = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	bool const words = bitsAllocated > 8 && length % 2 == 0;
	auto pixels = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, words ? EVR_OW : EVR_OB));
	OFCondition put = EC_Normal;
	if (words)
	{
		std::vector<Uint16> values(length / 2);
		for (std::size_t i = 0; i < values.size(); ++i)
			values[i] = Uint16(bytes[2 * i] | (bytes[2 * i + 1] << 8));
		put = pixels->putUint16Array(values.data(), Uint32(values.size()));
	}
	else
		put = pixels->putUint8Array(bytes.data(), length);
	if (put.bad())
		return put;
	delete dataset.remove(element);
	return dataset.insert(pixels.release(), OFTrue);
}

// Whatever the codec reported, the dataset goes on only with the pixel data it came with, in the syntax asked for:
// encoded for an encapsulated one, native for another. An image (it states its rows, columns or sample size)
// without Pixel Data has nothing to encode, and labelled with an encapsulated syntax it would pass for encoded.
OFCondition checkPixelDataIn(DcmDataset& dataset, E_TransferSyntax transferSyntax, bool hadPixelData)
{
	DcmXfer const target(transferSyntax);
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
	{
		if (hadPixelData)
			return pixelDataFailure(fmt::format("The Pixel Data was lost converting to {}", target.getXferName()));
		bool const image = dataset.tagExists(DCM_Rows) || dataset.tagExists(DCM_Columns) ||
			dataset.tagExists(DCM_BitsAllocated);
		if (image && target.isEncapsulated())
			return pixelDataFailure(fmt::format(
				"The dataset describes an image but holds no Pixel Data to encode in {}", target.getXferName()));
		return EC_Normal;
	}
	auto* pixels = dynamic_cast<DcmPixelData*>(element);
	E_TransferSyntax held = EXS_LittleEndianExplicit; // an element of another class holds native values
	if (pixels)
	{
		DcmRepresentationParameter const* parameter = nullptr;
		pixels->getCurrentRepresentationKey(held, parameter);
	}
	bool const encapsulated = DcmXfer(held).isEncapsulated();
	if (target.isEncapsulated() ? (!pixels || held != transferSyntax) : encapsulated)
		return pixelDataFailure(fmt::format("The Pixel Data was not converted to {}", target.getXferName()));
	return EC_Normal;
}

} // namespace

OFCondition encodeKeepingValues(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged)
{
	if (samplesChanged)
		*samplesChanged = false;
	bool const hadPixelData = dataset.tagExists(DCM_PixelData);
	OFCondition encoded = holdAsPixelData(dataset);
	if (encoded.good())
		encoded = encodeWithRange(dataset, transferSyntax, parameter, samplesChanged);
	if (encoded.good())
		encoded = checkPixelDataIn(dataset, transferSyntax, hadPixelData);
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

BigEndianHalfSwap::BigEndianHalfSwap(DcmDataset& dataset, E_TransferSyntax transferSyntax)
{
	if (transferSyntax != EXS_BigEndianExplicit || sampleLayout(dataset).bitsAllocated != 32)
		return;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getVR() != EVR_OW)
		return;
	// The dataset is already in the native big-endian syntax here.
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	if (!pixelData)
		return;
	m_pixelData = pixelData;
	swap();
}

BigEndianHalfSwap::~BigEndianHalfSwap()
{
	if (m_pixelData)
		swap();
}

void BigEndianHalfSwap::swap()
{
	// Reading the array brings it back to the machine's byte order after a write.
	Uint16* words = nullptr;
	if (m_pixelData->getUint16Array(words).bad() || !words)
		return;
	std::size_t const count = m_pixelData->getLength() / 4;
	for (std::size_t i = 0; i < count; ++i)
		std::swap(words[2 * i], words[2 * i + 1]);
}

} // namespace Vexaluma::Dicom
