#pragma once
// The toolkit's service classes as the PACS client uses them: the requesting side of every association
// (AdvancedDicomSCU) and the storage SCP that receives the instances of one C-MOVE (AdvancedDicomSCP).
#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomPacsCommunication.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dstorscu.h>
#include <dcmtk/dcmnet/scp.h>
#include <dcmtk/dcmnet/scpthrd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

namespace Vexaluma {

class InstanceArrivals;
namespace Dicom {
class MessageNestingGate;
}

/// What an exception caught by `catch (...)` says of itself; called only inside such a handler. A callback of
/// the caller or a failed allocation may throw anything, and each becomes a record of the request it ended.
struct CaughtException
{
	std::string text;
	bool outOfMemory = false;
};
CaughtException caughtException();

/// How long a connection waits for a peer that sends nothing: while its association is negotiated (the connection
/// time-out), and after (the response time-out).
struct PeerSilence
{
	std::chrono::milliseconds negotiation;
	std::chrono::milliseconds messages;

	static PeerSilence of(DicomPacsConfiguration const& configuration);
};

/// When the peers of one operation last sent anything, on any of its associations (a C-MOVE's own and those on
/// which its storage SCP receives the instances): a peer that is sending on one of them is not silent, and a wait
/// on another goes on. Shared by the connections of the operation, on whatever thread they run.
class PeerActivity
{
public:
	using Clock = std::chrono::steady_clock;
	/// Something arrived now.
	void arrived()
	{
		Clock::rep const now = Clock::now().time_since_epoch().count();
		Clock::rep last = m_last.load(std::memory_order_relaxed);
		while (last < now && !m_last.compare_exchange_weak(last, now, std::memory_order_relaxed))
			;
	}
	/// When something last arrived; the clock's epoch before anything did.
	Clock::time_point last() const
	{
		return Clock::time_point(Clock::duration(m_last.load(std::memory_order_relaxed)));
	}

private:
	std::atomic<Clock::rep> m_last{0};
};

/// A plain TCP connection of the toolkit that sends every write at once (Nagle's algorithm off) and
/// acknowledges what arrives at once while it waits to read, so that neither side's short last PDU of a
/// message waits for a delayed acknowledgement. Every association of the PACS client, either side, uses it.
/// It hands the toolkit nothing more of a message that nests too deep (see MessageNestingGate): the connection
/// fails instead, with a record. `dataSets` false: only command sets are looked at here.
/// Once associated, a wait for the peer (for the next message or the rest of one) ends only when the peer has
/// been silent for the response time-out since the wait began: the toolkit's own bound, a duration counted from
/// the wait's start, is not used. What counts as the peer's silence: this connection's own arrivals and, where
/// the connection belongs to an operation (`operation`), what arrives on any association of the operation that
/// counts for it. A connection of the requesting side counts for its operation from the start; one that the
/// storage SCP accepted only once countForOperation() says it delivers what the operation asked for, and its
/// waits within a message count its own silence alone (see ownSilenceWithinMessages).
/// The toolkit reads the rest of a PDU whose header arrived without any time-out of its own: every read here
/// waits for the peer at most as long as `silence` says, and then fails the connection with a record.
class LowLatencyConnection : public DcmTCPConnection
{
public:
	LowLatencyConnection(
		DcmNativeSocketType socket, PeerSilence silence, std::shared_ptr<PeerActivity> operation, bool dataSets = false);
	~LowLatencyConnection() override;
	ssize_t read(void* buffer, size_t bytes) override;
	ssize_t write(void* buffer, size_t bytes) override;
	OFBool networkDataAvailable(int timeout) override;
	/// Told why the connection failed, in a sentence that names the peer: the gate refused a message of the peer,
	/// or the peer was silent where more of its message was due.
	void setRefusalCallback(std::function<void(std::string const&)> callback) { m_refusal = std::move(callback); }
	/// What arrives here counts for the operation from now on: the association delivers what the operation asked for.
	void countForOperation() { m_countsForOperation = true; }
	/// From now on what arrives counts for the operation only after countForOperation(), and a wait for the rest of
	/// a message counts this connection's silence alone: a peer silent in the middle of a message is cut at the
	/// time-out of its own silence, whatever the other associations of the operation carry.
	void ownSilenceWithinMessages()
	{
		m_countsForOperation = false;
		m_ownSilenceWithin = true;
	}
	/// Told when the peer refused our association request for a while only (an A-ASSOCIATE-RJ whose result is
	/// transient) or reset the connection before it answered: a request made again a little later may be taken.
	void setTransientRefusalCallback(std::function<void()> callback) { m_transientRefusal = std::move(callback); }
	/// Why the connection failed, when it knows (see setRefusalCallback); empty otherwise.
	std::string failure() const;

protected:
	/// Whether bytes of the peer were read from the socket and not yet handed on: a wait for the socket to become
	/// readable would miss them.
	bool holdsArrivedBytes() const;
	/// Waits until the socket has something to read within a message; false when it had nothing before the peer
	/// was silent for `bound` (see peerSends).
	virtual bool readableFor(std::chrono::milliseconds bound);
	/// Whether the socket has something to read before the peer was silent for the bound that holds now
	/// (negotiation: this connection alone, from now on). `withinMessage`: the wait is for the rest of a message.
	bool peerSends(bool withinMessage);
	/// Whether a message is being received while nothing of it waits in the gate (a data set that passes the gate
	/// as it arrives): the waits between its PDUs are waits within a message.
	virtual bool withinMessage() const { return false; }
	/// Something of the peer arrived (read ahead by another reader), or the peer took bytes of ours.
	void arrived();
	/// Notes why the connection failed, logs it and tells the callback. Once failed, the connection waits for the
	/// peer no more: a read fails at once, a write sends only what the socket takes at once (an A-ABORT) and fails
	/// otherwise, without another record. A peer is cut once, at its time-out, with one record.
	void failed(std::string const& why);
	/// Whether the connection failed (see failed()).
	bool hasFailed() const { return m_failed.load(); }

private:
	/// Whether the peer took bytes of ours since the last look: the socket's count of bytes the peer has not
	/// acknowledged fell. A peer that reads is alive, however long our own send waits or we wait for its answer.
	bool tookSinceLastLook();
	/// Waits until the socket is ready for `events`, or the peer was silent for `bound`: it neither took what we sent
	/// nor sent anything (each time it did either, it counts as arrived()); false when it was.
	bool readyOrTaking(short events, std::chrono::milliseconds bound);
	/// Notes what the peer answered to our association request, as its first bytes arrive.
	void noteAnswer(unsigned char const* data, std::size_t size);

	DcmNativeSocketType m_socket;
	PeerSilence m_silence;
	/// The socket's count of bytes sent and not yet acknowledged by the peer, as last looked at and counted on since.
	std::size_t m_unsent = 0;
	/// The first bytes the peer sent before the association was accepted: the header of its answer.
	std::array<unsigned char, 10> m_answerHead{};
	std::size_t m_answerBytes = 0;
	std::function<void()> m_transientRefusal;
	std::atomic<bool> m_failed{false};
	PeerActivity m_own;
	std::shared_ptr<PeerActivity> m_operation;
	std::atomic<bool> m_countsForOperation{true};
	bool m_ownSilenceWithin = false;
	std::unique_ptr<Dicom::MessageNestingGate> m_gate;
	std::vector<unsigned char> m_arrived = std::vector<unsigned char>(std::size_t(1) << 16);
	std::function<void(std::string const&)> m_refusal;
	mutable std::mutex m_failureMutex;
	std::string m_failure;
};

/// Why the last message that a connection of an SCU refused was refused: what the request's record names.
class ConnectionRefusals
{
public:
	void note(std::string const& refusal)
	{
		std::lock_guard<std::mutex> const lock(m_mutex);
		m_last = refusal;
	}
	/// The peer refused an association request for a while only (see setTransientRefusalCallback).
	void noteTransient() { m_transient = true; }
	/// Whether it did since the last call.
	bool takeTransient() { return m_transient.exchange(false); }
	std::string last() const
	{
		std::lock_guard<std::mutex> const lock(m_mutex);
		return m_last;
	}

private:
	mutable std::mutex m_mutex;
	std::string m_last;
	std::atomic<bool> m_transient{false};
};

/// Makes LowLatencyConnection objects of the sockets the toolkit opens or accepts.
class LowLatencyTransportLayer : public DcmTransportLayer
{
public:
	LowLatencyTransportLayer(PeerSilence silence, std::shared_ptr<PeerActivity> activity)
		: m_silence(silence)
		, m_activity(std::move(activity))
	{}
	DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool useSecureLayer) override;
	/// Why a connection made here last refused a message of its peer; empty when none did.
	std::string lastRefusal() const { return m_refusals->last(); }
	/// Whether the peer of a connection made here refused its association request for a while only, since the last
	/// call.
	bool refusedForAWhile() { return m_refusals->takeTransient(); }

private:
	PeerSilence m_silence;
	std::shared_ptr<PeerActivity> m_activity;
	std::shared_ptr<ConnectionRefusals> m_refusals = std::make_shared<ConnectionRefusals>();
};

/// The toolkit's storage SCU set up from an endpoint record, with an abort flag owned by the caller and a
/// callback for each C-FIND response. One object per request.
class AdvancedDicomSCU : public DcmStorageSCU
{
public:
	/// Asks peers for PDUs up to the toolkit's largest size.
	explicit AdvancedDicomSCU(DicomPacsConfiguration const& configuration);
	~AdvancedDicomSCU() override;

	/// The toolkit's set-up, with every connection a LowLatencyConnection.
	OFCondition initNetwork() override;

	/// A true flag ends a C-FIND or C-MOVE after the response at hand and a C-STORE run after the instance
	/// being sent. Null: nothing aborts. The caller keeps the flag alive while this object exists.
	void setAbortFlag(std::atomic<bool> const* abortFlag) { m_abortFlag = abortFlag; }
	/// A second flag that ends a request the same way: set when the request failed on another thread (the
	/// storage SCP of a C-MOVE). Read only while a request runs; null: none.
	void setFailedFlag(std::atomic<bool> const* failedFlag) { m_failedFlag = failedFlag; }
	/// Ends the request at hand after the response being handled, as the abort flag does: called on the
	/// request's own thread, in a callback that failed.
	void stopRequest() { m_stopped = true; }
	/// Called with each C-FIND response that the toolkit's own handling accepted; the response stays the
	/// toolkit's unless the callback takes its dataset.
	void setFindResponseCallback(std::function<void(QRResponse*)> callback)
	{
		m_findResponseCallback = std::move(callback);
	}

	/// Called with the message ID of a C-MOVE before the request goes out, so that whoever receives its
	/// instances knows them by it before the first arrives.
	void setBeforeMoveCallback(std::function<void(Uint16)> callback) { m_beforeMove = std::move(callback); }
	/// What arrives on this object's associations; shared with the storage SCP of a C-MOVE, whose arrivals keep
	/// the wait for the next C-MOVE response going as this association's own do.
	std::shared_ptr<PeerActivity> const& peerActivity() const { return m_activity; }

	/// The toolkit's negotiation, made again where the peer refused for a while only (an A-ASSOCIATE-RJ whose result
	/// is transient, a connection refused or reset before it answered): a peer that is busy, or that takes a new
	/// association only some time after the last one ended, is asked again, after a pause that grows, until the
	/// connection time-out has passed since the first request.
	OFCondition negotiateAssociation() override;
	OFCondition sendECHORequest(T_ASC_PresentationContextID const presID) override;
	OFCondition sendMOVERequest(T_ASC_PresentationContextID const presID, OFString const& moveDestinationAETitle,
		DcmDataset* dataset, OFList<RetrieveResponse*>* responses) override;
	OFCondition handleMOVEResponse(
		T_ASC_PresentationContextID presID, RetrieveResponse* response, OFBool& waitForNextResponse) override;
	OFCondition handleFINDResponse(
		T_ASC_PresentationContextID presID, QRResponse* response, OFBool& waitForNextResponse) override;
	OFBool shouldStopAfterCurrentSOPInstance() override;
	/// Why a connection of this SCU last refused a message of the peer (it nested too deep, or its elements were too
	/// far out of order); empty when none did. A request that failed for it says so in its record.
	std::string connectionRefusal() const { return m_transportLayer.lastRefusal(); }

private:
	bool aborted() const
	{
		return m_stopped || (m_abortFlag && m_abortFlag->load()) || (m_failedFlag && m_failedFlag->load());
	}

	std::atomic<bool> const* m_abortFlag = nullptr;
	std::atomic<bool> const* m_failedFlag = nullptr;
	bool m_stopped = false;
	std::function<void(QRResponse*)> m_findResponseCallback;
	std::function<void(Uint16)> m_beforeMove;
	std::shared_ptr<PeerActivity> m_activity = std::make_shared<PeerActivity>();
	/// The network holds it only to make the connections of the associations it opens.
	LowLatencyTransportLayer m_transportLayer;
	/// How long a negotiation may go on, requests made again included.
	std::chrono::milliseconds m_negotiationBound;
	/// The toolkit numbers the messages of an association from 1, one number for each request; only C-ECHO and
	/// C-MOVE are sent on the associations that move instances.
	Uint16 m_nextMessageId = 1;
	Uint16 m_moveMessageId = 0;
};

/// The storage SCP of one C-MOVE: listens on the client AE title and port from construction to
/// destruction, on a thread of its own, and hands every received dataset to a callback before it answers
/// the C-STORE with success. It accepts associations only from the configured PACS (its AE title as calling
/// AE, our client AE title as called AE, from one of the addresses its host name or address resolves to),
/// and instances only of what the retrieval asked for, each once: a second arrival of an instance is answered
/// with success and dropped at once, and compared with the first apart from the answers (see
/// InstanceArrivals); one with other content is kept as a conflict (which copy is the PACS's cannot be told).
/// Association requests are read side by side, on a thread of their own; a connection that has not delivered its
/// request within 2 s of being accepted (the connection time-out when that is shorter) is dropped, and no
/// connection within that bound is dropped to make room for others: connections that never associate, however
/// many, never push out the PACS's, and hold it back by one bound at most. Each association is served on a thread
/// of its own, up to kMostAssociations at once (one more is refused, with a record), so that no association,
/// silent, slow or malformed, holds back another: a PACS may open its C-STORE association while another is open.
/// Each is cut at the time-out of its own silence within a message; between messages, an association also waits
/// while the operation's others carry something (a PACS that fetches each instance from slow storage and says
/// so with pending responses). What arrives on an association counts for the operation only once it sent a
/// C-STORE request that names what the retrieval asked for. A request the SCP refuses, and anything that is no
/// association request, is answered (A-ASSOCIATE-RJ, A-ABORT) and recorded at once, and its connection
/// closed; a data set that cannot be read aborts its association at once; every association the SCP cuts is
/// recorded with why.
/// A dataset callback that throws, or any other exception while the SCP serves (memory that runs out while an
/// arrival is taken), fails the retrieval: the C-STORE at hand is answered with a failure status, its
/// association aborted, and from then on the SCP serves nothing more; failure() says why.
class AdvancedDicomSCP : public DcmThreadSCP
{
public:
	using DatasetCallback = std::function<void(std::unique_ptr<DcmDataset>)>;
	/// Told, on a thread of the SCP's, of every connection, association or instance the SCP refused or dropped,
	/// and of every data set it could not read, with the reason.
	using RefusalCallback = std::function<void(std::string const&)>;

	/// Opens the listening port before it returns, so that a C-MOVE sent right afterwards finds it open.
	/// `activity`: that of the C-MOVE's own association, so that what arrives on either keeps the other's waits
	/// going (null: the SCP's associations alone).
	AdvancedDicomSCP(DicomPacsConfiguration const& configuration, DatasetCallback callback,
		std::shared_ptr<PeerActivity> activity = nullptr);
	/// Stops the listener and the associations, and joins them before any member goes. An association that never
	/// delivered an instance of the retrieval, or that is in the middle of one, is cut at once: the retrieval is
	/// over. Another may end on its own (a PACS that releases) until a deadline, after which it is cut.
	~AdvancedDicomSCP() override;

	/// A true flag makes the SCP refuse further associations and commands, and stop.
	void setAbortFlag(std::atomic<bool> const* abortFlag) { m_abortFlag.store(abortFlag); }

	/// From now on only instances whose Study, Series and SOP Instance UIDs are among the values the
	/// identifier of the retrieval gives for them are accepted (an attribute missing or empty there
	/// matches anything); any other instance is answered with a refusal and reported.
	void setExpectedInstances(DcmDataset& identifier);
	/// From now on, when not empty, only instances whose SOP Instance UID is among `sopInstanceUids` are
	/// accepted besides: what a query listed for a retrieval that names a whole series or study.
	void setListedInstances(std::vector<std::string> const& sopInstanceUids);
	/// From now on an instance whose C-STORE request names the C-MOVE it belongs to (Move Originator AE Title,
	/// Move Originator Message ID) is accepted only when that is the move of `ae` with `messageId`.
	void setMoveOriginator(std::string const& ae, Uint16 messageId);
	void setRefusalCallback(RefusalCallback callback);
	/// How many instances were refused or could not be read so far (refused associations are not counted).
	std::size_t refusedInstances() const { return m_refusedInstances.load(); }
	/// How many copies arrived of instances that had arrived before (each answered with success and dropped).
	std::size_t duplicateInstances() const { return m_duplicateInstances.load(); }
	/// The SOP Instance UIDs of the instances that arrived again with other content, each once. Waits until the
	/// copies that arrived so far were compared (work bounded by what they hold), unless the retrieval stops.
	std::vector<std::string> conflictingInstances() const;

	/// Whether the listening port could be opened.
	bool isListening() const { return m_listening; }

	/// Set once the retrieval failed on the SCP's side (see failure()); never cleared.
	std::atomic<bool> const& failedFlag() const { return m_failed; }
	/// Why the retrieval failed on the SCP's side, when it did.
	std::optional<std::string> failure() const;

	/// Gives the toolkit the built-in association configuration (profile "DEFAULT": Verification and the
	/// common storage classes), as it is used when no configuration file of the user's can be loaded. False,
	/// with an error record, when any part of it was refused.
	bool addDefaultPresentationContexts();

	OFBool stopAfterCurrentAssociation() override;
	OFBool stopAfterConnectionTimeout() override;
	/// Receives the next association request (read whole by the request reader) and hands the association to a
	/// thread of its own; a request the toolkit could not read is aborted and recorded at once.
	OFCondition waitForAssociationRQ(T_ASC_Network* network) override;

	/// How many associations are served at once.
	static constexpr std::size_t kMostAssociations = 32;

	class Connections;
	class RequestReader;
	class Association;

private:
	/// Why an association is refused: as its A-ASSOCIATE-RJ states it (result, source, reason) and as the record
	/// does.
	struct Refusal
	{
		unsigned char result;
		unsigned char source;
		unsigned char reason;
		std::string text;
	};
	/// Who may associate: the configured PACS, calling from one of its addresses, with its AE title, for ours.
	/// One rule for the request reader and the toolkit's own checks.
	std::optional<Refusal> admission(
		std::string const& calledAe, std::string const& callingAe, sockaddr_storage const& peer) const;
	std::optional<Refusal> calledRefusal(std::string const& calledAe) const;
	std::optional<Refusal> callingRefusal(std::string const& callingAe) const;
	std::optional<Refusal> hostRefusal(sockaddr_storage const& peer) const;

	void runListener();
	/// Starts a thread that serves `association`, or refuses it when kMostAssociations are served already.
	void serve(T_ASC_Association* association);
	/// Joins the threads of the associations that ended; all of them with `all` (they must be ending).
	void joinAssociations(bool all);
	/// Whether a C-STORE request names an instance the retrieval asked for, as far as its command tells.
	bool commandNamesOurs(T_DIMSE_C_StoreRQ const& request);
	void refuse(std::string const& reason);
	/// Fails the retrieval with `reason`, a sentence that follows a colon (the first reason is kept): the SCP
	/// stops serving.
	void fail(std::string const& reason);
	/// Empty when the dataset is one the retrieval asked for, else why not.
	std::string unexpectedInstance(DcmDataset& dataset);
	/// Empty unless the request names a C-MOVE other than ours, else what it names.
	std::string otherMove(T_DIMSE_C_StoreRQ const& request);
	void stopListener();
	/// Records, once the listener stopped, the connections from other addresses refused as soon as they were
	/// accepted; and, when what the retrieval listed did not all arrive, what became of connections from the
	/// PACS's address that never delivered a request (not accepted while their table was full, or closed at
	/// their bound without a word): the PACS's own may have been one.
	void recordLostConnections();
	/// Whether the request reader now has the port's socket, and the toolkit one of its own.
	bool startRequestReader();

	DicomPacsConfiguration m_configuration;
	std::atomic<bool> m_stopRequested{false};
	// Set while the listener runs, which reads it.
	std::atomic<std::atomic<bool> const*> m_abortFlag{nullptr};
	bool m_listening = false;
	bool m_savedInputCorrection = true;
	DatasetCallback m_datasetCallback;

	mutable std::mutex m_filterMutex; // guards the expected UIDs, the refusal callback and what arrived
	std::vector<std::vector<std::string>> m_expectedUids; // per key of the identifier; empty: any
	std::unordered_set<std::string> m_listedInstances; // empty: any
	RefusalCallback m_refusalCallback;
	std::string m_moveOriginatorAe; // empty: no move named yet
	Uint16 m_moveOriginatorId = 0;
	std::atomic<std::size_t> m_refusedInstances{0};
	std::atomic<std::size_t> m_duplicateInstances{0};
	std::atomic<bool> m_failed{false};
	std::string m_failure; // guarded by m_filterMutex
	/// The addresses of the PACS, resolved once when the SCP starts; empty when its name did not resolve.
	std::vector<sockaddr_storage> m_pacsAddresses;

	/// The open connections, so that a stop can cut them; shared with each connection, which may outlive this
	/// object inside the toolkit's base (an association that a failure left open is dropped by its destructor).
	std::shared_ptr<Connections> m_connections;
	std::unique_ptr<RequestReader> m_requestReader; // stopped by stopListener, after the listener
	/// The threads of the associations being served, each with whether it ended.
	struct Served
	{
		std::thread thread;
		std::shared_ptr<std::atomic<bool>> ended;
	};
	std::mutex m_servedMutex;
	std::vector<Served> m_served;
	std::condition_variable m_servedEnded; // told when an association ended
	/// Dataset callbacks are made one at a time, in whichever association the instance arrived; and so are arrivals.
	std::mutex m_callbackMutex;
	std::mutex m_arriveMutex;
	std::atomic<int> m_wakePort{0}; // the toolkit's own loopback port, once the reader has the port's socket
	std::unique_ptr<DcmTransportLayer> m_transportLayer;
	std::unique_ptr<InstanceArrivals> m_arrivals; // what arrived, by SOP Instance UID
	// The load the retrieval receives for: what the data sets it was handed hold, from their reads until they are
	// freed, is paid by the bytes they arrived in, together (see Dicom::HeldTogether).
	std::shared_ptr<Dicom::HeldTogether> m_load;
	// Last: the listener uses every member above, so it is the first to go (the destructor joins it before).
	std::future<void> m_listener;
};

} // namespace Vexaluma
