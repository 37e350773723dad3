// Real series through the volumetric IOD, driven as the loader drives it, checked against dcm2niix (the
// reference geometry), pydicom (pixels, angles) and dciodvfy (what the writer produces).
#include "IodTestDriver.h"
#include "SyntheticSeries.h"

#include "Common/TestData.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <Eigen/LU>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::dataPath;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

// Builds the path of one series folder inside pydicom's dicomdirtests data, through dataPath.
std::string dicomdirtests(std::string const& series)
{
	return dataPath("pydicom/test_files/dicomdirtests/" + series);
}

// Lists the regular files directly in `folder`, without going into subfolders;
// std::filesystem::directory_iterator throws filesystem_error if the folder cannot be opened.
std::vector<std::string> filesIn(std::string const& folder)
{
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::directory_iterator(folder))
		if (entry.is_regular_file())
			files.push_back(entry.path().string());
	// The iterator gives no fixed order; sorting by path string makes index i name the same file
	// on every run, which callers that pick files by index rely on.
	std::sort(files.begin(), files.end());
	return files;
}

/// Size, spacing, centre and axis directions of a volume in patient coordinates (LPS).
struct Geometry
{
	// Voxel counts along x, y and z, that is width, height and slices.
	Eigen::Vector3i size;
	Eigen::Vector3d spacing;
	// In patient coordinates: geometryOf takes it from the translation column of the image pose,
	// dcm2niixGeometry from the affine applied to the middle voxel index.
	Eigen::Vector3d centre;
	Eigen::Matrix3d axes; // columns: unit directions of x, y and z
};

// Used in SCOPED_TRACE so that a failed comparison prints both geometries; the axes follow as a
// 3x3 matrix on lines of their own.
std::ostream& operator<<(std::ostream& out, Geometry const& g)
{
	return out << "size " << g.size.transpose() << ", spacing " << g.spacing.transpose() << ", centre "
			   << g.centre.transpose() << ", axes\n"
			   << g.axes;
}

/// The geometry of the one volume that dcm2niix makes of a folder.
Geometry dcm2niixGeometry(std::string const& folder)
{
	// A scratch folder for dcm2niix's output: -b n writes no sidecar, -z n no gzip so that the
	// script's '*.nii' glob finds the result, and -f volume sets the file name.
	ScratchDir const scratch("dcm2niix");
	std::string const& out = scratch.path;
	// Starts at -1 so that rc != 0 holds unless runCommand writes a status.
	int rc = -1;
	std::string const log =
		runCommand("dcm2niix -b n -z n -o " + shellQuote(out) + " -f volume " + shellQuote(folder) + " 2>&1", &rc);
	if (rc != 0)
		throw std::runtime_error("dcm2niix failed: " + log);
	// Prints the number of .nii files, three sizes, three zooms, three centre coordinates, then
	// the nine axis entries column by column. NIfTI affines are RAS; negating the first two rows
	// gives LPS. The centre is the voxel index (s-1)/2 per axis, e.g. 512x512x5 gives (255.5,
	// 255.5, 2). Dividing the 3x3 part by the zooms divides column j by zoom j and leaves unit
	// directions.
	std::string const text = runPython(R"(
import sys, glob, numpy, nibabel
files = sorted(glob.glob(sys.argv[1] + '/*.nii'))
image = nibabel.load(files[0])
affine = image.affine.copy()
affine[0:2, :] *= -1                      # RAS to LPS
shape = image.shape[:3]
zooms = numpy.array(image.header.get_zooms()[:3], dtype=float)
centre = affine @ numpy.array([(s - 1) / 2.0 for s in shape] + [1.0])
axes = affine[:3, :3] / zooms
print(len(files), *shape, *zooms, *centre[:3], *axes.T.flatten())
)",
		{out}, &rc);
	if (rc != 0)
		throw std::runtime_error("reading dcm2niix's output failed: " + text);
	std::istringstream in(text);
	int volumes = 0;
	in >> volumes;
	if (volumes != 1)
		throw std::runtime_error("dcm2niix made " + std::to_string(volumes) + " volumes of " + folder);
	Geometry g;
	in >> g.size.x() >> g.size.y() >> g.size.z() >> g.spacing.x() >> g.spacing.y() >> g.spacing.z() >> g.centre.x() >>
		g.centre.y() >> g.centre.z();
	// Columns outer, rows inner, matching the order of axes.T.flatten() in the script, so each
	// column of g.axes is one axis direction.
	for (int c = 0; c < 3; ++c)
		for (int r = 0; r < 3; ++r)
			in >> g.axes(r, c);
	return g;
}

// Size and spacing come from the image's descriptor; centre and axes from the translation column
// and the 3x3 block of IOD::poseOfImage.
Geometry geometryOf(SharedImageSet const& set, int image)
{
	ImageDescriptor const& d = set.get(image)->descriptor();
	Eigen::Matrix4d const pose = IOD::poseOfImage(set, image);
	return {Eigen::Vector3i(d.width, d.height, d.slices), d.spacing, pose.block<3, 1>(0, 3), pose.block<3, 3>(0, 0)};
}

/// Same volume in space: every axis of `a` runs along an axis of `b` (either sense) with the same size and
/// spacing, and the centres agree.
void expectSameGeometry(Geometry const& a, Geometry const& b, double tolerance)
{
	// Axes are matched by direction alone: a column of `a` matches a column of `b` when |dot| is
	// within 1e-6 of 1. For example, our slice axis (0,0,1) against a reference (0,0,-1) gives dot
	// -1 and |dot| 1, so they match, and size and spacing are then compared across that pair.
	SCOPED_TRACE(::testing::Message() << "ours: " << a << "\nreference: " << b);
	for (int i = 0; i < 3; ++i)
	{
		int match = -1;
		for (int j = 0; j < 3; ++j)
			if (std::abs(std::abs(a.axes.col(i).dot(b.axes.col(j))) - 1.0) < 1e-6)
				match = j;
		// ASSERT returns from this helper only, so later axes are skipped while the calling test
		// goes on.
		ASSERT_GE(match, 0) << "axis " << i << " has no counterpart";
		EXPECT_EQ(a.size[i], b.size[match]) << "axis " << i;
		EXPECT_NEAR(a.spacing[i], b.spacing[match], tolerance) << "axis " << i;
	}
	// Euclidean distance of the centres, held to the same tolerance as the spacings.
	EXPECT_LT((a.centre - b.centre).norm(), tolerance);
}

// `groups` is filled for the caller to inspect, and the set is built from those same groups; the
// tests below index groups and set images alike.
std::unique_ptr<SharedImageSet> loadSeries(TestLoader& loader, FrameGroups& groups)
{
	groups = loader.sortAndGroupSeries();
	return loader.constructSharedImageSet(groups);
}

// Checks that the frames are sorted by rising z, that the slice spacing is 2.5, that the geometry
// matches dcm2niix within 1e-3, and that each slice's bytes equal pydicom's first frame of the
// file it came from.
TEST(VolumetricSeries, FiveCtSlicesFormTheVolumeThatDcm2niixSees)
{
	std::string const folder = dicomdirtests("98892001/CT5N");
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFolder(folder);
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	ASSERT_EQ(set->size(), 1) << loader.log().describe();
	ASSERT_EQ(groups[0].size(), 5u);
	std::vector<double> z;
	for (auto const& frame : groups[0])
		z.push_back(frame.pose(2, 3));
	EXPECT_TRUE(std::is_sorted(z.begin(), z.end()));
	EXPECT_DOUBLE_EQ(VolumeReconstruction::computeSliceSpacing(groups[0]), 2.5);
	expectSameGeometry(geometryOf(*set, 0), dcm2niixGeometry(folder), 1e-3);

	// Source paths in stack order, so slice s of the volume is compared with the file placed at
	// position s.
	std::vector<std::string> paths;
	for (auto const& frame : groups[0])
		paths.push_back(frame.iod->m_sourceName);
	auto const expected = pydicomFrames(paths);
	for (std::size_t s = 0; s < paths.size(); ++s)
		EXPECT_EQ(sliceBytes(*set->mem(0), static_cast<int>(s)), expected.at(paths[s]).at(0)) << paths[s];
}

TEST(VolumetricSeries, SeriesThatAreNoSingleVolume)
{
	struct Case
	{
		char const* series;
		int images;
	};
	// Two folders that are expected to load as 2 and 7 separate images, each group holding one
	// frame.
	for (Case const c : {Case{"98892001/CT2N", 2}, Case{"98892003/MR700", 7}})
	{
		SCOPED_TRACE(c.series);
		TestLoader loader(iodFactory<VolumetricImageIOD>());
		loader.addFolder(dicomdirtests(c.series));
		FrameGroups groups;
		auto set = loadSeries(loader, groups);
		EXPECT_EQ(set->size(), c.images) << loader.log().describe();
		for (auto const& group : groups)
			EXPECT_EQ(group.size(), 1u);
	}
}

TEST(VolumetricSeries, CtWithAGapKeepsItsStackWhateverTheAcquisitionNumbers)
{
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFolder(dicomdirtests("77654033/CT2"));
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	// [-99.48] and [103.02, 104.27, 105.52], 161 steps of 1.25 mm apart. Acquisition Numbers 4 | 44 | 45 45 would
	// split the stack of three into single slices: the positions are kept, and the gap says why the first stands
	// alone.
	ASSERT_EQ(set->size(), 2) << loader.log().describe();
	// Exactly one level-3 record names the gap of 161 frames, and no level-0 record mentions
	// AcquisitionNumber.
	EXPECT_EQ(loader.log().find(3, "161 frames are missing from volume").size(), 1u) << loader.log().describe();
	EXPECT_TRUE(loader.log().find(0, "AcquisitionNumber").empty()) << loader.log().describe();
	// One path per group, from its first frame; only slice 0 of each image is compared with
	// pydicom.
	std::vector<std::string> paths;
	for (auto const& group : groups)
		paths.push_back(group.front().iod->m_sourceName);
	auto const expected = pydicomFrames(paths);
	for (std::size_t g = 0; g < groups.size(); ++g)
		EXPECT_EQ(sliceBytes(*set->mem(static_cast<int>(g)), 0), expected.at(paths[g]).at(0)) << paths[g];
}

TEST(VolumetricSeries, ObliqueSlicesTiltedBeyondTheLimitStaySeparate)
{
	std::string const first = Vexaluma::Test::nibabelFile("0.dcm"), second = Vexaluma::Test::nibabelFile("1.dcm");
	int rc = -1;
	// n is the cross product of the row and column directions. The printed angle is
	// arccos(|step·n| / (|step||n|)) in degrees, where step is the difference of the two
	// positions; the abs makes the stacking direction irrelevant, and a stack perpendicular to the
	// slices gives 0.
	std::string const angle = runPython(R"(
import sys, numpy, pydicom
a, b = (pydicom.dcmread(p) for p in sys.argv[1:3])
o = numpy.array(a.ImageOrientationPatient, dtype=float)
n = numpy.cross(o[:3], o[3:])
step = numpy.array(b.ImagePositionPatient, dtype=float) - numpy.array(a.ImagePositionPatient, dtype=float)
print(numpy.degrees(numpy.arccos(abs(step @ n) / numpy.linalg.norm(step) / numpy.linalg.norm(n))))
)",
		{first, second}, &rc);
	ASSERT_EQ(rc, 0) << angle;

	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFile(first);
	loader.addFile(second);
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	// A tilt above the limit keeps the two files as two images.
	EXPECT_EQ(set->size(), 2);
	// The record carries the measured angle in parentheses and the allowed 0.2001 degrees, tagged
	// with Gantry/Detector Tilt.
	std::vector<Error> const tilt = loader.log().find(3, "Angle tilt exceeded on 1/1 frames(");
	ASSERT_EQ(tilt.size(), 1u) << loader.log().describe();
	EXPECT_EQ(tilt.front().tag, TagProxy(DCM_GantryDetectorTilt));
	std::string const& text = tilt.front().message;
	EXPECT_NE(text.find(" deg vs. allowed 0.2001)"), std::string::npos) << text;
	// stod reads from just after '(' up to the first character that is not part of a number, so
	// the loader's angle is compared with pydicom's within 1e-6 degree.
	EXPECT_NEAR(std::stod(text.substr(text.find('(') + 1)), std::stod(angle), 1e-6) << text;
}

TEST(VolumetricSeries, MissingMiddleSliceAndRepeatedSeries)
{
	std::string const folder = dicomdirtests("98892001/CT5N");
	std::vector<std::string> const files = filesIn(folder);
	ASSERT_EQ(files.size(), 5u);

	// Without the middle file the gaps are 2.5, 5 and 2.5: two pairs, each split into single slices.
	{
		TestLoader loader(iodFactory<VolumetricImageIOD>());
		// i != 2 skips the third of the sorted files.
		for (std::size_t i = 0; i < files.size(); ++i)
			if (i != 2)
				loader.addFile(files[i]);
		FrameGroups groups;
		auto set = loadSeries(loader, groups);
		EXPECT_EQ(set->size(), 4);
		// Exactly one level-3 record reports one missing frame.
		EXPECT_EQ(loader.log().find(3, "1 frames are missing from volume").size(), 1u) << loader.log().describe();
	}

	// The series and a copy of it with new instance UIDs: two time points of five slices.
	ScratchDir const twice("ct5n-twice");
	// Each file is copied twice into the scratch folder, with the prefixes a and b.
	std::string const& scratch = twice.path;
	for (auto const& file : files)
	{
		std::string const name = std::filesystem::path(file).filename().string();
		std::filesystem::copy_file(file, scratch + "/a" + name);
		std::filesystem::copy_file(file, scratch + "/b" + name);
		int rc = -1;
		// dcmodify -gin gives the b copy a new SOP Instance UID, and -nb leaves no backup file.
		// Because the positions are unchanged, every position then holds two frames.
		std::string const out = runCommand("dcmodify -nb -gin " + shellQuote(scratch + "/b" + name) + " 2>&1", &rc);
		ASSERT_EQ(rc, 0) << out;
	}
	// Collects log messages from here on so that the Trace message below can be counted.
	LogCapture capture;
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFolder(scratch);
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	ASSERT_EQ(set->size(), 2) << loader.log().describe();
	for (auto const& group : groups)
	{
		ASSERT_EQ(group.size(), 5u);
		// Within each group, successive z steps are 2.5 mm (within 1e-4), so each volume is a
		// whole stack and the two copies are not interleaved.
		for (std::size_t s = 1; s < group.size(); ++s)
			EXPECT_NEAR(group[s].pose(2, 3) - group[s - 1].pose(2, 3), 2.5, 1e-4);
		// Time point 0 holds the originals, time point 1 the copies.
		EXPECT_NE(group.front().iod->m_sourceName.find(&group == &groups[0] ? "/a" : "/b"), std::string::npos);
	}
	// One Trace message in the Dicom category states the 4D reconstruction.
	EXPECT_EQ(capture.count(Log::Level::Trace, "Dicom", "Reconstructed as 4D volume"), 1u);
	EXPECT_EQ(
		loader.log().find(0, "Every position holds 2 frames: the series is loaded as 2 volumes of 5 frames").size(), 1u)
		<< loader.log().describe();
}

// The spacing of a volume is what its positions show; Spacing Between Slices stands in only where the rounding of
// the written positions leaves it open, and Slice Thickness (or Spacing Between Slices) only where one frame
// cannot show it. Classic slices and the frames of an enhanced object alike.
TEST(VolumetricSeries, SliceSpacingComesFromThePositions)
{
	struct Case
	{
		char const* name;
		bool enhanced;
		std::vector<std::string> z; // written positions along the normal
		char const* thickness; // nullptr: absent
		char const* spacing; // Spacing Between Slices; nullptr: absent
		double expected;
		int timePoints = 1; // the positions repeated, one volume each
	};
	// Five positions exactly 3.3125 apart, written to four decimals so that the step can be read
	// exactly: -50 + 3.3125 = -46.6875.
	std::vector<std::string> const fine = {"-50.0000", "-46.6875", "-43.3750", "-40.0625", "-36.7500"};
	std::vector<std::string> const coarse = {"-50.0", "-46.7", "-43.4", "-40.1", "-36.8"}; // 3.3125 rounded
	// By the table: fine positions give 3.3125 whatever thickness or spacing is stated, even 5.
	// Coarse positions give the stated 3.3125. One frame gives Spacing Between Slices if present
	// (4), else Slice Thickness (3.313), else 1.0.
	std::vector<Case> const cases = {
		{"classic, thickness rounded", false, fine, "3.313", nullptr, 3.3125},
		{"classic, thickness and spacing rounded", false, fine, "3.313", "3.313", 3.3125},
		{"classic, thickness equal", false, fine, "3.3125", "3.3125", 3.3125},
		{"classic, thickness other", false, fine, "5", "5", 3.3125},
		{"classic, no thickness", false, fine, nullptr, nullptr, 3.3125},
		{"classic, coarse positions, stated spacing", false, coarse, "3.313", "3.3125", 3.3125},
		{"classic, one frame", false, {"-50.0000"}, "3.313", nullptr, 3.313},
		{"classic, one frame with spacing", false, {"-50.0000"}, "3.313", "4", 4.0},
		{"classic, one frame, nothing stated", false, {"-50.0000"}, nullptr, nullptr, 1.0},
		{"enhanced, thickness rounded", true, fine, "3.313", nullptr, 3.3125},
		{"enhanced, thickness and spacing rounded", true, fine, "3.313", "3.313", 3.3125},
		{"enhanced, thickness equal", true, fine, "3.3125", nullptr, 3.3125},
		{"enhanced, thickness other", true, fine, "5", "5", 3.3125},
		{"enhanced, no thickness", true, fine, nullptr, nullptr, 3.3125},
		{"enhanced, time series", true, fine, "3.313", "3.313", 3.3125, 3},
		{"enhanced, one frame", true, {"-50.0000"}, "3.313", nullptr, 3.313},
		{"enhanced, one frame, nothing stated", true, {"-50.0000"}, nullptr, nullptr, 1.0},
	};
	// Attributes both kinds share: MR, one Series Instance UID, 2x2 unsigned 16-bit MONOCHROME2
	// samples.
	auto const common = [](DcmItem& item, char const* sopClass) {
		item.putAndInsertString(DCM_SOPClassUID, sopClass);
		item.putAndInsertString(DCM_Modality, "MR");
		item.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.9");
		item.putAndInsertUint16(DCM_Rows, 2);
		item.putAndInsertUint16(DCM_Columns, 2);
		item.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		item.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		item.putAndInsertUint16(DCM_BitsAllocated, 16);
		item.putAndInsertUint16(DCM_BitsStored, 16);
		item.putAndInsertUint16(DCM_HighBit, 15);
		item.putAndInsertUint16(DCM_PixelRepresentation, 0);
	};
	// In-plane spacing 0.5 plus the optional thickness and spacing. Enhanced datasets get these in
	// the shared Pixel Measures item, classic slices at the top level.
	auto const measures = [](DcmItem& item, Case const& c) {
		item.putAndInsertString(DCM_PixelSpacing, "0.5\\0.5");
		if (c.thickness)
			item.putAndInsertString(DCM_SliceThickness, c.thickness);
		if (c.spacing)
			item.putAndInsertString(DCM_SpacingBetweenSlices, c.spacing);
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<TestLoader> loader;
		if (c.enhanced)
		{
			loader = std::make_unique<TestLoader>(iodFactory<EnhancedMultiFrameImageIOD>());
			auto file = std::make_unique<DcmFileFormat>();
			DcmDataset& dataset = *file->getDataset();
			common(dataset, "1.2.840.10008.5.1.4.1.1.4.1");
			dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.10");
			// The positions repeat once per time point, e.g. 5 positions × 3 time points = 15
			// frames.
			std::size_t const frames = c.z.size() * std::size_t(c.timePoints);
			dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
			// A writer may state the spacing at the top level too.
			if (c.spacing)
				dataset.putAndInsertString(DCM_SpacingBetweenSlices, c.spacing);
			// Four samples (2x2) per frame, all 7.
			std::vector<Uint16> const pixels(4 * frames, 7);
			dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
			DcmItem* shared = nullptr;
			ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
			DcmItem* item = nullptr;
			ASSERT_TRUE(shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, item, 0).good());
			measures(*item, c);
			ASSERT_TRUE(shared->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, item, 0).good());
			item->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
			for (std::size_t f = 0; f < frames; ++f)
			{
				// f modulo the position count cycles through the positions, so frame f belongs to
				// time point f / c.z.size().
				std::string const& z = c.z[f % c.z.size()];
				DcmItem* frame = nullptr;
				// Item number -2 makes dcmtk append a new item, so each pass adds one per-frame
				// group in frame order.
				ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, frame, -2).good());
				ASSERT_TRUE(frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, item, 0).good());
				// x and y stay fixed; with orientation rows (1,0,0) and (0,1,0) the normal is z,
				// and only z varies.
				item->putAndInsertString(DCM_ImagePositionPatient, ("-12.5000\\20.2500\\" + z).c_str());
			}
			loader->addDataset(std::move(file), "enhanced");
		}
		else
		{
			loader = std::make_unique<TestLoader>(iodFactory<VolumetricImageIOD>());
			// One dataset per position, each with its own SOP Instance UID and Instance Number.
			for (std::size_t i = 0; i < c.z.size(); ++i)
			{
				auto file = std::make_unique<DcmFileFormat>();
				DcmDataset& dataset = *file->getDataset();
				common(dataset, "1.2.840.10008.5.1.4.1.1.4");
				dataset.putAndInsertString(
					DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.2.1125.1" + std::to_string(i)).c_str());
				dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
				measures(dataset, c);
				dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
				dataset.putAndInsertString(DCM_ImagePositionPatient, ("-12.5000\\20.2500\\" + c.z[i]).c_str());
				Uint16 const pixels[4] = {7, 7, 7, 7};
				dataset.putAndInsertUint16Array(DCM_PixelData, pixels, 4);
				loader->addDataset(std::move(file), "slice" + std::to_string(i));
			}
		}
		auto set = loader->load();
		ASSERT_TRUE(set) << loader->log().describe();
		ASSERT_EQ(set->size(), c.timePoints) << loader->log().describe();
		for (int t = 0; t < c.timePoints; ++t)
		{
			// Each time point holds every position as a slice, and its z spacing must match the
			// expected value within 1e-9.
			ASSERT_EQ(set->mem(t)->descriptor().slices, static_cast<int>(c.z.size()));
			EXPECT_NEAR(set->mem(t)->descriptor().spacing.z(), c.expected, 1e-9) << loader->log().describe();
		}
	}
}

TEST(VolumetricSeries, DoseGridWithoutSliceSpacingGivesNoFalseVolume)
{
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFile(Vexaluma::Test::pydicomFile("rtdose.dcm"));
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	// rtdose.dcm is expected to give 15 single-frame images rather than one volume.
	EXPECT_EQ(set->size(), 15);
	for (auto const& group : groups)
		EXPECT_EQ(group.size(), 1u);
	std::vector<Error> const records = loader.log().find(
		1, "The dataset has multiple frames but no explicit spacing between slices and cannot be loaded as a volume.");
	// Exactly one level-1 record with type 1, tagged Spacing Between Slices, says why no volume
	// was made.
	ASSERT_EQ(records.size(), 1u) << loader.log().describe();
	EXPECT_EQ(static_cast<int>(records.front().type), 1);
	EXPECT_EQ(records.front().tag, TagProxy(DCM_SpacingBetweenSlices));
}

TEST(VolumetricSeries, WrittenBackSliceBySliceKeepsGeometryAndPixels)
{
	std::string const folder = dicomdirtests("98892001/CT5N");
	TestLoader loader(iodFactory<VolumetricImageIOD>());
	loader.addFolder(folder);
	FrameGroups groups;
	auto set = loadSeries(loader, groups);
	ASSERT_EQ(set->size(), 1);

	ErrorLog log;
	// Exported as CT Image Storage (UID 1.2.840.10008.5.1.4.1.1.2), with one file per slice, five
	// in all, and no error records.
	auto files = exportImageSet(*set, iodFactory<VolumetricImageIOD>(), false, "1.2.840.10008.5.1.4.1.1.2", log);
	ASSERT_EQ(files.size(), 5u);
	EXPECT_TRUE(log.errors.empty()) << log.describe();
	ScratchDir const written("ct5n-written");
	std::string const& out = written.path;
	for (std::size_t i = 0; i < files.size(); ++i)
	{
		std::string const path = out + "/slice" + std::to_string(i) + ".dcm";
		// Each slice is saved in Explicit VR Little Endian so that dciodvfy and dcm2niix can read
		// the folder.
		ASSERT_TRUE(files[i]->saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
		int rc = -1;
		std::string const report = runCommand("dciodvfy " + shellQuote(path) + " 2>&1", &rc);
		std::istringstream lines(report);
		// The writer does not fill the CT Image module's own attributes (Image Type, KVP, Acquisition Number);
		// plane and pixel description must be complete.
		for (std::string line; std::getline(lines, line);)
		{
			bool const planeOrPixel = line.find("Module=<ImagePlane>") != std::string::npos ||
				line.find("Module=<ImagePixel>") != std::string::npos;
			// rfind("Error", 0) == 0 tests whether the line starts with "Error". Only such lines
			// about the ImagePlane or ImagePixel module fail the test.
			EXPECT_FALSE(line.rfind("Error", 0) == 0 && planeOrPixel) << path << ": " << line;
		}
	}
	// The written folder must give dcm2niix the same volume as the original folder.
	expectSameGeometry(dcm2niixGeometry(out), dcm2niixGeometry(folder), 1e-3);

	TestLoader reloaded(iodFactory<VolumetricImageIOD>());
	reloaded.addFolder(out);
	auto again = reloaded.load();
	ASSERT_EQ(again->size(), 1) << reloaded.log().describe();
	// Reloaded, the set must match the first load within 1e-6, with the same shift and scale and
	// byte-equal slices.
	expectSameGeometry(geometryOf(*again, 0), geometryOf(*set, 0), 1e-6);
	EXPECT_EQ(again->mem(0)->descriptor().shift, set->mem(0)->descriptor().shift);
	EXPECT_EQ(again->mem(0)->descriptor().scale, set->mem(0)->descriptor().scale);
	for (int s = 0; s < 5; ++s)
		EXPECT_EQ(sliceBytes(*again->mem(0), s), sliceBytes(*set->mem(0), s)) << s;
}

} // namespace
} // namespace Vexaluma::Dicom::Test
