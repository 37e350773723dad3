// What a failed request of the PACS client says: on every road, the request that failed, where, and why.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomPluginSettings.h"

#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

constexpr int kStallPort = 14324;
constexpr int kNobodyPort = 14325; // where nothing listens

enum class Road
{
	Echo,
	Find,
	Worklist,
	Move,
	Store,
	SaveToPacs,
};

enum class Cause
{
	NothingListens,
	SilentInTheMiddleOfAnAnswer,
	/// The PACS takes the command of a C-STORE, then nothing of a data set larger than both sockets hold.
	StopsTakingTheDataSet,
};

struct Case
{
	char const* name;
	Road road;
	Cause cause;
	/// How the first record begins: what failed ("The C-FIND to ") and how far it went.
	char const* request;
	char const* step;
	/// The PDUs of the peer that reach us whole before it falls silent, 3 bytes into the next.
	std::size_t wholePdus;
};

constexpr char const* kStalled =
	"(127.0.0.1 sent nothing for 1000 ms where more of its message was due; its connection is closed).";
constexpr char const* kUnread = "(127.0.0.1 took nothing for 1000 ms of its message; its connection is closed).";

Case const kCases[] = {
	{"C-ECHO to nobody", Road::Echo, Cause::NothingListens, "C-ECHO", "could not associate", 0},
	{"C-FIND to nobody", Road::Find, Cause::NothingListens, "C-FIND", "could not associate", 0},
	{"worklist to nobody", Road::Worklist, Cause::NothingListens, "worklist C-FIND", "could not associate", 0},
	{"C-MOVE to nobody", Road::Move, Cause::NothingListens, "C-MOVE", "could not associate", 0},
	{"C-STORE to nobody", Road::Store, Cause::NothingListens, "C-STORE", "could not associate", 0},
	{"a save to nobody", Road::SaveToPacs, Cause::NothingListens, "C-ECHO", "could not associate", 0},
	// After the A-ASSOCIATE-AC: in the C-ECHO's answer.
	{"C-ECHO stalled", Road::Echo, Cause::SilentInTheMiddleOfAnAnswer, "C-ECHO",
		"the peer associated but did not answer a C-ECHO", 1},
	// After the A-ASSOCIATE-AC and the answer of the C-ECHO that checks the association: in the request's answer.
	{"C-FIND stalled", Road::Find, Cause::SilentInTheMiddleOfAnAnswer, "C-FIND",
		"could not send the request or receive its answers", 2},
	{"worklist stalled", Road::Worklist, Cause::SilentInTheMiddleOfAnAnswer, "worklist C-FIND",
		"could not send the request or receive its answers", 2},
	{"C-MOVE stalled", Road::Move, Cause::SilentInTheMiddleOfAnAnswer, "C-MOVE",
		"could not send the request or receive its answers", 2},
	{"C-STORE stalled", Road::Store, Cause::SilentInTheMiddleOfAnAnswer, "C-STORE",
		"could not send the data sets or receive their answers", 1},
	{"a save stalled", Road::SaveToPacs, Cause::SilentInTheMiddleOfAnAnswer, "C-ECHO",
		"the peer associated but did not answer a C-ECHO", 1},
	{"C-STORE unread", Road::Store, Cause::StopsTakingTheDataSet, "C-STORE",
		"could not send the data sets or receive their answers", 0},
	{"a save unread", Road::SaveToPacs, Cause::StopsTakingTheDataSet, "C-STORE",
		"could not send the data sets or receive their answers", 0},
};

/// The records of one request on `road` to `configuration`.
std::vector<std::string> recordsOf(Road road, DicomPacsConfiguration const& configuration, DcmDataset& instance)
{
	if (road == Road::SaveToPacs)
	{
		// A save makes its client from the location and the settings: our time-out is the settings' here. Settings
		// are kept when the object that changed them goes.
		auto const setResponseTimeout = [](int seconds) {
			DicomPluginSettings settings;
			int const before = settings.p_pacsResponseTimeout.value();
			settings.p_pacsResponseTimeout = seconds;
			return before;
		};
		struct Restore
		{
			std::function<int(int)> set;
			int value;
			~Restore() { set(value); }
		} const restore{setResponseTimeout, setResponseTimeout(configuration.responseTimeout)};
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		std::vector<DcmDataset*> const datasets{&instance};
		EXPECT_FALSE(Dicom::saveDatasets(datasets,
			Filesystem::Url("pacs://" + configuration.hostname + ":" + std::to_string(configuration.port) + "/" +
				configuration.ae),
			recorder, Dicom::Compression::LittleEndianExplicit, 90, "", nullptr));
		return errors.messages();
	}
	DicomPacsCommunication client(configuration);
	VT::ErrorLog errors(client);
	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "SERIES");
	query.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.77.1");
	query.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.77.2");
	switch (road)
	{
		case Road::Echo:
			EXPECT_FALSE(client.sendEchoRequest());
			break;
		case Road::Find:
			EXPECT_EQ(client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, query, {}, nullptr),
				DicomPacsCommunication::FindOutcome::Failed);
			break;
		case Road::Worklist:
			EXPECT_EQ(
				client.sendFindRequest(DicomPacsCommunication::ModalityWorklistInformationModel, query, {}, nullptr),
				DicomPacsCommunication::FindOutcome::Failed);
			break;
		case Road::Move:
			client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, {});
			break;
		case Road::Store:
			EXPECT_FALSE(client.sendStoreRequest({&instance}, EXS_LittleEndianExplicit, nullptr));
			break;
		case Road::SaveToPacs:
			break;
	}
	return errors.messages();
}

} // namespace

TEST(PacsFailureRecords, EachRecordNamesTheRequestThatFailedAndItsTrueCause)
{
	// Every road of the client, to a port where nothing listens and to a PACS that falls silent in the middle of an
	// answer (1 s is our time-out), and a store to a PACS that stops taking its data set: the first record names the
	// request that failed, the PACS, the step, and the cause; a stalled answer or an unread data set is named as such,
	// not as the data the toolkit found broken when its connection went; and no
	// record names a request of another road. A save that cannot reach the PACS says that nothing was stored.
	auto const instance = VT::loadDataset(VT::pydicomFile("CT_small.dcm"));
	auto const large = VT::loadDataset(VT::writeLargeCt(VT::scratchDir("failure-records-unread"), 3072)); // 18 MB
	char const* const requests[] = {"C-ECHO", "C-FIND", "C-MOVE", "C-STORE"};
	for (Case const& c : kCases)
	{
		SCOPED_TRACE(c.name);
		DicomPacsConfiguration configuration = VT::scriptedEndpoint(1, 1);
		std::optional<VT::ScriptedPacs> pacs;
		std::optional<VT::StallRelay> relay;
		// Holds the PACS that stops taking the data set until the request's records are in (or the case failed).
		std::promise<void> recordsIn;
		if (c.cause == Cause::NothingListens)
			configuration.port = kNobodyPort;
		else if (c.cause == Cause::StopsTakingTheDataSet)
		{
			pacs.emplace(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort,
				std::vector<std::string>{});
			pacs->beforeStoreData = [in = recordsIn.get_future().share()] { in.wait_for(std::chrono::seconds(60)); };
		}
		else
		{
			pacs.emplace(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort,
				std::vector<std::string>{});
			relay.emplace(kStallPort, VT::kScriptedPacsPort, c.wholePdus, 3);
			configuration.port = kStallPort;
		}
		DcmDataset copy(c.cause == Cause::StopsTakingTheDataSet ? *large : *instance);
		std::vector<std::string> const records = recordsOf(c.road, configuration, copy);
		recordsIn.set_value();
		ASSERT_FALSE(records.empty());
		std::string const begins = std::string("The ") + c.request + " to 127.0.0.1:" +
			std::to_string(configuration.port) + " (SCRIPTED) failed: " + c.step + " (";
		EXPECT_EQ(records[0].rfind(begins, 0), 0u) << records[0];
		if (c.cause == Cause::SilentInTheMiddleOfAnAnswer)
		{
			EXPECT_EQ(records[0].substr(begins.size() - 1), kStalled) << records[0];
		}
		if (c.cause == Cause::StopsTakingTheDataSet)
		{
			EXPECT_EQ(records[0].substr(begins.size() - 1), kUnread) << records[0];
		}
		std::string const own = c.road == Road::SaveToPacs ? "C-STORE" : c.request;
		for (std::string const& record : records)
			for (char const* other : requests)
				if (own.find(other) == std::string::npos && std::string(c.request).find(other) == std::string::npos)
				{
					EXPECT_EQ(record.find(other), std::string::npos) << record;
				}
		if (c.road == Road::SaveToPacs && c.cause != Cause::StopsTakingTheDataSet)
		{
			EXPECT_EQ(records.back(), "The C-STORE was not sent: the PACS did not answer a C-ECHO.");
		}
	}
}
