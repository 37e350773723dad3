// vexaluma-host end to end: the plug-in loaded through dlopen by the host executable, a location read, and the
// JSON summary checked.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Vexaluma;
using Json = nlohmann::json;

namespace {

struct HostRun
{
	int exitCode = -1;
	std::string out;
	std::string err;
	Json json;
};

std::string readFile(std::string const& path);

// Runs the host with its own settings file; stdout is parsed as JSON when it is JSON. The toolkit's codec
// registrations stay for the life of the process by design, so a sanitizer build must not count them as leaks.
HostRun runHost(std::string const& arguments, std::string const& settingsFile)
{
	HostRun run;
	run.out = Vexaluma::Test::runCommand("ASAN_OPTIONS=detect_leaks=0 VEXALUMA_SETTINGS_FILE=" + Vexaluma::Test::shellQuote(settingsFile) + " " +
	                                         Vexaluma::Test::shellQuote(VEXALUMA_HOST_EXECUTABLE) + " --plugin " +
	                                         Vexaluma::Test::shellQuote(VEXALUMA_PLUGIN_LIBRARY) + " " + arguments + " 2>" +
	                                         Vexaluma::Test::shellQuote(settingsFile + ".stderr"),
	                                     &run.exitCode);
	run.err = readFile(settingsFile + ".stderr");
	run.json = Json::parse(run.out, nullptr, false);
	return run;
}

std::string readFile(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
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
	HostRun const run = runHost("--load " + Vexaluma::Test::shellQuote(Vexaluma::Test::pydicomFile("rtstruct.dcm")), dir.file("settings.json"));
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
	for (Case const& c : {Case{dir.file("missing.dcm")}, Case{dir.file("empty.dcm")}, Case{"pacs://"}, Case{std::string(10000, 'x')}})
	{
		HostRun const run = runHost("--load " + Vexaluma::Test::shellQuote(c.location), dir.file("settings.json"));
		ASSERT_FALSE(run.json.is_discarded()) << run.out.substr(0, 200);
		EXPECT_NE(run.exitCode, 0) << c.location.substr(0, 80);
		EXPECT_EQ(run.json["status"], 1) << c.location.substr(0, 80);
		EXPECT_TRUE(run.json["data"].empty());
	}
}

TEST(Host, ToolkitLogBesideTheHostLogIsTruncatedAtEachStart)
{
	Vexaluma::Test::ScratchDir dir("host-dcmtklog");
	std::string const args = "--log-file " + Vexaluma::Test::shellQuote(dir.file("host.log")) + " --load " +
	                         Vexaluma::Test::shellQuote(Vexaluma::Test::pydicomFile("rtstruct.dcm"));
	std::ofstream(dir.file("dcmtk.log")) << "left over\n";
	HostRun const first = runHost(args, dir.file("settings.json"));
	EXPECT_EQ(first.exitCode, 0) << first.out;
	ASSERT_TRUE(std::filesystem::exists(dir.file("dcmtk.log")));
	EXPECT_EQ(readFile(dir.file("dcmtk.log")).find("left over"), std::string::npos);
}
