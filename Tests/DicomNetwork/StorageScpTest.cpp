// The storage SCP of a retrieval and its built-in association configuration, driven by DCMTK's tools.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomInstanceArrivals.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>
#include <Common/NestedData.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/dcmnet/scu.h>

#include <VexalumaFramework/Config/GlobalSettings.h>

#include <fmt/format.h>

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iostream>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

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

/// Runs a test body with TMPDIR pointing at a scratch folder (where the SCP keeps its first copies).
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

/// The process's limit of open descriptors, put back when this goes.
struct DescriptorLimit
{
	DescriptorLimit() { valid = ::getrlimit(RLIMIT_NOFILE, &original) == 0; }
	~DescriptorLimit()
	{
		if (valid)
			::setrlimit(RLIMIT_NOFILE, &original);
	}
	/// Lowers the soft limit to `soft` descriptors.
	bool lower(rlim_t soft) const
	{
		rlimit lowered = original;
		lowered.rlim_cur = soft;
		return valid && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
	}
	rlimit original{};
	bool valid = false;
};

constexpr char const* kManyFramesUid = "1.2.826.0.1.3680043.2.1143.7.52.5";

/// A grayscale instance of `frames` frames of 16-bit samples (a ramp with some noise, so that a lossless coder
/// has work), in `syntax`; `changed` flips one sample of the last frame.
std::unique_ptr<DcmDataset> manyFrames(int frames, E_TransferSyntax syntax, bool changed = false)
{
	Uint16 const rows = 256;
	Uint16 const columns = 256;
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, kManyFramesUid);
	dataset->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.7.52.1");
	dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.7.52.2");
	dataset->putAndInsertString(DCM_Modality, "OT");
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertUint16(DCM_Rows, rows);
	dataset->putAndInsertUint16(DCM_Columns, columns);
	dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
	dataset->putAndInsertUint16(DCM_BitsStored, 12);
	dataset->putAndInsertUint16(DCM_HighBit, 11);
	dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	std::vector<Uint16> samples(std::size_t(frames) * rows * columns);
	std::uint32_t noise = 12345;
	for (std::size_t i = 0; i < samples.size(); ++i)
	{
		noise = noise * 1103515245u + 12345u;
		samples[i] = Uint16(((i % columns) * 8 + (i / columns % rows) * 4 + (noise >> 28)) & 0x0FFF);
	}
	if (changed)
		samples.back() ^= 1;
	dataset->putAndInsertUint16Array(DCM_PixelData, samples.data(), static_cast<unsigned long>(samples.size()));
	if (DcmXfer(syntax).isEncapsulated())
	{
		EXPECT_TRUE(dataset->chooseRepresentation(syntax, nullptr).good());
		dataset->removeAllButCurrentRepresentations();
	}
	return dataset;
}

/// A second copy of a lossless many-frame instance (made by manyFrames in JPEG 2000): how it is encoded, and
/// whether one sample differs.
struct SecondCopy
{
	char const* name;
	E_TransferSyntax syntax;
	bool changed;
};
constexpr SecondCopy kSecondCopies[] = {
	{"the same copy again", EXS_JPEG2000LosslessOnly, false},
	{"the same values uncompressed", EXS_LittleEndianExplicit, false},
	{"one sample changed", EXS_JPEG2000LosslessOnly, true},
};

/// Runs `body` once for each kind of second copy, with a scratch folder of its own (TMPDIR points at it), a
/// first copy of `frames` frames in JPEG 2000 and the second, both with the syntax their pixel data is in as
/// their original one.
template <typename Body>
void forEachSecondCopy(int frames, Body body)
{
	Dicom::registerCodecs();
	TempDirScope tmp(VT::scratchDir("scp"));
	auto const first = manyFrames(frames, EXS_JPEG2000LosslessOnly);
	first->updateOriginalXfer();
	for (auto const& c : kSecondCopies)
	{
		SCOPED_TRACE(c.name);
		auto const second = manyFrames(frames, c.syntax, c.changed);
		second->updateOriginalXfer();
		DcmDataset firstCopy(*first);
		body(c, firstCopy, *second, tmp.dir);
	}
}

/// What the comparison of a second copy with the first found: the instance as a conflict when one sample
/// changed, else nothing.
void expectComparedAs(SecondCopy const& c, std::vector<std::string> const& conflicts)
{
	if (c.changed)
	{
		EXPECT_EQ(conflicts, std::vector<std::string>{kManyFramesUid});
	}
	else
	{
		EXPECT_TRUE(conflicts.empty()) << ::testing::PrintToString(conflicts);
	}
}

/// Sends `dataset` to the SCP as its PACS, offering only `syntax`: the C-STORE status (-1 without an
/// association).
int storeIn(DcmDataset& dataset, E_TransferSyntax syntax)
{
	OFList<OFString> syntaxes;
	syntaxes.push_back(DcmXfer(syntax).getXferID());
	dataset.updateOriginalXfer(); // made in memory: the syntax its pixel data is in
	DcmSCU scu;
	scu.setAETitle("ORTHANC");
	scu.setPeerAETitle("VXLDCMCLIENT");
	scu.setPeerHostName("127.0.0.1");
	scu.setPeerPort(static_cast<Uint16>(kScpPort));
	scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	scu.setDIMSETimeout(120);
	scu.setACSETimeout(30);
	scu.addPresentationContext(UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, syntaxes);
	if (scu.initNetwork().bad() || scu.negotiateAssociation().bad())
		return -1;
	Uint16 status = 0;
	int const result = scu.sendSTORERequest(0, "", &dataset, status).good() ? int(status) : -1;
	scu.releaseAssociation();
	return result;
}

} // namespace

TEST(AssociationFile, BuiltInConfigurationTakesImagesInAnySyntaxWeKnowAndOtherClassesUncompressedOrDeflated)
{
	TempDirScope tmp(VT::scratchDir("assoc"));
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	struct Offer
	{
		char const* sopClass;
		E_TransferSyntax syntax;
		bool accepted;
	};
	bool const little = gLocalByteOrder == EBO_LittleEndian;
	Offer const offers[] = {
		{UID_VerificationSOPClass, EXS_LittleEndianImplicit, true},
		{UID_VerificationSOPClass, EXS_JPEG2000LosslessOnly, false},
		{UID_CTImageStorage, EXS_JPEG2000LosslessOnly, true},
		{UID_CTImageStorage, little ? EXS_BigEndianExplicit : EXS_LittleEndianExplicit, true},
		{UID_CTImageStorage, EXS_JPEGProcess1, false},
		// The legacy converted enhanced classes load like the enhanced ones, so a retrieval takes them too.
		{UID_LegacyConvertedEnhancedCTImageStorage, EXS_JPEG2000LosslessOnly, true},
		// Label map segmentations are images of a class newer than the toolkit's names: taken by their UID.
		{"1.2.840.10008.5.1.4.1.1.66.7", EXS_JPEG2000LosslessOnly, true},
		{UID_RETIRED_UltrasoundImageStorage, EXS_JPEG2000LosslessOnly, true},
		{UID_RTStructureSetStorage, EXS_DeflatedLittleEndianExplicit, true},
		{UID_RTStructureSetStorage, EXS_JPEG2000LosslessOnly, false},
		{UID_DRAFT_SRTextStorage, EXS_LittleEndianImplicit, true},
		{UID_FINDModalityWorklistInformationModel, EXS_LittleEndianImplicit, false},
	};
	AdvancedDicomSCP scp(scpConfiguration(), {});
	ASSERT_TRUE(scp.isListening());
	DcmSCU scu;
	scu.setAETitle("ORTHANC");
	scu.setPeerAETitle("VXLDCMCLIENT");
	scu.setPeerHostName("127.0.0.1");
	scu.setPeerPort(static_cast<Uint16>(kScpPort));
	scu.setACSETimeout(30);
	for (Offer const& offer : offers)
	{
		OFList<OFString> syntaxes;
		syntaxes.push_back(DcmXfer(offer.syntax).getXferID());
		ASSERT_TRUE(scu.addPresentationContext(offer.sopClass, syntaxes).good());
	}
	ASSERT_TRUE(scu.initNetwork().good());
	ASSERT_TRUE(scu.negotiateAssociation().good());
	for (Offer const& offer : offers)
	{
		SCOPED_TRACE(std::string(dcmFindNameOfUID(offer.sopClass, offer.sopClass)) + " in " +
			DcmXfer(offer.syntax).getXferName());
		EXPECT_EQ(scu.findPresentationContextID(offer.sopClass, DcmXfer(offer.syntax).getXferID()) != 0,
			offer.accepted);
	}
	scu.releaseAssociation();
}

TEST(AssociationFile, NoNameIsWrittenRenamedOverOrRemovedWhateverTheTemporaryFolder)
{
	// The working folder holds a file of the name the toolkit's sample configuration has; the temporary folder is
	// a usable one, missing, a plain file, or one that refuses writes even to root. The SCP listens, takes an
	// instance, and goes: the user's file is as it was, and nothing new is left in either folder.
	std::string const ct = VT::pydicomFile("CT_small.dcm");
	std::string const base = VT::scratchDir("assoc-edges");
	std::string const work = base + "/work";
	std::string const usable = base + "/tmp";
	std::string const immutable = base + "/immutable";
	for (std::string const& folder : {work, usable, immutable})
		::mkdir(folder.c_str(), 0700);
	std::ofstream(work + "/defaultAssociation.cfg") << "# the user's own\n";
	std::ofstream(base + "/file") << "x";
	struct Unfreeze
	{
		std::string folder;
		~Unfreeze() { runCommand("chattr -i " + shellQuote(folder) + " 2>/dev/null"); }
	} const unfreeze{immutable};
	bool const madeImmutable =
		runCommand("chattr +i " + shellQuote(immutable) + " 2>&1 && touch " + shellQuote(immutable + "/probe") +
			" 2>/dev/null; test ! -e " + shellQuote(immutable + "/probe") + " && echo yes") == "yes\n";
	struct Case
	{
		char const* name;
		std::string tmpdir;
	};
	std::vector<Case> cases{{"a usable folder", usable}, {"a missing folder", base + "/missing"},
		{"a plain file", base + "/file"}};
	if (madeImmutable)
		cases.push_back({"an immutable folder", immutable});
	else
		std::cout << "[ SKIPPED  ] an immutable folder: chattr +i does not refuse writes here\n";
	char cwd[PATH_MAX];
	ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
	ASSERT_EQ(::chdir(work.c_str()), 0);
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempDirScope tmp(c.tmpdir);
		VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
		std::atomic<int> received{0};
		{
			AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset>) { ++received; });
			ASSERT_TRUE(scp.isListening());
			int rc = 0;
			std::string const out = storescu("ORTHANC", "VXLDCMCLIENT", ct, &rc);
			EXPECT_EQ(rc, 0) << out;
		}
		EXPECT_EQ(received.load(), 1);
		EXPECT_EQ(readLines(work + "/defaultAssociation.cfg"), std::vector<std::string>{"# the user's own"});
		EXPECT_EQ(runCommand("ls -A " + shellQuote(work)), "defaultAssociation.cfg\n");
		EXPECT_EQ(runCommand("ls -A " + shellQuote(usable)), "");
	}
	ASSERT_EQ(::chdir(cwd), 0);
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
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
}

TEST(StorageScp, AStopRightAfterTheStartWakesTheListenerAtOnce)
{
	// A retrieval that the PACS refuses straight away stops its SCP as soon as it has started. The stop wakes
	// the listener; one that missed it would leave the listener to see the stop at its own poll, a second later.
	// Ten SCPs stopped right after their start therefore take far less than ten seconds, even on a busy machine,
	// and a stop's own wake-up is never recorded as a refused peer.
	constexpr int kScps = 10;
	VT::setClientSettings("VXLDCMCLIENT", kScpPort, 3);
	std::vector<std::string> refusals;
	std::chrono::steady_clock::duration stopping{};
	for (int i = 0; i < kScps; ++i)
	{
		auto scp = std::make_unique<AdvancedDicomSCP>(scpConfiguration(), AdvancedDicomSCP::DatasetCallback{});
		ASSERT_TRUE(scp->isListening());
		scp->setRefusalCallback([&](std::string const& reason) { refusals.push_back(reason); });
		auto const start = std::chrono::steady_clock::now();
		scp.reset();
		stopping += std::chrono::steady_clock::now() - start;
	}
	auto const milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(stopping).count();
	EXPECT_LT(milliseconds, kScps * 1000 / 3) << "milliseconds for " << kScps << " stops";
	EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);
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

		// Gone before the peer stops dripping (12 s after the relay began): the SCP did not wait for it. The grace
		// time is 7 s; the rest is room for a loaded machine under the sanitizers.
		auto const start = std::chrono::steady_clock::now();
		scp.reset();
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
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

namespace {

/// The records of an SCP's refusal callback, with a bounded wait for the next one.
struct Refusals
{
	void add(std::string const& reason)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			reasons.push_back(reason);
		}
		changed.notify_all();
	}
	/// Waits until there are `count` records, at most `bound`; the records then.
	std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds bound)
	{
		std::unique_lock<std::mutex> lock(mutex);
		changed.wait_for(lock, bound, [&] { return reasons.size() >= count; });
		return reasons;
	}
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> reasons;
};

bool contains(std::string const& text, std::string const& part)
{
	return text.find(part) != std::string::npos;
}

/// A C-STORE data set in Explicit VR Little Endian that starts well (SOP Class and Instance UIDs) and then
/// goes wrong as `tail` says.
std::vector<unsigned char> dataSetWith(std::vector<unsigned char> const& tail)
{
	std::vector<unsigned char> data;
	auto element = [&data](unsigned short group, unsigned short element, char const* vr, std::string value) {
		if (value.size() % 2 != 0)
			value.push_back('\0');
		data.insert(data.end(),
			{static_cast<unsigned char>(group), static_cast<unsigned char>(group >> 8),
				static_cast<unsigned char>(element), static_cast<unsigned char>(element >> 8),
				static_cast<unsigned char>(vr[0]), static_cast<unsigned char>(vr[1]),
				static_cast<unsigned char>(value.size()), static_cast<unsigned char>(value.size() >> 8)});
		data.insert(data.end(), value.begin(), value.end());
	};
	element(0x0008, 0x0016, "UI", UID_CTImageStorage);
	element(0x0008, 0x0018, "UI", "1.2.3.4.5.6.7");
	data.insert(data.end(), tail.begin(), tail.end());
	return data;
}

} // namespace

TEST(StorageScp, EveryPeerItRefusesIsAnsweredAtOnceRecordedAndClosed)
{
	// Each intruder keeps its end open after its answer, as a peer that does not care would: none of them may
	// hold the listener, so the PACS's store that follows them all goes through, and the SCP stops at once.
	TempDirScope tmp(VT::scratchDir("scp"));
	DicomPacsConfiguration const configuration = scpConfiguration(); // the PACS: ORTHANC at 127.0.0.1
	auto const cases = VT::intruders("VXLDCMCLIENT", "ORTHANC", "127.0.0.1");
	Refusals refusals;
	std::vector<std::string> received;
	std::vector<std::unique_ptr<VT::RawPeer>> intruders;
	auto scp = std::make_unique<AdvancedDicomSCP>(
		configuration, [&](std::unique_ptr<DcmDataset> ds) { received.push_back(VT::attribute(*ds, 0x0008, 0x0018)); });
	scp->setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
	ASSERT_TRUE(scp->isListening());
	constexpr auto kAtOnce = std::chrono::milliseconds(1500);
	constexpr auto kBound = std::chrono::seconds(2); // for an association request, at a 3 s connection time-out
	for (std::size_t i = 0; i < cases.size(); ++i)
	{
		VT::Intruder const& c = cases[i];
		SCOPED_TRACE(c.name);
		intruders.push_back(std::make_unique<VT::RawPeer>(kScpPort, c.from));
		VT::RawPeer& intruder = *intruders.back();
		auto const sent = std::chrono::steady_clock::now();
		ASSERT_TRUE(intruder.send(c.bytes));
		auto const answer = intruder.receive(c.waitsForTheBound ? kBound + kAtOnce : kAtOnce);
		EXPECT_EQ(answer.type, c.answer) << (answer.closed ? "closed without an answer" : "no answer in time");
		ASSERT_EQ(answer.body.size(), answer.type == 0 ? 0u : 4u);
		if (answer.type != 0)
		{
			EXPECT_EQ(answer.body[3], c.reason);
		}
		if (c.waitsForTheBound)
		{
			EXPECT_GE(std::chrono::steady_clock::now() - sent, kBound - std::chrono::milliseconds(100));
		}
		EXPECT_TRUE(intruder.closedWithin(kAtOnce)) << "the SCP keeps the connection open";
		auto const records = refusals.waitFor(i + 1, kAtOnce);
		ASSERT_EQ(records.size(), i + 1) << ::testing::PrintToString(records);
		EXPECT_EQ(records.back(), c.record);
	}
	// Every intruder still has its end open: the PACS is served all the same, at once.
	int rc = 0;
	std::string const out = runCommand("storescu -ta 5 -td 5 -aet ORTHANC -aec VXLDCMCLIENT 127.0.0.1 " +
			std::to_string(kScpPort) + " " + shellQuote(VT::pydicomFile("CT_small.dcm")) + " 2>&1",
		&rc);
	EXPECT_EQ(rc, 0) << out;
	// And nothing holds the stop: it does not wait for its grace time (11 s here).
	auto const stopping = std::chrono::steady_clock::now();
	scp.reset();
	EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
	EXPECT_EQ(received.size(), 1u); // read once the listener that wrote it is joined
	EXPECT_EQ(refusals.waitFor(0, {}).size(), cases.size());
}

TEST(StorageScp, ADataSetThatCannotBeReadAbortsItsAssociationAtOnceWithTheCause)
{
	// A C-STORE whose data set the toolkit cannot parse: the sender must not wait for its response time-out
	// (nor the retrieval with it), and the record says which instance and why. The SCP serves the next
	// association as usual.
	TempDirScope tmp(VT::scratchDir("scp"));
	struct Case
	{
		char const* name;
		std::vector<unsigned char> dataSet;
		std::string why; // in the record
	};
	auto nested = [](std::size_t depth, VT::Nesting nesting) {
		std::string const bytes = VT::nestedDataset(depth, nesting, "1.2.3.4.5.6.7");
		return std::vector<unsigned char>(bytes.begin(), bytes.end());
	};
	std::string const tooDeep = "nested deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels";
	Case const cases[] = {
		// (0010,0010) PN, 200 bytes long, with 4 bytes left in the data set.
		{"a value longer than the data set",
			dataSetWith({0x10, 0x00, 0x10, 0x00, 'P', 'N', 200, 0, 'A', 'B', 'C', 'D'}), ""},
		// A sequence item that is no item.
		{"a sequence whose item is no item",
			dataSetWith({0x08, 0x00, 0x15, 0x11, 'S', 'Q', 0, 0, 0xff, 0xff, 0xff, 0xff, 0x08, 0x00, 0x00, 0x01, 0x10,
				0x00, 0x00, 0x00}),
			""},
		// The toolkit's reader would recurse once per level, parsing while it receives.
		{"sequences nested 7,000 levels deep", nested(7000, VT::Nesting::ExplicitUndefined), tooDeep},
		{"sequences of defined length nested 10,000 levels deep", nested(10000, VT::Nesting::ExplicitDefined), tooDeep},
		{"private UN sequences nested one level too deep", nested(Dicom::maxSequenceDepth + 1, VT::Nesting::PrivateUn),
			tooDeep},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Refusals refusals;
		int callbacks = 0;
		{
			AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset>) { ++callbacks; });
			scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
			ASSERT_TRUE(scp.isListening());
			VT::RawPeer peer(kScpPort);
			ASSERT_TRUE(peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC")));
			auto const accepted = peer.receive(std::chrono::seconds(5));
			ASSERT_EQ(accepted.type, 0x02);
			ASSERT_EQ(VT::acceptedSyntax(accepted.body, 3), UID_LittleEndianExplicitTransferSyntax);
			ASSERT_TRUE(
				peer.send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.7", 1))));
			// In PDUs of 16 KiB, as a PACS sends a large data set.
			for (std::size_t at = 0; at < c.dataSet.size(); at += 16384)
			{
				std::size_t const end = std::min(c.dataSet.size(), at + 16384);
				ASSERT_TRUE(peer.send(VT::dataPdu(3, false, end == c.dataSet.size(),
					std::vector<unsigned char>(
						c.dataSet.begin() + std::ptrdiff_t(at), c.dataSet.begin() + std::ptrdiff_t(end)))));
			}
			auto const answer = peer.receive(std::chrono::seconds(2));
			EXPECT_EQ(answer.type, 0x07) << (answer.closed ? "closed without an answer" : "no answer in time");
			auto const records = refusals.waitFor(1, std::chrono::seconds(1));
			ASSERT_EQ(records.size(), 1u);
			EXPECT_EQ(
				records[0].rfind("Could not read the data set of the C-STORE of SOP instance '1.2.3.4.5.6.7' (", 0), 0u)
				<< records[0];
			EXPECT_TRUE(contains(records[0], c.why)) << records[0];
			EXPECT_TRUE(contains(records[0], "); the association was aborted.")) << records[0];
			EXPECT_EQ(scp.refusedInstances(), 1u);
			int rc = 0;
			std::string const out = storescu("ORTHANC", "VXLDCMCLIENT", VT::pydicomFile("CT_small.dcm"), &rc);
			EXPECT_EQ(rc, 0) << out;
		}
		EXPECT_EQ(callbacks, 1);
	}
}

TEST(StorageScp, APeerSilentInTheMiddleOfAPduIsCutAtTheResponseTimeOut)
{
	// The toolkit reads the rest of a PDU whose header arrived without a time-out of its own. A C-STORE whose last
	// PDU claims 1,000 bytes more than it brings, and a peer that then says nothing, ends its association at the
	// response time-out (1 s here; the allowance is for a loaded machine), with a record; a command cut short the
	// same way too. The SCP serves the next association.
	TempDirScope tmp(VT::scratchDir("scp"));
	DicomPacsConfiguration configuration = scpConfiguration();
	configuration.connectionTimeout = 1;
	configuration.responseTimeout = 1;
	std::string const dataSet = VT::nestedDataset(3, VT::Nesting::ExplicitUndefined, "1.2.3.4.5.6.8");
	auto const claimingMore = [](std::vector<unsigned char> pdu) {
		// The PDU's length (big endian, at 2) and its one PDV's (at 6).
		for (std::size_t at : {std::size_t(2), std::size_t(6)})
		{
			std::uint32_t length = std::uint32_t(pdu[at]) << 24 | std::uint32_t(pdu[at + 1]) << 16 |
				std::uint32_t(pdu[at + 2]) << 8 | pdu[at + 3];
			length += 1000;
			for (int i = 0; i < 4; ++i)
				pdu[at + std::size_t(i)] = static_cast<unsigned char>(length >> (8 * (3 - i)));
		}
		return pdu;
	};
	for (bool const command : {false, true})
	{
		SCOPED_TRACE(command ? "the command set cut short" : "the data set cut short");
		VT::LogCapture log;
		int callbacks = 0;
		{
			AdvancedDicomSCP scp(configuration, [&](std::unique_ptr<DcmDataset>) { ++callbacks; });
			ASSERT_TRUE(scp.isListening());
			VT::RawPeer peer(kScpPort);
			ASSERT_TRUE(peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC")));
			ASSERT_EQ(peer.receive(std::chrono::seconds(5)).type, 0x02);
			std::vector<unsigned char> const store = VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.8", 1);
			if (command)
				ASSERT_TRUE(peer.send(claimingMore(VT::dataPdu(3, true, true, store))));
			else
			{
				ASSERT_TRUE(peer.send(VT::dataPdu(3, true, true, store)));
				ASSERT_TRUE(peer.send(claimingMore(
					VT::dataPdu(3, false, true, std::vector<unsigned char>(dataSet.begin(), dataSet.end())))));
			}
			EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(15)));
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "sent nothing for 1000 ms"), 1u);
			int rc = 0;
			std::string const out = storescu("ORTHANC", "VXLDCMCLIENT", VT::pydicomFile("CT_small.dcm"), &rc);
			EXPECT_EQ(rc, 0) << out;
		}
		EXPECT_EQ(callbacks, 1);
	}
}

TEST(StorageScp, ACommandNestedTooDeepClosesItsConnectionWithARecordAndTheNextAssociationIsServed)
{
	// The toolkit parses a command set while it receives it: a command with sequences nested 7,000 levels deep
	// must not reach it. The association ends, a record names the peer, and the SCP goes on.
	TempDirScope tmp(VT::scratchDir("scp"));
	VT::LogCapture log;
	std::vector<unsigned char> command = VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.9", 1);
	std::string const nested = VT::nestedDataset(7000, VT::Nesting::ImplicitUndefined);
	command.insert(command.end(), nested.begin(), nested.end());
	int callbacks = 0;
	{
		AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset>) { ++callbacks; });
		ASSERT_TRUE(scp.isListening());
		VT::RawPeer peer(kScpPort);
		ASSERT_TRUE(peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC")));
		ASSERT_EQ(peer.receive(std::chrono::seconds(5)).type, 0x02);
		for (std::size_t at = 0; at < command.size(); at += 16384)
		{
			std::size_t const end = std::min(command.size(), at + 16384);
			if (!peer.send(VT::dataPdu(3, true, end == command.size(),
					std::vector<unsigned char>(
						command.begin() + std::ptrdiff_t(at), command.begin() + std::ptrdiff_t(end)))))
				break; // the SCP closed the connection already
		}
		EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(5)));
		int rc = 0;
		std::string const out = storescu("ORTHANC", "VXLDCMCLIENT", VT::pydicomFile("CT_small.dcm"), &rc);
		EXPECT_EQ(rc, 0) << out;
	}
	EXPECT_EQ(callbacks, 1);
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS",
				  "nests sequences deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels"),
		1u);
}

TEST(StorageScp, ADataSetNestedUpToTheBoundArrivesWhole)
{
	// Received whole before it is parsed, in every encoding the toolkit can be sent, and handed over with its
	// innermost item.
	TempDirScope tmp(VT::scratchDir("scp"));
	struct Case
	{
		VT::Nesting nesting;
		char const* syntax;
	};
	Case const cases[] = {
		{VT::Nesting::ExplicitUndefined, UID_LittleEndianExplicitTransferSyntax},
		{VT::Nesting::ExplicitDefined, UID_LittleEndianExplicitTransferSyntax},
		{VT::Nesting::PrivateUn, UID_LittleEndianExplicitTransferSyntax},
		{VT::Nesting::ImplicitUndefined, UID_LittleEndianImplicitTransferSyntax},
		{VT::Nesting::Deflated, UID_DeflatedExplicitVRLittleEndianTransferSyntax},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(VT::nestingName(c.nesting));
		std::vector<std::string> leaves;
		{
			AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset> dataset) {
				OFString leaf;
				dataset->findAndGetOFString(DCM_CodeValue, leaf, 0, OFTrue);
				leaves.emplace_back(leaf.c_str());
			});
			ASSERT_TRUE(scp.isListening());
			VT::RawPeer peer(kScpPort);
			ASSERT_TRUE(peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC", c.syntax)));
			auto const accepted = peer.receive(std::chrono::seconds(5));
			ASSERT_EQ(accepted.type, 0x02);
			ASSERT_EQ(VT::acceptedSyntax(accepted.body, 3), c.syntax);
			std::string bytes = VT::nestedDataset(Dicom::maxSequenceDepth, c.nesting, "1.2.3.4.5.6.8");
			if (c.nesting == VT::Nesting::Deflated)
			{
				bytes = VT::nested_detail::deflate(bytes);
				if (bytes.size() % 2 != 0)
					bytes.push_back('\0'); // a deflated data set is padded to even length
			}
			ASSERT_TRUE(
				peer.send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.8", 1))));
			ASSERT_TRUE(peer.send(VT::dataPdu(3, false, true, std::vector<unsigned char>(bytes.begin(), bytes.end()))));
			auto const answer = peer.receive(std::chrono::seconds(5));
			EXPECT_EQ(answer.type, 0x04) << (answer.closed ? "closed without an answer" : "no answer in time");
			EXPECT_EQ(scp.refusedInstances(), 0u);
		}
		EXPECT_EQ(leaves, std::vector<std::string>{"AB"});
	}
}

TEST(StorageScp, ADataSetWithAnElementOfAnInternalVrIsRefusedPastTheBoundAndArrivesWithin)
{
	// "px" on any element and "ox" on Pixel Data, of undefined length, are pixel data to the toolkit, which passes over
	// their fragments: the sequences after them, nested past the bound, abort the association with the record in
	// either byte order; nested a few levels, the instance arrives.
	TempDirScope tmp(VT::scratchDir("scp"));
	std::string const tooDeep = "nested deeper than " + std::to_string(Dicom::maxSequenceDepth) + " levels";
	for (bool big : {false, true})
		for (VT::InternalVr way : VT::everyInternalVr())
			for (std::size_t depth : {std::size_t(10), std::size_t(100), std::size_t(600), std::size_t(20000)})
			{
				SCOPED_TRACE(std::string(VT::internalVrName(way)) + (big ? ", big endian, " : ", little endian, ") +
					std::to_string(depth) + " levels");
				bool const deep = depth > Dicom::maxSequenceDepth;
				char const* syntax = big ? UID_BigEndianExplicitTransferSyntax : UID_LittleEndianExplicitTransferSyntax;
				std::string const bytes = VT::internalVrDataset(depth, way, big, "1.2.3.4.5.6.7");
				std::vector<unsigned char> const dataSet(bytes.begin(), bytes.end());
				Refusals refusals;
				std::vector<std::string> leaves;
				{
					AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset> dataset) {
						OFString leaf;
						dataset->findAndGetOFString(DCM_CodeValue, leaf, 0, OFTrue);
						leaves.emplace_back(leaf.c_str());
					});
					scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
					ASSERT_TRUE(scp.isListening());
					VT::RawPeer peer(kScpPort);
					ASSERT_TRUE(peer.send(VT::associateRequest("VXLDCMCLIENT", "ORTHANC", syntax)));
					auto const accepted = peer.receive(std::chrono::seconds(5));
					ASSERT_EQ(accepted.type, 0x02);
					ASSERT_EQ(VT::acceptedSyntax(accepted.body, 3), syntax);
					ASSERT_TRUE(
						peer.send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.7", 1))));
					for (std::size_t at = 0; at < dataSet.size(); at += 16384)
					{
						std::size_t const end = std::min(dataSet.size(), at + 16384);
						if (!peer.send(VT::dataPdu(3, false, end == dataSet.size(),
								std::vector<unsigned char>(
									dataSet.begin() + std::ptrdiff_t(at), dataSet.begin() + std::ptrdiff_t(end)))))
							break; // the SCP closed the connection already
					}
					auto const answer = peer.receive(std::chrono::seconds(5));
					EXPECT_EQ(answer.type, deep ? 0x07 : 0x04)
						<< (answer.closed ? "closed without an answer" : "no answer in time");
					if (deep)
					{
						auto const records = refusals.waitFor(1, std::chrono::seconds(5));
						ASSERT_EQ(records.size(), 1u);
						EXPECT_TRUE(contains(records[0], tooDeep)) << records[0];
					}
					EXPECT_EQ(scp.refusedInstances(), deep ? 1u : 0u);
				}
				EXPECT_EQ(leaves, deep ? std::vector<std::string>{} : std::vector<std::string>{"AB"});
			}
}

TEST(StorageScp, ADeflatedDataSetPastTheInflationBoundOrCutShortIsRefusedAndTheAssociationGoesOn)
{
	// A few KB that inflate beyond the bound, and a stream without its end, are answered 0xA700 (out of resources)
	// with a record; the data set was received whole, so the association serves the next C-STORE.
	TempDirScope tmp(VT::scratchDir("scp"));
	Filesystem::Path const previous = GlobalSettings::storageFile();
	GlobalSettings::setStorageFile(Filesystem::Path(VT::scratchDir("scp-settings") + "/settings.json"));
	{
		DicomPluginSettings settings;
		settings.p_maxInflatedSize = 1;
	}
	auto const deflated = [](std::string const& dataset, bool ends) {
		std::string out = VT::nested_detail::deflate(dataset);
		if (!ends)
		{
			// The same stream flushed instead of finished: it holds the whole data set but never ends.
			z_stream zs{};
			deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
			out.assign(deflateBound(&zs, uLong(dataset.size())) + 64, '\0');
			zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dataset.data()));
			zs.avail_in = uInt(dataset.size());
			zs.next_out = reinterpret_cast<Bytef*>(out.data());
			zs.avail_out = uInt(out.size());
			::deflate(&zs, Z_SYNC_FLUSH);
			out.resize(zs.total_out);
			deflateEnd(&zs);
		}
		if (out.size() % 2 != 0)
			out.push_back('\0'); // a deflated data set is padded to even length
		return out;
	};
	// The status of the C-STORE-RSP in a P-DATA-TF: (0000,0900) US in implicit VR little endian.
	auto const status = [](std::vector<unsigned char> const& body) -> int {
		unsigned char const tag[] = {0x00, 0x00, 0x00, 0x09, 0x02, 0x00, 0x00, 0x00};
		auto const at = std::search(body.begin(), body.end(), std::begin(tag), std::end(tag));
		if (std::distance(at, body.end()) < 10)
			return -1;
		return at[8] | at[9] << 8;
	};
	std::string const plain = VT::nestedDataset(2, VT::Nesting::ExplicitUndefined, "1.2.3.4.5.6.8");
	std::string zeros{'\xE1', '\x7F', '\x10', '\x10', 'O', 'B', 0, 0, 0, 0, 0x40, 0}; // 4 MiB
	zeros.append(std::size_t(4) << 20, '\0');
	struct Case
	{
		char const* name;
		std::string bytes;
		int status;
	};
	Case const cases[] = {
		{"4 MiB of zeros, bound 1 MiB", deflated(plain + zeros, true), 0xA700},
		{"cut short", deflated(plain, false), 0xA700},
		{"within the bound", deflated(plain, true), 0x0000},
	};
	VT::LogCapture log;
	std::vector<std::string> refusals;
	int callbacks = 0;
	{
		AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset>) { ++callbacks; });
		scp.setRefusalCallback([&](std::string const& reason) { refusals.push_back(reason); });
		ASSERT_TRUE(scp.isListening());
		VT::RawPeer peer(kScpPort);
		ASSERT_TRUE(peer.send(
			VT::associateRequest("VXLDCMCLIENT", "ORTHANC", UID_DeflatedExplicitVRLittleEndianTransferSyntax)));
		auto const accepted = peer.receive(std::chrono::seconds(5));
		ASSERT_EQ(accepted.type, 0x02);
		// One association: each answer comes, and the next C-STORE is served after it.
		for (Case const& c : cases)
		{
			SCOPED_TRACE(c.name);
			ASSERT_LT(c.bytes.size(), std::size_t(64) << 10);
			ASSERT_TRUE(
				peer.send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, "1.2.3.4.5.6.8", 1))));
			ASSERT_TRUE(
				peer.send(VT::dataPdu(3, false, true, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()))));
			auto const answer = peer.receive(std::chrono::seconds(5));
			ASSERT_EQ(answer.type, 0x04) << (answer.closed ? "closed without an answer" : "no answer in time");
			EXPECT_EQ(status(answer.body), c.status);
		}
		EXPECT_EQ(scp.refusedInstances(), 2u);
	}
	GlobalSettings::setStorageFile(previous);
	EXPECT_EQ(callbacks, 1);
	ASSERT_EQ(refusals.size(), 2u);
	EXPECT_NE(refusals[0].find("maxInflatedSize"), std::string::npos) << refusals[0];
	EXPECT_NE(refusals[1].find("ends before its deflated stream does"), std::string::npos) << refusals[1];
}

TEST(StorageScp, WithoutFreeDescriptorsTheReaderWaitsAndThenServesEachConnectionInTurn)
{
	// The process runs out of descriptors while connections wait: one whose request becomes whole (A), one
	// that connects (B) and one that began a request and never finishes it (C), whose drop at its bound gives
	// a descriptor back and ends the test's time without them. The reader must wait for descriptors without
	// spinning, and then serve A and B, each in its turn: none left behind, none served one arrival late.
	TempDirScope tmp(VT::scratchDir("scp"));
	Refusals refusals;
	AdvancedDicomSCP scp(scpConfiguration(), {});
	scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
	ASSERT_TRUE(scp.isListening());
	std::vector<unsigned char> const request = VT::associateRequest("VXLDCMCLIENT", "ORTHANC");
	std::vector<unsigned char> const releaseRequest{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
	VT::RawPeer a(kScpPort);
	ASSERT_TRUE(a.send({request.begin(), request.begin() + 10}));
	VT::RawPeer c(kScpPort);
	ASSERT_TRUE(c.send({request.begin(), request.begin() + 20}));
	VT::RawPeer b(kScpPort, "127.0.0.1", false);
	// Both accepted by the reader before the descriptors run out.
	auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (VT::socketsOnPort(kScpPort, true).count < 2 && std::chrono::steady_clock::now() < until)
		std::this_thread::yield();
	ASSERT_EQ(VT::socketsOnPort(kScpPort, true).count, 2u);

	DescriptorLimit const limit;
	ASSERT_TRUE(limit.valid);
	int const lowestFree = ::dup(0);
	ASSERT_GE(lowestFree, 0);
	::close(lowestFree);
	timespec cpuBefore{};
	timespec cpuAfter{};
	::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
	auto const wallBefore = std::chrono::steady_clock::now();
	// No new descriptor until one below the lowest free one is given back.
	ASSERT_TRUE(limit.lower(rlim_t(lowestFree)));
	bool const bConnected = b.connect(); // takes no new descriptor on this side
	bool const bSent = bConnected && b.send(request);
	bool const aSent = a.send({request.begin() + 10, request.end()});
	auto const records = refusals.waitFor(1, std::chrono::seconds(4));
	::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
	auto const wall = std::chrono::steady_clock::now() - wallBefore;
	::setrlimit(RLIMIT_NOFILE, &limit.original);
	ASSERT_TRUE(bConnected && bSent && aSent);
	EXPECT_EQ(records.size(), 1u) << "C was not dropped with a record";
	if (!records.empty())
	{
		EXPECT_EQ(records[0].rfind("Dropped a connection from 127.0.0.1 after 20 byte(s)", 0), 0u) << records[0];
	}
	auto const cpu = std::chrono::seconds(cpuAfter.tv_sec - cpuBefore.tv_sec) +
		std::chrono::nanoseconds(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
	EXPECT_LT(cpu * 20, wall) << "the process used " << std::chrono::duration<double>(cpu).count() << " s of CPU in "
							  << std::chrono::duration<double>(wall).count() << " s without descriptors";

	// Descriptors again: A is served, and B after it.
	for (VT::RawPeer* peer : {&a, &b})
	{
		SCOPED_TRACE(peer == &a ? "A" : "B");
		auto const accepted = peer->receive(std::chrono::seconds(3));
		ASSERT_EQ(accepted.type, 0x02) << (accepted.closed ? "closed" : "no answer in time");
		ASSERT_TRUE(peer->send(releaseRequest));
		EXPECT_EQ(peer->receive(std::chrono::seconds(3)).type, 0x06);
	}
}

TEST(StorageScp, AnswersEveryStoreBeforeAnyCopyIsCompared)
{
	// A many-frame lossless instance and a second copy of it, each answered with success: the first goes on to
	// the callback, the second is counted as a duplicate. The copies are compared apart from the answers, and
	// only once a second copy is in: the same values in another encoding are one instance, one changed sample
	// is other content. (That no answer waits for the comparison is shown on the arrivals themselves, below.)
	forEachSecondCopy(100, [](SecondCopy const& c, DcmDataset& first, DcmDataset& second, std::string const&) {
		std::atomic<int> handedOver{0};
		AdvancedDicomSCP scp(scpConfiguration(), [&](std::unique_ptr<DcmDataset>) { ++handedOver; });
		ASSERT_TRUE(scp.isListening());
		EXPECT_EQ(storeIn(first, EXS_JPEG2000LosslessOnly), STATUS_Success);
		EXPECT_EQ(storeIn(second, c.syntax), STATUS_Success);
		expectComparedAs(c, scp.conflictingInstances());
		EXPECT_EQ(handedOver.load(), 1);
		EXPECT_EQ(scp.duplicateInstances(), 1u);
	});
}

TEST(StorageScp, BothCopiesOfAnInstanceArriveWhileTheirComparisonIsHeld)
{
	// The comparing thread asks whether the retrieval is over before each comparison; it is held there until
	// both arrivals have returned. So neither arrival can wait for the comparison (it would never end), and a
	// comparison made on the arriving thread would never ask. Once released, the one comparison tells the same
	// instance from other content.
	forEachSecondCopy(4, [](SecondCopy const& c, DcmDataset& first, DcmDataset& second, std::string const& scratch) {
		VT::Gate answered;
		std::atomic<int> asked{0};
		std::thread::id asker;
		bool heldUntilAnswered = false;
		InstanceArrivals arrivals(scratch, [&] {
			++asked;
			asker = std::this_thread::get_id();
			heldUntilAnswered = answered.waitOpen();
			return false;
		});
		auto firstCopy = std::make_unique<DcmDataset>(first);
		auto secondCopy = std::make_unique<DcmDataset>(second);
		EXPECT_EQ(arrivals.arrive(kManyFramesUid, firstCopy), InstanceArrivals::Arrival::First);
		EXPECT_NE(firstCopy, nullptr) << "the first copy stays the caller's";
		EXPECT_EQ(arrivals.arrive(kManyFramesUid, secondCopy), InstanceArrivals::Arrival::Again);
		answered.open();
		auto const conflicts = arrivals.conflicting();
		EXPECT_EQ(asked.load(), 1);
		EXPECT_NE(asker, std::this_thread::get_id());
		EXPECT_TRUE(heldUntilAnswered) << "an arrival waited for the comparison";
		EXPECT_EQ(arrivals.instances(), 1u);
		EXPECT_EQ(arrivals.sameAgain(), c.changed ? 0u : 1u);
		expectComparedAs(c, conflicts);
	});
}

TEST(StorageScp, APeerWithinItsBoundIsKeptWhateverFloodsInAroundIt)
{
	// Behind a relay that holds its association request for a while, the PACS's connection is silent when it is
	// accepted, and connections that never send anything arrive before and after it, more than the request
	// reader once read at once. The PACS's connection is kept while it is within its bound, however many come
	// after it, and served as soon as its request is in; none of the silent ones is recorded. With few
	// descriptors the reader reads fewer at once, and the rest wait to be accepted.
	struct Case
	{
		char const* name;
		int before;
		int after;
		rlim_t descriptors; // the process's limit while the SCP starts; 0: as it is
	};
	Case const cases[] = {
		{"100 after it", 0, 100, 0},
		{"300 before it and 300 after", 300, 300, 0},
		{"1000 after it", 0, 1000, 0},
		{"100 after it, few descriptors", 0, 100, 400},
	};
	std::vector<unsigned char> const request = VT::associateRequest("VXLDCMCLIENT", "ORTHANC");
	std::vector<unsigned char> const releaseRequest{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		TempDirScope tmp(VT::scratchDir("scp"));
		Refusals refusals;
		DescriptorLimit const limit;
		if (c.descriptors != 0)
		{
			ASSERT_TRUE(limit.lower(c.descriptors));
		}
		AdvancedDicomSCP scp(scpConfiguration(), {});
		scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
		ASSERT_TRUE(scp.isListening());
		std::vector<int> silent;
		struct CloseAll
		{
			std::vector<int>& fds;
			~CloseAll()
			{
				for (int fd : fds)
					::close(fd);
			}
		} const closeAll{silent};
		auto const flood = [&](int count) {
			for (int i = 0; i < count; ++i)
			{
				int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
				ASSERT_GE(fd, 0);
				silent.push_back(fd);
				sockaddr_in address{};
				address.sin_family = AF_INET;
				address.sin_port = htons(static_cast<uint16_t>(kScpPort));
				address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
				int const connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
				ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
			}
		};
		// Each step waits until the reader has accepted what came so far (or holds as many as it keeps).
		auto const acceptedAtLeast = [&](std::size_t count) {
			auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
			while (VT::socketsOnPort(kScpPort, true).count < count && std::chrono::steady_clock::now() < until)
				std::this_thread::yield();
		};
		flood(c.before);
		acceptedAtLeast(std::size_t(c.before));
		VT::RawPeer pacs(kScpPort);
		acceptedAtLeast(std::size_t(c.before) + 1);
		flood(c.after);
		acceptedAtLeast(std::size_t(c.before + c.after) + 1);
		ASSERT_TRUE(pacs.send(request));
		auto const accepted = pacs.receive(std::chrono::seconds(3));
		ASSERT_EQ(accepted.type, 0x02) << (accepted.closed ? "closed" : "no answer in time");
		ASSERT_TRUE(pacs.send(releaseRequest));
		EXPECT_EQ(pacs.receive(std::chrono::seconds(3)).type, 0x06);
		std::lock_guard<std::mutex> lock(refusals.mutex);
		EXPECT_TRUE(refusals.reasons.empty()) << ::testing::PrintToString(refusals.reasons);
	}
}

TEST(StorageScp, ASilentConnectionFromThePacsClosedAtItsBoundIsRecordedWhenTheRetrievalMissesInstances)
{
	// A connection from the PACS's address that sends nothing is closed at its bound without a record of its own
	// (floods of them are no news); but when the retrieval then misses what it listed, that drop may have been
	// the PACS's own association, and the record says so.
	std::string const ct = VT::pydicomFile("CT_small.dcm");
	std::string const uid = VT::attribute(*VT::loadDataset(ct), 0x0008, 0x0018);
	for (bool const arrives : {true, false})
	{
		SCOPED_TRACE(arrives ? "the listed instance arrives" : "the listed instance does not arrive");
		TempDirScope tmp(VT::scratchDir("scp"));
		Refusals refusals;
		{
			AdvancedDicomSCP scp(scpConfiguration(), {});
			scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
			scp.setListedInstances({uid});
			ASSERT_TRUE(scp.isListening());
			VT::RawPeer silent(kScpPort);
			EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(5)));
			if (arrives)
			{
				int rc = 0;
				std::string const out = storescu("ORTHANC", "VXLDCMCLIENT", ct, &rc);
				EXPECT_EQ(rc, 0) << out;
			}
		}
		std::lock_guard<std::mutex> lock(refusals.mutex);
		if (arrives)
		{
			EXPECT_TRUE(refusals.reasons.empty()) << ::testing::PrintToString(refusals.reasons);
			continue;
		}
		ASSERT_EQ(refusals.reasons.size(), 1u) << ::testing::PrintToString(refusals.reasons);
		EXPECT_EQ(refusals.reasons[0],
			"The storage SCP closed 1 connection(s) from the PACS's address that sent nothing within 2000 ms, and 1 "
			"listed instance(s) did not arrive: the PACS's own association may have been one of them.");
	}
}

namespace {

/// Lowers the process's descriptors so that the SCP started next reads the requests of 72 connections at once
/// in each of its tables (the PACS's address's, the other addresses'), and gives the lowered limit.
constexpr rlim_t kFewDescriptors = 400;
constexpr std::size_t kSmallTable = 72;

/// Waits until the SCP has accepted at least `count` connections (they are then in its table); bounded.
void acceptedAtLeast(std::size_t count)
{
	auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (VT::socketsOnPort(kScpPort, true).count < count && std::chrono::steady_clock::now() < until)
		std::this_thread::yield();
	ASSERT_GE(VT::socketsOnPort(kScpPort, true).count, count);
}

} // namespace

TEST(StorageScp, ThePacsWaitsBehindNoConnectionFromAnotherAddress)
{
	// Silent connections from other addresses fill the table of requests being read, and more of them wait to be
	// accepted when the PACS connects, after all of them. The PACS is served before any connection in the table
	// reaches its bound (none of them is closed without an answer): those beyond the table are refused as soon as
	// they are accepted, as anything from another address is, and the record counts them.
	std::vector<unsigned char> const request = VT::associateRequest("VXLDCMCLIENT", "ORTHANC");
	std::vector<unsigned char> const releaseRequest{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
	for (std::size_t const beyond : {std::size_t(1), std::size_t(100)})
	{
		SCOPED_TRACE(std::to_string(beyond) + " beyond the table");
		TempDirScope tmp(VT::scratchDir("scp"));
		Refusals refusals;
		DescriptorLimit const limit;
		ASSERT_TRUE(limit.lower(kFewDescriptors));
		auto scp = std::make_unique<AdvancedDicomSCP>(scpConfiguration(), AdvancedDicomSCP::DatasetCallback{});
		scp->setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
		ASSERT_TRUE(scp->isListening());
		std::vector<std::unique_ptr<VT::RawPeer>> flood;
		auto const connectFlood = [&](std::size_t count) {
			for (std::size_t i = 0; i < count; ++i)
				flood.push_back(
					std::make_unique<VT::RawPeer>(kScpPort, "127.0.0." + std::to_string(2 + flood.size() % 4)));
		};
		connectFlood(kSmallTable);
		acceptedAtLeast(kSmallTable);
		connectFlood(beyond);
		VT::RawPeer pacs(kScpPort);
		ASSERT_TRUE(pacs.send(request));
		auto const accepted = pacs.receive(std::chrono::seconds(3));
		ASSERT_EQ(accepted.type, 0x02) << (accepted.closed ? "closed" : "no answer in time");
		std::size_t refusedAtOnce = 0;
		for (auto const& peer : flood)
		{
			auto const answer = peer->receive(std::chrono::milliseconds(0));
			EXPECT_FALSE(answer.closed && answer.type == 0) << "closed at its bound before the PACS was served";
			refusedAtOnce += answer.type == 0x03 ? 1 : 0;
		}
		EXPECT_EQ(refusedAtOnce, beyond);
		ASSERT_TRUE(pacs.send(releaseRequest));
		EXPECT_EQ(pacs.receive(std::chrono::seconds(3)).type, 0x06);
		scp.reset();
		std::lock_guard<std::mutex> lock(refusals.mutex);
		EXPECT_EQ(refusals.reasons,
			std::vector<std::string>{fmt::format(
				"The storage SCP refused {} connection(s) from addresses other than the PACS's as soon as it accepted "
				"them: {} connections from such addresses were waiting for their association requests already.",
				beyond, kSmallTable)});
	}
}

TEST(StorageScp, APacsConnectionNotAcceptedWhileItsTableWasFullIsRecordedAsSuch)
{
	// Silent connections from the PACS's own address fill its table; a connection from that address comes after
	// them, waits to be accepted and is closed by its peer, as a PACS that gives up. Whether the SCP stops before
	// the table's bound or after it (and then finds the connection closed when it accepts it), the retrieval that
	// misses its instance records that a connection from the PACS's address was not accepted while the table was
	// full: not that the PACS's association was closed, as it never was accepted.
	std::string const uid = VT::attribute(*VT::loadDataset(VT::pydicomFile("CT_small.dcm")), 0x0008, 0x0018);
	TempDirScope tmp(VT::scratchDir("scp"));
	Refusals refusals;
	{
		DescriptorLimit const limit;
		ASSERT_TRUE(limit.lower(kFewDescriptors));
		AdvancedDicomSCP scp(scpConfiguration(), {});
		scp.setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
		scp.setListedInstances({uid});
		ASSERT_TRUE(scp.isListening());
		std::vector<std::unique_ptr<VT::RawPeer>> flood;
		for (std::size_t i = 0; i < kSmallTable; ++i)
			flood.push_back(std::make_unique<VT::RawPeer>(kScpPort));
		acceptedAtLeast(kSmallTable);
		{
			VT::RawPeer const givesUp(kScpPort);
		}
	}
	std::lock_guard<std::mutex> lock(refusals.mutex);
	EXPECT_EQ(refusals.reasons,
		std::vector<std::string>{fmt::format(
			"The storage SCP did not accept 1 connection(s) from the PACS's address while its table of {} connections "
			"from that address was full, and 1 listed instance(s) did not arrive: the PACS's own association may have "
			"been one of those not accepted.",
			kSmallTable)});
}

TEST(StorageScp, AFailureOnTheListenersThreadOutsideAnyStoreEndsTheRetrievalAndFreesNothingInUse)
{
	// A refusal that the toolkit makes itself (an application context that is not DICOM's) is recorded on the
	// association's thread, outside any C-STORE, and the record fails there: the toolkit leaves the association it
	// was refusing open. The retrieval fails with the reason, the peer's connection is cut at once, and the SCP
	// goes without touching what it freed (the sanitizers or valgrind tell).
	TempDirScope tmp(VT::scratchDir("scp"));
	auto scp = std::make_unique<AdvancedDicomSCP>(scpConfiguration(), AdvancedDicomSCP::DatasetCallback{});
	scp->setRefusalCallback([](std::string const&) { throw std::runtime_error("the record failed"); });
	ASSERT_TRUE(scp->isListening());
	std::vector<unsigned char> request = VT::associateRequest("VXLDCMCLIENT", "ORTHANC");
	std::string const context = UID_StandardApplicationContext;
	auto const at = std::search(request.begin(), request.end(), context.begin(), context.end());
	ASSERT_NE(at, request.end());
	*(at + std::ptrdiff_t(context.size()) - 1) = '9';
	VT::RawPeer peer(kScpPort);
	ASSERT_TRUE(peer.send(request));
	EXPECT_TRUE(peer.closedWithin(std::chrono::seconds(3))) << "the connection was left open";
	EXPECT_EQ(scp->failure(), std::optional<std::string>("the storage SCP failed while it served an association from "
														 "127.0.0.1 (calling AE title 'ORTHANC') (the record failed)."));
	scp.reset();
}

TEST(StorageScp, ServesAssociationsSideBySideUpToItsBoundAndRefusesOneMoreAtOnce)
{
	// As many associations as the SCP serves at once, from the PACS's address and AE title, each silent once
	// associated: the last is accepted while the first is still open. One more is refused at once (transient, local
	// limit exceeded) with a record; and the stop cuts the silent ones without waiting for them.
	TempDirScope tmp(VT::scratchDir("scp"));
	Refusals refusals;
	auto scp = std::make_unique<AdvancedDicomSCP>(scpConfiguration(), AdvancedDicomSCP::DatasetCallback{});
	scp->setRefusalCallback([&](std::string const& reason) { refusals.add(reason); });
	ASSERT_TRUE(scp->isListening());
	std::vector<unsigned char> const request = VT::associateRequest("VXLDCMCLIENT", "ORTHANC");
	std::vector<std::unique_ptr<VT::RawPeer>> served;
	for (std::size_t i = 0; i < AdvancedDicomSCP::kMostAssociations; ++i)
	{
		served.push_back(std::make_unique<VT::RawPeer>(kScpPort));
		ASSERT_TRUE(served.back()->send(request));
	}
	for (std::size_t i = 0; i < served.size(); ++i)
	{
		SCOPED_TRACE(i);
		ASSERT_EQ(served[i]->receive(std::chrono::seconds(30)).type, 0x02);
	}
	EXPECT_FALSE(served.front()->closedWithin(std::chrono::milliseconds(0))) << "the first was cut to serve the last";
	VT::RawPeer oneMore(kScpPort);
	ASSERT_TRUE(oneMore.send(request));
	auto const refused = oneMore.receive(std::chrono::seconds(30));
	ASSERT_EQ(refused.type, 0x03) << (refused.closed ? "closed without an answer" : "no answer in time");
	ASSERT_EQ(refused.body.size(), 4u);
	EXPECT_EQ(refused.body[1], 2); // transient
	EXPECT_EQ(refused.body[2], 3); // the service provider, presentation related
	EXPECT_EQ(refused.body[3], 2); // local limit exceeded
	EXPECT_EQ(refusals.waitFor(1, std::chrono::seconds(30)),
		std::vector<std::string>{"Refused an association from 127.0.0.1: the storage SCP serves 32 associations at "
								 "once already."});
	scp.reset();
	for (auto const& peer : served)
		EXPECT_TRUE(peer->closedWithin(std::chrono::seconds(0)));
}
