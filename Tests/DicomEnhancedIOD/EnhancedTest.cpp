// Enhanced multi-frame objects: frames from shared and per-frame functional groups, ordered by dimension
// index values, with a real Enhanced MR checked against pydicom and dcm2niix; and writing image sets as one
// enhanced dataset, checked with pydicom, dcm2niix and dciodvfy.
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/VolumeReconstruction.h"

#include "IodTestDriver.h"
#include "Common/DicomTestSupport.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <sstream>

namespace Vexaluma::Dicom {
namespace {

namespace Driver = Vexaluma::Dicom::Test;
using Vexaluma::Test::loadDataset;
using Vexaluma::Test::nibabelFile;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::serialise;
using Vexaluma::Test::shellQuote;

// SOP class UIDs, each passed both to enhancedDataset and to the IOD constructor. The grayscale
// byte one is the class used where the shared functional group may be left out.
char const* const enhancedMR = "1.2.840.10008.5.1.4.1.1.4.1";
char const* const enhancedCT = "1.2.840.10008.5.1.4.1.1.2.1";
char const* const grayscaleByteSC = "1.2.840.10008.5.1.4.1.1.7.2";

// Records other than the common module's missing patient and study attributes, which these small
// datasets leave out.
std::vector<Error> geometryRecords(Driver::ErrorLog const& log)
{
	// rfind(prefix, 0) == 0 is a prefix test. It keeps every record whose message does not start
	// with the missing-element text, so a test can demand that geometry loading logged nothing of
	// its own.
	std::vector<Error> result;
	for (auto const& e : log.errors)
		if (e.message.rfind("Missing mandatory element: ", 0) != 0)
			result.push_back(e);
	return result;
}

// ---- Synthetic datasets ----------------------------------------------------------------------------------

// An enhanced dataset of 3 x 4 unsigned 16-bit frames; frame k holds the value k + 1 everywhere. Number of
// Frames is left out when `numberOfFrames` is negative.
std::unique_ptr<DcmDataset> enhancedDataset(char const* sopClassUid, int numberOfFrames, int pixelFrames)
{
	// Holds only the image pixel attributes and the identifiers the IOD reads; functional groups
	// and dimensions are added by each test afterwards.
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, sopClassUid);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.1");
	dataset->putAndInsertString(DCM_Modality, "MR");
	dataset->putAndInsertUint16(DCM_Rows, 3);
	dataset->putAndInsertUint16(DCM_Columns, 4);
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
	dataset->putAndInsertUint16(DCM_BitsStored, 16);
	dataset->putAndInsertUint16(DCM_HighBit, 15);
	dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
	// A negative count drops the element entirely, which the "no Number of Frames" case relies on;
	// zero still writes "0".
	if (numberOfFrames >= 0)
		dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(numberOfFrames).c_str());
	// 12 samples per frame is 3 rows x 4 columns. pixelFrames is separate from numberOfFrames so
	// Pixel Data can hold fewer frames than stated, e.g. 2000000000 stated against 3 held.
	std::vector<Uint16> pixels(std::size_t(pixelFrames) * 12);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = Uint16(i / 12 + 1);
	dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	return dataset;
}

// Item position -2 makes the toolkit append a new item, so each call adds one more item to the
// sequence (one per frame, one per dimension).
DcmItem& appendItem(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmItem* item = nullptr;
	EXPECT_TRUE(parent.findOrCreateSequenceItem(sequence, item, -2).good());
	return *item;
}

// Puts a value into the first item of a functional group sub-sequence.
void putIn(DcmItem& group, DcmTagKey const& sequence, DcmTagKey const& tag, std::string const& value)
{
	DcmItem* item = nullptr;
	// Position 0 finds or creates the first item, so consecutive calls for the same sub-sequence,
	// such as intercept then slope, fill one shared item. ASSERT_* only returns from this helper,
	// so the caller continues after a failure.
	ASSERT_TRUE(group.findOrCreateSequenceItem(sequence, item, 0).good());
	ASSERT_TRUE(item->putAndInsertOFStringArray(tag, value.c_str()).good());
}

// Unsigned long values given as text ("2\\1"); the toolkit parses no text for this VR.
void putUnsignedLongs(DcmItem& item, DcmTagKey const& tag, std::string const& values)
{
	// Splits on the backslash separator, e.g. "2\1" gives {2, 1}; std::stoul throws on a
	// non-numeric part.
	std::istringstream in(values);
	std::vector<Uint32> numbers;
	for (std::string value; std::getline(in, value, '\\');)
		numbers.push_back(Uint32(std::stoul(value)));
	ASSERT_TRUE(item.putAndInsertUint32Array(tag, numbers.data(), static_cast<unsigned long>(numbers.size())).good());
}

// An empty position or orientation leaves that sub-sequence out. The default orientation puts rows
// along x and columns along y.
void putPlane(DcmItem& group, std::string const& position, std::string const& orientation = "1\\0\\0\\0\\1\\0")
{
	if (!position.empty())
		putIn(group, DCM_PlanePositionSequence, DCM_ImagePositionPatient, position);
	if (!orientation.empty())
		putIn(group, DCM_PlaneOrientationSequence, DCM_ImageOrientationPatient, orientation);
}

// Only the number of items matters to the tests: it is the count of values each frame's Dimension
// Index Values must have to be used.
void putDimensions(DcmDataset& dataset, int count)
{
	for (int i = 0; i < count; ++i)
		appendItem(dataset, DCM_DimensionIndexSequence).putAndInsertString(DCM_DimensionOrganizationUID, "1.2.3");
}

// The IOD lives with its frames because each FrameDescriptor points back at it. The struct is
// heap-allocated so the log, whose handler the IOD holds, keeps its address after loadFrames
// returns.
struct Loaded
{
	std::unique_ptr<EnhancedMultiFrameImageIOD> iod;
	Driver::ErrorLog log;
	std::vector<FrameDescriptor> frames;
};

std::unique_ptr<Loaded> loadFrames(DcmDataset& dataset, char const* sopClassUid)
{
	auto loaded = std::make_unique<Loaded>();
	loaded->iod = std::make_unique<EnhancedMultiFrameImageIOD>(dataset, sopClassUid);
	// The handler is registered before loadFrames so records from loading reach the log.
	loaded->iod->registerErrorHandler(loaded->log.handler());
	loaded->frames = loaded->iod->loadFrames();
	return loaded;
}

// The file frame numbers in load order, which is what the ordering tests compare.
std::vector<int> frameOrder(std::vector<FrameDescriptor> const& frames)
{
	std::vector<int> order;
	for (auto const& f : frames)
		order.push_back(f.frameIndex);
	return order;
}

TEST(EnhancedLoading, SharedSpacingAndPerFramePlanes)
{
	// Three stated frames with three frames of pixels, so no count mismatch is logged.
	auto dataset = enhancedDataset(enhancedMR, 3, 3);
	DcmItem& shared = appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
	// Pixel Spacing is row spacing then column spacing. 0.5 is therefore the distance between rows
	// (y) and 0.25 the distance between columns (x).
	putIn(shared, DCM_PixelMeasuresSequence, DCM_PixelSpacing, "0.5\\0.25");
	putIn(shared, DCM_PixelValueTransformationSequence, DCM_RescaleIntercept, "-100");
	putIn(shared, DCM_PixelValueTransformationSequence, DCM_RescaleSlope, "2");
	for (int n = 0; n < 3; ++n)
	{
		DcmItem& item = appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence);
		putPlane(item, "10\\20\\" + std::to_string(3 * n));
		// Frame 2's own rescale must override the shared one, while frames 0 and 1 fall back to
		// the shared group.
		if (n == 2) // a frame of its own rescale
		{
			putIn(item, DCM_PixelValueTransformationSequence, DCM_RescaleIntercept, "-100");
			putIn(item, DCM_PixelValueTransformationSequence, DCM_RescaleSlope, "4");
		}
	}
	auto loaded = loadFrames(*dataset, enhancedMR);
	ASSERT_EQ(loaded->frames.size(), 3u) << loaded->log.describe();
	for (int n = 0; n < 3; ++n)
	{
		FrameDescriptor const& frame = loaded->frames[std::size_t(n)];
		EXPECT_EQ(frame.iod, loaded->iod.get());
		EXPECT_EQ(frame.frameIndex, n);
		EXPECT_TRUE(frame.hasPose);
		EXPECT_TRUE(frame.imageDescriptor.isMetric);
		// From the shared Pixel Measures: x takes the column spacing 0.25 and y the row spacing
		// 0.5.
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.x(), 0.25);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.y(), 0.5);
		// shift is minus the intercept and scale is one over the slope. -(-100) gives 100; slope 2
		// gives 0.5, and frame 2's slope 4 gives 0.25.
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.shift, 100.0);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.scale, n == 2 ? 0.25 : 0.5);
		// The pose holds the centre of the 4 x 3 grid.
		EXPECT_NEAR(frame.pose(0, 3), 10 + 1.5 * 0.25, 1e-12);
		// (3 - 1) / 2 = 1 row from the position at 0.5 per row; z is the per-frame position 0, 3
		// or 6.
		EXPECT_NEAR(frame.pose(1, 3), 20 + 1.0 * 0.5, 1e-12);
		EXPECT_NEAR(frame.pose(2, 3), 3.0 * n, 1e-12);
		// loadFrames leaves the image and slice indices unassigned at -1.
		EXPECT_EQ(frame.imageIndex, -1);
		EXPECT_EQ(frame.sliceIndex, -1);
	}
	EXPECT_TRUE(geometryRecords(loaded->log).empty()) << loaded->log.describe();
	// Three parallel frames evenly spaced along z form a single group.
	EXPECT_EQ(loaded->iod->sortAndGroupFrames(loaded->frames).size(), 1u);
}

TEST(EnhancedLoading, PlaneFromTheSharedGroupWhenFramesHaveNone)
{
	auto dataset = enhancedDataset(enhancedMR, 2, 2);
	DcmItem& shared = appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
	// Orientation row direction (0,1,0) and column direction (0,0,-1). The pose's first column
	// therefore points along +y, which the dot product with UnitY checks.
	putPlane(shared, "1\\2\\3", "0\\1\\0\\0\\0\\-1");
	for (int n = 0; n < 2; ++n)
		appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence).putAndInsertString(DCM_SOPInstanceUID, "1.2");
	auto loaded = loadFrames(*dataset, enhancedMR);
	ASSERT_EQ(loaded->frames.size(), 2u);
	for (auto const& frame : loaded->frames)
	{
		EXPECT_TRUE(frame.hasPose);
		EXPECT_TRUE(frame.pose.isApprox(loaded->frames[0].pose));
		EXPECT_NEAR(frame.pose.col(0).head<3>().dot(Eigen::Vector3d::UnitY()), 1.0, 1e-12);
	}
}

TEST(EnhancedLoading, FrameCountsAndFallBacks)
{
	{
		SCOPED_TRACE("fewer per-frame items than frames");
		auto dataset = enhancedDataset(enhancedMR, 4, 4);
		appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
		for (int n = 0; n < 2; ++n)
			putPlane(appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence), "0\\0\\" + std::to_string(n));
		auto loaded = loadFrames(*dataset, enhancedMR);
		EXPECT_TRUE(loaded->frames.empty());
		// With 2 items for 4 frames no frame is produced. One record of type 2 is tagged with the
		// per-frame sequence and carries both counts.
		auto const found = loaded->log.find(2, "the per-frame functional group sequence does not contain enough items");
		ASSERT_EQ(found.size(), 1u) << loaded->log.describe();
		EXPECT_EQ(found[0].message,
			"the per-frame functional group sequence does not contain enough items  (2 found 4 required): (5200,9230) "
			"PerFrameFunctionalGroupsSequence");
		EXPECT_EQ(int(found[0].type), 2);
		EXPECT_EQ(found[0].tag, TagProxy(0x5200, 0x9230));
	}
	{
		SCOPED_TRACE("more per-frame items than frames");
		auto dataset = enhancedDataset(enhancedMR, 2, 2);
		appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
		for (int n = 0; n < 4; ++n)
			putPlane(appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence), "0\\0\\" + std::to_string(n));
		auto loaded = loadFrames(*dataset, enhancedMR);
		// Extra per-frame items are ignored; only the first Number of Frames items become frames.
		EXPECT_EQ(frameOrder(loaded->frames), (std::vector<int>{0, 1}));
	}
	{
		// A thickness states no place: the frames of a tiled slide have one too.
		SCOPED_TRACE("Slice Thickness alone places nothing");
		auto dataset = enhancedDataset(enhancedMR, 3, 3);
		putIn(appendItem(*dataset, DCM_SharedFunctionalGroupsSequence), DCM_PixelMeasuresSequence, DCM_SliceThickness,
			"2.5");
		auto loaded = loadFrames(*dataset, enhancedMR);
		ASSERT_EQ(loaded->frames.size(), 3u);
		for (auto const& frame : loaded->frames)
		{
			EXPECT_FALSE(frame.hasPose);
			EXPECT_TRUE(frame.pose.isIdentity());
		}
		// Besides giving no pose, the thickness must not trigger the record that reports a
		// thickness-only plane.
		EXPECT_TRUE(loaded->log.find(11, "only 'Slice Thickness'").empty()) << loaded->log.describe();
	}
	{
		SCOPED_TRACE("a plane in the shared groups and no per-frame groups");
		auto dataset = enhancedDataset(enhancedMR, 3, 3);
		putPlane(appendItem(*dataset, DCM_SharedFunctionalGroupsSequence), "10\\20\\30");
		auto loaded = loadFrames(*dataset, enhancedMR);
		ASSERT_EQ(loaded->frames.size(), 3u);
		for (auto const& frame : loaded->frames)
		{
			EXPECT_TRUE(frame.hasPose);
			// With no per-frame groups, each frame takes the shared position, so all three sit at
			// z = 30.
			EXPECT_DOUBLE_EQ(frame.pose(2, 3), 30.0);
		}
	}
	{
		SCOPED_TRACE("no geometry at all");
		auto dataset = enhancedDataset(enhancedMR, 3, 3);
		appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
		auto loaded = loadFrames(*dataset, enhancedMR);
		ASSERT_EQ(loaded->frames.size(), 3u);
		for (auto const& frame : loaded->frames)
		{
			EXPECT_FALSE(frame.hasPose);
			EXPECT_TRUE(frame.pose.isIdentity());
		}
		// Frames without any plane are still loaded, just without a pose, and that is not reported
		// as a fault.
		EXPECT_TRUE(geometryRecords(loaded->log).empty()) << loaded->log.describe();
	}
	{
		SCOPED_TRACE("no shared group: spacing from the dataset level");
		auto dataset = enhancedDataset(grayscaleByteSC, 2, 2);
		// A top-level Pixel Spacing is used when the shared group is absent; one record under 11
		// reports the fallback.
		dataset->putAndInsertString(DCM_PixelSpacing, "0.7\\0.7");
		auto loaded = loadFrames(*dataset, grayscaleByteSC);
		ASSERT_EQ(loaded->frames.size(), 2u);
		EXPECT_DOUBLE_EQ(loaded->frames[0].imageDescriptor.spacing.x(), 0.7);
		EXPECT_EQ(loaded->log.find(11, "SharedFunctionalGroup is missing, using non-standard top-level items instead.")
					  .size(),
			1u);
		// The secondary capture classes may leave the shared group out.
		EXPECT_TRUE(loaded->log.find(1, "shared functional group").empty()) << loaded->log.describe();
	}
	{
		SCOPED_TRACE("Enhanced CT without a shared group");
		auto dataset = enhancedDataset(enhancedCT, 1, 1);
		auto loaded = loadFrames(*dataset, enhancedCT);
		// Enhanced CT requires the shared group, so its absence yields a type 1 record stating 0
		// items were found.
		auto const found = loaded->log.find(1, "The shared functional group sequence must have a single item");
		ASSERT_EQ(found.size(), 1u) << loaded->log.describe();
		EXPECT_EQ(found[0].message,
			"The shared functional group sequence must have a single item  (0 found): (5200,9229) SharedFunctionalGroupsSequence");
		EXPECT_EQ(int(found[0].type), 1);
	}
	{
		SCOPED_TRACE("no Number of Frames");
		auto dataset = enhancedDataset(enhancedMR, -1, 1);
		appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
		auto loaded = loadFrames(*dataset, enhancedMR);
		EXPECT_TRUE(loaded->frames.empty());
		// Without Number of Frames nothing is loaded, but no record under 2 (the count records) is
		// logged either.
		EXPECT_TRUE(loaded->log.find(2).empty()) << loaded->log.describe();
	}
}

TEST(EnhancedLoading, NeverMoreFramesThanPixelDataHolds)
{
	// The stated count is capped by what Pixel Data holds: 3 frames of 12 samples give frames
	// 0..2, and the record is tagged on Number of Frames (0028,0008).
	auto dataset = enhancedDataset(enhancedMR, 2000000000, 3);
	appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
	auto loaded = loadFrames(*dataset, enhancedMR);
	EXPECT_EQ(frameOrder(loaded->frames), (std::vector<int>{0, 1, 2}));
	auto const found = loaded->log.find(2, "exceeds the 3 frames that Pixel Data holds");
	ASSERT_EQ(found.size(), 1u) << loaded->log.describe();
	EXPECT_EQ(found[0].tag, TagProxy(0x0028, 0x0008));

	// Zero frames of pixels makes Pixel Data empty, so no frame can be read at all and a separate
	// record says so.
	auto empty = enhancedDataset(enhancedMR, 5, 0);
	appendItem(*empty, DCM_SharedFunctionalGroupsSequence);
	auto none = loadFrames(*empty, enhancedMR);
	EXPECT_TRUE(none->frames.empty());
	EXPECT_EQ(none->log.find(2, "Pixel Data does not hold a complete frame").size(), 1u);
}

TEST(EnhancedLoading, OrderByDimensionIndexValues)
{
	struct Case
	{
		char const* what;
		int dimensions;
		std::vector<std::string> values; // per frame; empty: no Dimension Index Values
		std::vector<int> order;
		char const* logged;
	};
	// Sorting is lexicographic with the first value most significant and stable. In the first case
	// (1,1), (1,2), (2,1) are frames 2, 1, 0. In the three-dimension case (0,5,5) < (1,1,9) <
	// (1,2,1) < (1,2,2) gives 3, 2, 1, 0. When any frame lacks usable values, file order is kept
	// and one error is logged.
	std::vector<Case> const cases = {
		{"first dimension most significant", 2, {"2\\1", "1\\2", "1\\1"}, {2, 1, 0}, nullptr},
		{"equal values keep their order", 2, {"1\\1", "1\\1"}, {0, 1}, nullptr},
		{"one frame without values", 2, {"2\\1", "", "1\\1"}, {0, 1, 2}, "Not all frames have dimension values!"},
		{"values that do not fit the dimensions are not used", 2, {"3\\1\\1", "1\\1", "2\\1"}, {0, 1, 2},
			"Not all frames have dimension values!"},
		{"three dimensions", 3, {"1\\2\\2", "1\\2\\1", "1\\1\\9", "0\\5\\5"}, {3, 2, 1, 0}, nullptr},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		int const frames = int(c.values.size());
		auto dataset = enhancedDataset(enhancedMR, frames, frames);
		putDimensions(*dataset, c.dimensions);
		appendItem(*dataset, DCM_SharedFunctionalGroupsSequence);
		for (auto const& value : c.values)
		{
			DcmItem& item = appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence);
			// Every frame gets a Frame Content item even when it carries no values, so the "no
			// values" case tests an empty item rather than a missing sequence.
			DcmItem& content = appendItem(item, DCM_FrameContentSequence);
			if (!value.empty())
				putUnsignedLongs(content, DCM_DimensionIndexValues, value);
		}
		// The capture is set up before loading so the Error-level message from sorting is counted.
		Driver::LogCapture log;
		auto loaded = loadFrames(*dataset, enhancedMR);
		EXPECT_EQ(frameOrder(loaded->frames), c.order);
		if (c.logged)
		{
			EXPECT_EQ(log.count(Log::Level::Error, "", c.logged), 1u);
		}
	}

	// Values of unequal length are refused as a whole.
	std::vector<FrameDescriptor> frames(2);
	// Calling sortByDimensionValues directly with frame indices 5 and 6: values of lengths 2 and 1
	// cannot be compared, so the frames stay in their given order.
	frames[0].frameIndex = 5;
	frames[1].frameIndex = 6;
	std::vector<std::vector<int>> values{{2, 1}, {1}};
	auto dataset = enhancedDataset(enhancedMR, 2, 2);
	EnhancedMultiFrameImageIOD iod(*dataset, enhancedMR);
	Driver::LogCapture log;
	iod.sortByDimensionValues(frames, values);
	EXPECT_EQ(frameOrder(frames), (std::vector<int>{5, 6}));
	EXPECT_EQ(log.count(Log::Level::Error, "", "Dimension values differ in size!"), 1u);
}

TEST(EnhancedLoading, RescaleTypeGoesToTheFirstFrameOnly)
{
	auto dataset = enhancedDataset(enhancedMR, 1, 1);
	dataset->putAndInsertString(DCM_RescaleType, "US");
	EnhancedMultiFrameImageIOD iod(*dataset, enhancedMR);
	FrameDescriptor frame;
	frame.iod = &iod;
	SharedImageSet unassigned;
	// With the image and slice indices not yet set, the frame is not taken as the first one and no
	// mapping component is added.
	iod.loadFrameProperties(frame, unassigned);
	EXPECT_EQ(unassigned.components().get<RealWorldMappingDataComponent>(), nullptr);
	// Image 0, slice 0 marks the first frame, which alone carries the Rescale Type into the set as
	// a RealWorldMappingDataComponent.
	frame.imageIndex = 0;
	frame.sliceIndex = 0;
	SharedImageSet first;
	iod.loadFrameProperties(frame, first);
	ASSERT_NE(first.components().get<RealWorldMappingDataComponent>(), nullptr);
	EXPECT_EQ(first.components().get<RealWorldMappingDataComponent>()->rescaleType(), "US");
}

TEST(EnhancedLoading, LoadingLeavesTheDatasetAsItWas)
{
	// Items without the functional group sub-sequences: building the items must not add them.
	auto dataset = enhancedDataset(enhancedMR, 2, 2);
	putDimensions(*dataset, 1);
	// The shared item and the Frame Content items deliberately lack Pixel Measures, Plane and
	// Pixel Value Transformation sub-sequences; loading must not create them.
	appendItem(*dataset, DCM_SharedFunctionalGroupsSequence).putAndInsertString(DCM_SOPInstanceUID, "1.2");
	for (int n = 0; n < 2; ++n)
		putUnsignedLongs(
			appendItem(appendItem(*dataset, DCM_PerFrameFunctionalGroupsSequence), DCM_FrameContentSequence),
			DCM_DimensionIndexValues, std::to_string(2 - n));
	// The serialised form is compared after adding and after loading, so any element the loader
	// inserts or alters shows up.
	std::string const before = serialise(*dataset);
	Driver::TestLoader loader(Driver::iodFactory<EnhancedMultiFrameImageIOD>());
	loader.addDataset(std::make_unique<DcmFileFormat>(dataset.get()), "memory"); // the loader works on a copy
	ASSERT_EQ(serialise(loader.iods().front()->dataset()), before);
	auto set = loader.load();
	ASSERT_TRUE(set);
	EXPECT_EQ(set->size(), 2);
	EXPECT_EQ(serialise(loader.iods().front()->dataset()), before);
}

// ---- Writing ------------------------------------------------------------------------------------------------

// A memory image whose sample i of slice k is 1000 * `tag` + 100 * k + i; spacing (0.5, 0.25, 2) metric unless
// told otherwise.
std::shared_ptr<SharedImage> makeImage(int tag, int width, int height, int slices, bool metric = true)
{
	// Two slices at the default spacing with shift 1024 and scale 0.5 share both, so the writer
	// can put them in the shared group; tests change them to force per-frame values.
	ImageDescriptor descriptor(PixelType::UInt16, width, height, slices, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), metric);
	descriptor.shift = 1024;
	descriptor.scale = 0.5;
	std::shared_ptr<MemImage> mem(MemImage::create(descriptor));
	auto* samples = static_cast<Uint16*>(mem->data());
	int const perSlice = width * height;
	for (int k = 0; k < slices; ++k)
		for (int i = 0; i < perSlice; ++i)
			samples[k * perSlice + i] = Uint16(1000 * tag + 100 * k + i);
	return std::make_shared<SharedImage>(mem);
}

// The world-to-image matrix of a volume centred at `centre` with the axes of the patient.
Eigen::Matrix4d matrixAt(Eigen::Vector3d const& centre)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = centre;
	// The inverse turns the pose into the world-to-image matrix the set stores under its default
	// convention; ConventionOneSet stores the pose itself.
	return pose.inverse();
}

struct Written
{
	std::unique_ptr<DcmFileFormat> file;
	Driver::ErrorLog log;
	DcmDataset& dataset() { return *file->getDataset(); }
};

std::unique_ptr<Written> writeEnhanced(SharedImageSet& set)
{
	auto written = std::make_unique<Written>();
	// Exports the whole set through the enhanced IOD under the Enhanced MR class; the test expects
	// exactly one file back.
	auto files =
		Driver::exportImageSet(set, Driver::iodFactory<EnhancedMultiFrameImageIOD>(), true, enhancedMR, written->log);
	EXPECT_EQ(files.size(), 1u);
	written->file = std::move(files.front());
	return written;
}

DcmSequenceOfItems* sequenceIn(DcmItem& item, DcmTagKey const& tag)
{
	DcmSequenceOfItems* sequence = nullptr;
	// The false argument limits the search to this item's own level, so a sub-sequence nested in a
	// functional group item is not found from the dataset. A missing sequence returns null.
	return item.findAndGetSequence(tag, sequence, false).good() ? sequence : nullptr;
}

TEST(EnhancedWriting, ImagesOfTheSetBecomeFramesOfOneDataset)
{
	SharedImageSet set;
	set.add(makeImage(1, 4, 3, 3));
	set.add(makeImage(2, 4, 3, 2));
	// Image 0 has 3 slices at spacing 2 centred at z = 0, so its slices lie at -2, 0 and 2. Image
	// 1 has 2 slices centred at 50, at 49 and 51. These are the zs checked below.
	set.setMatrix(0, matrixAt({10, 20, 0}));
	set.setMatrix(1, matrixAt({10, 20, 50}));
	auto written = writeEnhanced(set);
	EXPECT_TRUE(geometryRecords(written->log).empty()) << written->log.describe();
	DcmDataset& dataset = written->dataset();

	OFString frames;
	ASSERT_TRUE(dataset.findAndGetOFString(DCM_NumberOfFrames, frames).good());
	EXPECT_EQ(std::string(frames.c_str()), "5");

	// One shared item with spacing, slice thickness and rescale and without a plane; one item per frame with
	// its plane and its place in the dimensions (image of the set, slice).
	DcmSequenceOfItems* shared = sequenceIn(dataset, DCM_SharedFunctionalGroupsSequence);
	ASSERT_TRUE(shared);
	ASSERT_EQ(shared->card(), 1u);
	DcmSequenceOfItems* measures = sequenceIn(*shared->getItem(0), DCM_PixelMeasuresSequence);
	ASSERT_TRUE(measures);
	EXPECT_TRUE(measures->getItem(0)->tagExists(DCM_SliceThickness));
	EXPECT_TRUE(sequenceIn(*shared->getItem(0), DCM_PixelValueTransformationSequence));
	EXPECT_FALSE(sequenceIn(*shared->getItem(0), DCM_PlanePositionSequence));
	EXPECT_FALSE(sequenceIn(*shared->getItem(0), DCM_PlaneOrientationSequence));
	DcmSequenceOfItems* perFrame = sequenceIn(dataset, DCM_PerFrameFunctionalGroupsSequence);
	ASSERT_TRUE(perFrame);
	ASSERT_EQ(perFrame->card(), 5u);
	// 1-based pairs of (image of the set, slice in that image), in frame order.
	std::vector<std::vector<Uint32>> const dimensionValues{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}};
	for (unsigned long k = 0; k < 5; ++k)
	{
		DcmItem& item = *perFrame->getItem(k);
		EXPECT_TRUE(sequenceIn(item, DCM_PlanePositionSequence)) << k;
		EXPECT_TRUE(sequenceIn(item, DCM_PlaneOrientationSequence)) << k;
		EXPECT_FALSE(sequenceIn(item, DCM_PixelMeasuresSequence)) << k;
		EXPECT_FALSE(sequenceIn(item, DCM_PixelValueTransformationSequence)) << k;
		EXPECT_FALSE(item.tagExists(DCM_SliceThickness)) << k;
		DcmSequenceOfItems* content = sequenceIn(item, DCM_FrameContentSequence);
		ASSERT_TRUE(content) << k;
		std::vector<Uint32> values(2);
		for (unsigned long v = 0; v < 2; ++v)
			content->getItem(0)->findAndGetUint32(DCM_DimensionIndexValues, values[v], v);
		EXPECT_EQ(values, dimensionValues[k]) << k;
	}
	DcmSequenceOfItems* dimensions = sequenceIn(dataset, DCM_DimensionIndexSequence);
	ASSERT_TRUE(dimensions);
	EXPECT_EQ(dimensions->card(), 2u);

	// Read back: frame k is slice k over all images, with its own position, and the shared spacing and rescale.
	EnhancedMultiFrameImageIOD reader(dataset, enhancedMR);
	std::vector<FrameDescriptor> const loaded = reader.loadFrames();
	ASSERT_EQ(loaded.size(), 5u);
	std::vector<double> const zs{-2, 0, 2, 49, 51};
	for (std::size_t k = 0; k < 5; ++k)
	{
		SCOPED_TRACE(k);
		FrameDescriptor const& frame = loaded[k];
		EXPECT_EQ(frame.frameIndex, int(k));
		EXPECT_TRUE(frame.hasPose);
		EXPECT_NEAR(frame.pose(0, 3), 10, 1e-9);
		EXPECT_NEAR(frame.pose(1, 3), 20, 1e-9);
		EXPECT_NEAR(frame.pose(2, 3), zs[k], 1e-9);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.x(), 0.5);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.spacing.y(), 0.25);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.shift, 1024);
		EXPECT_DOUBLE_EQ(frame.imageDescriptor.scale, 0.5);

		// A one-slice copy of the descriptor sizes the buffer to exactly one frame.
		ImageDescriptor one = frame.imageDescriptor;
		one.slices = 1;
		std::unique_ptr<MemImage> slice = MemImage::create(one);
		ASSERT_TRUE(reader.loadFrameData(frame, *slice, 0));
		// Frames 0..2 are slices 0..2 of image 0 and frames 3..4 are slices 0..1 of image 1.
		int const image = k < 3 ? 0 : 1;
		int const sourceSlice = k < 3 ? int(k) : int(k) - 3;
		EXPECT_EQ(Driver::sliceBytes(*slice, 0), Driver::sliceBytes(*set.mem(image), sourceSlice));
	}
}

TEST(EnhancedWriting, ImagesOfDifferentSpacingOrRescaleKeepTheirOwn)
{
	struct Case
	{
		char const* name;
		Eigen::Vector3d spacing;
		double shift;
		bool sharedMeasures;
		bool sharedRescale;
	};
	// Each case makes the second image differ in spacing, rescale or both. A differing macro must
	// leave the shared item and be written per frame, while an equal one stays shared.
	for (Case const& c : {Case{"spacing", {0.75, 0.75, 3.0}, 1024, false, true},
			 Case{"rescale", {0.5, 0.25, 2.0}, -7, true, false}, Case{"both", {0.75, 0.75, 3.0}, -7, false, false}})
	{
		SCOPED_TRACE(c.name);
		SharedImageSet set;
		set.add(makeImage(1, 4, 3, 2));
		std::shared_ptr<SharedImage> second = makeImage(2, 4, 3, 2);
		// The spacing and shift are changed after makeImage, on the image's memory, so the first
		// image keeps the defaults.
		second->mem()->setSpacing(c.spacing, true);
		second->mem()->setShift(c.shift);
		set.add(second);
		set.setMatrix(1, matrixAt({0, 0, 50}));
		auto written = writeEnhanced(set);
		DcmItem& shared = *sequenceIn(written->dataset(), DCM_SharedFunctionalGroupsSequence)->getItem(0);
		EXPECT_EQ(sequenceIn(shared, DCM_PixelMeasuresSequence) != nullptr, c.sharedMeasures);
		EXPECT_EQ(sequenceIn(shared, DCM_PixelValueTransformationSequence) != nullptr, c.sharedRescale);

		EnhancedMultiFrameImageIOD reader(written->dataset(), enhancedMR);
		std::vector<FrameDescriptor> const loaded = reader.loadFrames();
		ASSERT_EQ(loaded.size(), 4u);
		for (std::size_t k = 0; k < 4; ++k)
		{
			SCOPED_TRACE(k);
			// Frames 0..1 come from image 0 and frames 2..3 from image 1, so each frame must read
			// back its own image's spacing and rescale.
			ImageDescriptor const& source = set.get(k < 2 ? 0 : 1)->descriptor();
			EXPECT_DOUBLE_EQ(loaded[k].imageDescriptor.spacing.x(), source.spacing.x());
			EXPECT_DOUBLE_EQ(loaded[k].imageDescriptor.spacing.y(), source.spacing.y());
			EXPECT_DOUBLE_EQ(loaded[k].imageDescriptor.shift, source.shift);
			EXPECT_DOUBLE_EQ(loaded[k].imageDescriptor.scale, source.scale);
		}
	}
}

class ConventionOneSet : public SharedImageSet
{
public:
	// Under convention 1 the set's matrix is the pose itself rather than its inverse.
	int matrixConvention() const override { return 1; }
};

TEST(EnhancedWriting, SingleImagesSpacingAndMatrixConvention)
{
	{
		SCOPED_TRACE("one 2D image with a spacing that is not metric");
		SharedImageSet set;
		set.add(makeImage(1, 4, 3, 1, false));
		auto written = writeEnhanced(set);
		DcmDataset& dataset = written->dataset();
		OFString frames;
		dataset.findAndGetOFString(DCM_NumberOfFrames, frames);
		EXPECT_EQ(std::string(frames.c_str()), "1");
		DcmSequenceOfItems* measures =
			sequenceIn(*sequenceIn(dataset, DCM_SharedFunctionalGroupsSequence)->getItem(0), DCM_PixelMeasuresSequence);
		ASSERT_TRUE(measures);
		ASSERT_EQ(measures->card(), 1u);
		EXPECT_EQ(measures->getItem(0)->card(), 0u);
		DcmSequenceOfItems* perFrame = sequenceIn(dataset, DCM_PerFrameFunctionalGroupsSequence);
		ASSERT_EQ(perFrame->card(), 1u);
		EXPECT_FALSE(perFrame->getItem(0)->tagExists(DCM_SliceThickness));
	}
	{
		SCOPED_TRACE("matrix convention 1: the matrix is the pose");
		ConventionOneSet set;
		set.add(makeImage(1, 4, 3, 1));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose.block<3, 1>(0, 3) = Eigen::Vector3d(7, 8, 9);
		set.setMatrix(0, pose);
		auto written = writeEnhanced(set);
		EnhancedMultiFrameImageIOD reader(written->dataset(), enhancedMR);
		std::vector<FrameDescriptor> const loaded = reader.loadFrames();
		ASSERT_EQ(loaded.size(), 1u);
		// Under convention 1, the translation 7, 8, 9 placed in the matrix is read back unchanged
		// as the frame position.
		EXPECT_TRUE((loaded[0].pose.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(7, 8, 9))));
	}
}

TEST(EnhancedWriting, SetsThatCannotBeOneDatasetAreRefused)
{
	{
		SCOPED_TRACE("images of different sizes");
		SharedImageSet set;
		set.add(makeImage(1, 4, 3, 2));
		set.add(makeImage(2, 5, 3, 2));
		auto written = writeEnhanced(set);
		// Images of 4 x 3 and 5 x 3 cannot share one frame size. One type 2 record is logged, and
		// neither pixels nor per-frame groups are written.
		auto const refused = written->log.find(16, "differ in size or pixel type");
		ASSERT_EQ(refused.size(), 1u) << written->log.describe();
		EXPECT_EQ(int(refused[0].type), 2);
		EXPECT_FALSE(written->dataset().tagExists(DCM_PixelData));
		EXPECT_FALSE(written->dataset().tagExists(DCM_PerFrameFunctionalGroupsSequence));
	}
	{
		SCOPED_TRACE("an image that the set does not have");
		SharedImageSet set;
		set.add(makeImage(1, 4, 3, 1));
		DcmDataset dataset;
		EnhancedMultiFrameImageIOD writer(dataset, enhancedMR);
		Driver::ErrorLog log;
		writer.registerErrorHandler(log.handler());
		// Image index 3 does not exist in a one-image set. save and savePixelData each log one
		// retrieval failure and add nothing to the dataset.
		writer.save(set, 3, 0);
		writer.savePixelData(set, 3, 0);
		EXPECT_EQ(log.find(99, "Failed to retrieve MemImage").size(), 2u) << log.describe();
		EXPECT_EQ(dataset.card(), 0u);
	}
}

} // namespace
} // namespace Vexaluma::Dicom
