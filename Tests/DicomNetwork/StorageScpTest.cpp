// The storage SCP of a retrieval and its built-in association configuration, driven by DCMTK's tools.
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

#include <fstream>
#include <sstream>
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
	ASSERT_EQ(lines.size(), 164u);
	EXPECT_EQ(lines[0], "# " + std::string(76, '='));
	EXPECT_EQ(lines[4], "TransferSyntax1  = LocalEndianExplicit");
	EXPECT_EQ(lines[15], "TransferSyntax1 = JPEG2000LosslessOnly");
	EXPECT_EQ(lines[29], "PresentationContext1   = VerificationSOPClass\\Uncompressed");
	EXPECT_EQ(lines[34], "PresentationContext2   = BreastTomosynthesisImageStorage\\AnyTransferSyntax");
	EXPECT_EQ(lines[157], "PresentationContext119 = DRAFT_WaveformStorage\\UncompressedOrZlib");
	EXPECT_EQ(lines[163], "PresentationContexts = GenericStorageSCP");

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
