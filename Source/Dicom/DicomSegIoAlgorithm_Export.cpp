// Label maps as one binary Segmentation Storage dataset, and the table of label names that carry known codes.
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomModule.h"
#include "Dicom/DicomSegIoAlgorithm.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <Eigen/Geometry>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace Vexaluma::Dicom {

namespace {

// ---- Table of label names with known SNOMED CT concepts ---------------------------------------------------

std::map<std::string, BriselSNOMEDS> const briselCodes = {
	{"Lung ULL", {91723000, 31094006}},
	{"Lung LLL", {91723000, 31094006}},
	{"Lung ULR", {91723000, 31094006}},
	{"Lung MLR", {91723000, 31094006}},
	{"Lung LLR", {91723000, 31094006}},
	{"Lung ALL", {91723000, 31094006}},
	{"Lung ALR", {91723000, 31094006}},
	{"Lung Left", {91723000, 39607008}},
	{"Lung Right", {91723000, 39607008}},
	{"Trachea and mediastinal Bronchi", {91723000, 89187006}},
	{"Intrapulmonary Bronchi", {91723000, 89187006}},
	{"Vessels", {91723000, 59820001}},
	{"Mediastinum / Hilus", {91723000, 46750007}},
	{"Collapsed lung", {49755003, 261665006}},
	{"Cons Non - Tumor - Associated", {49755003, 261665006}},
	{"Cons Nec Non - Tumor - Associated", {49755003, 6574001}},
	{"Cons Tumor - Associated", {49755003, 4147007}},
	{"Cons Nec Tumor - Associated", {49755003, 6574001}},
	{"Cons of undefined dignity", {49755003, 261665006}},
	{"Parenchymal calcification", {49755003, 261665006}},
	{"GGO", {49755003, 261665006}},
	{"Emphysema", {49755003, 261665006}},
	{"Reticulation interlobular", {49755003, 261665006}},
	{"Reticulation intralobular", {49755003, 261665006}},
	{"Reticulation w / architectural destruction", {49755003, 261665006}},
	{"Reticulation Honey - combing", {49755003, 261665006}},
	{"Cavity thick - walled", {49755003, 44132006}},
	{"Cavity thin - walled", {49755003, 367643001}},
	{"Bronchus normal ventilated", {91723000, 261665006}},
	{"Bronchus normal obstructed", {49755003, 261665006}},
	{"Bronchus ectatic ventilated", {49755003, 261665006}},
	{"Bronchus ectatic obstructed", {49755003, 261665006}},
	{"Bronchus Tree - in - bud", {49755003, 261665006}},
	{"Pulmonary Embolus", {49755003, 55584005}},
	{"Pleural thickening", {49755003, 4147007}},
	{"Pleural Effusion", {49755003, 261665006}},
	{"Pneumothorax", {49755003, 261665006}},
	{"Pericardial Effusion", {49755003, 261665006}},
	{"Enlarged LN mediastinal", {49755003, 261665006}},
	{"Enlarged LN hilar right", {49755003, 261665006}},
	{"Enlarged LN hilar left", {49755003, 261665006}},
	{"Material intrapleural", {260787004, 261665006}},
	{"Material extrapleural", {260787004, 261665006}},
	{"Reticulation(all)", {49755003, 261665006}},
	{"Cons malignant lesion(inklusion)", {49755003, 261665006}},
	{"Cons non malignant", {49755003, 261665006}},
	{"Cavity", {49755003, 261665006}},
};

std::string normalisedLabelName(std::string const& name)
{
	std::string text = String::toLowerCopy(name);
	String::replaceAll(text, " ", "");
	String::replaceAll(text, "\n", "");
	String::replaceAll(text, "\t", "");
	return text;
}

constexpr char const* sctUnknownMeaning = "Unknown";

// ---- Accessors of the dataset being written -----------------------------------------------------------------

class DimensionOrganizationItem : public SequenceItem
{
public:
	explicit DimensionOrganizationItem(DcmItem& item, bool = false)
		: SequenceItem(item)
		, m_dimensionOrganizationUid(*this, DCM_DimensionOrganizationUID, ElementBase::Optional)
	{}

	Element<std::string> m_dimensionOrganizationUid;
};

class DimensionIndexItem : public SequenceItem
{
public:
	explicit DimensionIndexItem(DcmItem& item, bool = false)
		: SequenceItem(item)
		, m_dimensionOrganizationUid(*this, DCM_DimensionOrganizationUID, ElementBase::Optional)
		, m_dimensionIndexPointer(*this, DCM_DimensionIndexPointer, ElementBase::Optional)
		, m_functionalGroupPointer(*this, DCM_FunctionalGroupPointer, ElementBase::Optional)
		, m_dimensionDescriptionLabel(*this, DCM_DimensionDescriptionLabel, ElementBase::Optional)
	{}

	Element<std::string> m_dimensionOrganizationUid;
	Element<std::vector<int>> m_dimensionIndexPointer;
	Element<std::vector<int>> m_functionalGroupPointer;
	Element<std::string> m_dimensionDescriptionLabel;
};

/// A shared (true) or per-frame (false) functional group item. A new item binds the spacing into its Pixel
/// Measures and the orientation into its Plane Orientation (shared), or the position into its Plane Position
/// (per-frame); an item read back binds nothing, so wrapping a dataset never adds to it.
template <bool Shared>
class FunctionalGroupMacro : public SequenceItem, public ModuleList
{
public:
	class SegmentIdentificationSequenceItem : public SequenceItem
	{
	public:
		explicit SegmentIdentificationSequenceItem(DcmItem& item, bool = false)
			: SequenceItem(item)
			, m_referencedSegmentNumber(*this, DCM_ReferencedSegmentNumber, ElementBase::Optional)
		{}
		Element<int> m_referencedSegmentNumber;
	};

	class FrameContentSequenceItem : public SequenceItem
	{
	public:
		explicit FrameContentSequenceItem(DcmItem& item, bool = false)
			: SequenceItem(item)
			, m_dimensionIndexValues(*this, DCM_DimensionIndexValues, ElementBase::Optional)
		{}
		Element<std::vector<int>> m_dimensionIndexValues;
	};

	explicit FunctionalGroupMacro(DcmItem& item, bool bind = false)
		: SequenceItem(item)
		, m_pixelSpacingCalibration(*this, Module::Mandatory, true)
		, m_imagePlane(*this, Module::Mandatory, true)
		, m_segmentIdentificationSequence(*this, DCM_SegmentIdentificationSequence, ElementBase::Optional)
		, m_frameContentSequence(*this, DCM_FrameContentSequence, ElementBase::Optional)
	{
		if (!bind)
			return;
		if constexpr (Shared)
		{
			Utils::assignToSequence(item, m_pixelSpacingCalibration, DCM_PixelMeasuresSequence, this);
			DcmItem* orientation = nullptr;
			if (item.findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0).good() && orientation)
				m_imagePlane.m_imageOrientationPatient.setTargetSequence(orientation);
		}
		else
		{
			DcmItem* position = nullptr;
			if (item.findOrCreateSequenceItem(DCM_PlanePositionSequence, position, 0).good() && position)
				m_imagePlane.m_imagePositionPatient.setTargetSequence(position);
		}
	}

	DcmItem& dataset() override { return SequenceItem::dataset(); }

	PixelSpacingCalibration m_pixelSpacingCalibration;
	ImagePlane m_imagePlane;
	Sequence<SegmentIdentificationSequenceItem> m_segmentIdentificationSequence;
	Sequence<FrameContentSequenceItem> m_frameContentSequence;
};

/// Where every attribute of the Segmentation being written goes.
class SegmentationIOD : public ModuleList, public ElementList
{
public:
	explicit SegmentationIOD(DcmDataset& dataset)
		: m_dataset(dataset)
		, m_commonModule(*this, Module::Mandatory)
		, m_imagePixel(*this, Module::Mandatory)
		, m_numberOfFrames(*this, DCM_NumberOfFrames, ElementBase::Optional)
		, m_manufacturer(*this, DCM_Manufacturer, ElementBase::Optional)
		, m_manufacturerModelName(*this, DCM_ManufacturerModelName, ElementBase::Optional)
		, m_deviceSerialNumber(*this, DCM_DeviceSerialNumber, ElementBase::Optional)
		, m_softwareVersions(*this, DCM_SoftwareVersions, ElementBase::Optional)
		, m_imageType(*this, DCM_ImageType, ElementBase::Optional)
		, m_lossyImageCompression(*this, DCM_LossyImageCompression, ElementBase::Optional)
		, m_contentCreatorName(*this, DCM_ContentCreatorName, ElementBase::Optional)
		, m_contentDescription(*this, DCM_ContentDescription, ElementBase::Optional)
		, m_contentLabel(*this, DCM_ContentLabel, ElementBase::Optional)
		, m_contentDate(*this, DCM_ContentDate, ElementBase::Optional)
		, m_contentTime(*this, DCM_ContentTime, ElementBase::Optional)
		, m_positionReferenceIndicator(*this, DCM_PositionReferenceIndicator, ElementBase::Optional)
		, m_segmentationType(*this, DCM_SegmentationType, ElementBase::Optional)
		, m_segmentsOverlap(*this, DCM_SegmentsOverlap, ElementBase::Optional)
		, m_segmentSequence(*this, DCM_SegmentSequence, ElementBase::Mandatory)
		, m_dimensionOrganizationSequence(*this, DCM_DimensionOrganizationSequence, ElementBase::Mandatory)
		, m_dimensionIndexSequence(*this, DCM_DimensionIndexSequence, ElementBase::Mandatory)
		, m_sharedFunctionalGroups(*this, DCM_SharedFunctionalGroupsSequence, ElementBase::Mandatory)
		, m_perFrameFunctionalGroups(*this, DCM_PerFrameFunctionalGroupsSequence, ElementBase::Mandatory)
	{}

	DcmItem& dataset() override { return m_dataset; }

	DcmDataset& m_dataset;
	CommonModule m_commonModule;
	ImagePixel m_imagePixel;
	Element<int> m_numberOfFrames;
	Element<std::string> m_manufacturer;
	Element<std::string> m_manufacturerModelName;
	Element<std::string> m_deviceSerialNumber;
	Element<std::string> m_softwareVersions;
	Element<std::vector<std::string>> m_imageType;
	Element<std::string> m_lossyImageCompression;
	Element<std::string> m_contentCreatorName;
	Element<std::string> m_contentDescription;
	Element<std::string> m_contentLabel;
	Element<std::string> m_contentDate;
	Element<std::string> m_contentTime;
	Element<std::string> m_positionReferenceIndicator;
	Element<std::string> m_segmentationType;
	Element<std::string> m_segmentsOverlap;
	Sequence<SegmentItem> m_segmentSequence;
	Sequence<DimensionOrganizationItem> m_dimensionOrganizationSequence;
	Sequence<DimensionIndexItem> m_dimensionIndexSequence;
	Sequence<FunctionalGroupMacro<true>> m_sharedFunctionalGroups;
	Sequence<FunctionalGroupMacro<false>> m_perFrameFunctionalGroups;
};

// ---- Export ---------------------------------------------------------------------------------------------------

// A segment is one label of one layer: the voxels of the layer whose pixel value stands for a set of labels
// that holds it. A voxel where labels overlap belongs to each of them.
struct SegmentSource
{
	int layer;
	int value;
	std::array<bool, 256> carries;
	/// The one pixel value that carries the label, or -1 where several do: most labels are one value, and a
	/// comparison packs their bits faster than a look-up.
	int onlyValue;
};

// The segments of one layer, by label: every label that some voxel value stands for. Without an overlap
// encoder a value stands for itself; with one, for the set the encoder gives it. False, with a record, when
// a value stands for label 0, which is the background and no label. `overlaps` becomes true when some voxel
// carries two labels or more.
bool addSegmentsOfLayer(int layer, TypedImage<unsigned char> const& image, LabelDataComponent const* labels,
	std::vector<SegmentSource>& segments, bool& overlaps, ErrorRecorder& recorder)
{
	std::array<bool, 256> present{};
	unsigned char const* data = image.pointer();
	for (std::uint64_t i = 0, n = image.numElements(); i < n; ++i)
		present[data[i]] = true;
	LabelOverlapEncoder const* encoder = labels ? labels->overlapEncoder() : nullptr;
	std::array<std::bitset<256>, 256> standsFor{};
	std::bitset<256> all;
	for (int v = 1; v < 256; ++v)
	{
		if (!present[std::size_t(v)])
			continue;
		if (encoder)
			standsFor[std::size_t(v)] = encoder->labels(std::uint8_t(v));
		else
			standsFor[std::size_t(v)].set(std::size_t(v));
		all |= standsFor[std::size_t(v)];
		overlaps = overlaps || standsFor[std::size_t(v)].count() > 1;
	}
	if (all.test(0))
	{
		recorder.registerError(Error::NotExportable, Error::Failure,
			fmt::format("The overlap encoder of labelmap layer {} makes a pixel value stand for label 0, which is the "
						"background: its segments cannot be told apart.",
				layer),
			TagProxy());
		return false;
	}
	for (int label = 1; label < 256; ++label)
	{
		if (!all.test(std::size_t(label)))
			continue;
		SegmentSource segment{layer, label, {}, -1};
		int carriers = 0;
		for (int v = 1; v < 256; ++v)
			if ((segment.carries[std::size_t(v)] = standsFor[std::size_t(v)].test(std::size_t(label))))
			{
				segment.onlyValue = v;
				++carriers;
			}
		if (carriers != 1)
			segment.onlyValue = -1;
		segments.push_back(segment);
	}
	return true;
}

char const* algorithmTypeText(int type)
{
	switch (type)
	{
		case 1:
			return "AUTOMATIC";
		case 3:
			return "MANUAL";
		default:
			// 0 and 2, and values that name no type: an empty Segment Algorithm Type would make the object invalid.
			return "SEMIAUTOMATIC";
	}
}

// Current local date and time as DICOM DA and TM text; UTC where the local zone cannot be determined.
std::pair<std::string, std::string> contentDateTime()
{
	auto const now = date::floor<std::chrono::seconds>(std::chrono::system_clock::now());
	try
	{
		auto const local = date::make_zoned(date::current_zone(), now).get_local_time();
		return {date::format("%Y%m%d", date::floor<date::days>(local)), date::format("%H%M%S", local)};
	}
	catch (std::exception const& e)
	{
		VEXALUMA_LOG(Log::Level::Debug, "DICOM",
			std::string("Local time zone unknown, Content Date and Time are UTC: ") + e.what());
		return {date::format("%Y%m%d", date::floor<date::days>(now)), date::format("%H%M%S", now)};
	}
}

// Long String values hold 64 characters; validators count them in bytes, which is what a UTF-8 text is held to.
constexpr std::size_t maxLongStringBytes = 64;

// Whether a byte of UTF-8 text continues a character rather than starting one.
bool continuesCharacter(char byte)
{
	constexpr unsigned char continuationMask = 0xC0;
	constexpr unsigned char continuationByte = 0x80;
	return (static_cast<unsigned char>(byte) & continuationMask) == continuationByte;
}

// The longest start of UTF-8 text that fits in `limit` bytes without ending inside a character.
std::string startWithin(std::string const& text, std::size_t limit)
{
	if (text.size() <= limit)
		return text;
	std::size_t end = limit;
	while (end > 0 && continuesCharacter(text[end]))
		--end;
	return text.substr(0, end);
}

// The codes that say what a frame's source image is to it.
constexpr char const* segmentationDerivationCode = "113076";
constexpr char const* segmentationDerivationMeaning = "Segmentation";
constexpr char const* sourceImagePurposeCode = "121322";
constexpr char const* sourceImagePurposeMeaning = "Source image for image processing operation";

// Slices whose normals differ by less than this (1 - |cos|) lie in parallel planes.
constexpr double parallelTolerance = 1e-6;

// One slice of an image the label map was drawn on, with the instance it came from.
struct SourceSlice
{
	std::string sopClassUid;
	std::string sopInstanceUid;
	Eigen::Vector3d position;
	Eigen::Vector3d normal;
};

Eigen::Vector3d normalOf(std::vector<double> const& orientation)
{
	if (orientation.size() < 6)
		return Eigen::Vector3d::Zero();
	return Eigen::Vector3d(orientation[0], orientation[1], orientation[2])
		.cross(Eigen::Vector3d(orientation[3], orientation[4], orientation[5]));
}

// The slices of the source images whose instances are known, in the frame of reference being written (positions
// in another one cannot be compared; a source that names none is taken to share it).
std::vector<SourceSlice> sourceSlicesOf(
	std::vector<SharedImageSet*> const& sources, std::string const& frameOfReference)
{
	std::vector<SourceSlice> slices;
	for (SharedImageSet const* source : sources)
	{
		if (!source)
			continue;
		auto const* info = source->components().get<ImageInfoDataComponent>();
		if (info && !info->frameOfReferenceUID.empty() && info->frameOfReferenceUID != frameOfReference)
			continue;
		auto const& lists = source->elementwiseComponents();
		for (int i = 0; i < source->size() && i < lists.size(); ++i)
		{
			SharedImage const* image = source->get(i);
			auto const* known = lists.element(i).get<SourceInfoComponent>();
			if (!image || !known)
				continue;
			std::size_t const count = std::min({known->sopClassUIDs.size(), known->sopInstanceUIDs.size(),
				std::size_t(std::max(image->descriptor().slices, 0))});
			Eigen::Matrix4d const pose = IOD::poseOfImage(*source, i);
			for (std::size_t j = 0; j < count; ++j)
			{
				std::vector<double> position;
				std::vector<double> orientation;
				if (known->sopClassUIDs[j].empty() || known->sopInstanceUIDs[j].empty() ||
					!Utils::saveTransformation(position, orientation, image->descriptor(), pose, int(j)) ||
					position.size() < 3)
					continue;
				slices.push_back({known->sopClassUIDs[j], known->sopInstanceUIDs[j],
					Eigen::Vector3d(position[0], position[1], position[2]), normalOf(orientation).normalized()});
			}
		}
	}
	return slices;
}

// The text of an attribute of a source dataset, empty where absent.
std::string sourceText(DcmDataset& dataset, DcmTagKey const& key)
{
	OFString value;
	if (Utils::findAndGetValuesText(dataset, key, value).bad())
		return {};
	return String::trimCopy(std::string(value.c_str(), value.length()));
}

// The slices of source datasets (files the label map was drawn on) in the frame of reference being written.
// A dataset is one slice when it has one frame and states its plane at the top level; a multi-frame dataset's
// frames would need frame numbers in the reference and are left to the series reference. Files of several
// series get no series reference (one series is referenced per call), so their slices are not named either.
void addSourceSlicesOf(
	std::vector<DcmDataset*> const& sources, std::string const& frameOfReference, std::vector<SourceSlice>& slices)
{
	std::string series;
	for (DcmDataset* source : sources)
		if (source)
		{
			std::string const own = sourceText(*source, DCM_SeriesInstanceUID);
			if (!series.empty() && own != series)
				return;
			series = own;
		}
	for (DcmDataset* source : sources)
	{
		if (!source)
			continue;
		std::string const ownFrame = sourceText(*source, DCM_FrameOfReferenceUID);
		if (!ownFrame.empty() && ownFrame != frameOfReference)
			continue;
		Sint32 frames = 1;
		if (source->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames != 1)
			continue;
		SourceSlice slice{sourceText(*source, DCM_SOPClassUID), sourceText(*source, DCM_SOPInstanceUID),
			Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		Float64 position[3];
		std::vector<double> orientation(6);
		bool complete = !slice.sopClassUid.empty() && !slice.sopInstanceUid.empty();
		for (unsigned long i = 0; complete && i < 3; ++i)
			complete = source->findAndGetFloat64(DCM_ImagePositionPatient, position[i], i).good();
		for (unsigned long i = 0; complete && i < 6; ++i)
			complete = source->findAndGetFloat64(DCM_ImageOrientationPatient, orientation[i], i).good();
		Eigen::Vector3d const normal = normalOf(orientation);
		if (!complete || !(normal.norm() > 0.5) || !std::isfinite(normal.norm()))
			continue;
		slice.position = Eigen::Vector3d(position[0], position[1], position[2]);
		slice.normal = normal.normalized();
		if (slice.position.allFinite())
			slices.push_back(std::move(slice));
	}
}

// The source slice whose plane holds a frame at `position`: parallel to it and nearer than `tolerance` along
// the normal (the nearest of several); null when there is none.
SourceSlice const* sourceSliceAt(std::vector<SourceSlice> const& slices, Eigen::Vector3d const& position,
	Eigen::Vector3d const& normal, double tolerance)
{
	SourceSlice const* best = nullptr;
	double bestDistance = tolerance;
	for (SourceSlice const& slice : slices)
	{
		if (!(1.0 - std::abs(slice.normal.dot(normal)) < parallelTolerance))
			continue;
		double const distance = std::abs((slice.position - position).dot(normal));
		if (distance <= bestDistance)
		{
			best = &slice;
			bestDistance = distance;
		}
	}
	return best;
}

void putCode(DcmItem& item, char const* value, char const* meaning)
{
	item.putAndInsertString(DCM_CodeValue, value);
	item.putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
	item.putAndInsertString(DCM_CodeMeaning, meaning);
}

// The Derivation Image Sequence of a frame: segmented from `source`. False when the toolkit made no item.
bool addSourceImage(DcmItem& frameGroup, SourceSlice const& source)
{
	DcmItem* derivation = nullptr;
	DcmItem* code = nullptr;
	DcmItem* image = nullptr;
	DcmItem* purpose = nullptr;
	if (frameGroup.findOrCreateSequenceItem(DCM_DerivationImageSequence, derivation, 0).bad() ||
		derivation->findOrCreateSequenceItem(DCM_DerivationCodeSequence, code, 0).bad() ||
		derivation->findOrCreateSequenceItem(DCM_SourceImageSequence, image, 0).bad() ||
		image->findOrCreateSequenceItem(DCM_PurposeOfReferenceCodeSequence, purpose, 0).bad())
		return false;
	putCode(*code, segmentationDerivationCode, segmentationDerivationMeaning);
	image->putAndInsertString(DCM_ReferencedSOPClassUID, source.sopClassUid.c_str());
	image->putAndInsertString(DCM_ReferencedSOPInstanceUID, source.sopInstanceUid.c_str());
	putCode(*purpose, sourceImagePurposeCode, sourceImagePurposeMeaning);
	return true;
}

void insertCode(
	Sequence<SegmentItem::SegmentedPropertyCode>& sequence, std::string const& value, std::string const& meaning)
{
	SegmentItem::SegmentedPropertyCode* code = sequence.insertItem();
	code->m_codeValue.setValue(value);
	code->m_codeMeaning.setValue(meaning);
	code->m_codingSchemeDesignator.setValue("SCT");
}

} // namespace

std::map<std::string, BriselSNOMEDS> const& labelCodeTable()
{
	return briselCodes;
}

std::optional<std::pair<std::string, BriselSNOMEDS>> findLabelCodes(std::string const& name)
{
	std::string const wanted = normalisedLabelName(name);
	if (wanted.empty())
		return std::nullopt;
	for (auto const& [key, codes] : briselCodes)
		if (normalisedLabelName(key) == wanted)
			return std::make_pair(key, codes);
	return std::nullopt;
}

std::unique_ptr<DcmDataset> exportSegmentationsToDataset(std::vector<SharedImageSet*> const& labelMaps,
	ErrorRecorder& recorder, bool, Progress*, std::vector<SharedImageSet*> const& sourceImages,
	std::vector<DcmDataset*> const& sourceDatasets)
{
	if (labelMaps.empty())
		return nullptr;

	// Every layer one 8-bit single-channel image of the first layer's geometry.
	SharedImageSet* const firstLayer = labelMaps.front();
	for (std::size_t l = 0; l < labelMaps.size(); ++l)
	{
		SharedImageSet* set = labelMaps[l];
		auto const refuse = [&](char const* text) {
			recorder.registerError(Error::NotExportable, Error::Failure, text, TagProxy());
		};
		if (!set || set->size() > 1)
		{
			refuse("Exporting labelmaps with multiple images is currently not supported");
			return nullptr;
		}
		if (set->size() == 0)
		{
			refuse("Cannot export a labelmap without an image");
			return nullptr;
		}
		SharedImage const* image = set->get(-1);
		if (!image || image->descriptor().pixelType != PixelType::UInt8 || image->descriptor().channels != 1 ||
			!dynamic_cast<TypedImage<unsigned char> const*>(set->mem(-1)))
		{
			refuse("Can only export 8bit labelmaps at the moment");
			return nullptr;
		}
		if (l == 0)
			continue;
		if (image->descriptor() != firstLayer->get(-1)->descriptor())
		{
			refuse("Exporting multiple labelmaps with different image descriptors is not supported.");
			return nullptr;
		}
		Eigen::Matrix4d const a = set->matrix();
		Eigen::Matrix4d const b = firstLayer->matrix();
		for (int e = 0; e < 16; ++e)
			if (!(a(e) == b(e)))
			{
				refuse("Exporting multiple labelmaps with different matrices is not supported.");
				return nullptr;
			}
	}

	auto dataset = std::make_unique<DcmDataset>();
	ImageDescriptorWorld const world = firstLayer->get(-1)->descriptorWorld();
	ImageDescriptor const& geometry = world.descriptor;
	Eigen::Matrix4d const pose = IOD::poseOfImage(*firstLayer, -1);
	ImageDescriptor frameDescriptor = geometry;
	frameDescriptor.slices = 1;

	// The geometry must be writable as positions and orientations: a sheared or scaled matrix cannot be.
	std::vector<std::vector<double>> slicePositions(std::size_t(std::max(geometry.slices, 0)));
	std::vector<double> orientation;
	for (int s = 0; s < geometry.slices; ++s)
	{
		std::vector<double> ignored;
		if (!Utils::saveTransformation(
				slicePositions[std::size_t(s)], s == 0 ? orientation : ignored, geometry, pose, s))
		{
			recorder.registerError(Error::NotExportable, Error::Failure,
				"The labelmap's matrix is not rigid: its slices cannot be written as positions and orientations.",
				TagProxy());
			return nullptr;
		}
	}

	// Segments: the labels of every layer, by layer and then label.
	std::vector<SegmentSource> segments;
	std::vector<TypedImage<unsigned char> const*> layerImages;
	bool overlaps = false;
	for (std::size_t l = 0; l < labelMaps.size(); ++l)
	{
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(labelMaps[l]->mem(-1));
		layerImages.push_back(image);
		if (!addSegmentsOfLayer(
				int(l), *image, labelMaps[l]->components().get<LabelDataComponent>(), segments, overlaps, recorder))
			return nullptr;
	}
	// Layers overlap where a voxel is labelled in two of them.
	for (std::uint64_t i = 0, voxels = layerImages.front()->numElements(); !overlaps && layerImages.size() > 1 &&
		 i < voxels;
		 ++i)
	{
		int labelled = 0;
		for (TypedImage<unsigned char> const* image : layerImages)
			labelled += image->pointer()[i] != 0;
		overlaps = labelled > 1;
	}
	std::uint64_t const n = segments.size();
	if (n == 0)
		return nullptr;

	std::uint64_t const planeSize = std::uint64_t(geometry.width) * std::uint64_t(geometry.height);
	std::uint64_t const slices = std::uint64_t(geometry.slices);
	std::uint64_t const frames = slices * n;
	std::uint64_t const totalBits = frames * planeSize;
	std::uint64_t const totalBytes = (totalBits + 7) / 8;

	auto* pixelData = new DcmPixelData(DCM_PixelData);
	if (dataset->insert(pixelData, true, false).bad())
	{
		delete pixelData;
		recorder.registerError(Error::DataNotCreated, Error::Failure, "Failed to create pixel data", TagProxy());
		return nullptr;
	}
	Uint8* bytes = nullptr;
	if (frames > std::uint64_t(std::numeric_limits<int>::max()) ||
		totalBytes > std::numeric_limits<Uint32>::max() - 1 ||
		pixelData->createUint8Array(Uint32(totalBytes), bytes).bad() || !bytes)
	{
		recorder.registerError(Error::DataNotCreated, Error::Failure, "Failed to retrieve pixel data", TagProxy());
		return nullptr;
	}
	std::memset(bytes, 0, std::size_t(totalBytes));
	// Bit planes are a stream of bytes: as OB they read the same in every byte order.
	pixelData->setVR(EVR_OB);

	// Label configurations, in segment order.
	std::vector<LabelDataComponent::LabelConfig> configs;
	configs.reserve(segments.size());
	for (SegmentSource const& segment : segments)
	{
		std::optional<LabelDataComponent::LabelConfig> config;
		SharedImageSet const& layer = *labelMaps[std::size_t(segment.layer)];
		if (LabelDataComponent const* labels = layer.components().get<LabelDataComponent>())
			config = labels->labelConfig(segment.value);
		if (!config)
		{
			recorder.registerError(Error::IncompleteExportInput, Error::MinorWarning,
				fmt::format(
					"The label with pixel value {} which is present in labelmap layer {} is missing in the LabelDataComponent. A default "
					"value will be used for the name and color.",
					segment.value, segment.layer),
				TagProxy());
			config = LabelDataComponent::defaultLabelConfig(segment.value);
			config->name = "Unnamed Label " + std::to_string(configs.size());
		}
		configs.push_back(*config);
	}

	// Bits, frame f = slice f / n of segment f mod n, packed back to back. Each thread owns whole bytes.
	{
		std::int64_t const chunkBytes = 1 << 14;
		std::int64_t const chunks = std::int64_t((totalBytes + chunkBytes - 1) / chunkBytes);
#pragma omp parallel for schedule(static)
		for (std::int64_t c = 0; c < chunks; ++c)
		{
			std::uint64_t b = std::uint64_t(c) * chunkBytes * 8;
			std::uint64_t const end = std::min(totalBits, std::uint64_t(c + 1) * chunkBytes * 8);
			while (b < end)
			{
				std::uint64_t const f = b / planeSize;
				std::uint64_t i = b % planeSize;
				std::uint64_t const stop = std::min(end, (f + 1) * planeSize);
				SegmentSource const& segment = segments[std::size_t(f % n)];
				unsigned char const* source = layerImages[std::size_t(segment.layer)]->pointer() + (f / n) * planeSize;
				if (segment.onlyValue >= 0)
				{
					unsigned char const value = static_cast<unsigned char>(segment.onlyValue);
					for (; b < stop; ++b, ++i)
						if (source[i] == value)
							bytes[b >> 3] = static_cast<Uint8>(bytes[b >> 3] | (1u << (b & 7)));
				}
				else
				{
					std::array<bool, 256> const& carries = segment.carries;
					for (; b < stop; ++b, ++i)
						if (carries[source[i]])
							bytes[b >> 3] = static_cast<Uint8>(bytes[b >> 3] | (1u << (b & 7)));
				}
			}
		}
	}

	SegmentationIOD iod(*dataset);
	iod.m_commonModule.save(*firstLayer, 0, 0, UID_SegmentationStorage);
	// UIDs the label map's information does not give are new for every export: two exports are two objects of
	// their own, not one series. A label map that carries the information of the images it was drawn on would
	// land in their series: a Segmentation is a series of its own.
	ImageInfoDataComponent const* info = firstLayer->components().get<ImageInfoDataComponent>();
	if (!info || info->studyInstanceUID.empty())
		iod.m_commonModule.m_studyInstanceUid.setValue(Utils::generateUID(SITE_STUDY_UID_ROOT));
	if (!info || info->seriesInstanceUID.empty() || (!info->modality.empty() && info->modality != "SEG"))
		iod.m_commonModule.m_seriesInstanceUid.setValue(Utils::generateUID(Utils::seriesUidRoot));
	iod.m_imagePixel.saveDescriptor(frameDescriptor, true);

	// The frame of reference places the segments on their images: the label map's own, else that of the images
	// (sets, then files) it was drawn on; a new one only when none knows it (Type 1).
	std::string frameOfReference = info ? info->frameOfReferenceUID : std::string();
	for (SharedImageSet const* source : sourceImages)
		if (ImageInfoDataComponent const* sourceInfo =
				source ? source->components().get<ImageInfoDataComponent>() : nullptr;
			frameOfReference.empty() && sourceInfo)
			frameOfReference = sourceInfo->frameOfReferenceUID;
	for (DcmDataset* source : sourceDatasets)
		if (frameOfReference.empty() && source)
			frameOfReference = sourceText(*source, DCM_FrameOfReferenceUID);
	if (frameOfReference.empty())
	{
		recorder.registerError(Error::IncompleteExportInput, Error::Warning,
			"Neither the labelmap nor a referenced image has a Frame of Reference UID: a new one is written, so other "
			"software cannot place the segmentation on its images.",
			DCM_FrameOfReferenceUID);
		frameOfReference = Utils::generateUID(Utils::instanceUidRoot);
	}
	iod.m_commonModule.m_frameOfReferenceUid.setValue(frameOfReference);

	auto const empty = [](Element<std::string> const& element) { return element.value(std::string()).empty(); };
	if (empty(iod.m_commonModule.m_laterality))
		iod.m_commonModule.m_laterality.remove();
	if (empty(iod.m_commonModule.m_seriesNumber))
		iod.m_commonModule.m_seriesNumber.setValue("1");
	iod.m_manufacturer.setValue("Vexaluma");
	iod.m_manufacturerModelName.setValue("VexalumaLib");
	iod.m_deviceSerialNumber.setValue("NA");
	iod.m_softwareVersions.setValue("4.4.6");
	iod.m_imageType.setValue({"DERIVED", "PRIMARY"});
	iod.m_lossyImageCompression.setValue("00");
	iod.m_contentCreatorName.setValue(std::string());
	iod.m_contentDescription.setValue(std::string());
	iod.m_contentLabel.setValue("VEXALUMA");
	auto const [contentDate, contentTime] = contentDateTime();
	iod.m_contentDate.setValue(contentDate);
	iod.m_contentTime.setValue(contentTime);
	iod.m_positionReferenceIndicator.setValue(std::string());
	iod.m_segmentationType.setValue("BINARY");
	// Readers that would paint all segments into one label map must know whether voxels are shared.
	iod.m_segmentsOverlap.setValue(overlaps ? "YES" : "NO");

	std::string const seriesUid = iod.m_commonModule.m_seriesInstanceUid.value(std::string());
	for (std::size_t k = 0; k < segments.size(); ++k)
	{
		LabelDataComponent::LabelConfig const& config = configs[k];
		int const number = int(k) + 1;
		// The label is a Long String, as is the Tracking ID made from it.
		std::string const label = startWithin(config.name, maxLongStringBytes);
		if (label != config.name)
			recorder.registerError(Error::InvalidValue, Error::Warning,
				fmt::format("The name of label {} is longer than the {} bytes of a Long String: Segment Label and "
							"Tracking ID hold its first {} characters.",
					segments[k].value, maxLongStringBytes,
					std::count_if(label.begin(), label.end(), [](char c) { return !continuesCharacter(c); })),
				DCM_SegmentLabel);
		SegmentItem* item = iod.m_segmentSequence.insertItem();
		item->m_segmentNumber.setValue(number);
		item->m_segmentPixelValue.setValue(segments[k].value);
		item->m_segmentLabel.setValue(label);
		item->setColor(config.color);
		item->m_segmentAlgorithmType.setValue(algorithmTypeText(config.algorithmType));
		// A manual segment needs no algorithm name: none is written rather than an empty one.
		if (!config.algorithmName.empty())
			item->m_segmentAlgorithmName.setValue(config.algorithmName);
		else if (config.algorithmType != 3)
			item->m_segmentAlgorithmName.setValue("Unknown");
		item->m_trackingId.setValue(label);
		std::string trackingUid = seriesUid + "." + std::to_string(number);
		if (trackingUid.size() > 64)
			trackingUid = Utils::generateUID(std::string());
		item->m_trackingUid.setValue(trackingUid);

		std::string categoryValue = config.categoryCodeValue;
		std::string categoryMeaning = config.categoryCodeMeaning;
		std::string typeValue = config.typeCodeValue;
		std::string typeMeaning = config.typeCodeMeaning;
		if (categoryValue.empty())
		{
			if (!typeValue.empty())
				categoryValue = unknownConceptCode;
			else if (auto const row = findLabelCodes(config.name))
			{
				VEXALUMA_LOG(
					Log::Level::Debug, "DICOM", "Using hardcoded SCT code value for label '" + config.name + "'");
				categoryValue = std::to_string(row->second.category);
				categoryMeaning = row->first;
				typeValue = std::to_string(row->second.type);
				typeMeaning = row->first;
			}
		}
		if (categoryValue.empty())
			categoryValue = unknownConceptCode;
		if (categoryMeaning.empty())
			categoryMeaning = sctUnknownMeaning;
		if (typeValue.empty())
			typeValue = unknownConceptCode;
		if (typeMeaning.empty())
			typeMeaning = sctUnknownMeaning;
		insertCode(item->m_segmentedPropertyCategoryCodeSequence, categoryValue, categoryMeaning);
		insertCode(item->m_segmentedPropertyTypeCodeSequence, typeValue, typeMeaning);
	}

	FunctionalGroupMacro<true>* shared = iod.m_sharedFunctionalGroups.insertItem();
	shared->m_pixelSpacingCalibration.save(geometry, UID_SegmentationStorage);
	shared->m_imagePlane.m_imageOrientationPatient.setValue(orientation);

	std::string const dimensionOrganizationUid = Utils::generateUID(std::string());
	iod.m_dimensionOrganizationSequence.insertItem()->m_dimensionOrganizationUid.setValue(dimensionOrganizationUid);
	DimensionIndexItem* dimension = iod.m_dimensionIndexSequence.insertItem();
	dimension->m_dimensionDescriptionLabel.setValue("SegmentNumber");
	dimension->m_dimensionIndexPointer.setValue(
		{DCM_ReferencedSegmentNumber.getGroup(), DCM_ReferencedSegmentNumber.getElement()});
	dimension->m_functionalGroupPointer.setValue(
		{DCM_SegmentIdentificationSequence.getGroup(), DCM_SegmentIdentificationSequence.getElement()});
	dimension->m_dimensionOrganizationUid.setValue(dimensionOrganizationUid);

	// The source slice of each slice of the label map, found once.
	std::vector<SourceSlice> sourceSlices = sourceSlicesOf(sourceImages, frameOfReference);
	addSourceSlicesOf(sourceDatasets, frameOfReference, sourceSlices);
	std::vector<SourceSlice const*> sourceOfSlice(slicePositions.size(), nullptr);
	if (!sourceSlices.empty())
	{
		Eigen::Vector3d const normal = normalOf(orientation).normalized();
		double const tolerance = std::abs(geometry.spacing.z()) / 2.0;
		for (std::size_t s = 0; s < slicePositions.size(); ++s)
			if (slicePositions[s].size() >= 3)
				sourceOfSlice[s] = sourceSliceAt(sourceSlices,
					Eigen::Vector3d(slicePositions[s][0], slicePositions[s][1], slicePositions[s][2]), normal,
					tolerance);
	}
	// Without a frame on one of their slices, nothing in the object ties it to the referenced images but the
	// series reference, which validators then take for a reference to nothing.
	if ((!sourceImages.empty() || !sourceDatasets.empty()) &&
		std::none_of(sourceOfSlice.begin(), sourceOfSlice.end(), [](SourceSlice const* s) { return s != nullptr; }))
		recorder.registerError(Error::IncompleteExportInput, Error::Warning,
			"No slice of the labelmap lies on a slice of the referenced images in its frame of reference: no frame "
			"names a source image.",
			DCM_DerivationImageSequence);

	iod.m_numberOfFrames.setValue(int(frames));
	for (std::uint64_t f = 0; f < frames; ++f)
	{
		int const number = int(f % n) + 1;
		FunctionalGroupMacro<false>* group = iod.m_perFrameFunctionalGroups.insertItem();
		group->m_imagePlane.m_imagePositionPatient.setValue(slicePositions[std::size_t(f / n)]);
		group->m_segmentIdentificationSequence.insertItem()->m_referencedSegmentNumber.setValue(number);
		group->m_frameContentSequence.insertItem()->m_dimensionIndexValues.setValue({number});
		SourceSlice const* source = sourceOfSlice[std::size_t(f / n)];
		if (source && !addSourceImage(group->dataset(), *source))
			recorder.registerError(Error::DataNotCreated, Error::Warning,
				fmt::format("Frame {} could not be given the reference to its source image", f + 1),
				DCM_DerivationImageSequence);
	}
	return dataset;
}

} // namespace Vexaluma::Dicom
