#pragma once
// The listening side of the storage SCP: the request reader, which takes over the port's socket and reads the
// association requests of every connection side by side, the admission of what it reads, and the connections
// the toolkit serves.
#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomServiceClasses.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace Vexaluma {

class StoreReceipt;

/// Every address that `host` (a name or an address) resolves to, in the form `getpeername` gives.
std::vector<sockaddr_storage> resolvedAddresses(std::string const& host);
std::string addressText(sockaddr_storage const& address);
/// An association request for Verification from `callingAe` to `calledAe`: what a stop of the SCP sends its
/// listener, which refuses it (the SCP is stopping) and so looks at the stop at once.
std::vector<unsigned char> stopRequest(std::string const& calledAe, std::string const& callingAe);
/// Acknowledges what arrives on `socket` at once until the system falls back to delayed acknowledgements.
void acknowledgeAtOnce(DcmNativeSocketType socket);

/// What the storage SCP knows of one of its connections, shared by the connection and the SCP's list of them.
struct ConnectionStanding
{
	DcmNativeSocketType socket;
	sockaddr_storage peer{};
	/// An instance of the retrieval was taken on the connection's association.
	std::atomic<bool> delivered{false};
	/// The data set of a C-STORE is being received on it.
	std::atomic<bool> inStore{false};
	/// The SCP cut it (shut its socket down).
	std::atomic<bool> cut{false};
	/// The data set being received on it, while there is one: on the association's thread only.
	StoreReceipt* receipt = nullptr;

	/// Why the connection failed, when it knows: kept here, as the toolkit may free the connection before it
	/// tells the association how it ended.
	void failed(std::string const& why)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_failure = why;
	}
	std::string failure() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_failure;
	}

private:
	mutable std::mutex m_mutex;
	std::string m_failure;
};

/// The data set of one C-STORE while it is received and read: its share of what the storage SCP's associations hold
/// together (see Dicom::HeldTogether::associations), its bytes as they reach the toolkit and then what its read
/// builds, until it is handed on or freed. Once the share is refused, what still arrives of the data set is received
/// and dropped: the file it is written to is emptied as it grows, so that the association goes on and only its
/// store is refused. Made and used on the association's thread.
class StoreReceipt
{
public:
	explicit StoreReceipt(std::shared_ptr<ConnectionStanding> standing);
	~StoreReceipt();
	StoreReceipt(StoreReceipt const&) = delete;
	StoreReceipt& operator=(StoreReceipt const&) = delete;

	/// The toolkit writes the data set into the file that `path` names, a file of this process
	/// ("/proc/self/fd/N"), until written().
	void writesTo(std::string const& path);
	void written();
	/// `bytes` of the data set reached the toolkit.
	void arrived(std::size_t bytes);
	Dicom::HeldTogether::Share& share() { return m_share; }
	bool refused() const { return m_share.refused(); }
	/// The data set was handed on or dropped: what it held is given back before its peer is told anything, so that
	/// a peer that has its answer finds the room its data set took free again.
	void release() { m_share.release(); }
	/// Why the store of `instance` is refused, for the record.
	std::string refusal(std::string const& instance) const;

private:
	std::shared_ptr<ConnectionStanding> m_standing;
	Dicom::HeldTogether::Share m_share;
	int m_file = -1;
};

/// A connection that the storage SCP accepted: where it comes from, what the SCP knows of it, and what the
/// association's thread tells it.
class ScpConnection : public LowLatencyConnection
{
public:
	using LowLatencyConnection::LowLatencyConnection;
	virtual std::shared_ptr<ConnectionStanding> const& standing() const = 0;
	/// The calling AE title its association request states, when the request was read ahead.
	virtual std::optional<std::string> callingAe() const = 0;
	/// Sends the peer an A-ABORT unless the connection answered its request already: the toolkit gave the request
	/// up without a word.
	virtual void abortUnanswered() = 0;
};

/// The SCP's open connections. The toolkit reads a PDU with blocking reads once its first bytes are in, so a
/// peer that stops or drips in the middle of one holds the association's thread for as long as it likes;
/// shutting the socket down ends such a read. A socket leaves the list before it is closed, so a shutdown never
/// reaches a number that the system has given to another socket since.
class AdvancedDicomSCP::Connections
{
public:
	void add(std::shared_ptr<ConnectionStanding> standing, std::optional<std::string> callingAe)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_latestPeer = standing->peer;
		m_latestCallingAe = std::move(callingAe);
		m_open.push_back(std::move(standing));
	}
	void remove(DcmNativeSocketType socket)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_open.erase(std::remove_if(m_open.begin(), m_open.end(),
						 [socket](std::shared_ptr<ConnectionStanding> const& s) { return s->socket == socket; }),
			m_open.end());
	}
	/// Ends every open connection; their reads and writes fail from now on.
	std::size_t cutAll()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto const& standing : m_open)
		{
			standing->cut = true;
			::shutdown(standing->socket, SHUT_RDWR);
		}
		return m_open.size();
	}
	/// Ends every open connection that never delivered an instance of the retrieval, or that is in the middle of
	/// one: once the retrieval is over, nothing they carry is waited for.
	void cutAllButDeliverers()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto const& standing : m_open)
			if (!standing->delivered.load() || standing->inStore.load())
			{
				standing->cut = true;
				::shutdown(standing->socket, SHUT_RDWR);
			}
	}
	/// The peer of the connection accepted last, and the calling AE title its request states when it was read
	/// ahead: the one whose association request the listener is reading.
	sockaddr_storage latestPeer() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_latestPeer;
	}
	std::optional<std::string> latestCallingAe() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_latestCallingAe;
	}

private:
	mutable std::mutex m_mutex;
	std::vector<std::shared_ptr<ConnectionStanding>> m_open;
	sockaddr_storage m_latestPeer{};
	std::optional<std::string> m_latestCallingAe;
};

/// One association of the storage SCP, served on a thread of its own from its request to its end: admission,
/// negotiation and the C-STOREs, with the SCP's filters, arrivals and records.
class AdvancedDicomSCP::Association : public DcmThreadSCP
{
public:
	Association(AdvancedDicomSCP& scp, T_ASC_Association* association);
	/// Serves the association to its end; the association is dropped when it returns.
	void serve();

protected:
	OFCondition handleIncomingCommand(
		T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo) override;
	OFBool stopAfterCurrentAssociation() override { return m_scp.stopAfterCurrentAssociation(); }
	OFBool checkCalledAETitleAccepted(OFString const& calledAE) override;
	OFBool checkCallingAETitleAccepted(OFString const& callingAE) override;
	OFBool checkCallingHostAccepted(OFString const& hostOrIP) override;
	void notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction) override;
	/// Answers as the toolkit does, and records why.
	void refuseAssociation(DcmRefuseReasonType reason) override;
	/// The association ends for a failure of ours or of the peer (its silence, a message that cannot be read):
	/// recorded with the cause.
	void notifyDIMSEError(OFCondition const& condition) override;
	/// The association ended by an abort: the peer's, or what the peer's end shows of a cut of the SCP's.
	void notifyAbortRequest() override;

private:
	/// Receives the data set of a C-STORE, takes it and answers; `answerDue` is set while the data set is in
	/// whole and the answer has not gone out.
	OFCondition takeInstance(T_DIMSE_C_StoreRQ const& request, T_ASC_PresentationContextID presId, bool& answerDue);
	/// "127.0.0.1 (calling AE title 'X')"
	std::string peerText() const;
	/// Aborts the association; nothing of its connection is used afterwards.
	void abortHere();

	AdvancedDicomSCP& m_scp;
	T_ASC_Association* m_association;
	ScpConnection* m_connection = nullptr; // the association's, while its messages are handled
	std::shared_ptr<ConnectionStanding> m_standing; // the connection's, however long it lives
	sockaddr_storage m_peer{};
	std::optional<std::string> m_callingAe;
	std::optional<Refusal> m_toolkitRefusal; // why a check of the toolkit failed
	bool m_stopRefusal = false; // the association is refused for the stop
	bool m_recordedEnd = false; // its end was recorded already
	bool m_stranger = false; // an instance it stored was refused as not asked for before it delivered any
};

/// Reads the association requests of the connections to the SCP's port side by side, on a thread of its own,
/// answers at once those the SCP refuses, and hands each other connection whose request is whole to the
/// listener, in the order they become whole. The toolkit accepts connections only from its listening socket,
/// and reads a request before it accepts the next one: so the port's socket is the reader's, and the toolkit's
/// socket is a loopback one of its own, on which the reader makes a wake-up connection for each connection it
/// has ready. A connection whose request is not whole within the bound is dropped; no other is dropped to make
/// room (see kMostPending): so any number of slow or silent connections holds back none of the others by more
/// than one bound, and none of them pushes out a connection that is still within its bound. Connections from
/// the PACS's addresses and from other addresses have tables of their own: the SCP refuses every connection
/// from another address whatever it sends, so while the other table is full such a connection is refused as
/// soon as it is accepted, and connections from other addresses never keep the PACS's waiting to be accepted.
class AdvancedDicomSCP::RequestReader
{
public:
	struct Ready
	{
		DcmNativeSocketType socket;
		std::vector<unsigned char> request;
	};

	RequestReader(AdvancedDicomSCP& scp, std::chrono::milliseconds bound)
		: m_scp(scp)
		, m_bound(bound)
	{}
	~RequestReader() { stop(); }

	/// Takes over `listenSocket` (the port's) and starts reading; wake-up connections go to `wakePort` on the
	/// loopback address. Called once, before the listener runs.
	bool start(DcmNativeSocketType listenSocket, int wakePort);
	/// Ends the thread and closes every socket it holds, the port's with them. Called after the listener ended:
	/// a connection still waiting for it is told that the SCP cannot serve it now.
	void stop();
	/// The connection whose request became whole first and that nobody took yet; none when there is none.
	std::optional<Ready> take();
	/// How many connections from one of the PACS's addresses were closed at their bound without having sent
	/// anything: one of them may have been the PACS's own.
	std::size_t silentDropsFromThePacs() const { return m_silentDropsFromThePacs.load(); }
	/// How many connections from one of the PACS's addresses were never accepted while the PACS's table was full
	/// (or no descriptor was free): gone before their turn came, or still waiting when the reader stopped. Read
	/// once the reader stopped.
	std::size_t unacceptedFromThePacs() const { return m_unacceptedFromThePacs.load(); }
	/// How many connections from other addresses were refused as soon as they were accepted, as their table was
	/// full.
	std::size_t refusedWhileFull() const { return m_refusedWhileFull.load(); }
	/// How many connections each of the two tables holds.
	std::size_t tableSize() const { return m_mostPending; }

private:
	using Clock = std::chrono::steady_clock;
	/// A connection whose request is not whole yet.
	struct Pending
	{
		DcmNativeSocketType socket;
		sockaddr_storage peer;
		Clock::time_point deadline;
		std::vector<unsigned char> bytes;
		bool fromThePacs; ///< it comes from one of the PACS's addresses
	};
	/// A request of more is no association request a PACS sends (its presentation contexts and user identity
	/// take some 100 KiB at most).
	static constexpr std::size_t kLargestRequest = std::size_t(1) << 20;
	/// Connections read at once in each table (the PACS's, the others'), as the descriptors the process may open
	/// allow (half of what is left beside a reserve for everything else), between these two. A connection is
	/// never dropped to make room for another: while the PACS's table is full, newer connections wait in the
	/// system's queue of the port (which holds thousands) until one in the table is settled or reaches its bound.
	/// So a connection within its bound is kept whatever comes after it, and one that comes later waits at most
	/// one bound behind those before it.
	static constexpr std::size_t kFewestPending = 64;
	static constexpr std::size_t kMostPending = 4096;
	static constexpr std::size_t kReservedDescriptors = 256;
	/// Connections accepted in one go before those accepted already are read again: a request that is in is
	/// read before a flood of newer connections could push its connection out.
	static constexpr int kAcceptBatch = 16;
	/// The waits before a failed accept or wake-up is tried again (out of descriptors, for instance), from the
	/// first to the longest: trying again at once would only spin.
	static constexpr std::chrono::milliseconds kFirstBackOff{10};
	static constexpr std::chrono::milliseconds kLongestBackOff{250};

	void run();
	/// Reads, accepts and hands over until the stop; what is still pending when it returns is in `pending`.
	void serve(std::deque<Pending>& pending);

	void acceptSome(std::deque<Pending>& pending);
	/// Refuses a connection from another address as soon as it is accepted, its table being full.
	void refuseWhileFull(int socket, Refusal const& refusal);
	/// Answers and closes what still waits in the system's queue when the reader stops.
	void closeUnaccepted();

	enum class Progress
	{
		More,
		Whole,
		Closed,
		NotARequest,
		TooLong,
	};
	/// Reads no further than the end of the request: what follows it is the toolkit's to read.
	static Progress readSome(Pending& p);

	/// Reads what arrived; false when the connection was settled by it (and so closed or handed over).
	bool advance(Pending& p);

	/// A whole request: refused at once when the SCP would refuse it, else handed over.
	void admit(Pending&& p);

	/// A connection that did not deliver its request: told so when it began one (and recorded), closed.
	void drop(Pending& p, char const* why);

	void handOver(Pending&& p);

	/// Makes the wake-up connections owed; when one cannot be made, tries again after a wait that grows.
	void wakeListener();

	AdvancedDicomSCP& m_scp;
	std::chrono::milliseconds const m_bound;
	DcmNativeSocketType m_listenSocket = -1;
	int m_wakePort = 0;
	int m_stopPipe[2] = {-1, -1};
	// On the reader's thread only.
	std::size_t m_wakesOwed = 0;
	Clock::time_point m_wakeRetryAt{};
	std::chrono::milliseconds m_wakeBackOff{0};
	Clock::time_point m_acceptResumeAt{};
	std::chrono::milliseconds m_acceptBackOff{0};
	std::size_t m_mostPending = kFewestPending; // set when the reader starts
	bool m_tableFull = false; // on the reader's thread: whether newer connections wait in the system's queue
	/// On the reader's thread: connections may have waited in the system's queue while the PACS's table was full
	/// (or no descriptor was free) since the queue was last found empty.
	bool m_queueWaited = false;
	std::atomic<std::size_t> m_silentDropsFromThePacs{0};
	std::atomic<std::size_t> m_unacceptedFromThePacs{0};
	std::atomic<std::size_t> m_refusedWhileFull{0};
	std::mutex m_mutex; // guards the ready connections
	std::deque<Ready> m_ready;
	std::thread m_thread;
};

/// Plain TCP, every connection tracked. The toolkit accepts a wake-up connection of the request reader for
/// each connection whose request the reader has read whole; that connection takes the wake-up's place (and
/// its descriptor number, which the toolkit may have kept), with its request in front.
class TrackingTransportLayer : public DcmTransportLayer
{
public:
	TrackingTransportLayer(std::shared_ptr<AdvancedDicomSCP::Connections> connections,
		AdvancedDicomSCP::RequestReader& reader, std::chrono::milliseconds requestBound, PeerSilence silence,
		std::shared_ptr<PeerActivity> activity)
		: m_connections(std::move(connections))
		, m_reader(reader)
		, m_requestBound(requestBound)
		, m_silence(silence)
		, m_activity(std::move(activity))
	{}
	DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool) override;

private:
	std::shared_ptr<AdvancedDicomSCP::Connections> m_connections;
	AdvancedDicomSCP::RequestReader& m_reader;
	std::chrono::milliseconds m_requestBound;
	PeerSilence m_silence;
	std::shared_ptr<PeerActivity> m_activity;
};

} // namespace Vexaluma
