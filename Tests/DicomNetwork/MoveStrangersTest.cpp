// Connections to the storage SCP of a move that the move did not open (strangers, from the PACS's address and with
// its AE title): none of them extends or ends the move's wait, each is cut at its own silence or, at the move's end,
// at once; the PACS's own association that delivered ends on its own.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomPacsCommunication.h"
#include "Dicom/DicomServiceClasses.h"

#include <Common/LogCapture.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

/// Collects delivered datasets from any thread.
struct Received
{
	std::mutex mutex;
	std::size_t count = 0;
	DicomPacsCommunication::ResultCallback callback()
	{
		return [this](std::unique_ptr<DcmDataset>) {
			std::lock_guard<std::mutex> lock(mutex);
			++count;
		};
	}
};

DcmDataset seriesQuery(std::string const& studyUid, std::string const& seriesUid)
{
	DcmDataset q;
	q.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
	q.putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
	q.putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
	return q;
}

/// A CT data set in Explicit VR Little Endian that names `instance` and holds nothing else.
std::vector<unsigned char> smallDataSet(std::string const& instance)
{
	std::vector<unsigned char> data;
	auto element = [&data](unsigned short group, unsigned short element, std::string value) {
		if (value.size() % 2 != 0)
			value.push_back('\0');
		data.insert(data.end(),
			{static_cast<unsigned char>(group), static_cast<unsigned char>(group >> 8),
				static_cast<unsigned char>(element), static_cast<unsigned char>(element >> 8), 'U', 'I',
				static_cast<unsigned char>(value.size()), static_cast<unsigned char>(value.size() >> 8)});
		data.insert(data.end(), value.begin(), value.end());
	};
	element(0x0008, 0x0016, UID_CTImageStorage);
	element(0x0008, 0x0018, instance);
	return data;
}

/// An instance no move of these tests asks for.
constexpr char const* kStrangeInstance = "1.2.826.0.1.3680043.2.1143.76.1";

/// A stranger associated with the SCP on `port` as `callingAe`; null, with a failure, when it was not accepted.
std::unique_ptr<VT::RawPeer> associated(int port, std::string const& ourAe, std::string const& callingAe)
{
	auto stranger = std::make_unique<VT::RawPeer>(port);
	if (!stranger->send(VT::associateRequest(ourAe, callingAe)) ||
		stranger->receive(std::chrono::seconds(30)).type != 0x02)
	{
		ADD_FAILURE() << "the stranger was not associated";
		return nullptr;
	}
	return stranger;
}

std::vector<unsigned char> const kReleaseRequest{0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};

} // namespace

TEST(MoveStrangers, AStrangerSilentInADataSetIsCutAtItsOwnSilenceWhileThePacsKeepsSending)
{
	// The stranger begins the data set of a C-STORE of an instance the move did not ask for and says nothing more.
	// The PACS keeps the move going with a pending response every 100 ms until the stranger's connection is closed
	// (bounded only so that a test that failed ends): the stranger's wait is its own silence, not the move's, so it
	// is cut while the PACS still sends, once, with a record; then the PACS delivers everything.
	auto const files = VT::makeCtSeries(2, "STRANGER-IN-A-DATA-SET");
	auto const configuration = VT::scriptedEndpoint(3, 3);
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
	std::atomic<bool> cutWhileThePacsSent{false};
	pacs.move.whilePending = [&] {
		std::unique_ptr<VT::RawPeer> stranger =
			associated(VT::kScriptedClientPort, configuration.clientAe, VT::kScriptedPacsAe);
		if (!stranger ||
			!stranger->send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, kStrangeInstance, 1))) ||
			!stranger->send(VT::dataPdu(3, false, false, {0x08, 0x00, 0x16, 0x00, 0x1a, 0x00, 0x00, 0x00})))
			return;
		cutWhileThePacsSent = stranger->closedWithin(std::chrono::seconds(60));
	};
	Received received;
	VT::LogCapture log(Log::Level::Debug);
	{
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
		for (auto const& e : errors.errors)
			EXPECT_NE(e.code, Dicom::Error::FailedPacsRequest) << e.message;
	}
	EXPECT_TRUE(cutWhileThePacsSent) << "the stranger was kept while the PACS sent";
	EXPECT_EQ(received.count, files.size());
	EXPECT_EQ(log.holding(
				  "Could not read the data set of the C-STORE of SOP instance '" + std::string(kStrangeInstance) +
					  "' (127.0.0.1 sent nothing for 3000 ms where more of its message was due"),
		1u);
}

TEST(MoveStrangers, AStrangersStoresOfInstancesTheMoveDidNotAskForDoNotExtendItsWait)
{
	// The PACS takes the move of a series and then says nothing until the move ended; meanwhile a stranger keeps
	// storing instances the move did not ask for (each refused, its association going on). Its commands cannot
	// tell (the move names no instance), its data sets do. The move's wait ends at the PACS's silence, while the
	// stranger still stores: it gives up only at a bound far past that silence (there only so that a test that
	// failed ends).
	auto const files = VT::makeCtSeries(1, "STRANGER-STORES");
	auto const configuration = VT::scriptedEndpoint(3, 3);
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
	VT::Gate moveEnded;
	std::atomic<bool> gaveUp{false};
	std::atomic<int> refused{0};
	std::thread strangerThread;
	pacs.move.beforeFirstAnswer = [&] {
		strangerThread = std::thread([&] {
			std::unique_ptr<VT::RawPeer> stranger =
				associated(VT::kScriptedClientPort, configuration.clientAe, VT::kScriptedPacsAe);
			if (!stranger)
				return;
			auto const giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			for (unsigned short id = 1;; ++id)
			{
				if (std::chrono::steady_clock::now() > giveUp)
				{
					gaveUp = true;
					return;
				}
				std::string const instance = std::string(kStrangeInstance) + "." + std::to_string(id);
				if (!stranger->send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, instance, id))) ||
					!stranger->send(VT::dataPdu(3, false, true, smallDataSet(instance))))
					return;
				if (stranger->receive(std::chrono::seconds(30)).type != 0x04)
					return; // cut: the move ended
				++refused;
			}
		});
		EXPECT_TRUE(moveEnded.waitOpen());
	};
	{
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		Received received;
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
		EXPECT_EQ(received.count, 0u);
	}
	moveEnded.open();
	// The PACS's thread made the stranger's before it waited for the gate; the move ended only after that.
	ASSERT_TRUE(strangerThread.joinable());
	strangerThread.join();
	EXPECT_FALSE(gaveUp) << "the stranger's stores kept the move waiting";
	EXPECT_GE(refused.load(), 1);
}

TEST(MoveStrangers, AtTheMovesEndAStrangerIdleBetweenMessagesIsCutAtOnceAndThePacsReleasesOnItsOwn)
{
	// When the move ends, the SCP stops: a stranger associated and idle between messages is cut at once (its own
	// silence would take 30 s), while the PACS's association that delivered an instance is left to end as the PACS
	// ends it: its release request is answered.
	constexpr int kPort = 14341;
	VT::setClientSettings("VXLDCMCLIENT", kPort, 30);
	std::atomic<int> delivered{0};
	auto scp = std::make_unique<AdvancedDicomSCP>(
		DicomPacsConfiguration("127.0.0.1", 14242, "ORTHANC"), [&](std::unique_ptr<DcmDataset>) { ++delivered; });
	ASSERT_TRUE(scp->isListening());
	std::unique_ptr<VT::RawPeer> pacs = associated(kPort, "VXLDCMCLIENT", "ORTHANC");
	ASSERT_TRUE(pacs);
	std::string const instance = "1.2.3.4.5.6.7.8";
	ASSERT_TRUE(pacs->send(VT::dataPdu(3, true, true, VT::storeCommand(UID_CTImageStorage, instance, 1))));
	ASSERT_TRUE(pacs->send(VT::dataPdu(3, false, true, smallDataSet(instance))));
	ASSERT_EQ(pacs->receive(std::chrono::seconds(30)).type, 0x04);
	ASSERT_EQ(delivered.load(), 1);
	std::unique_ptr<VT::RawPeer> stranger = associated(kPort, "VXLDCMCLIENT", "ORTHANC");
	ASSERT_TRUE(stranger);

	std::thread stopping([&] { scp.reset(); });
	EXPECT_TRUE(stranger->closedWithin(std::chrono::seconds(10))) << "the stranger was not cut at once";
	// The stop has begun: the PACS releases, and is answered.
	ASSERT_TRUE(pacs->send(kReleaseRequest));
	auto const answer = pacs->receive(std::chrono::seconds(20));
	EXPECT_EQ(answer.type, 0x06) << (answer.closed ? "cut" : "no answer");
	stopping.join();
}
