// pacs:// locations through the host: a series read from Orthanc as the host reads its files, and data the host
// read written to a PACS through the IO algorithm's write mode.
#include "NetworkSupport.h"

#include "DicomSegmentation/SegWriter.h"

#include <Common/HostRun.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;

namespace {

// The host runs in this process's network namespace with its settings file (the client AE title and port).
VT::HostRun runHost(std::string const& arguments)
{
	return VT::runHost(
		VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY, arguments, std::getenv("VEXALUMA_SETTINGS_FILE"));
}

std::string pacsUrl(Peers const& peers, std::string const& prefix)
{
	std::string const portKey = prefix == "ORTHANC" ? "ORTHANC_DICOM_PORT" : prefix + "_PORT";
	return "pacs://" + peers.value("PEERS_HOST") + ":" + peers.value(portKey) + "/" + peers.value(prefix + "_AET");
}

} // namespace

TEST(HostPacs, SeriesFromOrthancLoadsLikeItsFiles)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	std::vector<std::string> const files = VT::makeCtSeries(3, "HOST-1");
	VT::storeOnOrthanc(peers, files);
	auto const first = VT::loadDataset(files.front());
	std::string const url = pacsUrl(peers, "ORTHANC") + "?study=" + VT::attribute(*first, 0x0020, 0x000D) +
		"&series=" + VT::attribute(*first, 0x0020, 0x000E);

	std::string const folder = files.front().substr(0, files.front().rfind('/'));
	VT::HostRun const fromFiles = runHost("--load " + VT::shellQuote(folder));
	VT::HostRun const fromPacs = runHost("--load " + VT::shellQuote(url));
	ASSERT_FALSE(fromPacs.json.is_discarded()) << fromPacs.out << fromPacs.err;
	ASSERT_FALSE(fromFiles.json.is_discarded()) << fromFiles.out << fromFiles.err;
	EXPECT_EQ(fromPacs.exitCode, 0) << fromPacs.err;
	EXPECT_EQ(fromPacs.json["status"], 0);
	// The series' frames share one position: both roads load them as separate images and say so alike.
	EXPECT_EQ(fromPacs.json["errors"], fromFiles.json["errors"]) << fromPacs.json["errors"].dump();
	ASSERT_EQ(fromPacs.json["data"].size(), 1u);
	ASSERT_EQ(fromFiles.json["data"].size(), 1u);
	for (char const* key : {"kind", "modality", "numImages", "images", "seriesInstanceUID", "patientName"})
		EXPECT_EQ(fromPacs.json["data"][0][key], fromFiles.json["data"][0][key]) << key;
	// The report shows the data source as it shows every location: its selectors' keys without their values.
	EXPECT_EQ(fromPacs.json["data"][0]["source"], pacsUrl(peers, "ORTHANC") + "?study=...&series=...");
}

// A structure set on the PACS reaches the RT handler as it does from a file: one point cloud per ROI.
TEST(HostPacs, StructureSetFromOrthancLoadsAsPointClouds)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	std::string const file = VT::scratchDir("rt") + "/rtstruct.dcm";
	int code = -1;
	VT::runCommand(
		"dcmconv +F +te " + VT::shellQuote(VT::pydicomFile("rtstruct.dcm")) + " " + VT::shellQuote(file), &code);
	ASSERT_EQ(code, 0);
	VT::storeOnOrthanc(peers, {file});
	auto const dataset = VT::loadDataset(file);
	std::string const url = pacsUrl(peers, "ORTHANC") + "?study=" + VT::attribute(*dataset, 0x0020, 0x000D) +
		"&series=" + VT::attribute(*dataset, 0x0020, 0x000E);

	VT::HostRun const fromFile = runHost("--load " + VT::shellQuote(VT::pydicomFile("rtstruct.dcm")));
	VT::HostRun const fromPacs = runHost("--load " + VT::shellQuote(url));
	ASSERT_FALSE(fromPacs.json.is_discarded()) << fromPacs.out << fromPacs.err;
	ASSERT_FALSE(fromFile.json.is_discarded()) << fromFile.out << fromFile.err;
	EXPECT_EQ(fromPacs.json["status"], 0);
	EXPECT_TRUE(fromPacs.json["errors"].empty()) << fromPacs.json["errors"].dump();
	EXPECT_EQ(fromPacs.json["data"], fromFile.json["data"]);
}

// A label map segmentation (its background described as Segment Number 0, as the reference writers do) arrives
// from the PACS and loads as it does from its file. The toolkit's list of storage classes predates the class, so
// the file goes to Orthanc over HTTP.
TEST(HostPacs, LabelMapSegmentationFromOrthancLoadsLikeItsFile)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	VT::ScratchDir const dir("pacs-labelmap");
	VT::SegDescription seg;
	seg.type = "LABELMAP";
	seg.segments = 2;
	seg.background = true;
	for (int k = 0; k < 3; ++k)
		seg.frames.push_back({1, std::to_string(2 * k), {0, 1, 2, 0, 0, 2, 1, 0, 1, 1, 0, 2}});
	std::string const file = VT::writeSegWithPydicom(dir, "labelmap", seg);
	int code = -1;
	std::string const answer = VT::runPython(R"(
import sys, urllib.request
request = urllib.request.Request(sys.argv[1] + "/instances", data=open(sys.argv[2], "rb").read(), method="POST")
print(urllib.request.urlopen(request, timeout=30).read().decode())
)",
		{peers.value("ORTHANC_URL"), file}, &code);
	ASSERT_EQ(code, 0) << answer;
	auto const dataset = VT::loadDataset(file);
	std::string const url = pacsUrl(peers, "ORTHANC") + "?study=" + VT::attribute(*dataset, 0x0020, 0x000D) +
		"&series=" + VT::attribute(*dataset, 0x0020, 0x000E);

	VT::HostRun const fromFile = runHost("--load " + VT::shellQuote(file));
	VT::HostRun const fromPacs = runHost("--load " + VT::shellQuote(url));
	ASSERT_FALSE(fromPacs.json.is_discarded()) << fromPacs.out << fromPacs.err;
	ASSERT_FALSE(fromFile.json.is_discarded()) << fromFile.out << fromFile.err;
	EXPECT_EQ(fromFile.json["status"], 0) << fromFile.json["errors"].dump();
	EXPECT_EQ(fromPacs.json["status"], 0) << fromPacs.json["errors"].dump();
	EXPECT_TRUE(fromPacs.json["errors"].empty()) << fromPacs.json["errors"].dump();
	ASSERT_EQ(fromPacs.json["data"].size(), 1u);
	ASSERT_EQ(fromFile.json["data"].size(), 1u);
	for (char const* key : {"kind", "modality", "numImages", "images", "seriesInstanceUID", "patientName"})
		EXPECT_EQ(fromPacs.json["data"][0][key], fromFile.json["data"][0][key]) << key;
}

TEST(HostPacs, WritesWhatItReadToAPacs)
{
	auto& peers = Peers::require({"storescp"});
	std::string const store = peers.value("STORESCP_DIR");
	std::size_t const before = VT::valuesInFolder(store, "SOPInstanceUID").size();

	VT::HostRun const run = runHost("--load " + VT::shellQuote(VT::pydicomFile("rtstruct.dcm")) + " --save " +
		VT::shellQuote(pacsUrl(peers, "STORESCP")) + " --tag InstitutionName=X --set compression=1");
	ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
	EXPECT_EQ(run.exitCode, 0) << run.err;
	EXPECT_EQ(run.json["save"]["status"], 0);
	EXPECT_TRUE(run.json["save"]["errors"].empty()) << run.json["save"]["errors"].dump();
	EXPECT_EQ(VT::valuesInFolder(store, "SOPInstanceUID").size(), before + 1);
	std::vector<std::string> const modalities = VT::valuesInFolder(store, "Modality");
	EXPECT_EQ(std::count(modalities.begin(), modalities.end(), "RTSTRUCT"), 1);
	std::vector<std::string> const institutions = VT::valuesInFolder(store, "InstitutionName");
	EXPECT_EQ(std::count(institutions.begin(), institutions.end(), "X"), 1);

	// Nobody listens on the port the PACS was on once it is gone.
	Peers::stop("storescp");
	VT::HostRun const closed = runHost("--load " + VT::shellQuote(VT::pydicomFile("rtstruct.dcm")) + " --save " +
		VT::shellQuote(pacsUrl(peers, "STORESCP")));
	ASSERT_FALSE(closed.json.is_discarded()) << closed.out << closed.err;
	EXPECT_EQ(closed.exitCode, 4);
	EXPECT_EQ(closed.json["save"]["status"], -1);
	bool reported = false;
	for (auto const& error : closed.json["save"]["errors"])
		reported =
			reported || error.get<std::string>().find("The C-STORE was not sent: the PACS did not answer a C-ECHO.") != std::string::npos;
	EXPECT_TRUE(reported) << closed.json["save"]["errors"].dump();
}

// A series the PACS does not hold loads nothing, and the host's report says the query found nothing.
TEST(HostPacs, ASeriesThePacsDoesNotHoldIsReportedAsFoundNothing)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	std::string const url =
		pacsUrl(peers, "ORTHANC") + "?study=1.2.826.0.1.3680043.9.7133.404&series=1.2.826.0.1.3680043.9.7133.405";
	VT::HostRun const run = runHost("--load " + VT::shellQuote(url));
	ASSERT_FALSE(run.json.is_discarded()) << run.out << run.err;
	EXPECT_EQ(run.exitCode, 3);
	EXPECT_EQ(run.json["status"], 1);
	EXPECT_TRUE(run.json["data"].empty());
	bool reported = false;
	for (auto const& error : run.json["errors"])
		reported = reported ||
			error.get<std::string>().find("The query found nothing: the PACS holds no series "
										  "1.2.826.0.1.3680043.9.7133.405 of the study 1.2.826.0.1.3680043.9.7133.404") !=
				std::string::npos;
	EXPECT_TRUE(reported) << run.json["errors"].dump();
}
