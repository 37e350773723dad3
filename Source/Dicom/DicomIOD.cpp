#include "Dicom/DicomIOD.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomIOD_SecondaryCapture.h"
#include "Dicom/DicomReadWork.h"

#include "Dicom/DicomUtils_Values.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

namespace Vexaluma::Dicom {

namespace {

// Lowest and highest of `count` (at least one) samples. A save passes over every sample it writes with it: a loop of
// plain minima and maxima in the samples' own type, which the compiler turns into vector instructions once it may
// weigh their cost (the cheapest model of -O2 leaves a loop with a remainder scalar), nine times faster than
// std::minmax_element on 16-bit samples.
#if defined(__GNUC__) && !defined(__clang__)
#define VEXALUMA_VECTORISED __attribute__((optimize("vect-cost-model=dynamic")))
#else
#define VEXALUMA_VECTORISED
#endif
template <class T>
VEXALUMA_VECTORISED std::pair<T, T> extremesOf(T const* samples, std::size_t count)
{
	T low = samples[0];
	T high = samples[0];
	for (std::size_t i = 1; i < count; ++i)
	{
		low = std::min(low, samples[i]);
		high = std::max(high, samples[i]);
	}
	return {low, high};
}

// Whether every sample of the slice fits into `bits` bits of its signedness.
template <class T>
bool samplesFit(T const* samples, std::size_t count, int bits)
{
	if (count == 0)
		return true;
	std::int64_t low = 0;
	std::int64_t high = (std::int64_t(1) << bits) - 1;
	if (std::numeric_limits<T>::is_signed)
	{
		low = -(std::int64_t(1) << (bits - 1));
		high = (std::int64_t(1) << (bits - 1)) - 1;
	}
	auto const [lowest, highest] = extremesOf(samples, count);
	return std::int64_t(lowest) >= low && std::int64_t(highest) <= high;
}

// Calls `use` with the image's integer samples as a typed pointer; false for other pixel types.
template <class Use>
bool withIntegerSamples(MemImage const& image, Use&& use)
{
	void const* data = image.data();
	switch (image.descriptor().pixelType)
	{
		case PixelType::Int8:
			return use(static_cast<std::int8_t const*>(data));
		case PixelType::UInt8:
			return use(static_cast<std::uint8_t const*>(data));
		case PixelType::Int16:
			return use(static_cast<std::int16_t const*>(data));
		case PixelType::UInt16:
			return use(static_cast<std::uint16_t const*>(data));
		case PixelType::Int32:
			return use(static_cast<std::int32_t const*>(data));
		case PixelType::UInt32:
			return use(static_cast<std::uint32_t const*>(data));
		default:
			return false;
	}
}

bool sliceFitsBits(MemImage const& image, int slice, int bits)
{
	ImageDescriptor const& descriptor = image.descriptor();
	std::size_t const count =
		std::size_t(descriptor.width) * std::size_t(descriptor.height) * std::size_t(std::max(1, descriptor.channels));
	std::size_t const offset = count * std::size_t(std::max(0, slice));
	return withIntegerSamples(image, [&](auto const* data) { return samplesFit(data + offset, count, bits); });
}

// Lowest and highest sample of slices [first, first + count) of a grey image; false for a type without
// integer samples or no samples at all.
bool sampleExtremes(MemImage const& image, int first, int count, std::int64_t& lowest, std::int64_t& highest)
{
	ImageDescriptor const& descriptor = image.descriptor();
	std::size_t const perSlice = std::size_t(std::max(0, descriptor.width)) * std::size_t(std::max(0, descriptor.height));
	std::size_t const offset = perSlice * std::size_t(std::max(0, first));
	std::size_t const samples = perSlice * std::size_t(std::max(0, count));
	if (samples == 0)
		return false;
	return withIntegerSamples(image, [&](auto const* data) {
		auto const [low, high] = extremesOf(data + offset, samples);
		lowest = std::int64_t(low);
		highest = std::int64_t(high);
		return true;
	});
}

// Writes a value of an attribute that the standard lets be US or SS in the VR of the written samples.
void putSampleValue(DcmItem& item, DcmTagKey const& tag, std::int64_t value, bool isSigned)
{
	if (isSigned)
		item.putAndInsertSint16(DcmTag(tag, EVR_SS), Sint16(value));
	else
		item.putAndInsertUint16(DcmTag(tag, EVR_US), Uint16(value));
}

// Pixel Padding Value and its Range Limit of a grey frame, as the real values they pad; none for a frame without
// them. A Modality LUT maps stored values by a table that a save does not write again: its padding has no real
// value to keep.
struct FramePadding
{
	std::optional<double> value;
	std::optional<double> limit;
};

FramePadding paddingOf(IOD::StoredPadding const& stored, FrameDescriptor const& frame)
{
	FramePadding padding;
	ImageDescriptor const& descriptor = frame.imageDescriptor;
	if (descriptor.channels != 1 || !(descriptor.scale != 0.0) || !std::isfinite(descriptor.scale) ||
		!std::isfinite(descriptor.shift) || stored.modalityLutSequence || !stored.value)
		return padding;
	padding.value = *stored.value / descriptor.scale - descriptor.shift;
	if (stored.limit)
		padding.limit = *stored.limit / descriptor.scale - descriptor.shift;
	return padding;
}

bool sameReal(std::optional<double> const& a, std::optional<double> const& b)
{
	if (!a || !b)
		return !a && !b;
	return std::abs(*a - *b) <= 1e-9 * std::max(1.0, std::abs(*a));
}

// The set keeps one padding for all its frames, as real values: that of its first frame, as long as every later
// frame pads the same real value. Padding is a property of each frame's stored values: where frames differ (in
// their rescale, or in whether they pad at all) no one value pads them all, and the set keeps why instead.
void loadPixelPadding(IOD::StoredPadding const& stored, FrameDescriptor const& frame, SharedImageSet& set, bool first)
{
	Properties& properties = set.properties();
	FramePadding const padding = paddingOf(stored, frame);
	if (first)
	{
		properties.removeParam(IOD::pixelPaddingValueProperty);
		properties.removeParam(IOD::pixelPaddingRangeLimitProperty);
		properties.removeParam(IOD::pixelPaddingDiffersProperty);
		if (padding.value)
			properties.setParam(IOD::pixelPaddingValueProperty, *padding.value);
		if (padding.value && padding.limit)
			properties.setParam(IOD::pixelPaddingRangeLimitProperty, *padding.limit);
		return;
	}
	if (properties.hasParam(IOD::pixelPaddingDiffersProperty))
		return;
	FramePadding kept;
	double value = 0.0;
	if (properties.param(IOD::pixelPaddingValueProperty, value))
		kept.value = value;
	if (properties.param(IOD::pixelPaddingRangeLimitProperty, value))
		kept.limit = value;
	if (sameReal(kept.value, padding.value) && sameReal(kept.limit, padding.limit))
		return;
	properties.removeParam(IOD::pixelPaddingValueProperty);
	properties.removeParam(IOD::pixelPaddingRangeLimitProperty);
	properties.setParam(IOD::pixelPaddingDiffersProperty, true);
}

// An upper bound of the frames in compressed Pixel Data: a fragment never holds data of two frames, so there
// are at most as many frames as fragments after the offset table. -1 when the Pixel Data is not compressed.
std::int64_t framesInEncapsulatedPixelData(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad())
		return -1;
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	if (!pixelData)
		return -1;
	E_TransferSyntax xfer = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(xfer, parameter);
	if (!DcmXfer(xfer).isEncapsulated())
		return -1;
	DcmPixelSequence* fragments = nullptr;
	if (pixelData->getEncapsulatedRepresentation(xfer, parameter, fragments).bad() || !fragments)
		return 0;
	unsigned long const items = fragments->card();
	return items > 0 ? static_cast<std::int64_t>(items - 1) : 0;
}

// The bytes an element's value takes as it arrived: its length, or for a value of undefined length, what it holds.
constexpr Uint32 undefinedLength = 0xFFFFFFFF;
constexpr std::uint64_t elementHeaderBytes = 12; // explicit VR with a long length: the longest header
constexpr std::uint64_t itemHeaderBytes = 8;

// The fragments of compressed Pixel Data, walked once in order (a look-up by index walks from the first).
std::uint64_t encapsulatedBytes(DcmPixelData& pixelData)
{
	E_TransferSyntax xfer = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData.getCurrentRepresentationKey(xfer, parameter);
	DcmPixelSequence* fragments = nullptr;
	if (!DcmXfer(xfer).isEncapsulated() || pixelData.getEncapsulatedRepresentation(xfer, parameter, fragments).bad() ||
		!fragments)
		return 0;
	std::uint64_t bytes = 0;
	for (DcmObject* item = fragments->nextInContainer(nullptr); item; item = fragments->nextInContainer(item))
		bytes += itemHeaderBytes + item->getLengthField();
	return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// IOD

std::uint64_t IOD::datasetBytes(DcmItem& dataset)
{
	// Without recursion: items are walked from a list of their own, each item's elements once, in order.
	std::uint64_t bytes = 0;
	std::vector<DcmItem*> items{&dataset};
	while (!items.empty())
	{
		DcmItem* const item = items.back();
		items.pop_back();
		for (DcmObject* object = item->nextInContainer(nullptr); object; object = item->nextInContainer(object))
		{
			bytes += elementHeaderBytes;
			if (auto* const sequence = dynamic_cast<DcmSequenceOfItems*>(object))
			{
				// Items still held encoded are counted by their bytes; parsing them here would build what the read
				// kept from being built.
				if (auto const* held = dynamic_cast<HeldSequence const*>(sequence); held && held->held())
				{
					bytes += held->heldBytes();
					continue;
				}
				for (DcmObject* nested = sequence->nextInContainer(nullptr); nested;
					 nested = sequence->nextInContainer(nested))
				{
					bytes += itemHeaderBytes;
					if (auto* const nestedItem = dynamic_cast<DcmItem*>(nested))
						items.push_back(nestedItem);
				}
				continue;
			}
			Uint32 const length = object->getLengthField();
			if (length != undefinedLength)
				bytes += length;
			else if (auto* const pixelData = dynamic_cast<DcmPixelData*>(object))
				bytes += encapsulatedBytes(*pixelData);
		}
	}
	return bytes;
}

std::uint64_t IOD::datasetBytes()
{
	if (!m_datasetBytes)
		m_datasetBytes = datasetBytes(m_dataset);
	return *m_datasetBytes;
}

std::uint64_t IOD::payingBytes()
{
	if (!m_payingBytes)
	{
		std::uint64_t bytes = datasetBytes();
		std::optional<std::uint64_t> const arrived = ArrivedDataset::decodedFrom(m_dataset);
		if (arrived && *arrived <= bytes / ReadWork::takenPerArrivedByte)
			bytes = *arrived * ReadWork::takenPerArrivedByte;
		m_payingBytes = bytes;
	}
	return *m_payingBytes;
}

std::uint64_t IOD::framesDescribedFor(std::uint64_t bytes, std::uint64_t slack)
{
	return slack + bytes / bytesPerFrameDescribed;
}

std::uint64_t IOD::framesApartFor(std::uint64_t bytes, std::uint64_t slack)
{
	return slack + bytes / bytesPerFrameApart;
}

void IOD::shareFrameSlacks(std::vector<IOD*> const& load)
{
	// The datasets that need least first, in their order where they need alike: as many datasets as the slack
	// allows load whole, whatever order they came in, and the result does not depend on it otherwise.
	std::vector<std::pair<std::uint64_t, std::size_t>> needs;
	for (std::size_t k = 0; k < load.size(); ++k)
		if (load[k])
			needs.emplace_back(load[k]->frameSlackNeeded(), k);
	std::sort(needs.begin(), needs.end());
	std::uint64_t left = slackFramesDescribed;
	for (auto const& [need, k] : needs)
		load[k]->takeFrameSlack(left);
}

std::uint64_t IOD::frameSlackNeeded()
{
	// What the dataset says it holds; a dataset that holds fewer needs less, one that says nothing holds one.
	Sint32 declared = 1;
	if (m_dataset.findAndGetSint32(DCM_NumberOfFrames, declared).bad() || declared < 1)
		declared = 1;
	std::uint64_t const frames = std::uint64_t(declared);
	// The larger need of the two bounds: a frame kept apart is paid by more bytes than one described.
	std::uint64_t const own = frames > 1 ? payingBytes() / bytesPerFrameApart : frames;
	return frames > own ? frames - own : 0;
}

void IOD::takeFrameSlack(std::uint64_t& left)
{
	m_frameSlack = std::min(frameSlackNeeded(), left);
	left -= m_frameSlack;
}

namespace {

// What the bytes of a dataset allow, and how the record names them: as they are, or as the fewer that arrived.
std::string namedBytes(std::uint64_t paying, std::uint64_t encoded, std::optional<std::uint64_t> arrived)
{
	if (!arrived || paying >= encoded)
		return fmt::format("the {} bytes of its dataset", encoded);
	return fmt::format("the {} bytes its dataset arrived in (decoded to {})", *arrived, encoded);
}

} // namespace

std::size_t IOD::framesApartWithinBytes(std::size_t apart)
{
	std::uint64_t const bytes = payingBytes();
	// A dataset may always give one frame: it costs more than that as a dataset.
	std::uint64_t const allowed = std::max<std::uint64_t>(1, framesApartFor(bytes, m_frameSlack));
	if (apart <= allowed)
		return apart;
	registerError(Error::DataNotCreated, Error::Failure,
		fmt::format("{}/{} frames of {} are not loaded: {} allow at most {} frames as images of their own{}",
			apart - allowed, apart, m_sourceName.empty() ? std::string("the dataset") : m_sourceName,
			namedBytes(bytes, datasetBytes(), ArrivedDataset::decodedFrom(m_dataset)), allowed,
			m_frameSlack < slackFramesApart ? " beside the other datasets of the load" : ""),
		TagProxy(DCM_NumberOfFrames));
	return std::size_t(allowed);
}

IOD::IOD(DcmDataset& dataset, std::string const& sopClassUid)
	: m_dataset(dataset)
	, m_sopClassUid(sopClassUid)
	, m_commonModule(*this, Module::Mandatory)
	, m_imagePixel(*this, Module::Mandatory)
	, m_numberOfFrames(*this, DcmTag(DCM_NumberOfFrames), ElementBase::Optional, false)
{
	m_numberOfFrames.setValidator([](int const& frames) { return frames > 0; });
}

IOD::~IOD() = default;

DcmDataset& IOD::dataset()
{
	return m_dataset;
}

void IOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	bool const first = frame.imageIndex <= 0 && frame.sliceIndex <= 0;
	if (first)
		m_commonModule.load(set);
	loadPixelPadding(storedPadding(), frame, set, first);
	// Any frame may come from a lossy dataset (a set may gather frames of several datasets, and a dataset may
	// give frames to several sets): the first such frame makes the set's values lossy.
	if (!m_lossyHistoryRead)
	{
		m_lossyHistory = LossyCompressionHistory::of(m_dataset);
		m_lossyHistoryRead = true;
	}
	if (m_lossyHistory)
		m_lossyHistory->keepWith(set);
}

void IOD::save(SharedImageSet& set, int image, int slice)
{
	// The slices of a set are one series: they are numbered on across its images (slices loaded as single
	// images, a tilted series), in the set's order, never again from 0 for each image.
	int instance = std::max(slice, 0);
	for (int i = 0; i < image && i < set.size(); ++i)
		if (SharedImage const* previous = set.get(i))
			instance += std::max(previous->descriptor().slices, 0);
	m_commonModule.save(set, image, instance, m_sopClassUid);
	// Values that a lossy codec changed stay marked as such, whatever this save does to them.
	if (std::optional<LossyCompressionHistory> const history = LossyCompressionHistory::of(set))
		history->save(m_dataset);
	if (SharedImage const* sharedImage = set.get(image))
		m_imagePixel.saveDescriptor(sharedImage->descriptor(), wantsBitplane(set));
}

void IOD::checkErrors() const
{
	for (Module const* module : modules())
		module->checkErrors(!module->isMandatory());
}

Eigen::Matrix4d IOD::poseOfImage(SharedImageSet const& set, int image)
{
	Eigen::Matrix4d const matrix = set.matrix(image);
	return set.matrixConvention() == 0 ? Eigen::Matrix4d(matrix.inverse()) : matrix;
}

PixelLayout const& IOD::pixelLayout()
{
	E_TransferSyntax const xfer = m_dataset.getCurrentXfer();
	if (!m_pixelLayout || xfer != m_pixelLayoutXfer)
	{
		m_pixelLayout = m_imagePixel.loadLayout();
		m_pixelLayoutXfer = xfer;
	}
	return *m_pixelLayout;
}

DcmPixelData* IOD::pixelDataElement()
{
	if (!m_pixelDataElement)
	{
		DcmElement* element = nullptr;
		m_pixelDataElement = m_dataset.findAndGetElement(DCM_PixelData, element).good()
			? dynamic_cast<DcmPixelData*>(element)
			: nullptr;
	}
	return *m_pixelDataElement;
}

IOD::StoredPadding const& IOD::storedPadding()
{
	if (!m_storedPadding)
	{
		StoredPadding& stored = m_storedPadding.emplace();
		stored.modalityLutSequence = m_dataset.tagExists(DCM_ModalityLUTSequence);
		Element<int> const value(m_dataset, DcmTag(DCM_PixelPaddingValue), ElementBase::Optional, false);
		if (value.isValid())
		{
			stored.value = value.value(0);
			Element<int> const limit(m_dataset, DcmTag(DCM_PixelPaddingRangeLimit), ElementBase::Optional, false);
			if (limit.isValid())
				stored.limit = limit.value(0);
		}
	}
	return *m_storedPadding;
}

int IOD::positionDigits()
{
	if (!m_positionDigits)
	{
		Element<std::vector<std::string>> const position(
			m_dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Optional, true);
		m_positionDigits = VolumeReconstruction::maxTransformationDigits(position);
	}
	return *m_positionDigits;
}

double IOD::spacingBetweenSlices()
{
	if (!m_spacingBetweenSlices)
		m_spacingBetweenSlices =
			Element<double>(m_dataset, DcmTag(DCM_SpacingBetweenSlices), ElementBase::Optional, false).value(0.0);
	return *m_spacingBetweenSlices;
}

void IOD::saveSampleValues(SharedImageSet const& set, std::vector<WrittenSamples> const& written)
{
	bool const isSigned = m_imagePixel.m_pixelRepresentation.value(false);
	int const bits = m_imagePixel.m_bitsStored.value(0);
	if (written.empty() || bits <= 0 || bits > 16)
		return;
	for (WrittenSamples const& samples : written)
		if (!samples.image || samples.image->channels() != 1)
			return;
	std::int64_t const low = isSigned ? -(std::int64_t(1) << (bits - 1)) : 0;
	std::int64_t const high = isSigned ? (std::int64_t(1) << (bits - 1)) - 1 : (std::int64_t(1) << bits) - 1;

	// The values stated of the samples are those the dataset holds, whatever the source stated.
	std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
	std::int64_t largest = std::numeric_limits<std::int64_t>::min();
	bool known = true;
	for (WrittenSamples const& samples : written)
	{
		std::int64_t lowest = 0;
		std::int64_t highest = 0;
		known = known && sampleExtremes(*samples.image, samples.firstSlice, samples.slices, lowest, highest);
		smallest = std::min(smallest, lowest + samples.offset);
		largest = std::max(largest, highest + samples.offset);
	}
	if (known && smallest >= low && largest <= high)
	{
		putSampleValue(m_dataset, DCM_SmallestImagePixelValue, smallest, isSigned);
		putSampleValue(m_dataset, DCM_LargestImagePixelValue, largest, isSigned);
	}
	else
	{
		m_dataset.findAndDeleteElement(DCM_SmallestImagePixelValue);
		m_dataset.findAndDeleteElement(DCM_LargestImagePixelValue);
	}

	// The padding is one stored value: the same in every image written, a whole number the samples can hold.
	auto const stored = [&](double real) -> std::optional<std::int64_t> {
		std::optional<std::int64_t> value;
		for (WrittenSamples const& samples : written)
		{
			double const exact = (real + samples.stored.shift) * samples.stored.scale;
			if (!std::isfinite(exact) || std::abs(exact) > 1e15)
				return std::nullopt;
			std::int64_t const whole = std::llround(exact);
			if (std::abs(exact - double(whole)) > 1e-6 * std::max(1.0, std::abs(exact)))
				return std::nullopt;
			if (value && *value != whole)
				return std::nullopt;
			value = whole;
		}
		if (!value || *value < low || *value > high)
			return std::nullopt;
		return value;
	};
	m_dataset.findAndDeleteElement(DCM_PixelPaddingValue);
	m_dataset.findAndDeleteElement(DCM_PixelPaddingRangeLimit);
	if (set.properties().hasParam(pixelPaddingDiffersProperty))
	{
		registerError(Error::InvalidValue, Error::Warning,
			"Pixel Padding Value is not written: the source's frames pad different values (their rescale differs, or "
			"not all of them state a padding), and no one value pads the samples of every frame",
			TagProxy(DCM_PixelPaddingValue));
		return;
	}
	double padding = 0.0;
	if (!set.properties().param(pixelPaddingValueProperty, padding))
		return;
	std::optional<std::int64_t> const value = stored(padding);
	if (!value)
	{
		registerError(Error::InvalidValue, Error::Warning,
			fmt::format("Pixel Padding Value is not written: the padding ({} as a real value) is no value that the "
						"written samples ({} bits, {}) can hold",
				padding, bits, isSigned ? "signed" : "unsigned"),
			TagProxy(DCM_PixelPaddingValue));
		return;
	}
	putSampleValue(m_dataset, DCM_PixelPaddingValue, *value, isSigned);
	double limit = 0.0;
	if (!set.properties().param(pixelPaddingRangeLimitProperty, limit))
		return;
	if (std::optional<std::int64_t> const limitValue = stored(limit))
		putSampleValue(m_dataset, DCM_PixelPaddingRangeLimit, *limitValue, isSigned);
	else
		registerError(Error::InvalidValue, Error::Warning,
			fmt::format("Pixel Padding Range Limit is not written: the limit ({} as a real value) is no value that "
						"the written samples can hold",
				limit),
			TagProxy(DCM_PixelPaddingRangeLimit));
}

void IOD::saveEmptyUnlessPresent(std::initializer_list<DcmTagKey> tags)
{
	for (DcmTagKey const& tag : tags)
		if (!m_dataset.tagExists(tag))
			m_dataset.insertEmptyElement(tag);
}

bool IOD::wantsBitplane(SharedImageSet const& set)
{
	bool bitplane = false;
	set.properties().param("interpretAsBitplane", bitplane);
	return bitplane;
}

std::int64_t IOD::framesInPixelData(ImageDescriptor const& descriptor)
{
	std::int64_t const encapsulated = framesInEncapsulatedPixelData(m_dataset);
	return encapsulated >= 0 ? encapsulated : m_imagePixel.framesInPixelData(descriptor);
}

int IOD::capFrameCount(int declared, ImageDescriptor const& descriptor)
{
	// Number of Frames comes from the file: never describe more frames than the Pixel Data holds, so that a
	// bad value cannot make the loader allocate what the file merely claims.
	std::int64_t const present = framesInPixelData(descriptor);
	if (present >= declared)
		return describedWithinBytes(declared);
	if (present <= 0)
	{
		// Float samples (a parametric map, for one) come in their own attributes, which the images this loader
		// makes cannot carry: say so rather than call the image incomplete.
		for (DcmTagKey const& floatData : {DCM_FloatPixelData, DCM_DoubleFloatPixelData})
			if (!m_dataset.tagExists(DCM_PixelData) && m_dataset.tagExists(floatData))
			{
				registerError(Error::UnsupportedFeature, Error::Failure,
					fmt::format("{} is not supported: images of float samples are not loaded. Nothing is loaded.",
						floatData == DCM_FloatPixelData ? "Float Pixel Data" : "Double Float Pixel Data"),
					TagProxy(floatData));
				return 0;
			}
		registerError(Error::InvalidValue, Error::Failure,
			"Pixel Data does not hold a complete frame. Nothing is loaded.", TagProxy(DCM_PixelData));
		return 0;
	}
	registerError(Error::InvalidValue, Error::Warning,
		fmt::format("Number of Frames ({}) exceeds the {} frames that Pixel Data holds. Only these frames are loaded.",
			declared, present),
		TagProxy(DCM_NumberOfFrames));
	return describedWithinBytes(static_cast<int>(present));
}

int IOD::describedWithinBytes(int frames)
{
	// Every frame described costs a descriptor and a step of each pass over them, whatever its size: frames of a
	// few bits each would cost many times the bytes that brought them.
	std::uint64_t const bytes = payingBytes();
	std::uint64_t const allowed = std::max<std::uint64_t>(1, framesDescribedFor(bytes, m_frameSlack));
	if (frames <= 0 || std::uint64_t(frames) <= allowed)
		return frames;
	registerError(Error::DataNotCreated, Error::Failure,
		fmt::format("{}/{} frames of {} are not loaded: {} allow at most {} frames{}", frames - allowed, frames,
			m_sourceName.empty() ? std::string("the dataset") : m_sourceName,
			namedBytes(bytes, datasetBytes(), ArrivedDataset::decodedFrom(m_dataset)), allowed,
			m_frameSlack < slackFramesDescribed ? " beside the other datasets of the load" : ""),
		TagProxy(DCM_NumberOfFrames));
	return static_cast<int>(allowed);
}

// ---------------------------------------------------------------------------------------------------------
// MultiFrameImageIOD

MultiFrameImageIOD::MultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: IOD(dataset, sopClassUid)
	, m_pixelSpacingCalibration(*this, Module::Conditional, false)
	, m_modalityLut(*this, Module::Conditional, false)
{}

MultiFrameImageIOD::~MultiFrameImageIOD() = default;

int MultiFrameImageIOD::frameCount(ImageDescriptor const& descriptor)
{
	int count = 1;
	if (m_numberOfFrames.exists())
	{
		if (m_numberOfFrames.isValid())
			count = m_numberOfFrames.value(1);
		else
			registerError(Error::InvalidValue, Error::Warning,
				"Number of Frames is invalid. Only the first frame will be loaded. Potential additional frames are ignored.",
				TagProxy(DCM_NumberOfFrames));
	}

	return capFrameCount(count, descriptor);
}

std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames()
{
	checkErrors();

	ImageDescriptor descriptor = m_imagePixel.loadDescriptor();
	m_modalityLut.load(descriptor);
	m_pixelSpacingCalibration.load(descriptor);
	if (!descriptor.isValid())
	{
		registerError(
			Error::InvalidValue, Error::Failure, "No valid ImageDescriptor could be derived from the dataset");
		return {};
	}

	int const count = frameCount(descriptor);
	// A secondary capture may carry the image plane of the image it was made from (we write it so).
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	bool hasPose = false;
	if (m_sopClassUid == UID_SecondaryCaptureImageStorage)
	{
		Element<std::vector<double>> position(
			m_dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Optional, false);
		Element<std::vector<double>> orientation(
			m_dataset, DcmTag(DCM_ImageOrientationPatient), ElementBase::Optional, false);
		position.setValidator([](std::vector<double> const& values) { return values.size() == 3; });
		orientation.setValidator([](std::vector<double> const& values) { return values.size() == 6; });
		hasPose = Utils::computeTransformation(position, orientation, descriptor, pose, this);
	}
	std::vector<FrameDescriptor> frames(static_cast<std::size_t>(count));
	for (int i = 0; i < count; ++i)
	{
		frames[i].iod = this;
		frames[i].frameIndex = i;
		frames[i].imageDescriptor = descriptor;
		frames[i].pose = pose;
		frames[i].hasPose = hasPose;
	}
	return frames;
}

int MultiFrameImageIOD::instanceNumberOf(FrameDescriptor const& frame)
{
	return frame.iod ? frame.iod->m_commonModule.m_instanceNumber.value(0) : 0;
}

std::vector<FrameDescriptor> MultiFrameImageIOD::sortedByInstanceNumber(std::vector<FrameDescriptor> const& frames)
{
	// Read each dataset's number once; frames with equal numbers (one multi-frame dataset) keep their order.
	std::unordered_map<IOD const*, int> numbers;
	std::vector<std::pair<int, std::size_t>> keys(frames.size());
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		auto it = numbers.find(frames[i].iod);
		if (it == numbers.end())
			it = numbers.emplace(frames[i].iod, instanceNumberOf(frames[i])).first;
		keys[i] = {it->second, i};
	}
	std::stable_sort(keys.begin(), keys.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
	std::vector<FrameDescriptor> sorted;
	sorted.reserve(frames.size());
	for (auto const& key : keys)
		sorted.push_back(frames[key.second]);
	return sorted;
}

FrameGroups MultiFrameImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	std::vector<FrameDescriptor> sorted = sortedByInstanceNumber(frames);
	// Slices that each carry their image plane, one per dataset (a series of secondary captures written from
	// a volume), become volumes as the slices of any cross-sectional series do.
	std::unordered_map<IOD const*, int> perDataset;
	bool positioned = sorted.size() > 1;
	for (FrameDescriptor const& frame : sorted)
		positioned = positioned && frame.hasPose && ++perDataset[frame.iod] == 1;
	if (positioned)
		return VolumeReconstruction::groupVolumes(sorted, this);
	// Frames of several images that state no place are images of their own, as they are on every road.
	if (sorted.size() > 1)
		VolumeReconstruction::recordFramesWithoutPosition(
			std::size_t(std::count_if(
				sorted.begin(), sorted.end(), [](FrameDescriptor const& frame) { return !frame.hasPose; })),
			sorted.size(), *this);
	FrameGroups groups;
	for (auto& frame : sorted)
		groups.push_back({std::move(frame)});
	return groups;
}

bool MultiFrameImageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
{
	if (!m_lutTable)
		m_lutTable = m_modalityLut.loadTable();
	ModalityLUT::Table const* const lut = m_lutTable->get();
	if (!lut || image.slices() <= 1)
	{
		if (!m_imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, pixelLayout(), pixelDataElement()))
			return false;
		return !lut || m_modalityLut.burnInLut(image, *lut);
	}

	// The LUT maps a whole image in place. In an image of several slices, the slices loaded before this one
	// already hold output values: map this frame on its own and copy it into its slice.
	// The shift starts from the frame's own value each time, so that the LUT's offset is applied once.
	ImageDescriptor sliceDescriptor = image.descriptor();
	sliceDescriptor.slices = 1;
	sliceDescriptor.shift = frame.imageDescriptor.shift;
	std::unique_ptr<MemImage> sliceImage = MemImage::create(sliceDescriptor);
	if (!sliceImage)
	{
		registerError(Error::UnexpectedFailure, Error::Failure, "Could not allocate image data");
		return false;
	}
	if (!m_imagePixel.copyAndConvertPixelData(*sliceImage, 0, frame.frameIndex, pixelLayout(), pixelDataElement()))
		return false;
	if (!m_modalityLut.burnInLut(*sliceImage, *lut))
		return false;
	int const target = slice >= 0 && slice < image.slices() ? slice : 0;
	std::uint64_t const sliceBytes = sliceDescriptor.byteSize();
	std::memcpy(static_cast<unsigned char*>(image.data()) + sliceBytes * static_cast<std::uint64_t>(target),
		sliceImage->data(), sliceBytes);
	image.setShift(sliceImage->shift());
	return true;
}

void MultiFrameImageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	IOD::loadFrameProperties(frame, set);
	if (!m_imagerSpacing)
		m_imagerSpacing = m_pixelSpacingCalibration.m_imagerPixelSpacing.isValid()
			? std::optional<Eigen::Vector2d>(m_pixelSpacingCalibration.m_imagerPixelSpacing.value())
			: std::nullopt;
	if (*m_imagerSpacing)
		set.properties().setParam("imagerSpacing", **m_imagerSpacing);
	if (!frame.hasPose)
		set.properties().setParam(withoutPlaneProperty, true);
	if (frame.imageIndex == 0 && frame.sliceIndex == 0)
	{
		m_modalityLut.loadRescaleType(set);
		Element<double> thickness(m_dataset, DcmTag(DCM_SliceThickness), ElementBase::Optional, false);
		if (thickness.value(0.0) > 0.0 && std::isfinite(thickness.value(0.0)))
			set.properties().setParam(sliceThicknessProperty, thickness.value(0.0));
		int const allocated = m_imagePixel.m_bitsAllocated.value(0);
		int const stored = m_imagePixel.m_bitsStored.value(0);
		if (stored > 0 && stored < allocated)
			set.properties().setParam(bitsStoredProperty, stored);
		for (auto const& [tag, property] : carriedAcquisitionProperties)
		{
			OFString value;
			if (Utils::findAndGetValuesText(m_dataset, tag, value).good() && !value.empty())
				set.properties().setParam(property, std::string(value.c_str()));
		}
	}
}

MultiFrameImageIOD::SliceMeasures MultiFrameImageIOD::sliceMeasures(
	SharedImageSet const& set, ImageDescriptor const& descriptor)
{
	SliceMeasures measures;
	double const z = descriptor.spacing.z();
	bool const metric = descriptor.isMetric && z > 0.0 && std::isfinite(z);
	double loaded = 0.0;
	bool const thicknessLoaded =
		set.properties().param(sliceThicknessProperty, loaded) && loaded > 0.0 && std::isfinite(loaded);
	if (metric && descriptor.slices > 1)
		measures.spacing = z;
	else if (metric)
	{
		// A single slice's spacing is what its load took: Spacing Between Slices, else Slice Thickness, else
		// 1 mm. It is stated wherever a reload would not find it from the thickness alone.
		double const implied = thicknessLoaded ? loaded : 1.0;
		if (std::abs(z - implied) > 1e-9 * std::max(z, implied))
			measures.spacing = z;
	}
	measures.thickness = thicknessLoaded ? loaded : measures.spacing;
	return measures;
}

void MultiFrameImageIOD::save(SharedImageSet& set, int image, int slice)
{
	IOD::save(set, image, slice);
	MemImage const* mem = image >= 0 ? set.mem(image) : nullptr;
	if (!mem)
	{
		registerError(Error::DataNotCreated, Error::Failure, "Failed to retrieve MemImage");
		return;
	}
	ImageDescriptor const& descriptor = mem->descriptor();
	m_pixelSpacingCalibration.save(descriptor, std::string());
	m_modalityLut.save(descriptor);
	saveStoredBits(set, *mem, slice);
	saveSampleValues(set, {{mem, slice, 1, descriptor, 0}});
	// Manufacturer is Type 2 in every storage class written here; the equipment extension fills it in.
	saveEmptyUnlessPresent({DCM_Manufacturer});

	bool const secondaryCapture = m_sopClassUid == UID_SecondaryCaptureImageStorage;
	bool const radiography = m_sopClassUid == UID_ComputedRadiographyImageStorage;
	// A rescale states its unit in both classes: the one loaded with the set, else what the modality implies.
	if ((secondaryCapture || radiography) && m_modalityLut.m_rescaleIntercept.exists())
	{
		std::string type;
		if (auto const* mapping = set.components().get<RealWorldMappingDataComponent>())
			type = mapping->rescaleType();
		if (type.empty())
			type = set.modality() == Data::Modality::CT ? SecondaryCapture::hounsfieldUnits
														: SecondaryCapture::unspecifiedUnits;
		m_modalityLut.m_rescaleType.setValue(type);
	}
	// How the radiograph was taken is not known from the set: Type 2 attributes of the series stay empty.
	if (radiography)
		saveEmptyUnlessPresent({DCM_BodyPartExamined, DCM_ViewPosition});
	// CT and MR images get an Image Type of three values from the volumetric writer.
	if (m_sopClassUid != UID_CTImageStorage && m_sopClassUid != UID_MRImageStorage &&
		!m_commonModule.m_imageType.exists())
		m_commonModule.m_imageType.setValue(
			std::vector<std::string>{SecondaryCapture::derivedImage, SecondaryCapture::secondaryImage});

	if (secondaryCapture)
	{
		if (!m_dataset.tagExists(DCM_ConversionType))
			m_dataset.putAndInsertString(DCM_ConversionType, SecondaryCapture::workstationConversion);
		// The slice keeps where it lies: its image plane, written as an extension of the storage class (only
		// where it is known: a calibrated spacing alone places nothing).
		bool withoutPlane = false;
		set.properties().param(withoutPlaneProperty, withoutPlane);
		if (descriptor.isMetric && !withoutPlane)
		{
			Element<std::vector<double>> position(
				m_dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Optional, false);
			Element<std::vector<double>> orientation(
				m_dataset, DcmTag(DCM_ImageOrientationPatient), ElementBase::Optional, false);
			if (Utils::saveTransformation(position, orientation, descriptor, poseOfImage(set, image), slice))
				if (double const thickness = sliceMeasures(set, descriptor).thickness; thickness > 0.0)
					Element<double>(m_dataset, DcmTag(DCM_SliceThickness), ElementBase::Optional, false)
						.setValue(thickness);
		}
	}
	// The other classes want Patient Orientation also where the plane is written as an extension; CT and MR
	// images have theirs in Image Orientation (Patient).
	if (m_sopClassUid != UID_CTImageStorage && m_sopClassUid != UID_MRImageStorage)
		saveEmptyUnlessPresent({DCM_PatientOrientation});
}

void MultiFrameImageIOD::saveStoredBits(SharedImageSet const& set, MemImage const& image, int slice)
{
	int bits = 0;
	if (!set.properties().param(bitsStoredProperty, bits) || bits <= 0 || bits >= m_imagePixel.m_bitsAllocated.value(0))
		return;
	// CT images store 12 bits at least.
	if (m_sopClassUid == UID_CTImageStorage && m_imagePixel.m_bitsAllocated.value(0) == 16)
		bits = std::max(bits, 12);
	if (!sliceFitsBits(image, slice, bits))
		return;
	m_imagePixel.m_bitsStored.setValue(bits);
	m_imagePixel.m_highBit.setValue(bits - 1);
}

void MultiFrameImageIOD::savePixelData(SharedImageSet& set, int image, int slice)
{
	MemImage const* mem = image >= 0 ? set.mem(image) : nullptr;
	if (!mem)
	{
		registerError(Error::DataNotCreated, Error::Failure, "Failed to retrieve MemImage");
		return;
	}
	ImageDescriptor const frame(mem->pixelType(), mem->width(), mem->height(), 1, mem->channels());
	// The description written by save() and the bytes stored here agree: 1-bit frames exactly when the set
	// asks for bit planes and the image is unsigned 8-bit (the only type that can be described so).
	bool const bitplane = wantsBitplane(set) && frame.pixelType == PixelType::UInt8;
	if (!bitplane)
	{
		ImageDescriptor const& copy = m_imageCopy ? m_imageCopy->descriptor() : frame;
		bool const sameLayout = m_imageCopy && copy.pixelType == mem->pixelType() && copy.width == mem->width() &&
			copy.height == mem->height() && copy.slices == mem->descriptor().slices && copy.channels == mem->channels();
		std::shared_ptr<MemImage> const& shared = sameLayout ? m_imageCopy : nullptr;
		if (!m_imagePixel.storeSingleFramePixelData(*mem, slice, shared))
			registerError(Error::DataNotCreated, Error::Failure,
				fmt::format("Failed to create pixel data for SharedImage {} and slice {}", image, slice));
		return;
	}
	if (m_imagePixel.createPixelData(frame, 1, bitplane))
		m_imagePixel.convertAndStorePixelData(*mem, slice, 0, bitplane);
	else
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Failed to create pixel data for SharedImage {} and slice {}", image, slice));
}

} // namespace Vexaluma::Dicom
