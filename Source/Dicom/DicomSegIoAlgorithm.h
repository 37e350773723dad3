#pragma once
// Segmentation objects as label maps: the import of binary and label map Segmentation datasets into one 8-bit label
// volume with named, coloured and coded labels, and the export of label maps as one binary Segmentation.
#include "Dicom/DicomError.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Algorithm/IoAlgorithm.h>
#include <VexalumaFramework/Data/DataList.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class LabelDataComponent;
class Progress;
class SharedImageSet;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

class SegmentationStorageIOD;

/// Frames of each segment by label value (ascending): their positions in the list of frames, in frame order.
using SegmentFrameMap = std::map<int, std::vector<std::size_t>>;

/// Reads binary Segmentation Storage and Label Map Segmentation Storage datasets as label maps. The DICOM IO algorithm hands it every such
/// dataset it loads; on its own it reads one local file.
class DicomSegIoAlgorithm : public IoAlgorithm
{
public:
	DicomSegIoAlgorithm();
	~DicomSegIoAlgorithm() override;

	/// Only for an empty input.
	static bool createCompatible(DataList const& data, Algorithm** algorithm);

	/// Loads every Segmentation Storage dataset of the location (a local file); status 0 when at least one
	/// label map was made, 1 when none, 2 when the algorithm is not in read mode.
	void compute() override;
	OwningDataList takeOutput() override;

	/// The label map of one dataset, or null when it is refused (every refusal is logged and, when a
	/// recorder is given, recorded there too, as are the IOD's own records). The datasets one object loads are
	/// one load: they share the slack of frames that may be built beyond their bytes (IOD::shareFrameSlacks), in
	/// the order they are loaded; that is the only state of the object it uses.
	/// A dataset without the attributes that are read without fallback (Segmentation Type, the Segment
	/// Number and Label of a segment, a Referenced Segment Number) throws value_error.
	std::unique_ptr<SharedImageSet> loadFromDataset(
		DcmDataset& dataset, Progress* progress, ErrorRecorder const* recorder = nullptr);

	/// The common metadata and the "DicomSegmentationStorage" properties block.
	bool loadMetaData(SegmentationStorageIOD& iod, SharedImageSet& set);

private:
	OwningDataList m_output;
	std::uint64_t m_frameSlackLeft = IOD::slackFramesApart;
};

/// Assigns every frame to the label value of its segment; false (logged) when a frame names no segment or
/// frames lack their segment and the object has more than one.
bool sortFramesBySegment(std::vector<FrameDescriptor> const& frames, SegmentationStorageIOD& iod,
	SegmentFrameMap& segments, ErrorRecorder const* recorder = nullptr);

/// Adds the zero-filled label volume that holds every frame at its own position on one grid of slices (see
/// VolumeReconstruction::placeOnGrid; the spacing Spacing Between Slices where the frames lie on it) to the set and
/// sets the set's matrix; `sliceOfFrame` receives the slice of each frame by its index in the Pixel Data (-1 for
/// an index of no frame). False (logged) for frames that lie on no common grid, two frames of one segment at one
/// position, and volumes whose size the frames cannot justify or that cannot be allocated.
bool createOutputVolume(std::vector<FrameDescriptor> const& frames, SegmentFrameMap const& segments,
	SegmentationStorageIOD& iod, SharedImageSet& set, std::vector<int>& sliceOfFrame,
	ErrorRecorder const* recorder = nullptr);

/// The set's LabelDataComponent, with one configuration per segment (name, colour, algorithm, SNOMED CT codes)
/// and, unless fractional, a fresh overlap encoder that knows every segment's label value.
LabelDataComponent& prepareLabelDataComponent(SegmentationStorageIOD& iod, bool fractional, SharedImageSet& set);

/// The category and type code values of a row of the label code table.
struct BriselSNOMEDS
{
	std::int64_t category;
	std::int64_t type;
};

/// The fixed table of chest and lung annotation labels, by label name.
std::map<std::string, BriselSNOMEDS> const& labelCodeTable();

/// The table row whose name equals `name` once both are lower-cased and rid of blanks, line feeds and tabs
/// (the row's name and its codes); none when no row matches.
std::optional<std::pair<std::string, BriselSNOMEDS>> findLabelCodes(std::string const& name);

/// One binary Segmentation Storage dataset of all label maps (layers of one geometry): every label of every
/// layer is a segment (by layer, then label), every slice of a segment a frame (slice-major). A layer's labels
/// are its non-zero values, or, where its LabelDataComponent has an overlap encoder, the labels its values
/// stand for: a voxel of overlapping labels is set in the frame of each, and Segments Overlap says whether any
/// voxel is shared. Null, with a record on `recorder` for a refusal, when nothing can be exported. The flag and
/// the progress are not used.
///
/// Study and Series Instance UIDs that the first layer's information does not give are new on every call.
/// `sourceImages` are the images the label maps were drawn on (sets loaded from DICOM, which know the
/// instance of each slice): where the first layer's information has no Frame of Reference UID, theirs is
/// taken (a new one, with a record, when none has one), and every frame names in its Derivation Image
/// Sequence the source slice at its position. `sourceDatasets` are source images as datasets (files read as
/// stored): they serve the same way, after the sets, each single-frame dataset being one slice at its Image
/// Position (files of more than one series name none, as they get no series reference). A warning says when
/// sources were given but no slice of the label map lies on one of theirs. Their Referenced Series Sequence is
/// addReference's work.
std::unique_ptr<DcmDataset> exportSegmentationsToDataset(std::vector<SharedImageSet*> const& labelMaps,
	ErrorRecorder& recorder, bool, Progress*, std::vector<SharedImageSet*> const& sourceImages = {},
	std::vector<DcmDataset*> const& sourceDatasets = {});

} // namespace Vexaluma::Dicom
