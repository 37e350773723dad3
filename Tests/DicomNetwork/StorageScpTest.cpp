// The storage SCP of a retrieval and its built-in association configuration, driven by DCMTK's tools.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcasccff.h>
#include <dcmtk/dcmnet/dcasccfg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <sys/stat.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

namespace {

std::vector<std::string> readLines(std::string const& path)
{
	std::ifstream in(path);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

/// Runs a test body with TMPDIR pointing at a scratch folder (the SCP writes its default file there).
struct TempDirScope
{
	explicit TempDirScope(std::string dir)
		: dir(std::move(dir))
	{
		char const* old = ::getenv("TMPDIR");
		previous = old ? old : "";
		hadPrevious = old != nullptr;
		::setenv("TMPDIR", this->dir.c_str(), 1);
	}
	~TempDirScope()
	{
		if (hadPrevious)
			::setenv("TMPDIR", previous.c_str(), 1);
		else
			::unsetenv("TMPDIR");
	}
	std::string dir;
	std::string previous;
	bool hadPrevious = false;
};

constexpr unsigned kScpPort = 14300;

DicomPacsConfiguration scpConfiguration()
{
	// The PACS that the SCP accepts is "ORTHANC"; we are "VXLDCMCLIENT" on kScpPort.
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	return DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC");
}

std::string storescu(std::string const& callingAe, std::string const& calledAe, std::string const& file, int* rc)
{
	return runCommand("storescu -aet " + callingAe + " -aec " + calledAe + " 127.0.0.1 " + std::to_string(kScpPort) +
			" " + shellQuote(file) + " 2>&1",
		rc);
}

} // namespace

TEST(AssociationFile, DefaultFileHasTheFixedContentAndLoadsWithProfileDefault)
{
	TempDirScope tmp(VT::scratchDir("assoc"));
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	std::string path;
	{
		// A stale file with other content is replaced entirely.
		AdvancedDicomSCP scp(scpConfiguration(), {});
		path = scp.createDefaultAssociationConfigFile();
		ASSERT_EQ(path.rfind(tmp.dir + "/", 0), 0u) << path;
		std::ofstream(path) << "stale\n";
		EXPECT_EQ(scp.createDefaultAssociationConfigFile(), path);
	}
	auto const lines = readLines(path);
	ASSERT_EQ(lines.size(), 167u);
	EXPECT_EQ(lines[0], "# " + std::string(76, '='));
	EXPECT_EQ(lines[4], "TransferSyntax1  = LocalEndianExplicit");
	EXPECT_EQ(lines[15], "TransferSyntax1 = JPEG2000LosslessOnly");
	EXPECT_EQ(lines[29], "PresentationContext1   = VerificationSOPClass\\Uncompressed");
	EXPECT_EQ(lines[34], "PresentationContext2   = BreastTomosynthesisImageStorage\\AnyTransferSyntax");
	EXPECT_EQ(lines[160], "PresentationContext122 = DRAFT_WaveformStorage\\UncompressedOrZlib");
	EXPECT_EQ(lines[166], "PresentationContexts = GenericStorageSCP");
	// The legacy converted enhanced classes load like the enhanced ones, so a retrieval takes them too.
	EXPECT_NE(std::find(lines.begin(), lines.end(),
				  "PresentationContext18  = LegacyConvertedEnhancedCTImageStorage\\AnyTransferSyntax"),
		lines.end());

	// The toolkit's reader takes it, with the profile "Default" found as "DEFAULT".
	DcmAssociationConfiguration cfg;
	ASSERT_TRUE(DcmAssociationConfigurationFile::initialize(cfg, path.c_str()).good());
	EXPECT_TRUE(cfg.isKnownProfile("DEFAULT"));
	EXPECT_TRUE(cfg.isValidSCPProfile("DEFAULT"));

	// The folder is the user's own, and nobody else may write the file.
	struct stat st
	{};
	ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0077, 0u);
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(AssociationFile, UnwritableTemporaryFolderLogsOnceAndStillGivesThePath)
{
	// A temporary folder below a plain file: nothing can be created there, whoever runs the test.
	std::string const dir = VT::scratchDir("assoc-bad");
	std::ofstream(dir + "/file") << "x";
	TempDirScope tmp(dir + "/file");
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	VT::LogCapture log;
	AdvancedDicomSCP scp(scpConfiguration(), {});
	// Without any association configuration the toolkit does not open the port.
	EXPECT_FALSE(scp.isListening());
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "Could not create default config file: "), 1u);
	log.clear();
	std::string const path = scp.createDefaultAssociationConfigFile();
	EXPECT_EQ(path.substr(path.rfind('/')), "/defaultAssociation.cfg");
	EXPECT_EQ(path.rfind(dir + "/file/", 0), 0u) << path;
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "Could not create default config file: "), 1u);
}

TEST(StorageScp, ReceivesFromTheConfiguredPacsOnlyAndHandsDatasetsOver)
{
	TempDirScope tmp(VT::scratchDir("scp"));
	std::mutex mutex;
	std::vector<std::string> received;
	bool const correctionBefore = dcmEnableAutomaticInputDataCorrection.get();
	std::string const ct = VT::pydicomFile("CT_small.dcm");
	{
		AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset> ds) {
			std::lock_guard<std::mutex> lock(mutex);
			received.push_back(VT::attribute(*ds, 0x0008, 0x0018));
		});
		ASSERT_TRUE(scp.isListening());

		int rc = 0;
		std::string out = storescu("ORTHANC", "VXLDCMCLIENT", ct, &rc);
		EXPECT_EQ(rc, 0) << out;
		// A caller that is not the configured PACS, and a call for another AE title, are refused.
		out = storescu("INTRUDER", "VXLDCMCLIENT", ct, &rc);
		EXPECT_NE(rc, 0) << out;
		out = storescu("ORTHANC", "SOMEONEELSE", ct, &rc);
		EXPECT_NE(rc, 0) << out;
		// Verification is answered; a query is not served.
		out = runCommand("echoscu -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " + std::to_string(kScpPort) + " 2>&1", &rc);
		EXPECT_EQ(rc, 0) << out;
		std::string const findDir = VT::scratchDir("scp-find");
		out = runCommand("findscu -S -X -od " + findDir + " -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " +
				std::to_string(kScpPort) + " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID 2>&1",
			&rc);
		EXPECT_NE(rc, 0) << out;
		EXPECT_EQ(runCommand("ls " + findDir + " | wc -l"), "0\n");
	}
	ASSERT_EQ(received.size(), 1u);
	auto ds = VT::loadDataset(ct);
	EXPECT_EQ(received[0], VT::attribute(*ds, 0x0008, 0x0018));
	// The toolkit's input correction flag is back at what it was, and the port is closed again.
	EXPECT_EQ(dcmEnableAutomaticInputDataCorrection.get(), correctionBefore);
	int rc = 0;
	runCommand("echoscu -to 2 -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " + std::to_string(kScpPort) + " 2>&1", &rc);
	EXPECT_NE(rc, 0);
}

TEST(StorageScp, AcceptedConnectionsSendAtOnceAndOfferTheLargestPdu)
{
	// Our C-STORE response would otherwise wait for the sender's delayed acknowledgement, once per instance.
	TempDirScope tmp(VT::scratchDir("scp"));
	std::vector<VT::SocketsOnPort> seen;
	{
		AdvancedDicomSCP scp(scpConfiguration(),
			[&seen](std::unique_ptr<DcmDataset>) { seen.push_back(VT::socketsOnPort(kScpPort, true)); });
		ASSERT_TRUE(scp.isListening());
		int rc = 0;
		std::string const out = runCommand("storescu -d -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " +
				std::to_string(kScpPort) + " " + shellQuote(VT::pydicomFile("CT_small.dcm")) + " 2>&1",
			&rc);
		EXPECT_EQ(rc, 0) << out;
		EXPECT_NE(out.find("Their Max PDU Receive Size:  " + std::to_string(ASC_MAXIMUMPDUSIZE)), std::string::npos)
			<< out;
	}
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].count, 1u);
	EXPECT_EQ(seen[0].withoutDelay, 1u);
}

TEST(StorageScp, WithoutCallbackAnswersSuccessAndAfterAbortRefuses)
{
	TempDirScope tmp(VT::scratchDir("scp"));
	std::string const ct = VT::pydicomFile("CT_small.dcm");
	std::atomic<bool> abort{false};
	AdvancedDicomSCP scp(scpConfiguration(), {});
	scp.setAbortFlag(&abort);
	int rc = 0;
	std::string out = storescu("ORTHANC", "VXLDCMCLIENT", ct, &rc);
	EXPECT_EQ(rc, 0) << out;
	abort = true;
	out = storescu("ORTHANC", "VXLDCMCLIENT", ct, &rc);
	EXPECT_NE(rc, 0) << out;
}

TEST(StorageScp, ConfiguredAssociationFileDecidesWhatIsAccepted)
{
	TempDirScope tmp(VT::scratchDir("scp"));
	std::string const cfgPath = tmp.dir + "/mronly.cfg";
	std::ofstream(cfgPath)
		<< "[[TransferSyntaxes]]\n[Uncompressed]\nTransferSyntax1 = LittleEndianImplicit\n"
		   "TransferSyntax2 = LocalEndianExplicit\n"
		   "[[PresentationContexts]]\n[MROnly]\nPresentationContext1 = MRImageStorage\\Uncompressed\n"
		   "[[Profiles]]\n[default]\nPresentationContexts = MROnly\n";
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3, Dicom::AnonymizationProfile::None, cfgPath);
	int received = 0;
	{
		AdvancedDicomSCP scp(
			DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC"), [&](std::unique_ptr<DcmDataset>) { ++received; });
		int rc = 0;
		std::string out = storescu("ORTHANC", "VXLDCMCLIENT", VT::pydicomFile("MR_small.dcm"), &rc);
		EXPECT_EQ(rc, 0) << out;
		out = storescu("ORTHANC", "VXLDCMCLIENT", VT::pydicomFile("CT_small.dcm"), &rc);
		EXPECT_NE(rc, 0) << out;
	}
	EXPECT_EQ(received, 1);
	// A configured file that loads means no default file is written.
	EXPECT_FALSE(
		std::ifstream(tmp.dir + "/Vexaluma-" + std::to_string(::geteuid()) + "/defaultAssociation.cfg").good());
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
}

TEST(AssociationFile, FolderMadeForOneScpGoesWithIt)
{
	// The user's usual folder is taken by a plain file: each SCP makes a folder of its own for its file.
	TempDirScope tmp(VT::scratchDir("assoc-own"));
	std::ofstream(tmp.dir + "/Vexaluma-" + std::to_string(::geteuid())) << "not a folder";
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	auto const folders = [&] {
		return runCommand("cd " + shellQuote(tmp.dir) + " && ls -d Vexaluma-?????? 2>/dev/null");
	};
	for (int i = 0; i < 2; ++i)
	{
		AdvancedDicomSCP scp(scpConfiguration(), {});
		EXPECT_TRUE(scp.isListening());
		std::string const path = scp.createDefaultAssociationConfigFile();
		EXPECT_EQ(path.rfind(tmp.dir + "/Vexaluma-", 0), 0u) << path;
		EXPECT_NE(folders(), "");
	}
	EXPECT_EQ(folders(), "");
}

TEST(StorageScp, RefusesInstancesAndCallersTheRetrievalDidNotAskFor)
{
	TempDirScope tmp(VT::scratchDir("scp"));
	std::string const dir = VT::scratchDir("scp-foreign");
	auto const series = VT::makeCtSeries(2, "ASKED");
	// Same study, another series; and another study altogether.
	std::string const otherSeries = dir + "/other-series.dcm";
	std::string const otherStudy = dir + "/other-study.dcm";
	int rc = 0;
	runCommand("cp " + shellQuote(series[1]) + " " + shellQuote(otherSeries) + " && dcmodify -nb -gse -gin " +
			shellQuote(otherSeries) + " && cp " + shellQuote(series[1]) + " " + shellQuote(otherStudy) +
			" && dcmodify -nb -gst -gse -gin " + shellQuote(otherStudy),
		&rc);
	ASSERT_EQ(rc, 0);
	auto const asked = VT::loadDataset(series[0]);
	DcmDataset identifier;
	identifier.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
	identifier.putAndInsertString(DCM_StudyInstanceUID, VT::attribute(*asked, 0x0020, 0x000D).c_str());
	identifier.putAndInsertString(DCM_SeriesInstanceUID, VT::attribute(*asked, 0x0020, 0x000E).c_str());

	// The PACS named by its address: only instances of the asked series are taken from it, and nothing from
	// another address (loopback connections come from 127.0.0.1, so a PACS at 127.0.0.2 is "elsewhere").
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	std::mutex mutex;
	std::vector<std::string> received;
	std::vector<std::string> refusals;
	for (char const* pacsHost : {"127.0.0.1", "127.0.0.2"})
	{
		AdvancedDicomSCP scp(DicomPacsConfiguration(pacsHost, 14242, "ORTHANC"), [&](std::unique_ptr<DcmDataset> ds) {
			std::lock_guard<std::mutex> lock(mutex);
			received.push_back(VT::attribute(*ds, 0x0008, 0x0018));
		});
		scp.setExpectedInstances(identifier);
		scp.setRefusalCallback([&](std::string const& reason) {
			std::lock_guard<std::mutex> lock(mutex);
			refusals.push_back(reason);
		});
		ASSERT_TRUE(scp.isListening());
		for (auto const& file : std::string(pacsHost) == "127.0.0.1"
				? std::vector<std::string>{series[0], otherSeries, otherStudy}
				: std::vector<std::string>{series[1]})
			runCommand("storescu -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " + std::to_string(kScpPort) + " " +
				shellQuote(file) + " 2>&1");
	}
	EXPECT_EQ(received, std::vector<std::string>{VT::attribute(*asked, 0x0008, 0x0018)});
	ASSERT_EQ(refusals.size(), 3u) << ::testing::PrintToString(refusals);
	EXPECT_NE(refusals[0].find("SeriesInstanceUID"), std::string::npos) << refusals[0];
	EXPECT_NE(refusals[1].find("StudyInstanceUID"), std::string::npos) << refusals[1];
	EXPECT_EQ(refusals[2], "Refused an association from 127.0.0.1: the PACS is at 127.0.0.2.");
}

TEST(StorageScp, DestroyedWhileAPeerStillSendsCutsTheReceiveAndNeverCallsBack)
{
	// A peer that goes on sending after the retrieval ended (a cancel, a failed move), here slowed to a drip
	// in the middle of a large C-STORE: the SCP must go within its grace time, and the dataset callback,
	// which goes with it, must never be called afterwards.
	constexpr int kRelayPort = 14301;
	TempDirScope tmp(VT::scratchDir("scp"));
	std::string const large = VT::writeLargeCt(VT::scratchDir("scp-large"), 1024); // 2 MB of pixels
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 1);
	auto calls = std::make_shared<std::atomic<int>>(0);
	std::string const owner(200, 'x'); // a capture too large to live inside the function object
	auto scp = std::make_unique<AdvancedDicomSCP>(DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC"),
		[calls, owner](std::unique_ptr<DcmDataset>) { *calls += owner.size() > 0 ? 1 : 0; });
	ASSERT_TRUE(scp->isListening());
	{
		// The drip ends well after the SCP's grace time (7 s at a 1 s connection time-out).
		VT::DripRelay relay(kRelayPort, kScpPort, 256 << 10, std::chrono::milliseconds(20), std::chrono::seconds(12));
		std::thread sender([&large] {
			runCommand("timeout 40 storescu -to 30 -ta 30 -td 30 -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " +
				std::to_string(kRelayPort) + " " + shellQuote(large) + " >/dev/null 2>&1");
		});
		auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (relay.forwarded() < (256u << 10) && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		ASSERT_GE(relay.forwarded(), 256u << 10);

		auto const start = std::chrono::steady_clock::now();
		scp.reset();
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
		sender.join();
	}
	EXPECT_EQ(calls->load(), 0);
}

TEST(StorageScp, AnAssociationRequestThatArrivesInPiecesIsServedWhole)
{
	// The request reaches the SCP a byte at a time for its first part, through a relay, and the rest at once:
	// read ahead in pieces, it must reach the toolkit whole, and what follows it (the C-STORE) unchanged.
	constexpr int kRelayPort = 14302;
	TempDirScope tmp(VT::scratchDir("scp"));
	std::vector<std::string> received;
	{
		AdvancedDicomSCP scp(scpConfiguration(),
			[&](std::unique_ptr<DcmDataset> ds) { received.push_back(VT::attribute(*ds, 0x0008, 0x0018)); });
		ASSERT_TRUE(scp.isListening());
		VT::DripRelay relay(kRelayPort, kScpPort, 3, std::chrono::milliseconds(2), std::chrono::milliseconds(100));
		int rc = 0;
		std::string const out = runCommand("storescu -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " +
				std::to_string(kRelayPort) + " " + shellQuote(VT::pydicomFile("CT_small.dcm")) + " 2>&1",
			&rc);
		EXPECT_EQ(rc, 0) << out;
	}
	auto const ct = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	EXPECT_EQ(received, std::vector<std::string>{VT::attribute(*ct, 0x0008, 0x0018)});
}
