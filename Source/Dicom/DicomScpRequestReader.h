#pragma once
// The listening side of the storage SCP: the request reader, which takes over the port's socket and reads the
// association requests of every connection side by side, the admission of what it reads, and the connections
// the toolkit serves.
#include "Dicom/DicomServiceClasses.h"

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

/// Every address that `host` (a name or an address) resolves to, in the form `getpeername` gives.
std::vector<sockaddr_storage> resolvedAddresses(std::string const& host);
std::string addressText(sockaddr_storage const& address);
/// An association request for Verification from `callingAe` to `calledAe`: what a stop of the SCP sends its
/// listener, which refuses it (the SCP is stopping) and so looks at the stop at once.
std::vector<unsigned char> stopRequest(std::string const& calledAe, std::string const& callingAe);
/// Acknowledges what arrives on `socket` at once until the system falls back to delayed acknowledgements.
void acknowledgeAtOnce(DcmNativeSocketType socket);

/// The sockets of the SCP's open connections. The toolkit reads a PDU with blocking reads once its first
/// bytes are in, so a peer that stops or drips in the middle of one holds the listener for as long as it
/// likes; shutting the socket down ends such a read. A socket leaves the list before it is closed, so a
/// shutdown never reaches a number that the system has given to another socket since.
class AdvancedDicomSCP::Connections
{
public:
	void add(DcmNativeSocketType socket)
	{
		sockaddr_storage peer{};
		socklen_t length = sizeof(peer);
		if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
			peer.ss_family = AF_UNSPEC;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_sockets.push_back(socket);
		m_latestPeer = peer;
	}
	void remove(DcmNativeSocketType socket)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), socket), m_sockets.end());
	}
	/// Ends every open connection; their reads and writes fail from now on.
	std::size_t cutAll()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (DcmNativeSocketType socket : m_sockets)
			::shutdown(socket, SHUT_RDWR);
		return m_sockets.size();
	}
	/// The peer of the connection accepted last: the one whose association the listener is negotiating.
	sockaddr_storage latestPeer() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_latestPeer;
	}
	/// The toolkit gave up on the association request of the connection at hand without answering it (it could
	/// not read it): the connection aborted it at once instead of waiting for the peer to close.
	/// `callingAe`: the calling AE title the request states, when it was read ahead.
	void requestAbandoned(std::optional<std::string> callingAe)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_abandoned = std::move(callingAe);
		m_anyAbandoned = true;
	}
	/// Whether a request was abandoned since the last call, and the calling AE title it states when known.
	std::optional<std::optional<std::string>> takeAbandoned()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!std::exchange(m_anyAbandoned, false))
			return std::nullopt;
		return std::exchange(m_abandoned, std::nullopt);
	}

private:
	mutable std::mutex m_mutex;
	std::vector<DcmNativeSocketType> m_sockets;
	sockaddr_storage m_latestPeer{};
	std::optional<std::string> m_abandoned;
	bool m_anyAbandoned = false;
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
