// Overlay planes: fixtures with overlay groups inserted into real files, compared bit for bit with pydicom's
// overlay_array; the conversion of odd-sized frames and the data component's lists.
#include "DisplaySupport.h"

#include "Common/TestData.h"

#include "Dicom/DicomOverlayAnnotation.h"
#include "Dicom/DicomOverlayDataComponent.h"
#include "Dicom/DicomOverlayExtension.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/GlView.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

// Random overlay words for `bits` bits.
std::vector<unsigned short> randomWords(std::size_t bits, unsigned seed)
{
	// A fixed seed makes the same words on every run, so a failing comparison with pydicom can be
	// repeated.
	std::mt19937 generator(seed);
	// Rounds up to whole 16-bit words. 8 * 6 = 48 bits gives 3 words and 64 * 64 = 4096 bits gives
	// 256. Any bits of the last word past `bits` are random too.
	std::vector<unsigned short> words((bits + 15) / 16);
	for (unsigned short& word : words)
		word = static_cast<unsigned short>(generator());
	return words;
}

// dcmodify arguments that insert one overlay group.
std::string overlayArguments(std::string const& group, int rows, int columns, std::string const& origin,
	std::string const& type, std::string const& dataFile, int frames = 1)
{
	// Builds a tag path such as "(6000,0010)" for the group passed in, so one helper serves any
	// overlay group.
	auto tag = [&](char const* element) { return "(" + group + "," + element + ")"; };
	// These are the overlay's Rows (0010), Columns (0011), Type (0040), Origin (0050), Bits
	// Allocated 1 (0100) and Bit Position 0 (0102). Overlay Data (3000) is read from the raw word
	// file through -if.
	std::string arguments = " -i " + shellQuote(tag("0010") + "=" + std::to_string(rows)) + " -i " +
		shellQuote(tag("0011") + "=" + std::to_string(columns)) + " -i " + shellQuote(tag("0040") + "=" + type) +
		" -i " + shellQuote(tag("0050") + "=" + origin) + " -i " + shellQuote(tag("0100") + "=1") + " -i " +
		shellQuote(tag("0102") + "=0") + " -if " + shellQuote(tag("3000") + "=" + dataFile);
	// Number of Frames in Overlay (0015) is written only for more than one frame, so single-frame
	// fixtures leave it absent.
	if (frames > 1)
		arguments += " -i " + shellQuote(tag("0015") + "=" + std::to_string(frames));
	return arguments;
}

// pydicom's overlay_array of each group: one line of 0/1 characters per frame, groups in the given order.
std::vector<std::string> pydicomOverlays(std::string const& file, std::vector<std::string> const& groups)
{
	// The file comes first and the groups follow, to match the script's sys.argv[1] and
	// sys.argv[2:].
	std::vector<std::string> arguments{file};
	arguments.insert(arguments.end(), groups.begin(), groups.end());
	// The script parses each group as hex, flattens every frame of overlay_array in row order and
	// prints one digit per pixel. This is the same form that bitsOf builds from a loaded image.
	std::string const out = runPython(R"(
import sys, pydicom
d = pydicom.dcmread(sys.argv[1])
for group in sys.argv[2:]:
    a = d.overlay_array(int(group, 16))
    frames = a.reshape((-1,) + a.shape[-2:])
    for f in frames:
        print(''.join(str(int(v)) for v in f.flatten()))
)",
		arguments);
	// Each output line is one frame, groups in request order, so the vector's size tells how many
	// frames pydicom produced.
	std::istringstream lines(out);
	std::vector<std::string> frames;
	for (std::string line; std::getline(lines, line);)
		frames.push_back(line);
	return frames;
}

// Walks the image's elements in index order and turns each value into '0' or '1'. This relies on
// loaded overlays holding only 0 and 1.
std::string bitsOf(SharedImage const& image)
{
	MemImage const* mem = image.mem();
	std::string bits;
	for (std::uint64_t i = 0; i < mem->numElements(); ++i)
		bits += char('0' + int(mem->valueDouble(std::size_t(i))));
	return bits;
}

// Returns null when the set has no overlay component; every caller asserts on the result before
// using it.
OverlayDataComponent const* overlaysOf(SharedImageSet const& set)
{
	return set.components().get<OverlayDataComponent>();
}

TEST(Overlays, GroupsOfARealImageEqualPydicomAndOddGroupsAreNotOverlays)
{
	// The test works on a scratch copy so the shared pydicom fixture is never changed.
	std::string const file = copyToScratch(pydicomFile("MR_small.dcm"), "overlay");
	// Group 6000 gets its own 4096 random bits, while 6002 and 601E share the 48 bits of `small`.
	std::string const big = writeWords(file + ".6000", randomWords(64 * 64, 1));
	std::string const small = writeWords(file + ".small", randomWords(8 * 6, 2));
	// 6002 is 6 rows by 8 columns and 601E is 8 rows by 6 columns, so the same 48 bits must come
	// out reshaped, not cut short.
	modify(file,
		overlayArguments("6000", 64, 64, "11\\21", "G", big) + overlayArguments("6002", 6, 8, "3\\4", "R", small) +
			overlayArguments("601E", 8, 6, "1\\1", "G", small));
	// A private group laid out like an overlay (the toolkit refuses to write one without its creator).
	runPython(R"(
import sys, pydicom
d = pydicom.dcmread(sys.argv[1])
d.add_new(0x60010010, 'US', 8); d.add_new(0x60010011, 'US', 8); d.add_new(0x60010040, 'CS', 'G')
d.add_new(0x60010050, 'SS', [1, 1]); d.add_new(0x60013000, 'OW', bytes(range(8)))
d.save_as(sys.argv[1])
)",
		{file});
	// Group 6001 is not requested here, so exactly three frames are expected from pydicom.
	auto const expected = pydicomOverlays(file, {"6000", "6002", "601E"});
	ASSERT_EQ(expected.size(), 3u);

	Records records;
	auto set = loadLocation(file, records);
	ASSERT_TRUE(set) << records.log.describe();
	OverlayDataComponent const* overlays = overlaysOf(*set);
	ASSERT_TRUE(overlays);
	// Three, not four: odd group 6001 is skipped even though it has every overlay element.
	ASSERT_EQ(overlays->numOverlays(), 3);
	for (int i = 0; i < 3; ++i)
	{
		SCOPED_TRACE(i);
		SharedImage const* image = overlays->overlay(i);
		ASSERT_TRUE(image);
		EXPECT_EQ(bitsOf(*image), expected[std::size_t(i)]);
		EXPECT_EQ(image->descriptor().pixelType, PixelType::UInt8);
	}
	EXPECT_EQ(overlays->overlay(0)->descriptor().width, 64);
	// Width follows Columns (8) and height follows Rows (6) of group 6002.
	EXPECT_EQ(overlays->overlay(1)->descriptor().width, 8);
	EXPECT_EQ(overlays->overlay(1)->descriptor().height, 6);
	// The origin keeps the order of the two values written to (6000,0050).
	EXPECT_EQ(overlays->overlayOrigin(0), Eigen::Vector2i(11, 21));
	EXPECT_EQ(overlays->overlayOrigin(1), Eigen::Vector2i(3, 4));
	EXPECT_EQ(overlays->overlayType(0), "G");
	EXPECT_EQ(overlays->overlayType(1), "R");
	// 601E's 48 bits cover exactly its 8 * 6 pixels, so no shortage may be reported for any group.
	EXPECT_TRUE(records.log.find(2, "Not enough overlay data").empty());

	// The loaded image draws its first overlay in a slice view.
	OverlayAnnotation annotation(set.get());
	GlSliceView view;
	view.addObject(&annotation);
	// The log is cleared first so the count below sees only this render's commands.
	GL::CommandLog::clear();
	view.render();
	auto const commands = GL::CommandLog::commands();
	EXPECT_EQ(
		std::count_if(commands.begin(), commands.end(), [](GL::Command const& c) { return c.name == "draw"; }), 1);
}

TEST(Overlays, AnImageWhoseOnlyOverlayIsInALaterGroupLoadsIt)
{
	// 601E is the last even group of the repeating overlay range. The image has no group 6000, so
	// the loader must not stop at the first group.
	for (char const* group : {"6002", "601E"})
	{
		SCOPED_TRACE(group);
		std::string const file = copyToScratch(pydicomFile("MR_small.dcm"), "overlay-later");
		std::string const words = writeWords(file + ".words", randomWords(8 * 6, 3));
		modify(file, overlayArguments(group, 6, 8, "2\\5", "R", words));
		auto const expected = pydicomOverlays(file, {group});
		ASSERT_EQ(expected.size(), 1u);

		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		OverlayDataComponent const* overlays = overlaysOf(*set);
		ASSERT_TRUE(overlays);
		// The single entry comes from the later group, not from an empty slot for 6000.
		ASSERT_EQ(overlays->numOverlays(), 1);
		ASSERT_TRUE(overlays->overlay(0));
		EXPECT_EQ(bitsOf(*overlays->overlay(0)), expected[0]);
		EXPECT_EQ(overlays->overlayOrigin(0), Eigen::Vector2i(2, 5));
		EXPECT_EQ(overlays->overlayType(0), "R");
	}
}

TEST(Overlays, MultiFrameOverlaysGiveOneEntryPerFrameOnce)
{
	struct Case
	{
		char const* name;
		int imageFrames, overlayFrames, dataFrames, rows, columns;
	};
	// The image's frames decide how many overlay frames are read; data that ends early is reported once.
	for (Case const c : {Case{"two frames", 2, 2, 2, 100, 100}, Case{"hundred frames", 100, 100, 100, 4, 4},
			 Case{"data for one of ten", 10, 10, 1, 4, 4}})
	{
		SCOPED_TRACE(c.name);
		std::string file;
		// The two-frame case reuses a real RLE file of 100 x 100. The others are built by pydicom
		// as an 8-bit monochrome dataset of zero pixels with the requested frame count.
		if (c.imageFrames == 2)
		{
			file = copyToScratch(pydicomFile("SC_rgb_rle_2frame.dcm"), "overlay-frames");
		}
		else
		{
			file = Vexaluma::Test::makeScratchDir("overlay-frames") + "/frames.dcm";
			runPython(R"(
import sys, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
frames, rows, columns = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7.2'
meta.MediaStorageSOPInstanceUID = generate_uid()
meta.TransferSyntaxUID = ExplicitVRLittleEndian
d = Dataset(); d.file_meta = meta
d.SOPClassUID = meta.MediaStorageSOPClassUID; d.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
d.StudyInstanceUID = generate_uid(); d.SeriesInstanceUID = generate_uid(); d.Modality = 'OT'
d.PatientName = 'Overlay^Frames'; d.PatientID = 'OV1'
d.Rows = rows; d.Columns = columns; d.NumberOfFrames = frames; d.SamplesPerPixel = 1
d.PhotometricInterpretation = 'MONOCHROME2'; d.BitsAllocated = 8; d.BitsStored = 8; d.HighBit = 7
d.PixelRepresentation = 0; d.PixelData = bytes(rows * columns * frames)
d.is_little_endian = True; d.is_implicit_VR = False
d.save_as(sys.argv[1], write_like_original=False)
)",
				{file, std::to_string(c.imageFrames), std::to_string(c.rows), std::to_string(c.columns)});
		}
		// The bits cover `dataFrames` frames: the hundred-frame case writes 4 * 4 * 100 = 1600
		// bits, which is 100 words.
		std::string const data =
			writeWords(file + ".bits", randomWords(std::size_t(c.rows * c.columns * c.dataFrames), 7));
		modify(file, overlayArguments("6000", c.rows, c.columns, "1\\1", "G", data, c.overlayFrames));

		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		OverlayDataComponent const* overlays = overlaysOf(*set);
		ASSERT_TRUE(overlays);
		// One entry per frame actually read. With short data only the first frame loads and the
		// other nine are dropped.
		ASSERT_EQ(overlays->numOverlays(), c.dataFrames);
		// The shortage is logged once for the whole group, not once per missing frame.
		EXPECT_EQ(records.count(2, "Not enough overlay data"), c.dataFrames < c.overlayFrames ? 1u : 0u)
			<< records.log.describe();
		// pydicom is consulted only when the data covers every frame.
		if (c.dataFrames == c.overlayFrames)
		{
			auto const expected = pydicomOverlays(file, {"6000"});
			ASSERT_EQ(expected.size(), std::size_t(c.dataFrames));
			for (int f = 0; f < c.dataFrames; ++f)
				EXPECT_EQ(bitsOf(*overlays->overlay(f)), expected[std::size_t(f)]) << "frame " << f;
		}
	}
}

// A dataset with one 3 x 3 overlay in group 6000 whose words are given.
struct SmallOverlay
{
	DcmDataset dataset;
	// `modules` is declared after `dataset`, so member order guarantees the dataset exists when
	// the module list is built from it.
	DatasetModuleList modules{dataset};
	ErrorLog log;

	// Frames are 3 x 3, 9 bits each, and the words are stored exactly as given. Bits Allocated and
	// Bit Position are not written.
	explicit SmallOverlay(std::vector<Uint16> const& words, int imageFrames = 1)
	{
		dataset.putAndInsertUint16(DcmTag(0x6000, 0x0010), 3);
		dataset.putAndInsertUint16(DcmTag(0x6000, 0x0011), 3);
		dataset.putAndInsertString(DcmTag(0x6000, 0x0040), "G");
		dataset.putAndInsertString(DcmTag(0x6000, 0x0050), "1\\1");
		// The VR is given explicitly as OW for the data element.
		dataset.putAndInsertUint16Array(DcmTag(0x6000, 0x3000, EVR_OW), words.data(), unsigned(words.size()));
		// Number of Frames belongs to the image. It is written only above one frame and decides
		// how many overlay frames are read.
		if (imageFrames > 1)
			dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(imageFrames).c_str());
	}
};

TEST(Overlays, FramesFollowEachOtherBitByBit)
{
	// Word 0 holds bit 0 (frame 0, pixel 0) and bit 9 (frame 1, pixel 0); word 1 bit 1 is bit 17 (frame 1,
	// pixel 8). Frame 2 ends in word 1; frame 3 would need word 2.
	SmallOverlay s({0x0201, 0x0002});
	// The error handler is registered before any convertToImage call, so the shortage at frame 3
	// lands in `s.log`.
	OverlayPlane plane(s.modules);
	plane.registerErrorHandler(s.log.handler());
	ASSERT_EQ(plane.overlays().size(), 1u);
	auto const& overlay = *plane.overlays()[0];
	auto bits = [](TypedImage<unsigned char> const& image) {
		std::string text;
		for (int i = 0; i < 9; ++i)
			text += char('0' + image.pointer()[i]);
		return text;
	};
	auto frame0 = overlay.convertToImage(0);
	auto frame1 = overlay.convertToImage(1);
	auto frame2 = overlay.convertToImage(2);
	ASSERT_TRUE(frame0 && frame1 && frame2);
	EXPECT_EQ(bits(*frame0), "100000000");
	EXPECT_EQ(bits(*frame1), "100000001");
	EXPECT_EQ(bits(*frame2), "000000000");
	// Frame 3 needs bits 27 to 35, past the 32 bits held, so no image is returned.
	EXPECT_FALSE(overlay.convertToImage(3));
	EXPECT_EQ(s.log.find(2, "Not enough overlay data").size(), 1u);
	// The report points at the Overlay Data element of group 6000.
	EXPECT_EQ(s.log.errors.at(0).tag, TagProxy(DcmTagKey(0x6000, 0x3000)));
}

TEST(Overlays, GroupsWithoutTypeAreNotOverlaysAndGroupsListFrameByFrame)
{
	// With 2 image frames, 3 words (48 bits) leave room for both 9-bit frames. Frame 0 is bits 0
	// to 8, all set by 0xFFFF.
	SmallOverlay s({0xFFFF, 0xFFFF, 0x0000}, 2);
	// A second group of two frames, and a third without Overlay Type.
	s.dataset.putAndInsertUint16(DcmTag(0x6004, 0x0010), 3);
	s.dataset.putAndInsertUint16(DcmTag(0x6004, 0x0011), 3);
	s.dataset.putAndInsertString(DcmTag(0x6004, 0x0040), "R");
	s.dataset.putAndInsertString(DcmTag(0x6004, 0x0050), "2\\2");
	Uint16 const zeros[] = {0, 0};
	s.dataset.putAndInsertUint16Array(DcmTag(0x6004, 0x3000, EVR_OW), zeros, 2);
	// Group 6008 has no Overlay Type (0040), which by the assertion below makes it no overlay.
	s.dataset.putAndInsertUint16(DcmTag(0x6008, 0x0010), 3);
	s.dataset.putAndInsertUint16(DcmTag(0x6008, 0x0011), 3);
	s.dataset.putAndInsertString(DcmTag(0x6008, 0x0050), "1\\1");
	s.dataset.putAndInsertUint16Array(DcmTag(0x6008, 0x3000, EVR_OW), zeros, 2);

	OverlayPlane plane(s.modules);
	ASSERT_EQ(plane.overlays().size(), 2u);
	// plane.load appends its entries to the set's overlay component, creating the component if
	// needed.
	auto set = makeSet(Data::Modality::NA, {1, 1}, PixelType::Int16);
	plane.load(*set);
	OverlayDataComponent const* overlays = overlaysOf(*set);
	ASSERT_TRUE(overlays);
	// 2 groups times the image's 2 frames give 4 entries.
	ASSERT_EQ(overlays->numOverlays(), 4);
	std::vector<std::string> types;
	for (int i = 0; i < 4; ++i)
		types.push_back(overlays->overlayType(i) + std::to_string(overlays->overlayOrigin(i)[0]));
	EXPECT_EQ(types, (std::vector<std::string>{"G1", "G1", "R2", "R2"}));
	EXPECT_EQ(bitsOf(*overlays->overlay(0)), "111111111");

	// A second dataset's overlays join the same component, entries staying parallel.
	plane.load(*set);
	EXPECT_EQ(overlaysOf(*set)->numOverlays(), 8);
	EXPECT_EQ(overlaysOf(*set)->overlayType(7), "R");
	// An index past the end, like -1 below, gives defaults: zero origin, empty type and a null
	// image.
	EXPECT_EQ(overlaysOf(*set)->overlayOrigin(8), Eigen::Vector2i(0, 0));
	EXPECT_EQ(overlaysOf(*set)->overlayType(8), "");
	EXPECT_EQ(overlaysOf(*set)->overlay(8), nullptr);
	EXPECT_EQ(overlaysOf(*set)->overlay(-1), nullptr);
}

TEST(Overlays, ComponentCopiesAndRefusesOtherTypes)
{
	OverlayDataComponent component;
	// The component takes ownership of the image through the unique_ptr.
	component.addOverlay(
		std::make_unique<SharedImage>(std::shared_ptr<MemImage>(TypedImage<unsigned char>::create(2, 2))),
		Eigen::Vector2i(11, 21), "G");
	auto copy = component.clone();
	auto const* typed = dynamic_cast<OverlayDataComponent const*>(copy.get());
	ASSERT_TRUE(typed);
	ASSERT_EQ(typed->numOverlays(), 1);
	// The clone holds its own image, not a pointer to the original's.
	EXPECT_NE(typed->overlay(0), component.overlay(0));
	EXPECT_EQ(typed->overlayOrigin(0), Eigen::Vector2i(11, 21));
	EXPECT_EQ(typed->overlayType(0), "G");

	struct Other : TemporaryDataComponent
	{
		std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<Other>(); }
		bool assign(DataComponentBase const&) override { return false; }
	};
	// Assigning from an unrelated component type returns false and leaves the existing entry in
	// place.
	EXPECT_FALSE(component.assign(Other()));
	EXPECT_EQ(component.numOverlays(), 1);
	EXPECT_EQ(component.id(), "");
}

} // namespace
} // namespace Vexaluma::Dicom::Test
