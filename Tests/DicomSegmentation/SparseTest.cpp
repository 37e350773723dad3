// Segmentations whose frames are not evenly spaced: writers leave out empty frames. Every set voxel of the label
// map must lie where its frame lies, through every road that makes a label map and back through a save; frames
// that no grid holds are refused with a record.
#include "DicomSegmentation/SegTestSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomSegIoAlgorithm.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <tuple>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using namespace Vexaluma::Test;

namespace {

// One frame of a case: its segment and its position in steps of 1.25 mm from -99.48 mm (as the reported file).
struct Place
{
	int segment;
	std::string z;
};

std::string stepZ(int steps)
{
	return fmt::format("{:.2f}", -99.48 + 1.25 * steps);
}

// Frames at the given steps, for each of the given segments.
std::vector<Place> at(std::vector<int> const& steps, std::vector<int> const& segments = {1, 2})
{
	std::vector<Place> places;
	for (int s : steps)
		for (int segment : segments)
			places.push_back({segment, stepZ(s)});
	return places;
}

// A pattern that differs per frame; every frame sets pixel 0, so frames of two segments at one position overlap.
std::vector<int> pattern(int rows, int columns, int seed, int values)
{
	std::vector<int> pixels(std::size_t(rows * columns), 0);
	for (int i = 0; i < rows * columns; ++i)
		pixels[std::size_t(i)] =
			i == 0 ? (values == 1 ? 1 : 1 + seed % values) : ((i * 5 + seed * 3) % (values + 2)) % (values + 1);
	return pixels;
}

SegDescription describe(std::string const& type, std::vector<Place> const& places, int segments = 2)
{
	SegDescription seg;
	seg.type = type;
	seg.segments = segments;
	int seed = 0;
	for (Place const& place : places)
	{
		SegDescription::Frame frame;
		frame.segment = place.segment;
		frame.z = place.z;
		// Binary masks, fractional values and Segment Numbers of a label map.
		int const values = type == "LABELMAP" ? segments : 1;
		frame.pixels = pattern(seg.rows, seg.columns, seed++, values);
		if (type == "FRACTIONAL")
			for (int& p : frame.pixels)
				p *= 100 + seed;
		seg.frames.push_back(std::move(frame));
	}
	return seg;
}

// A set voxel as (segment or value, column, row, z in micrometres): what the source frames say and what a label map
// holds must be the same set.
using Voxel = std::tuple<int, long, long, long>;

long micrometres(double mm)
{
	return std::lround(mm * 1000.0);
}

// World positions of the set pixels of the description's frames (pixel spacing 0.6 between rows, 0.8 between
// columns, rows along +y, columns along +x from (-10, 20)).
std::set<Voxel> sourceVoxels(SegDescription const& seg)
{
	std::set<Voxel> voxels;
	for (auto const& frame : seg.frames)
		for (int r = 0; r < seg.rows; ++r)
			for (int c = 0; c < seg.columns; ++c)
			{
				int const v = frame.pixels[std::size_t(r * seg.columns + c)];
				if (v == 0)
					continue;
				int const key = seg.type == "BINARY" ? frame.segment : v;
				voxels.insert(
					{key, micrometres(-10.0 + 0.8 * c), micrometres(20.0 + 0.6 * r), micrometres(std::stod(frame.z))});
			}
	return voxels;
}

// World positions of the set voxels of a label map (each label a voxel of its own; fractional maps by value),
// through the image's own pixel-to-world mapping.
std::set<Voxel> labelMapVoxels(SharedImageSet const& set, bool byValue)
{
	std::set<Voxel> voxels;
	auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(set.mem(-1));
	if (!image)
		return voxels;
	LabelDataComponent const* labels = set.components().get<LabelDataComponent>();
	ImageDescriptor const& d = image->descriptor();
	for (int k = 0; k < d.slices; ++k)
		for (int r = 0; r < d.height; ++r)
			for (int c = 0; c < d.width; ++c)
			{
				unsigned char const v = image->value((std::size_t(k) * d.height + r) * d.width + c);
				if (v == 0)
					continue;
				Eigen::Vector3d const w = set.get(-1)->pixelToWorld(Eigen::Vector3d(c, r, k));
				std::bitset<256> const held = byValue || !labels ? std::bitset<256>().set(v) : labelsOf(*labels, v);
				for (int l = 1; l < 256; ++l)
					if (held.test(std::size_t(l)))
						voxels.insert({l, micrometres(w.x()), micrometres(w.y()), micrometres(w.z())});
			}
	return voxels;
}

// The host's road: the DICOM IO algorithm on the file. The label map it made (kept in `keep`), or null.
SharedImageSet* loadAsHost(std::string const& path, std::vector<Error>& errors, int& status, OwningDataList& keep)
{
	DicomIoAlgorithm algorithm;
	algorithm.setLocation(path);
	algorithm.compute();
	status = algorithm.status();
	errors = algorithm.caughtErrors();
	keep = algorithm.takeOutput();
	std::vector<SharedImageSet*> const images = keep.dataListView().getImages();
	return images.size() == 1 ? images.front() : nullptr;
}

// The IOD's protocol. Null when refused; `errors` receives the records.
std::unique_ptr<SharedImageSet> loadThroughIod(DcmDataset& dataset, std::vector<Error>& errors)
{
	ErrorRecorder recorder;
	recorder.registerErrorHandler([&](Error const& e) { errors.push_back(e); });
	return combineThroughIod(dataset, recorder);
}

std::string messages(std::vector<Error> const& errors)
{
	std::string text;
	for (Error const& e : errors)
		text += e.message + "; ";
	return text;
}

} // namespace

// The reported file (two segments at -99.48, 103.02, 104.27 and 105.52 mm) and the patterns around it: a gap
// first, in the middle and last; one far frame; segments on frames of their own; steps that only a fraction of
// the smallest step holds; the stated spacing. Each loads through the host's road and, for BINARY and FRACTIONAL,
// through the IOD's own protocol, with every set voxel at its frame's position; a save writes those positions.
TEST(SegSparse, EverySetVoxelLiesAtItsFramesPosition)
{
	struct Case
	{
		char const* name;
		std::string type;
		std::vector<Place> places;
		int slices;
		double spacing;
		std::string spacingBetweenSlices = "";
		int segments = 2;
	};
	std::vector<Place> separate = at({0, 1, 2}, {1});
	separate.push_back({2, stepZ(40)});
	std::vector<Place> interleaved = at({0, 2, 4}, {1});
	for (Place const& p : at({1, 4, 7}, {2}))
		interleaved.push_back(p);
	std::vector<Case> const cases = {
		{"first frame far (the reported file)", "BINARY", at({0, 162, 163, 164}), 165, 1.25},
		{"first frame 50 steps out", "BINARY", at({0, 50, 51, 52}), 53, 1.25},
		{"first frame 150 steps out", "BINARY", at({0, 150, 151, 152}), 153, 1.25},
		{"gap of 4 after the first frame", "BINARY", at({0, 5, 6, 7}), 8, 1.25},
		{"gap of 2 after the first frame", "BINARY", at({0, 3, 4, 5}), 6, 1.25},
		{"gap of 3 after the first frame", "BINARY", at({0, 4, 5, 6}), 7, 1.25},
		{"gap in the middle", "BINARY", at({0, 1, 2, 6, 7}), 8, 1.25},
		{"gap last", "BINARY", at({0, 1, 2, 9}), 10, 1.25},
		{"last frame far", "BINARY", at({0, 1, 2, 150}), 151, 1.25},
		{"segments on frames of their own, one far", "BINARY", separate, 41, 1.25},
		{"segments interleaved", "BINARY", interleaved, 8, 1.25},
		{"no two frames adjacent (steps of 2 and 3)", "BINARY", at({0, 2, 5, 7}), 8, 1.25},
		{"three overlapping segments", "BINARY", at({0, 1, 4}, {1, 2, 3}), 5, 1.25, "", 3},
		{"stated spacing finer than every step", "BINARY", at({0, 4, 8}), 9, 1.25, "1.25"},
		{"stated spacing that the frames do not lie on", "BINARY", at({0, 1, 5}), 6, 1.25, "2.5"},
		{"fractional, gap first", "FRACTIONAL", at({0, 5, 6, 7}, {1}), 8, 1.25, "", 1},
		{"label map, first frame far", "LABELMAP", at({0, 162, 163, 164}, {1}), 165, 1.25, "", 3},
		{"label map, gap in the middle", "LABELMAP", at({0, 1, 5, 6}, {1}), 7, 1.25, "", 3},
	};
	ScratchDir dir("seg-sparse");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SegDescription seg = describe(c.type, c.places, c.segments);
		seg.spacingBetweenSlices = c.spacingBetweenSlices;
		std::string const path = writeSegWithPydicom(dir, "sparse", seg);
		std::set<Voxel> const expected = sourceVoxels(seg);
		ASSERT_FALSE(expected.empty());
		bool const fractional = c.type == "FRACTIONAL";

		OwningDataList hostOutput;
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		std::unique_ptr<SharedImageSet> iodSet;
		std::vector<SharedImageSet*> loaded;
		if (!fractional)
		{
			std::vector<Error> errors;
			int status = -1;
			loaded.push_back(loadAsHost(path, errors, status, hostOutput));
			EXPECT_EQ(status, 0) << messages(errors);
		}
		if (c.type != "LABELMAP")
		{
			std::vector<Error> errors;
			iodSet = loadThroughIod(*dataset, errors);
			loaded.push_back(iodSet.get());
			EXPECT_NE(iodSet, nullptr) << messages(errors);
		}
		for (SharedImageSet* set : loaded)
		{
			ASSERT_NE(set, nullptr);
			ASSERT_EQ(set->size(), 1);
			EXPECT_EQ(set->modality(), Data::Modality::Label);
			EXPECT_EQ(set->get(-1)->descriptor().slices, c.slices);
			EXPECT_NEAR(set->get(-1)->descriptor().spacing.z(), c.spacing, 1e-9);
			EXPECT_EQ(labelMapVoxels(*set, fractional), expected);
		}
		if (fractional || loaded.empty() || !loaded.front())
			continue;

		// A save of the loaded label map writes every set voxel back at its position.
		ErrorRecorder recorder;
		std::unique_ptr<DcmDataset> saved = exportSegmentationsToDataset({loaded.front()}, recorder, false, nullptr);
		ASSERT_NE(saved, nullptr);
		std::string const savedPath = dir.file("saved.dcm");
		saveDataset(*saved, savedPath);
		ReferenceSegmentation const reread = readWithPydicom(savedPath);
		std::set<Voxel> written;
		for (ReferenceFrame const& frame : reread.frames)
			for (int r = 0; r < reread.rows; ++r)
				for (int col = 0; col < reread.columns; ++col)
					if (frame.mask[std::size_t(r * reread.columns + col)])
						written.insert({frame.segment, micrometres(frame.position.x() + 0.8 * col),
							micrometres(frame.position.y() + 0.6 * r), micrometres(frame.position.z())});
		EXPECT_EQ(written, expected);
	}
}

// Frames that no grid holds without moving a voxel: the load fails, with a record saying why, on every road.
TEST(SegSparse, FramesThatNoGridHoldsAreRefusedWithARecord)
{
	struct Case
	{
		char const* name;
		std::vector<Place> places;
		char const* message;
	};
	std::vector<Place> twice = at({0, 1, 2}, {1});
	twice.push_back({1, stepZ(1)});
	std::vector<Case> const cases = {
		{"a frame 0.57 mm past the stack", {{1, "0"}, {1, "1.25"}, {1, "2.5"}, {2, "3.07"}},
			"Frame positions lie on no common grid of slices"},
		{"two frames of one segment at one position", twice, "Two frames of the segment of label value 1"},
	};
	ScratchDir dir("seg-sparse-refused");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SegDescription seg = describe("BINARY", c.places);
		std::string const path = writeSegWithPydicom(dir, "refused", seg);
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		SharedImageSet* set = loadAsHost(path, errors, status, keep);
		EXPECT_EQ(set, nullptr) << (set ? fmt::format("{} slices of {} mm", set->get(-1)->descriptor().slices,
											  set->get(-1)->descriptor().spacing.z())
										: std::string());
		EXPECT_NE(status, 0);
		auto const recorded = [&](std::vector<Error> const& list) {
			return std::count_if(list.begin(), list.end(), [&](Error const& e) {
				return e.type == Error::Failure && e.message.find(c.message) != std::string::npos;
			});
		};
		EXPECT_EQ(recorded(errors), 1) << messages(errors);
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		std::vector<Error> iodErrors;
		EXPECT_EQ(loadThroughIod(*dataset, iodErrors), nullptr);
		EXPECT_EQ(recorded(iodErrors), 1) << messages(iodErrors);
	}
	{
		// One frame 1 mm across the plane from the others: its voxels would move sideways.
		SegDescription seg = describe("BINARY", at({0, 1, 2}, {1}));
		std::string const path = writeSegWithPydicom(dir, "straight", seg);
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		DcmItem* group = nullptr;
		DcmItem* position = nullptr;
		ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 2).good());
		ASSERT_TRUE(group->findAndGetSequenceItem(DCM_PlanePositionSequence, position, 0).good());
		position->putAndInsertString(DCM_ImagePositionPatient, ("-9\\20\\" + stepZ(2)).c_str());
		std::string const moved = dir.file("moved.dcm");
		saveDataset(*dataset, moved);
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		EXPECT_EQ(loadAsHost(moved, errors, status, keep), nullptr);
		EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
					  [](Error const& e) {
						  return e.type == Error::Failure &&
							  e.message.find("Frames leave the line along the slice normal") != std::string::npos;
					  }),
			1)
			<< messages(errors);
	}
}

// Label Map Segmentation Storage: Segment Numbers per pixel in 8 or 16 bits, its geometry from the functional
// groups (0.6 x 0.8 mm pixels, 1.4 mm between planes, the position of the first plane), its segments named.
TEST(SegLabelMap, LoadsWithItsGeometryOrIsRefusedWithARecord)
{
	ScratchDir dir("seg-labelmap");
	for (int bits : {8, 16})
	{
		SCOPED_TRACE(fmt::format("{} bits", bits));
		SegDescription seg = describe("LABELMAP", {{1, "-12.5"}, {1, "-11.1"}}, 3);
		seg.bits = bits;
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		SharedImageSet* set = loadAsHost(writeSegWithPydicom(dir, "labelmap", seg), errors, status, keep);
		ASSERT_NE(set, nullptr) << messages(errors);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(set->modality(), Data::Modality::Label);
		ImageDescriptor const& d = set->get(-1)->descriptor();
		EXPECT_EQ(d.width, 4);
		EXPECT_EQ(d.height, 3);
		EXPECT_EQ(d.slices, 2);
		EXPECT_TRUE(d.spacing.isApprox(Eigen::Vector3d(0.8, 0.6, 1.4), 1e-9)) << d.spacing.transpose();
		EXPECT_TRUE(
			set->get(-1)->pixelToWorld(Eigen::Vector3d(0, 0, 0)).isApprox(Eigen::Vector3d(-10, 20, -12.5), 1e-9));
		EXPECT_EQ(labelMapVoxels(*set, false), sourceVoxels(seg));
		LabelDataComponent const* labels = set->components().get<LabelDataComponent>();
		ASSERT_NE(labels, nullptr);
		EXPECT_EQ(labels->labelValues(), (std::vector<int>{0, 1, 2, 3}));
		ASSERT_TRUE(labels->labelConfig(3));
		EXPECT_EQ(labels->labelConfig(3)->name, "Segment 3");
	}

	struct Refusal
	{
		char const* name;
		int bits;
		int value; // written into pixel 1 of frame 0
		char const* message;
	};
	for (Refusal const& c : {Refusal{"a value of no segment", 8, 7, "Pixel value 7 of the label map names no segment"},
			 Refusal{"a 16-bit value whose low byte is a segment", 16, 257,
				 "Pixel value 257 of the label map names no segment"}})
	{
		SCOPED_TRACE(c.name);
		SegDescription seg = describe("LABELMAP", {{1, "0"}, {1, "1.4"}}, 3);
		seg.bits = c.bits;
		seg.frames[0].pixels[1] = c.value;
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		EXPECT_EQ(loadAsHost(writeSegWithPydicom(dir, "refused", seg), errors, status, keep), nullptr);
		EXPECT_NE(status, 0);
		EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
					  [&](Error const& e) { return e.type == Error::Failure && e.message == c.message; }),
			1)
			<< messages(errors);
	}
}

// Label maps of the reference writers describe the background as Segment Number 0: it names the pixels of value 0
// and keeps the background's own label, in 8 and 16 bits, plain and compressed. A binary Segmentation has no
// background segment: Segment Number 0 there is still refused.
TEST(SegLabelMap, TheBackgroundDescribedAsSegmentZeroIsTheBackground)
{
	struct Case
	{
		char const* name;
		std::string type;
		int bits;
		bool rle;
		bool background;
	};
	std::vector<Case> const cases = {
		{"8 bits without segment 0", "LABELMAP", 8, false, false},
		{"8 bits with segment 0", "LABELMAP", 8, false, true},
		{"16 bits with segment 0", "LABELMAP", 16, false, true},
		{"8 bits RLE with segment 0", "LABELMAP", 8, true, true},
		{"binary with segment 0", "BINARY", 1, false, true},
	};
	registerCodecs();
	ScratchDir dir("seg-labelmap-background");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SegDescription seg = describe(c.type, at({0, 1, 2}, {1}), 3);
		seg.bits = c.bits;
		seg.rle = c.rle;
		seg.background = c.background;
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		SharedImageSet* set = loadAsHost(writeSegWithPydicom(dir, "background", seg), errors, status, keep);
		if (c.type == "BINARY")
		{
			EXPECT_EQ(set, nullptr);
			EXPECT_NE(status, 0);
			EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
						  [](Error const& e) {
							  return e.type == Error::Failure &&
								  e.message == "Segment label value 0 cannot be held by an 8-bit label map";
						  }),
				1)
				<< messages(errors);
			continue;
		}
		ASSERT_NE(set, nullptr) << messages(errors);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(set->get(-1)->descriptor().slices, 3);
		EXPECT_EQ(labelMapVoxels(*set, false), sourceVoxels(seg));
		LabelDataComponent const* labels = set->components().get<LabelDataComponent>();
		ASSERT_NE(labels, nullptr);
		EXPECT_EQ(labels->labelValues(), (std::vector<int>{0, 1, 2, 3}));
		ASSERT_TRUE(labels->labelConfig(0));
		EXPECT_EQ(labels->labelConfig(0)->name, LabelDataComponent::defaultLabelConfig(0).name);
		ASSERT_TRUE(labels->labelConfig(1));
		EXPECT_EQ(labels->labelConfig(1)->name, "Segment 1");
	}
}

// What a label volume allocates is bounded by what its frames hold: frames far apart make a volume only as large
// as a small multiple of their pixels or a volume of 512 x 512 x 1024 voxels, else the load is refused with a
// record before anything is allocated. Two RLE frames of 4096 x 4096 pixels at slices 0 and 255 (half a megabyte of file) would
// otherwise ask for 4 GB.
TEST(SegLabelMap, ALabelVolumeIsBoundedByWhatItsFramesHold)
{
	struct Case
	{
		int side;
		int gap; // slices from the first frame to the second
		bool loads;
	};
	std::vector<Case> const cases = {
		{4096, 255, false},
		{4096, 40, false},
		{4096, 3, true},
		{1024, 300, false},
		{512, 300, true},
		{64, 255, true},
		{64, 70000, false},
		{4, 100000, true},
	};
	registerCodecs();
	ScratchDir dir("seg-labelmap-bound");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(fmt::format("{} x {} pixels, frames {} slices apart", c.side, c.side, c.gap));
		SegDescription seg;
		seg.type = "LABELMAP";
		seg.rle = true;
		seg.rows = seg.columns = c.side;
		seg.segments = 1;
		seg.pixelSpacing = "0.5\\0.5";
		seg.spacingBetweenSlices = "1.25";
		seg.frames = {{1, "0", {}}, {1, fmt::format("{}", 1.25 * c.gap), {}}};
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		SharedImageSet* set = loadAsHost(writeSegWithPydicom(dir, "bound", seg), errors, status, keep);
		if (c.loads)
		{
			ASSERT_NE(set, nullptr) << messages(errors);
			EXPECT_EQ(status, 0);
			EXPECT_EQ(set->get(-1)->descriptor().slices, c.gap + 1);
			continue;
		}
		EXPECT_EQ(set, nullptr);
		EXPECT_NE(status, 0);
		std::string const record =
			fmt::format("Frame positions span {} slices of {} x {} pixels", c.gap + 1, c.side, c.side);
		EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
					  [&](Error const& e) { return e.type == Error::Failure && e.message.find(record) == 0; }),
			1)
			<< messages(errors);
	}
}

// A long segmentation whose positions were written with few decimals: the steps between frames differ by the
// rounding (0.62 and 0.63 for 0.625 mm), which adds up over hundreds of frames. Every frame keeps a slice of its
// own, in order, on a grid of the true spacing, as the image series at the same positions does.
TEST(SegSparse, ALongSegWithRoundedPositionsKeepsEveryFrameOnItsOwnSlice)
{
	struct Case
	{
		std::string type;
		int count;
		double spacing;
		int decimals;
		std::vector<int> left; // slices without a frame
	};
	std::vector<Case> const cases = {
		{"BINARY", 200, 0.625, 2, {}},
		{"LABELMAP", 200, 0.625, 2, {}},
		{"BINARY", 240, 1.0 / 3.0, 2, {}},
		{"LABELMAP", 200, 0.625, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 100, 150, 151}},
		{"BINARY", 300, 0.7, 1, {}},
	};
	ScratchDir dir("seg-long-rounded");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(fmt::format("{} of {} slices {} mm apart, {} decimals, {} left out", c.type, c.count, c.spacing,
			c.decimals, c.left.size()));
		std::vector<Place> places;
		std::vector<int> slices;
		for (int k = 0; k < c.count; ++k)
			if (std::find(c.left.begin(), c.left.end(), k) == c.left.end())
			{
				places.push_back({1, fmt::format("{:.{}f}", -123.456 + c.spacing * k, c.decimals)});
				slices.push_back(k);
			}
		SegDescription const seg = describe(c.type, places, c.type == "LABELMAP" ? 2 : 1);
		std::string const path = writeSegWithPydicom(dir, "long", seg);
		std::vector<Error> errors;
		int status = -1;
		OwningDataList keep;
		SharedImageSet* set = loadAsHost(path, errors, status, keep);
		ASSERT_NE(set, nullptr) << messages(errors);
		EXPECT_EQ(status, 0);
		// A binary segmentation driven frame by frame through the segmentation object makes the same grid.
		if (c.type == "BINARY")
		{
			std::shared_ptr<DcmDataset> dataset = loadDataset(path);
			std::vector<Error> iodErrors;
			std::unique_ptr<SharedImageSet> const iodSet = loadThroughIod(*dataset, iodErrors);
			ASSERT_NE(iodSet, nullptr) << messages(iodErrors);
			EXPECT_EQ(iodSet->get(-1)->descriptor().slices, set->get(-1)->descriptor().slices);
			EXPECT_DOUBLE_EQ(iodSet->get(-1)->descriptor().spacing.z(), set->get(-1)->descriptor().spacing.z());
		}
		ImageDescriptor const& d = set->get(-1)->descriptor();
		ASSERT_EQ(d.slices, c.count);
		EXPECT_NEAR(d.spacing.z(), c.spacing, 0.5 * std::pow(10.0, -c.decimals) / (c.count - 1) * 4.0);
		// The voxels of frame i fill slice slices[i] and nothing else does.
		auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(set->mem(-1));
		ASSERT_NE(image, nullptr);
		LabelDataComponent const* labels = set->components().get<LabelDataComponent>();
		std::vector<int> expected(std::size_t(d.slices) * d.height * d.width, 0);
		for (std::size_t i = 0; i < seg.frames.size(); ++i)
			for (std::size_t j = 0; j < seg.frames[i].pixels.size(); ++j)
				if (int const v = seg.frames[i].pixels[j]; v != 0)
					expected[std::size_t(slices[i]) * d.height * d.width + j] = c.type == "BINARY" ? 1 : v;
		int wrong = 0;
		for (std::size_t j = 0; j < expected.size(); ++j)
		{
			std::bitset<256> const held = labels ? labelsOf(*labels, image->value(j)) : std::bitset<256>();
			std::bitset<256> const want =
				expected[j] ? std::bitset<256>().set(std::size_t(expected[j])) : std::bitset<256>();
			wrong += held != want;
		}
		EXPECT_EQ(wrong, 0);
	}
}
