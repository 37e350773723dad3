// A C-STORE to peers that read slowly, answer with warnings, count how associations end, or refuse a new
// association for a while: a peer is alive while it takes our bytes, and only its real silence ends a store.
#include "CraftedPeers.h"
#include "NetworkSupport.h"

#include "Dicom/DicomExport.h"
#include "Dicom/DicomPacsCommunication.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;

namespace {

constexpr int kPeerPort = 14380;
constexpr int kClientPort = 14381;
constexpr char const* kPeerAe = "PACEDPEER";

/// How the peer reads what we send: `chunk` bytes, then a pause, and so on. `stopAfter` > 0: after that many bytes
/// it reads nothing more until it is destroyed.
struct Pace
{
	std::size_t chunk = 0; ///< 0: at once, no pauses
	std::chrono::milliseconds pause{0};
	std::size_t stopAfter = 0;
};

/// A counter that a test waits on until it reaches a value (bounded, so that a failed test ends).
class Count
{
public:
	void add()
	{
		std::lock_guard<std::mutex> const lock(m_mutex);
		++m_value;
		m_changed.notify_all();
	}
	int value() const
	{
		std::lock_guard<std::mutex> const lock(m_mutex);
		return m_value;
	}
	bool waitFor(int value)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_value >= value; });
	}

private:
	mutable std::mutex m_mutex;
	std::condition_variable m_changed;
	int m_value = 0;
};

/// What the paced connections of a peer share: the pace, the pauses taken, and the latch that a peer which stopped
/// reading waits on.
struct Reading
{
	Pace pace;
	Count pauses; ///< told as each pause begins
	Count stopped; ///< told when the peer stops reading for good
	std::mutex mutex;
	std::condition_variable released;
	bool done = false;

	void release()
	{
		std::lock_guard<std::mutex> const lock(mutex);
		done = true;
		released.notify_all();
	}
};

/// The toolkit's plain connection, reading at the pace of `reading`, with a small receive buffer: the peer's system
/// takes little more than the peer reads, so what the peer reads is what our side sees taken.
class PacedConnection : public DcmTCPConnection
{
public:
	PacedConnection(DcmNativeSocketType socket, std::shared_ptr<Reading> reading)
		: DcmTCPConnection(socket)
		, m_reading(std::move(reading))
	{
		int const size = 16 * 1024;
		::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		m_left = m_reading->pace.chunk;
	}
	ssize_t read(void* buffer, size_t bytes) override
	{
		Pace const& pace = m_reading->pace;
		if (pace.stopAfter > 0 && m_read >= pace.stopAfter)
		{
			m_reading->stopped.add();
			std::unique_lock<std::mutex> lock(m_reading->mutex);
			m_reading->released.wait(lock, [&] { return m_reading->done; });
			errno = ECONNABORTED;
			return -1;
		}
		if (pace.stopAfter > 0)
			bytes = std::min(bytes, pace.stopAfter - m_read);
		if (pace.chunk > 0)
		{
			if (m_left == 0)
			{
				m_reading->pauses.add();
				std::this_thread::sleep_for(pace.pause); // the peer's own pace, which the test is about
				m_left = pace.chunk;
			}
			bytes = std::min(bytes, m_left);
		}
		ssize_t const n = DcmTCPConnection::read(buffer, bytes);
		if (n > 0)
		{
			m_read += std::size_t(n);
			if (pace.chunk > 0)
				m_left -= std::size_t(n);
		}
		return n;
	}

private:
	std::shared_ptr<Reading> m_reading;
	std::size_t m_left = 0;
	std::size_t m_read = 0;
};

class PacedLayer : public DcmTransportLayer
{
public:
	explicit PacedLayer(std::shared_ptr<Reading> reading)
		: m_reading(std::move(reading))
	{}
	DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool) override
	{
		return new PacedConnection(openSocket, m_reading);
	}

private:
	std::shared_ptr<Reading> m_reading;
};

/// A storage SCP on 127.0.0.1:kPeerPort, made of the toolkit's own service class, that reads at a pace, answers each
/// C-STORE with `status`, counts how its associations end, and refuses (for a while only: an A-ASSOCIATE-RJ whose
/// result is transient) the association requests whose number (1-based) `refuse` lists.
class PacedPeer : public DcmSCP
{
public:
	explicit PacedPeer(Pace pace, Uint16 status = STATUS_Success, std::vector<int> refuse = {})
		: m_reading(std::make_shared<Reading>())
		, m_layer(m_reading)
		, m_status(status)
		, m_refuse(std::move(refuse))
	{
		m_reading->pace = pace;
		setAETitle(kPeerAe);
		setPort(kPeerPort);
		setConnectionBlockingMode(DUL_NOBLOCK);
		setConnectionTimeout(1);
		setDIMSEBlockingMode(DIMSE_NONBLOCKING);
		setDIMSETimeout(60);
		setMaxReceivePDULength(ASC_MAXIMUMPDUSIZE);
		OFList<OFString> syntaxes;
		syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
		syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
		addPresentationContext(UID_VerificationSOPClass, syntaxes);
		// What a save in JPEG-LS asks for is taken as it is asked.
		syntaxes.push_front(UID_JPEGLSLosslessTransferSyntax);
		addPresentationContext(UID_CTImageStorage, syntaxes);
		getConfig().setTransportLayer(&m_layer);
		if (openListenPort().bad())
			throw std::runtime_error("PacedPeer cannot listen on " + std::to_string(kPeerPort));
		m_thread = std::thread([this] { acceptAssociations(); });
	}
	~PacedPeer() override
	{
		m_reading->release();
		m_stop = true;
		m_thread.join();
	}

	Reading& reading() { return *m_reading; }

	std::atomic<int> requests{0}; ///< association requests
	std::atomic<int> refused{0};
	std::atomic<int> releases{0};
	std::atomic<int> aborts{0};
	std::atomic<int> stored{0}; ///< C-STORE requests answered
	Count ended; ///< associations that ended, released, aborted or refused

	void notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction) override
	{
		int const number = ++requests;
		if (std::find(m_refuse.begin(), m_refuse.end(), number) != m_refuse.end())
		{
			++refused;
			desiredAction = DCMSCP_ACTION_REFUSE_ASSOCIATION;
			return;
		}
		DcmSCP::notifyAssociationRequest(params, desiredAction);
	}
	void refuseAssociation(DcmRefuseReasonType) override
	{
		// A peer at its limit: result "rejected (transient)".
		DcmSCP::refuseAssociation(DCMSCP_TOO_MANY_ASSOCIATIONS);
	}
	void notifyReleaseRequest() override
	{
		++releases;
		DcmSCP::notifyReleaseRequest();
	}
	void notifyAbortRequest() override
	{
		++aborts;
		DcmSCP::notifyAbortRequest();
	}
	void notifyAssociationTermination() override
	{
		DcmSCP::notifyAssociationTermination();
		ended.add();
	}
	OFCondition handleIncomingCommand(T_DIMSE_Message* message, DcmPresentationContextInfo const& info) override
	{
		if (message->CommandField != DIMSE_C_STORE_RQ)
			return DcmSCP::handleIncomingCommand(message, info);
		T_DIMSE_C_StoreRQ& request = message->msg.CStoreRQ;
		DcmDataset* dataset = nullptr;
		OFCondition const received = receiveSTORERequest(request, info.presentationContextID, dataset);
		delete dataset;
		if (received.bad())
			return received;
		++stored;
		return sendSTOREResponse(info.presentationContextID, request, m_status);
	}
	OFBool stopAfterConnectionTimeout() override { return m_stop.load() ? OFTrue : OFFalse; }
	OFBool stopAfterCurrentAssociation() override { return m_stop.load() ? OFTrue : OFFalse; }

private:
	std::shared_ptr<Reading> m_reading;
	PacedLayer m_layer;
	Uint16 m_status;
	std::vector<int> m_refuse;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

DicomPacsConfiguration pacedEndpoint(int timeoutSeconds)
{
	VT::setClientSettings("VXLDCMCLIENT", kClientPort, timeoutSeconds);
	DicomPacsConfiguration configuration("127.0.0.1", kPeerPort, kPeerAe);
	configuration.responseTimeout = timeoutSeconds;
	return configuration;
}

/// A socket listening on 127.0.0.1:`port`; -1 when the port cannot be had.
int loopbackListener(int port)
{
	int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int const on = 1;
	::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0)
	{
		::close(fd);
		return -1;
	}
	return fd;
}

std::string peerUrl()
{
	return "pacs://127.0.0.1:" + std::to_string(kPeerPort) + "/" + kPeerAe;
}

/// `count` CT slices of `side` x `side` 16-bit samples, each its own instance.
std::vector<std::unique_ptr<DcmDataset>> slices(int count, int side)
{
	std::string const file = VT::writeLargeCt(VT::scratchDir("slow-peer-" + std::to_string(side)), side);
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (int i = 0; i < count; ++i)
	{
		datasets.push_back(VT::loadDataset(file));
		char uid[100];
		datasets.back()->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	}
	return datasets;
}

std::vector<DcmDataset*> raw(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
{
	std::vector<DcmDataset*> pointers;
	for (auto const& dataset : datasets)
		pointers.push_back(dataset.get());
	return pointers;
}

/// Records of the client that say the peer was silent or took nothing.
std::size_t silenceRecords(VT::LogCapture const& log)
{
	return log.count(Log::Level::Error, "DICOM.PACS", "sent nothing for") +
		log.count(Log::Level::Error, "DICOM.PACS", "took nothing for");
}

} // namespace

TEST(SlowPeerStore, APeerThatReadsAtAPaceWithPausesShorterThanTheTimeOutIsStoredTo)
{
	// Time-out 2 s; every pause of the peer is shorter. The peer's receive buffer is small, so the data sets wait in
	// our socket while it reads: our last write returns long before the peer has taken the data set, and the bytes
	// the peer takes, not our writes, tell that it is alive, while we send and while we wait for its answer.
	struct Row
	{
		char const* name;
		Pace pace;
		int count;
		int side; ///< of the slices: 512 x 512 is 525 KB, 1600 x 1600 5 MB
	};
	Row const rows[] = {
		{"256 KiB at a time with 1.5 s pauses", {256 * 1024, std::chrono::milliseconds(1500)}, 2, 512},
		{"32 KiB at a time every 0.1 s (320 KiB/s)", {32 * 1024, std::chrono::milliseconds(100)}, 2, 512},
		// More than our socket holds: our writes wait for the peer too, and each byte it takes counts, not only the
		// room the system reports free once a third of the socket's buffer has gone.
		{"a 5 MB data set, 128 KiB every 0.25 s (512 KiB/s)", {128 * 1024, std::chrono::milliseconds(250)}, 1, 1600},
	};
	auto const configuration = pacedEndpoint(2);
	for (Row const& row : rows)
	{
		SCOPED_TRACE(row.name);
		auto const datasets = slices(row.count, row.side);
		PacedPeer peer(row.pace);
		VT::LogCapture log(Log::Level::Warning);
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendStoreRequest(raw(datasets), EXS_LittleEndianExplicit, nullptr));
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(peer.stored.load(), row.count);
		EXPECT_GT(peer.reading().pauses.value(), 1); // it did pause, more than once
		EXPECT_EQ(silenceRecords(log), 0u);
	}
}

TEST(SlowPeerStore, APeerThatStopsReadingIsCutOnceWithOneRecord)
{
	// The peer takes 256 KiB of the first of two slices, then nothing more: the store ends at the time-out of its
	// silence, with one record of it, and says that nothing was stored.
	auto const configuration = pacedEndpoint(2);
	auto const datasets = slices(2, 512);
	Pace pace;
	pace.stopAfter = 256 * 1024;
	PacedPeer peer(pace);
	VT::LogCapture log(Log::Level::Warning);
	DicomPacsCommunication client(configuration);
	VT::ErrorLog errors(client);
	EXPECT_FALSE(client.sendStoreRequest(raw(datasets), EXS_LittleEndianExplicit, nullptr));
	EXPECT_TRUE(peer.reading().stopped.waitFor(1)); // it did stop reading
	EXPECT_EQ(silenceRecords(log), 1u) << ::testing::PrintToString(errors.messages());
	auto const messages = errors.messages();
	ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
	EXPECT_NE(messages[0].find("nothing for 2000 ms"), std::string::npos) << messages[0];
	EXPECT_EQ(messages[1], "0 of 2 dataset(s) stored; 1 not sent, 1 not answered.");
}

TEST(SlowPeerStore, AWarningStatusIsStoredWithARecordThatNamesIt)
{
	struct Row
	{
		Uint16 status;
		char const* named;
	};
	Row const rows[] = {{0xB000, "0xb000"}, {0xB007, "0xb007"}, {0xB006, "0xb006"}};
	auto const configuration = pacedEndpoint(5);
	auto const datasets = slices(1, 64);
	std::string const uid = VT::attribute(*datasets[0], 0x0008, 0x0018);
	for (Row const& row : rows)
	{
		SCOPED_TRACE(row.named);
		PacedPeer peer(Pace{}, row.status);
		DicomPacsCommunication client(configuration);
		VT::ErrorLog errors(client);
		EXPECT_TRUE(client.sendStoreRequest(raw(datasets), EXS_LittleEndianExplicit, nullptr));
		auto const messages = errors.messages();
		ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
		EXPECT_EQ(messages[0].rfind("The peer stored the dataset " + uid + " with the warning status " + row.named, 0),
			0u)
			<< messages[0];
		std::lock_guard<std::mutex> const lock(errors.mutex);
		EXPECT_EQ(errors.errors[0].type, Dicom::Error::Warning);
	}
}

TEST(SlowPeerStore, AssociationsThatEndNormallyAreReleased)
{
	// An echo, and a save to the peer in a compressed syntax (three associations: the echo, the look at what the peer
	// takes, the store): every association is released, none aborted.
	auto const configuration = pacedEndpoint(5);
	auto const datasets = slices(1, 64);
	{
		PacedPeer peer(Pace{});
		DicomPacsCommunication client(configuration);
		EXPECT_TRUE(client.sendEchoRequest());
		ASSERT_TRUE(peer.ended.waitFor(1));
		EXPECT_EQ(peer.releases.load(), 1);
		EXPECT_EQ(peer.aborts.load(), 0);
	}
	{
		PacedPeer peer(Pace{});
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		EXPECT_TRUE(Dicom::saveDatasets(raw(datasets), Filesystem::Url(peerUrl()), recorder,
			Dicom::Compression::JpegLsLossless, 90, "", nullptr));
		ASSERT_TRUE(peer.ended.waitFor(3));
		EXPECT_EQ(peer.requests.load(), 3);
		EXPECT_EQ(peer.releases.load(), 3);
		EXPECT_EQ(peer.aborts.load(), 0);
		EXPECT_EQ(peer.stored.load(), 1);
	}
}

TEST(SlowPeerStore, APeerThatRefusesANewAssociationForAWhileIsAskedAgain)
{
	// A save in a compressed syntax opens three associations one right after the other. A peer that refuses one of
	// them for now (an A-ASSOCIATE-RJ whose result is transient) takes it when asked again; one where nothing listens
	// yet, as it starts, is asked again until it listens: the save stores, within the connection time-out.
	auto const configuration = pacedEndpoint(10);
	auto const datasets = slices(1, 64);
	for (int refused : {1, 2, 3})
	{
		SCOPED_TRACE(refused);
		PacedPeer peer(Pace{}, STATUS_Success, {refused});
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		EXPECT_TRUE(Dicom::saveDatasets(raw(datasets), Filesystem::Url(peerUrl()), recorder,
			Dicom::Compression::JpegLsLossless, 90, "", nullptr));
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(peer.refused.load(), 1);
		EXPECT_EQ(peer.requests.load(), 4);
		EXPECT_EQ(peer.stored.load(), 1);
	}
	{
		SCOPED_TRACE("nothing listens yet");
		VT::LogCapture log(Log::Level::Debug);
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		auto saved = std::async(std::launch::async, [&] {
			return Dicom::saveDatasets(raw(datasets), Filesystem::Url(peerUrl()), recorder,
				Dicom::Compression::JpegLsLossless, 90, "", nullptr);
		});
		// The peer starts once the save was refused a connection.
		bool asked = false;
		for (int i = 0; i < 6000 && !asked; ++i)
		{
			asked = log.count(Log::Level::Debug, "DICOM.PACS", "refused the association for now") > 0;
			if (!asked)
				std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polls for an event, orders nothing
		}
		ASSERT_TRUE(asked);
		PacedPeer peer(Pace{});
		EXPECT_TRUE(saved.get());
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(peer.stored.load(), 1);
	}
	{
		SCOPED_TRACE("the first connection reset");
		int const listener = loopbackListener(kPeerPort);
		ASSERT_GE(listener, 0);
		Dicom::ErrorRecorder recorder;
		VT::ErrorLog errors(recorder);
		auto saved = std::async(std::launch::async, [&] {
			return Dicom::saveDatasets(raw(datasets), Filesystem::Url(peerUrl()), recorder,
				Dicom::Compression::JpegLsLossless, 90, "", nullptr);
		});
		// The first connection is reset as soon as it is accepted; the peer listens only afterwards.
		pollfd p{listener, POLLIN, 0};
		ASSERT_EQ(::poll(&p, 1, 60000), 1);
		int const first = ::accept(listener, nullptr, nullptr);
		ASSERT_GE(first, 0);
		linger const reset{1, 0};
		::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
		::close(first);
		::close(listener);
		PacedPeer peer(Pace{});
		EXPECT_TRUE(saved.get());
		EXPECT_TRUE(errors.messages().empty()) << ::testing::PrintToString(errors.messages());
		EXPECT_EQ(peer.stored.load(), 1);
	}
}
