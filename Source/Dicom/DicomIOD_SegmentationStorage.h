#pragma once
// Segmentation objects: the description of one segment (label, colour, algorithm, coded concepts and the
// label map value it has here) and the IOD of Segmentation Storage datasets, which combines their 1-bit
// segment frames into one label volume and splits a label volume into one binary image per label.
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomSequence.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Vexaluma {
class LabelDataComponent;
class SharedImage;
template <class T>
class TypedImage;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

/// The private block that carries a segment's label map value: creator (1723,0010), value (1723,1000).
inline constexpr std::uint16_t segmentPixelValueGroup = 0x1723;
inline constexpr std::uint16_t segmentPixelValueCreatorElement = 0x0010;
inline constexpr std::uint16_t segmentPixelValueElement = 0x1000;
inline constexpr char const* segmentPixelValueCreator = "Vexaluma";
/// Label Map Segmentation Storage: one frame per plane whose pixels hold Segment Numbers (the toolkit's UID list
/// predates it).
inline constexpr char const* labelMapSegmentationStorageUid = "1.2.840.10008.5.1.4.1.1.66.7";
/// The SNOMED CT code the export writes for a segment of unknown category or type.
inline constexpr char const* unknownConceptCode = "261665006";

/// One item of the Segment Sequence.
class SegmentItem : public ConfigurableSequenceItem
{
public:
	/// One item of the Segmented Property Category or Type Code Sequence.
	class SegmentedPropertyCode : public SequenceItem
	{
	public:
		explicit SegmentedPropertyCode(DcmItem& item, bool = false);
		~SegmentedPropertyCode() override;

		Element<std::string> m_codeValue;
		Element<std::string> m_codeMeaning;
		Element<std::string> m_codingSchemeDesignator;
	};

	/// `created` is true for an item this program has just appended: only such an item receives the private
	/// creator of the label value block. An item read from a dataset is left as it is, so that reading never
	/// changes a (possibly shared) dataset nor re-labels another program's private block.
	explicit SegmentItem(DcmItem& item, bool created = false);
	~SegmentItem() override;

	/// The recommended display colour as RGBA (alpha 1). Requires a valid CIELab value.
	Eigen::Vector4d color() const;
	/// Writes the colour (the first three components) as Recommended Display CIELab Value.
	void setColor(Eigen::Vector4d const& rgba);

	/// The item's values under the keys "segmentNumber", "segmentLabel", "segmentAlgorithmType",
	/// "segmentAlgorithmName", "recommendedDisplayCIELabValue", "trackingID", "trackingUID". Codes and the
	/// label map value are not part of it.
	void configure(Properties const* p) override;
	void configuration(Properties* p) const override;

	/// Whether the private label map value may be trusted: present, readable, and in a block whose creator
	/// is this program's.
	bool hasPixelValue() const;
	/// The value the segment's voxels have in a label map: the private value when trusted, else the Segment
	/// Number (throws value_error when that is absent).
	int labelValue() const;
	/// Whether the item describes the background (Segment Number 0), as label map segmentations may: it names
	/// the pixels of value 0 and no segment of its own.
	bool describesBackground() const;

	/// The 16-bit scaled CIELab form and back (L in 0..100, a and b in -128..127).
	static Eigen::Vector3d decodeLab(std::vector<int> const& scaled);
	static std::vector<int> encodeLab(Eigen::Vector3d const& lab);

	Sequence<SegmentedPropertyCode> m_segmentedPropertyCategoryCodeSequence;
	Sequence<SegmentedPropertyCode> m_segmentedPropertyTypeCodeSequence;
	Element<int> m_segmentNumber;
	Element<int> m_segmentPixelValue;
	Element<std::string> m_segmentLabel;
	Element<std::string> m_segmentAlgorithmType;
	Element<std::string> m_segmentAlgorithmName;
	Element<std::vector<int>> m_recommendedDisplayCIELabValue;
	Element<std::string> m_trackingId;
	Element<std::string> m_trackingUid;
};

/// Segmentation Storage datasets.
///
/// The segmentation import builds one per dataset and reads the attributes below; the loading protocol of
/// the class (each frame an image of its own, combined into one label volume with the first frame's
/// properties) serves programs that drive the IOD like an image IOD.
class SegmentationStorageIOD : public EnhancedMultiFrameImageIOD
{
public:
	/// One label of a label map as a binary image.
	struct Segment
	{
		std::uint8_t labelValue = 0;
		/// 1 where the voxel carries the label, 0 elsewhere; cropped to the slices that hold it when the IOD
		/// crops segments.
		std::shared_ptr<TypedImage<unsigned char>> image;
		/// The label map's matrix, moved along the slice axis to the kept slices when cropped.
		Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	};

	/// The SOP class is always Segmentation Storage, whatever `sopClassUid` says.
	SegmentationStorageIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~SegmentationStorageIOD() override;

	/// Every frame a group of its own, in the given order.
	FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
	bool loadFrameData(FrameDescriptor const& frame, MemImage& image, int slice) override;
	/// For the first frame only (image 0, slice 0): the common metadata, the properties block and the
	/// combination of every image of the set into the label volume. Throws std::runtime_error when the
	/// frames cannot be combined.
	void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

	/// Replaces the set's images (one single-slice 8-bit image per frame, image i holding frame i) by one
	/// label volume and names its labels in the set's LabelDataComponent. False, with a record, when the
	/// frames do not fit together; the set then keeps its images.
	bool combineSegmentsAndSlices(SharedImageSet& set);

	/// The set's LabelDataComponent, emptied and given one configuration per segment (name, colour, algorithm,
	/// SNOMED CT codes other than "unknown") and, unless fractional, a fresh overlap encoder that knows every
	/// segment's label value.
	LabelDataComponent& prepareLabels(SharedImageSet& set, bool fractional) const;

	/// One binary image per label that an 8-bit label map holds (or that its overlap encoder knows), in
	/// label order; labels without a configuration in `labels` get a generated one. Empty for other maps.
	std::vector<Segment> splitIntoSegments(SharedImage const& labelMap, LabelDataComponent& labels);

	/// The Referenced Segment Number of each frame's functional group, by frame index: noSegmentIdentification
	/// where the group has no Segment Identification item or more than one, unreadableSegmentNumber where its one
	/// item holds no number that can be read.
	/// Frames of tiles laid out in full without per-frame functional groups (as slide writers leave them out) are
	/// named by their order instead: every tile of the first segment (by Segment Number), then every tile of the
	/// next; their numbers are all noSegmentIdentification when the Number of Frames is not that of every tile of
	/// every segment. Those are given for the first `held` frames only (the frames the caller holds, which the
	/// Pixel Data bounds): the Number of Frames alone may claim any count.
	std::vector<int> referencedSegmentNumbers(std::size_t held) const;
	/// Whether the frames are named by their order alone: tiles laid out in full (TILED_FULL) without per-frame
	/// functional groups.
	bool framesNamedByOrder() const;
	/// The tiles that one segment of tiles laid out in full has: across, down and in every focal plane of the total
	/// pixel matrix; 0 when the matrix is not stated.
	std::uint64_t tilesOfEachSegment() const;
	static constexpr int noSegmentIdentification = -1;
	static constexpr int unreadableSegmentNumber = -2;

	/// The properties block that loadFrameProperties fills: "DicomSegmentationStorage".
	static constexpr char const* subPropertyName = "DicomSegmentationStorage";

	ConfigurableSequence<SegmentItem> m_segmentSequence;
	Element<std::string> m_segmentationType;
	Element<std::string> m_segmentationFractionalType;
	Element<std::string> m_segmentsOverlap;
	Element<std::string> m_contentLabel;
	Element<int> m_maximumFractionalValue;

	/// True when the Segmentation Type was "FRACTIONAL" at construction.
	bool m_fractional = false;
	/// Whether splitIntoSegments crops each image to the slices that hold its label.
	bool m_cropSegments = true;

private:
	void* m_segmentSequenceForwarding = nullptr;
};

/// Writes the segmentation attributes of an IOD into the "DicomSegmentationStorage" block of a set's
/// properties: "segmentSequence", "segmentationType", "contentLabel", and "segmentationFractionalType" and
/// "maximumFractionalValue" when valid. False when the block cannot be made.
bool storeSegmentationProperties(SegmentationStorageIOD const& iod, SharedImageSet& set);

/// Whether a label volume of `slices` slices of `width` x `height` may be made for `frames` frames of that plane,
/// as a reason when it may not (empty when it may). The slice count comes from positions in the file: the volume
/// may hold a small multiple of the voxels of the frames present, or a modest volume where that is more, so a
/// crafted position (or a few large compressed frames far apart) gets a record, never a large allocation.
std::string labelVolumeRefusal(double slices, int width, int height, std::uint64_t frames);

/// Label configuration algorithm type of a Segment Algorithm Type text: 3 "MANUAL", 2 "SEMIAUTOMATIC",
/// 1 "AUTOMATIC", 0 anything else.
int segmentAlgorithmTypeCode(std::string const& text);

} // namespace Vexaluma::Dicom
