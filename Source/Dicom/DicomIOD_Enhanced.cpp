#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include "Dicom/DicomHeldSequence.h"

#include "Dicom/DicomIOD_SecondaryCapture.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>

namespace Vexaluma::Dicom {

namespace {

// The shared functional group is optional only for the multi-frame secondary capture classes.
ElementBase::Type sharedGroupRequirement(std::string const& sopClassUid)
{
	bool const secondaryCapture = sopClassUid == UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage ||
		sopClassUid == UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage ||
		sopClassUid == UID_MultiframeTrueColorSecondaryCaptureImageStorage;
	return secondaryCapture ? ElementBase::Optional : ElementBase::Mandatory;
}

// SOP Class UID of the dataset that holds the item; empty when it cannot be read. Read without the
// accessors, so that nothing in the dataset is converted.
std::string sopClassOfDataset(DcmItem& item)
{
	DcmDataset* dataset = getDataset(item, 0);
	OFString uid;
	if (!dataset || dataset->findAndGetOFString(DCM_SOPClassUID, uid).bad())
		return {};
	return std::string(uid.c_str());
}

// Number of items of the Dimension Index Sequence of the dataset that holds the item (0 when absent).
std::size_t dimensionCount(DcmItem& item)
{
	DcmDataset* dataset = getDataset(item, 0);
	DcmSequenceOfItems* sequence = nullptr;
	if (!dataset || dataset->findAndGetSequence(DCM_DimensionIndexSequence, sequence, false).bad() || !sequence)
		return 0;
	return sequence->card();
}

std::string tagText(DcmTagKey const& key)
{
	return std::string(key.toString().c_str()) + " " + DcmTag(key).getTagName();
}

// The word secondary capture class admits unsigned samples only: signed samples (8-bit ones widened to 16
// bits) are stored with half the 16-bit range added (the sign bit flipped), and the rescale, wherever it is
// stated, takes it off again.
constexpr double signedWordOffset = 32768.0;

bool storesSignedWithOffset(std::string const& sopClassUid, int pixelType)
{
	return sopClassUid == UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage &&
		(pixelType == PixelType::Int16 || pixelType == PixelType::Int8);
}

// The word class takes 16-bit words only: bytes of either sign (those the byte class cannot rescale) are widened.
bool widensBytes(std::string const& sopClassUid, int pixelType)
{
	return sopClassUid == UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage &&
		(pixelType == PixelType::UInt8 || pixelType == PixelType::Int8);
}

// The descriptor whose rescale describes the stored samples (real = stored / scale - shift).
ImageDescriptor storedDescriptor(std::string const& sopClassUid, ImageDescriptor descriptor)
{
	if (storesSignedWithOffset(sopClassUid, descriptor.pixelType) && descriptor.scale != 0.0)
		descriptor.shift += signedWordOffset / descriptor.scale;
	return descriptor;
}

// Sum of the slice counts of the set's images.
std::int64_t totalSlices(SharedImageSet const& set)
{
	std::int64_t total = 0;
	for (int i = 0; i < set.size(); ++i)
		if (SharedImage const* image = set.get(i))
			total += std::max(0, image->descriptor().slices);
	return total;
}

// The images of the set share `property` with image 0.
template <typename Property>
bool sameForAllImages(SharedImageSet const& set, Property const& property)
{
	SharedImage const* first = set.get(0);
	for (int i = 1; first && i < set.size(); ++i)
		if (SharedImage const* image = set.get(i);
			image && !(property(image->descriptor()) == property(first->descriptor())))
			return false;
	return true;
}

// What a written Enhanced CT or MR object says about itself. The writer cannot tell whether the set's pixels
// are those of an acquisition (they may have been resampled, filtered or computed), so the object is marked as
// derived: the acquisition macros, which only original frames need, are left to the objects a scanner makes.
struct ImageDescription
{
	char const* frameTypeSequence;
	char const* imageType;
};

// The image description of the Enhanced CT and MR classes; none for the other classes of this writer.
std::optional<ImageDescription> imageDescriptionOf(std::string const& sopClassUid)
{
	if (sopClassUid == UID_EnhancedCTImageStorage)
		return ImageDescription{"CT", "DERIVED\\PRIMARY\\VOLUME\\NONE"};
	if (sopClassUid == UID_EnhancedMRImageStorage)
		return ImageDescription{"MR", "DERIVED\\PRIMARY\\VOLUME\\NONE"};
	return std::nullopt;
}

constexpr char const* kMonochromePresentation = "MONOCHROME";
constexpr char const* kColorPresentation = "TRUE_COLOR";
constexpr char const* kVolumetricProperties = "VOLUME";
constexpr char const* kNoVolumeCalculation = "NONE";
constexpr char const* kUnknownContrast = "UNKNOWN";

// The first item of the sub-sequence `sequence` of `item`, created when missing; null when it cannot be.
DcmItem* firstItemOf(DcmItem& item, DcmTagKey const& sequence)
{
	DcmItem* first = nullptr;
	return item.findOrCreateSequenceItem(sequence, first, 0).good() ? first : nullptr;
}

// A text attribute of the item itself (not of its sequences); empty when absent.
std::string textOf(DcmItem& item, DcmTagKey const& tag)
{
	OFString value;
	if (Utils::findAndGetValuesText(item, tag, value, false).bad())
		return {};
	return std::string(value.c_str());
}

// The attribute in the item, else in the first item of one of its standard sequences (a functional group item
// keeps the MR pulse sequence attributes in such sub-sequences); empty when absent.
std::string textInGroup(DcmItem* group, DcmTagKey const& tag)
{
	if (!group)
		return {};
	if (std::string value = textOf(*group, tag); !value.empty())
		return value;
	for (DcmElement* element : elementsOf(*group))
	{
		auto* sequence = dynamic_cast<DcmSequenceOfItems*>(element);
		if (!sequence || sequence->getTag().isPrivate() || sequence->card() == 0)
			continue;
		// A held sequence gives its first item parsed on its own; the rest stay held.
		auto* held = dynamic_cast<HeldSequence*>(sequence);
		std::unique_ptr<DcmItem> const parsed = held && held->held() ? held->parseItem(0) : nullptr;
		DcmItem* first = parsed ? parsed.get() : sequence->getItem(0);
		if (std::string value = first ? textOf(*first, tag) : std::string(); !value.empty())
			return value;
	}
	return {};
}

// Scanning Sequence and Sequence Variant of an enhanced MR source, which states its pulse sequence by the
// attributes of the MR Pulse Sequence module (at the top level or in the functional groups) instead.
std::pair<std::string, std::string> describePulseSequence(std::function<std::string(DcmTagKey const&)> const& find)
{
	std::vector<std::string> scanning;
	std::string const echo = find(DCM_EchoPulseSequence);
	if (echo == "SPIN" || echo == "BOTH")
		scanning.push_back("SE");
	if (echo == "GRADIENT" || echo == "BOTH")
		scanning.push_back("GR");
	if (find(DCM_InversionRecovery) == "YES")
		scanning.push_back("IR");
	if (find(DCM_EchoPlanarPulseSequence) == "YES")
		scanning.push_back("EP");
	if (scanning.empty())
		return {};

	std::vector<std::string> variant;
	auto const present = [&](DcmTagKey const& tag, std::initializer_list<char const*> absentValues) {
		std::string const value = find(tag);
		return !value.empty() &&
			std::none_of(absentValues.begin(), absentValues.end(), [&](char const* no) { return value == no; });
	};
	if (present(DCM_SegmentedKSpaceTraversal, {"SINGLE"}))
		variant.push_back("SK");
	if (present(DCM_MagnetizationTransfer, {"NONE"}))
		variant.push_back("MTC");
	std::string const steadyState = find(DCM_SteadyStatePulseSequence);
	if (steadyState == "TIME_REVERSED")
		variant.push_back("TRSS");
	else if (!steadyState.empty() && steadyState != "NONE")
		variant.push_back("SS");
	if (present(DCM_Spoiling, {"NONE"}))
		variant.push_back("SP");
	if (present(DCM_T2Preparation, {"NO"}))
		variant.push_back("MP");
	if (present(DCM_OversamplingPhase, {"NONE"}))
		variant.push_back("OSP");
	if (variant.empty())
		variant.push_back("NONE");

	auto const joined = [](std::vector<std::string> const& values) {
		std::string text;
		for (std::string const& value : values)
			text += (text.empty() ? "" : "\\") + value;
		return text;
	};
	return {joined(scanning), joined(variant)};
}

// The MR modifiers that an image's Scan Options state, with the enhanced objects' terms; where the options
// say nothing of a modifier, it was not used. Flow compensation names its axes only in some writers' own
// terms; without them its direction is unknown and stays out.
struct MrModifiers
{
	std::string flowCompensation = "NONE";
	std::string flowCompensationDirection;
	std::string spatialPresaturation = "NONE";
	std::string partialFourierDirection; ///< empty: no partial Fourier
};

MrModifiers mrModifiersOf(std::vector<std::string> const& scanOptions)
{
	MrModifiers modifiers;
	bool flowSlice = false;
	bool flowFrequency = false;
	bool partialPhase = false;
	bool partialFrequency = false;
	for (std::string const& option : scanOptions)
	{
		if (option == "FC" || option.rfind("FC_", 0) == 0)
			modifiers.flowCompensation = "OTHER";
		flowSlice = flowSlice || option == "FC_SLICE_AX_GEMS";
		flowFrequency = flowFrequency || option == "FC_FREQ_AX_GEMS";
		partialPhase = partialPhase || option == "PFP";
		partialFrequency = partialFrequency || option == "PFF";
		if (option == "SP" || option.rfind("SAT", 0) == 0)
			modifiers.spatialPresaturation = "SLAB";
	}
	if (flowSlice || flowFrequency)
		modifiers.flowCompensationDirection = flowSlice && flowFrequency ? "SLICE_AND_FREQ"
			: flowSlice                                                  ? "SLICE_SELECT"
																		 : "FREQUENCY";
	if (partialPhase || partialFrequency)
		modifiers.partialFourierDirection = partialPhase && partialFrequency ? "COMBINATION"
			: partialPhase                                                   ? "PHASE"
																			 : "FREQUENCY";
	return modifiers;
}

} // namespace

// ---- Items ------------------------------------------------------------------------------------------------

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FrameContentSequenceItem::FrameContentSequenceItem(
	DcmItem& item, bool)
	: SequenceItem(item)
	, m_dimensionIndexValues(*this, DCM_DimensionIndexValues, ElementBase::Optional, false)
{
	DcmItem* const bound = &item;
	m_dimensionIndexValues.setCondition([bound] { return dimensionCount(*bound) > 0; });
	m_dimensionIndexValues.setValidator(
		[bound](std::vector<int> const& values) { return values.size() == dimensionCount(*bound); });
}

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FrameContentSequenceItem::~FrameContentSequenceItem() = default;

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::SegmentIdentificationSequenceItem::SegmentIdentificationSequenceItem(
	DcmItem& item, bool)
	: SequenceItem(item)
	, m_referencedSegmentNumber(*this, DCM_ReferencedSegmentNumber, ElementBase::Mandatory, false)
{}

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::SegmentIdentificationSequenceItem::
	~SegmentIdentificationSequenceItem() = default;

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::FunctionalGroupMacro(DcmItem& item, bool bindSubSequences)
	: SequenceItem(item)
	, m_pixelSpacingCalibration(*this, Module::Mandatory, true)
	, m_modalityLut(*this, Module::Conditional, true)
	, m_imagePlane(*this, Module::Mandatory, true)
	, m_temporalPositionIndex(*this, DCM_TemporalPositionIndex, ElementBase::Optional, true)
	, m_segmentIdentificationSequence(*this, DCM_SegmentIdentificationSequence, ElementBase::Optional)
	, m_frameContentSequence(*this, DCM_FrameContentSequence, ElementBase::Optional)
{
	if (bindSubSequences)
	{
		Utils::assignToSequence(item, m_pixelSpacingCalibration, DCM_PixelMeasuresSequence, this);
		Utils::assignToSequence(item, m_modalityLut, DCM_PixelValueTransformationSequence, this);
		DcmItem* position = nullptr;
		if (item.findOrCreateSequenceItem(DCM_PlanePositionSequence, position, 0).good() && position)
			m_imagePlane.m_imagePositionPatient.setTargetSequence(position);
		DcmItem* orientation = nullptr;
		if (item.findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0).good() && orientation)
			m_imagePlane.m_imageOrientationPatient.setTargetSequence(orientation);
	}

	bool const segmentation = sopClassOfDataset(item) == UID_SegmentationStorage;
	m_segmentIdentificationSequence.setCondition([segmentation] { return segmentation; });
	m_frameContentSequence.setCondition([segmentation] { return segmentation; });
}

EnhancedMultiFrameImageIOD::FunctionalGroupMacro::~FunctionalGroupMacro() = default;

EnhancedMultiFrameImageIOD::DimensionIndexSequenceItem::DimensionIndexSequenceItem(DcmItem& item, bool)
	: SequenceItem(item)
	, m_dimensionOrganizationUid(*this, DCM_DimensionOrganizationUID, ElementBase::Mandatory, false)
	, m_dimensionIndexPointer(*this, DCM_DimensionIndexPointer, ElementBase::Mandatory, false)
	, m_functionalGroupPointer(*this, DCM_FunctionalGroupPointer, ElementBase::Optional, false)
	, m_dimensionDescriptionLabel(*this, DCM_DimensionDescriptionLabel, ElementBase::Optional, false)
{}

EnhancedMultiFrameImageIOD::DimensionIndexSequenceItem::~DimensionIndexSequenceItem() = default;

// ---- The IOD ------------------------------------------------------------------------------------------------

EnhancedMultiFrameImageIOD::EnhancedMultiFrameImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: IOD(dataset, sopClassUid)
	, m_sharedFunctionalGroups(*this, DCM_SharedFunctionalGroupsSequence, sharedGroupRequirement(sopClassUid))
	, m_perFrameFunctionalGroups(*this, DCM_PerFrameFunctionalGroupsSequence, ElementBase::Optional)
	, m_dimensionIndexSequence(*this, DCM_DimensionIndexSequence, ElementBase::Optional)
	, m_pixelSpacingCalibration(*this, Module::Optional, false)
	, m_modalityLut(*this, Module::Optional, false)
	, m_sliceThickness(*this, DCM_SliceThickness, ElementBase::Optional, true)
	, m_spacingBetweenSlices(*this, DCM_SpacingBetweenSlices, ElementBase::Optional, true)
{
	m_numberOfFrames.setCondition([] { return true; });
	auto const forward = [this](Error const& error) { registerError(error); };
	m_sharedFunctionalGroups.registerErrorHandler(forward);
	m_perFrameFunctionalGroups.registerErrorHandler(forward);
	m_dimensionIndexSequence.registerErrorHandler(forward);
}

EnhancedMultiFrameImageIOD::~EnhancedMultiFrameImageIOD() = default;

std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames()
{
	checkErrors();
	if (!m_numberOfFrames.isValid())
		return {};

	ImageDescriptor descriptor = m_imagePixel.loadDescriptor();
	int const declared = m_numberOfFrames.value();
	std::size_t const perFrameItems = m_perFrameFunctionalGroups.size();
	if (perFrameItems > 0 && perFrameItems < std::size_t(declared))
	{
		registerError(Error::InvalidValue, Error::Failure,
			fmt::format(
				"the per-frame functional group sequence does not contain enough items  ({} found {} required): {}",
				perFrameItems, declared, tagText(DCM_PerFrameFunctionalGroupsSequence)),
			TagProxy(DCM_PerFrameFunctionalGroupsSequence));
		return {};
	}
	int const frameCount = capFrameCount(declared, descriptor);

	FunctionalGroupMacro const* shared = m_sharedFunctionalGroups.empty() ? nullptr : &m_sharedFunctionalGroups[0];
	if (shared)
	{
		shared->m_pixelSpacingCalibration.load(descriptor);
		shared->m_modalityLut.load(descriptor);
	}
	else
	{
		bool const spacing = m_pixelSpacingCalibration.load(descriptor);
		bool const rescale = m_modalityLut.load(descriptor);
		if (spacing || rescale)
			registerError(Error::NonStandardData, Error::MinorWarning,
				"SharedFunctionalGroup is missing, using non-standard top-level items instead.");
	}

	std::vector<FrameDescriptor> frames;
	frames.reserve(std::size_t(frameCount));
	std::vector<std::vector<int>> dimensionValues;
	for (int n = 0; n < frameCount; ++n)
	{
		FrameDescriptor frame;
		frame.iod = this;
		frame.frameIndex = n;
		frame.imageDescriptor = descriptor;

		// A frame is placed only where the dataset states its position and orientation, in its own functional
		// groups or in the shared ones; Slice Thickness places nothing (the tiles of a slide have one, too). A
		// frame without them keeps an identity pose and no place: the grouping loads it as an image of its own.
		Element<std::vector<double>> const* position = nullptr;
		Element<std::vector<double>> const* orientation = nullptr;
		std::unique_ptr<FunctionalGroupMacro> const group =
			std::size_t(n) < perFrameItems ? m_perFrameFunctionalGroups.item(std::size_t(n)) : nullptr;
		if (group)
		{
			position = &group->m_imagePlane.m_imagePositionPatient;
			orientation = &group->m_imagePlane.m_imageOrientationPatient;
			group->m_pixelSpacingCalibration.load(frame.imageDescriptor);
			group->m_modalityLut.load(frame.imageDescriptor);
			if (!group->m_frameContentSequence.empty() &&
				group->m_frameContentSequence[0].m_dimensionIndexValues.isValid())
				dimensionValues.push_back(group->m_frameContentSequence[0].m_dimensionIndexValues.value());
		}
		if (shared)
		{
			if (!position || !position->isValid())
				position = &shared->m_imagePlane.m_imagePositionPatient;
			if (!orientation || !orientation->isValid())
				orientation = &shared->m_imagePlane.m_imageOrientationPatient;
		}
		if (position && orientation)
			frame.hasPose =
				Utils::computeTransformation(*position, *orientation, frame.imageDescriptor, frame.pose, this);
		if (frame.hasPose)
			frame.positionUnit = Utils::positionUnits(*position);
		else
			frame.pose = Eigen::Matrix4d::Identity();
		frames.push_back(std::move(frame));
	}

	sortByDimensionValues(frames, dimensionValues);
	return frames;
}

void EnhancedMultiFrameImageIOD::sortByDimensionValues(
	std::vector<FrameDescriptor>& frames, std::vector<std::vector<int>>& dimensionValues)
{
	if (dimensionValues.empty())
		return;
	std::size_t const dimensions = dimensionValues.front().size();
	for (auto const& values : dimensionValues)
	{
		if (values.size() != dimensions)
		{
			VEXALUMA_LOG(Log::Level::Error, "", "Dimension values differ in size!");
			return;
		}
	}
	if (dimensionValues.size() != frames.size())
	{
		VEXALUMA_LOG(Log::Level::Error, "", "Not all frames have dimension values!");
		return;
	}

	for (std::size_t i = 0; i < dimensionValues.size(); ++i)
		dimensionValues[i].push_back(int(i));
	// Stable passes from the last dimension to the first: lexicographic order, first dimension most significant.
	for (std::size_t k = dimensions; k-- > 0;)
		std::stable_sort(dimensionValues.begin(), dimensionValues.end(),
			[k](std::vector<int> const& a, std::vector<int> const& b) { return a[k] < b[k]; });

	std::vector<FrameDescriptor> sorted;
	sorted.reserve(frames.size());
	for (auto const& values : dimensionValues)
		sorted.push_back(frames[std::size_t(values.back())]);
	frames = std::move(sorted);
}

FrameGroups EnhancedMultiFrameImageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	return VolumeReconstruction::groupVolumes(frames, this);
}

bool EnhancedMultiFrameImageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
{
	return m_imagePixel.copyAndConvertPixelData(image, slice, frame.frameIndex, pixelLayout(), pixelDataElement());
}

void EnhancedMultiFrameImageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	IOD::loadFrameProperties(frame, set);
	// However metric its spacing, a frame whose groups state no place has none that a save could write.
	if (!frame.hasPose)
		set.properties().setParam(MultiFrameImageIOD::withoutPlaneProperty, true);
	if (frame.imageIndex != 0 || frame.sliceIndex != 0)
		return;
	m_modalityLut.loadRescaleType(set);
	// The thickness the frames were acquired with, which a written object states again (the spacing of the
	// volume comes from the frame positions).
	double thickness = 0.0;
	if (!m_sharedFunctionalGroups.empty())
		thickness = m_sharedFunctionalGroups[0].m_imagePlane.m_sliceThickness.value(0.0);
	if (!(thickness > 0.0) && frame.frameIndex >= 0)
		if (auto const group = m_perFrameFunctionalGroups.item(std::size_t(frame.frameIndex)))
			thickness = group->m_imagePlane.m_sliceThickness.value(0.0);
	if (thickness > 0.0 && std::isfinite(thickness))
		set.properties().setParam(MultiFrameImageIOD::sliceThicknessProperty, thickness);

	if (m_sopClassUid == UID_EnhancedMRImageStorage || m_sopClassUid == UID_LegacyConvertedEnhancedMRImageStorage)
		loadMrAcquisition(frame, set);
}

void EnhancedMultiFrameImageIOD::loadMrAcquisition(FrameDescriptor const& frame, SharedImageSet& set)
{
	DcmItem* shared = m_sharedFunctionalGroups.empty() ? nullptr : &m_sharedFunctionalGroups[0].dataset();
	std::shared_ptr<DcmItem> const perFrameItem =
		frame.frameIndex >= 0 ? m_perFrameFunctionalGroups.toolkitItem(std::size_t(frame.frameIndex)) : nullptr;
	DcmItem* const perFrame = perFrameItem.get();
	// A converted series keeps the attributes that have no functional group in its unassigned groups.
	auto const firstItem = [](DcmItem* item, DcmTagKey const& sequence) -> DcmItem* {
		DcmItem* first = nullptr;
		return item && item->findAndGetSequenceItem(sequence, first, 0).good() ? first : nullptr;
	};
	DcmItem* const places[] = {&m_dataset, firstItem(shared, DCM_UnassignedSharedConvertedAttributesSequence),
		firstItem(perFrame, DCM_UnassignedPerFrameConvertedAttributesSequence)};
	auto const carried = [&](DcmTagKey const& tag) {
		for (DcmItem* place : places)
			if (place)
				if (std::string value = textOf(*place, tag); !value.empty())
					return value;
		return std::string();
	};
	// An attribute of the enhanced form: at the top level, else in the shared, else in the frame's groups.
	auto const inGroups = [&](DcmTagKey const& tag) {
		for (DcmItem* group : {static_cast<DcmItem*>(&m_dataset), shared, perFrame})
			if (std::string value = textInGroup(group, tag); !value.empty())
				return value;
		return std::string();
	};
	std::string scanning = carried(DCM_ScanningSequence);
	std::string variant = carried(DCM_SequenceVariant);
	if (scanning.empty() || variant.empty())
	{
		auto const pulse = describePulseSequence(inGroups);
		if (scanning.empty())
			scanning = pulse.first;
		if (variant.empty())
			variant = pulse.second;
	}
	std::string inversion = carried(DCM_InversionTime);
	if (inversion.empty())
		inversion = inGroups(DCM_InversionTimes);
	inversion = inversion.substr(0, inversion.find('\\'));
	auto const& properties = MultiFrameImageIOD::carriedAcquisitionProperties;
	if (!scanning.empty())
		set.properties().setParam(properties[0].second, scanning);
	if (!variant.empty() && !scanning.empty())
		set.properties().setParam(properties[1].second, variant);
	if (!inversion.empty() && !scanning.empty())
		set.properties().setParam(properties[2].second, inversion);
	// Scan Options as the MR modifiers state them, where the source has no Scan Options of its own.
	std::string options = carried(DCM_ScanOptions);
	if (options.empty() && !scanning.empty())
	{
		std::vector<std::string> stated;
		if (std::string const flow = inGroups(DCM_FlowCompensation); !flow.empty() && flow != "NONE")
			stated.push_back("FC");
		if (inGroups(DCM_PartialFourier) == "YES")
		{
			std::string const direction = inGroups(DCM_PartialFourierDirection);
			if (direction == "PHASE" || direction == "COMBINATION")
				stated.push_back("PFP");
			if (direction == "FREQUENCY" || direction == "COMBINATION")
				stated.push_back("PFF");
		}
		if (inGroups(DCM_SpatialPresaturation) == "SLAB")
			stated.push_back("SP");
		for (std::string const& option : stated)
			options += (options.empty() ? "" : "\\") + option;
	}
	if (!options.empty() && !scanning.empty())
		set.properties().setParam(properties[3].second, options);
}

void EnhancedMultiFrameImageIOD::checkErrors() const
{
	if (m_sharedFunctionalGroups.isMandatory() && m_sharedFunctionalGroups.size() != 1)
		registerError(Error::MissingAttribute, Error::Warning,
			fmt::format("The shared functional group sequence must have a single item  ({} found): {}",
				m_sharedFunctionalGroups.size(), tagText(DCM_SharedFunctionalGroupsSequence)),
			TagProxy(DCM_SharedFunctionalGroupsSequence));
	IOD::checkErrors();
}

void EnhancedMultiFrameImageIOD::save(SharedImageSet& set, int image, int slice)
{
	MemImage const* mem = image >= 0 ? set.mem(image) : nullptr;
	if (!mem)
	{
		registerError(Error::UnexpectedFailure, Error::Failure, "Failed to retrieve MemImage");
		return;
	}

	if (image == 0 && slice == 0)
	{
		// Every frame is stored with the layout of image 0: images of another size or pixel type would land
		// misaligned in Pixel Data.
		m_writable = true;
		for (int i = 1; i < set.size(); ++i)
		{
			MemImage const* other = set.mem(i);
			if (other &&
				(other->pixelType() != mem->pixelType() || other->width() != mem->width() ||
					other->height() != mem->height() || other->channels() != mem->channels()))
				m_writable = false;
		}
		if (!m_writable)
		{
			registerError(Error::NotExportable, Error::Failure,
				"The images of the set differ in size or pixel type and cannot be written as one enhanced multi-frame dataset");
			return;
		}

		IOD::save(set, 0, 0);
		if (storesSignedWithOffset(m_sopClassUid, mem->pixelType()) || widensBytes(m_sopClassUid, mem->pixelType()))
		{
			m_imagePixel.m_pixelRepresentation.setValue(false);
			m_imagePixel.m_bitsAllocated.setValue(16);
			m_imagePixel.m_bitsStored.setValue(16);
			m_imagePixel.m_highBit.setValue(15);
		}
		std::int64_t const frames = std::min<std::int64_t>(totalSlices(set), std::numeric_limits<int>::max());
		m_numberOfFrames.setValue(int(frames));
		std::vector<WrittenSamples> written;
		for (int i = 0; i < set.size(); ++i)
			if (MemImage const* each = set.mem(i))
				written.push_back({each, 0, each->descriptor().slices, storedDescriptor(m_sopClassUid, each->descriptor()),
					storesSignedWithOffset(m_sopClassUid, each->pixelType()) ? std::int64_t(signedWordOffset) : 0});
		saveSampleValues(set, written);
		// Spacing and rescale go once into the shared group when every image has the same, else into each frame.
		m_sharedMeasures = sameForAllImages(set, [](ImageDescriptor const& d) {
			return std::make_tuple(d.isMetric, d.spacing.x(), d.spacing.y(), d.isMetric ? d.spacing.z() : 0.0);
		});
		m_sharedRescale =
			sameForAllImages(set, [](ImageDescriptor const& d) { return std::make_pair(d.shift, d.scale); });
		FunctionalGroupMacro* shared = m_sharedFunctionalGroups.insertItem();
		if (m_sharedMeasures)
			saveMeasures(*shared, set, mem->descriptor());
		else
			shared->dataset().findAndDeleteElement(DCM_PixelMeasuresSequence, false, false);
		if (m_sharedRescale)
			saveRescale(*shared, set, storedDescriptor(m_sopClassUid, mem->descriptor()));
		else
			shared->dataset().findAndDeleteElement(DCM_PixelValueTransformationSequence, false, false);
		// The item's construction created them empty; the plane belongs to each frame.
		shared->dataset().findAndDeleteElement(DCM_PlanePositionSequence, false, false);
		shared->dataset().findAndDeleteElement(DCM_PlaneOrientationSequence, false, false);
		saveSecondaryCapture(storedDescriptor(m_sopClassUid, mem->descriptor()), int(frames));
		saveContent();
		saveImageDescription(*shared, *mem);
		if (m_sopClassUid == UID_EnhancedMRImageStorage)
			saveMrAcquisition(set, *shared);
		if (imageDescriptionOf(m_sopClassUid))
			saveDimensions();
	}
	if (!m_writable)
		return;

	try
	{
		std::unique_ptr<FunctionalGroupMacro> const item = m_perFrameFunctionalGroups.insertItem();
		ImageDescriptor const& descriptor = mem->descriptor();
		ImagePlane& plane = item->m_imagePlane;
		if (!Utils::saveTransformation(plane.m_imagePositionPatient, plane.m_imageOrientationPatient, descriptor,
				poseOfImage(set, image), slice))
			registerError(Error::UnsupportedFeature, Error::Warning,
				"Can not write ImagePlane module: Non-rigid transformation matrix unsupported in DICOM.");
		if (m_sharedMeasures)
			item->dataset().findAndDeleteElement(DCM_PixelMeasuresSequence, false, false);
		else
			saveMeasures(*item, set, descriptor);
		if (m_sharedRescale)
			item->dataset().findAndDeleteElement(DCM_PixelValueTransformationSequence, false, false);
		else
			saveRescale(*item, set, storedDescriptor(m_sopClassUid, descriptor));
		if (imageDescriptionOf(m_sopClassUid))
			saveFrameContent(*item, image, slice);
	}
	catch (value_error const&)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Could not create perFrameSequence item for SharedImage {} and slice {}", image, slice),
			TagProxy(DCM_PerFrameFunctionalGroupsSequence));
	}
}

void EnhancedMultiFrameImageIOD::saveMeasures(
	FunctionalGroupMacro& group, SharedImageSet const& set, ImageDescriptor const& descriptor)
{
	group.m_pixelSpacingCalibration.save(descriptor, std::string());
	// Slice Thickness and Spacing Between Slices belong with the pixel spacing in the Pixel Measures item, not
	// in the functional group item.
	MultiFrameImageIOD::SliceMeasures const measures = MultiFrameImageIOD::sliceMeasures(set, descriptor);
	if (measures.thickness <= 0.0 && measures.spacing <= 0.0)
		return;
	DcmItem* pixelMeasures = firstItemOf(group.dataset(), DCM_PixelMeasuresSequence);
	if (!pixelMeasures)
		return;
	ImagePlane& plane = group.m_imagePlane;
	if (measures.thickness > 0.0)
	{
		plane.m_sliceThickness.setTargetSequence(pixelMeasures);
		plane.m_sliceThickness.setValue(measures.thickness);
	}
	if (measures.spacing > 0.0)
	{
		plane.m_spacingBetweenSlices.setTargetSequence(pixelMeasures);
		plane.m_spacingBetweenSlices.setValue(measures.spacing);
	}
}

void EnhancedMultiFrameImageIOD::saveRescale(
	FunctionalGroupMacro& group, SharedImageSet const& set, ImageDescriptor const& descriptor)
{
	group.m_modalityLut.save(descriptor);
	if (!imageDescriptionOf(m_sopClassUid))
		return;
	// The type loaded with the set, else what the modality implies: CT values are Hounsfield units.
	std::string type;
	if (auto const* mapping = set.components().get<RealWorldMappingDataComponent>())
		type = mapping->rescaleType();
	if (type.empty())
		type = m_sopClassUid == UID_EnhancedCTImageStorage ? SecondaryCapture::hounsfieldUnits
														   : SecondaryCapture::unspecifiedUnits;
	group.m_modalityLut.m_rescaleType.setValue(type);
}

void EnhancedMultiFrameImageIOD::saveImageDescription(FunctionalGroupMacro& shared, MemImage const& image)
{
	std::optional<ImageDescription> const description = imageDescriptionOf(m_sopClassUid);
	if (!description)
		return;
	bool const mr = m_sopClassUid == UID_EnhancedMRImageStorage;
	char const* const presentation = image.channels() == 1 ? kMonochromePresentation : kColorPresentation;

	// The same description for the image and, as the frame type, for every frame.
	auto const describe = [&](DcmItem& item, DcmTagKey const& type) {
		item.putAndInsertOFStringArray(type, description->imageType);
		item.putAndInsertString(DCM_PixelPresentation, presentation);
		item.putAndInsertString(DCM_VolumetricProperties, kVolumetricProperties);
		item.putAndInsertString(DCM_VolumeBasedCalculationTechnique, kNoVolumeCalculation);
		if (mr)
			item.putAndInsertString(DCM_AcquisitionContrast, kUnknownContrast);
	};
	describe(m_dataset, DCM_ImageType);
	if (DcmItem* frameType =
			firstItemOf(shared.dataset(), mr ? DCM_MRImageFrameTypeSequence : DCM_CTImageFrameTypeSequence))
		describe(*frameType, DCM_FrameType);

	if (image.channels() == 1)
		m_dataset.putAndInsertString(DCM_PresentationLUTShape, SecondaryCapture::identityPresentation);
	// The acquisition context is unknown: an empty sequence.
	m_dataset.insertEmptyElement(DCM_AcquisitionContextSequence);
}

void EnhancedMultiFrameImageIOD::saveMrAcquisition(SharedImageSet const& set, FunctionalGroupMacro& shared)
{
	auto const& carried = MultiFrameImageIOD::carriedAcquisitionProperties;
	auto const values = [&](std::size_t index) {
		std::string text;
		set.properties().param(carried[index].second, text);
		std::vector<std::string> split;
		for (std::size_t start = 0; start <= text.size();)
		{
			std::size_t const end = std::min(text.find('\\', start), text.size());
			if (std::string value = text.substr(start, end - start); !value.empty())
				split.push_back(value);
			start = end + 1;
		}
		return split;
	};
	std::vector<std::string> const scanning = values(0);
	if (scanning.empty())
		return;
	std::vector<std::string> const variant = values(1);
	auto const has = [](std::vector<std::string> const& list, char const* value) {
		return std::find(list.begin(), list.end(), value) != list.end();
	};
	// The inverse of what a load derives Scanning Sequence and Sequence Variant from.
	bool const spin = has(scanning, "SE");
	bool const gradient = has(scanning, "GR");
	if (spin || gradient)
		m_dataset.putAndInsertString(DCM_EchoPulseSequence, spin && gradient ? "BOTH" : spin ? "SPIN" : "GRADIENT");
	m_dataset.putAndInsertString(DCM_EchoPlanarPulseSequence, has(scanning, "EP") ? "YES" : "NO");
	if (!variant.empty())
	{
		m_dataset.putAndInsertString(DCM_SteadyStatePulseSequence,
			has(variant, "TRSS")     ? "TIME_REVERSED"
				: has(variant, "SS") ? "FREE_PRECESSION"
									 : "NONE");
		m_dataset.putAndInsertString(DCM_SegmentedKSpaceTraversal, has(variant, "SK") ? "PARTIAL" : "SINGLE");
	}

	// An inversion recovery with its time goes into an MR Modifier item, the frames' only place for it. Without
	// its time, which must come with it, the inversion stays out.
	std::vector<std::string> const inversion = values(2);
	if (!has(scanning, "IR") || inversion.empty())
		return;
	char* end = nullptr;
	double const time = std::strtod(inversion.front().c_str(), &end);
	if (!end || *end != '\0' || !std::isfinite(time))
		return;
	DcmItem* modifier = firstItemOf(shared.dataset(), DCM_MRModifierSequence);
	if (!modifier)
		return;
	modifier->putAndInsertString(DCM_InversionRecovery, "YES");
	modifier->putAndInsertFloat64(DCM_InversionTimes, time);
	MrModifiers const modifiers = mrModifiersOf(values(3));
	modifier->putAndInsertString(DCM_FlowCompensation, modifiers.flowCompensation.c_str());
	if (!modifiers.flowCompensationDirection.empty())
		modifier->putAndInsertString(DCM_FlowCompensationDirection, modifiers.flowCompensationDirection.c_str());
	// The inversion is the magnetisation preparation that Sequence Variant MP names here: no T2 preparation
	// is stated by it.
	modifier->putAndInsertString(DCM_T2Preparation, "NO");
	modifier->putAndInsertString(DCM_SpectrallySelectedExcitation, "NONE");
	modifier->putAndInsertString(DCM_SpatialPresaturation, modifiers.spatialPresaturation.c_str());
	modifier->putAndInsertString(DCM_PartialFourier, modifiers.partialFourierDirection.empty() ? "NO" : "YES");
	if (!modifiers.partialFourierDirection.empty())
		modifier->putAndInsertString(DCM_PartialFourierDirection, modifiers.partialFourierDirection.c_str());
	modifier->putAndInsertString(DCM_ParallelAcquisition, "NO");
}

void EnhancedMultiFrameImageIOD::saveContent()
{
	// The content is made now, from the set.
	OFString date;
	OFString time;
	if (DcmDate::getCurrentDate(date).good())
		m_dataset.putAndInsertOFStringArray(DCM_ContentDate, date);
	if (DcmTime::getCurrentTime(time).good())
		m_dataset.putAndInsertOFStringArray(DCM_ContentTime, time);
	// Every frame has a position, so the object needs a frame of reference; its reference point is unknown.
	if (!m_commonModule.m_frameOfReferenceUid.isValid())
		m_commonModule.m_frameOfReferenceUid.setValue(Utils::generateUID(Utils::instanceUidRoot));
	if (!m_dataset.tagExists(DCM_PositionReferenceIndicator))
		m_dataset.insertEmptyElement(DCM_PositionReferenceIndicator);
	// Secondary captures step through their frames by the per-frame functional groups, unless the secondary
	// capture's own frame labels were chosen already.
	if (sharedGroupRequirement(m_sopClassUid) == ElementBase::Optional &&
		!m_dataset.tagExists(DCM_FrameIncrementPointer))
		m_dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_PerFrameFunctionalGroupsSequence);
}

void EnhancedMultiFrameImageIOD::saveDimensions()
{
	// Two dimensions: the stack (one per image of the set) and the position within it (the slice).
	std::string const organization = Utils::generateUID(Utils::instanceUidRoot);
	DcmItem* organizationItem = firstItemOf(m_dataset, DCM_DimensionOrganizationSequence);
	if (!organizationItem)
		return;
	organizationItem->putAndInsertString(DCM_DimensionOrganizationUID, organization.c_str());
	for (DcmTagKey const& dimension : {DCM_StackID, DCM_InStackPositionNumber})
	{
		DimensionIndexSequenceItem* item = m_dimensionIndexSequence.insertItem();
		item->dataset().putAndInsertString(DCM_DimensionOrganizationUID, organization.c_str());
		item->dataset().putAndInsertTagKey(DCM_DimensionIndexPointer, dimension);
		item->dataset().putAndInsertTagKey(DCM_FunctionalGroupPointer, DCM_FrameContentSequence);
	}
}

void EnhancedMultiFrameImageIOD::saveFrameContent(FunctionalGroupMacro& group, int image, int slice)
{
	DcmItem* content = firstItemOf(group.dataset(), DCM_FrameContentSequence);
	if (!content)
	{
		registerError(Error::DataNotCreated, Error::Warning, "Could not create sequence item",
			TagProxy(DCM_FrameContentSequence));
		return;
	}
	Uint32 const stack = Uint32(image) + 1;
	Uint32 const position = Uint32(slice) + 1;
	content->putAndInsertString(DCM_StackID, std::to_string(stack).c_str());
	content->putAndInsertUint32(DCM_InStackPositionNumber, position);
	Uint32 const values[] = {stack, position};
	content->putAndInsertUint32Array(DCM_DimensionIndexValues, values, 2);
}

void EnhancedMultiFrameImageIOD::savePixelData(SharedImageSet& set, int image, int slice)
{
	MemImage const* mem = image >= 0 ? set.mem(image) : nullptr;
	if (!mem)
	{
		registerError(Error::UnexpectedFailure, Error::Failure, "Failed to retrieve MemImage");
		return;
	}
	if (!m_writable)
		return;

	// The description written by save() and the bytes stored here agree: 1-bit frames exactly when the set
	// asks for bit planes and the image is unsigned 8-bit.
	bool const widen = widensBytes(m_sopClassUid, mem->pixelType());
	bool const bitplane = wantsBitplane(set) && mem->pixelType() == PixelType::UInt8 && !widen;
	bool const offset = storesSignedWithOffset(m_sopClassUid, mem->pixelType());
	std::int64_t frame = slice;
	if (image == 0 && slice == 0)
	{
		// The frames that the datasets may read where they are: no copy of them (samples that the class stores
		// otherwise are converted as they are read).
		bool sameImages = !m_setImages.empty() && int(m_setImages.size()) == set.size();
		for (int i = 0; sameImages && i < set.size(); ++i)
			sameImages = m_setImages[std::size_t(i)].get() == set.mem(i);
		if (sameImages && !bitplane)
		{
			if (set.size() == 1 && !offset && !widen)
				m_framesShared = m_imagePixel.storeSharedFrames(m_setImages.front());
			else
			{
				using Utils::WordConversion;
				WordConversion const conversion = offset
					? (widen ? WordConversion::WidenSignedWithOffset : WordConversion::SignedWithOffset)
					: (widen ? WordConversion::WidenUnsigned : WordConversion::None);
				m_framesShared = m_imagePixel.storeConvertedFrames(m_setImages, conversion);
			}
		}
		if (m_framesShared)
		{
			m_pixelDataCreated = true;
			return;
		}
		int const type = offset ? PixelType::Int16 : widen ? PixelType::UInt16 : mem->pixelType();
		ImageDescriptor const descriptor(type, mem->width(), mem->height(), 1, mem->channels());
		std::int64_t const frames = std::min<std::int64_t>(totalSlices(set), std::numeric_limits<int>::max());
		m_pixelDataCreated = m_imagePixel.createPixelData(descriptor, int(frames), bitplane);
		if (!m_pixelDataCreated)
		{
			registerError(Error::DataNotCreated, Error::Failure,
				fmt::format("Failed to create pixel data for SharedImage {} and slice {}", 0, 0));
			return;
		}
	}
	else
	{
		for (int i = 0; i < image; ++i)
			if (SharedImage const* previous = set.get(i))
				frame += std::max(0, previous->descriptor().slices);
	}
	// Without Pixel Data there is nowhere to store the frame; shared frames are in place already.
	if (!m_pixelDataCreated || m_framesShared || frame > std::numeric_limits<int>::max())
		return;
	if (!offset && !widen)
	{
		m_imagePixel.convertAndStorePixelData(*mem, slice, int(frame), bitplane);
		return;
	}
	Uint16* words = nullptr;
	DcmPixelData* pixelData = m_imagePixel.m_pixelData.value();
	std::uint64_t const samples =
		std::uint64_t(mem->width()) * std::uint64_t(mem->height()) * std::uint64_t(mem->channels());
	if (!pixelData || pixelData->getUint16Array(words).bad() || !words || slice < 0 ||
		slice >= mem->descriptor().slices || pixelData->getLength() / 2 < (std::uint64_t(frame) + 1) * samples)
	{
		registerError(Error::DataNotCreated, Error::Failure, "Pixel data does not contain enough pixels!");
		return;
	}
	Uint16* target = words + std::uint64_t(frame) * samples;
	std::uint64_t const first = std::uint64_t(slice) * samples;
	if (mem->pixelType() == PixelType::UInt8)
	{
		auto const* source = static_cast<std::uint8_t const*>(mem->data()) + first;
		std::copy(source, source + samples, target);
	}
	else if (mem->pixelType() == PixelType::Int8)
	{
		auto const* source = static_cast<std::int8_t const*>(mem->data()) + first;
		for (std::uint64_t i = 0; i < samples; ++i)
			target[i] = Uint16(std::int16_t(source[i])) ^ 0x8000u;
	}
	else
	{
		auto const* source = static_cast<std::int16_t const*>(mem->data()) + first;
		for (std::uint64_t i = 0; i < samples; ++i)
			target[i] = Uint16(source[i]) ^ 0x8000u;
	}
}

namespace Utils {

bool assignToSequence(DcmItem& item, ElementList& elements, DcmTagKey const& sequence, ErrorRecorder* recorder)
{
	DcmItem* first = nullptr;
	if (item.findOrCreateSequenceItem(sequence, first, 0).good() && first)
	{
		for (ElementBase* element : elements.elements())
			element->setTargetSequence(first);
		return true;
	}
	if (recorder)
		recorder->registerError(
			Error::DataNotCreated, Error::Warning, "Could not create sequence item", TagProxy(sequence));
	return false;
}

} // namespace Utils

} // namespace Vexaluma::Dicom
