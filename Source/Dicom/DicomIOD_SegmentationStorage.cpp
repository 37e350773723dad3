/*
 * Reads a DICOM Segmentation Storage dataset into one 8-bit label volume, and splits such a label
 * map back into one binary image per label. Each segment item validates its own elements, converts
 * its CIELab display colour and picks its label value: a private pixel value when its creator
 * element matches, otherwise the segment number. The IOD loads every frame as a group of its own.
 * When the first frame's properties arrive, it stores the segmentation attributes and calls
 * combineSegmentsAndSlices. That method checks the loaded bit planes, groups them by label value,
 * places every slice on a common grid, bounds the output size, fills one volume, and replaces the
 * set's images with it. splitIntoSegments goes the other way, spreading the labels over OpenMP
 * threads.
 */
#include "Dicom/DicomIOD_SegmentationStorage.h"

#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Core/Math.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace Vexaluma::Dicom {

namespace {

// Private element that holds a segment's pixel value; hasPixelValue honours it only when the
// creator element beside it matches.
DcmTag segmentPixelValueTag()
{
	return DcmTag(segmentPixelValueGroup, segmentPixelValueElement, EVR_US);
}

// Creator element of that private block, written into every newly created segment item.
DcmTag segmentPixelValueCreatorTag()
{
	return DcmTag(segmentPixelValueGroup, segmentPixelValueCreatorElement, EVR_LO);
}

// The label volume made from positions holds at most this many voxels for each pixel of the frames present, or
// a volume of 512 x 512 x 1024 voxels where that is more. Writers leave out empty frames, so the slices of a
// sparse segmentation (a few small findings far apart) outnumber its frames; what a load allocates still follows
// what the file holds: two compressed frames of 4096 x 4096 pixels far apart cannot ask for gigabytes.
constexpr double maxVoxelsPerFramePixel = 4.0;
// 512 x 512 x 1024 = 268,435,456 voxels, which at one byte each is the floor every segmentation
// may allocate, however few frames it has.
constexpr double modestVolumeVoxels = 512.0 * 512.0 * 1024.0;

} // namespace

// ---- Segment items ----------------------------------------------------------------------------------------

SegmentItem::SegmentedPropertyCode::SegmentedPropertyCode(DcmItem& item, bool)
	: SequenceItem(item)
	, m_codeValue(*this, DCM_CodeValue, ElementBase::Optional)
	, m_codeMeaning(*this, DCM_CodeMeaning, ElementBase::Optional)
	, m_codingSchemeDesignator(*this, DCM_CodingSchemeDesignator, ElementBase::Optional)
{}

SegmentItem::SegmentedPropertyCode::~SegmentedPropertyCode() = default;

// Binds every element to the item with its requirement level, so the inherited check knows what
// must be present. created is true only for a new item: only then is the private creator written,
// so a pixel value stored later is recognised by hasPixelValue.
SegmentItem::SegmentItem(DcmItem& item, bool created)
	: ConfigurableSequenceItem(item)
	, m_segmentedPropertyCategoryCodeSequence(*this, DCM_SegmentedPropertyCategoryCodeSequence, ElementBase::Mandatory)
	, m_segmentedPropertyTypeCodeSequence(*this, DCM_SegmentedPropertyTypeCodeSequence, ElementBase::Mandatory)
	, m_segmentNumber(*this, DCM_SegmentNumber, ElementBase::Mandatory)
	, m_segmentPixelValue(*this, segmentPixelValueTag(), ElementBase::Optional)
	, m_segmentLabel(*this, DCM_SegmentLabel, ElementBase::Mandatory)
	, m_segmentAlgorithmType(*this, DCM_SegmentAlgorithmType, ElementBase::Mandatory)
	, m_segmentAlgorithmName(*this, DCM_SegmentAlgorithmName, ElementBase::Conditional)
	, m_recommendedDisplayCIELabValue(*this, DCM_RecommendedDisplayCIELabValue, ElementBase::Optional)
	, m_trackingId(*this, DCM_TrackingID, ElementBase::Conditional)
	, m_trackingUid(*this, DCM_TrackingUID, ElementBase::Conditional)
{
	// Only these three spellings pass; any other algorithm type fails validation.
	m_segmentAlgorithmType.setValidator(
		[](std::string const& type) { return type == "MANUAL" || type == "AUTOMATIC" || type == "SEMIAUTOMATIC"; });
	// An item without an algorithm type asks for a name rather than failing the whole check.
	m_segmentAlgorithmName.setCondition([this] { return m_segmentAlgorithmType.value(std::string()) != "MANUAL"; });
	// A display colour must have exactly three scaled components: L*, a* and b*.
	m_recommendedDisplayCIELabValue.setValidator([](std::vector<int> const& lab) { return lab.size() == 3; });
	// Tracking ID and UID are each required once the other exists, so an item carries both or
	// neither.
	m_trackingId.setCondition([this] { return m_trackingUid.exists(); });
	m_trackingUid.setCondition([this] { return m_trackingId.exists(); });

	// An item read from a file keeps whatever creator it has, and hasPixelValue judges that
	// creator as found.
	if (created)
	{
		Element<std::string> creator(item, segmentPixelValueCreatorTag(), ElementBase::Optional);
		creator.setValue(segmentPixelValueCreator);
	}
}

SegmentItem::~SegmentItem() = default;

// Maps 16-bit scaled values to L* in 0..100 and a*, b* in -128..127. For example, [65535, 32896,
// 32896] gives L* = 100 and a* = 32896 * 255 / 65535 - 128 = 0. Fewer than three values give the
// zero vector.
Eigen::Vector3d SegmentItem::decodeLab(std::vector<int> const& scaled)
{
	if (scaled.size() < 3)
		return Eigen::Vector3d::Zero();
	return Eigen::Vector3d(
		scaled[0] * 100.0 / 65535.0, scaled[1] * 255.0 / 65535.0 - 128.0, scaled[2] * 255.0 / 65535.0 - 128.0);
}

// Inverse of decodeLab. L* = 50 gives 32767.5, which rounds to 32768; a* = 0 gives 128 * 65535 /
// 255 = 32896.
std::vector<int> SegmentItem::encodeLab(Eigen::Vector3d const& lab)
{
	// std::round takes halves away from zero; the clamp keeps out-of-gamut values inside the 16-bit range.
	auto const scaled = [](double value) { return int(std::clamp(std::round(value), 0.0, 65535.0)); };
	return {scaled(65535.0 * lab.x() / 100.0), scaled((lab.y() + 128.0) * 65535.0 / 255.0),
		scaled((lab.z() + 128.0) * 65535.0 / 255.0)};
}

// Alpha is always 1; prepareLabels calls this only when the colour element is valid.
Eigen::Vector4d SegmentItem::color() const
{
	Eigen::Vector3d const rgb = Math::LABtoRGB(decodeLab(m_recommendedDisplayCIELabValue.value()));
	return Eigen::Vector4d(rgb.x(), rgb.y(), rgb.z(), 1.0);
}

// Alpha is dropped: only RGB goes through the Lab conversion.
void SegmentItem::setColor(Eigen::Vector4d const& rgba)
{
	m_recommendedDisplayCIELabValue.setValue(encodeLab(Math::RGBtoLAB(rgba.head<3>())));
}

// A null property set leaves the item untouched. The parameter names match those written by
// configuration, so the two round-trip.
void SegmentItem::configure(Properties const* p)
{
	if (!p)
		return;
	setElement<int>(*p, m_segmentNumber, "segmentNumber");
	setElement<std::string>(*p, m_segmentLabel, "segmentLabel");
	setElement<std::string>(*p, m_segmentAlgorithmType, "segmentAlgorithmType");
	setElement<std::string>(*p, m_segmentAlgorithmName, "segmentAlgorithmName");
	setElement<std::vector<int>>(*p, m_recommendedDisplayCIELabValue, "recommendedDisplayCIELabValue");
	setElement<std::string>(*p, m_trackingId, "trackingID");
	setElement<std::string>(*p, m_trackingUid, "trackingUID");
}

// Optional values are written only when valid. The label and the algorithm type and name go
// through getElement with the fallbacks given here.
void SegmentItem::configuration(Properties* p) const
{
	if (!p)
		return;
	if (m_segmentNumber.isValid())
		p->setParam("segmentNumber", m_segmentNumber.value());
	getElement<std::string>(*p, m_segmentLabel, "segmentLabel", "Unknown");
	getElement<std::string>(*p, m_segmentAlgorithmType, "segmentAlgorithmType", "SEMIAUTOMATIC");
	getElement<std::string>(*p, m_segmentAlgorithmName, "segmentAlgorithmName", "VEXALUMA");
	if (m_recommendedDisplayCIELabValue.isValid())
		p->setParam("recommendedDisplayCIELabValue", m_recommendedDisplayCIELabValue.value());
	if (m_trackingId.isValid())
		p->setParam("trackingID", m_trackingId.value());
	if (m_trackingUid.isValid())
		p->setParam("trackingUID", m_trackingUid.value());
}

// Needs both the private value and a creator equal to segmentPixelValueCreator after trimming.
// Trimming matters because string values may be padded to even length. The const_cast is needed
// only because dataset() is non-const.
bool SegmentItem::hasPixelValue() const
{
	if (!m_segmentPixelValue.isValid())
		return false;
	// (1723,1000) belongs to whoever reserved block 10 of the group; another program's value there is not ours.
	OFString creator;
	if (const_cast<SegmentItem*>(this)->dataset().findAndGetOFString(segmentPixelValueCreatorTag(), creator).bad())
		return false;
	return String::trimCopy(std::string(creator.c_str())) == segmentPixelValueCreator;
}

// For example, segment number 3 with no recognised private value yields label value 3.
int SegmentItem::labelValue() const
{
	return hasPixelValue() ? m_segmentPixelValue.value() : m_segmentNumber.value();
}

// Segment number 0 names the background. prepareLabels skips such items instead of giving them a
// label configuration.
bool SegmentItem::describesBackground() const
{
	return m_segmentNumber.isValid() && m_segmentNumber.value() == 0;
}

// Returns an empty string to accept, otherwise the reason. The budget is the larger of the modest
// volume and 4 voxels per frame pixel. For two 4096 x 4096 frames: 4 * 2 * 16,777,216 =
// 134,217,728 is below 268,435,456, so at most 16 slices pass. NaN, infinite, fractional spans
// below 1 and spans above INT_MAX are refused.
std::string labelVolumeRefusal(double slices, int width, int height, std::uint64_t frames)
{
	double const plane = double(std::max(width, 0)) * double(std::max(height, 0));
	double const allowed = std::max(modestVolumeVoxels, maxVoxelsPerFramePixel * double(frames) * plane);
	if (std::isfinite(slices) && slices >= 1.0 && slices <= double(std::numeric_limits<int>::max()) &&
		slices * plane <= allowed)
		return std::string();
	return fmt::format("Frame positions span {} slices of {} x {} pixels, more than the {} frames of the "
					   "segmentation can fill (at most {} voxels)",
		slices, width, height, frames, allowed);
}

// MANUAL maps to 3, SEMIAUTOMATIC to 2 and AUTOMATIC to 1; anything else, the empty string
// included, maps to 0.
int segmentAlgorithmTypeCode(std::string const& text)
{
	if (text == "MANUAL")
		return 3;
	if (text == "SEMIAUTOMATIC")
		return 2;
	if (text == "AUTOMATIC")
		return 1;
	return 0;
}

// ---- The IOD ----------------------------------------------------------------------------------------------

SegmentationStorageIOD::SegmentationStorageIOD(DcmDataset& dataset, std::string const&)
	: EnhancedMultiFrameImageIOD(dataset, UID_SegmentationStorage)
	, m_segmentSequence(static_cast<DcmItem&>(dataset), DCM_SegmentSequence, ElementBase::Mandatory, 0)
	, m_segmentationType(static_cast<DcmItem&>(dataset), DCM_SegmentationType, ElementBase::Mandatory)
	, m_segmentationFractionalType(
		  static_cast<DcmItem&>(dataset), DCM_SegmentationFractionalType, ElementBase::Conditional)
	, m_segmentsOverlap(static_cast<DcmItem&>(dataset), DCM_SegmentsOverlap, ElementBase::Optional)
	, m_contentLabel(static_cast<DcmItem&>(dataset), DCM_ContentLabel, ElementBase::Mandatory)
	, m_maximumFractionalValue(static_cast<DcmItem&>(dataset), DCM_MaximumFractionalValue, ElementBase::Conditional)
{
	// Only these three segmentation types pass validation.
	m_segmentationType.setValidator(
		[](std::string const& type) { return type == "BINARY" || type == "FRACTIONAL" || type == "LABELMAP"; });
	// The condition reads the type each time it is checked, whereas m_fractional below is fixed
	// from the dataset as it stands at construction.
	auto const fractional = [this] { return m_segmentationType.value(std::string()) == "FRACTIONAL"; };
	m_segmentationFractionalType.setCondition(fractional);
	m_maximumFractionalValue.setCondition(fractional);
	m_fractional = m_segmentationType.isValid() && m_segmentationType.value() == "FRACTIONAL";
	// The returned handle is kept so the destructor can stop the sequence forwarding errors to
	// this object.
	m_segmentSequenceForwarding = m_segmentSequence.forwardErrors(this);
}

SegmentationStorageIOD::~SegmentationStorageIOD()
{
	m_segmentSequence.unregisterErrorHandler(m_segmentSequenceForwarding);
}

// Puts every frame in a group of its own, keeping the input order and stacking nothing by
// position. Stacking by position is done later, in combineSegmentsAndSlices.
FrameGroups SegmentationStorageIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	FrameGroups groups;
	groups.reserve(frames.size());
	for (FrameDescriptor const& frame : frames)
		groups.push_back({frame});
	return groups;
}

bool SegmentationStorageIOD::loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice)
{
	return EnhancedMultiFrameImageIOD::loadFrameData(frame, image, slice);
}

// Writes into the sub-block named subPropertyName, creating it when needed. Returns false only
// when that block cannot be had. Absent required strings are stored as empty strings, and the
// optional values only when valid.
bool storeSegmentationProperties(SegmentationStorageIOD const& iod, SharedImageSet& set)
{
	Properties* block = set.properties().subProperties(SegmentationStorageIOD::subPropertyName, true);
	if (!block)
		return false;
	iod.m_segmentSequence.configuration(block->subProperties("segmentSequence", true));
	block->setParam("segmentationType", iod.m_segmentationType.value(std::string()));
	block->setParam("contentLabel", iod.m_contentLabel.value(std::string()));
	if (iod.m_segmentationFractionalType.isValid())
		block->setParam("segmentationFractionalType", iod.m_segmentationFractionalType.value());
	if (iod.m_maximumFractionalValue.isValid())
		block->setParam("maximumFractionalValue", iod.m_maximumFractionalValue.value(0));
	return true;
}

// Acts on the first frame only (image 0, slice 0), so the segmentation is stored and combined once
// per set. The base class runs first, then the properties are stored, then the combine; a failed
// combine throws.
void SegmentationStorageIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	if (frame.imageIndex != 0 || frame.sliceIndex != 0)
		return;
	EnhancedMultiFrameImageIOD::loadFrameProperties(frame, set);
	storeSegmentationProperties(*this, set);
	if (!combineSegmentsAndSlices(set))
		throw std::runtime_error("Unable to combine segmentation bitfields");
	set.setModality(Data::Modality::Label);
}

namespace {

// Relative test: the squared difference may be at most 1e-24 times the smaller squared length,
// i.e. about 1e-12 of it in length. Two zero vectors compare equal.
bool sameSpacing(Eigen::Vector3d const& a, Eigen::Vector3d const& b)
{
	return (a - b).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), b.squaredNorm());
}

// Compares the 3x3 linear part and only the x and y translation. Leaving the z translation out
// lets frames of one segment that differ in height count as alike. The tolerance is relative,
// about 1e-9 in norm.
bool sameGeometry(SharedImage const& a, SharedImage const& b)
{
	Eigen::Matrix3d const ra = a.matrix().topLeftCorner<3, 3>();
	Eigen::Matrix3d const rb = b.matrix().topLeftCorner<3, 3>();
	if ((ra - rb).squaredNorm() > 1e-18 * std::min(ra.squaredNorm(), rb.squaredNorm()))
		return false;
	Eigen::Vector2d const ta = a.matrix().block<2, 1>(0, 3);
	Eigen::Vector2d const tb = b.matrix().block<2, 1>(0, 3);
	return (ta - tb).squaredNorm() <= 1e-18 * std::min(ta.squaredNorm(), tb.squaredNorm());
}

// The dynamic_cast confirms the concrete type; the static_casts to TypedImage<unsigned char> later
// in this file rely on this test having passed.
bool isLabelImage(SharedImage const& image)
{
	return image.mem() && image.descriptor().pixelType == PixelType::UInt8 && image.descriptor().channels == 1 &&
		dynamic_cast<TypedImage<unsigned char> const*>(image.mem()) != nullptr;
}

} // namespace

// Binary data always gets a fresh overlap encoder, while fractional data keeps whatever encoder
// the component has. Labels 0 to 255 are removed and label 0 is reset to its default, so no
// earlier configuration survives. One generated colour exists per non-background segment, so the
// grey fallback is reached only if generation returns fewer.
LabelDataComponent& SegmentationStorageIOD::prepareLabels(SharedImageSet& set, bool fractional) const
{
	LabelDataComponent& labels = set.components().getOrCreate<LabelDataComponent>();
	if (!fractional)
		labels.setOverlapEncoder(std::make_unique<LabelOverlapEncoder>());
	LabelOverlapEncoder* encoder = labels.overlapEncoder();
	for (int v = 0; v < 256; ++v)
		labels.removeLabel(v);
	labels.setLabelConfig(0, LabelDataComponent::defaultLabelConfig(0));

	int const segments = int(std::count_if(m_segmentSequence.m_items.begin(), m_segmentSequence.m_items.end(),
		[](auto const& item) { return !item->describesBackground(); }));
	std::vector<Eigen::Vector3d> const colors = Math::generateUniqueColors(segments, false);
	std::size_t nextColor = 0;
	for (auto const& item : m_segmentSequence.m_items)
	{
		// The background keeps its own configuration.
		if (item->describesBackground())
			continue;
		int const v = item->labelValue();
		// Registers the value with the encoder as added to an empty voxel. The mask keeps it in a
		// byte; combineSegmentsAndSlices has already refused values outside 1 to 255.
		if (encoder)
			encoder->addLabel(0, v & 0xFF);
		LabelDataComponent::LabelConfig config;
		config.name = item->m_segmentLabel.value();
		if (item->m_recommendedDisplayCIELabValue.isValid())
			config.color = item->color();
		else
		{
			// Generated colours go, in order, to the segments that bring none.
			Eigen::Vector3d const c = nextColor < colors.size() ? colors[nextColor] : Eigen::Vector3d(0.5, 0.5, 0.5);
			++nextColor;
			config.color = Eigen::Vector4d(c.x(), c.y(), c.z(), 1.0);
		}
		config.visible = true;
		// Loaded segments are marked locked as well as visible.
		config.locked = true;
		if (item->m_segmentAlgorithmName.isValid())
			config.algorithmName = item->m_segmentAlgorithmName.value();
		config.algorithmType = segmentAlgorithmTypeCode(item->m_segmentAlgorithmType.value(std::string()));

		auto const& categories = item->m_segmentedPropertyCategoryCodeSequence;
		auto const& types = item->m_segmentedPropertyTypeCodeSequence;
		// Codes are kept only when the first category and the first type code both use the SCT
		// scheme; otherwise the configuration keeps no concept codes.
		if (!categories.empty() && !types.empty() &&
			categories[0].m_codingSchemeDesignator.value(std::string()) == "SCT" &&
			types[0].m_codingSchemeDesignator.value(std::string()) == "SCT")
		{
			config.categoryCodeValue = categories[0].m_codeValue.value(std::string());
			config.categoryCodeMeaning = categories[0].m_codeMeaning.value(std::string());
			config.typeCodeValue = types[0].m_codeValue.value(std::string());
			config.typeCodeMeaning = types[0].m_codeMeaning.value(std::string());
			// "Unknown" is what the export writes for a label without a concept: it is no concept to keep.
			if (config.categoryCodeValue == unknownConceptCode)
			{
				config.categoryCodeValue.clear();
				config.categoryCodeMeaning.clear();
			}
			if (config.typeCodeValue == unknownConceptCode)
			{
				config.typeCodeValue.clear();
				config.typeCodeMeaning.clear();
			}
		}
		labels.setLabelConfig(v, config);
	}
	return labels;
}

// TILED_FULL without per-frame groups means each frame's segment and tile follow from its position
// in the frame order alone. A failed lookup leaves the string empty, so the answer is false.
bool SegmentationStorageIOD::framesNamedByOrder() const
{
	OFString organisation;
	const_cast<SegmentationStorageIOD*>(this)->dataset().findAndGetOFString(
		DCM_DimensionOrganizationType, organisation);
	return organisation == "TILED_FULL" && m_perFrameFunctionalGroups.size() == 0;
}

// Tiles per segment is ceil(total columns / columns) x ceil(total rows / rows) x focal planes. For
// a 1000 x 700 matrix of 256 x 256 tiles: 4 x 3 = 12. Missing sizes or a zero tile size return 0,
// and an absent or zero focal plane count counts as 1. __builtin_mul_overflow is the GCC/Clang
// overflow-checked multiply.
std::uint64_t SegmentationStorageIOD::tilesOfEachSegment() const
{
	DcmDataset& dataset = const_cast<SegmentationStorageIOD*>(this)->dataset();
	Uint32 totalColumns = 0, totalRows = 0, focalPlanes = 1;
	Uint16 columns = 0, rows = 0;
	if (dataset.findAndGetUint32(DCM_TotalPixelMatrixColumns, totalColumns).bad() ||
		dataset.findAndGetUint32(DCM_TotalPixelMatrixRows, totalRows).bad() ||
		dataset.findAndGetUint16(DCM_Columns, columns).bad() || dataset.findAndGetUint16(DCM_Rows, rows).bad() ||
		columns == 0 || rows == 0)
		return 0;
	dataset.findAndGetUint32(DCM_TotalPixelMatrixFocalPlanes, focalPlanes);
	std::uint64_t const across = (std::uint64_t(totalColumns) + columns - 1) / columns;
	std::uint64_t const down = (std::uint64_t(totalRows) + rows - 1) / rows;
	// A matrix no count of frames can hold names no tiles: the product must not wrap onto one that can.
	std::uint64_t plane = 0, tiles = 0;
	if (__builtin_mul_overflow(across, down, &plane) ||
		__builtin_mul_overflow(plane, std::max<std::uint64_t>(focalPlanes, 1), &tiles))
		return 0;
	return tiles;
}

// Returns one referenced segment number per frame, at most held of them in the tiled case. Frames
// that cannot be attributed hold noSegmentIdentification, and items without a readable number hold
// unreadableSegmentNumber.
std::vector<int> SegmentationStorageIOD::referencedSegmentNumbers(std::size_t held) const
{
	if (framesNamedByOrder())
	{
		// Every frame of a segment follows those of the segments before it, in the order of their numbers; the
		// count the order is judged by is the dataset's.
		Sint32 declared = 0;
		const_cast<SegmentationStorageIOD*>(this)->dataset().findAndGetSint32(DCM_NumberOfFrames, declared);
		std::uint64_t const frames = std::uint64_t(std::max<Sint32>(declared, 0));
		std::vector<int> numbers(std::size_t(std::min<std::uint64_t>(frames, held)), noSegmentIdentification);
		std::vector<int> segments;
		for (auto const& item : m_segmentSequence.m_items)
			segments.push_back(item->m_segmentNumber.value(unreadableSegmentNumber));
		std::sort(segments.begin(), segments.end());
		std::uint64_t const tiles = tilesOfEachSegment();
		// The tiled order is trusted only when frames equal tiles times segments exactly. For
		// example, segments {2, 1} with 12 tiles and 24 frames gives frames 0–11 segment 1 and
		// frames 12–23 segment 2.
		if (tiles == 0 || segments.empty() || frames / segments.size() != tiles || frames % segments.size() != 0)
			return numbers;
		for (std::size_t f = 0; f < numbers.size(); ++f)
			numbers[f] = segments[std::size_t(f / tiles)];
		return numbers;
	}
	// Only the identification is typed: the frame's whole functional group would cost far more than the number.
	using Identification = FunctionalGroupMacro::SegmentIdentificationSequenceItem;
	std::vector<int> numbers(m_perFrameFunctionalGroups.size(), noSegmentIdentification);
	for (std::size_t i = 0; i < numbers.size(); ++i)
	{
		std::shared_ptr<DcmItem> const group = m_perFrameFunctionalGroups.toolkitItem(i);
		if (!group)
			continue;
		Sequence<Identification> const identification(
			*group, DCM_SegmentIdentificationSequence, ElementBase::Optional);
		// A frame with no identification item, or with more than one, stays unidentified.
		if (identification.size() == 1)
			numbers[i] = identification[0].m_referencedSegmentNumber.value(unreadableSegmentNumber);
	}
	return numbers;
}

// Turns the loaded images, each holding one segment's bit planes or fractional values, into one
// 8-bit label volume. On failure it registers an error (or throws for an unreadable segment
// number) and returns false. On the positional path the set's images are replaced only after the
// fill has succeeded; the label component may already have changed by then.
bool SegmentationStorageIOD::combineSegmentsAndSlices(SharedImageSet& set)
{
	int const imageCount = set.size();
	// Frames named by their order have no functional group each: the dataset's count describes them.
	std::size_t const perFrameCount = framesNamedByOrder() ? std::size_t(std::max(0, m_numberOfFrames.value(0)))
														   : m_perFrameFunctionalGroups.size();
	// The image returned for index -1 supplies the width, height and descriptor of the output
	// volume.
	SharedImage const* focus = set.get(-1);
	if (imageCount == 0 || !focus)
	{
		registerError(Error::MissingAttribute, Error::Failure,
			"Unable to create label volumes from individual segment slices: the set holds no image");
		return false;
	}

	// 1. Every bit plane has its functional group.
	if (!m_fractional)
	{
		// Slices of all images must equal the per-frame count: for example, 3 images of 4 slices
		// need 12 groups. Negative slice counts add nothing.
		std::int64_t slices = 0;
		for (int i = 0; i < imageCount; ++i)
			slices += std::max(0, set.get(i)->descriptor().slices);
		if (slices != std::int64_t(perFrameCount))
		{
			registerError(Error::InvalidValue, Error::Failure, "Number of segments does not match provided bitplanes");
			return false;
		}
	}

	// 2. All images alike (image 0 included: every image is read as bytes below).
	SharedImage const& first = *set.get(0);
	// Image 0 must only be an 8-bit single-channel image; every other image must also match its
	// size, spacing and in-plane geometry.
	for (int i = 0; i < imageCount; ++i)
	{
		SharedImage const& image = *set.get(i);
		bool const compatible = isLabelImage(image) &&
			(i == 0 ||
				(image.descriptor().width == first.descriptor().width &&
					image.descriptor().height == first.descriptor().height &&
					sameSpacing(image.descriptor().spacing, first.descriptor().spacing) && sameGeometry(image, first)));
		if (!compatible)
		{
			registerError(Error::UnexpectedFailure, Error::Failure,
				"Unable to create label volumes from individual segment slices");
			return false;
		}
	}

	// 3.
	if (perFrameCount < std::size_t(imageCount))
	{
		registerError(Error::InvalidValue, Error::Failure,
			fmt::format(
				"Invalid file, perFrameSequence shorter than number of frames ({} vs {})", perFrameCount, imageCount));
		return false;
	}

	// 4. Images by label value.
	std::map<int, std::vector<int>> groups;
	if (m_fractional)
	{
		for (int i = 0; i < imageCount; ++i)
			groups[0].push_back(i);
	}
	else
	{
		std::vector<int> const numbers = referencedSegmentNumbers(std::size_t(imageCount));
		// In the per-frame case the list has one entry per functional group, which the step 3
		// check has made at least imageCount long.
		bool const identified = std::none_of(numbers.begin(), numbers.begin() + imageCount,
			[](int number) { return number == noSegmentIdentification; });
		if (identified)
		{
			for (int i = 0; i < imageCount; ++i)
			{
				int const referenced = numbers[std::size_t(i)];
				// An unreadable number escapes as an exception rather than a false return;
				// loadFrameProperties lets it through.
				if (referenced == unreadableSegmentNumber)
					throw value_error(DCM_ReferencedSegmentNumber);
				SegmentItem const* match = nullptr;
				// The first item carrying the number wins; later items with the same number are
				// never matched.
				for (auto const& item : m_segmentSequence.m_items)
					if (item->m_segmentNumber.value() == referenced)
					{
						match = item.get();
						break;
					}
				if (!match)
				{
					registerError(
						Error::InvalidValue, Error::Failure, "ReferencedSegmentNumber does not match any SegmentItem");
					return false;
				}
				// Grouping is by label value, so two segments sharing a value land in one group,
				// and the position check below treats them as one segment.
				groups[match->labelValue()].push_back(i);
			}
		}
		else if (m_segmentSequence.size() == 1)
		{
			// The one segment's voxels carry its own label value, under which its configuration is kept.
			int const value = m_segmentSequence.m_items.front()->labelValue();
			for (int i = 0; i < imageCount; ++i)
				groups[value].push_back(i);
		}
		else
		{
			registerError(Error::MissingAttribute, Error::Failure,
				"referencedSegmentNumber tag is missing, file is invalid and cannot be restored");
			return false;
		}
	}
	// A label map holds values 1 to 255 only: a larger value would alias another label (or the background).
	for (auto const& item : m_segmentSequence.m_items)
	{
		int const v = item->labelValue();
		if (v < 1 || v > 255)
		{
			registerError(Error::InvalidValue, Error::Failure,
				fmt::format("Segment label value {} cannot be held by an 8-bit label map", v));
			return false;
		}
	}

	// Frames that state no place in the patient (the tiles of a slide) share no volume: each image stays the frame
	// it is, its set voxels its segment's label value, as the tiles of its source load.
	bool withoutPlane = false;
	set.properties().param(MultiFrameImageIOD::withoutPlaneProperty, withoutPlane);
	if (withoutPlane)
	{
		// Each image stays a frame of its own, so no voxels combine and the overlap encoder is
		// dropped. Nonzero voxels of a binary plane become the label value: a set bit in label 5's
		// plane becomes 5. Fractional values stay as read.
		VolumeReconstruction::recordFramesWithoutPosition(std::size_t(imageCount), std::size_t(imageCount), *this);
		prepareLabels(set, m_fractional).setOverlapEncoder(nullptr);
		if (!m_fractional)
			for (auto const& [label, images] : groups)
				for (int i : images)
				{
					auto* image = static_cast<TypedImage<unsigned char>*>(set.mem(i));
					unsigned char* voxels = image->pointer();
					for (std::uint64_t j = 0, n = image->numElements(); j < n; ++j)
						if (voxels[j] != 0)
							voxels[j] = static_cast<unsigned char>(label);
				}
		return true;
	}

	// 5. Every slice of every image a frame at its own position, placed on one grid as the import places them.
	std::vector<FrameDescriptor> frames;
	std::vector<std::pair<int, int>> imageSlice; // (image, slice) of each frame
	for (int i = 0; i < imageCount; ++i)
	{
		SharedImage const& image = *set.get(i);
		int const slices = std::max(1, image.descriptor().slices);
		// Each slice's pose is the image's pose shifted by slice k's world offset from the image's
		// middle slice. With 3 slices the middle is k = 1, and slice 0 moves by
		// pixelToWorld(0,0,0) - pixelToWorld(0,0,1).
		Eigen::Matrix4d const pose = poseOfImage(set, i);
		Eigen::Vector3d const centre = image.pixelToWorld(Eigen::Vector3d(0, 0, (slices - 1) / 2.0));
		for (int k = 0; k < slices; ++k)
		{
			FrameDescriptor frame;
			frame.iod = this;
			frame.frameIndex = int(frames.size());
			frame.imageDescriptor = image.descriptor();
			frame.imageDescriptor.slices = 1;
			frame.pose = pose;
			frame.pose.block<3, 1>(0, 3) += image.pixelToWorld(Eigen::Vector3d(0, 0, k)) - centre;
			frame.hasPose = true;
			frames.push_back(std::move(frame));
			imageSlice.emplace_back(i, k);
		}
	}
	// Spacing between slices falls back to 0.0 when absent; a non-empty refusal from the grid ends
	// the load.
	VolumeReconstruction::SliceGrid const grid =
		VolumeReconstruction::placeOnGrid(frames, m_spacingBetweenSlices.value(0.0));
	if (!grid.refusal.empty())
	{
		registerError(Error::UnsupportedFeature, Error::Failure, grid.refusal);
		return false;
	}

	// 6. The output volume; its size comes from positions in the file, so it is checked before allocating.
	int const w = focus->descriptor().width;
	int const h = focus->descriptor().height;
	// 64-bit product, so 4096 x 4096 = 16,777,216 and larger planes do not overflow int.
	std::uint64_t const planeSize = std::uint64_t(w) * std::uint64_t(h);
	if (std::string const refusal = labelVolumeRefusal(grid.span, w, h, frames.size()); !refusal.empty())
	{
		registerError(Error::InvalidValue, Error::Failure, refusal);
		return false;
	}
	// The first frame of each image; a segment has one frame per slice at most.
	std::vector<int> firstFrame(std::size_t(imageCount) + 1, 0);
	// Frames were appended image by image, so walking backwards leaves each image's lowest frame
	// index. Slice k of image i is then frame firstFrame[i] + k.
	for (std::size_t f = frames.size(); f-- > 0;)
		firstFrame[std::size_t(imageSlice[f].first)] = int(f);
	// Within one label, two frames mapped to the same grid slice are refused: for example, two
	// planes of label 2 both landing on slice 7. Fractional data is instead caught voxel by voxel
	// during the fill.
	if (!m_fractional)
		for (auto const& [label, images] : groups)
		{
			std::vector<int> taken;
			for (int i : images)
				for (int k = 0, n = std::max(1, set.get(i)->descriptor().slices); k < n; ++k)
					taken.push_back(grid.sliceOfFrame[std::size_t(firstFrame[std::size_t(i)] + k)]);
			std::sort(taken.begin(), taken.end());
			if (std::adjacent_find(taken.begin(), taken.end()) != taken.end())
			{
				registerError(Error::InvalidValue, Error::Failure,
					fmt::format("Two frames of the segment of label value {} lie at one position", label));
				return false;
			}
		}
	ImageDescriptor descriptor = focus->descriptor();
	descriptor.slices = int(grid.span);
	descriptor.spacing.z() = grid.spacing;
	// The size was bounded by labelVolumeRefusal above; a null result means allocation failed.
	std::unique_ptr<TypedImage<unsigned char>> volume = TypedImage<unsigned char>::zeros(descriptor);
	if (!volume)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Allocation of label map with size {} {} {}failed", w, h, descriptor.slices));
		return false;
	}

	// 7. Label configurations.
	LabelDataComponent& labels = prepareLabels(set, m_fractional);
	LabelOverlapEncoder* encoder = labels.overlapEncoder();

	// 8. Fill, every write index checked against the volume.
	unsigned char* out = volume->pointer();
	for (auto const& [label, images] : groups)
	{
		for (int i : images)
		{
			auto const* source = static_cast<TypedImage<unsigned char> const*>(set.get(i)->mem());
			unsigned char const* in = source->pointer();
			for (int k = 0, n = std::max(1, set.get(i)->descriptor().slices); k < n; ++k)
			{
				int const slice = grid.sliceOfFrame[std::size_t(firstFrame[std::size_t(i)] + k)];
				// A slice index outside the grid, or a source too short to hold slice k, ends the
				// fill.
				if (!(slice >= 0 && slice < descriptor.slices) ||
					source->numElements() < std::uint64_t(k + 1) * planeSize)
				{
					registerError(Error::InvalidValue, Error::Failure, "A segment frame lies outside the label volume");
					return false;
				}
				unsigned char* target = out + std::uint64_t(slice) * planeSize;
				unsigned char const* plane = in + std::uint64_t(k) * planeSize;
				for (std::uint64_t j = 0; j < planeSize; ++j)
				{
					unsigned char const u = plane[j];
					if (u == 0)
						continue;
					// Fractional values are written straight in; a second nonzero value for one
					// voxel is an error.
					if (m_fractional)
					{
						if (target[j] != 0)
						{
							registerError(Error::InvalidValue, Error::Failure,
								"Corrupt file, tried to assign multiple probability values to the same voxel.");
							return false;
						}
						target[j] = u;
					}
					else
					{
						// The encoder combines the voxel's current value with this label. A zero
						// result means the combination cannot be encoded, and the method returns
						// false with no error registered here. The encoder exists because
						// prepareLabels created one for binary data.
						std::uint8_t const r = encoder->addLabel(target[j], label);
						if (r == 0)
							return false;
						target[j] = r;
					}
				}
			}
		}
	}

	// 9. The volume sits where its grid does.
	Eigen::Matrix4d const matrix = set.matrixConvention() == 0 ? Eigen::Matrix4d(grid.pose.inverse()) : grid.pose;
	// When no voxel carries two labels, the encoder is dropped so voxel values are plain label
	// values.
	if (encoder && !encoder->containsOverlaps())
		labels.setOverlapEncoder(nullptr);
	// Images are removed from the back until none remain; the combined volume then becomes the
	// set's only image.
	while (set.size() > 0)
		set.remove(set.size() - 1);
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(volume))));
	set.setMatrix(matrix);
	return true;
}

// Gives one 0/1 image per label, each with the map's matrix, cropped to its occupied slices when
// m_cropSegments is set. A map that is not an 8-bit typed image gives an empty list. Labels
// without a configuration get a generated one ("Unknown 0", "Unknown 1", ...) before the split.
std::vector<SegmentationStorageIOD::Segment> SegmentationStorageIOD::splitIntoSegments(
	SharedImage const& labelMap, LabelDataComponent& labels)
{
	auto const* map = dynamic_cast<TypedImage<unsigned char> const*>(labelMap.mem());
	if (!map)
		return {};
	ImageDescriptor const& descriptor = map->descriptor();
	std::uint64_t const planeSize =
		std::uint64_t(std::max(descriptor.width, 0)) * std::uint64_t(std::max(descriptor.height, 0));
	int const slices = std::max(descriptor.slices, 0);
	unsigned char const* data = map->pointer();

	std::array<bool, 256> present{};
	for (std::uint64_t i = 0, n = map->numElements(); i < n; ++i)
		present[data[i]] = true;

	LabelOverlapEncoder const* encoder = labels.overlapEncoder();
	std::vector<int> labelList;
	// With an encoder the list is the encoder's labels, present in the voxels or not. Without one
	// it is each nonzero value found, in ascending order.
	if (encoder)
		labelList = encoder->labelValues();
	else
		for (int v = 1; v < 256; ++v)
			if (present[std::size_t(v)])
				labelList.push_back(v);

	int counter = 0;
	for (int v : labelList)
	{
		if (labels.labelConfig(v))
			continue;
		LabelDataComponent::LabelConfig config;
		config.name = "Unknown " + std::to_string(counter++);
		config.algorithmName = "Auto generated from unknown pixel data";
		config.color = Eigen::Vector4d(0.1, 0.0, 0.1, 1.0);
		config.algorithmType = 0;
		labels.setLabelConfig(v, config);
	}

	// The voxel test of each label as a table over the 256 pixel values.
	std::vector<std::array<bool, 256>> carries(labelList.size());
	// With an encoder, one pixel value may carry several labels, so each label's table marks every
	// value containing it. Otherwise only the label's own value is marked.
	for (std::size_t k = 0; k < labelList.size(); ++k)
	{
		carries[k].fill(false);
		if (encoder)
			for (std::uint8_t value : encoder->pixelValuesContainingLabel(labelList[k]))
				carries[k][value] = true;
		else
			carries[k][std::size_t(labelList[k])] = true;
	}

	std::vector<Segment> result(labelList.size());
	Eigen::Matrix4d const mapMatrix = labelMap.matrix();
	int const labelCount = int(labelList.size());
#pragma omp parallel
	{
		// Contiguous blocks of labels, one per thread.
		int const threads = omp_get_num_threads();
		int const t = omp_get_thread_num();
		// Labels are split into near-equal blocks. For 10 labels on 4 threads: [0,3), [3,6),
		// [6,8), [8,10). Each thread writes only its own result entries and reads shared data
		// only.
		int const per = labelCount / threads;
		int const extra = labelCount % threads;
		int const begin = t * per + std::min(t, extra);
		int const end = begin + per + (t < extra ? 1 : 0);
		for (int k = begin; k < end; ++k)
		{
			Segment& segment = result[std::size_t(k)];
			segment.labelValue = std::uint8_t(labelList[std::size_t(k)]);
			segment.matrix = mapMatrix;
			auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
			unsigned char* out = image->pointer();
			std::array<bool, 256> const& test = carries[std::size_t(k)];
			int firstSlice = -1;
			int lastSlice = -1;
			for (int s = 0; s < slices; ++s)
			{
				bool any = false;
				std::uint64_t const offset = std::uint64_t(s) * planeSize;
				for (std::uint64_t i = 0; i < planeSize; ++i)
				{
					bool const hit = test[data[offset + i]];
					out[offset + i] = hit ? 1 : 0;
					any = any || hit;
				}
				if (any)
				{
					if (firstSlice < 0)
						firstSlice = s;
					lastSlice = s;
				}
			}
			// A label that no voxel carries keeps the full, empty image: there is nothing to crop to.
			if (m_cropSegments && firstSlice >= 0)
			{
				ImageDescriptor cropped = descriptor;
				cropped.slices = lastSlice - firstSlice + 1;
				auto part = std::make_shared<TypedImage<unsigned char>>(cropped);
				std::copy_n(out + std::uint64_t(firstSlice) * planeSize, std::uint64_t(cropped.slices) * planeSize,
					part->pointer());
				image = std::move(part);
				// Moves the translation by the offset between the old and new middle slice. For 10
				// slices cropped to 2..4, that is (4.5 - 3) = 1.5 slice spacings.
				segment.matrix(2, 3) += ((slices - 1) / 2.0 - (firstSlice + lastSlice) / 2.0) * descriptor.spacing.z();
			}
			segment.image = std::move(image);
		}
	}
	return result;
}

} // namespace Vexaluma::Dicom
