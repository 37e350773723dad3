// C-FIND and C-MOVE against Orthanc, compared with DCMTK's findscu and Orthanc's own listing.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomAnonymization.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Vexaluma::Test::Peers;
using Model = DicomPacsCommunication::RetrieveInformationModel;

namespace {

/// Collects delivered datasets from any thread.
struct Received
{
	std::mutex mutex;
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	DicomPacsCommunication::ResultCallback callback()
	{
		return [this](std::unique_ptr<DcmDataset> ds) {
			std::lock_guard<std::mutex> lock(mutex);
			datasets.push_back(std::move(ds));
		};
	}
	std::vector<std::string> values(unsigned short group, unsigned short element)
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::string> out;
		for (auto& d : datasets)
			out.push_back(VT::attribute(*d, group, element));
		std::sort(out.begin(), out.end());
		return out;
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

/// A new series of `count` CT instances on Orthanc; returns (study UID, series UID).
std::pair<std::string, std::string> seriesOnOrthanc(Peers const& peers, int count, std::string const& patientId)
{
	auto const files = VT::makeCtSeries(count, patientId);
	VT::storeOnOrthanc(peers, files);
	auto ds = VT::loadDataset(files[0]);
	return {VT::attribute(*ds, 0x0020, 0x000D), VT::attribute(*ds, 0x0020, 0x000E)};
}

/// Where a stranger to a move falls silent: what it sent our storage SCP before.
enum class StrangerPhase
{
	BeforeTheRequest,
	InACommandSet,
	InADataSet,
	AfterAReleaseRequest,
};

struct StrangerCase
{
	char const* name;
	StrangerPhase phase;
	/// What the one record of the stranger's end holds; null: its association ends as it asked, without one.
	char const* record;
};

constexpr StrangerCase kStrangers[] = {
	{"silent before its association request", StrangerPhase::BeforeTheRequest, "was closed before it sent anything"},
	{"silent in the middle of a command set", StrangerPhase::InACommandSet, "(calling AE title 'SCRIPTED')"},
	{"silent in the middle of a data set", StrangerPhase::InADataSet, "(calling AE title 'SCRIPTED')"},
	{"silent after its release request", StrangerPhase::AfterAReleaseRequest, nullptr},
};

/// A connection to our storage SCP on `port` from 127.0.0.1, with `pacsAe` as its calling AE title, that goes
/// silent in `phase` and keeps its end open until it goes. Null, with a failure, when the SCP did not answer it as
/// it answers anyone with that address and title.
std::unique_ptr<VT::RawPeer> silentStranger(
	StrangerPhase phase, int port, std::string const& ourAe, std::string const& pacsAe)
{
	auto stranger = std::make_unique<VT::RawPeer>(port);
	if (phase == StrangerPhase::BeforeTheRequest)
		return stranger;
	if (!stranger->send(VT::associateRequest(ourAe, pacsAe)) ||
		stranger->receive(std::chrono::seconds(30)).type != 0x02)
	{
		ADD_FAILURE() << "the stranger was not associated";
		return nullptr;
	}
	std::vector<unsigned char> const command = VT::storeCommand(UID_CTImageStorage, "1.2.826.0.1.3680043.2.1143.76.1", 1);
	bool sent = false;
	switch (phase)
	{
		case StrangerPhase::InACommandSet:
			sent = stranger->send(VT::dataPdu(
				3, true, false, std::vector<unsigned char>(command.begin(), command.begin() + std::ptrdiff_t(24))));
			break;
		case StrangerPhase::InADataSet:
			sent = stranger->send(VT::dataPdu(3, true, true, command)) &&
				stranger->send(VT::dataPdu(3, false, false, {0x08, 0x00, 0x16, 0x00, 0x1a, 0x00, 0x00, 0x00}));
			break;
		case StrangerPhase::AfterAReleaseRequest:
			sent = stranger->send({0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0}) &&
				stranger->receive(std::chrono::seconds(30)).type == 0x06;
			break;
		case StrangerPhase::BeforeTheRequest:
			break;
	}
	if (!sent)
	{
		ADD_FAILURE() << "the stranger could not fall silent where it should";
		return nullptr;
	}
	return stranger;
}

} // namespace

TEST(PacsRetrieve, StudyRootFindGivesWhatFindscuGives)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	seriesOnOrthanc(peers, 1, "FIND-1");
	seriesOnOrthanc(peers, 1, "FIND-1");
	seriesOnOrthanc(peers, 1, "FIND-2");

	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	query.putAndInsertString(DCM_PatientID, "FIND-1");
	query.putAndInsertString(DCM_StudyInstanceUID, "");
	Received received;
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback(), nullptr);
	EXPECT_TRUE(errors.messages().empty());

	std::string const dir = VT::scratchDir("findscu");
	int rc = 0;
	std::string out = VT::runCommand("findscu -S -X -od " + dir + " -aet CI -aec ORTHANC 127.0.0.1 " +
			peers.value("ORTHANC_DICOM_PORT") +
			" -k QueryRetrieveLevel=STUDY -k PatientID=FIND-1 -k StudyInstanceUID 2>&1",
		&rc);
	ASSERT_EQ(rc, 0) << out;
	auto const expected = VT::valuesInFolder(dir, "StudyInstanceUID");
	EXPECT_EQ(expected.size(), 2u);
	EXPECT_EQ(received.values(0x0020, 0x000D), expected);

	// Without a callback the exchange runs and nothing is delivered.
	client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, query, {}, nullptr);
	EXPECT_TRUE(errors.messages().empty());
}

TEST(PacsRetrieve, SeriesMoveDeliversExactlyTheSeries)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 3, "MOVE-1");
	Received received;
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query = seriesQuery(study, series);
	client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	auto const expected = VT::orthancSeriesInstances(peers, series);
	EXPECT_EQ(expected.size(), 3u);
	EXPECT_EQ(received.values(0x0008, 0x0018), expected);
	// Profile None: what the PACS sent, unchanged.
	EXPECT_EQ(received.values(0x0010, 0x0020), std::vector<std::string>(3, "MOVE-1"));
}

TEST(PacsRetrieve, StrictProfilePseudonymisesLikeAFileLoad)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings(Dicom::AnonymizationProfile::Strict);
	auto const files = VT::makeCtSeries(1, "STRICT-1");
	VT::storeOnOrthanc(peers, files);
	auto local = VT::loadDataset(files[0]);
	std::string const study = VT::attribute(*local, 0x0020, 0x000D);
	std::string const series = VT::attribute(*local, 0x0020, 0x000E);
	Dicom::Utils::anonymize(*local, Dicom::AnonymizationProfile::Strict, false);

	Received moved;
	Received found;
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query = seriesQuery(study, series);
	client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, moved.callback());
	query.putAndInsertString(DCM_PatientName, "");
	query.putAndInsertString(DCM_PatientID, "");
	client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, query, found.callback(), nullptr);
	EXPECT_TRUE(errors.messages().empty());
	ASSERT_EQ(moved.datasets.size(), 1u);
	ASSERT_EQ(found.datasets.size(), 1u);
	std::string const name = VT::attribute(*local, 0x0010, 0x0010);
	EXPECT_NE(name, "CompressedSamples^CT1");
	EXPECT_EQ(VT::attribute(*moved.datasets[0], 0x0010, 0x0010), name);
	EXPECT_EQ(VT::attribute(*found.datasets[0], 0x0010, 0x0010), name);
	VT::useOrthancClientSettings();
}

TEST(PacsRetrieve, WrongModelsAreRecordedAfterTheAssociation)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	VT::LogCapture log;
	client.sendMoveRequest(DicomPacsCommunication::ModalityWorklistInformationModel, query, {});
	client.sendFindRequest(static_cast<Model>(5), query, {}, nullptr);
	client.sendMoveRequest(static_cast<Model>(5), query, {});
	DicomPacsConfiguration const orthanc = VT::endpoint(peers, "ORTHANC");
	std::string const at = orthanc.hostname + ":" + std::to_string(orthanc.port) + " (" + orthanc.ae + ")";
	EXPECT_EQ(errors.messages(),
		(std::vector<std::string>{"The C-MOVE to " + at + " failed: the modality worklist cannot be retrieved.",
			"The C-FIND to " + at + " failed: the information model 5 is not known.",
			"The C-MOVE to " + at + " failed: the information model 5 is not known."}));
	for (auto const& e : errors.errors)
		EXPECT_TRUE(e.code == 15 && e.type == 1 && e.tag == Dicom::TagProxy());
	// The storage SCP was never started.
	EXPECT_EQ(log.count(Log::Level::Trace, "DICOM.PACS", "AdvancedDicomSCP stopped listening"), 0u);
}

TEST(PacsRetrieve, MoveToADestinationThePacsDoesNotKnowIsRecorded)
{
	auto& peers = Peers::require({"orthanc"});
	VT::setClientSettings("STRANGER", static_cast<unsigned>(peers.port("CLIENT_PORT")), 5);
	auto const [study, series] = seriesOnOrthanc(peers, 1, "MOVE-UNKNOWN");
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query = seriesQuery(study, series);
	Received received;
	client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
	EXPECT_TRUE(received.datasets.empty());
	EXPECT_FALSE(errors.messages().empty());
	VT::useOrthancClientSettings();
}

TEST(PacsRetrieve, AbortedAsyncMoveFreesThePortAndMovesRunOneAfterTheOther)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 4, "ASYNC-1");
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query = seriesQuery(study, series);

	// Aborted from its own result callback after the first instance.
	std::atomic<int> count{0};
	std::promise<bool> completed;
	std::shared_ptr<std::atomic<bool>> flag;
	std::promise<void> started;
	std::shared_future<void> startedFuture = started.get_future().share();
	auto request = client.sendMoveRequestAsync(
		DicomPacsCommunication::StudyRootInformationModel, query,
		[&](std::unique_ptr<DcmDataset>) {
			startedFuture.wait();
			if (++count == 1)
				flag->store(true);
		},
		[&](bool aborted) { completed.set_value(aborted); });
	flag = request.abortFlag;
	started.set_value();
	ASSERT_EQ(request.future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
	EXPECT_TRUE(completed.get_future().get());
	EXPECT_GE(count.load(), 1);
	EXPECT_LT(count.load(), 4);

	// The port is free again: a second move gets the whole series.
	Received again;
	client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, again.callback());
	EXPECT_EQ(again.datasets.size(), 4u);

	// Two asynchronous moves at once run one after the other: their deliveries never interleave.
	std::mutex mutex;
	std::vector<int> order;
	auto tag = [&](int id) {
		return [&, id](std::unique_ptr<DcmDataset>) {
			std::lock_guard<std::mutex> lock(mutex);
			order.push_back(id);
		};
	};
	std::atomic<int> finishedNormally{0};
	auto a = client.sendMoveRequestAsync(DicomPacsCommunication::StudyRootInformationModel, query, tag(1),
		[&](bool aborted) { finishedNormally += !aborted; });
	auto b = client.sendMoveRequestAsync(DicomPacsCommunication::StudyRootInformationModel, query, tag(2),
		[&](bool aborted) { finishedNormally += !aborted; });
	client.waitForAsyncRequests();
	EXPECT_EQ(a.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
	EXPECT_EQ(b.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
	EXPECT_EQ(finishedNormally.load(), 2);
	ASSERT_EQ(order.size(), 8u);
	EXPECT_TRUE(std::is_partitioned(order.begin(), order.end(), [&](int id) { return id == order.front(); }));
	EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
}

TEST(PacsRetrieve, AsyncRequestsAbortWaitAndExceptions)
{
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	// A study of its own, so that the queries below have an answer whatever ran before.
	seriesOnOrthanc(peers, 1, "ASYNC-EXCEPTIONS");
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	// Nothing listed: returns at once.
	client.waitForAsyncRequests();

	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	query.putAndInsertString(DCM_PatientID, "ASYNC-EXCEPTIONS");
	query.putAndInsertString(DCM_StudyInstanceUID, "");

	// An exception from the result callback ends the request with a record; the completion is still called and
	// the future holds no exception.
	VT::ErrorLog errors(client);
	bool completionCalled = false;
	auto failing = client.sendFindRequestAsync(
		DicomPacsCommunication::StudyRootInformationModel, query,
		[](std::unique_ptr<DcmDataset>) { throw std::runtime_error("callback failed"); },
		[&](bool) { completionCalled = true; });
	// The query was copied: changing ours does not reach the request.
	query.putAndInsertString(DCM_QueryRetrieveLevel, "NONSENSE");
	ASSERT_EQ(failing.future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
	EXPECT_NO_THROW(failing.future.get());
	EXPECT_TRUE(completionCalled);
	EXPECT_EQ(errors.messages(),
		std::vector<std::string>{"The C-FIND was ended: its answer 1 could not be handed over (callback failed)."});

	// abortAsyncRequests aborts what runs: the completion callback is told.
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	std::promise<bool> aborted;
	std::promise<void> release;
	std::shared_future<void> released = release.get_future().share();
	auto slow = client.sendFindRequestAsync(
		DicomPacsCommunication::StudyRootInformationModel, query, [&](std::unique_ptr<DcmDataset>) { released.wait(); },
		[&](bool a) { aborted.set_value(a); });
	client.abortAsyncRequests();
	release.set_value();
	client.waitForAsyncRequests();
	EXPECT_EQ(slow.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
	EXPECT_TRUE(aborted.get_future().get());
}

TEST(PacsRetrieve, DroppedAsyncHandlesNeverMakeAThreadWaitForItself)
{
	// Requests to a closed port end at once, before the caller could keep their handles; nobody keeps them.
	VT::setClientSettings("VXLDCMCLIENT", VT::kScriptedClientPort, 2);
	DicomPacsCommunication client(DicomPacsConfiguration("127.0.0.1", 1, "NOBODY"));
	VT::ErrorLog errors(client);
	DcmDataset query;
	query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
	std::atomic<int> completed{0};
	for (int i = 0; i < 5; ++i)
	{
		client.sendFindRequestAsync(
			DicomPacsCommunication::StudyRootInformationModel, query, {}, [&](bool) { ++completed; });
		client.sendMoveRequestAsync(
			DicomPacsCommunication::StudyRootInformationModel, query, {}, [&](bool) { ++completed; });
	}
	client.waitForAsyncRequests();
	EXPECT_EQ(completed.load(), 10);
	EXPECT_EQ(errors.messages().size(), 10u);

	// A request's own callback may wait for the others; it does not wait for itself.
	std::promise<void> waited;
	client.sendFindRequestAsync(DicomPacsCommunication::StudyRootInformationModel, query, {}, [&](bool) {
		client.waitForAsyncRequests();
		waited.set_value();
	});
	EXPECT_EQ(waited.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(PacsRetrieve, WaitsInCallbacksReturnWhereTheRequestsWaitedForCannotEnd)
{
	// Requests wait, from a callback of their own, for the requests of the client, while another request cannot
	// end before that wait returns: it waits in a callback too, or it is a move queued behind the waiting move.
	// Each wait must return. The callbacks are held until every request is started and every waiting callback
	// is in its wait: a find's completion runs on the request's thread, a move's result on its storage SCP's.
	auto const files = VT::makeCtSeries(1, "WAIT-IN-CALLBACKS");
	struct Case
	{
		char const* name;
		bool firstIsMove; // its result waits, else a find whose completion waits
		bool secondIsMove; // a move, else a find whose completion waits
		bool secondWaits; // a move's result waits too
	};
	Case const cases[] = {
		{"two completions", false, false, true},
		{"a completion and a move's result", false, true, true},
		{"a move's result, with a move queued behind it", true, true, false},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		auto client = std::make_unique<DicomPacsCommunication>(VT::scriptedEndpoint());
		int const waiting = c.secondWaits ? 2 : 1;
		std::mutex mutex;
		std::condition_variable changed;
		bool started = false;
		int inCallback = 0;
		int returned = 0;
		auto waitInCallback = [&] {
			std::unique_lock<std::mutex> lock(mutex);
			++inCallback;
			changed.notify_all();
			// Bounded: a request that never reaches its callback must not hold this one for ever.
			changed.wait_for(lock, std::chrono::seconds(30), [&] { return started && inCallback == waiting; });
			lock.unlock();
			client->waitForAsyncRequests();
			lock.lock();
			++returned;
			changed.notify_all();
		};
		auto const completionWaits = [&](bool) { waitInCallback(); };
		auto const resultWaits = [&](std::unique_ptr<DcmDataset>) { waitInCallback(); };
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		if (c.firstIsMove)
			client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, resultWaits, {});
		else
			client->sendFindRequestAsync(Model::StudyRootInformationModel, query, {}, completionWaits);
		if (!c.secondIsMove)
			client->sendFindRequestAsync(Model::StudyRootInformationModel, query, {}, completionWaits);
		else if (c.secondWaits)
			client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, resultWaits, {});
		else
			client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, {}, {});
		std::unique_lock<std::mutex> lock(mutex);
		started = true;
		changed.notify_all();
		bool const allReturned = changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned == waiting; });
		std::string const seen =
			std::to_string(inCallback) + " in their callbacks, " + std::to_string(returned) + " returned";
		lock.unlock();
		EXPECT_TRUE(allReturned) << seen;
		if (!allReturned)
		{
			// The requests wait for each other for ever: the client, which would join them, is let go.
			(void)client.release();
			return;
		}
		client->waitForAsyncRequests();
	}
}

TEST(PacsRetrieve, AWaitInACallbackReturnsWhateverTheCallbackStartedBeforeIt)
{
	// In the first result (or the completion) of a request, the callback starts another request and waits for
	// the client's requests, or waits after another request has ended. Each wait returns: a move queued behind
	// the move whose callback waits cannot start before that move ends and is not waited for; every other
	// request can end, and the wait returns only once it has. A wait that never returns fails its case within
	// a bound. Against Orthanc, a series of two instances.
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 2, "WAIT-AFTER-START");
	enum class Kind
	{
		None,
		Find,
		Move,
	};
	struct Case
	{
		char const* name;
		Kind first; // the request whose callback waits
		bool inCompletion; // else in its first result
		Kind started; // started by the callback right before its wait
		bool finishedBefore; // a find started and ended before the first request
	};
	Case const cases[] = {
		{"a move's result starts a move", Kind::Move, false, Kind::Move, false},
		{"a move's result starts a find", Kind::Move, false, Kind::Find, false},
		{"a find's result starts a move", Kind::Find, false, Kind::Move, false},
		{"a find's result starts a find", Kind::Find, false, Kind::Find, false},
		{"a move's completion starts a move", Kind::Move, true, Kind::Move, false},
		{"a find's completion starts a move", Kind::Find, true, Kind::Move, false},
		{"a move's result, after a find that ended", Kind::Move, false, Kind::None, true},
		{"a find's completion, after a find that ended", Kind::Find, true, Kind::None, true},
	};
	DcmDataset const moveQuery = seriesQuery(study, series);
	DcmDataset findQuery = seriesQuery(study, series);
	findQuery.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
	findQuery.putAndInsertString(DCM_SOPInstanceUID, "");
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto client = std::make_unique<DicomPacsCommunication>(VT::endpoint(peers, "ORTHANC"));
		VT::ErrorLog errors(*client);
		std::mutex mutex;
		std::condition_variable changed;
		std::optional<DicomPacsCommunication::AsyncRequestInfo> startedRequest;
		bool returned = false;
		bool startedEndedBeforeReturn = false;
		std::atomic<int> startedResults{0};
		std::atomic<bool> once{false};
		auto const send = [&](Kind kind, DicomPacsCommunication::ResultCallback result,
							  DicomPacsCommunication::CompletionCallback completion) {
			DcmDataset query(kind == Kind::Move ? moveQuery : findQuery);
			return kind == Kind::Move
				? client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, result, completion)
				: client->sendFindRequestAsync(Model::StudyRootInformationModel, query, result, completion);
		};
		auto const startThenWait = [&] {
			if (once.exchange(true))
				return;
			if (c.started != Kind::None)
			{
				auto const request = send(c.started, [&](std::unique_ptr<DcmDataset>) { ++startedResults; }, {});
				std::lock_guard<std::mutex> lock(mutex);
				startedRequest = request;
			}
			client->waitForAsyncRequests();
			std::lock_guard<std::mutex> lock(mutex);
			returned = true;
			startedEndedBeforeReturn =
				startedRequest && startedRequest->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			changed.notify_all();
		};
		if (c.finishedBefore)
		{
			auto const ended = send(Kind::Find, {}, {});
			ASSERT_EQ(ended.future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
		}
		auto const first = c.inCompletion ? send(c.first, {}, [&](bool) { startThenWait(); })
										  : send(c.first, [&](std::unique_ptr<DcmDataset>) { startThenWait(); }, {});
		std::unique_lock<std::mutex> lock(mutex);
		bool const waitReturned = changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned; });
		lock.unlock();
		EXPECT_TRUE(waitReturned);
		if (!waitReturned)
		{
			// The wait never ends, and its move holds the process's turn to move: the client, which would
			// join it, is let go, and no later case could move.
			(void)client.release();
			return;
		}
		// A move queued behind the waiting move cannot have ended; anything else has, before the wait returned.
		bool const queuedBehind = c.first == Kind::Move && !c.inCompletion && c.started == Kind::Move;
		if (c.started != Kind::None)
		{
			EXPECT_EQ(startedEndedBeforeReturn, !queuedBehind);
			ASSERT_EQ(startedRequest->future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
			EXPECT_EQ(startedResults.load(), 2);
		}
		ASSERT_EQ(first.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		client->waitForAsyncRequests();
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
	}
}

TEST(PacsRetrieve, ACallInACallbackCompletesOrFailsAtOnce)
{
	// In the first result of a request (a C-MOVE, whose results come while it holds the process's turn to move, or a
	// C-FIND), or in a move's completion, the callback makes one call on the same client or on another: a request of
	// each kind, on its thread, or on a thread of its own followed by a wait for that client's requests. Every call
	// returns. A C-MOVE on the callback's thread inside a move's result cannot have the turn before the callback
	// returns: it fails at once with a record saying so. A move started on its own thread in a move's result is queued,
	// the wait returns without it, and it moves once the first move has ended; so does a move that a find started there
	// makes in its own result; another client destroyed there in place of the wait lets its queued move go on alone.
	// Everything else ends before the call returns. A call that does not return fails its row within a bound. Against
	// Orthanc, a series of two instances.
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 2, "CALL-IN-CALLBACK");
	auto const storedFiles = VT::makeCtSeries(1, "CALL-IN-CALLBACK-STORE");
	enum class Kind
	{
		Find,
		Move,
		Store,
		Echo,
		FindThatMoves, // a find whose first result makes a move on its thread
		MoveThenDestroy, // a move, then the client destroyed (in place of a wait)
	};
	struct Case
	{
		Kind outer; // Move or Find: the request whose callback makes the call
		bool inCompletion; // else in its first result
		Kind call;
		bool otherClient;
		bool async; // on a thread of its own, then a wait for the client's requests
	};
	std::vector<Case> cases;
	for (auto const& [outer, inCompletion] : {std::pair(Kind::Move, false), {Kind::Find, false}, {Kind::Move, true}})
		for (bool const otherClient : {false, true})
		{
			for (Kind const call : {Kind::Find, Kind::Move})
				for (bool const async : {false, true})
					cases.push_back({outer, inCompletion, call, otherClient, async});
			cases.push_back({outer, inCompletion, Kind::Store, otherClient, false});
			cases.push_back({outer, inCompletion, Kind::Echo, otherClient, false});
			cases.push_back({outer, inCompletion, Kind::FindThatMoves, otherClient, true});
			// A client destroyed in a callback of its own request does not wait at all.
			if (otherClient)
				cases.push_back({outer, inCompletion, Kind::MoveThenDestroy, otherClient, true});
		}
	char const* const kinds[] = {
		"find", "move", "store", "echo", "find that moves", "move and a destruction of the client"};
	DcmDataset const moveQuery = seriesQuery(study, series);
	DcmDataset findQuery = seriesQuery(study, series);
	findQuery.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
	findQuery.putAndInsertString(DCM_SOPInstanceUID, "");
	for (auto const& c : cases)
	{
		std::string const name = std::string("a ") + kinds[int(c.outer)] +
			(c.inCompletion ? "'s completion makes a " : "'s result makes a ") + (c.async ? "started " : "") +
			kinds[int(c.call)] + " on " + (c.otherClient ? "another" : "its") + " client";
		SCOPED_TRACE(name);
		auto outerClient = std::make_unique<DicomPacsCommunication>(VT::endpoint(peers, "ORTHANC"));
		auto otherClient = std::make_unique<DicomPacsCommunication>(VT::endpoint(peers, "ORTHANC"));
		DicomPacsCommunication* const callee = c.otherClient ? otherClient.get() : outerClient.get();
		VT::ErrorLog outerErrors(*outerClient);
		VT::ErrorLog otherErrors(*otherClient);
		std::mutex mutex;
		std::condition_variable changed;
		bool returned = false;
		bool succeeded = false; // what a store or an echo returned
		bool startedEndedBeforeReturn = false;
		std::optional<DicomPacsCommunication::AsyncRequestInfo> started;
		std::atomic<int> results{0}; // of the call, and of the move a find that moves makes
		std::atomic<bool> once{false};
		std::atomic<bool> movedOnce{false};
		auto const count = [&](std::unique_ptr<DcmDataset>) { ++results; };
		auto const moveOnFirst = [&](std::unique_ptr<DcmDataset>) {
			++results;
			if (movedOnce.exchange(true))
				return;
			DcmDataset query(moveQuery);
			callee->sendMoveRequest(Model::StudyRootInformationModel, query, count);
		};
		auto const call = [&] {
			if (once.exchange(true))
				return;
			bool ok = false;
			DcmDataset query(c.call == Kind::Move || c.call == Kind::MoveThenDestroy ? moveQuery : findQuery);
			if (c.async)
			{
				auto const request = c.call == Kind::Move || c.call == Kind::MoveThenDestroy
					? callee->sendMoveRequestAsync(Model::StudyRootInformationModel, query, count, {})
					: callee->sendFindRequestAsync(Model::StudyRootInformationModel, query,
						  c.call == Kind::FindThatMoves ? DicomPacsCommunication::ResultCallback(moveOnFirst)
														: DicomPacsCommunication::ResultCallback(count),
						  {});
				{
					std::lock_guard<std::mutex> lock(mutex);
					started = request;
				}
				if (c.call == Kind::MoveThenDestroy)
					otherClient.reset();
				else
					callee->waitForAsyncRequests();
				startedEndedBeforeReturn =
					request.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			}
			else if (c.call == Kind::Find)
				callee->sendFindRequest(Model::StudyRootInformationModel, query, count, nullptr);
			else if (c.call == Kind::Move)
				callee->sendMoveRequest(Model::StudyRootInformationModel, query, count);
			else if (c.call == Kind::Store)
			{
				auto const dataset = VT::loadDataset(storedFiles[0]);
				ok = callee->sendStoreRequest({dataset.get()}, EXS_LittleEndianExplicit, nullptr);
			}
			else
				ok = callee->sendEchoRequest();
			std::lock_guard<std::mutex> lock(mutex);
			returned = true;
			succeeded = ok;
			changed.notify_all();
		};
		DcmDataset outerQuery(c.outer == Kind::Move ? moveQuery : findQuery);
		auto const inResult = [&](std::unique_ptr<DcmDataset>) { call(); };
		auto const inCompletion = [&](bool) { call(); };
		DicomPacsCommunication::ResultCallback const onResult =
			c.inCompletion ? DicomPacsCommunication::ResultCallback() : inResult;
		DicomPacsCommunication::CompletionCallback const onCompletion =
			c.inCompletion ? DicomPacsCommunication::CompletionCallback(inCompletion) : nullptr;
		auto const outer = c.outer == Kind::Move
			? outerClient->sendMoveRequestAsync(Model::StudyRootInformationModel, outerQuery, onResult, onCompletion)
			: outerClient->sendFindRequestAsync(Model::StudyRootInformationModel, outerQuery, onResult, onCompletion);
		std::unique_lock<std::mutex> lock(mutex);
		bool const callReturned = changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned; });
		lock.unlock();
		EXPECT_TRUE(callReturned);
		if (!callReturned)
		{
			// The call never returns and holds up its request, which may hold the process's turn to move: the
			// clients, which would join it, are let go, and no later row could move.
			(void)outerClient.release();
			(void)otherClient.release();
			return;
		}
		ASSERT_EQ(outer.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		if (started)
		{
			ASSERT_EQ(started->future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		}
		outerClient->waitForAsyncRequests();
		if (otherClient)
			otherClient->waitForAsyncRequests();

		bool const needsTheTurn =
			c.call == Kind::Move || c.call == Kind::FindThatMoves || c.call == Kind::MoveThenDestroy;
		bool const holdsTheTurn = c.outer == Kind::Move && !c.inCompletion;
		bool const refused = holdsTheTurn && c.call == Kind::Move && !c.async;
		bool const queued = holdsTheTurn && needsTheTurn && c.async;
		std::vector<std::string> const calleeMessages = c.otherClient ? otherErrors.messages() : outerErrors.messages();
		if (c.otherClient)
		{
			EXPECT_TRUE(outerErrors.messages().empty()) << ::testing::PrintToString(outerErrors.messages());
		}
		if (refused)
		{
			EXPECT_EQ(results.load(), 0);
			ASSERT_EQ(calleeMessages.size(), 1u) << ::testing::PrintToString(calleeMessages);
			EXPECT_NE(calleeMessages[0].find("turn to move"), std::string::npos) << calleeMessages[0];
			continue;
		}
		EXPECT_TRUE(calleeMessages.empty()) << ::testing::PrintToString(calleeMessages);
		if (c.call == Kind::Store || c.call == Kind::Echo)
		{
			EXPECT_TRUE(succeeded);
		}
		else
		{
			EXPECT_EQ(results.load(), c.call == Kind::FindThatMoves ? 4 : 2);
		}
		if (c.async)
		{
			EXPECT_EQ(startedEndedBeforeReturn, !queued);
		}
	}
}

TEST(PacsRetrieve, AClientDestroyedInItsOwnRequestsCallbackLetsTheRequestEnd)
{
	// The client is reset in a callback of its own request: on the request's thread (a C-FIND's results, any
	// completion) or on its storage SCP's (a C-MOVE's results). The request goes on to its end without it,
	// and the handle tells when. The callbacks wait until the handle is ours.
	auto const files = VT::makeCtSeries(2, "RESET-IN-CALLBACK");
	struct Case
	{
		char const* name;
		bool move;
		bool inResult; // else in the completion
		bool closedPort;
		std::size_t results;
	};
	Case const cases[] = {
		{"find to a closed port, in the completion", false, false, true, 0},
		{"find, in a result", false, true, false, 2},
		{"move, in a result", true, true, false, 2},
		{"move, in the completion", true, false, false, 2},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DicomPacsConfiguration configuration = VT::scriptedEndpoint();
		if (c.closedPort)
			configuration = DicomPacsConfiguration("127.0.0.1", 1, "NOBODY");
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		auto client = std::make_unique<DicomPacsCommunication>(configuration);
		std::promise<void> handleKept;
		std::shared_future<void> const kept = handleKept.get_future().share();
		std::atomic<std::size_t> results{0};
		std::atomic<int> completions{0};
		auto reset = [&] {
			kept.wait();
			client.reset();
		};
		auto onResult = [&](std::unique_ptr<DcmDataset>) {
			if (++results == 1 && c.inResult)
				reset();
		};
		auto onCompletion = [&](bool) {
			++completions;
			if (!c.inResult)
				reset();
		};
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		auto const request = c.move
			? client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, onResult, onCompletion)
			: client->sendFindRequestAsync(Model::StudyRootInformationModel, query, onResult, onCompletion);
		handleKept.set_value();
		ASSERT_EQ(request.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		EXPECT_FALSE(client);
		EXPECT_EQ(results.load(), c.results);
		EXPECT_EQ(completions.load(), 1);
	}
}

TEST(PacsRetrieve, AFindEndedByAFailureAfterItsAnswersIsRecorded)
{
	auto const files = VT::makeCtSeries(2, "SCRIPTED-FIND");
	for (Uint16 const status : {Uint16(0x0000), Uint16(0xA700)})
	{
		SCOPED_TRACE(status);
		auto const configuration = VT::scriptedEndpoint();
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.findStatus = status;
		Received received;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
		query.putAndInsertString(DCM_SOPInstanceUID, "");
		client.sendFindRequest(Model::StudyRootInformationModel, query, received.callback(), nullptr);
		EXPECT_EQ(received.datasets.size(), 2u);
		auto const messages = errors.messages();
		if (status == 0x0000)
			EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
		else
			EXPECT_EQ(
				messages, std::vector<std::string>{"The C-FIND request ended with status 0xa700 after 2 answer(s)."});
	}
}

TEST(PacsRetrieve, MoveThatDidNotDeliverEverythingIsRecorded)
{
	auto const files = VT::makeCtSeries(3, "SCRIPTED-MOVE");
	using Script = VT::ScriptedPacs::MoveScript;
	struct Case
	{
		char const* name;
		Script script;
		std::size_t arrives;
		char const* record; // part of the code-15 record; null: none
	};
	auto const script = &Script::of;
	Case const cases[] = {
		{"everything", script(3, 0x0000, -1, 0, false), 3, nullptr},
		{"a short count", script(2, 0x0000, 3, 0, false), 2, "The PACS reported 3 instance(s) sent, but 2 arrived."},
		{"success with failures", script(3, 0x0000, 3, 1, false), 3, "The C-MOVE reported success with 1 failed"},
		{"a warning status", script(2, 0xB000, 2, 1, false), 2, "error code of 0xb000"},
		{"a failure status", script(2, 0xA702, -1, 0, false), 2, "error code of 0xa702"},
		{"the association cut short", script(2, 0x0000, -1, 0, true), 2,
			"failed: could not send the request or receive its answers ("},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto const configuration = VT::scriptedEndpoint();
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move = c.script;
		Received received;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
		EXPECT_EQ(received.datasets.size(), c.arrives);
		auto const messages = errors.messages();
		if (!c.record)
			EXPECT_TRUE(messages.empty()) << ::testing::PrintToString(messages);
		else
			EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](std::string const& m) {
				return m.find(c.record) != std::string::npos;
			})) << ::testing::PrintToString(messages);
		for (auto const& e : errors.errors)
			EXPECT_EQ(e.code, Dicom::Error::FailedPacsRequest);
	}
}

TEST(PacsRetrieve, AnswersSlowerThanTheConnectionTimeOutAreWaitedFor)
{
	// A move queued behind other clients: the PACS is silent for 3 s before its first answer, longer than
	// the connection time-out but within the response time-out; and past a response time-out of 1 s, where the
	// PACS answers only once the client has ended: the client must end first, by its own wait.
	auto const files = VT::makeCtSeries(2, "SCRIPTED-SLOW");
	for (int const responseTimeout : {300, 1})
	{
		SCOPED_TRACE(responseTimeout);
		auto const configuration = VT::scriptedEndpoint(1, responseTimeout);
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		VT::Gate clientEnded;
		std::atomic<bool> answeredFirst{false};
		if (responseTimeout > 1)
			pacs.move.silence = std::chrono::seconds(3);
		else
			pacs.move.beforeFirstAnswer = [&] { answeredFirst = !clientEnded.waitOpen(); };
		Received received;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
		clientEnded.open();
		if (responseTimeout > 1)
		{
			EXPECT_EQ(received.datasets.size(), 2u);
			EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		}
		else
		{
			EXPECT_FALSE(answeredFirst.load());
			EXPECT_TRUE(received.datasets.empty());
			EXPECT_FALSE(errors.messages().empty());
		}
	}
}

// A move whose PACS is busy on one of its two associations is waited for: the wait for the next C-MOVE response
// goes on while the instance is still arriving at the storage SCP (through a link that drips), and the storage
// SCP's wait for the next C-STORE goes on while the PACS answers the move with pending responses. Each of the two
// silences is three times the response time-out, each association's arrivals come at a twentieth of it.
TEST(PacsRetrieve, AWaitEndsOnlyWhenEveryAssociationOfTheMoveIsSilent)
{
	constexpr int kRelayPort = 14323;
	auto const files = VT::makeCtSeries(2, "SCRIPTED-BUSY");
	struct Case
	{
		char const* name;
		bool dripping; // else pending answers while the association of the instances is silent
	};
	for (Case const c : {Case{"an instance that drips", true}, Case{"pending answers between instances", false}})
	{
		SCOPED_TRACE(c.name);
		auto const configuration = VT::scriptedEndpoint(1, 1);
		VT::ScriptedPacs pacs(
			VT::kScriptedPacsAe, VT::kScriptedPacsPort, c.dripping ? kRelayPort : VT::kScriptedClientPort, files);
		std::optional<VT::DripRelay> relay;
		if (c.dripping)
		{
			// The association request, the first C-STORE's command and the start of its data set go through at
			// once, then a byte every 50 ms for 3 s.
			pacs.move.send = 1;
			relay.emplace(kRelayPort, VT::kScriptedClientPort, 4096, std::chrono::milliseconds(50),
				std::chrono::seconds(3), "127.0.0.1");
		}
		else
		{
			pacs.move.idleBeforeStore = std::chrono::seconds(3);
			pacs.move.pendingEvery = std::chrono::milliseconds(50);
		}
		Received received;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, received.callback());
		EXPECT_EQ(received.datasets.size(), c.dripping ? 1u : 2u);
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		if (relay)
		{
			EXPECT_GT(relay->forwarded(), 4096u);
		}
	}
}

TEST(PacsRetrieve, InstancesBeyondTheListingAreRefusedAndTheirFailuresAreNotThePacss)
{
	// The PACS sends one instance more than the caller listed; it counts our refusal as a failed
	// sub-operation, with a success or a warning status. Only failures beyond our refusals fail the move.
	auto const scripted = VT::makeSeriesWithUnlisted(2, "SCRIPTED-LISTED");
	auto const& files = scripted.files;
	auto const& listed = scripted.sopUids;
	std::string const& extra = scripted.unlisted;
	using Script = VT::ScriptedPacs::MoveScript;
	struct Case
	{
		char const* name;
		Script script;
		char const* record; // part of the code-15 record; null: none
	};
	Case const cases[] = {
		{"success", Script::of(2, 0x0000), nullptr},
		{"a warning", Script::of(2, 0xB000), nullptr},
		{"a warning with a failure of the PACS's own", Script::of(2, 0xB000, -1, 1), "error code of 0xb000"},
		{"success with a failure of the PACS's own", Script::of(2, 0x0000, -1, 1),
			"The C-MOVE reported success with 2 failed"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto const configuration = VT::scriptedEndpoint();
		VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
		pacs.move = c.script;
		pacs.move.unlisted = {extra};
		Received received;
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(
			DicomPacsCommunication::StudyRootInformationModel, query, received.callback(), nullptr, listed);
		EXPECT_EQ(received.values(0x0008, 0x0018), listed);
		std::vector<std::string> failures;
		std::size_t refusals = 0;
		for (auto const& e : errors.errors)
			if (e.code == Dicom::Error::FailedPacsRequest)
				failures.push_back(e.message);
			else if (e.message.find("was not listed") != std::string::npos)
				++refusals;
		EXPECT_EQ(refusals, 1u) << ::testing::PrintToString(errors.messages());
		if (!c.record)
			EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
		else
			EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [&](std::string const& m) {
				return m.find(c.record) != std::string::npos;
			})) << ::testing::PrintToString(failures);
	}

	// Orthanc, asked for a series of three with two of them listed: the third never reaches the caller, and
	// the refusal is recorded. (Orthanc ends the whole move at a refused sub-operation, so the move fails.)
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 3, "MOVE-LISTED");
	auto held = VT::orthancSeriesInstances(peers, series);
	ASSERT_EQ(held.size(), 3u);
	std::string const unlisted = held.back();
	held.pop_back();
	Received received;
	DicomPacsCommunication client(VT::endpoint(peers, "ORTHANC"));
	VT::ErrorLog errors(client);
	DcmDataset query = seriesQuery(study, series);
	client.sendMoveRequest(
		DicomPacsCommunication::StudyRootInformationModel, query, received.callback(), nullptr, held);
	for (auto const& uid : received.values(0x0008, 0x0018))
		EXPECT_NE(uid, unlisted);
	auto const messages = errors.messages();
	EXPECT_EQ(
		std::count_if(messages.begin(), messages.end(),
			[&](std::string const& m) { return m.find("'" + unlisted + "' was not listed") != std::string::npos; }),
		1)
		<< ::testing::PrintToString(messages);
}

TEST(PacsRetrieve, ACallbackThatThrowsFailsItsRequestWithARecordAndEveryWaitEnds)
{
	// Every callback the client calls (a C-FIND's results on the request's thread, a C-MOVE's results on its
	// storage SCP's thread, the completion of an asynchronous request) throws each kind of exception, in
	// synchronous and asynchronous requests. The request ends at once with a record of what was thrown; an
	// asynchronous one still calls its completion and its handle becomes ready without an exception; the client
	// then goes without waiting. A move's PACS is told at once that the instance failed (the next iteration's
	// SCP opens the same port).
	auto const files = VT::makeCtSeries(3, "THROWING-CALLBACK");
	std::string const firstUid = VT::attribute(*VT::loadDataset(files[0]), 0x0008, 0x0018);
	struct Thrown
	{
		char const* name;
		void (*raise)();
		char const* text;
	};
	Thrown const kinds[] = {
		{"a std::exception", [] { throw std::runtime_error("the callback failed"); }, " (the callback failed)."},
		{"no std::exception", [] { throw 42; }, " (an exception that is no std::exception)."},
		{"out of memory", [] { throw std::bad_alloc(); }, " (std::bad_alloc)."},
	};
	struct Case
	{
		char const* name;
		bool move;
		bool async;
		bool inCompletion; // else in the first result
		std::string record; // what the record begins with, before what was thrown
		std::size_t results;
	};
	std::string const findEnded = "The C-FIND was ended: its answer 1 could not be handed over";
	std::string const moveEnded = "The C-MOVE was ended: the instance '" + firstUid + "' could not be handed over";
	std::string const completion = "The completion callback of the request failed";
	Case const cases[] = {
		{"find, its result", false, false, false, findEnded, 1},
		{"find async, its result", false, true, false, findEnded, 1},
		{"find async, its completion", false, true, true, completion, 3},
		{"move, its result", true, false, false, moveEnded, 1},
		{"move async, its result", true, true, false, moveEnded, 1},
		{"move async, its completion", true, true, true, completion, 3},
	};
	for (auto const& c : cases)
		for (auto const& kind : kinds)
		{
			SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
			VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
			auto client = std::make_unique<DicomPacsCommunication>(VT::scriptedEndpoint());
			VT::ErrorLog errors(*client);
			std::atomic<std::size_t> results{0};
			std::atomic<int> completions{0};
			auto onResult = [&](std::unique_ptr<DcmDataset>) {
				++results;
				if (!c.inCompletion)
					kind.raise();
			};
			auto onCompletion = [&](bool) {
				++completions;
				if (c.inCompletion)
					kind.raise();
			};
			DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
			if (!c.move)
			{
				query.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
				query.putAndInsertString(DCM_SOPInstanceUID, "");
			}
			if (!c.async)
			{
				if (c.move)
					client->sendMoveRequest(Model::StudyRootInformationModel, query, onResult);
				else
					client->sendFindRequest(Model::StudyRootInformationModel, query, onResult, nullptr);
			}
			else
			{
				auto const request = c.move
					? client->sendMoveRequestAsync(Model::StudyRootInformationModel, query, onResult, onCompletion)
					: client->sendFindRequestAsync(Model::StudyRootInformationModel, query, onResult, onCompletion);
				ASSERT_EQ(request.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
				EXPECT_NO_THROW(request.future.get());
				EXPECT_EQ(completions.load(), 1);
			}
			client.reset();
			EXPECT_EQ(results.load(), c.results);
			std::lock_guard<std::mutex> lock(errors.mutex);
			ASSERT_EQ(errors.errors.size(), 1u) << ::testing::PrintToString(errors.messages());
			EXPECT_EQ(errors.errors[0].message, c.record + kind.text);
			EXPECT_EQ(errors.errors[0].code, Dicom::Error::FailedPacsRequest);
		}
}

TEST(PacsRetrieve, ARecordHandlerThatThrowsOnAStorageScpsThreadLeavesTheMoveToEnd)
{
	// The PACS sends an instance that the retrieval did not ask for: the SCP's refusal is recorded on its own
	// thread, where a handler of the caller's throws. The record goes to the log instead, and the move goes on
	// to deliver what was asked for.
	auto const files = VT::makeCtSeries(2, "THROWING-HANDLER");
	auto const other = VT::makeCtSeries(1, "THROWING-HANDLER-OTHER");
	VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
	pacs.move.before = other;
	VT::LogCapture log(Log::Level::Warning);
	Received received;
	{
		DicomPacsCommunication client(VT::scriptedEndpoint());
		VT::ErrorLog errors(client);
		client.registerErrorHandler([](Dicom::Error const&) { throw std::runtime_error("the handler failed"); });
		DcmDataset query = seriesQuery(pacs.studyUid(), pacs.seriesUid());
		client.sendMoveRequest(Model::StudyRootInformationModel, query, received.callback());
		auto const messages = errors.messages();
		ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
		EXPECT_EQ(messages[0].rfind("Refused an instance that the retrieval did not ask for (StudyInstanceUID", 0), 0u)
			<< messages[0];
	}
	EXPECT_EQ(received.datasets.size(), 2u);
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM.PACS", "(a handler of this record failed: the handler failed)"), 1u);
}

TEST(PacsRetrieve, AStrangerSilentInAnyPhaseNeitherHoldsNorEndsTheMove)
{
	// A connection that the move did not ask for, from the PACS's address and with the PACS's AE title, falls silent
	// before the PACS opens the association of the instances. The PACS is impatient (its association must be
	// accepted within 5 s, where our time-out is 10 s), and either keeps saying that it is busy with pending
	// responses or says nothing meanwhile: in every case all three instances arrive, the move has no failure, the
	// stranger's connection is closed when the move ends, and a stranger cut in the middle of a message is recorded
	// once.
	auto const files = VT::makeCtSeries(3, "SCRIPTED-STRANGER");
	for (bool const pending : {true, false})
	{
		for (StrangerCase const& c : kStrangers)
		{
			SCOPED_TRACE(std::string(c.name) + (pending ? ", pending responses" : ", no pending responses"));
			auto const configuration = VT::scriptedEndpoint(5, 10);
			VT::ScriptedPacs pacs(VT::kScriptedPacsAe, VT::kScriptedPacsPort, VT::kScriptedClientPort, files);
			pacs.move.storeAssociationTimeout = 5;
			std::unique_ptr<VT::RawPeer> stranger;
			auto const placeStranger = [&] {
				stranger =
					silentStranger(c.phase, VT::kScriptedClientPort, configuration.clientAe, VT::kScriptedPacsAe);
			};
			if (pending)
				pacs.move.whilePending = placeStranger;
			else
				pacs.move.beforeFirstAnswer = placeStranger;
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
			EXPECT_EQ(received.datasets.size(), files.size());
			ASSERT_TRUE(stranger);
			EXPECT_TRUE(stranger->closedWithin(std::chrono::seconds(5))) << "the stranger's connection is still open";
			if (c.record)
			{
				EXPECT_EQ(log.holding(c.record), 1u);
			}
		}
	}
}

TEST(PacsRetrieve, OrthancDeliversEveryInstanceBesideAStrangerSilentInACommandSet)
{
	// The stranger associates with the PACS's address and AE title and falls silent in the middle of a command set
	// just before the move goes out; Orthanc's association is served while the stranger's is still open, and all 20
	// instances arrive.
	auto& peers = Peers::require({"orthanc"});
	VT::useOrthancClientSettings();
	auto const [study, series] = seriesOnOrthanc(peers, 20, "MOVE-STRANGER");
	DicomPacsConfiguration configuration = VT::endpoint(peers, "ORTHANC");
	configuration.responseTimeout = 10;
	std::unique_ptr<VT::RawPeer> stranger;
	DicomPacsCommunication::setMoveObserver([&] {
		stranger = silentStranger(
			StrangerPhase::InACommandSet, int(configuration.clientPort), configuration.clientAe, configuration.ae);
	});
	Received received;
	std::optional<bool> strangerOpenAtFirstArrival;
	auto const arrived = [&, keep = received.callback()](std::unique_ptr<DcmDataset> dataset) {
		if (!strangerOpenAtFirstArrival)
			strangerOpenAtFirstArrival = stranger && !stranger->closedWithin(std::chrono::milliseconds(0));
		keep(std::move(dataset));
	};
	VT::LogCapture log(Log::Level::Debug);
	{
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		DcmDataset query = seriesQuery(study, series);
		client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, query, arrived);
		for (auto const& e : errors.errors)
			EXPECT_NE(e.code, Dicom::Error::FailedPacsRequest) << e.message;
	}
	DicomPacsCommunication::setMoveObserver({});
	EXPECT_EQ(received.datasets.size(), 20u);
	EXPECT_EQ(strangerOpenAtFirstArrival, std::optional<bool>(true)) << "the PACS was served only after the stranger";
	ASSERT_TRUE(stranger);
	EXPECT_TRUE(stranger->closedWithin(std::chrono::seconds(5))) << "the stranger's connection is still open";
	EXPECT_EQ(log.holding("(calling AE title '" + configuration.ae + "')"), 1u);
}
