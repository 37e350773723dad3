// Where frames are placed: only by the positions and orientations their datasets state, whatever the class and the
// road; and every geometry the file does not state is said to be made up.
#include "LoaderSupport.h"

#include "Common/ScratchDir.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Vexaluma::LoaderTest {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::ScratchDir;
using Vexaluma::Test::shellQuote;

struct Codecs : ::testing::Environment
{
	void SetUp() override { Dicom::registerCodecs(); }
};
::testing::Environment* const codecs = ::testing::AddGlobalTestEnvironment(new Codecs);

// Every set the loader makes of one dataset, with its records.
std::vector<std::unique_ptr<SharedImageSet>> loadAll(std::shared_ptr<DcmDataset> dataset, Records& records)
{
	DicomLoader loader(std::move(dataset), nullptr);
	records.attach(loader);
	return loader.loadImages();
}

// The slices of every image of the sets, in order.
std::vector<int> slicesOf(std::vector<std::unique_ptr<SharedImageSet>> const& sets)
{
	std::vector<int> slices;
	for (auto const& set : sets)
		for (int i = 0; i < set->size(); ++i)
			slices.push_back(set->get(i)->descriptor().slices);
	return slices;
}

// A multi-frame dataset of 25 tiles of 10 x 10 in the enhanced layout (the layout of a tiled slide: Pixel Measures
// with Slice Thickness in the shared groups, one focal plane), tile t holding 10 t + its row in every sample. The
// plane is written as `plane` says:
//   none         no Plane Position or Orientation anywhere (a slide's tiles);
//   orientation  a Plane Orientation in the shared groups only;
//   shared       position and orientation in the shared groups, one for all frames;
//   perframe     each frame's position in its own groups, 0.01 apart along the normal, orientation shared;
//   partial      as perframe, but the last 5 frames' groups hold no position.
// The tiles are laid out as `layout` says: "full" (the default) in the order of the total pixel matrix, "sparse" each
// frame with its Plane Position (Slide), "flat" with no slide attributes at all.
char const* const tilesScript = R"(
import sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
out, sop, colour, plane = sys.argv[1], sys.argv[2], sys.argv[3] == 'rgb', sys.argv[4]
layout = sys.argv[5] if len(sys.argv) > 5 else 'full'
ds = Dataset()
ds.file_meta = FileMetaDataset()
ds.SOPClassUID, ds.SOPInstanceUID = sop, generate_uid()
ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID = sop, ds.SOPInstanceUID
ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = generate_uid(), generate_uid(), generate_uid()
ds.Modality = {'1.2.840.10008.5.1.4.1.1.2.1': 'CT', '1.2.840.10008.5.1.4.1.1.4.1': 'MR'}.get(sop, 'SM')
ds.PatientName, ds.PatientID, ds.InstanceNumber = 'Tiles^Test', 'T1', 1
ds.ImageType = ['ORIGINAL', 'PRIMARY', 'VOLUME', 'NONE']
if layout != 'flat':
    ds.DimensionOrganizationType = 'TILED_FULL' if layout == 'full' else 'TILED_SPARSE'
    ds.TotalPixelMatrixColumns, ds.TotalPixelMatrixRows, ds.TotalPixelMatrixFocalPlanes = 50, 50, 1
    ds.NumberOfFocalPlanes, ds.NumberOfOpticalPaths = 1, 1
    ds.ImageOrientationSlide = [0, -1, 0, -1, 0, 0]
ds.Rows, ds.Columns, ds.NumberOfFrames = 10, 10, 25
ds.SamplesPerPixel = 3 if colour else 1
ds.PhotometricInterpretation = 'RGB' if colour else 'MONOCHROME2'
if colour:
    ds.PlanarConfiguration = 0
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
measures = Dataset()
measures.PixelSpacing, measures.SliceThickness = [0.000499, 0.000499], 0.01
shared = Dataset()
shared.PixelMeasuresSequence = Sequence([measures])
def orientation():
    item = Dataset()
    item.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    return Sequence([item])
def position(z):
    item = Dataset()
    item.ImagePositionPatient = [0, 0, z]
    return Sequence([item])
if plane != 'none':
    shared.PlaneOrientationSequence = orientation()
if plane == 'shared':
    shared.PlanePositionSequence = position(0)
ds.SharedFunctionalGroupsSequence = Sequence([shared])
if plane in ('perframe', 'partial') or layout == 'sparse':
    items = []
    for n in range(25):
        item = Dataset()
        if plane == 'perframe' or (plane == 'partial' and n < 20):
            item.PlanePositionSequence = position(round(0.01 * n, 4))
        if layout == 'sparse':
            slide = Dataset()
            slide.ColumnPositionInTotalImagePixelMatrix, slide.RowPositionInTotalImagePixelMatrix = \
                1 + 10 * (n % 5), 1 + 10 * (n // 5)
            slide.XOffsetInSlideCoordinateSystem, slide.YOffsetInSlideCoordinateSystem = \
                20 - 0.005 * (n // 5), 40 - 0.005 * (n % 5)
            slide.ZOffsetInSlideCoordinateSystem = 0
            item.PlanePositionSlideSequence = Sequence([slide])
        items.append(item)
    ds.PerFrameFunctionalGroupsSequence = Sequence(items)
tiles = (np.arange(25, dtype=np.uint8)[:, None, None] * 10 + np.arange(10, dtype=np.uint8)[None, :, None]).repeat(10, axis=2)
if colour:
    tiles = np.stack([tiles, 255 - tiles, tiles // 2], axis=-1)
ds.PixelData = tiles.tobytes()
ds.save_as(out, write_like_original=False)
print('ok')
)";

void writeTiles(
	std::string const& path, char const* sopClass, bool colour, char const* plane, char const* layout = "full")
{
	int status = -1;
	std::string const output =
		runPython(tilesScript, {path, sopClass, colour ? "rgb" : "grey", plane, layout}, &status);
	ASSERT_EQ(output, "ok\n") << status;
}

bool hasRecord(Records const& records, std::string const& text)
{
	return std::any_of(records.errors.begin(), records.errors.end(),
		[&](Dicom::Error const& e) { return e.message.find(text) != std::string::npos; });
}

TEST(LoaderGeometry, TilesOfASlideAreImagesOfTheirOwnInEveryEncoding)
{
	// A whole slide's tiles state no place in any functional group, only a pixel spacing and a thickness: each is
	// an image of its own at its own spacing, with the record that says so, never a volume stacked by the thickness.
	ScratchDir dir("tiles");
	std::string const grey = dir.file("grey.dcm");
	std::string const rgb = dir.file("rgb.dcm");
	ASSERT_NO_FATAL_FAILURE(writeTiles(grey, UID_VLWholeSlideMicroscopyImageStorage, false, "none"));
	ASSERT_NO_FATAL_FAILURE(writeTiles(rgb, UID_VLWholeSlideMicroscopyImageStorage, true, "none"));
	std::string const withTable = dir.file("jpegls-table.dcm");
	std::string const withoutTable = dir.file("jpegls-no-table.dcm");
	for (auto const& [option, target] : {std::pair{"+ot", withTable}, std::pair{"-ot", withoutTable}})
	{
		int status = -1;
		std::string const output =
			runCommand("dcmcjpls " + std::string(option) + " " + shellQuote(grey) + " " + shellQuote(target), &status);
		ASSERT_EQ(status, 0) << output;
	}

	for (auto const& [path, channels] :
		{std::pair{grey, 1}, std::pair{rgb, 3}, std::pair{withTable, 1}, std::pair{withoutTable, 1}})
	{
		SCOPED_TRACE(path);
		Records records;
		auto const sets = loadAll(readFile(path), records);
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		SharedImageSet const& set = *sets.front();
		ASSERT_EQ(set.size(), 25) << records.describe();
		for (int t = 0; t < set.size(); ++t)
		{
			ImageDescriptor const& d = set.get(t)->descriptor();
			ASSERT_EQ(d.slices, 1);
			EXPECT_EQ(d.width, 10);
			EXPECT_EQ(set.mem(t)->channels(), channels);
			EXPECT_TRUE(d.isMetric);
			EXPECT_DOUBLE_EQ(d.spacing.x(), 0.000499);
			// Tile t, row 3: 10 t + 3 in its first sample.
			auto const* samples = static_cast<unsigned char const*>(set.mem(t)->data());
			EXPECT_EQ(int(samples[3 * 10 * channels]), 10 * t + 3);
		}
		// Nor does a save write a place for them.
		bool withoutPlane = false;
		set.properties().param(Dicom::MultiFrameImageIOD::withoutPlaneProperty, withoutPlane);
		EXPECT_TRUE(withoutPlane);
		EXPECT_TRUE(hasRecord(records, "25/25 frames have no valid position and are loaded as separate images"))
			<< records.describe();
		EXPECT_TRUE(hasRecord(records,
						"25/25 images have no Image Position and Orientation (Patient) in the file, only a position and "
						"orientation on the slide"))
			<< records.describe();
		EXPECT_FALSE(hasRecord(records, "only 'Slice Thickness'")) << records.describe();
		EXPECT_FALSE(hasRecord(records, "Real World Value Mapping")) << records.describe();
	}
}

TEST(LoaderGeometry, EnhancedFramesArePlacedOnlyWhereTheirGroupsStateAPlace)
{
	// The same 25 frames under a class the registry lacks (a slide) and under Enhanced CT and MR, with the plane
	// in the shared groups, in each frame's, in some frames' only, as an orientation alone, or not at all: a volume
	// only of frames with a stated position and orientation, every other frame an image of its own.
	struct Case
	{
		char const* plane;
		std::vector<int> slices; // of each image, in order
		char const* record; // a record the load must give ("" for none about frames without a place)
		bool unplaced; // whether some image is placed at the origin for want of a stated place
	};
	Case const cases[] = {
		{"none", std::vector<int>(25, 1), "25/25 frames have no valid position and are loaded as separate images",
			true},
		{"orientation", std::vector<int>(25, 1),
			"25/25 frames have no valid position and are loaded as separate images", true},
		{"shared", std::vector<int>(25, 1), "All 25 frames lie at one position and are loaded as separate images",
			false},
		{"perframe", {25}, "", false},
		{"partial", {20, 1, 1, 1, 1, 1}, "5/25 frames have no valid position and are loaded as separate images", true},
	};
	ScratchDir dir("planes");
	int number = 0;
	for (char const* sopClass :
		{UID_VLWholeSlideMicroscopyImageStorage, UID_EnhancedCTImageStorage, UID_EnhancedMRImageStorage})
		for (Case const& c : cases)
		{
			SCOPED_TRACE(std::string(dcmFindNameOfUID(sopClass, sopClass)) + ", plane " + c.plane);
			std::string const path = dir.file(std::to_string(number++) + ".dcm");
			ASSERT_NO_FATAL_FAILURE(writeTiles(path, sopClass, false, c.plane));
			Records records;
			auto const sets = loadAll(readFile(path), records);
			std::vector<int> slices = slicesOf(sets);
			// Volumes first, then the images of one frame (the loader may split them into two sets).
			std::stable_sort(slices.begin(), slices.end(), [](int a, int b) { return a > b; });
			EXPECT_EQ(slices, c.slices) << records.describe();
			if (*c.record)
				EXPECT_TRUE(hasRecord(records, c.record)) << records.describe();
			else
				EXPECT_FALSE(hasRecord(records, "no valid position")) << records.describe();
			EXPECT_FALSE(hasRecord(records, "only 'Slice Thickness'")) << records.describe();
			for (auto const& set : sets)
				if (set->get(0)->descriptor().slices > 1)
				{
					EXPECT_NEAR(set->get(0)->descriptor().spacing.z(), 0.01, 1e-9);
				}
			// Only the frames without a place are said to be placed at the origin.
			EXPECT_EQ(hasRecord(records, "they are placed at the origin"), c.unplaced) << records.describe();
		}
}

// An angiographic run of 96 frames of 32 x 32 as an angiography system writes it: Imager Pixel Spacing but no Pixel
// Spacing, no plane, JPEG baseline in fragments of 1 KB.
char const* const angiographyScript = R"(
import sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
ds = Dataset()
ds.file_meta = FileMetaDataset()
ds.SOPClassUID, ds.SOPInstanceUID = '1.2.840.10008.5.1.4.1.1.12.1', generate_uid()
ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPClassUID, ds.SOPInstanceUID
ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
ds.Modality, ds.PatientName, ds.PatientID, ds.InstanceNumber = 'XA', 'Angio^Test', 'XA1', 1
ds.ImageType = ['ORIGINAL', 'PRIMARY', 'SINGLE PLANE']
ds.Rows, ds.Columns, ds.NumberOfFrames = 32, 32, 96
ds.FrameIncrementPointer, ds.FrameTime = 0x00181063, 33.3
ds.ImagerPixelSpacing = [0.2, 0.2]
ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
frames = (np.arange(96, dtype=np.uint8)[:, None, None] + np.arange(32, dtype=np.uint8)[None, :, None]).repeat(32, axis=2)
ds.PixelData = frames.tobytes()
ds.save_as(sys.argv[1], write_like_original=False)
print('ok')
)";

TEST(LoaderGeometry, EveryGeometryTheFileDoesNotStateIsSaidToBeMadeUp)
{
	// On every road (a class of images without a plane, classic single- and multi-frame, secondary capture, the
	// fall-back loader, the enhanced loader), an image whose place or pixel spacing the file does not state gets one
	// made up, and a record says so; an image whose file states both gets neither record.
	ScratchDir dir("madeup");
	std::string const angiography = dir.file("xa.dcm");
	std::string const angiographyJpeg = dir.file("xa-jpeg.dcm");
	ASSERT_EQ(runPython(angiographyScript, {angiography}), "ok\n");
	int status = -1;
	std::string const encoded =
		runCommand("dcmcjpeg +fs 1 " + shellQuote(angiography) + " " + shellQuote(angiographyJpeg), &status);
	ASSERT_EQ(status, 0) << encoded;
	std::string const tiles = dir.file("tiles.dcm");
	ASSERT_NO_FATAL_FAILURE(writeTiles(tiles, UID_VLWholeSlideMicroscopyImageStorage, false, "none"));

	auto const synthetic = [](char const* sopClass, int frames, std::vector<DcmTagKey> const& without) {
		Synthetic image;
		image.sopClass = sopClass;
		image.frames = frames;
		auto dataset = makeDataset(image);
		for (DcmTagKey const& tag : without)
			dataset->findAndDeleteElement(tag);
		if (frames > 1)
			dataset->putAndInsertString(DCM_SpacingBetweenSlices, "2");
		return dataset;
	};
	std::vector<DcmTagKey> const noPlane{DCM_ImagePositionPatient, DCM_ImageOrientationPatient};
	std::vector<DcmTagKey> const nothing{DCM_ImagePositionPatient, DCM_ImageOrientationPatient, DCM_PixelSpacing};
	struct Case
	{
		char const* name;
		std::shared_ptr<DcmDataset> dataset;
		int images;
		std::vector<std::string> records; // the records of made-up geometry the load gives, in full
	};
	Case const cases[] = {
		{"an angiographic run", readFile(angiographyJpeg), 96,
			{"96/96 frames have no valid position and are loaded as separate images",
				"96/96 images have no position and orientation in the file: they are placed at the origin, unrotated",
				"96/96 images have no pixel spacing in the file: a spacing of 1 is assumed"}},
		{"a CT slice without a plane", synthetic(UID_CTImageStorage, 1, noPlane), 1,
			{"1/1 images have no position and orientation in the file: they are placed at the origin, unrotated"}},
		{"a CT slice without a pixel spacing", synthetic(UID_CTImageStorage, 1, {DCM_PixelSpacing}), 1,
			{"1/1 images have no pixel spacing in the file: a spacing of 1 is assumed"}},
		{"a multi-frame CT without a plane", synthetic(UID_CTImageStorage, 3, noPlane), 3,
			{"3/3 frames have no valid position and are loaded as separate images",
				"3/3 images have no position and orientation in the file: they are placed at the origin, unrotated"}},
		{"a secondary capture", synthetic(UID_SecondaryCaptureImageStorage, 1, nothing), 1,
			{"1/1 images have no position and orientation in the file: they are placed at the origin, unrotated",
				"1/1 images have no pixel spacing in the file: a spacing of 1 is assumed"}},
		{"a class the registry lacks", synthetic("1.2.826.0.1.3680043.2.1125.99", 1, nothing), 1,
			{"1/1 images have no position and orientation in the file: they are placed at the origin, unrotated",
				"1/1 images have no pixel spacing in the file: a spacing of 1 is assumed"}},
		{"tiles of a slide", readFile(tiles), 25,
			{"25/25 frames have no valid position and are loaded as separate images",
				"25/25 images have no Image Position and Orientation (Patient) in the file, only a position and "
				"orientation on the slide: they are placed at the origin, unrotated"}},
		{"a CT slice of full geometry", synthetic(UID_CTImageStorage, 1, {}), 1, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Records records;
		auto const sets = loadAll(c.dataset, records);
		EXPECT_EQ(int(slicesOf(sets).size()), c.images) << records.describe();
		std::vector<std::string> madeUp;
		for (auto const& e : records.errors)
			if (e.message.find("no valid position") != std::string::npos ||
				e.message.find(" in the file") != std::string::npos)
				madeUp.push_back(e.message);
		std::vector<std::string> expected = c.records;
		std::sort(madeUp.begin(), madeUp.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(madeUp, expected) << records.describe();
	}
}

TEST(LoaderGeometry, TheRecordOfAMadeUpPlaceSaysWhatTheFileLacksAndNoMore)
{
	// An image placed at the origin for want of a position and orientation in the patient gets a record of what its
	// file lacks; what the file does state (places on a slide, the patient's position and the positioner's angles
	// of an angiographic run, the directions of rows and columns, half of a plane) is named as what it holds
	// instead, never said to be missing.
	ScratchDir dir("lacks");
	std::string const angiography = dir.file("xa.dcm");
	ASSERT_EQ(runPython(angiographyScript, {angiography}), "ok\n");
	std::string const fullTiles = dir.file("full.dcm");
	std::string const sparseTiles = dir.file("sparse.dcm");
	std::string const orientationOnly = dir.file("orientation.dcm");
	ASSERT_NO_FATAL_FAILURE(writeTiles(fullTiles, UID_VLWholeSlideMicroscopyImageStorage, false, "none", "full"));
	ASSERT_NO_FATAL_FAILURE(writeTiles(sparseTiles, UID_VLWholeSlideMicroscopyImageStorage, false, "none", "sparse"));
	ASSERT_NO_FATAL_FAILURE(writeTiles(orientationOnly, UID_EnhancedCTImageStorage, false, "orientation", "flat"));
	auto const angiographyWith = [&](std::vector<std::pair<DcmTagKey, char const*>> const& values) {
		std::shared_ptr<DcmDataset> dataset = readFile(angiography);
		for (auto const& [tag, value] : values)
			EXPECT_TRUE(dataset->putAndInsertString(tag, value).good());
		return dataset;
	};
	Synthetic placed;
	auto const rowsAndColumnsOnly = [&] {
		std::shared_ptr<DcmDataset> dataset = makeDataset(placed);
		dataset->findAndDeleteElement(DCM_ImagePositionPatient);
		dataset->findAndDeleteElement(DCM_ImageOrientationPatient);
		EXPECT_TRUE(dataset->putAndInsertString(DCM_PatientOrientation, "L\\P").good());
		return dataset;
	};
	std::string const onSlide = " in the file, only a position and orientation on the slide: they are placed at the "
								"origin, unrotated";
	struct Case
	{
		char const* name;
		std::shared_ptr<DcmDataset> dataset;
		std::vector<std::string> records; // every record of a made-up place, in full
	};
	Case const cases[] = {
		{"tiles of a slide in the order of the total pixel matrix", readFile(fullTiles),
			{"25/25 images have no Image Position and Orientation (Patient)" + onSlide}},
		{"tiles of a slide, each with its Plane Position (Slide)", readFile(sparseTiles),
			{"25/25 images have no Image Position and Orientation (Patient)" + onSlide}},
		{"an angiographic run with the Patient Position and the positioner's angles",
			angiographyWith({{DCM_PatientPosition, "HFS"}, {DCM_PositionerPrimaryAngle, "30"},
				{DCM_PositionerSecondaryAngle, "-5"}}),
			{"96/96 images have no Image Position and Orientation (Patient) in the file, only Patient Position and "
			 "the positioner's angles: they are placed at the origin, unrotated"}},
		{"an angiographic run with one Image Position (Patient)",
			angiographyWith({{DCM_ImagePositionPatient, "1\\2\\3"}}),
			{"96/96 images have no Image Orientation (Patient) in the file, only Image Position (Patient): they are "
			 "placed at the origin, unrotated"}},
		{"enhanced frames of a shared orientation only", readFile(orientationOnly),
			{"25/25 images have no Image Position (Patient) in the file, only Image Orientation (Patient): they are "
			 "placed at the origin, unrotated"}},
		{"a CT slice whose rows and columns run as its Patient Orientation says", rowsAndColumnsOnly(),
			{"1/1 images have no Image Position and Orientation (Patient) in the file, only Patient Orientation: they "
			 "are placed at the origin, unrotated"}},
		{"an angiographic run that states nothing of its place", readFile(angiography),
			{"96/96 images have no position and orientation in the file: they are placed at the origin, unrotated"}},
		{"a CT slice of full geometry", makeDataset(placed), {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Records records;
		auto const sets = loadAll(c.dataset, records);
		EXPECT_FALSE(sets.empty()) << records.describe();
		std::vector<std::string> madeUp;
		for (auto const& e : records.errors)
			if (e.message.find("placed at the origin") != std::string::npos)
				madeUp.push_back(e.message);
		EXPECT_EQ(madeUp, c.records) << records.describe();
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
