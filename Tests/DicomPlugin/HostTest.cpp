// vexaluma-host end to end: the plug-in loaded through dlopen by the host executable, a location read, and the
// JSON summary checked.
#include "Common/FileBytes.h"
#include "Common/HostRun.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace Vexaluma;
using Json = nlohmann::json;

namespace {
using Vexaluma::Test::HostRun;

HostRun runHost(std::string const& arguments, std::string const& settingsFile, std::string const& environment = {})
{
	return Vexaluma::Test::runHost(
		VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY, arguments, settingsFile, environment);
}

} // namespace

TEST(Host, ListsTheFiveAlgorithms)
{
	Vexaluma::Test::ScratchDir dir("host-list");
	HostRun const run = runHost("--list-algorithms", dir.file("settings.json"));
	EXPECT_EQ(run.exitCode, 0) << run.err;
	std::string const expected = "DICOM.RTStructureToLabelMap\tSegmentation;Convert RTStructureSet to LabelMap\n"
								 "DICOM.LabelMapToRTStructure\tSegmentation;Convert LabelMap to RTStructureSet\n"
								 "DICOM.DicomIOAlgorithmFile\tIO;DICOM File\t(IO)\n"
								 "DICOM.DicomIOAlgorithmFolder\tIO;DICOM Folder\t(IO)\n"
								 "DICOM.DicomIOAlgorithmBrowser\tIO;Scan for DICOM Files\t(IO)\n";
	EXPECT_EQ(run.out, expected);
}

TEST(Host, LoadsRtStructuresAndSummarises)
{
	Vexaluma::Test::ScratchDir dir("host-rt");
	HostRun const run = runHost(
		"--load " + Vexaluma::Test::shellQuote(Vexaluma::Test::pydicomFile("rtstruct.dcm")), dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out;
	EXPECT_EQ(run.exitCode, 0);
	EXPECT_EQ(run.json["status"], 0);
	ASSERT_EQ(run.json["data"].size(), 3u);
	EXPECT_EQ(run.json["data"][0]["kind"], "PointSet");
	EXPECT_EQ(run.json["data"][0]["name"], "patient");
	EXPECT_TRUE(run.json["errors"].empty());
}

TEST(Host, NothingLoadedExitsNonZeroWithTheReason)
{
	Vexaluma::Test::ScratchDir dir("host-nothing");
	struct Case
	{
		std::string location;
	};
	std::ofstream(dir.file("empty.dcm")).flush();
	for (Case const& c :
		{Case{dir.file("missing.dcm")}, Case{dir.file("empty.dcm")}, Case{"pacs://"}, Case{std::string(10000, 'x')}})
	{
		HostRun const run = runHost("--load " + Vexaluma::Test::shellQuote(c.location), dir.file("settings.json"));
		ASSERT_FALSE(run.json.is_discarded()) << run.out.substr(0, 200);
		EXPECT_NE(run.exitCode, 0) << c.location.substr(0, 80);
		EXPECT_EQ(run.json["status"], 1) << c.location.substr(0, 80);
		EXPECT_TRUE(run.json["data"].empty());
	}
}

TEST(Host, ToolkitLogBesideTheHostLogIsTruncatedAtEachStartAndBothAreTheOwnersAlone)
{
	Vexaluma::Test::ScratchDir dir("host-dcmtklog");
	std::string const args = "--log-file " + Vexaluma::Test::shellQuote(dir.file("host.log")) + " --load " +
		Vexaluma::Test::shellQuote(Vexaluma::Test::pydicomFile("rtstruct.dcm"));
	std::ofstream(dir.file("dcmtk.log")) << "left over\n";
	std::filesystem::permissions(dir.file("dcmtk.log"), std::filesystem::perms::all);
	// Under a umask that lets everybody read, a new log is still created for its owner only.
	HostRun const first = runHost(args, dir.file("settings.json"), "umask 000;");
	EXPECT_EQ(first.exitCode, 0) << first.out;
	ASSERT_TRUE(std::filesystem::exists(dir.file("dcmtk.log")));
	EXPECT_EQ(Vexaluma::Test::readFileBytes(dir.file("dcmtk.log")).find("left over"), std::string::npos);
	for (char const* log : {"host.log", "dcmtk.log"})
		EXPECT_EQ(std::filesystem::status(dir.file(log)).permissions(),
			std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
			<< log;
}

// What stands at the toolkit log's name and is no regular file is neither waited on nor written through: a pipe
// that nobody reads (opening it for writing would wait for a reader without end) and a link (whose target would
// be emptied). The host runs, without the toolkit's log.
TEST(Host, ToolkitLogNameThatIsNoRegularFileIsLeftAlone)
{
	struct Case
	{
		char const* name;
		bool pipe;
	};
	for (Case const c : {Case{"a pipe without a reader", true}, Case{"a link to another file", false}})
	{
		SCOPED_TRACE(c.name);
		Vexaluma::Test::ScratchDir dir("host-dcmtklog-special");
		std::string const dcmtkLog = dir.file("dcmtk.log");
		std::string const target = dir.file("elsewhere.txt");
		std::ofstream(target) << "not the toolkit's\n";
		if (c.pipe)
			ASSERT_EQ(::mkfifo(dcmtkLog.c_str(), 0600), 0);
		else
			std::filesystem::create_symlink(target, dcmtkLog);
		std::string const args = "--log-file " + Vexaluma::Test::shellQuote(dir.file("host.log")) + " --load " +
			Vexaluma::Test::shellQuote(Vexaluma::Test::pydicomFile("rtstruct.dcm"));
		// The timer's kill is exit code 137.
		HostRun const run = runHost(args, dir.file("settings.json"), "timeout -s KILL 60 env");
		EXPECT_EQ(run.exitCode, 0) << run.out.substr(0, 300);
		EXPECT_EQ(Vexaluma::Test::readFileBytes(target), "not the toolkit's\n");
	}
}

namespace {
std::string quoted(std::string const& text)
{
	return Vexaluma::Test::shellQuote(text);
}

std::string dumpValue(std::string const& file, std::string const& keyword)
{
	return Vexaluma::Test::runCommand("dcmdump -q -Un +P " + keyword + " " + quoted(file) + " 2>&1");
}

} // namespace

// The host reads a location and writes what it read through the IO algorithm's write mode: the structure set
// and a CT volume come back from what was written as they were read, with the extra tag and the compression.
TEST(Host, WritesAStructureSetItRead)
{
	Vexaluma::Test::ScratchDir dir("host-write");
	std::string const settings = dir.file("settings.json");

	std::string const rt = dir.file("out/rt.dcm");
	HostRun const rtRun = runHost("--load " + quoted(Vexaluma::Test::pydicomFile("rtstruct.dcm")) + " --save " +
			quoted(rt) + " --tag InstitutionName=X",
		settings);
	ASSERT_FALSE(rtRun.json.is_discarded()) << rtRun.out << rtRun.err;
	EXPECT_EQ(rtRun.exitCode, 0) << rtRun.err;
	EXPECT_EQ(rtRun.json["save"]["status"], 0);
	EXPECT_EQ(rtRun.json["save"]["algorithm"], "DICOM.DicomIOAlgorithmFile");
	EXPECT_TRUE(rtRun.json["save"]["errors"].empty()) << rtRun.json["save"]["errors"].dump();
	EXPECT_NE(dumpValue(rt, "InstitutionName").find("[X]"), std::string::npos);
	EXPECT_EQ(Vexaluma::Test::runCommand("dciodvfy " + quoted(rt) + " 2>&1 | grep '^Error'"), "");
	HostRun const rtBack = runHost("--load " + quoted(rt), settings);
	ASSERT_FALSE(rtBack.json.is_discarded()) << rtBack.out;
	// Contour data is stored as decimal text, so the sums of the points may differ in the last digits.
	Json written = rtRun.json["data"];
	Json reread = rtBack.json["data"];
	ASSERT_EQ(reread.size(), written.size());
	for (std::size_t i = 0; i < written.size(); ++i)
	{
		for (int a = 0; a < 3; ++a)
			EXPECT_NEAR(reread[i]["pointSum"][a].get<double>(), written[i]["pointSum"][a].get<double>(), 1e-6);
		reread[i].erase("pointSum");
		written[i].erase("pointSum");
	}
	EXPECT_EQ(reread, written);
}

TEST(Host, WritesAVolumeItReadIntoAFolder)
{
	Vexaluma::Test::ScratchDir dir("host-write-folder");
	std::string const settings = dir.file("settings.json");
	std::string const source = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	std::string const folder = dir.file("ct5n");
	HostRun const ctRun = runHost("--load " + quoted(source) + " --save " + quoted(folder) +
			" --save-folder --set compression=6 --set filenameFormat='CT$00$'",
		settings);
	ASSERT_FALSE(ctRun.json.is_discarded()) << ctRun.out << ctRun.err;
	EXPECT_EQ(ctRun.exitCode, 0) << ctRun.err;
	EXPECT_EQ(ctRun.json["save"]["status"], 0);
	EXPECT_EQ(ctRun.json["save"]["algorithm"], "DICOM.DicomIOAlgorithmFolder");
	for (char const* name : {"CT00", "CT01", "CT02", "CT03", "CT04"})
		EXPECT_NE(
			dumpValue(folder + "/" + name, "TransferSyntaxUID").find("[1.2.840.10008.1.2.4.80]"), std::string::npos)
			<< name;
	EXPECT_FALSE(std::filesystem::exists(folder + "/CT05"));
	HostRun const ctBack = runHost("--load " + quoted(folder), settings);
	ASSERT_FALSE(ctBack.json.is_discarded()) << ctBack.out;
	ASSERT_EQ(ctBack.json["data"].size(), 1u);
	auto const& before = ctRun.json["data"][0]["images"][0];
	auto const& after = ctBack.json["data"][0]["images"][0];
	for (char const* key : {"size", "pixelType", "spacing", "origin", "pixelSum", "shift", "scale"})
		EXPECT_EQ(after[key], before[key]) << key;
}

// A series of 20 signed 12-bit CT slices with a window, saved to one file with lossy JPEG, reads back with its
// values (within the loss): the samples are offset into the encoder's 12 unsigned bits and the enhanced
// object's rescale says so.
TEST(Host, LossyJpegOfASignedCtSeriesKeepsItsValues)
{
	Vexaluma::Test::ScratchDir dir("host-lossy");
	std::string const settings = dir.file("settings.json");
	std::string const series = dir.file("ct");
	Vexaluma::Test::runPython(R"(
import os, sys, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
folder = sys.argv[1]
os.makedirs(folder)
study, series, frame = generate_uid(), generate_uid(), generate_uid()
y, x = np.mgrid[0:48, 0:48]
for k in range(20):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    d = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    d.SOPClassUID, d.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    d.StudyInstanceUID, d.SeriesInstanceUID, d.FrameOfReferenceUID = study, series, frame
    d.Modality, d.PatientName, d.PatientID, d.InstanceNumber = 'CT', 'Lossy^CT', 'LOSSY', k + 1
    d.ImagePositionPatient, d.ImageOrientationPatient = [0, 0, 2.5 * k], [1, 0, 0, 0, 1, 0]
    d.PixelSpacing, d.SliceThickness = [0.7, 0.7], 2.5
    d.Rows = d.Columns = 48
    d.SamplesPerPixel, d.PhotometricInterpretation = 1, 'MONOCHROME2'
    d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = 16, 12, 11, 1
    d.RescaleIntercept, d.RescaleSlope, d.RescaleType = 0, 1, 'HU'
    d.WindowCenter, d.WindowWidth = 40, 400
    d.PixelData = (-1024 + (x * 40 + y * 20 + k * 10)).astype(np.int16).tobytes()
    d.save_as(os.path.join(folder, 'ct%02d.dcm' % k), write_like_original=False)
)",
		{series});
	std::string const file = dir.file("ct.dcm");
	HostRun const saved =
		runHost("--load " + quoted(series) + " --save " + quoted(file) + " --set compression=4", settings);
	ASSERT_FALSE(saved.json.is_discarded()) << saved.out << saved.err;
	EXPECT_EQ(saved.json["save"]["status"], 0) << saved.json["save"]["errors"].dump();
	HostRun const back = runHost("--load " + quoted(file), settings);
	ASSERT_FALSE(back.json.is_discarded()) << back.out;
	ASSERT_EQ(back.json["data"].size(), 1u);
	auto const& before = saved.json["data"][0]["images"][0];
	auto const& after = back.json["data"][0]["images"][0];
	EXPECT_EQ(after["size"], before["size"]);
	// Real values are stored / scale - shift; their mean moves by less than one step of the lossy code.
	auto const realSum = [](Json const& image) {
		double const count = image["size"][0].get<double>() * image["size"][1].get<double>() * image["size"][2].get<double>();
		return (image["pixelSum"].get<double>() / image["scale"].get<double>() - image["shift"].get<double>() * count) /
			count;
	};
	EXPECT_NEAR(realSum(after), realSum(before), 1.0) << after.dump() << "\n" << before.dump();
}

// A write that cannot happen ends the host with the failure status and the reason, and leaves the target alone.
TEST(Host, RefusedWriteExitsWithTheReason)
{
	Vexaluma::Test::ScratchDir dir("host-write-refused");
	std::filesystem::create_directories(dir.file("existing"));
	HostRun const run = runHost(
		"--load " + quoted(Vexaluma::Test::pydicomFile("CT_small.dcm")) + " --save " + quoted(dir.file("existing")),
		dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out;
	EXPECT_EQ(run.exitCode, 4);
	EXPECT_EQ(run.json["save"]["status"], -1);
	EXPECT_EQ(run.json["save"]["errors"], Json::array({"error: Output file is a folder"}));
	EXPECT_TRUE(std::filesystem::is_empty(dir.file("existing")));
}

// A file-size limit makes the save fail with the reason, and leaves nothing in the target: the host is not
// ended by the limit's signal.
TEST(Host, AFileSizeLimitFailsTheSaveWithTheReason)
{
	Vexaluma::Test::ScratchDir dir("host-write-limit");
	std::string const source = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	std::string const folder = dir.file("out");
	std::filesystem::create_directories(folder);
	// Two blocks of 512 bytes (the shell's unit): less than any of the files (some 1.8 kB each).
	HostRun const run =
		runHost("--load " + quoted(source) + " --save " + quoted(folder) + " --save-folder", dir.file("settings.json"),
			"ulimit -f 2;");
	ASSERT_FALSE(run.json.is_discarded()) << run.exitCode << " " << run.out << run.err;
	EXPECT_EQ(run.exitCode, 4);
	EXPECT_EQ(run.json["save"]["status"], -1);
	ASSERT_FALSE(run.json["save"]["errors"].empty());
	EXPECT_NE(run.json["save"]["errors"][0].get<std::string>().find("File too large"), std::string::npos)
		<< run.json["save"]["errors"];
	EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Write settings the writer cannot take are usage errors: exit 1, the reason on standard error, nothing written.
TEST(Host, RefusedWriteSettingsAreUsageErrors)
{
	struct Case
	{
		std::string options;
		char const* reason;
	};
	std::vector<Case> const cases = {
		{"--set compression=abc", "--set compression=abc: not one of 0 (Implicit Little Endian), 1 (Explicit"},
		{"--set compression=42", "--set compression=42: not one of 0 "},
		{"--set compressionQuality=0", "--set compressionQuality=0: out of range (1 to 100)"},
		{"--set compressionQuality=high", "--set compressionQuality=high: not an integer"},
		{"--set autoCropSegmentations=maybe", "--set autoCropSegmentations=maybe: not a yes/no value"},
		{"--set noSuchKey=1", "--set noSuchKey: the writer has no such setting (it has location, "},
		{"--tag NoSuchAttribute=1", "Cannot write extra tag NoSuchAttribute to DICOM"},
		{"--set compression=6 --tag InstitutionName=X --tag PatientName^=Y", "Cannot write extra tag PatientName^"},
		// Values the attribute's VR does not take.
		{"--tag StudyDate=notadate", "Cannot write extra tag StudyDate=notadate to DICOM: 'notadate' is not a date"},
		{"--tag StudyID=ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Cannot write extra tag StudyID=ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
		{"--tag SeriesNumber=99999999999999", "Cannot write extra tag SeriesNumber=99999999999999"},
		{"--save-folder --tag SeriesDescription=" + std::string(202, 'D'), "Cannot write extra tag SeriesDescription="},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.options);
		Vexaluma::Test::ScratchDir dir("host-write-settings");
		std::string const target = dir.file("out.dcm");
		HostRun const run = runHost("--load " + quoted(Vexaluma::Test::pydicomFile("CT_small.dcm")) + " --save " +
				quoted(target) + " " + c.options,
			dir.file("settings.json"));
		EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
		EXPECT_NE(run.err.find("vexaluma-host: " + std::string(c.reason)), std::string::npos) << run.err;
		EXPECT_FALSE(std::filesystem::exists(target));
	}

	// What the writer takes is still written.
	Vexaluma::Test::ScratchDir dir("host-write-settings");
	std::string const target = dir.file("out.dcm");
	HostRun const run = runHost("--load " + quoted(Vexaluma::Test::pydicomFile("CT_small.dcm")) + " --save " +
			quoted(target) +
			" --set compression=8 --set compressionQuality=100 --set autoCropSegmentations=true --tag InstitutionName=X",
		dir.file("settings.json"));
	EXPECT_EQ(run.exitCode, 0) << run.err;
	EXPECT_NE(dumpValue(target, "TransferSyntaxUID").find("[1.2.840.10008.1.2.4.91]"), std::string::npos);
	EXPECT_NE(dumpValue(target, "InstitutionName").find("[X]"), std::string::npos);
}

// Text from outside that is not UTF-8 (a file name in Latin-1, a UID with a stray byte) is reported with its bytes
// replaced; the load and its report stand.
TEST(Host, TextThatIsNotUtf8KeepsTheReport)
{
	struct Case
	{
		char const* name;
		char const* seriesUid;
	};
	for (Case const c : {Case{"caf\xe9.dcm", nullptr}, Case{"uid.dcm", "1.2.826.0.1.3680043.2.1125.7\xfe"}})
	{
		SCOPED_TRACE(c.name);
		Vexaluma::Test::ScratchDir dir("host-latin1");
		std::string const path = dir.file(c.name);
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(Vexaluma::Test::pydicomFile("CT_small.dcm").c_str()).good());
		if (c.seriesUid)
		{
			ASSERT_TRUE(file.getDataset()->putAndInsertString(DCM_SeriesInstanceUID, c.seriesUid).good());
		}
		ASSERT_TRUE(file.saveFile(path.c_str()).good());

		HostRun const run = runHost("--load " + quoted(path), dir.file("settings.json"));
		ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
		EXPECT_EQ(run.exitCode, 0) << run.err;
		EXPECT_EQ(run.json["status"], 0);
		ASSERT_EQ(run.json["data"].size(), 1u);
		EXPECT_EQ(run.json["data"][0]["kind"], "Image");
		std::string const location = run.json["location"];
		EXPECT_EQ(location.substr(location.size() - 4), ".dcm");
		if (c.seriesUid)
			EXPECT_EQ(run.json["data"][0]["seriesInstanceUID"], "1.2.826.0.1.3680043.2.1125.7\ufffd");
		else
			EXPECT_NE(location.find("caf\ufffd.dcm"), std::string::npos) << location;
	}
}

// The save target is reported, logged and recorded without the user information and the secrets of its URL.
TEST(Host, SaveReportShowsTheTargetWithoutItsSecrets)
{
	Vexaluma::Test::ScratchDir dir("host-save-secret");
	std::string const target =
		"pacs://alice:PW-1@127.0.0.1:1/AE?token=TOK-2&jwt=TOK-3&sid=TOK-4&series=5#access_token=TOK-6";
	HostRun const run = runHost("--log-level debug --log-file " + quoted(dir.file("host.log")) + " --load " +
			quoted(Vexaluma::Test::pydicomFile("CT_small.dcm")) + " --save " + quoted(target),
		dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
	EXPECT_EQ(run.json["save"]["location"], "pacs://127.0.0.1:1/AE?series=...");
	EXPECT_NE(run.json["save"]["status"], 0);
	std::string const everything = run.out + run.err + Vexaluma::Test::readFileBytes(dir.file("host.log"));
	for (char const* secret : {"alice", "PW-1", "TOK-"})
		EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
}

// No value of a location's query or fragment and no user information reaches the report, the records, stderr or the
// log, whatever the key's name (known to carry credentials or not, encoded, repeated, without a key, in the fragment),
// on every road: a file and a folder as paths and as file URLs, a PACS and a DICOMweb server (neither answers). The
// record of a key that is not read still names the key.
TEST(Host, NoValueOfALocationIsShownWhateverItsKey)
{
	Vexaluma::Test::ScratchDir dir("host-query-values");
	std::string const folder = dir.file("ct");
	std::filesystem::create_directory(folder);
	std::filesystem::copy_file(Vexaluma::Test::pydicomFile("CT_small.dcm"), folder + "/ct.dcm");
	std::string const file = folder + "/ct.dcm";
	// Every value holds "SECRET" (the encoded one once decoded).
	std::string const query = "pass=SECRET1&pw=SECRET2&passwort=SECRET3&bearer=SECRET4&p%61ss=SECRET5&x=SECRET6&"
							  "x=SEC%52ET7&SECRET8&token=SECRET9&SECRET10%23pw=SECRET11";
	struct Case
	{
		std::string location;
		std::vector<std::string> named; // keys some record names as not read
	};
	std::vector<Case> const cases = {
		{file + "?" + query, {"pass", "pw", "passwort", "bearer", "x"}},
		{"file://" + file + "?" + query + "#pw=SECRET12", {"pass", "pw", "passwort", "bearer", "x"}},
		{folder + "?series=SECRET13&" + query, {"pass", "x"}},
		{"file://" + folder + "?recursive=SECRET14&" + query + "#SECRET15", {"pass", "x"}},
		{"pacs://alice:SECRET16@127.0.0.1:1/AE?series=1.2.3&" + query, {"pass", "bearer"}},
		{"pacs://127.0.0.1:1/AE?series=SECRET17&pw=SECRET18#access_token=SECRET19", {}},
		{"http://alice:SECRET20@127.0.0.1:1/dicom-web/studies/1.2?" + query + "#bearer=SECRET21", {"pw", "x"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.location);
		std::string const logFile = dir.file("host.log");
		HostRun const run = runHost("--log-level trace --log-file " + Vexaluma::Test::shellQuote(logFile) +
				" --load " + Vexaluma::Test::shellQuote(c.location),
			dir.file("settings.json"));
		ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
		std::string const everything = run.out + run.err + Vexaluma::Test::readFileBytes(logFile);
		for (char const* secret : {"SECRET", "SEC%52ET", "alice"})
			EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " in " << everything;
		std::string const errors = run.json["errors"].dump();
		for (std::string const& key : c.named)
			EXPECT_NE(errors.find("The key '" + key + "' is not read"), std::string::npos) << key << " in " << errors;
		// A location that gives nothing says why.
		if (run.json["data"].empty())
		{
			EXPECT_FALSE(run.json["errors"].empty()) << run.out;
		}
	}
}

namespace {
// What pydicom (with the decoders installed on this machine) reads from a file or a DICOMDIR.
Json pydicomReference(std::string const& mode, std::string const& path)
{
	std::string const out = Vexaluma::Test::runCommand("/usr/bin/python3 " +
		Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/DicomPlugin/pydicom_reference.py")) + " " + mode +
		" " + Vexaluma::Test::shellQuote(path) + " 2>/dev/null");
	return Json::parse(out, nullptr, false);
}

// The stored values of every image of a data object, summed, and how many values that is.
void addPixels(Json const& data, double& sum, double& count, int& slices)
{
	for (Json const& image : data["images"])
	{
		sum += image["pixelSum"].get<double>();
		double const values = image["size"][0].get<double>() * image["size"][1].get<double>() *
			image["size"][2].get<double>() * image["channels"].get<double>();
		count += values;
		slices += image["size"][2].get<int>();
	}
}

struct PixelCase
{
	std::string file;
	bool lossy;
};

class HostPixels : public ::testing::TestWithParam<PixelCase>
{};

} // namespace

// Compressed files decoded through the host give the values pydicom decodes; lossy ones may differ by the
// rounding of another decoder build, at most one grey level per value on average.
TEST_P(HostPixels, SumsEqualPydicoms)
{
	PixelCase const& c = GetParam();
	std::string const path = Vexaluma::Test::pydicomFile(c.file);
	Json const reference = pydicomReference("pixels", path);
	ASSERT_FALSE(reference.is_discarded()) << c.file;
	if (reference.contains("skip"))
		GTEST_SKIP() << "pydicom cannot decode " << c.file << " here: " << reference["skip"].get<std::string>();

	Vexaluma::Test::ScratchDir dir("host-pixels");
	HostRun const run = runHost("--load " + Vexaluma::Test::shellQuote(path), dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out;
	EXPECT_EQ(run.exitCode, 0) << run.err;
	ASSERT_EQ(run.json["data"].size(), 1u);
	double sum = 0, count = 0;
	int slices = 0;
	addPixels(run.json["data"][0], sum, count, slices);
	EXPECT_EQ(count, reference["count"].get<double>());
	double const expected = reference["sum"].get<double>();
	if (c.lossy)
		EXPECT_LE(std::abs(sum - expected), count)
			<< c.file << " decoded by pydicom's " << reference["decoder"].get<std::string>();
	else
		EXPECT_EQ(sum, expected) << c.file << " decoded by pydicom's " << reference["decoder"].get<std::string>();
}

INSTANTIATE_TEST_SUITE_P(CompressedFiles, HostPixels,
	::testing::Values(PixelCase{"MR_small_RLE.dcm", false}, PixelCase{"MR_small_jpeg_ls_lossless.dcm", false},
		PixelCase{"MR_small_jp2klossless.dcm", false}, PixelCase{"JPEG-lossy.dcm", true},
		PixelCase{"SC_rgb_jpeg_dcmtk.dcm", true}, PixelCase{"JPEG2000.dcm", true}),
	[](::testing::TestParamInfo<PixelCase> const& info) {
		std::string name;
		for (char ch : info.param.file.substr(0, info.param.file.rfind('.')))
			name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
		return name;
	});

// Every IMAGE record of the DICOMDIR loads, and each series pydicom finds in it comes out as one data object
// with that series' images and pixel values.
TEST(Host, DicomdirSeriesAreGroupedAsPydicomGroupsThem)
{
	std::string const dicomdir = Vexaluma::Test::pydicomFile("dicomdirtests/DICOMDIR");
	Json const reference = pydicomReference("dicomdir", dicomdir);
	ASSERT_TRUE(reference.is_object() && !reference.empty()) << reference.dump();

	Vexaluma::Test::ScratchDir dir("host-dicomdir");
	HostRun const run = runHost("--load " + Vexaluma::Test::shellQuote(dicomdir), dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out;
	EXPECT_EQ(run.exitCode, 0) << run.err;
	std::map<std::string, int> objects;
	std::map<std::string, double> sums;
	std::map<std::string, int> slices;
	for (Json const& data : run.json["data"])
	{
		std::string const uid = data.value("seriesInstanceUID", std::string());
		++objects[uid];
		double count = 0;
		addPixels(data, sums[uid], count, slices[uid]);
	}
	EXPECT_EQ(objects.size(), reference.size());
	for (auto const& [uid, expected] : reference.items())
	{
		// A series whose frames do not form one volume (a slice far from the others) comes as a volume and the
		// images set apart from it, and the report says why.
		EXPECT_GE(objects[uid], 1) << uid;
		if (objects[uid] > 1)
		{
			EXPECT_FALSE(run.json["errors"].empty()) << uid;
		}
		EXPECT_EQ(slices[uid], expected["images"].get<int>()) << uid;
		EXPECT_EQ(sums[uid], expected["sum"].get<double>()) << uid;
	}
}

// A video dataset through the host: with the Stream companion plug-in it comes out as a stream whose temporary
// file is gone when the host ends; without it nothing loads and the reason is in the summary.
TEST(Host, LoadsVideoThroughTheStreamPlugin)
{
	Vexaluma::Test::ScratchDir dir("host-video");
	Vexaluma::Test::ScratchDir tmp("host-video-tmp");
	int made = -1;
	Vexaluma::Test::runCommand("/usr/bin/python3 " +
			Vexaluma::Test::shellQuote(Vexaluma::Test::sourcePath("Tests/DicomVideo/make_video_dataset.py")) + " " +
			Vexaluma::Test::shellQuote(dir.path()) + " plain 2>&1",
		&made);
	ASSERT_EQ(made, 0);
	std::string const environment = "TMPDIR=" + Vexaluma::Test::shellQuote(tmp.path());
	std::string const load = "--load " + Vexaluma::Test::shellQuote(dir.file("plain/video.dcm"));

	HostRun const with = runHost("--plugin " + Vexaluma::Test::shellQuote(VEXALUMA_STREAM_PLUGIN) + " " + load,
		dir.file("settings.json"), environment);
	ASSERT_FALSE(with.json.is_discarded()) << with.out;
	EXPECT_EQ(with.exitCode, 0) << with.err;
	ASSERT_EQ(with.json["data"].size(), 1u);
	EXPECT_EQ(with.json["data"][0]["kind"], "Stream");
	EXPECT_TRUE(with.json["errors"].empty()) << with.json["errors"].dump();
	EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

	HostRun const without = runHost(load, dir.file("settings.json"), environment);
	ASSERT_FALSE(without.json.is_discarded()) << without.out;
	EXPECT_NE(without.exitCode, 0);
	EXPECT_EQ(without.json["status"], 1);
	EXPECT_EQ(without.json["errors"],
		Json::array({"error: Failed to create a Video File Stream (is the VexalumaStream plugin present?)"}));
	EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The structure set through the host: ROIs in ROI Number order with their contour runs, types, colour,
// generation algorithm, points and the decoded patient name, as pydicom reads the file.
TEST(Host, RtStructuresMatchPydicom)
{
	Vexaluma::Test::ScratchDir dir("host-rt-pydicom");
	std::string const path = Vexaluma::Test::pydicomFile("rtstruct.dcm");
	Json const truth = Json::parse(Vexaluma::Test::runPython(R"(
import json, sys, pydicom
ds = pydicom.dcmread(sys.argv[1], force=True)
contours = {int(c.ReferencedROINumber): c for c in ds.ROIContourSequence}
codes = {"AUTOMATIC": 1, "SEMIAUTOMATIC": 2, "MANUAL": 3}
types = {"POINT": 0, "OPEN_PLANAR": 1, "CLOSED_PLANAR": 2, "OPEN_NONPLANAR": 3}
out = []
for r in sorted(ds.StructureSetROISequence, key=lambda r: int(r.ROINumber)):
    c = contours[int(r.ROINumber)]
    data = [float(v) for k in c.ContourSequence for v in k.ContourData]
    out.append({"name": str(r.ROIName), "patient": str(ds.PatientName),
        "algorithm": codes.get(str(r.ROIGenerationAlgorithm).strip().upper(), 0),
        "color": [int(v) for v in c.ROIDisplayColor],
        "runs": [int(k.NumberOfContourPoints) for k in c.ContourSequence],
        "types": [types[str(k.ContourGeometricType)] for k in c.ContourSequence],
        "sum": [sum(data[a::3]) for a in range(3)]})
print(json.dumps(out))
)",
		{path}));
	HostRun const run = runHost("--load " + quoted(path), dir.file("settings.json"));
	ASSERT_FALSE(run.json.is_discarded()) << run.out;
	auto const& data = run.json["data"];
	ASSERT_EQ(data.size(), truth.size());
	for (std::size_t i = 0; i < truth.size(); ++i)
	{
		auto const& roi = truth[i];
		auto const& cloud = data[i];
		SCOPED_TRACE(roi["name"].get<std::string>());
		EXPECT_EQ(cloud["name"], roi["name"]);
		EXPECT_EQ(cloud["patientName"], roi["patient"]);
		auto const& structure = cloud["components"]["RTStructureDataComponent"];
		EXPECT_EQ(std::stoi(structure["generationAlgorithm"].get<std::string>()), roi["algorithm"].get<int>());
		std::istringstream colour(structure["color"].get<std::string>());
		for (int c = 0; c < 3; ++c)
		{
			double value = -1;
			colour >> value;
			EXPECT_NEAR(value * 255, roi["color"][std::size_t(c)].get<int>(), 1e-9);
		}
		ASSERT_EQ(structure["contours"].size(), roi["runs"].size());
		std::size_t k = 0;
		unsigned long start = 0;
		for (auto const& [index, run] : structure["contours"].items())
		{
			EXPECT_EQ(std::stoul(run["startIndex"].get<std::string>()), start);
			EXPECT_EQ(std::stoi(run["length"].get<std::string>()), roi["runs"][k].get<int>());
			EXPECT_EQ(std::stoi(run["type"].get<std::string>()), roi["types"][k].get<int>());
			start += std::stoul(run["length"].get<std::string>());
			++k;
		}
		EXPECT_EQ(cloud["points"].get<unsigned long>(), start);
		for (int a = 0; a < 3; ++a)
			EXPECT_NEAR(cloud["pointSum"][a].get<double>(), roi["sum"][std::size_t(a)].get<double>(), 1e-9);
	}
}
