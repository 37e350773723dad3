// Pixel data of real files, every frame compared with pydicom's pixel_array (and the helpers pydicom offers
// for colour, palettes and the modality LUT), then written back and read again by pydicom.
#include "ModuleTestSupport.h"

#include "Common/TestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::dataPath;
using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::runPython;
using Vexaluma::Test::shellQuote;

// Scans the whole list and returns true at the first error whose type converts to the integer 2;
// an empty list gives false. The tests pair it with a successful load, so a file that loads but
// records such an error still fails.
bool hasTypeTwoErrors(std::vector<Error> const& errors)
{
	for (auto const& e : errors)
		if (int(e.type) == 2)
			return true;
	return false;
}

// Reads the process's peak resident set size with getrusage. ru_maxrss is a high-water mark for
// the whole process, in kilobytes on Linux, so it never falls and the hostile-header test can only
// measure how far it rose across its blocks.
long peakRssKb()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// Largest absolute difference of two byte images of equal size (-1 when the sizes differ).
int maxDifference(std::vector<std::uint8_t> const& a, std::vector<std::uint8_t> const& b)
{
	// A size mismatch gives -1, which no real difference can be; the YBR loop rejects it with
	// EXPECT_GE before applying its tolerance.
	if (a.size() != b.size())
		return -1;
	int worst = 0;
	// Differences are taken in int, so byte subtraction cannot wrap: a = {10, 200} and b = {12,
	// 197} give differences 2 and 3, and the result is 3.
	for (std::size_t i = 0; i < a.size(); ++i)
		worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
	return worst;
}

// Loads each listed file, checks its frame count and records, and writes it back. One oracle run
// then produces the expected pixels and pydicom's reading of each written file, and both must
// match our bytes exactly.
TEST(PixelDataFromFiles, EveryFrameEqualsPydicomAndRoundTrips)
{
	struct Case
	{
		char const* file;
		char const* oracle; // the file pydicom reads for the expected pixels, when it cannot decode `file`
		// Frame count the loader must report for the file.
		int frames;
	};
	// The order of this table matters: a case's position names its scratch files, and the checking
	// loop pairs loaded[i] with cases[i].
	Case const cases[] = {
		{"CT_small.dcm", nullptr, 1},
		{"MR_small.dcm", nullptr, 1},
		{"MR_small_implicit.dcm", nullptr, 1},
		{"MR_small_bigendian.dcm", nullptr, 1},
		{"MR_small_expb.dcm", nullptr, 1},
		{"MR_small_RLE.dcm", nullptr, 1},
		{"MR_small_jpeg_ls_lossless.dcm", "MR_small.dcm", 1}, // lossless: the uncompressed original
		{"MR_small_padded.dcm", nullptr, 1},
		{"image_dfl.dcm", nullptr, 1},
		{"ExplVR_BigEnd.dcm", nullptr, 1},
		{"SC_rgb_small_odd.dcm", nullptr, 1},
		{"SC_rgb_rle.dcm", nullptr, 1},
		{"SC_rgb_rle_2frame.dcm", nullptr, 2},
		{"SC_rgb_rle_16bit.dcm", nullptr, 1},
		{"SC_rgb_rle_16bit_2frame.dcm", nullptr, 2},
		{"SC_rgb_rle_32bit.dcm", nullptr, 1},
		{"SC_rgb_rle_32bit_2frame.dcm", nullptr, 2},
		{"rtdose.dcm", nullptr, 15},
		{"rtdose_rle.dcm", nullptr, 15},
		{"rtdose_expb.dcm", nullptr, 15},
		{"liver_1frame.dcm", nullptr, 1},
		{"liver_expb_1frame.dcm", nullptr, 1},
	};

	ScratchDir const scratch("modules-real");
	// The loaders are kept alive until after the oracle runs, so their images can be compared
	// then.
	std::vector<std::unique_ptr<FrameLoader>> loaded;
	std::vector<OracleJob> jobs;
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.file);
		auto loader = std::make_unique<FrameLoader>(pydicomFile(c.file));
		// EXPECT rather than ASSERT, so a failing file is still pushed into loaded and the indices
		// stay aligned with cases.
		EXPECT_TRUE(loader->load()) << loader->describeErrors();
		EXPECT_FALSE(hasTypeTwoErrors(loader->allErrors())) << loader->describeErrors();
		EXPECT_EQ(loader->m_frames, c.frames);
		// The name is taken before the push, so it equals the case's index: the third case writes
		// 2.expected and 2.dcm.
		std::string const name = std::to_string(loaded.size());
		// When an oracle file is set, pydicom reads it instead. For the JPEG-LS case it reads
		// MR_small.dcm, and lossless compression must reproduce it byte for byte.
		jobs.push_back({pydicomFile(c.oracle ? c.oracle : c.file), scratch + "/" + name + ".expected"});
		// Without an image there is no round-trip job, and the ASSERT below stops the test at that
		// case.
		if (loader->m_image)
		{
			std::vector<Error> writeErrors;
			std::string const written = scratch + "/" + name + ".dcm";
			EXPECT_TRUE(writeFrames(*loader->m_image, written, false, writeErrors));
			EXPECT_TRUE(writeErrors.empty());
			jobs.push_back({written, scratch + "/" + name + ".roundtrip"});
		}
		loaded.push_back(std::move(loader));
	}
	// All expected and round-trip files come from a single oracle run. They are read back only by
	// file name afterwards.
	runOracle(jobs, scratch);

	for (std::size_t i = 0; i < loaded.size(); ++i)
	{
		SCOPED_TRACE(cases[i].file);
		// ASSERT returns from the whole test, so the cases after one without an image are not
		// checked.
		ASSERT_TRUE(loaded[i]->m_image);
		auto const ours = imageBytes(*loaded[i]->m_image);
		EXPECT_TRUE(ours == readBytes(scratch + "/" + std::to_string(i) + ".expected")) << "differs from pixel_array";
		EXPECT_TRUE(ours == readBytes(scratch + "/" + std::to_string(i) + ".roundtrip"))
			<< "differs after writing back";
	}
}

// Covers three paths: YCbCr 4:2:2 converted by our code, JPEG-YCbCr converted by the toolkit's
// decoder, and YBR_FULL generated from RGB. Each result must come out as RGB and survive writing
// back.
TEST(PixelDataFromFiles, YbrDataBecomesRgb)
{
	ScratchDir const scratch("modules-ybr");

	// Uncompressed 4:2:2 within 1 of pydicom's conversion; and it round-trips as RGB.
	FrameLoader ybr422(pydicomFile("SC_ybr_full_422_uncompressed.dcm"));
	ASSERT_TRUE(ybr422.load()) << ybr422.describeErrors();
	// One error list collects every write in this test. It is checked once, after all writes have
	// happened.
	std::vector<Error> writeErrors;
	ASSERT_TRUE(writeFrames(*ybr422.m_image, scratch + "/ybr422-rgb.dcm", false, writeErrors));

	// JPEG data stored as YCbCr: the toolkit's decoder converts it; our frames equal its output exactly.
	char const* const jpegFiles[] = {"SC_rgb_dcmtk_+eb+cy+n1.dcm", "SC_rgb_dcmtk_+eb+cy+n2.dcm",
		"SC_rgb_dcmtk_+eb+cy+np.dcm", "SC_rgb_dcmtk_+eb+cy+s2.dcm", "SC_rgb_dcmtk_+eb+cy+s4.dcm",
		"SC_rgb_dcmtk_+eb+cr.dcm"};
	std::vector<std::unique_ptr<FrameLoader>> jpegs;
	// The first job carries an extra label, "ybr422", which is passed to the oracle; the
	// round-trip job and the JPEG jobs added below have none.
	std::vector<OracleJob> jobs = {
		{pydicomFile("SC_ybr_full_422_uncompressed.dcm"), scratch + "/ybr422.expected", "ybr422"},
		{scratch + "/ybr422-rgb.dcm", scratch + "/ybr422.roundtrip"}};
	for (std::size_t i = 0; i < std::size(jpegFiles); ++i)
	{
		SCOPED_TRACE(jpegFiles[i]);
		std::string const decoded = scratch + "/jpeg" + std::to_string(i) + ".dcm";
		// Starts at -1, so the assertion fails unless the command reports exit status 0.
		int rc = -1;
		// dcmdjpeg decompresses the file with the toolkit. The oracle reads this decompressed
		// copy, so the expected pixels are the toolkit decoder's output, not pydicom's.
		runCommand("dcmdjpeg " + shellQuote(pydicomFile(jpegFiles[i])) + " " + shellQuote(decoded) + " 2>&1", &rc);
		ASSERT_EQ(rc, 0);
		jobs.push_back({decoded, scratch + "/jpeg" + std::to_string(i) + ".expected"});
		// Our loader reads the original compressed file, not the dcmdjpeg copy.
		jpegs.push_back(std::make_unique<FrameLoader>(pydicomFile(jpegFiles[i])));
		ASSERT_TRUE(jpegs.back()->load()) << jpegs.back()->describeErrors();
		std::string const written = scratch + "/jpeg" + std::to_string(i) + "-rgb.dcm";
		ASSERT_TRUE(writeFrames(*jpegs.back()->m_image, written, false, writeErrors));
		jobs.push_back({written, scratch + "/jpeg" + std::to_string(i) + ".roundtrip"});
	}

	// The decoder's output is not converted a second time, even when the data is still labelled YCbCr.
	FrameLoader relabelled(pydicomFile("SC_rgb_dcmtk_+eb+cy+np.dcm"));
	// The dataset is decompressed in memory to explicit little endian first. It is then relabelled
	// YBR_FULL before load, so the decoder's RGB output now carries a YCbCr label.
	ASSERT_TRUE(relabelled.dataset().chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	relabelled.dataset().putAndInsertString(DCM_PhotometricInterpretation, "YBR_FULL");
	ASSERT_TRUE(relabelled.load()) << relabelled.describeErrors();

	// YBR_FULL samples, uncompressed (interleaved and planar) and RLE-compressed, made from an RGB source.
	int rc = -1;
	// From the two-frame RGB file, writes the raw source pixels and two YBR_FULL files. For the
	// planar one, the frames x rows x columns x samples array is transposed to frames x samples x
	// rows x columns before it is stored.
	std::string const out = runPython(R"PY(
import sys, numpy as np, pydicom
from pydicom.pixel_data_handlers.util import convert_color_space
from pydicom.uid import ExplicitVRLittleEndian
ds = pydicom.dcmread(sys.argv[1])
rgb = ds.pixel_array
rgb.tofile(sys.argv[2] + '/source-rgb.raw')
ybr = convert_color_space(rgb, 'RGB', 'YBR_FULL')
ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds.is_little_endian, ds.is_implicit_VR = True, False
ds.PhotometricInterpretation = 'YBR_FULL'
for planar, name in ((0, 'ybr-full.dcm'), (1, 'ybr-full-planar.dcm')):
    ds.PlanarConfiguration = planar
    data = ybr if planar == 0 else ybr.transpose(0, 3, 1, 2)
    ds.PixelData = np.ascontiguousarray(data).tobytes()
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = False
    ds.save_as(sys.argv[2] + '/' + name, write_like_original=False)
print('ok')
)PY",
		{pydicomFile("SC_rgb_rle_2frame.dcm"), scratch}, &rc);
	ASSERT_EQ(rc, 0) << out;
	// RLE-compresses the interleaved YBR_FULL file, giving the third variant checked below.
	runCommand(
		"dcmcrle " + shellQuote(scratch + "/ybr-full.dcm") + " " + shellQuote(scratch + "/ybr-full-rle.dcm") + " 2>&1",
		&rc);
	ASSERT_EQ(rc, 0);

	// The oracle runs only after every job's input file exists. The generated YBR_FULL files are
	// not jobs; they are compared with source-rgb.raw instead.
	runOracle(jobs, scratch);

	// A size mismatch would give -1 and pass this bound, so the exact round-trip check on the next
	// line is what pins the size.
	EXPECT_LE(maxDifference(imageBytes(*ybr422.m_image), readBytes(scratch + "/ybr422.expected")), 1);
	EXPECT_TRUE(imageBytes(*ybr422.m_image) == readBytes(scratch + "/ybr422.roundtrip"));
	for (std::size_t i = 0; i < jpegs.size(); ++i)
	{
		SCOPED_TRACE(jpegFiles[i]);
		ASSERT_TRUE(jpegs[i]->m_image);
		EXPECT_TRUE(imageBytes(*jpegs[i]->m_image) == readBytes(scratch + "/jpeg" + std::to_string(i) + ".expected"));
		EXPECT_TRUE(imageBytes(*jpegs[i]->m_image) == readBytes(scratch + "/jpeg" + std::to_string(i) + ".roundtrip"));
	}
	EXPECT_TRUE(writeErrors.empty());
	// jpeg2.expected is the decoder output for the "+np" file at index 2, the same file relabelled
	// was made from. The label therefore must not trigger a second conversion.
	EXPECT_TRUE(imageBytes(*relabelled.m_image) == readBytes(scratch + "/jpeg2.expected"));

	auto const source = readBytes(scratch + "/source-rgb.raw");
	for (char const* name : {"ybr-full.dcm", "ybr-full-planar.dcm", "ybr-full-rle.dcm"})
	{
		SCOPED_TRACE(name);
		FrameLoader loader(scratch + "/" + name);
		ASSERT_TRUE(loader.load()) << loader.describeErrors();
		EXPECT_EQ(loader.m_frames, 2);
		int const difference = maxDifference(imageBytes(*loader.m_image), source);
		// Rules out the -1 a size mismatch yields. The upper bound then allows 2 for the RGB to
		// YBR_FULL to RGB round trip.
		EXPECT_GE(difference, 0);
		EXPECT_LE(difference, 2);
	}
}

// Python that defines palette_image(path, descriptor, tables, bits, segmented): a 16x16 PALETTE COLOR
// Secondary Capture whose indices are 0..255, with the tables given as plain or segmented data.
constexpr char const* paletteImagePython = R"PY(
import sys, numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
def palette_image(path, descriptor, tables, bits=8, segmented=False):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.Rows, ds.Columns, ds.SamplesPerPixel = 16, 16, 1
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits, bits - 1, 0
    ds.PhotometricInterpretation = 'PALETTE COLOR'
    for colour, data in zip(('Red', 'Green', 'Blue'), tables):
        setattr(ds, colour + 'PaletteColorLookupTableDescriptor', descriptor)
        keyword = ('Segmented' if segmented else '') + colour + 'PaletteColorLookupTableData'
        setattr(ds, keyword, data)
        ds[keyword].VR = 'OW'
    ds.PixelData = np.arange(256, dtype='<u1' if bits == 8 else '<u2').tobytes()
    ds['PixelData'].VR = 'OB' if bits == 8 else 'OW'
    ds.save_as(path, write_like_original=False)
)PY";

// Builds palette images from the hot-iron tables in two layouts, packed and one entry per word.
// Both must equal the oracle's colour lookup of the packed image, and both must round-trip as RGB.
TEST(PixelDataFromFiles, PalettesEqualApplyColorLut)
{
	// 8-bit indices 0..255 with the hot-iron palette, its 8-bit entries packed two to a word as the standard
	// palettes store them, and the same entries one to a word; and a table one entry short.
	ScratchDir const scratch("modules-palette");
	std::string const lut = dataPath("pydicom/palettes/hotiron.dcm");
	int rc = -1;
	// The words layout widens each byte of the packed tables to a little-endian 16-bit word. The
	// short file drops the last two bytes of green, one entry.
	std::string const out = runPython(std::string(paletteImagePython) + R"PY(
lut = pydicom.dcmread(sys.argv[1])
make = lambda name, tables: palette_image(sys.argv[2] + '/' + name, lut.RedPaletteColorLookupTableDescriptor, tables)
packed = [lut.RedPaletteColorLookupTableData, lut.GreenPaletteColorLookupTableData, lut.BluePaletteColorLookupTableData]
words = [np.frombuffer(t, np.uint8).astype('<u2').tobytes() for t in packed]
make('packed.dcm', packed)
make('words.dcm', words)
make('short.dcm', [words[0], words[1][:-2], words[2]])
print('ok')
)PY",
		{lut, scratch}, &rc);
	ASSERT_EQ(rc, 0) << out;
	std::vector<std::unique_ptr<FrameLoader>> loaded;
	// The expected image is computed once from packed.dcm, with the hot-iron file passed as a
	// fourth field. Both layouts must reproduce it.
	std::vector<OracleJob> jobs = {{scratch + "/packed.dcm", scratch + "/expected", "palette", lut}};
	for (char const* name : {"packed.dcm", "words.dcm"})
	{
		SCOPED_TRACE(name);
		loaded.push_back(std::make_unique<FrameLoader>(scratch + "/" + name));
		ASSERT_TRUE(loaded.back()->load()) << loaded.back()->describeErrors();
		EXPECT_FALSE(hasTypeTwoErrors(loaded.back()->allErrors())) << loaded.back()->describeErrors();
		std::vector<Error> writeErrors;
		ASSERT_TRUE(writeFrames(*loaded.back()->m_image, scratch + "/rgb-" + name, false, writeErrors));
		jobs.push_back({scratch + "/rgb-" + name, scratch + "/roundtrip-" + name});
	}
	runOracle(jobs, scratch);
	auto const expected = readBytes(scratch + "/expected");
	for (auto const& loader : loaded)
		EXPECT_TRUE(imageBytes(*loader->m_image) == expected);
	// The written RGB files, as read by pydicom, must equal the palette lookup itself.
	EXPECT_TRUE(readBytes(scratch + "/roundtrip-packed.dcm") == expected);
	EXPECT_TRUE(readBytes(scratch + "/roundtrip-words.dcm") == expected);
	FrameLoader shortTable(scratch + "/short.dcm");
	// The result is ignored; only the single recorded entry-count error is checked.
	shortTable.load();
	EXPECT_EQ(shortTable.m_list.count(2, "Palettes have wrong number of entries."), 1u) << shortTable.describeErrors();
}

// Builds segmented-palette images and requires our lookup to equal the oracle's exactly; on
// failure it reports the largest byte difference.
TEST(PixelDataFromFiles, SegmentedPalettesEqualApplyColorLut)
{
	// Indices 0..255 looked up in the segmented palettes pydicom ships (8-bit entries, in bytes), and in 16-bit
	// discrete and linear segments, linear ones that round. (pydicom takes the offset of an indirect segment
	// in words and cannot copy a linear segment: indirect segments are checked on tables worked out by hand.)
	ScratchDir const scratch("modules-segmented");
	int rc = -1;
	// Takes the three consecutive segmented-data tags of each shipped palette. In the hand-made
	// tables, each table's segment lengths sum to 256. Red is one discrete 0, then a linear run
	// over 255 entries to 65535, so entry k is 257k exactly. Green's last linear run goes from 7
	// to 1000 over 154 entries, so its steps are not whole and must round.
	std::string const out = runPython(std::string(paletteImagePython) + R"PY(
make = lambda name, descriptor, tables, bits: palette_image(sys.argv[1] + '/' + name + '.dcm', descriptor, tables,
    bits, segmented=True)
for name in ('fall', 'spring', 'summer', 'winter'):
    lut = pydicom.dcmread(sys.argv[2] + '/' + name + '.dcm')
    make(name, lut.RedPaletteColorLookupTableDescriptor, [lut[0x00281221 + c].value for c in range(3)], 8)
words = lambda values: np.array(values, dtype='<u2').tobytes()
make('words', [256, 0, 16], [words([0, 1, 0, 1, 255, 65535]),
    words([0, 1, 65535, 1, 100, 0, 0, 1, 7, 1, 154, 1000]),
    words([0, 2, 10, 20, 1, 2, 40, 0, 1, 0, 1, 251, 60000])], 16)
print('ok')
)PY",
		{scratch, dataPath("pydicom/palettes")}, &rc);
	ASSERT_EQ(rc, 0) << out;
	std::vector<std::string> const names = {"fall", "spring", "summer", "winter", "words"};
	std::vector<OracleJob> jobs;
	for (std::string const& name : names)
		jobs.push_back({scratch + "/" + name + ".dcm", scratch + "/" + name + ".expected", "palette"});
	runOracle(jobs, scratch);
	for (std::string const& name : names)
	{
		SCOPED_TRACE(name);
		FrameLoader loader(scratch + "/" + name + ".dcm");
		ASSERT_TRUE(loader.load()) << loader.describeErrors();
		EXPECT_FALSE(hasTypeTwoErrors(loader.allErrors())) << loader.describeErrors();
		auto const ours = imageBytes(*loader.m_image);
		auto const expected = readBytes(scratch + "/" + name + ".expected");
		EXPECT_TRUE(ours == expected) << "differs from apply_color_lut by up to " << maxDifference(ours, expected);
	}
}

TEST(PixelDataFromFiles, ModalityRescaleAndLutSequence)
{
	ScratchDir const scratch("modules-modality");
	// CT_small with its rescale replaced by a Modality LUT Sequence: 4096 entries from 0, 16 bits, a ramp.
	int rc = -1;
	// Removes the rescale and adds a 4096-entry ramp, so stored value k maps to 2k + 100: 0 gives
	// 100, and 4095 gives 8290.
	std::string const out = runPython(R"PY(
import sys, pydicom
from pydicom.dataset import Dataset
ds = pydicom.dcmread(sys.argv[1])
for keyword in ('RescaleIntercept', 'RescaleSlope', 'RescaleType'):
    if keyword in ds:
        delattr(ds, keyword)
item = Dataset()
item.LUTDescriptor = [4096, 0, 16]
item.LUTData = [2 * k + 100 for k in range(4096)]
item['LUTDescriptor'].VR = 'US'
item['LUTData'].VR = 'US'
item.ModalityLUTType = 'HU'
ds.ModalityLUTSequence = [item]
ds.save_as(sys.argv[2] + '/lut.dcm')
print('ok')
)PY",
		{pydicomFile("CT_small.dcm"), scratch}, &rc);
	ASSERT_EQ(rc, 0) << out;
	runOracle({{pydicomFile("CT_small.dcm"), scratch + "/ct.expected", "modality"},
				  {scratch + "/lut.dcm", scratch + "/lut.expected", "modality"}},
		scratch);

	struct Case
	{
		std::string file;
		std::string expected;
	};
	for (auto const& c : {Case{pydicomFile("CT_small.dcm"), scratch + "/ct.expected"},
			 Case{scratch + "/lut.dcm", scratch + "/lut.expected"}})
	{
		SCOPED_TRACE(c.file);
		FrameLoader loader(c.file);
		ASSERT_TRUE(loader.load()) << loader.describeErrors();
		EXPECT_FALSE(hasTypeTwoErrors(loader.allErrors())) << loader.describeErrors();
		auto const bytes = readBytes(c.expected);
		// The oracle writes one double per element. The size check guards the reinterpret below
		// against reading past the buffer.
		ASSERT_EQ(bytes.size(), loader.m_image->numElements() * sizeof(double));
		auto const* expected = reinterpret_cast<double const*>(bytes.data());
		ImageDescriptor const& d = loader.m_image->descriptor();
		std::size_t mismatches = 0;
		// Our image holds values with the descriptor's scale and shift applied. Dividing by scale
		// and subtracting shift must reproduce pydicom's modality values exactly, with no
		// tolerance.
		for (std::size_t i = 0; i < loader.m_image->numElements(); ++i)
			if (loader.m_image->valueDouble(i) / d.scale - d.shift != expected[i])
				++mismatches;
		EXPECT_EQ(mismatches, 0u);
	}
	FrameLoader ct(pydicomFile("CT_small.dcm"));
	ASSERT_TRUE(ct.load());
	// For CT_small the rescale lands in the descriptor as shift 1024 and scale 1, so an image
	// value v checks as v - 1024.
	EXPECT_EQ(ct.m_descriptor.shift, 1024.0);
	EXPECT_EQ(ct.m_descriptor.scale, 1.0);
}

// 7 x 3 x 4 = 84 bits, or 10.5 bytes. Frame 1 starts at bit 21, inside byte 2, so packing and
// unpacking must handle frames that share a byte.
TEST(PixelDataFromFiles, BitPlaneFramesRoundTripThroughPydicom)
{
	// Four 7x3 frames packed one bit per sample: 84 bits, so frames share bytes.
	ScratchDir const scratch("modules-bitplane");
	TypedImage<std::uint8_t> image(ImageDescriptor(5121, 7, 3, 4, 1));
	// Sets sample i to 1 when (7i + i/5) is divisible by 3. i = 0 gives 1, i = 1 gives 0, and i =
	// 5 gives 36, so 1.
	for (std::size_t i = 0; i < image.numElements(); ++i)
		image.pointer()[i] = std::uint8_t((i * 7 + i / 5) % 3 == 0);
	std::vector<Error> errors;
	ASSERT_TRUE(writeFrames(image, scratch + "/bits.dcm", true, errors));
	EXPECT_TRUE(errors.empty());
	// pydicom unpacks our bit-packed file, and the result must equal the in-memory samples. Our
	// own reader must then agree too.
	runOracle({{scratch + "/bits.dcm", scratch + "/bits.expected"}}, scratch);
	EXPECT_TRUE(imageBytes(image) == readBytes(scratch + "/bits.expected"));

	FrameLoader loader(scratch + "/bits.dcm");
	ASSERT_TRUE(loader.load()) << loader.describeErrors();
	EXPECT_EQ(loader.m_frames, 4);
	EXPECT_TRUE(imageBytes(*loader.m_image) == imageBytes(image));
}

TEST(PixelDataFromFiles, HostileHeadersGiveRecordsNotAllocations)
{
	// The baseline is taken before any hostile load, so the final check measures only the rise
	// caused by these blocks.
	long const before = peakRssKb();

	// Number of Frames 2147483647 on a one-frame file: one frame is loaded.
	{
		FrameLoader loader(pydicomFile("CT_small.dcm"));
		// A frame count far beyond the data: loading still succeeds with one frame, and the excess
		// is recorded in the driver errors rather than allocated.
		loader.dataset().putAndInsertString(DCM_NumberOfFrames, "2147483647");
		EXPECT_TRUE(loader.load());
		EXPECT_EQ(loader.m_frames, 1);
		EXPECT_EQ(loader.m_pixel.framesInPixelData(loader.m_descriptor), 1);
		EXPECT_FALSE(loader.m_driverErrors.empty());
	}
	// Rows and Columns 65535, three 32-bit samples in a file of 32 KB: not a single frame.
	{
		FrameLoader loader(pydicomFile("CT_small.dcm"));
		DcmDataset& d = loader.dataset();
		// One claimed frame would need 65535 x 65535 x 3 x 4 = 51,538,034,700 bytes. The loader
		// must find zero frames in the data and create no image.
		d.putAndInsertUint16(DCM_Rows, 65535);
		d.putAndInsertUint16(DCM_Columns, 65535);
		d.putAndInsertUint16(DCM_SamplesPerPixel, 3);
		d.putAndInsertUint16(DCM_BitsAllocated, 32);
		d.putAndInsertUint16(DCM_PixelRepresentation, 0);
		d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
		d.putAndInsertUint16(DCM_PlanarConfiguration, 0);
		EXPECT_FALSE(loader.load());
		EXPECT_EQ(loader.m_pixel.framesInPixelData(loader.m_descriptor), 0);
		EXPECT_FALSE(loader.m_image);
	}
	// Bits Stored above Bits Allocated: reported by the checks, samples left as stored.
	{
		FrameLoader reference(pydicomFile("CT_small.dcm"));
		ASSERT_TRUE(reference.load());
		FrameLoader loader(pydicomFile("CT_small.dcm"));
		// Only the check records the bad value. The samples must stay byte-identical to an
		// unmodified load of the same file.
		loader.dataset().putAndInsertUint16(DCM_BitsStored, 17);
		EXPECT_TRUE(loader.load());
		EXPECT_EQ(loader.m_list.count(2, "Element has invalid value: (0028,0101) BitsStored (17)"), 1u)
			<< loader.describeErrors();
		EXPECT_TRUE(imageBytes(*loader.m_image) == imageBytes(*reference.m_image));
	}
	// A 512x512 frame cut short.
	{
		// A 512 x 512 16-bit frame needs 524,288 bytes, but only 512 x 256 words (262,144 bytes)
		// are supplied. No whole frame exists, so the copy must fail and record one error.
		DcmDataset dataset;
		dataset.putAndInsertUint16(DCM_Rows, 512);
		dataset.putAndInsertUint16(DCM_Columns, 512);
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
		dataset.putAndInsertUint16(DCM_BitsStored, 16);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		std::vector<Uint16> half(512 * 256, 7);
		dataset.putAndInsertUint16Array(DCM_PixelData, half.data(), Uint32(half.size()));
		RecordingModuleList list(dataset);
		ImagePixel pixel(list, Module::Type(0));
		ImageDescriptor const d = pixel.loadDescriptor();
		EXPECT_EQ(pixel.framesInPixelData(d), 0);
		auto image = MemImage::create(d);
		EXPECT_FALSE(pixel.copyAndConvertPixelData(*image, 0, 0));
		ASSERT_EQ(list.count(2, "Pixel data does not contain enough pixels."), 1u);
		// The first recorded error must sit on the Pixel Data tag, so nothing else may be recorded
		// before it for this dataset.
		EXPECT_EQ(list.errors[0].tag, TagProxy(0x7FE0, 0x0010));
	}

	// 100 * 1024 kilobytes is 100 MB. Since ru_maxrss is a high-water mark, any block that
	// allocated what its header claimed would push the rise past this bound.
	EXPECT_LT(peakRssKb() - before, 100 * 1024) << "a hostile header led to a large allocation";
}

} // namespace
} // namespace Vexaluma::Dicom::Test
