// Segmentations of the tiles of a slide: their frames state places on the slide, none in the patient. They load as
// the tiles of their source do, each frame an image of its own with the records that say so, through the host's road
// and through the IOD's own protocol; never stacked into a volume of made-up places.
#include "DicomSegmentation/SegTestSupport.h"

#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"

#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using namespace Vexaluma::Test;

namespace {

// A slide of 30 x 20 pixels in tiles of 10 x 10 (3 across, 2 down), written as a whole slide image and as a
// Segmentation of it, the way the slide writers lay them out:
//   layout     "full": TILED_FULL without per-frame functional groups (the frames' order states their tiles and,
//              segment by segment, their segments); "identified": TILED_FULL with per-frame groups that hold only
//              the Segment Identification; "sparse": TILED_SPARSE, each frame with its Plane Position (Slide) and
//              Segment Identification.
//   type       BINARY (1 bit, frames of each segment in turn) or LABELMAP (8 bits of Segment Numbers, one frame per
//              tile).
//   segments   how many segments a BINARY segmentation describes (and has frames for).
//   frames     the Number of Frames written ("" for every tile of every segment), with as many frames' pixels.
// Frame f of a BINARY segmentation is tile f % 6 of segment f / 6 + 1, set where (row + 2 column + tile + 3 segment)
// % 5 is 0; a LABELMAP's frame t holds (row + 2 column + t) % 3 (0 being the background).
char const* const slideScript = R"(
import sys
import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
from pydicom.pixel_data_handlers.numpy_handler import pack_bits
source_path, seg_path, layout, kind, segments, frames = sys.argv[1:7]
segments = int(segments)
tiles = 6
study, frame_of_reference = generate_uid(), generate_uid()

def common(ds, sop, modality):
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.SOPClassUID, ds.SOPInstanceUID = sop, generate_uid()
    ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID = sop, ds.SOPInstanceUID
    ds.SpecificCharacterSet = 'ISO_IR 100'
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, generate_uid(), frame_of_reference
    ds.PatientName, ds.PatientID, ds.Modality, ds.InstanceNumber, ds.SeriesNumber = 'Slide^Test', 'S1', modality, 1, 1
    ds.StudyDate, ds.StudyTime, ds.AccessionNumber, ds.StudyID = '20260101', '120000', '', '1'
    ds.ContainerIdentifier = 'SLIDE-1'
    ds.DimensionOrganizationType = 'TILED_SPARSE' if layout == 'sparse' else 'TILED_FULL'
    ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows, ds.TotalPixelMatrixFocalPlanes = 30, 20, 1
    origin = Dataset()
    origin.XOffsetInSlideCoordinateSystem, origin.YOffsetInSlideCoordinateSystem = 20, 40
    ds.TotalPixelMatrixOriginSequence = Sequence([origin])
    ds.ImageOrientationSlide = [0, -1, 0, -1, 0, 0]
    ds.Rows = ds.Columns = 10
    ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PixelRepresentation = 1, 'MONOCHROME2', 0
    measures = Dataset()
    measures.PixelSpacing, measures.SliceThickness = [0.0005, 0.0005], 0.01
    shared = Dataset()
    shared.PixelMeasuresSequence = Sequence([measures])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])

def slide_position(tile):
    item = Dataset()
    item.ColumnPositionInTotalImagePixelMatrix = 1 + 10 * (tile % 3)
    item.RowPositionInTotalImagePixelMatrix = 1 + 10 * (tile // 3)
    item.XOffsetInSlideCoordinateSystem = 20 - 0.005 * (tile // 3)
    item.YOffsetInSlideCoordinateSystem = 40 - 0.005 * (tile % 3)
    item.ZOffsetInSlideCoordinateSystem = 0
    return Sequence([item])

source = Dataset()
common(source, '1.2.840.10008.5.1.4.1.1.77.1.6', 'SM')
source.ImageType = ['ORIGINAL', 'PRIMARY', 'VOLUME', 'NONE']
source.NumberOfFrames, source.NumberOfFocalPlanes, source.NumberOfOpticalPaths = tiles, 1, 1
source.BitsAllocated, source.BitsStored, source.HighBit = 8, 8, 7
if layout == 'sparse':
    groups = []
    for t in range(tiles):
        group = Dataset()
        group.PlanePositionSlideSequence = slide_position(t)
        groups.append(group)
    source.PerFrameFunctionalGroupsSequence = Sequence(groups)
source.PixelData = (np.arange(tiles, dtype=np.uint8)[:, None, None] * 40 + np.zeros((1, 10, 10), np.uint8)).tobytes()
source.save_as(source_path, write_like_original=False)

seg = Dataset()
labelmap = kind == 'LABELMAP'
common(seg, '1.2.840.10008.5.1.4.1.1.66.7' if labelmap else '1.2.840.10008.5.1.4.1.1.66.4', 'SEG')
seg.ImageType = ['DERIVED', 'PRIMARY']
seg.SegmentationType, seg.ContentLabel, seg.ContentDescription = kind, 'TILES', ''
seg.ContentCreatorName, seg.ContentDate, seg.ContentTime = '', '20260101', '120000'
seg.LossyImageCompression = '00'
seg.BitsAllocated = seg.BitsStored = 8 if labelmap else 1
seg.HighBit = seg.BitsStored - 1
if not labelmap:
    seg.SegmentsOverlap = 'NO'
items = []
names = ['Tumour', 'Stroma', 'Necrosis']
for n in range(1, segments + 1):
    item = Dataset()
    item.SegmentNumber, item.SegmentLabel, item.SegmentAlgorithmType = n, names[n - 1], 'MANUAL'
    category, kind_code = Dataset(), Dataset()
    category.CodeValue, category.CodingSchemeDesignator, category.CodeMeaning = '49755003', 'SCT', 'Morphologically Altered Structure'
    kind_code.CodeValue, kind_code.CodingSchemeDesignator, kind_code.CodeMeaning = '108369006', 'SCT', 'Neoplasm'
    item.SegmentedPropertyCategoryCodeSequence = Sequence([category])
    item.SegmentedPropertyTypeCodeSequence = Sequence([kind_code])
    items.append(item)
seg.SegmentSequence = Sequence(items)
reference, instance = Dataset(), Dataset()
instance.ReferencedSOPClassUID, instance.ReferencedSOPInstanceUID = source.SOPClassUID, source.SOPInstanceUID
reference.SeriesInstanceUID, reference.ReferencedInstanceSequence = source.SeriesInstanceUID, Sequence([instance])
seg.ReferencedSeriesSequence = Sequence([reference])

count = tiles if labelmap else tiles * segments
if frames:
    count = int(frames)
rows, columns = np.meshgrid(np.arange(10), np.arange(10), indexing='ij')
pixels = []
for f in range(count):
    t, s = f % tiles, f // tiles + 1
    if labelmap:
        pixels.append(((rows + 2 * columns + t) % 3).astype(np.uint8))
    else:
        pixels.append(((rows + 2 * columns + t + 3 * s) % 5 == 0).astype(np.uint8))
seg.NumberOfFrames = count
if layout != 'full':
    groups = []
    for f in range(count):
        group = Dataset()
        if not labelmap:
            identification = Dataset()
            identification.ReferencedSegmentNumber = f // tiles + 1
            group.SegmentIdentificationSequence = Sequence([identification])
        if layout == 'sparse':
            group.PlanePositionSlideSequence = slide_position(f % tiles)
        groups.append(group)
    seg.PerFrameFunctionalGroupsSequence = Sequence(groups)
stack = np.stack(pixels)
seg.PixelData = stack.tobytes() if labelmap else pack_bits(stack)
seg.save_as(seg_path, write_like_original=False)
print('ok')
)";

struct Written
{
	std::string source;
	std::string segmentation;
};

Written writeSlide(ScratchDir const& dir, std::string const& name, char const* layout, char const* type,
	int segments = 2, std::string const& frames = "")
{
	Written written{dir.file(name + "-source.dcm"), dir.file(name + "-seg.dcm")};
	int status = -1;
	std::string const output = runPython(slideScript,
		{written.source, written.segmentation, layout, type, std::to_string(segments), frames}, &status);
	EXPECT_EQ(output, "ok\n") << status;
	return written;
}

// The value frame f of the fixture holds at (row, column): the segment's label where a BINARY frame is set, the
// Segment Number of a LABELMAP's pixel.
int expectedValue(bool labelMap, int f, int row, int column)
{
	int const tile = f % 6;
	if (labelMap)
		return (row + 2 * column + tile) % 3;
	int const segment = f / 6 + 1;
	return (row + 2 * column + tile + 3 * segment) % 5 == 0 ? segment : 0;
}

struct HostLoad
{
	int status = -1;
	std::vector<Error> errors;
	OwningDataList output;
	std::vector<SharedImageSet*> images() const { return output.dataListView().getImages(); }
};

HostLoad loadAsHost(std::string const& path)
{
	DicomIoAlgorithm algorithm;
	algorithm.setLocation(path);
	algorithm.compute();
	HostLoad load;
	load.status = algorithm.status();
	load.errors = algorithm.caughtErrors();
	load.output = algorithm.takeOutput();
	return load;
}

std::string messages(std::vector<Error> const& errors)
{
	std::string text;
	for (Error const& e : errors)
		text += e.message + "\n";
	return text;
}

bool holds(std::vector<Error> const& errors, std::string const& text)
{
	return std::any_of(
		errors.begin(), errors.end(), [&](Error const& e) { return e.message.find(text) != std::string::npos; });
}

// Each image of the set is frame k of the fixture, unplaced, at the slide's pixel spacing; false (with failures)
// otherwise.
void expectFramesApart(SharedImageSet const& set, bool labelMap, int frames)
{
	EXPECT_EQ(set.modality(), Data::Modality::Label);
	ASSERT_EQ(set.size(), frames);
	for (int k = 0; k < frames; ++k)
	{
		SCOPED_TRACE(fmt::format("image {}", k));
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(set.mem(k));
		ASSERT_NE(image, nullptr);
		ImageDescriptor const& d = image->descriptor();
		ASSERT_EQ(d.width, 10);
		ASSERT_EQ(d.height, 10);
		ASSERT_EQ(d.slices, 1);
		EXPECT_TRUE(d.isMetric);
		EXPECT_DOUBLE_EQ(d.spacing.x(), 0.0005);
		EXPECT_TRUE(set.get(k)->matrix().isIdentity()) << set.get(k)->matrix();
		int wrong = 0;
		for (int r = 0; r < 10; ++r)
			for (int c = 0; c < 10; ++c)
				wrong += int(image->value(std::size_t(r * 10 + c))) != expectedValue(labelMap, k, r, c) ? 1 : 0;
		EXPECT_EQ(wrong, 0);
	}
	LabelDataComponent const* labels = set.components().get<LabelDataComponent>();
	ASSERT_NE(labels, nullptr);
	ASSERT_TRUE(labels->labelConfig(1));
	EXPECT_EQ(labels->labelConfig(1)->name, "Tumour");
}

} // namespace

TEST(SegSlideTiles, FramesOfTilesLoadApartAsTheTilesOfTheirSourceDo)
{
	struct Case
	{
		char const* name;
		char const* layout;
		char const* type;
		int segments;
		int images;
	};
	Case const cases[] = {
		{"two segments laid out in full, no per-frame groups", "full", "BINARY", 2, 12},
		{"one segment laid out in full, no per-frame groups", "full", "BINARY", 1, 6},
		{"two segments laid out in full, identified frame by frame", "identified", "BINARY", 2, 12},
		{"two segments of sparse tiles placed on the slide", "sparse", "BINARY", 2, 12},
		{"a label map laid out in full, no per-frame groups", "full", "LABELMAP", 2, 6},
	};
	ScratchDir dir("seg-slide");
	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Written const written = writeSlide(dir, std::to_string(number++), c.layout, c.type, c.segments);
		bool const labelMap = std::string(c.type) == "LABELMAP";

		// The source: one image per tile, at the origin, with the records.
		HostLoad const source = loadAsHost(written.source);
		ASSERT_EQ(source.images().size(), 1u) << messages(source.errors);
		EXPECT_EQ(source.images().front()->size(), 6);

		HostLoad const load = loadAsHost(written.segmentation);
		EXPECT_EQ(load.status, 0) << messages(load.errors);
		ASSERT_EQ(load.images().size(), 1u) << messages(load.errors);
		expectFramesApart(*load.images().front(), labelMap, c.images);
		std::string const n = std::to_string(c.images);
		for (std::string const& record :
			{n + "/" + n + " frames have no valid position and are loaded as separate images",
				n + "/" + n +
					" images have no Image Position and Orientation (Patient) in the file, only a position and "
					"orientation on the slide: they are placed at the origin, unrotated"})
			EXPECT_TRUE(holds(load.errors, record)) << "no record holds: " << record << "\n" << messages(load.errors);

		// The IOD's own protocol keeps the frames apart too.
		if (!labelMap)
		{
			std::shared_ptr<DcmDataset> dataset = loadDataset(written.segmentation);
			std::vector<Error> errors;
			ErrorRecorder recorder;
			recorder.registerErrorHandler([&](Error const& e) { errors.push_back(e); });
			std::unique_ptr<SharedImageSet> const set = combineThroughIod(*dataset, recorder);
			ASSERT_NE(set, nullptr) << messages(errors);
			expectFramesApart(*set, false, c.images);
		}
	}
}

TEST(SegSlideTiles, FramesInTheOrderOfTheTilesThatNoSegmentCanBeTakenFromAreRefused)
{
	// Laid out in full without per-frame groups, the frames' order is all that names their segments and tiles: a
	// count of frames that is not every tile of every segment (of the label map: every tile) names none, and a record
	// says why.
	struct Case
	{
		char const* kind;
		int segments;
		char const* frames;
		std::string record;
	};
	Case const cases[] = {
		{"BINARY", 2, "11", "The 11 frames of tiles laid out in full are not the 6 tiles of each of the 2 segments: "
							"no frame's segment is known"},
		{"LABELMAP", 2, "5", "The 5 frames of tiles laid out in full are not the 6 tiles of the label map"},
		{"LABELMAP", 2, "7", "The 7 frames of tiles laid out in full are not the 6 tiles of the label map"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(std::string(c.kind) + " of " + c.frames + " frames");
		ScratchDir dir("seg-slide-refused");
		Written const written = writeSlide(dir, "short", "full", c.kind, c.segments, c.frames);
		HostLoad const load = loadAsHost(written.segmentation);
		EXPECT_EQ(load.status, 1);
		EXPECT_TRUE(load.images().empty());
		EXPECT_TRUE(holds(load.errors, c.record)) << messages(load.errors);
	}
}
