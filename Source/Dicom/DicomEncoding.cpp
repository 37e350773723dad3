// Lossy encoders that take unsigned samples of a fixed precision: the samples are brought into it first, and
// every place of the dataset that states the rescale is changed with them, so that readers get the same real
// values (stored x slope + intercept) back.
#include "Dicom/DicomEncoding.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils_MemoryStream.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/DicomWorkers.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofstd.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <dcmjp2k/djrparam.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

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

// Whether the top-level Pixel Data is native now, decoding it where an encoded form is all it holds; false where
// it cannot be decoded (the toolkit then reports).
bool holdsNativeSamples(DcmDataset& dataset, SampleLayout const& layout)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return false;
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	if (!pixelData)
		return DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated();
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(current, parameter);
	if (!DcmXfer(current).isEncapsulated())
		return true;
	if (layout.samplesPerPixel != 1 || (layout.photometric != "MONOCHROME1" && layout.photometric != "MONOCHROME2"))
		return false;
	return dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good();
}

// Brings the samples of a grayscale dataset into the encoder's range and states the change wherever the
// rescale is stated; a failed condition names why the values cannot be kept.
OFCondition prepareSamples(
	DcmDataset& dataset, EncoderRange const& encoder, SampleLayout const& layout, bool* samplesChanged = nullptr)
{
	// Colour and palette images go to the toolkit as they are. Samples held only in an encoded form are decoded
	// first: the encoder would otherwise get them as they are, outside its range, under the dataset's rescale.
	if (!holdsNativeSamples(dataset, layout))
		return EC_Normal;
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
		// What the dataset states of its samples goes after the encoding (see encodeKeepingValues).
		restateRescale(places, mapping);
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

// What the top-level Pixel Data reads its samples from, as the source says (see SampleSource), while it has not
// read them into memory of its own and reads them whole; null otherwise.
Utils::SampleReader const* unreadSamples(DcmDataset& dataset, SampleSource const& source)
{
	DcmElement* element = nullptr;
	if (source.reader == SampleSource::Reader::None || dataset.findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	auto* pixelData = static_cast<DcmPixelData*>(element);
	if (pixelData->valueLoaded() || !pixelData->getInputStream())
		return nullptr;
	Utils::SampleReader const* reader = nullptr;
	if (source.reader == SampleSource::Reader::SharedSlice)
		reader = static_cast<Utils::SharedSliceFactory const*>(pixelData->getInputStream());
	else
		reader = static_cast<Utils::ConvertedSamplesFactory const*>(pixelData->getInputStream());
	return reader->valueBytes() == pixelData->getLength() ? reader : nullptr;
}

// The samples of the top-level Pixel Data where they are one slice (or every slice) of an image in memory that the
// element reads them from (see Utils::SharedSliceFactory): what an encoder can read where it lies.
struct SharedSamples
{
	DcmPixelData* pixelData = nullptr;
	Utils::SharedSliceFactory const* factory = nullptr;
	Uint16 const* words = nullptr;
	Uint32 length = 0;
};

std::optional<SharedSamples> sharedSamples(DcmDataset& dataset, SampleSource const& source)
{
	if (source.reader != SampleSource::Reader::SharedSlice)
		return std::nullopt;
	auto const* factory = static_cast<Utils::SharedSliceFactory const*>(unreadSamples(dataset, source));
	DcmElement* element = nullptr;
	if (!factory || dataset.findAndGetElement(DCM_PixelData, element).bad())
		return std::nullopt;
	auto* pixelData = static_cast<DcmPixelData*>(element);
	Uint32 const length = pixelData->getLength();
	if (length == 0 || length % 2 != 0 || reinterpret_cast<std::uintptr_t>(factory->begin()) % alignof(Uint16) != 0)
		return std::nullopt;
	return SharedSamples{pixelData, factory, static_cast<Uint16 const*>(factory->begin()), length};
}

// Makes a lossless encoded form of a value that reads its samples from `samples` the value's current and original
// one (another encoding starts from it, decoding to the same samples), and points the uncompressed value at the
// samples again, so that it is read from there when asked for.
void adoptLosslessForm(DcmPixelData& pixelData, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, DcmPixelSequence* sequence, DcmInputStreamFactory const& samples,
	Uint32 length)
{
	std::unique_ptr<DcmInputStreamFactory> again(samples.clone());
	pixelData.putOriginalRepresentation(transferSyntax, parameter, sequence);
	if (pixelData.createValueFromTempFile(again.get(), length, gLocalByteOrder).good())
		again.release(); // the element owns it now
}

// Encodes the top-level Pixel Data losslessly from the shared samples where they lie, as the toolkit's change of
// representation would from a copy that it reads into the element first (see adoptLosslessForm). False where the
// samples are not shared that way, the encoding is lossy (its original stays the exact samples) or the codec
// refuses them (the toolkit's own change of representation then runs, and reports).
bool encodeSharedSamples(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, SampleSource const& source)
{
	// A lossy form is not all a dataset holds: its exact samples stay readable (see encodeKeepingValues).
	if (!DcmXfer(transferSyntax).isEncapsulated() || encodingChangesSamples(transferSyntax, parameter))
		return false;
	std::optional<SharedSamples> const shared = sharedSamples(dataset, source);
	// A dataset encoded so before keeps that form.
	if (!shared || shared->pixelData->hasRepresentation(transferSyntax, parameter))
		return false;
	DcmStack stack;
	stack.push(&dataset);
	stack.push(shared->pixelData);
	DcmPixelSequence* sequence = nullptr;
	OFBool removeOld = OFFalse;
	OFCondition const encoded = DcmCodecList::encode(
		EXS_LittleEndianExplicit, shared->words, shared->length, transferSyntax, parameter, sequence, stack, removeOld);
	if (encoded.bad() || !sequence)
	{
		delete sequence;
		return false;
	}
	adoptLosslessForm(*shared->pixelData, transferSyntax, parameter, sequence, *shared->factory, shared->length);
	return true;
}

// The elements of a dataset that an encoder reads to encode one frame, or may change with it.
std::vector<DcmTagKey> const frameDescription = {DCM_SOPClassUID, DCM_SOPInstanceUID, DCM_Modality, DCM_ImageType,
	DCM_SamplesPerPixel, DCM_PhotometricInterpretation, DCM_Rows, DCM_Columns, DCM_BitsAllocated, DCM_BitsStored,
	DCM_HighBit, DCM_PixelRepresentation, DCM_PlanarConfiguration, DCM_LossyImageCompression,
	DCM_LossyImageCompressionRatio, DCM_LossyImageCompressionMethod, DCM_DerivationDescription};

// The values of those elements, to tell whether an encoder changed any.
std::vector<std::string> describedValues(DcmItem& item)
{
	std::vector<std::string> values;
	for (DcmTagKey const& tag : frameDescription)
	{
		OFString value;
		values.push_back(item.findAndGetOFStringArray(tag, value).good() ? std::string("=") + value.c_str() : "");
	}
	return values;
}

// The JPEG encoder states the compression ratio of what it encoded in the Derivation Description: the ratio of
// one frame where it encoded one. The whole value's statement is the first frame's with the ratio of all frames
// (the samples' bytes over the encoded bytes, without the pad byte of an odd codestream). Empty where no frame's
// description changed (described values carry a leading "="); none where only some did, or where the first frame's
// ratio is not found in its text (the whole value is then encoded at once).
std::optional<std::string> wholeDerivation(std::vector<std::string> const& descriptions,
	std::vector<std::unique_ptr<DcmPixelSequence>> const& encoded, std::uint64_t frameBytes)
{
	std::size_t const changed = std::size_t(
		std::count_if(descriptions.begin(), descriptions.end(), [](std::string const& text) { return !text.empty(); }));
	if (changed == 0)
		return std::string();
	if (changed != descriptions.size())
		return std::nullopt;
	auto const encodedBytes = [](DcmPixelSequence& sequence) {
		std::uint64_t bytes = 0;
		std::vector<DcmPixelItem*> const fragments = fragmentsOf(sequence);
		for (std::size_t k = 1; k < fragments.size(); ++k)
		{
			DcmPixelItem* const fragment = fragments[k];
			Uint8* data = nullptr;
			Uint32 length = fragment->getLength();
			// A codestream ends with its end marker: a zero after it is the pad byte.
			if (length >= 2 && fragment->getUint8Array(data).good() && data && data[length - 1] == 0 &&
				data[length - 2] == 0xD9)
				--length;
			bytes += length;
		}
		return bytes;
	};
	std::uint64_t total = 0;
	for (std::unique_ptr<DcmPixelSequence> const& sequence : encoded)
		total += encodedBytes(*sequence);
	std::uint64_t const first = encodedBytes(*encoded.front());
	if (total == 0 || first == 0)
		return std::nullopt;
	auto const ratioText = [](double ratio) {
		char text[64];
		OFStandard::ftoa(text, sizeof(text), ratio, OFStandard::ftoa_uppercase, 0, 5);
		return std::string(text);
	};
	std::string const frameRatio = ratioText(double(frameBytes) / double(first));
	std::string const wholeRatio = ratioText(double(frameBytes) * double(encoded.size()) / double(total));
	std::string text = descriptions.front();
	std::size_t const at = text.find("ratio " + frameRatio);
	if (at == std::string::npos)
		return std::nullopt;
	text.replace(at + 6, frameRatio.size(), wholeRatio);
	return text;
}

// Encodes the frames of a multi-frame top-level Pixel Data losslessly one by one, side by side, each read from the
// image the value is made from (see Utils::SampleReader) into a small dataset of its own: the set is never held
// whole in memory beside its encoded form. The encoded frames go into one pixel sequence in frame order, with an
// offset table, as the encoders make one for a whole value (see adoptLosslessForm). False (nothing changed) where
// the value is not such a one of several frames of one grayscale sample, the encoding is lossy, or an encoder
// refuses a frame or would change the dataset with it (the toolkit's change of representation of the whole value
// then runs).
bool encodeFrameByFrame(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, SampleSource const& source)
{
	if (!DcmXfer(transferSyntax).isEncapsulated() || encodingChangesSamples(transferSyntax, parameter))
		return false;
	Utils::SampleReader const* reader = unreadSamples(dataset, source);
	DcmElement* element = nullptr;
	if (!reader || dataset.findAndGetElement(DCM_PixelData, element).bad())
		return false;
	auto* pixelData = static_cast<DcmPixelData*>(element);
	// A dataset encoded so before keeps that form.
	if (pixelData->hasRepresentation(transferSyntax, parameter))
		return false;
	SampleLayout const& layout = source.layout;
	Sint32 const frames = layout.frames;
	Uint16 const rows = layout.rows;
	Uint16 const columns = layout.columns;
	Uint16 const bitsAllocated = layout.bitsAllocated;
	if (frames < 2 || layout.samplesPerPixel != 1 || (bitsAllocated != 8 && bitsAllocated != 16))
		return false;
	std::uint64_t const frameBytes = std::uint64_t(rows) * columns * (bitsAllocated / 8);
	Uint32 const length = pixelData->getLength();
	if (frameBytes == 0 || frameBytes % 2 != 0 || frameBytes * std::uint64_t(frames) != length)
		return false;

	DcmDataset description;
	for (DcmTagKey const& tag : frameDescription)
	{
		DcmElement* kept = nullptr;
		if (dataset.findAndGetElement(tag, kept).good() && kept)
			description.insert(static_cast<DcmElement*>(kept->clone()), OFTrue);
	}
	description.putAndInsertString(DCM_NumberOfFrames, "1");
	std::vector<std::string> const before = describedValues(description);

	std::vector<std::unique_ptr<DcmPixelSequence>> encoded(static_cast<std::size_t>(frames));
	// What an encoder that states its compression ratio wrote into each frame's Derivation Description.
	std::size_t const derivation = frameDescription.size() - 1;
	std::vector<std::string> descriptions(encoded.size());
	std::atomic<std::size_t> next{0};
	std::atomic<bool> refused{false};
	// The toolkit's lists keep a cursor that a copy moves: one copy at a time.
	std::mutex copying;
	auto work = [&] {
		try
		{
			std::unique_lock<std::mutex> lock(copying);
			DcmDataset frame(description);
			lock.unlock();
			for (std::size_t f = next++; f < encoded.size() && !refused; f = next++)
			{
				auto* samples = new DcmPixelData(DcmTag(DCM_PixelData, bitsAllocated == 8 ? EVR_OB : EVR_OW));
				frame.insert(samples, OFTrue);
				Uint16* words = nullptr;
				if (samples->createUint16Array(Uint32(frameBytes / 2), words).bad() || !words)
				{
					refused = true;
					return;
				}
				if (bitsAllocated == 8)
					samples->setVR(EVR_OB);
				reader->readSamples(words, f * frameBytes, frameBytes);
				DcmStack stack;
				stack.push(&frame);
				stack.push(samples);
				DcmPixelSequence* sequence = nullptr;
				OFBool removeOld = OFFalse;
				OFCondition const result = DcmCodecList::encode(EXS_LittleEndianExplicit, words, Uint32(frameBytes),
					transferSyntax, parameter, sequence, stack, removeOld);
				encoded[f].reset(sequence);
				std::vector<std::string> after = describedValues(frame);
				if (after.size() == before.size() && after[derivation] != before[derivation])
				{
					descriptions[f] = after[derivation];
					after[derivation] = before[derivation];
				}
				if (result.bad() || !sequence || after != before)
					refused = true;
			}
		}
		catch (std::exception const&)
		{
			refused = true;
		}
	};
	{
		Workers workers(workerCount(encoded.size()), work);
		if (workers.none())
			work();
		workers.join();
	}
	if (refused)
		return false;
	std::optional<std::string> const restated = wholeDerivation(descriptions, encoded, frameBytes);
	if (!restated)
		return false;

	// Every frame's fragments after its own offset table, and the offset table of them all.
	auto whole = std::make_unique<DcmPixelSequence>(DcmTag(DCM_PixelData, EVR_OB));
	auto* offsetTable = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
	whole->insert(offsetTable);
	DcmOffsetList offsets;
	for (std::unique_ptr<DcmPixelSequence>& sequence : encoded)
	{
		Uint32 frameLength = 0;
		while (sequence->card() > 1)
		{
			DcmPixelItem* fragment = nullptr;
			if (sequence->remove(fragment, 1).bad() || !fragment)
				return false;
			frameLength += fragment->getLength() + 8;
			whole->insert(fragment);
		}
		offsets.push_back(frameLength);
		sequence.reset();
	}
	if (offsetTable->createOffsetTable(offsets).bad())
		return false;
	std::unique_ptr<DcmInputStreamFactory> const samples(pixelData->getInputStream()->clone());
	adoptLosslessForm(*pixelData, transferSyntax, parameter, whole.release(), *samples, length);
	if (!restated->empty())
		dataset.putAndInsertString(DCM_DerivationDescription, restated->substr(1).c_str());
	return true;
}

// Lossless JPEG-LS takes the samples as they are, of either sign, but older decoders give a precision of 8 bits
// or less in 8-bit words (see EncoderRange), and some hand back the stored bits of a signed sample without its
// sign. Samples in 16-bit words are therefore stated with 9 bits at least, signed ones with all 16, each word
// holding its value in all its bits, so that the larger precision reads the same values in every reader.
void keepSixteenBitWords(DcmDataset& dataset, SampleSource const& source, bool* samplesChanged)
{
	SampleLayout const& layout = source.layout;
	int const bitsStored = layout.bitsStored;
	bool const isSigned = layout.isSigned;
	if (!DcmXfer(dataset.getOriginalXfer()).isNotEncapsulated() || layout.samplesPerPixel != 1 ||
		layout.bitsAllocated != 16 || bitsStored >= 16)
		return;
	if (!isSigned && bitsStored > 8)
		return;
	Uint16 const mask = Uint16((1u << bitsStored) - 1u);
	Uint16 const sign = Uint16(1u << (bitsStored - 1));
	auto const extended = [&](Uint16 word) {
		Uint16 value = Uint16(word & mask);
		if (isSigned && (value & sign))
			value = Uint16(value | ~mask);
		return value;
	};
	// Samples that already hold their values in all their bits (as an image's own words do) stay where they
	// are: only a word that changes makes the value one of the dataset's own. They are looked at piece by piece.
	if (Utils::SampleReader const* reader = unreadSamples(dataset, source))
	{
		std::vector<Uint16> piece(std::size_t(1) << 15);
		std::uint64_t const bytes = reader->valueBytes() & ~std::uint64_t(1);
		bool kept = true;
		for (std::uint64_t at = 0; kept && at < bytes; at += 2 * piece.size())
		{
			std::uint64_t const count = std::min<std::uint64_t>(piece.size(), (bytes - at) / 2);
			reader->readSamples(piece.data(), at, 2 * count);
			kept = std::all_of(piece.begin(), piece.begin() + std::ptrdiff_t(count),
				[&](Uint16 word) { return extended(word) == word; });
		}
		if (kept)
		{
			Uint16 const stated = isSigned ? 16 : 9;
			dataset.putAndInsertUint16(DCM_BitsStored, stated);
			dataset.putAndInsertUint16(DCM_HighBit, Uint16(stated - 1));
			return;
		}
	}
	// The words change in the value's own memory: a dataset kept for later saves keeps the samples it found.
	if (auto* exported = dynamic_cast<ExportedDataset*>(&dataset))
		exported->setPixelDataAside();
	DcmElement* element = nullptr;
	Uint16* words = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getUint16Array(words).bad() ||
		!words)
		return;
	std::size_t const count = element->getLength() / 2;
	bool changed = false;
	for (std::size_t i = 0; i < count; ++i)
	{
		Uint16 const value = extended(words[i]);
		changed = changed || value != words[i];
		words[i] = value;
	}
	Uint16 const stated = isSigned ? 16 : 9;
	dataset.putAndInsertUint16(DCM_BitsStored, stated);
	dataset.putAndInsertUint16(DCM_HighBit, Uint16(stated - 1));
	if (samplesChanged && changed)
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
	DcmRepresentationParameter const* parameter, SampleSource const& source, bool* samplesChanged)
{
	EncoderRange const encoder =
		encoderRange(transferSyntax, source.layout.bitsAllocated ? source.layout.bitsAllocated : 16);
	if (transferSyntax == EXS_JPEGLSLossless)
		keepSixteenBitWords(dataset, source, samplesChanged);
	if (!encoder.name)
	{
		// The top level's Pixel Data from where its samples lie; any other (an icon's) through the toolkit.
		if (!encodeFrameByFrame(dataset, transferSyntax, parameter, source))
			encodeSharedSamples(dataset, transferSyntax, parameter, source);
		return dataset.chooseRepresentation(transferSyntax, parameter);
	}
	OFCondition const prepared = prepareSamples(dataset, encoder, source.layout, samplesChanged);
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

} // namespace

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

// An encoder reads the uncompressed value into memory of the dataset's own, which the dataset then keeps beside
// its compressed form. Where the value is a slice of an image that the export shares, the value is pointed at that
// slice again once the dataset is encoded, and the copy goes: the dataset holds its compressed form only, and reads
// its uncompressed one from the shared slice when it is asked for it. Other values (one left in a file that may
// change before it is read again) are left alone.
class SharedSliceValue
{
public:
	SharedSliceValue(DcmDataset& dataset, SampleSource const& source)
	{
		DcmElement* element = nullptr;
		if (source.reader != SampleSource::Reader::SharedSlice ||
			dataset.findAndGetElement(DCM_PixelData, element).bad())
			return;
		auto* pixelData = static_cast<DcmPixelData*>(element);
		if (pixelData->valueLoaded() || !pixelData->getInputStream())
			return;
		auto const* factory = static_cast<Utils::SharedSliceFactory const*>(pixelData->getInputStream());
		// The whole value is the slice (the element's length may be that of its compressed form).
		if (factory->bytes() <= 0 || factory->bytes() % 2 != 0 ||
			factory->bytes() > offile_off_t(std::numeric_limits<Uint32>::max() - 1))
			return;
		m_pixelData = pixelData;
		m_factory.reset(factory->clone());
		m_length = Uint32(factory->bytes());
	}

	/// After an encoding into an encapsulated syntax that left the samples as they were: drops the value's copy
	/// in memory.
	void dropEncodersCopy()
	{
		// A value encoded from where its samples lie has no uncompressed form left to replace.
		if (!m_pixelData || !m_factory || !m_pixelData->valueLoaded() || m_pixelData->getLengthField() != m_length)
			return;
		// The element's own replacement of its value also drops every representation; the element's base keeps
		// them (the compressed one stays current) and replaces only the uncompressed value.
		if (m_pixelData->DcmElement::createValueFromTempFile(m_factory.get(), m_length, gLocalByteOrder).good())
			m_factory.release(); // the element owns it now
	}

private:
	DcmPixelData* m_pixelData = nullptr;
	std::unique_ptr<DcmInputStreamFactory> m_factory;
	Uint32 m_length = 0;
};

DcmPixelData* pixelDataOf(DcmItem& item)
{
	DcmElement* element = nullptr;
	if (item.findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	return dynamic_cast<DcmPixelData*>(element);
}

std::string ratioText(double ratio)
{
	char text[64];
	OFStandard::ftoa(text, sizeof(text), ratio, OFStandard::ftoa_uppercase, 0, 5);
	return text;
}

// The compression ratio of the dataset's current encoded form as the standard defines it: the frames' size as
// stored (Bits Allocated) over the bytes of their encoded form. None where it is not encoded.
std::optional<double> measuredRatio(DcmDataset& dataset)
{
	DcmPixelData* pixelData = pixelDataOf(dataset);
	if (!pixelData)
		return std::nullopt;
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(current, parameter);
	DcmPixelSequence* sequence = nullptr;
	if (!DcmXfer(current).isEncapsulated() ||
		pixelData->getEncapsulatedRepresentation(current, parameter, sequence).bad() || !sequence)
		return std::nullopt;
	std::uint64_t encoded = 0;
	std::vector<DcmPixelItem*> const fragments = fragmentsOf(*sequence);
	for (std::size_t i = 1; i < fragments.size(); ++i)
		encoded += fragments[i]->getLength();
	SampleLayout const l = sampleLayout(dataset);
	double const stored =
		double(l.rows) * double(l.columns) * double(l.samplesPerPixel) * double(l.frames) * double(l.bitsAllocated) / 8.0;
	if (encoded == 0 || !(stored > 0.0))
		return std::nullopt;
	return stored / double(encoded);
}

std::vector<std::string> statedRatios(DcmDataset& dataset)
{
	OFString text;
	std::vector<std::string> ratios;
	if (Utils::findAndGetValuesText(dataset, DCM_LossyImageCompressionRatio, text).bad() || text.empty())
		return ratios;
	std::string const values = text.c_str();
	for (std::size_t from = 0;;)
	{
		std::size_t const at = values.find('\\', from);
		ratios.push_back(values.substr(from, at == std::string::npos ? std::string::npos : at - from));
		if (at == std::string::npos)
			return ratios;
		from = at + 1;
	}
}

// A lossy encoder states its own step's ratio as the last value of Lossy Image Compression Ratio and in the
// Derivation Description it writes: the ratio asked for, or one counted on the stored bits. Both become the ratio
// measured on the bytes. `ratiosBefore` is what the dataset stated before the encoding; nothing changes where the
// encoder added no ratio.
void stateMeasuredRatio(DcmDataset& dataset, std::vector<std::string> const& ratiosBefore)
{
	std::vector<std::string> ratios = statedRatios(dataset);
	if (ratios.size() <= ratiosBefore.size())
		return;
	std::optional<double> const ratio = measuredRatio(dataset);
	if (!ratio)
		return;
	std::string const stated = ratios.back();
	std::string const measured = ratioText(*ratio);
	ratios.back() = measured;
	std::string joined;
	for (std::size_t i = 0; i < ratios.size(); ++i)
		joined += (i ? "\\" : "") + ratios[i];
	dataset.putAndInsertOFStringArray(DCM_LossyImageCompressionRatio, joined.c_str());
	OFString description;
	if (dataset.findAndGetOFString(DCM_DerivationDescription, description).bad() || stated.empty())
		return;
	// The encoders' own wordings of the ratio; the first found is this step's (older descriptions follow it).
	std::string words = description.c_str();
	for (char const* before : {"compression ratio ", "JPEG-2000 compression, ", "compression, factor "})
	{
		std::size_t const at = words.find(before + stated);
		if (at == std::string::npos)
			continue;
		std::size_t const end = at + std::strlen(before) + stated.size();
		// The whole number, not the start of a longer one.
		if (end < words.size() && (std::isdigit(static_cast<unsigned char>(words[end])) || words[end] == '.'))
			continue;
		words.replace(at + std::strlen(before), stated.size(), measured);
		dataset.putAndInsertString(DCM_DerivationDescription, words.c_str());
		return;
	}
}

} // namespace

struct ExportedDataset::Origin
{
	/// Every top-level element but the Pixel Data, as before the first save.
	std::vector<std::unique_ptr<DcmElement>> attributes;
	/// The Pixel Data before the first save, where a save set it aside; null while the dataset's own is still it.
	std::unique_ptr<DcmPixelData> pixels;
};

ExportedDataset::ExportedDataset() = default;

ExportedDataset::ExportedDataset(ExportedDataset const& other)
	: DcmDataset(other)
{
	if (!other.m_origin)
		return;
	m_origin = std::make_unique<Origin>();
	for (auto const& element : other.m_origin->attributes)
		m_origin->attributes.emplace_back(static_cast<DcmElement*>(element->clone()));
	if (other.m_origin->pixels)
		m_origin->pixels.reset(static_cast<DcmPixelData*>(other.m_origin->pixels->clone()));
}

ExportedDataset::~ExportedDataset() = default;

DcmPixelData* ExportedDataset::pristinePixelData() const
{
	return m_origin ? m_origin->pixels.get() : nullptr;
}

namespace {

// How the top-level Pixel Data of the dataset reads its samples now (see SampleSource).
SampleSource::Reader readerOf(DcmDataset& dataset)
{
	DcmPixelData* pixelData = pixelDataOf(dataset);
	if (!pixelData || pixelData->valueLoaded())
		return SampleSource::Reader::None;
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(current, parameter);
	if (DcmXfer(current).isEncapsulated())
		return SampleSource::Reader::None;
	DcmInputStreamFactory const* factory = pixelData->getInputStream();
	if (dynamic_cast<Utils::SharedSliceFactory const*>(factory))
		return SampleSource::Reader::SharedSlice;
	if (dynamic_cast<Utils::ConvertedSamplesFactory const*>(factory))
		return SampleSource::Reader::ImageSamples;
	return SampleSource::Reader::None;
}

} // namespace

SampleSource SampleSource::of(DcmDataset& dataset)
{
	return {sampleLayout(dataset), readerOf(dataset)};
}

void ExportedDataset::describeSamples()
{
	m_samples = SampleSource::of(*this);
}

SampleSource ExportedDataset::samplesToSave()
{
	if (!m_samples)
		return SampleSource::of(*this);
	// The layout it was made with; the value reads its samples as it was made to until it reads them into memory of
	// its own, or until a save gives it one that reads them from memory the dataset keeps.
	return {m_samples->layout, readerOf(*this)};
}

bool ExportedDataset::savedAs(E_TransferSyntax transferSyntax, DcmRepresentationParameter const* parameter)
{
	DcmPixelData* pixelData = pixelDataOf(*this);
	if (!m_origin || !pixelData)
		return false;
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* held = nullptr;
	pixelData->getCurrentRepresentationKey(current, held);
	return current == transferSyntax && pixelData->hasRepresentation(transferSyntax, parameter);
}

void ExportedDataset::keepOrigin()
{
	if (m_origin)
		return;
	auto origin = std::make_unique<Origin>();
	for (DcmElement* element : elementsOf(*this))
		if (element->getTag() != DCM_PixelData)
			origin->attributes.emplace_back(static_cast<DcmElement*>(element->clone()));
	m_origin = std::move(origin);
}

void ExportedDataset::setPixelDataAside()
{
	DcmPixelData* pixelData = pixelDataOf(*this);
	if (!m_origin || m_origin->pixels || !pixelData)
		return;
	// The save's Pixel Data reads the samples from a copy of the factory where the value has not read them into
	// memory (no samples are copied); it is a copy of the value otherwise.
	std::unique_ptr<DcmPixelData> working(static_cast<DcmPixelData*>(pixelData->clone()));
	m_origin->pixels.reset(static_cast<DcmPixelData*>(remove(pixelData)));
	insert(working.release(), OFTrue);
}

void ExportedDataset::returnToOrigin()
{
	if (!m_origin)
		return;
	std::unique_ptr<Origin> const origin = std::move(m_origin);
	if (origin->pixels)
	{
		delete remove(DCM_PixelData);
		insert(origin->pixels.release(), OFTrue);
	}
	else if (DcmPixelData* pixelData = pixelDataOf(*this))
	{
		// The samples it was made with, and no encoded form: decoded from a lossless one where that is all it holds
		// (under the attributes it was encoded with, before they go back).
		E_TransferSyntax current = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		pixelData->getCurrentRepresentationKey(current, parameter);
		if (DcmXfer(current).isEncapsulated() && chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good())
			pixelData->removeAllButCurrentRepresentations();
	}
	std::vector<DcmTagKey> saved;
	for (DcmElement* element : elementsOf(*this))
		if (element->getTag() != DCM_PixelData)
			saved.push_back(element->getTag());
	for (DcmTagKey const& tag : saved)
		delete remove(tag);
	for (std::unique_ptr<DcmElement> const& element : origin->attributes)
		insert(static_cast<DcmElement*>(element->clone()), OFTrue);
	// A store converts in place and says the dataset is in its syntax now; it is back in the native one.
	if (!DcmXfer(getOriginalXfer()).isNotEncapsulated())
		updateOriginalXfer();
}

bool encodingChangesSamples(E_TransferSyntax transferSyntax, DcmRepresentationParameter const* parameter)
{
	switch (transferSyntax)
	{
		case EXS_JPEGLSLossy:
		{
			// Without a parameter, the codec's default: the lossless process.
			auto const* stated = dynamic_cast<DJLSRepresentationParameter const*>(parameter);
			return stated && !stated->useLosslessProcess() && stated->getnearlosslessDeviation() > 0;
		}
		case EXS_JPEG2000:
		{
			// Without a parameter, the codec's default: the single ratio 1, the reversible wavelet.
			auto const* stated = dynamic_cast<DJ2KRepresentationParameter const*>(parameter);
			return stated && !stated->isLosslessRequest();
		}
		default:
			return DcmXfer(transferSyntax).isLossy();
	}
}

OFCondition encodeKeepingValues(DcmDataset& dataset, E_TransferSyntax transferSyntax,
	DcmRepresentationParameter const* parameter, bool* samplesChanged, ErrorRecorder const* recorder, bool oneForm)
{
	if (samplesChanged)
		*samplesChanged = false;
	bool const encapsulated = DcmXfer(transferSyntax).isEncapsulated();
	auto* exported = dynamic_cast<ExportedDataset*>(&dataset);
	if (exported)
	{
		if (exported->savedAs(transferSyntax, parameter))
			return EC_Normal;
		exported->returnToOrigin();
		if (encapsulated)
		{
			exported->keepOrigin();
			// Encoders that change the samples, or are given changed ones, let go of the samples they read.
			if (encodingChangesSamples(transferSyntax, parameter) || encoderRange(transferSyntax, 16).name)
				exported->setPixelDataAside();
		}
	}
	bool const hadPixelData = dataset.tagExists(DCM_PixelData);
	// The JPEG encoder drops some of them itself: whether there was a padding is known only before.
	bool const padded = dataset.tagExists(DCM_PixelPaddingValue);
	std::vector<std::string> const ratiosBefore = statedRatios(dataset);
	bool changed = false;
	OFCondition encoded = holdAsPixelData(dataset);
	std::optional<SharedSliceValue> slice;
	if (encoded.good())
	{
		SampleSource const source = exported ? exported->samplesToSave() : SampleSource::of(dataset);
		slice.emplace(dataset, source);
		encoded = encodeWithRange(dataset, transferSyntax, parameter, source, &changed);
	}
	if (samplesChanged)
		*samplesChanged = changed;
	if (encoded.good())
		encoded = checkPixelDataIn(dataset, transferSyntax, hadPixelData);
	if (encoded.good() && encapsulated && encodingChangesSamples(transferSyntax, parameter))
		stateMeasuredRatio(dataset, ratiosBefore);
	// Samples adjusted for the encoder belong to the rescale the dataset now states, and the shared slice no longer
	// stands for them: the encoded form holds them, and the dataset keeps that form only rather than both.
	if (encoded.good() && oneForm && encapsulated)
	{
		if (changed)
			dataset.removeAllButCurrentRepresentations();
		else
			slice->dropEncodersCopy();
	}
	if (encoded.bad() && exported)
		exported->returnToOrigin();
	// Lossy encoders mark the image derived; where it had no type before, the one value they write is not a
	// whole Image Type.
	OFString type;
	if (encoded.good() && DcmXfer(transferSyntax).isLossy() &&
		Utils::findAndGetValuesText(dataset, DCM_ImageType, type).good() && type == "DERIVED")
		dataset.putAndInsertString(DCM_ImageType, "DERIVED\\SECONDARY");
	if (encoded.good())
		restoreNativeColorModel(dataset);
	// What a dataset states of its samples is true before a lossy encoding and unknown after it. The four go
	// together: a Range Limit without its Pixel Padding Value is no padding either.
	if (encoded.good() && hadPixelData && encodingChangesSamples(transferSyntax, parameter))
	{
		for (DcmTagKey const& tag : {DCM_SmallestImagePixelValue, DCM_LargestImagePixelValue, DCM_PixelPaddingValue,
				 DCM_PixelPaddingRangeLimit})
			dataset.findAndDeleteElement(tag);
		if (padded && recorder)
			recorder->registerError(Error::InvalidValue, Error::Warning,
				fmt::format("Pixel Padding Value is not written: {} changes the samples, and which of them still hold "
							"the padding is not known without decoding them",
					DcmXfer(transferSyntax).getXferName()),
				TagProxy(DCM_PixelPaddingValue));
	}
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
