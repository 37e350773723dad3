#pragma once
// Loopback peers that misbehave on demand, where the real peers do not: a PACS whose C-MOVE, C-STORE and
// timing follow a script, and a TCP relay that slows a stream down to a drip.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/scp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class DicomPacsConfiguration;
}

namespace Vexaluma::Test {

/// Where a ScriptedPacs of a test listens, and where our storage SCP listens for it.
constexpr int kScriptedPacsPort = 14320;
constexpr int kScriptedClientPort = 14321;
constexpr char const* kScriptedPacsAe = "SCRIPTED";

/// Client settings for a ScriptedPacs (our AE title, kScriptedClientPort, the time-outs) and its endpoint.
DicomPacsConfiguration scriptedEndpoint(int connectionTimeout = 5, int responseTimeout = 300);

/// A PACS on 127.0.0.1 that holds a few instances: it answers C-ECHO, C-FIND (every instance it holds, at
/// image level), C-MOVE by sending its instances to the move destination as `move` says, and C-STORE with
/// the status `storeStatus` gives. Listens on a thread of its own from construction to destruction.
class ScriptedPacs : public DcmSCP
{
public:
	struct MoveScript
	{
		std::size_t send = SIZE_MAX; ///< how many of the held instances go out
		Uint16 status = 0x0000; ///< of the final response
		int reportedCompleted = -1; ///< completed count of the final response; -1: the number sent
		Uint16 reportedFailed = 0;
		bool abortInstead = false; ///< drop the association instead of the final response
		std::chrono::milliseconds silence{0}; ///< before the first response, as if queued behind others
		std::function<void()> beforeFirstAnswer; ///< after the silence, before anything is sent for the move
		/// After `beforeFirstAnswer`, run on a thread of its own while a pending C-MOVE response goes out every
		/// `pendingEvery` (100 ms when that is 0), until it returns; then the association of the instances opens.
		std::function<void()> whilePending;
		/// Before each C-STORE, on the open association that sends the instances: that association stays silent for
		/// this long while a pending C-MOVE response goes out every `pendingEvery`, as a PACS that fetches each
		/// instance from slow storage.
		std::chrono::milliseconds idleBeforeStore{0};
		std::chrono::milliseconds pendingEvery{0};
		std::function<void(std::size_t)> afterInstance; ///< after the n-th instance (1-based) went out
		std::function<void()> beforeStore; ///< before the association that sends the instances is opened
		std::function<void()> beforeFinal; ///< after that association ended, before the final response
		/// Sent after the held instances, though the C-FIND never listed them (a series that grew meanwhile).
		std::vector<std::string> unlisted;
		/// Sent before, and after, the held instances (and the unlisted ones): second copies, for instance.
		std::vector<std::string> before;
		std::vector<std::string> after;
		/// Whether each C-STORE states the move it belongs to (Move Originator AE Title and Message ID): the
		/// calling AE title and message ID of the C-MOVE, or, for the files `wrongOriginator` names, another
		/// AE title (`wrongAe`) or another message ID.
		bool statesOriginator = false;
		std::vector<std::string> wrongOriginator;
		bool wrongAe = true;
		/// Seconds the association that sends the instances may take to be accepted, as a PACS's own limit.
		int storeAssociationTimeout = 30;

		static MoveScript of(std::size_t send, Uint16 status, int reportedCompleted = -1, Uint16 reportedFailed = 0,
			bool abortInstead = false)
		{
			MoveScript s;
			s.send = send;
			s.status = status;
			s.reportedCompleted = reportedCompleted;
			s.reportedFailed = reportedFailed;
			s.abortInstead = abortInstead;
			return s;
		}
	};

	/// `destinationPort`: where the move destination (any AE title) listens on 127.0.0.1. `storeSyntaxes`: the
	/// transfer syntaxes it takes for CT and MR storage, the one it prefers first; empty: uncompressed ones.
	ScriptedPacs(std::string ae, int port, int destinationPort, std::vector<std::string> const& files,
		std::vector<std::string> const& storeSyntaxes = {});
	~ScriptedPacs() override;

	MoveScript move;
	std::function<Uint16(DcmDataset&)> storeStatus; ///< null: success
	/// Before the data set of a C-STORE is read: while it runs, the PACS takes nothing more from the client.
	std::function<void()> beforeStoreData;
	int dropAtStore = 0; ///< drop the association instead of answering this C-STORE (1-based); 0: never
	Uint16 findStatus = 0x0000; ///< of the final C-FIND response, after every instance was answered
	std::chrono::milliseconds storeDelay{0}; ///< before each C-STORE response
	std::atomic<int> stores{0}; ///< C-STORE requests answered
	/// An association is open: from the moment its request is taken, before it is answered, to its end.
	std::atomic<bool> associated{false};

	std::string const& studyUid() const { return m_study; }
	std::string const& seriesUid() const { return m_series; }
	/// "pacs://127.0.0.1:port/AE?study=..&series=.."
	std::string seriesUrl() const;

	OFCondition handleIncomingCommand(
		T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo) override;
	void notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction) override
	{
		associated = true;
		DcmSCP::notifyAssociationRequest(params, desiredAction);
	}
	/// Before the release is answered: a client whose release returned finds the association ended.
	void notifyReleaseRequest() override
	{
		associated = false;
		DcmSCP::notifyReleaseRequest();
	}
	void notifyAssociationTermination() override
	{
		associated = false;
		DcmSCP::notifyAssociationTermination();
	}
	OFBool stopAfterConnectionTimeout() override { return m_stop.load() ? OFTrue : OFFalse; }
	OFBool stopAfterCurrentAssociation() override { return m_stop.load() ? OFTrue : OFFalse; }

private:
	OFCondition answerFind(T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID presId);
	OFCondition answerMove(T_DIMSE_C_MoveRQ& request, T_ASC_PresentationContextID presId);
	OFCondition answerStore(T_DIMSE_C_StoreRQ& request, T_ASC_PresentationContextID presId);

	std::string m_ae;
	int m_port;
	int m_destinationPort;
	std::vector<std::string> m_files;
	std::string m_study;
	std::string m_series;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

/// Relays one TCP connection from a loopback port to another: what the server sends goes through at once,
/// what the client sends goes through at once up to `fastBytes`, then one byte every `dripEvery` until
/// `releaseAfter` has passed since the drip began, then at once again. Every wait is bounded by the owner,
/// who ends the relay by destroying it.
class DripRelay
{
public:
	/// `sourceAddress`: the loopback address the relay connects from (empty: the system's choice), so that a
	/// client of the relay seems to call from there.
	DripRelay(int listenPort, int targetPort, std::size_t fastBytes, std::chrono::milliseconds dripEvery,
		std::chrono::milliseconds releaseAfter, std::string const& sourceAddress = {});
	~DripRelay();
	/// Bytes of the client that reached the server so far.
	std::size_t forwarded() const { return m_forwarded.load(); }

private:
	void run();

	int m_listenFd = -1;
	int m_targetPort;
	std::size_t m_fastBytes;
	std::chrono::milliseconds m_dripEvery;
	std::chrono::milliseconds m_releaseAfter;
	std::string m_sourceAddress;
	std::atomic<std::size_t> m_forwarded{0};
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

/// Relays TCP connections from a loopback port to another, one after another: what the client sends goes through
/// at once; of what the server sends, `wholePdus` PDUs go through whole, then `partBytes` bytes of the next, and
/// nothing more, while both ends stay open: to the client, a peer silent in the middle of a message. Ended by its
/// owner, who destroys it.
class StallRelay
{
public:
	StallRelay(int listenPort, int targetPort, std::size_t wholePdus, std::size_t partBytes);
	~StallRelay();

private:
	void run();
	/// Relays one connection until either end closes or the relay stops.
	void relay(int client);

	int m_listenFd = -1;
	int m_targetPort;
	std::size_t m_wholePdus;
	std::size_t m_partBytes;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

/// A TCP connection to a loopback port that speaks the upper layer by hand, as a peer the toolkit's own
/// peers would never be: it sends what it is given, when it is given, and keeps its end open until it goes.
class RawPeer
{
public:
	/// Connects to 127.0.0.1:`port` from `sourceAddress` (another loopback address makes it call from there);
	/// `connectNow` false: the socket is made now and connected by connect(), which takes no new descriptor.
	explicit RawPeer(int port, std::string const& sourceAddress = "127.0.0.1", bool connectNow = true);
	~RawPeer();
	RawPeer(RawPeer const&) = delete;
	RawPeer& operator=(RawPeer const&) = delete;

	bool connect();
	bool send(std::vector<unsigned char> const& bytes);
	/// A PDU the other side sent: its type and body; type 0 when the connection ended or the wait ran out first.
	struct Pdu
	{
		unsigned char type = 0;
		std::vector<unsigned char> body;
		bool closed = false; ///< the other side closed (or reset) the connection instead
	};
	/// The next PDU, waiting at most `bound` for all of it.
	Pdu receive(std::chrono::milliseconds bound);
	/// Whether the other side closed the connection within `bound` (what it sent before is skipped).
	bool closedWithin(std::chrono::milliseconds bound);

private:
	int m_port;
	int m_fd = -1;
};

/// The bytes of an A-ASSOCIATE-RQ from `callingAe` to `calledAe` that proposes Verification and CT Image
/// Storage (presentation contexts 1 and 3), both in Explicit and Implicit VR Little Endian, or in `onlySyntax` alone
/// when it is given.
std::vector<unsigned char> associateRequest(
	std::string const& calledAe, std::string const& callingAe, char const* onlySyntax = nullptr);
/// That request with its last presentation context item 5 bytes short: its last transfer syntax is cut, and the
/// lengths of the item and of the PDU count only what is left.
std::vector<unsigned char> shortContextRequest(std::string const& calledAe, std::string const& callingAe);
/// A P-DATA-TF PDU of one PDV: a command or a data set fragment, the last of its message or not.
std::vector<unsigned char> dataPdu(
	unsigned char contextId, bool command, bool last, std::vector<unsigned char> const& data);
/// The command set of a C-STORE-RQ (Implicit VR Little Endian, as every command set) with a data set to follow.
std::vector<unsigned char> storeCommand(
	std::string const& sopClass, std::string const& sopInstance, unsigned short messageId);
/// The accepted transfer syntax of presentation context `contextId` in an A-ASSOCIATE-AC body; empty if refused.
std::string acceptedSyntax(std::vector<unsigned char> const& acceptBody, unsigned char contextId);

/// A peer that the storage SCP of a retrieval must refuse: what it sends, from where, and how the SCP answers
/// (the PDU type, A-ASSOCIATE-RJ 0x03 or A-ABORT 0x07, and its last byte: the reason) and records it.
struct Intruder
{
	std::string name;
	std::string from;
	std::vector<unsigned char> bytes;
	unsigned char answer;
	unsigned char reason;
	std::string record;
	bool waitsForTheBound; ///< a request that is never whole is answered only when its time is up
	/// A whole request from the PACS that only the toolkit's own reading refuses: it is answered when the listener
	/// is free, after the association it serves.
	bool readByTheToolkit = false;
};
/// Every kind of intruder, for a storage SCP whose AE title is `ourAe` and whose PACS is `pacsAe` at
/// 127.0.0.1, named `pacsHost` in its settings.
std::vector<Intruder> intruders(std::string const& ourAe, std::string const& pacsAe, std::string const& pacsHost);

/// A new CT series of `listedCount` instances as a query lists them (the files and their sorted SOP
/// Instance UIDs), and one more instance of the same series that it does not list.
struct SeriesWithUnlisted
{
	std::vector<std::string> files;
	std::vector<std::string> sopUids;
	std::string unlisted;
};
SeriesWithUnlisted makeSeriesWithUnlisted(int listedCount, std::string const& patientId);

/// Stores `file` on the storage SCP at 127.0.0.1:`port` in an association of its own, calling itself
/// `callingAe` and coming from `sourceAddress` (through a relay on `relayPort`), as an injector would.
/// The status of the C-STORE; -1 when no association was accepted.
int injectInstance(std::string const& file, std::string const& callingAe, std::string const& calledAe, int port,
	std::string const& sourceAddress = "127.0.0.1", int relayPort = 14322);

/// Writes a copy of CT_small.dcm whose pixels are a `side` x `side` 16-bit image (about 2·side² bytes).
std::string writeLargeCt(std::string const& dir, int side);

} // namespace Vexaluma::Test
