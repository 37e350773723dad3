// Headers that lie about compressed pixel data, unsupported transfer syntaxes, and a folder that mixes good
// and bad files: every bad dataset is recorded, nothing larger than the data describes is allocated.
#include "LoaderSupport.h"

#include "IodTestDriver.h"

#include "Common/DatasetFile.h"
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomDatasetCache.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace Vexaluma::LoaderTest {
namespace {

using Vexaluma::Test::pydicomFile;

struct HostileCase
{
	char const* name;
	char const* file;
	std::function<void(DcmDataset&)> lie;
};

void set(DcmDataset& d, DcmTagKey const& tag, Uint16 value)
{
	d.putAndInsertUint16(tag, value);
}

TEST(LoaderHostile, LyingHeadersOnCompressedDataAreRefusedBeforeAllocation)
{
	Dicom::registerCodecs();
	std::vector<HostileCase> const cases{
		{"RLE rows and columns 65535", "MR_small_RLE.dcm",
			[](DcmDataset& d) { set(d, DCM_Rows, 65535), set(d, DCM_Columns, 65535); }},
		{"RLE samples 4", "MR_small_RLE.dcm", [](DcmDataset& d) { set(d, DCM_SamplesPerPixel, 4); }},
		{"RLE samples 3 as RGB", "MR_small_RLE.dcm",
			[](DcmDataset& d) {
				set(d, DCM_SamplesPerPixel, 3);
				d.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
			}},
		{"RLE 32 bits allocated", "MR_small_RLE.dcm",
			[](DcmDataset& d) { set(d, DCM_BitsAllocated, 32), set(d, DCM_BitsStored, 32); }},
		{"JPEG-LS rows and columns 65535", "MR_small_jpeg_ls_lossless.dcm",
			[](DcmDataset& d) { set(d, DCM_Rows, 65535), set(d, DCM_Columns, 65535); }},
		{"JPEG-LS samples 255", "MR_small_jpeg_ls_lossless.dcm",
			[](DcmDataset& d) { set(d, DCM_SamplesPerPixel, 255); }},
		{"JPEG 2000 samples 65535", "MR_small_jp2klossless.dcm",
			[](DcmDataset& d) { set(d, DCM_SamplesPerPixel, 65535); }},
		{"JPEG 2000 rows 65535", "MR_small_jp2klossless.dcm", [](DcmDataset& d) { set(d, DCM_Rows, 65535); }},
		{"JPEG samples 4 as RGB", "SC_rgb_jpeg_dcmtk.dcm", [](DcmDataset& d) { set(d, DCM_SamplesPerPixel, 4); }},
		{"JPEG colour read as grey", "SC_rgb_jpeg_dcmtk.dcm",
			[](DcmDataset& d) {
				set(d, DCM_SamplesPerPixel, 1);
				d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
			}},
		{"JPEG bits above its precision", "SC_rgb_jpeg_dcmtk.dcm",
			[](DcmDataset& d) { set(d, DCM_BitsAllocated, 16), set(d, DCM_BitsStored, 16), set(d, DCM_HighBit, 15); }},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto dataset = readFile(pydicomFile(c.file));
		dataset->loadAllDataIntoMemory();
		c.lie(*dataset);
		std::uint64_t const before = peakRss();
		auto const start = std::chrono::steady_clock::now();
		DicomLoader loader(dataset, nullptr);
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		EXPECT_TRUE(sets.empty());
		EXPECT_EQ(records.count(2, "not loaded"), 1) << records.describe();
		EXPECT_LT(seconds, 1.0);
		EXPECT_LT(peakRss() - before, std::uint64_t(32) << 20);
	}
}

// A Part 10 file in a scratch folder: the dataset written in a transfer syntax.
std::vector<std::uint8_t> asFile(DcmDataset& dataset, E_TransferSyntax xfer, std::string const& path)
{
	DcmFileFormat file(&dataset);
	EXPECT_TRUE(file.saveFile(path.c_str(), xfer).good());
	return fileBytes(path);
}

// The header was read from a file that then changed or went away before its pixels were read: the frame cannot
// be read, and the set is not delivered (never as an image of zeros, nor with another version's pixels).
TEST(LoaderHostile, AFrameThatCannotBeReadIsAFailureNotAnImage)
{
	for (bool removed : {true, false})
	{
		SCOPED_TRACE(removed ? "removed" : "rewritten");
		Dicom::Test::ScratchDir const scratch("unread");
		std::string const path = scratch.path + "/slice.dcm";
		Vexaluma::Test::saveCtSlice(path, "Old^Name", 100);
		Dicom::DatasetCache cache(0);
		std::shared_ptr<DcmDataset> const dataset = cache.loadFromFile(path);
		ASSERT_TRUE(dataset);
		if (removed)
			std::filesystem::remove(path);
		else
			Vexaluma::Test::saveCtSlice(path, "New^Patient^Name", 2000);

		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset}, nullptr, {path});
		Records records;
		records.attach(loader);
		for (auto const& set : loader.loadImages())
			EXPECT_FALSE(set) << "a set was delivered";
		EXPECT_EQ(records.count(9, "Pixel data of " + path + " not loaded: frame 1 could not be read."), 1)
			<< records.describe();
		EXPECT_EQ(records.count(99, removed ? path + " is gone" : path + " was changed after it was read"), 1)
			<< records.describe();
	}
}

TEST(LoaderHostile, FolderOfGoodAndBadFilesLoadsEveryGoodSeries)
{
	Dicom::registerCodecs();
	DcmRLEEncoderRegistration::registerCodecs(); // to make the fixture
	Dicom::Test::ScratchDir const scratch("mixed");

	// A few kilobytes of RLE that claim 65535 x 65535 pixels.
	Synthetic tiny;
	tiny.rows = 8;
	tiny.columns = 8;
	tiny.series = "9.9.9";
	auto hostile = makeDataset(tiny);
	ASSERT_TRUE(hostile->chooseRepresentation(EXS_RLELossless, nullptr).good());
	hostile->putAndInsertUint16(DCM_Rows, 65535);
	hostile->putAndInsertUint16(DCM_Columns, 65535);
	std::vector<std::uint8_t> const hostileBytes = asFile(*hostile, EXS_RLELossless, scratch.path + "/hostile.dcm");
	ASSERT_LT(hostileBytes.size(), 4096u);

	// An encapsulated transfer syntax this toolkit does not know.
	std::string const unknown = scratch.path + "/unknown.dcm";
	int rc = -1;
	Vexaluma::Test::runPython(R"(
import struct, sys
src, dst, uid = sys.argv[1], sys.argv[2], sys.argv[3].encode()
b = bytearray(open(src, 'rb').read())
i = b.index(b'\x02\x00\x10\x00UI')
n = struct.unpack_from('<H', b, i + 6)[0]
new = uid + (b'\x00' if len(uid) % 2 else b'')
b[i + 8:i + 8 + n] = new
struct.pack_into('<H', b, i + 6, len(new))
g = b.index(b'\x02\x00\x00\x00UL')
struct.pack_into('<I', b, g + 8, struct.unpack_from('<I', b, g + 8)[0] + len(new) - n)
open(dst, 'wb').write(b)
)",
		{pydicomFile("MR_small_RLE.dcm"), unknown, "1.2.840.10008.1.2.4.201"}, &rc);
	ASSERT_EQ(rc, 0);

	std::vector<std::string> const names{"CT_small.dcm", "MR_small_RLE.dcm", "MR_truncated.dcm", "hostile.dcm",
		"reportsi.dcm", "unknown.dcm", "rtplan_truncated.dcm"};
	std::vector<std::vector<std::uint8_t>> const bytes{fileBytes(pydicomFile("CT_small.dcm")),
		fileBytes(pydicomFile("MR_small_RLE.dcm")), fileBytes(pydicomFile("MR_truncated.dcm")), hostileBytes,
		fileBytes(pydicomFile("reportsi.dcm")), fileBytes(unknown), fileBytes(pydicomFile("rtplan_truncated.dcm"))};
	std::vector<DicomLoader::RawBuffer> buffers;
	std::uint64_t fileTotal = 0;
	for (auto const& b : bytes)
	{
		buffers.push_back({b.data(), b.size()});
		fileTotal += b.size();
	}

	std::uint64_t const before = peakRss();
	DicomLoader loader(buffers, nullptr, names);
	Records records;
	records.attach(loader);
	auto sets = loader.loadImages();
	// The good data: CT 128x128 and MR 64x64, 16 bits each; the rest of the growth is the toolkit's and ours.
	std::uint64_t const goodBytes = 128 * 128 * 2 + 64 * 64 * 2;
	EXPECT_LT(peakRss() - before, goodBytes + fileTotal + (std::uint64_t(32) << 20));

	std::vector<std::pair<int, int>> sizes;
	for (auto const& set : sets)
		sizes.emplace_back(set->get(0)->descriptor().width, set->get(0)->descriptor().height);
	std::sort(sizes.begin(), sizes.end());
	EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{64, 64}, {128, 128}})) << records.describe();

	EXPECT_EQ(records.count(2, "Pixel data of hostile.dcm not loaded"), 1) << records.describe();
	EXPECT_EQ(
		records.count(3,
			"Pixel data of unknown.dcm not loaded: Pixel Data is encapsulated in a transfer syntax that is not supported"),
		1)
		<< records.describe();
	EXPECT_EQ(records.count(4, "reportsi.dcm"), 1) << records.describe();
	// A file that stops early either gives no dataset (recorded once) or loads what it holds.
	EXPECT_LE(records.count(6, "MR_truncated.dcm"), 1);
	EXPECT_LE(records.count(6, "rtplan_truncated.dcm"), 1);
}

} // namespace
} // namespace Vexaluma::LoaderTest
