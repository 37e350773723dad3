// Headers that lie about compressed pixel data, unsupported transfer syntaxes, and a folder that mixes good
// and bad files: every bad dataset is recorded, nothing larger than the data describes is allocated.
#include "LoaderSupport.h"

#include "IodTestDriver.h"

#include "Common/DatasetFile.h"
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomLossyCompression.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>

#include <gtest/gtest.h>

#include <algorithm>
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

namespace Vexaluma::LoaderTest {
namespace {

// JPEG 2000 headers on every load road: a crafted one of 108 KB whose long quantisation a reading could copy into
// each of its 2,400 tile-parts is refused before any decoder sees it, holding memory that grows with its bytes; a
// lossless image black but for a spot, and one whose area begins away from the origin, load as they are. The
// folder, the files and buffers in memory give the same sets and the same records.
TEST(LoaderJpegTwoThousandHeaders, AreJudgedAlikeOnEveryRoadInMemoryBoundedByTheirBytes)
{
	Dicom::registerCodecs();
	Dicom::Test::ScratchDir const scratch("j2k-roads");
	int rc = -1;
	std::string const made = Vexaluma::Test::runPython(R"(
import os, struct, subprocess, sys
import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import generate_uid
folder = sys.argv[1]
os.makedirs(folder)
def save(name, codestream, width, height, series):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = '1.2.840.10008.1.2.4.90'
    ds.file_meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.StudyInstanceUID, ds.SeriesInstanceUID = '1.2.3', series
    ds.Modality, ds.PatientName, ds.PatientID = 'OT', 'Header^Roads', 'HR1'
    ds.Rows, ds.Columns = height, width
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = encapsulate([codestream])
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = True
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(os.path.join(folder, name), write_like_original=False)
# One-pixel tiles, each tile-part with a comment, under a main QCD of 60,000 exponents.
out = b'\xff\x4f' + struct.pack('>HHHIIIIIIIIHBBB', 0xFF51, 41, 0, 60, 40, 0, 0, 1, 1, 0, 0, 1, 7, 1, 1)
out += struct.pack('>HHBBHBBBBBB', 0xFF52, 12, 0, 0, 1, 0, 5, 4, 4, 0, 1)
out += struct.pack('>HHB', 0xFF5C, 3 + 60000, 0x40) + bytes([9 << 3]) * 60000
for t in range(60 * 40):
    out += struct.pack('>HHHIBBHHH', 0xFF90, 10, t, 20, 0, 1, 0xFF64, 4, 1) + b'\xff\x93'
save('crafted.dcm', out + b'\xff\xd9', 60, 40, '1.2.3.1')
for name, width, height, options, series in (('sparse.dcm', 2048, 2048, ['-b', '8,8'], '1.2.3.2'),
                                             ('offset.dcm', 96, 64, ['-d', '13,7'], '1.2.3.3')):
    values = np.zeros((height, width), dtype=np.uint8)
    values[1000:1005, 700:705] = 200
    if width < 256:
        values[:, :] = (np.arange(width)[None, :] * 3 + np.arange(height)[:, None] * 5) % 256
    source = os.path.join(folder, '..', name + '.pgm')
    open(source, 'wb').write(b'P5\n%d %d\n255\n' % (width, height) + values.tobytes())
    subprocess.run(['opj_compress', '-i', source, '-o', source + '.j2k'] + options, check=True,
                   stdout=subprocess.DEVNULL)
    save(name, open(source + '.j2k', 'rb').read(), width, height, series)
print('made')
)",
		{scratch.path + "/files"}, &rc);
	ASSERT_EQ(rc, 0) << made;

	struct Outcome
	{
		std::vector<std::pair<int, int>> sizes;
		int refused = 0;
		int lossy = 0;
	};
	auto const outcomeOf = [](DicomLoader& loader) {
		Records records;
		records.attach(loader);
		Outcome outcome;
		for (auto const& set : loader.loadImages())
		{
			outcome.sizes.emplace_back(set->get(0)->descriptor().width, set->get(0)->descriptor().height);
			std::string lossy;
			outcome.lossy +=
				set->properties().param(Dicom::LossyCompressionHistory::compressionProperty, lossy) && lossy == "01";
		}
		std::sort(outcome.sizes.begin(), outcome.sizes.end());
		outcome.refused = records.count(2, "crafted.dcm not loaded: the JPEG 2000 data is not decoded");
		return outcome;
	};
	std::vector<std::string> const files = filesOf(scratch.path + "/files");
	ASSERT_EQ(files.size(), 3u);
	std::vector<std::vector<std::uint8_t>> const bytes{fileBytes(files[0]), fileBytes(files[1]), fileBytes(files[2])};

	std::uint64_t const before = peakRss();
	std::vector<Outcome> outcomes;
	{
		DicomLoader folder(scratch.path + "/files", nullptr, nullptr);
		outcomes.push_back(outcomeOf(folder));
	}
	{
		DicomLoader each(files, nullptr, nullptr);
		outcomes.push_back(outcomeOf(each));
	}
	{
		std::vector<DicomLoader::RawBuffer> buffers;
		for (auto const& b : bytes)
			buffers.push_back({b.data(), b.size()});
		DicomLoader inMemory(buffers, nullptr, {"crafted.dcm", "offset.dcm", "sparse.dcm"});
		outcomes.push_back(outcomeOf(inMemory));
	}
	// The sparse frame decodes to 4 MiB, and its decoder's planes take four bytes a sample: the crafted header's
	// reading adds next to nothing to that. An address sanitizer keeps freed memory in its quarantine (256 MiB) and
	// pads every block, so there the resident size says less; the heap the reading itself holds is counted by the
	// codestream tests in any build.
#if defined(__SANITIZE_ADDRESS__)
	std::uint64_t const bound = (std::uint64_t(96 + 256 + 96) << 20);
#else
	std::uint64_t const bound = std::uint64_t(96) << 20;
#endif
	EXPECT_LT(peakRss() - before, bound);
	for (Outcome const& outcome : outcomes)
	{
		EXPECT_EQ(outcome.sizes, (std::vector<std::pair<int, int>>{{96, 64}, {2048, 2048}}));
		EXPECT_EQ(outcome.refused, 1);
		EXPECT_EQ(outcome.lossy, 0);
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
