// Broken JPEG frames through the host: each load ends with a record for the broken file, alone and in a folder
// beside a good file, which still loads. The forms are those on which the toolkit's JPEG decoder used to walk
// for its frame header for ever: fill bytes or a scan before a TEM marker in a first fragment that does not begin
// with start-of-image, a SOF55 segment before a TEM marker in a JPEG (not JPEG-LS) frame, and a binary
// Segmentation whose first quantisation table marker became a TEM marker. The host runs under a kill timer far
// above the seconds each load takes, so that a load that would not end fails the test instead of holding it.
#include "Common/EncapsulatedPixels.h"
#include "Common/HostRun.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include "Dicom/DicomCodecs.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Vexaluma::Test::HostRun;
using Vexaluma::Test::shellQuote;

HostRun runHostBounded(std::string const& location, std::string const& settingsFile)
{
	// `env` takes the host's own variables after the timer; the shell says 137 when the timer killed it.
	return Vexaluma::Test::runHost(VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY, "--load " + shellQuote(location),
		settingsFile, "timeout -s KILL 120 env");
}

Bytes operator+(Bytes a, Bytes const& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The fragments of the given grey 8-bit frames of rows x columns compressed with the toolkit's JPEG baseline
// encoder: one fragment per frame, each beginning with start-of-image.
std::vector<Bytes> jpegFrames(int rows, int columns, int frames)
{
	Vexaluma::Dicom::registerCodecs();
	DcmDataset native;
	Vexaluma::Test::describeGreyBytes(native, rows, columns, frames);
	Bytes samples(std::size_t(rows * columns * frames));
	for (std::size_t i = 0; i < samples.size(); ++i)
		samples[i] = std::uint8_t(i * 7);
	native.putAndInsertUint8Array(DCM_PixelData, samples.data(), Uint32(samples.size()));
	return Vexaluma::Test::encodedFragments(native, EXS_JPEGProcess1);
}

// A grey multi-frame secondary capture of 16 x 16 samples of 8 bits whose frames are the given fragments.
bool writeCapture(std::string const& path, std::vector<Bytes> const& fragments, int frames)
{
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	d.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	char uid[100];
	d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	d.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
	d.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
	d.putAndInsertString(DCM_Modality, "OT");
	d.putAndInsertString(DCM_PatientName, "Broken^Jpeg");
	Vexaluma::Test::describeGreyBytes(d, 16, 16, frames);
	Vexaluma::Test::putEncapsulatedFragments(d, EXS_JPEGProcess1, fragments);
	return file.saveFile(path.c_str(), EXS_JPEGProcess1).good();
}

// The binary Segmentation written by the toolkit's segmentation module, its frames put in JPEG baseline (as
// 8-bit frames of its size) with the first quantisation table marker of the first frame made a TEM marker.
bool writeSegmentation(std::string const& path)
{
	std::string const source = path + ".native.dcm";
	int code = -1;
	Vexaluma::Test::runCommand(shellQuote(VEXALUMA_SEG_FIXTURE) + " overlap " + shellQuote(source), &code);
	DcmFileFormat file;
	if (code != 0 || file.loadFile(source.c_str()).bad() || file.loadAllDataIntoMemory().bad())
		return false;
	std::filesystem::remove(source);
	DcmDataset& d = *file.getDataset();
	Uint16 rows = 0, columns = 0;
	Sint32 frames = 0;
	d.findAndGetUint16(DCM_Rows, rows);
	d.findAndGetUint16(DCM_Columns, columns);
	d.findAndGetSint32(DCM_NumberOfFrames, frames);
	std::vector<Bytes> fragments = jpegFrames(rows, columns, frames);
	if (fragments.empty())
		return false;
	Bytes& first = fragments.front();
	Bytes const dqt{0xFF, 0xDB};
	auto const at = std::search(first.begin(), first.end(), dqt.begin(), dqt.end());
	if (at == first.end())
		return false;
	at[1] = 0x01;
	Vexaluma::Test::putEncapsulatedFragments(d, EXS_JPEGProcess1, fragments);
	return file.saveFile(path.c_str(), EXS_JPEGProcess1).good();
}

struct Form
{
	char const* name;
	std::function<bool(std::string const&)> write;
	char const* record; ///< what the record of the broken file says
};

TEST(HostJpeg, BrokenFramesEndWithARecordAloneAndBesideAGoodFile)
{
	Bytes const sos{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
	Bytes const tem{0xFF, 0x01};
	// SOF55 with the image's own description (8 bits, 16 x 16, one component), read as the frame header by a
	// check that takes it for one in every JPEG syntax.
	Bytes const sof55{0xFF, 0xF7, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
	std::vector<Bytes> const good = jpegFrames(16, 16, 2);
	ASSERT_EQ(good.size(), 2u);
	Bytes const afterStart(good[0].begin() + 2, good[0].end());
	std::vector<Form> const forms{
		{"fill bytes and TEM before the first frame",
			[&](std::string const& path) {
				return writeCapture(path, {Bytes{0xFF, 0xFF} + tem + good[0], good[1]}, 2);
			},
			"holds a TEM marker before its frame header"},
		{"scan and TEM before the first frame",
			[&](std::string const& path) {
				return writeCapture(path, {sos + tem + good[0], good[1]}, 2);
			},
			"holds a TEM marker before its frame header"},
		{"SOF55 and TEM in a one-frame JPEG",
			[&](std::string const& path) {
				return writeCapture(path, {Bytes{0xFF, 0xD8} + sof55 + tem + afterStart}, 1);
			},
			"holds a TEM marker before its frame header"},
		{"binary Segmentation with TEM for its first table", writeSegmentation,
			"holds a TEM marker before its frame header"},
	};
	std::string const goodFile = Vexaluma::Test::pydicomFile("CT_small.dcm");
	for (Form const& form : forms)
	{
		SCOPED_TRACE(form.name);
		Vexaluma::Test::ScratchDir dir("host-jpeg");
		std::filesystem::create_directories(dir.file("folder"));
		std::string const broken = dir.file("folder/broken.dcm");
		ASSERT_TRUE(form.write(broken));
		auto const recorded = [&](HostRun const& run) {
			for (auto const& error : run.json["errors"])
				if (error.get<std::string>().find(form.record) != std::string::npos)
					return true;
			return false;
		};

		HostRun const alone = runHostBounded(broken, dir.file("settings.json"));
		if (alone.exitCode == 137)
			ADD_FAILURE() << "the load of the file did not end";
		else
		{
			ASSERT_FALSE(alone.json.is_discarded()) << "exit " << alone.exitCode << ": " << alone.out << alone.err;
			EXPECT_TRUE(alone.json["data"].empty()) << alone.json.dump();
			EXPECT_TRUE(recorded(alone)) << alone.json["errors"].dump();
		}

		std::filesystem::copy_file(goodFile, dir.file("folder/good.dcm"));
		HostRun const beside = runHostBounded(dir.file("folder"), dir.file("settings.json"));
		if (beside.exitCode == 137)
		{
			ADD_FAILURE() << "the load of the folder did not end";
			continue;
		}
		ASSERT_FALSE(beside.json.is_discarded()) << "exit " << beside.exitCode << ": " << beside.out << beside.err;
		ASSERT_EQ(beside.json["data"].size(), 1u) << beside.json.dump();
		EXPECT_EQ(beside.json["data"][0]["kind"], "Image");
		EXPECT_TRUE(recorded(beside)) << beside.json["errors"].dump();
	}
}

} // namespace
