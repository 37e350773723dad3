#include "Dicom/DicomServiceClasses.h"
#include "Dicom/DicomCodecs.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <QtCore/QDir>

#include <fmt/format.h>

#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <thread>
#include <deque>
#include <optional>
#include <string_view>
#include <random>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* kChannel = "DICOM.PACS";

/// Seconds a peer may stay silent during a request: never less than the connection time-out, nor than 1.
Uint32 responseTimeout(DicomPacsConfiguration const& configuration)
{
	return static_cast<Uint32>(
		std::max({configuration.responseTimeout, configuration.connectionTimeout, std::int32_t(1)}));
}

/// How long an accepted connection may take to deliver its association request. A peer sends the request
/// as soon as it has connected, so this is short: a connection that never does is dropped soon.
std::chrono::milliseconds associationRequestBound(DicomPacsConfiguration const& configuration)
{
	return std::chrono::seconds(std::clamp<std::int32_t>(configuration.connectionTimeout, 1, 2));
}

/// The largest PDU the toolkit can take: fewer PDUs (and so fewer reads and writes on both sides) for
/// whatever a peer sends us, a peer that offers less still gets no more than it offers.
constexpr Uint32 kLargestReceivePdu = ASC_MAXIMUMPDUSIZE;

} // namespace

// ---- Connections ------------------------------------------------------------------------------------------

namespace {

void setLowLatency(DcmNativeSocketType socket)
{
	// DIMSE writes every PDU as a header and a body, and a request or response ends with a short PDU.
	// With Nagle's algorithm on, that short write waits for the acknowledgement of the one before, which a
	// peer delays by some 40 ms: one such wait for every message of an association.
	int const on = 1;
	::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void acknowledgeAtOnce(DcmNativeSocketType socket)
{
#ifdef TCP_QUICKACK
	// A peer that keeps Nagle's algorithm on holds the rest of its answer until we acknowledge its first
	// part; a reader that only waits has nothing to piggyback the acknowledgement on, so it goes out now.
	// The system falls back to delayed acknowledgements on its own, so this is asked before every wait.
	int const on = 1;
	::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
#else
	(void)socket;
#endif
}

} // namespace

LowLatencyConnection::LowLatencyConnection(DcmNativeSocketType socket)
	: DcmTCPConnection(socket)
	, m_socket(socket)
{
	setLowLatency(socket);
}

ssize_t LowLatencyConnection::read(void* buffer, size_t bytes)
{
	acknowledgeAtOnce(m_socket);
	return DcmTCPConnection::read(buffer, bytes);
}

OFBool LowLatencyConnection::networkDataAvailable(int timeout)
{
	acknowledgeAtOnce(m_socket);
	return DcmTCPConnection::networkDataAvailable(timeout);
}

DcmTransportConnection* LowLatencyTransportLayer::createConnection(DcmNativeSocketType openSocket, OFBool)
{
	return new LowLatencyConnection(openSocket);
}

// ---- SCU --------------------------------------------------------------------------------------------------

AdvancedDicomSCU::AdvancedDicomSCU(DicomPacsConfiguration const& configuration)
{
	setAETitle(configuration.clientAe.c_str());
	setPeerAETitle(configuration.ae.c_str());
	setPeerHostName(configuration.hostname.c_str());
	setPeerPort(static_cast<Uint16>(configuration.port));
	// Connecting and negotiating are bounded by the connection time-out; the answers of a request by the
	// response time-out, which restarts with every message (a pending response is a sign of progress).
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setDIMSETimeout(responseTimeout(configuration));
	setACSETimeout(static_cast<Uint32>(std::max<std::int32_t>(configuration.connectionTimeout, 0)));
	setMaxReceivePDULength(kLargestReceivePdu);
}

AdvancedDicomSCU::~AdvancedDicomSCU() = default;

OFCondition AdvancedDicomSCU::initNetwork()
{
	OFCondition condition = DcmSCU::initNetwork();
	if (condition.bad())
		return condition;
	// The toolkit's hook for a transport layer of our own is the one it uses for TLS; the layer makes
	// plain TCP connections, whatever the flag it is handed. It is stateless and outlives every network.
	static LowLatencyTransportLayer layer;
	return useSecureConnection(&layer);
}

OFCondition AdvancedDicomSCU::handleFINDResponse(
	T_ASC_PresentationContextID presID, QRResponse* response, OFBool& waitForNextResponse)
{
	OFCondition condition = DcmSCU::handleFINDResponse(presID, response, waitForNextResponse);
	if (condition.good() && m_findResponseCallback)
		m_findResponseCallback(response);
	if (aborted())
	{
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "Abort of C-FIND command requested.");
		waitForNextResponse = OFFalse;
	}
	return condition;
}

OFCondition AdvancedDicomSCU::negotiateAssociation()
{
	OFCondition condition = DcmSCU::negotiateAssociation();
	if (condition.good())
		m_nextMessageId = 1;
	return condition;
}

OFCondition AdvancedDicomSCU::sendECHORequest(T_ASC_PresentationContextID const presID)
{
	if (isConnected())
		++m_nextMessageId;
	return DcmSCU::sendECHORequest(presID);
}

OFCondition AdvancedDicomSCU::sendMOVERequest(T_ASC_PresentationContextID const presID,
	OFString const& moveDestinationAETitle, DcmDataset* dataset, OFList<RetrieveResponse*>* responses)
{
	if (isConnected())
	{
		m_moveMessageId = m_nextMessageId++;
		if (m_beforeMove)
			m_beforeMove(m_moveMessageId);
	}
	return DcmSCU::sendMOVERequest(presID, moveDestinationAETitle, dataset, responses);
}

OFCondition AdvancedDicomSCU::handleMOVEResponse(
	T_ASC_PresentationContextID presID, RetrieveResponse* response, OFBool& waitForNextResponse)
{
	if (response && m_moveMessageId != 0 && response->m_messageIDRespondedTo != m_moveMessageId)
	{
		// Instances that name the move by its message ID were judged by the one expected here.
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "The C-MOVE was sent as message {}, but answered as message {}.",
			m_moveMessageId, response->m_messageIDRespondedTo);
		m_moveMessageId = 0;
	}
	OFCondition condition = DcmSCU::handleMOVEResponse(presID, response, waitForNextResponse);
	if (aborted())
	{
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "Abort of C-MOVE command requested.");
		waitForNextResponse = OFFalse;
	}
	return condition;
}

OFBool AdvancedDicomSCU::shouldStopAfterCurrentSOPInstance()
{
	return aborted() ? OFTrue : OFFalse;
}

// ---- SCP --------------------------------------------------------------------------------------------------

namespace {

/// Every address that `host` (a name or an address) resolves to, in the form `getpeername` gives.
std::vector<sockaddr_storage> resolvedAddresses(std::string const& host)
{
	std::vector<sockaddr_storage> addresses;
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo* list = nullptr;
	if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
		return addresses;
	for (addrinfo const* entry = list; entry; entry = entry->ai_next)
	{
		if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage))
			continue;
		sockaddr_storage address{};
		std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
		addresses.push_back(address);
	}
	::freeaddrinfo(list);
	return addresses;
}

/// IPv4 addresses as themselves, also when they arrive mapped into IPv6.
bool sameAddress(sockaddr_storage const& a, sockaddr_storage const& b)
{
	auto v4 = [](sockaddr_storage const& s, in_addr& out) {
		if (s.ss_family == AF_INET)
		{
			out = reinterpret_cast<sockaddr_in const&>(s).sin_addr;
			return true;
		}
		auto const& v6 = reinterpret_cast<sockaddr_in6 const&>(s).sin6_addr;
		if (s.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6))
		{
			std::memcpy(&out, v6.s6_addr + 12, sizeof(out));
			return true;
		}
		return false;
	};
	in_addr a4{};
	in_addr b4{};
	if (v4(a, a4) && v4(b, b4))
		return a4.s_addr == b4.s_addr;
	if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6)
		return std::memcmp(&reinterpret_cast<sockaddr_in6 const&>(a).sin6_addr,
				   &reinterpret_cast<sockaddr_in6 const&>(b).sin6_addr, sizeof(in6_addr)) == 0;
	return false;
}

std::string addressText(sockaddr_storage const& address)
{
	char text[INET6_ADDRSTRLEN] = "unknown";
	if (address.ss_family == AF_INET)
		::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(address).sin_addr, text, sizeof(text));
	else if (address.ss_family == AF_INET6)
		::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(address).sin6_addr, text, sizeof(text));
	return text;
}

/// The PDU types of the upper layer that the SCP reads or writes by itself.
constexpr unsigned char kAssociateRequestPdu = 0x01;
constexpr unsigned char kAssociateRejectPdu = 0x03;
constexpr unsigned char kReleaseResponsePdu = 0x06;
constexpr unsigned char kAbortPdu = 0x07;
/// The fields of an A-ASSOCIATE-RJ (result, source, reason) and of an A-ABORT (source, reason) that the SCP sends.
constexpr unsigned char kPermanent = 1;
constexpr unsigned char kTransient = 2;
constexpr unsigned char kByServiceUser = 1;
constexpr unsigned char kByServiceProvider = 2;
constexpr unsigned char kNoReasonGiven = 1;
constexpr unsigned char kCallingAeNotRecognized = 3;
constexpr unsigned char kCalledAeNotRecognized = 7;
constexpr unsigned char kReasonNotSpecified = 0;
constexpr unsigned char kUnrecognizedPdu = 1;
constexpr unsigned char kUnexpectedPdu = 2;
constexpr unsigned char kInvalidParameterValue = 6;
/// What an A-ASSOCIATE-RQ holds before its variable items: protocol version, reserved, called and calling AE
/// titles (16 bytes each), reserved.
constexpr std::size_t kRequestFixedFields = 68;

/// An association request for Verification from `callingAe` to `calledAe`: what a stop of the SCP sends its
/// listener, which refuses it (the SCP is stopping) and so looks at the stop at once.
std::vector<unsigned char> stopRequest(std::string const& calledAe, std::string const& callingAe)
{
	std::vector<unsigned char> body{0, 1, 0, 0};
	for (std::string title : {calledAe, callingAe})
	{
		title.resize(16, ' ');
		body.insert(body.end(), title.begin(), title.end());
	}
	body.resize(body.size() + 32, 0);
	auto item = [](std::vector<unsigned char>& out, unsigned char type, std::vector<unsigned char> const& value) {
		out.insert(out.end(),
			{type, 0, static_cast<unsigned char>(value.size() >> 8), static_cast<unsigned char>(value.size())});
		out.insert(out.end(), value.begin(), value.end());
	};
	auto text = [](char const* value) { return std::vector<unsigned char>(value, value + std::strlen(value)); };
	item(body, 0x10, text(UID_StandardApplicationContext));
	std::vector<unsigned char> context{1, 0, 0, 0};
	item(context, 0x30, text(UID_VerificationSOPClass));
	item(context, 0x40, text(UID_LittleEndianImplicitTransferSyntax));
	item(body, 0x20, context);
	std::vector<unsigned char> user;
	item(user, 0x51, {0, 0, 0x40, 0});
	item(user, 0x52, text(OFFIS_IMPLEMENTATION_CLASS_UID));
	item(body, 0x50, user);
	std::vector<unsigned char> pdu{kAssociateRequestPdu, 0, static_cast<unsigned char>(body.size() >> 24),
		static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
		static_cast<unsigned char>(body.size())};
	pdu.insert(pdu.end(), body.begin(), body.end());
	return pdu;
}

/// Sends A-ASSOCIATE-RJ (result, source, reason) or A-ABORT (reserved, source, reason): both are a header and
/// four bytes, the first of them reserved.
void sendShortPdu(int socket, unsigned char type, unsigned char a, unsigned char b, unsigned char c)
{
	unsigned char const pdu[10] = {type, 0, 0, 0, 0, 4, 0, a, b, c};
	// Ten bytes always fit into the send buffer of a connection that has sent nothing yet.
	::send(socket, pdu, sizeof(pdu), MSG_NOSIGNAL | MSG_DONTWAIT);
}

/// Closes a connection after its answer. What the peer sent beyond what was read is read first: closing with
/// unread bytes resets the connection, and the reset could overtake the answer.
void closeAfterAnswer(int socket)
{
	unsigned char sink[4096];
	for (int i = 0; i < 16 && ::recv(socket, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i)
		;
	::close(socket);
}

/// An AE title of a request as the toolkit compares it: without the spaces (and zero bytes) that pad it.
std::string requestTitle(unsigned char const* field)
{
	std::string title(reinterpret_cast<char const*>(field), 16);
	auto const isPad = [](char c) { return c == ' ' || c == '\0'; };
	while (!title.empty() && isPad(title.back()))
		title.pop_back();
	title.erase(title.begin(), std::find_if_not(title.begin(), title.end(), isPad));
	return title;
}

/// Follows the PDUs of one direction of a connection through the bytes that pass, in pieces of any size: each
/// PDU is a 6-byte header (type, reserved, the length of the rest in 32 bits) and its body.
class PduWalker
{
public:
	void feed(unsigned char const* data, std::size_t size)
	{
		while (size > 0)
		{
			if (m_headerRead < sizeof(m_header))
			{
				m_header[m_headerRead++] = *data++;
				--size;
				if (m_headerRead == sizeof(m_header))
				{
					m_bodyLeft = (std::uint32_t(m_header[2]) << 24) | (std::uint32_t(m_header[3]) << 16) |
						(std::uint32_t(m_header[4]) << 8) | std::uint32_t(m_header[5]);
					finishIfWhole();
				}
				continue;
			}
			std::size_t const taken = std::size_t(std::min<std::uint64_t>(m_bodyLeft, size));
			data += taken;
			size -= taken;
			m_bodyLeft -= taken;
			finishIfWhole();
		}
	}
	/// How many PDUs passed whole.
	std::size_t whole() const { return m_whole; }
	/// The type of the PDU that passed whole last (0 before the first).
	unsigned char lastType() const { return m_lastType; }

private:
	void finishIfWhole()
	{
		if (m_bodyLeft != 0)
			return;
		m_lastType = m_header[0];
		++m_whole;
		m_headerRead = 0;
	}

	unsigned char m_header[6] = {};
	std::size_t m_headerRead = 0;
	std::uint64_t m_bodyLeft = 0;
	std::size_t m_whole = 0;
	unsigned char m_lastType = 0;
};

/// The one listening TCP socket of this process on `port`: the toolkit's, once it opened the port (another
/// cannot listen there at the same time). -1 when there is none, or when what is found is not unambiguous.
int listeningSocketOn(int port)
{
	DIR* fds = ::opendir("/proc/self/fd");
	if (!fds)
		return -1;
	int found = -1;
	int count = 0;
	while (dirent* entry = ::readdir(fds))
	{
		if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
			continue;
		int const fd = std::atoi(entry->d_name);
		if (fd == ::dirfd(fds))
			continue;
		int listening = 0;
		int type = 0;
		socklen_t length = sizeof(listening);
		if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
			continue;
		length = sizeof(type);
		if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
			continue;
		sockaddr_storage own{};
		length = sizeof(own);
		if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
			continue;
		int ownPort = -1;
		if (own.ss_family == AF_INET)
			ownPort = ntohs(reinterpret_cast<sockaddr_in const&>(own).sin_port);
		else if (own.ss_family == AF_INET6)
			ownPort = ntohs(reinterpret_cast<sockaddr_in6 const&>(own).sin6_port);
		if (ownPort != port)
			continue;
		found = fd;
		++count;
	}
	::closedir(fds);
	return count == 1 ? found : -1;
}

} // namespace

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

private:
	mutable std::mutex m_mutex;
	std::vector<DcmNativeSocketType> m_sockets;
	sockaddr_storage m_latestPeer{};
};

/// Reads the association requests of the connections to the SCP's port side by side, on a thread of its own,
/// answers at once those the SCP refuses, and hands each other connection whose request is whole to the
/// listener, in the order they become whole. The toolkit accepts connections only from its listening socket,
/// and reads a request before it accepts the next one: so the port's socket is the reader's, and the toolkit's
/// socket is a loopback one of its own, on which the reader makes a wake-up connection for each connection it
/// has ready. A connection whose request is not whole within the bound is dropped, and when more connections
/// wait than the reader reads at once, the oldest that has sent nothing (else the oldest) makes room: so any
/// number of slow or silent connections holds back none of the others.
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
	/// loopback address. Called once, on the listener's thread.
	bool start(DcmNativeSocketType listenSocket, int wakePort)
	{
		if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
		{
			m_stopPipe[0] = m_stopPipe[1] = -1;
			return false;
		}
		m_listenSocket = listenSocket;
		m_wakePort = wakePort;
		::fcntl(m_listenSocket, F_SETFL, ::fcntl(m_listenSocket, F_GETFL) | O_NONBLOCK);
		// The toolkit asks for a short queue of connections that are not accepted yet; the reader takes them as
		// they come, so a burst of them must not make the system turn newer ones (the PACS's) away.
		::listen(m_listenSocket, SOMAXCONN);
		try
		{
			m_thread = std::thread([this] { run(); });
		}
		catch (std::system_error const&)
		{
			::fcntl(m_listenSocket, F_SETFL, ::fcntl(m_listenSocket, F_GETFL) & ~O_NONBLOCK);
			m_listenSocket = -1;
			return false;
		}
		return true;
	}
	/// Ends the thread and closes every socket it holds, the port's with them. Called after the listener ended:
	/// a connection still waiting for it is told that the SCP cannot serve it now.
	void stop()
	{
		if (m_thread.joinable())
		{
			char const byte = 0;
			while (::write(m_stopPipe[1], &byte, 1) < 0 && errno == EINTR)
				;
			m_thread.join();
		}
		for (int& fd : m_stopPipe)
			if (fd >= 0)
				::close(std::exchange(fd, -1));
		std::lock_guard<std::mutex> lock(m_mutex);
		for (Ready& ready : m_ready)
		{
			sendShortPdu(ready.socket, kAssociateRejectPdu, kTransient, kByServiceUser, kNoReasonGiven);
			closeAfterAnswer(ready.socket);
		}
		m_ready.clear();
		if (m_listenSocket >= 0)
			::close(std::exchange(m_listenSocket, -1));
	}
	/// The connection whose request became whole first and that nobody took yet; none when there is none.
	std::optional<Ready> take()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_ready.empty())
			return std::nullopt;
		Ready ready = std::move(m_ready.front());
		m_ready.pop_front();
		return ready;
	}

private:
	using Clock = std::chrono::steady_clock;
	/// A connection whose request is not whole yet.
	struct Pending
	{
		DcmNativeSocketType socket;
		sockaddr_storage peer;
		Clock::time_point deadline;
		std::vector<unsigned char> bytes;
	};
	/// A request of more is no association request a PACS sends (its presentation contexts and user identity
	/// take some 100 KiB at most).
	static constexpr std::size_t kLargestRequest = std::size_t(1) << 20;
	/// Connections read at once; when more come, the oldest silent one goes.
	static constexpr std::size_t kMostPending = 64;
	/// Connections accepted in one go before those accepted already are read again: a request that is in is
	/// read before a flood of newer connections could push its connection out.
	static constexpr int kAcceptBatch = 16;
	/// The waits before a failed accept or wake-up is tried again (out of descriptors, for instance), from the
	/// first to the longest: trying again at once would only spin.
	static constexpr std::chrono::milliseconds kFirstBackOff{10};
	static constexpr std::chrono::milliseconds kLongestBackOff{250};

	void run()
	{
		std::deque<Pending> pending; // in the order they were accepted
		std::vector<pollfd> polled;
		for (;;)
		{
			auto const now = Clock::now();
			auto until = Clock::time_point::max();
			for (Pending const& p : pending)
				until = std::min(until, p.deadline);
			if (m_wakesOwed > 0)
				until = std::min(until, m_wakeRetryAt);
			bool const accepting = now >= m_acceptResumeAt;
			if (!accepting)
				until = std::min(until, m_acceptResumeAt);
			int timeout = -1;
			if (until != Clock::time_point::max())
				timeout = int(std::clamp<std::int64_t>(
					std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, INT32_MAX));
			polled.assign({{m_stopPipe[0], POLLIN, 0}, {m_listenSocket, short(accepting ? POLLIN : 0), 0}});
			for (Pending const& p : pending)
				polled.push_back({p.socket, POLLIN, 0});
			if (::poll(polled.data(), nfds_t(polled.size()), timeout) < 0 && errno != EINTR)
			{
				VEXALUMA_LOG(
					Log::Level::Error, kChannel, "The storage SCP's request reader stopped: {}", std::strerror(errno));
				break;
			}
			if (polled[0].revents != 0)
				break;
			// Read what arrived; a connection that is settled (handed over, refused or gone) leaves the table.
			std::deque<Pending> open;
			for (std::size_t i = 0; i < pending.size(); ++i)
				if (polled[i + 2].revents == 0 || advance(pending[i]))
					open.push_back(std::move(pending[i]));
			pending.swap(open);
			if (accepting && polled[1].revents != 0)
				acceptSome(pending);
			auto const later = Clock::now();
			for (auto it = pending.begin(); it != pending.end();)
				if (it->deadline <= later)
				{
					drop(*it, "it did not send its whole association request in time");
					it = pending.erase(it);
				}
				else
					++it;
			if (m_wakesOwed > 0 && later >= m_wakeRetryAt)
				wakeListener();
		}
		for (Pending& p : pending)
			drop(p, "the storage SCP stopped");
	}

	void acceptSome(std::deque<Pending>& pending)
	{
		for (int accepted = 0; accepted < kAcceptBatch;)
		{
			sockaddr_storage peer{};
			socklen_t length = sizeof(peer);
			int const socket =
				::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (socket < 0)
			{
				int const error = errno;
				if (error == EINTR || error == ECONNABORTED)
					continue;
				if (error == EAGAIN || error == EWOULDBLOCK)
					break;
				// Out of descriptors: a connection that has sent nothing gives its own back; else the accept waits.
				auto const silent =
					std::find_if(pending.begin(), pending.end(), [](Pending const& p) { return p.bytes.empty(); });
				if ((error == EMFILE || error == ENFILE) && silent != pending.end())
				{
					drop(*silent, "the storage SCP needed its descriptor");
					pending.erase(silent);
					continue;
				}
				if (m_acceptBackOff.count() == 0)
					VEXALUMA_LOG(Log::Level::Warning, kChannel,
						"The storage SCP could not accept a connection ({}); it tries again.", std::strerror(error));
				m_acceptBackOff = std::clamp(m_acceptBackOff * 2, kFirstBackOff, kLongestBackOff);
				m_acceptResumeAt = Clock::now() + m_acceptBackOff;
				return;
			}
			++accepted;
			if (m_acceptBackOff.count() != 0)
				VEXALUMA_LOG(Log::Level::Info, kChannel, "The storage SCP accepts connections again.");
			m_acceptBackOff = {};
			if (pending.size() >= kMostPending)
			{
				auto const oldest =
					std::find_if(pending.begin(), pending.end(), [](Pending const& p) { return p.bytes.empty(); });
				auto const gone = oldest != pending.end() ? oldest : pending.begin();
				drop(*gone, "more connections were waiting than the storage SCP reads at once");
				pending.erase(gone);
			}
			pending.push_back({socket, peer, Clock::now() + m_bound, {}});
			// A request that is in already is settled now.
			if (!advance(pending.back()))
				pending.pop_back();
		}
	}

	enum class Progress
	{
		More,
		Whole,
		Closed,
		NotARequest,
		TooLong,
	};
	/// Reads no further than the end of the request: what follows it is the toolkit's to read.
	static Progress readSome(Pending& p)
	{
		for (;;)
		{
			std::size_t wanted = 6;
			if (!p.bytes.empty() && p.bytes[0] != kAssociateRequestPdu)
				return Progress::NotARequest;
			if (p.bytes.size() >= 6)
			{
				std::uint64_t const length = (std::uint64_t(p.bytes[2]) << 24) | (std::uint64_t(p.bytes[3]) << 16) |
					(std::uint64_t(p.bytes[4]) << 8) | std::uint64_t(p.bytes[5]);
				if (length + 6 > kLargestRequest)
					return Progress::TooLong;
				wanted = std::size_t(length) + 6;
				if (p.bytes.size() == wanted)
					return Progress::Whole;
			}
			// Grown by what arrives, not by what the length claims.
			std::size_t const have = p.bytes.size();
			std::size_t const step = std::min(wanted - have, std::size_t(1) << 16);
			p.bytes.resize(have + step);
			ssize_t const n = ::recv(p.socket, p.bytes.data() + have, step, 0);
			p.bytes.resize(have + std::size_t(std::max<ssize_t>(n, 0)));
			if (n == 0)
				return Progress::Closed;
			if (n < 0)
				return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::More : Progress::Closed;
		}
	}

	/// Reads what arrived; false when the connection was settled by it (and so closed or handed over).
	bool advance(Pending& p)
	{
		switch (readSome(p))
		{
			case Progress::More:
				return true;
			case Progress::Whole:
				admit(std::move(p));
				return false;
			case Progress::Closed:
				::close(p.socket);
				return false;
			case Progress::NotARequest:
			{
				unsigned char const type = p.bytes[0];
				sendShortPdu(p.socket, kAbortPdu, 0, kByServiceProvider,
					type >= 0x02 && type <= 0x07 ? kUnexpectedPdu : kUnrecognizedPdu);
				closeAfterAnswer(p.socket);
				m_scp.refuse(fmt::format(
					"Refused a connection from {}: it sent no association request (a PDU of type 0x{:02x}).",
					addressText(p.peer), type));
				return false;
			}
			case Progress::TooLong:
				sendShortPdu(p.socket, kAbortPdu, 0, kByServiceProvider, kInvalidParameterValue);
				closeAfterAnswer(p.socket);
				m_scp.refuse(
					fmt::format("Refused a connection from {}: its association request is longer than {} bytes.",
						addressText(p.peer), kLargestRequest));
				return false;
		}
		return false;
	}

	/// A whole request: refused at once when the SCP would refuse it, else handed over.
	void admit(Pending&& p)
	{
		if (p.bytes.size() < 6 + kRequestFixedFields)
		{
			sendShortPdu(p.socket, kAbortPdu, 0, kByServiceProvider, kInvalidParameterValue);
			closeAfterAnswer(p.socket);
			m_scp.refuse(fmt::format("Refused a connection from {}: its association request is too short ({} bytes).",
				addressText(p.peer), p.bytes.size()));
			return;
		}
		if (m_scp.stopAfterCurrentAssociation())
		{
			// The retrieval is over (or cancelled): nothing to refuse on the peer's account.
			sendShortPdu(p.socket, kAssociateRejectPdu, kTransient, kByServiceUser, kNoReasonGiven);
			closeAfterAnswer(p.socket);
			VEXALUMA_LOG(Log::Level::Debug, kChannel,
				"The storage SCP is stopping: an association request from {} was rejected.", addressText(p.peer));
			return;
		}
		std::optional<Refusal> const refusal =
			m_scp.admission(requestTitle(p.bytes.data() + 10), requestTitle(p.bytes.data() + 26), p.peer);
		if (refusal)
		{
			sendShortPdu(p.socket, kAssociateRejectPdu, refusal->result, refusal->source, refusal->reason);
			closeAfterAnswer(p.socket);
			m_scp.refuse(refusal->text);
			return;
		}
		handOver(std::move(p));
	}

	/// A connection that did not deliver its request: told so when it began one (and recorded), closed.
	void drop(Pending& p, char const* why)
	{
		if (p.bytes.empty())
		{
			VEXALUMA_LOG(Log::Level::Debug, kChannel,
				"A connection from {} to the storage SCP was closed before it sent anything: {}.", addressText(p.peer),
				why);
			::close(p.socket);
			return;
		}
		sendShortPdu(p.socket, kAbortPdu, 0, kByServiceProvider, kReasonNotSpecified);
		closeAfterAnswer(p.socket);
		m_scp.refuse(fmt::format("Dropped a connection from {} after {} byte(s) of an association request: {}.",
			addressText(p.peer), p.bytes.size(), why));
	}

	void handOver(Pending&& p)
	{
		::fcntl(p.socket, F_SETFL, ::fcntl(p.socket, F_GETFL) & ~O_NONBLOCK);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_ready.push_back({p.socket, std::move(p.bytes)});
		}
		// One wake-up for each ready connection: the listener takes the next ready connection when it accepts
		// a wake-up. One that could not be made is owed, and made before any later one.
		++m_wakesOwed;
		if (m_wakeBackOff.count() == 0)
			wakeListener();
	}

	/// Makes the wake-up connections owed; when one cannot be made, tries again after a wait that grows.
	void wakeListener()
	{
		while (m_wakesOwed > 0)
		{
			int const wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			sockaddr_in address{};
			address.sin_family = AF_INET;
			address.sin_port = htons(static_cast<Uint16>(m_wakePort));
			address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			bool const made = wake >= 0 && ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
			int const error = errno;
			if (wake >= 0)
				::close(wake);
			if (!made)
			{
				if (m_wakeBackOff.count() == 0)
					VEXALUMA_LOG(Log::Level::Warning, kChannel,
						"The storage SCP could not hand a connection to its listener ({}); it tries again.",
						std::strerror(error));
				m_wakeBackOff = std::clamp(m_wakeBackOff * 2, kFirstBackOff, kLongestBackOff);
				m_wakeRetryAt = Clock::now() + m_wakeBackOff;
				return;
			}
			--m_wakesOwed;
		}
		if (m_wakeBackOff.count() != 0)
			VEXALUMA_LOG(Log::Level::Info, kChannel, "The storage SCP hands connections to its listener again.");
		m_wakeBackOff = {};
	}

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
	std::mutex m_mutex; // guards the ready connections
	std::deque<Ready> m_ready;
	std::thread m_thread;
};

namespace {

/// A connection of the SCP. Its association request was read ahead, whole, by the SCP's request reader and
/// is handed to the toolkit first; or else (a connection that reached the toolkit another way) it waits for
/// the bytes of its request only up to a deadline of its own, a short bound after it first waits: the
/// listener serves one connection at a time, so a connection that never sends its request (or drips it)
/// would otherwise hold back every connection queued behind it for the whole association time-out.
/// Once the SCP has sent what ends an association (A-ASSOCIATE-RJ, A-RELEASE-RP, A-ABORT), nothing the peer
/// could send matters: the toolkit's wait for the peer to close first ends at once, so that a peer that keeps
/// its end open does not hold the listener.
class TrackedConnection : public LowLatencyConnection
{
public:
	TrackedConnection(DcmNativeSocketType socket, AdvancedDicomSCP::Connections& connections,
		std::chrono::milliseconds requestBound, std::vector<unsigned char> request = {})
		: LowLatencyConnection(socket)
		, m_socket(socket)
		, m_connections(connections)
		, m_requestBound(requestBound)
		, m_request(std::move(request))
		, m_requestRead(!m_request.empty())
	{
		m_connections.add(m_socket);
	}
	~TrackedConnection() override { m_connections.remove(m_socket); }
	void close() override
	{
		m_connections.remove(m_socket);
		LowLatencyConnection::close();
	}
	void closeTransportConnection() override
	{
		m_connections.remove(m_socket);
		LowLatencyConnection::closeTransportConnection();
	}

	ssize_t read(void* buffer, size_t bytes) override
	{
		if (m_requestGiven < m_request.size())
		{
			std::size_t const n = std::min(bytes, m_request.size() - m_requestGiven);
			std::memcpy(buffer, m_request.data() + m_requestGiven, n);
			m_requestGiven += n;
			return ssize_t(n);
		}
		if (m_requestRead)
			return LowLatencyConnection::read(buffer, bytes);
		if (!readableBeforeDeadline())
		{
			errno = ETIMEDOUT;
			return -1;
		}
		ssize_t const n = LowLatencyConnection::read(buffer, bytes);
		if (n > 0)
		{
			m_read.feed(static_cast<unsigned char const*>(buffer), std::size_t(n));
			m_requestRead = m_read.whole() > 0;
		}
		return n;
	}
	ssize_t write(void* buffer, size_t bytes) override
	{
		ssize_t const n = LowLatencyConnection::write(buffer, bytes);
		if (n > 0)
			m_written.feed(static_cast<unsigned char const*>(buffer), std::size_t(n));
		return n;
	}
	OFBool networkDataAvailable(int timeout) override
	{
		if (m_requestGiven < m_request.size())
			return OFTrue;
		if (ended())
			return OFFalse;
		if (m_requestRead)
			return LowLatencyConnection::networkDataAvailable(timeout);
		return readableBeforeDeadline() ? OFTrue : OFFalse;
	}

private:
	bool ended() const
	{
		unsigned char const last = m_written.lastType();
		return last == kAssociateRejectPdu || last == kReleaseResponsePdu || last == kAbortPdu;
	}
	bool readableBeforeDeadline()
	{
		acknowledgeAtOnce(m_socket);
		// From the first wait on: whatever the toolkit does between accepting and reading (a reverse look-up
		// of the peer's name) is not the peer's delay.
		auto const now = std::chrono::steady_clock::now();
		if (!m_requestDeadline)
			m_requestDeadline = now + m_requestBound;
		auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_requestDeadline - now);
		pollfd p{m_socket, POLLIN, 0};
		int ready = 0;
		do
			ready = ::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0)));
		while (ready < 0 && errno == EINTR);
		return ready > 0;
	}

	DcmNativeSocketType m_socket;
	AdvancedDicomSCP::Connections& m_connections;
	std::chrono::milliseconds m_requestBound;
	std::vector<unsigned char> m_request; // read ahead; handed over before anything of the socket
	std::size_t m_requestGiven = 0;
	bool m_requestRead;
	std::optional<std::chrono::steady_clock::time_point> m_requestDeadline;
	PduWalker m_read; // what was read of the socket while the request was not whole
	PduWalker m_written;
};

/// Plain TCP, every connection tracked. The toolkit accepts a wake-up connection of the request reader for
/// each connection whose request the reader has read whole; that connection takes the wake-up's place (and
/// its descriptor number, which the toolkit may have kept), with its request in front.
class TrackingTransportLayer : public DcmTransportLayer
{
public:
	TrackingTransportLayer(AdvancedDicomSCP::Connections& connections, AdvancedDicomSCP::RequestReader& reader,
		std::chrono::milliseconds requestBound)
		: m_connections(connections)
		, m_reader(reader)
		, m_requestBound(requestBound)
	{}
	DcmTransportConnection* createConnection(DcmNativeSocketType openSocket, OFBool) override;

private:
	AdvancedDicomSCP::Connections& m_connections;
	AdvancedDicomSCP::RequestReader& m_reader;
	std::chrono::milliseconds m_requestBound;
};

DcmTransportConnection* TrackingTransportLayer::createConnection(DcmNativeSocketType openSocket, OFBool)
{
	std::optional<AdvancedDicomSCP::RequestReader::Ready> ready = m_reader.take();
	if (!ready)
		return new TrackedConnection(openSocket, m_connections, m_requestBound);
	if (::dup2(ready->socket, openSocket) < 0)
	{
		VEXALUMA_LOG(
			Log::Level::Error, kChannel, "The storage SCP could not take over a connection: {}", std::strerror(errno));
		::close(ready->socket);
		return new TrackedConnection(openSocket, m_connections, m_requestBound);
	}
	::close(ready->socket);
	return new TrackedConnection(openSocket, m_connections, m_requestBound, std::move(ready->request));
}

/// The keys by which a retrieved instance is matched against the identifier of its retrieval.
DcmTagKey const kInstanceKeys[] = {DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_SOPInstanceUID};

std::vector<std::string> uidValues(DcmDataset& dataset, DcmTagKey const& key)
{
	std::vector<std::string> values;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(key, element).bad() || !element)
		return values;
	for (unsigned long i = 0; i < element->getVM(); ++i)
	{
		OFString value;
		if (element->getOFString(value, i).good() && !value.empty())
			values.emplace_back(value.c_str());
	}
	return values;
}

/// A keyed digest fed with bytes in pieces of any size: only the bytes count, not how they were cut. Its key
/// is known to no peer, so a peer cannot make other content give the same digest.
class KeyedDigest
{
public:
	explicit KeyedDigest(unsigned char const* key, std::size_t keyLength)
	{
		m_good = crypto_generichash_init(&m_state, key, keyLength, kLength) == 0;
	}
	void add(void const* data, std::size_t length)
	{
		if (length > 0)
			m_good =
				m_good && crypto_generichash_update(&m_state, static_cast<unsigned char const*>(data), length) == 0;
	}
	void add(std::string_view text)
	{
		std::uint64_t const length = text.size(); // so that two texts in a row cannot run into each other
		add(&length, sizeof(length));
		add(text.data(), text.size());
	}
	std::optional<std::array<unsigned char, 32>> finish()
	{
		std::array<unsigned char, kLength> digest{};
		if (!m_good || crypto_generichash_final(&m_state, digest.data(), digest.size()) != 0)
			return std::nullopt;
		return digest;
	}

private:
	static constexpr std::size_t kLength = 32;
	crypto_generichash_state m_state{};
	bool m_good = false;
};

/// Adds `object` (an element or a whole item) to `digest` as the toolkit encodes it in `syntax`.
bool addEncoded(KeyedDigest& digest, DcmObject& object, E_TransferSyntax syntax)
{
	std::array<unsigned char, std::size_t(1) << 16> buffer;
	DcmOutputBufferStream out(buffer.data(), offile_off_t(buffer.size()));
	object.transferInit();
	OFCondition condition;
	do
	{
		condition = object.write(out, syntax, EET_ExplicitLength, nullptr);
		void* data = nullptr;
		offile_off_t length = 0;
		out.flushBuffer(data, length);
		digest.add(data, std::size_t(length));
	} while (condition == EC_StreamNotifyClient);
	object.transferEnd();
	return condition.good();
}

Uint16 uint16Of(DcmItem& item, DcmTagKey const& key, Uint16 fallback)
{
	Uint16 value = fallback;
	return item.findAndGetUint16(key, value).good() ? value : fallback;
}

/// Adds samples of `bitsAllocated` bits to `digest` as their stored bits only, in little-endian order: the
/// bits outside Bits Stored are no pixel value, and lossless decoders do not keep them (a signed value comes
/// back sign-extended). `littleEndian`: the byte order of `data`. A description the samples cannot follow
/// (1 bit, Bits Stored out of range) leaves them whole, in units of `unit` bytes.
void addStoredBits(KeyedDigest& digest, unsigned char const* data, std::size_t bytes, bool littleEndian,
	std::size_t unit, Uint16 bitsAllocated, Uint16 bitsStored, Uint16 highBit)
{
	bool const masked = (bitsAllocated == 8 || bitsAllocated == 16 || bitsAllocated == 32) && bitsStored >= 1 &&
		bitsStored <= bitsAllocated && highBit < bitsAllocated && highBit + 1 >= bitsStored;
	std::size_t const width = masked ? bitsAllocated / 8 : unit;
	std::uint32_t const mask = masked
		? static_cast<std::uint32_t>(((std::uint64_t(1) << bitsStored) - 1) << (highBit + 1 - bitsStored))
		: ~std::uint32_t(0);
	std::array<unsigned char, 4096> out;
	std::size_t used = 0;
	std::size_t at = 0;
	for (; at + width <= bytes; at += width)
	{
		std::uint32_t value = 0;
		for (std::size_t b = 0; b < width; ++b)
			value |= std::uint32_t(data[at + (littleEndian ? b : width - 1 - b)]) << (8 * b);
		value &= mask;
		for (std::size_t b = 0; b < width; ++b)
			out[used++] = static_cast<unsigned char>(value >> (8 * b));
		if (used + 4 > out.size())
		{
			digest.add(out.data(), used);
			used = 0;
		}
	}
	digest.add(out.data(), used);
	digest.add(data + at, bytes - at); // an odd byte left over
}

/// The pixel values of a dataset's Pixel Data, whatever transfer syntax carried them, as a digest: samples
/// held natively as they are, single-sample ones of a lossless encapsulated syntax decoded one frame at a time
/// (so no more than one frame is held beside the encoded data, and the dataset keeps its one representation).
/// Pixel data of a lossy syntax has no values to compare by: its encoded form, with its syntax, stands for it,
/// as it does for colour and where a decoder fails. None when nothing can be digested.
std::optional<std::array<unsigned char, 32>> pixelDigest(
	DcmDataset& dataset, DcmPixelData& pixels, unsigned char const* key, std::size_t keyLength)
{
	Uint16 const bitsAllocated = uint16Of(dataset, DCM_BitsAllocated, 0);
	Uint16 const bitsStored = uint16Of(dataset, DCM_BitsStored, bitsAllocated);
	Uint16 const highBit = uint16Of(dataset, DCM_HighBit, bitsStored > 0 ? Uint16(bitsStored - 1) : 0);
	Uint16 const rows = uint16Of(dataset, DCM_Rows, 0);
	Uint16 const columns = uint16Of(dataset, DCM_Columns, 0);
	Uint16 const samples = uint16Of(dataset, DCM_SamplesPerPixel, 1);
	Sint32 frames = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad())
		frames = 1;
	bool const byteSamples = bitsAllocated == 8 || bitsAllocated == 16;
	std::uint64_t const frameBytes = byteSamples ? std::uint64_t(rows) * columns * samples * (bitsAllocated / 8) : 0;
	bool const machineIsLittleEndian = gLocalByteOrder == EBO_LittleEndian;
	E_TransferSyntax original = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixels.getOriginalRepresentationKey(original, parameter);
	DcmXfer const syntax(original);
	if (original == EXS_Unknown || !syntax.isEncapsulated())
	{
		KeyedDigest digest(key, keyLength);
		digest.add("values");
		// The frames the description gives, without the byte that pads an odd length (a decoder gives none).
		std::size_t length = pixels.getLength();
		if (frames >= 1 && frameBytes > 0 && frameBytes * std::uint64_t(frames) <= length)
			length = std::size_t(frameBytes * std::uint64_t(frames));
		if (pixels.getVR() == EVR_OW)
		{
			// Words are held in the machine's byte order: as little-endian bytes they are what was sent.
			Uint16* words = nullptr;
			if (pixels.getUint16Array(words).bad() || !words)
				return length > 0 ? std::nullopt : digest.finish();
			std::array<unsigned char, 4096> chunk;
			for (std::size_t at = 0; at < length; at += chunk.size())
			{
				std::size_t const n = std::min(length - at, chunk.size());
				if (machineIsLittleEndian)
					std::memcpy(chunk.data(), reinterpret_cast<unsigned char const*>(words) + at, n);
				else
					for (std::size_t b = 0; b < n; ++b)
						chunk[b] = static_cast<unsigned char>(words[(at + b) / 2] >> (8 * ((at + b) % 2)));
				addStoredBits(digest, chunk.data(), n, true, 2, bitsAllocated, bitsStored, highBit);
			}
		}
		else
		{
			Uint8* bytes = nullptr;
			if (pixels.getUint8Array(bytes).bad() || !bytes)
				return length > 0 ? std::nullopt : digest.finish();
			addStoredBits(digest, bytes, length, true, 1, bitsAllocated, bitsStored, highBit);
		}
		return digest.finish();
	}
	// Bounded by the encoded data: a decoder gives no frame for which no fragment came. Colour samples are
	// not decoded here: the toolkit's decoders may rewrite the colour description of the dataset they read
	// from, which is handed over afterwards, and decoded colour comes in layouts of the decoder's choosing.
	if (syntax.isLossless() && samples == 1 && frames >= 1 && frameBytes > 0 && frameBytes <= (std::uint64_t(1) << 31))
	{
		Dicom::registerCodecs();
		KeyedDigest digest(key, keyLength);
		digest.add("values");
		std::vector<unsigned char> frame(std::size_t(frameBytes + (frameBytes & 1)));
		Uint32 fragment = 0;
		bool decoded = true;
		for (Sint32 f = 0; decoded && f < frames; ++f)
		{
			OFString model;
			decoded =
				pixels.getUncompressedFrame(&dataset, Uint32(f), fragment, frame.data(), Uint32(frame.size()), model)
					.good();
			// Decoded samples are in the machine's byte order.
			if (decoded)
				addStoredBits(digest, frame.data(), std::size_t(frameBytes), machineIsLittleEndian, bitsAllocated / 8,
					bitsAllocated, bitsStored, highBit);
		}
		if (decoded)
			return digest.finish();
	}
	KeyedDigest digest(key, keyLength);
	digest.add("encoded");
	digest.add(std::string_view(syntax.getXferID()));
	if (!addEncoded(digest, pixels, original))
		return std::nullopt;
	return digest.finish();
}

/// A digest of what the dataset holds, not of how it was encoded: the same instance sent twice gives the same
/// digest whatever transfer syntax and PDUs carried each copy. Every element but the group lengths (which
/// depend on the encoding) counts by its tag and its value in little-endian order, not by its value
/// representation: an element the dictionary does not know comes as bytes in implicit VR and with its VR in
/// explicit VR. The pixel data counts by its values where they can be had (see pixelDigest). None when the
/// dataset cannot be digested.
std::optional<std::array<unsigned char, 32>> contentDigest(DcmDataset& dataset, unsigned char const* key)
{
	std::size_t const keyLength = 16;
	E_TransferSyntax const arrived = dataset.getCurrentXfer();
	KeyedDigest digest(key, keyLength);
	for (unsigned long i = 0; i < dataset.card(); ++i)
	{
		DcmElement* element = dataset.getElement(i);
		if (!element)
			return std::nullopt;
		DcmTag const& tag = element->getTag();
		if (tag.getElement() == 0x0000 || tag == DCM_DataSetTrailingPadding)
			continue;
		if (tag == DCM_PixelData && element->ident() == EVR_PixelData)
		{
			auto const pixels = pixelDigest(dataset, static_cast<DcmPixelData&>(*element), key, keyLength);
			if (!pixels)
				return std::nullopt;
			digest.add("pixels");
			digest.add(pixels->data(), pixels->size());
			continue;
		}
		// Implicit little endian: the tag, the length and the value, in one byte order, without the VR. What
		// cannot be written so (pixel data in a sequence still encapsulated) counts as it arrived.
		if (!addEncoded(digest, *element, EXS_LittleEndianImplicit))
		{
			KeyedDigest encoded(key, keyLength);
			encoded.add("encoded");
			if (arrived == EXS_Unknown || !addEncoded(encoded, *element, arrived))
				return std::nullopt;
			auto const fallback = encoded.finish();
			if (!fallback)
				return std::nullopt;
			digest.add("element");
			digest.add(fallback->data(), fallback->size());
		}
	}
	return digest.finish();
}

std::string trimmed(char const* text)
{
	std::string value(text);
	value.erase(0, value.find_first_not_of(' '));
	value.erase(value.find_last_not_of(' ') + 1);
	return value;
}

} // namespace

AdvancedDicomSCP::AdvancedDicomSCP(DicomPacsConfiguration const& configuration, DatasetCallback callback)
	: m_configuration(configuration)
	, m_datasetCallback(std::move(callback))
	, m_expectedUids(std::size(kInstanceKeys))
	, m_connections(std::make_unique<Connections>())
	, m_requestReader(std::make_unique<RequestReader>(*this, associationRequestBound(configuration)))
	, m_transportLayer(std::make_unique<TrackingTransportLayer>(
		  *m_connections, *m_requestReader, associationRequestBound(configuration)))
{
	// Resolved once, before the listener starts: the listener only reads the list.
	m_pacsAddresses = resolvedAddresses(m_configuration.hostname);
	// The hashes work without it, only slower.
	if (sodium_init() < 0)
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "libsodium could not be initialised.");
	std::random_device random;
	for (unsigned char& byte : m_digestKey)
		byte = static_cast<unsigned char>(random());
	Uint32 const timeout = static_cast<Uint32>(std::max<std::int32_t>(m_configuration.connectionTimeout, 1));
	setDIMSETimeout(responseTimeout(m_configuration));
	setACSETimeout(timeout);
	setAETitle(m_configuration.clientAe.c_str());
	setPort(static_cast<Uint16>(m_configuration.clientPort));
	setMaxReceivePDULength(kLargestReceivePdu);
	if (loadAssociationCfgFile(m_configuration.clientConfiguration.c_str()).bad())
	{
		std::string const path = createDefaultAssociationConfigFile();
		loadAssociationCfgFile(path.c_str());
		// The toolkit keeps what it parsed: the file is not needed any more.
		std::remove(path.c_str());
	}
	// A peer that stops sending in the middle of an association must not hold the listener (and so the
	// destructor) forever: DIMSE reads time out, and a stop cuts what is still open. Waiting for connections
	// times out every second so that a stop is seen even when no wake-up connection gets through.
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setConnectionBlockingMode(DUL_NOBLOCK);
	setConnectionTimeout(1);
	getConfig().setTransportLayer(m_transportLayer.get());

	// The port is opened here, on the constructing thread: a C-MOVE sent right after construction must
	// find it open. The toolkit clears its input data correction flag when it opens the port.
	m_savedInputCorrection = dcmEnableAutomaticInputDataCorrection.get();
	OFCondition opened = openListenPort();
	m_listening = opened.good();
	if (!m_listening)
	{
		VEXALUMA_LOG(Log::Level::Error, kChannel, "There was a problem in the image reception ({}): {}",
			static_cast<int>(opened.status()), opened.text());
		dcmEnableAutomaticInputDataCorrection.set(m_savedInputCorrection);
		return;
	}
	m_listener = std::async(std::launch::async, [this] { runListener(); });
}

void AdvancedDicomSCP::runListener()
{
	OFCondition condition = acceptAssociations();
	VEXALUMA_LOG(Log::Level::Trace, kChannel, "AdvancedDicomSCP stopped listening");
	if (dcmEnableAutomaticInputDataCorrection.get() != m_savedInputCorrection)
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "Resetting dcmEnableAutomaticInputDataCorrection to {}",
			m_savedInputCorrection ? 1 : 0);
	dcmEnableAutomaticInputDataCorrection.set(m_savedInputCorrection);
	if (condition.bad() && condition != NET_EC_StopAfterAssociation && condition != NET_EC_StopAfterConnectionTimeout)
		VEXALUMA_LOG(Log::Level::Error, kChannel, "There was a problem in the image reception ({}): {}",
			static_cast<int>(condition.status()), condition.text());
}

OFCondition AdvancedDicomSCP::waitForAssociationRQ(T_ASC_Network* network)
{
	if (!m_requestReaderTried && network)
	{
		m_requestReaderTried = true;
		if (!startRequestReader())
			VEXALUMA_LOG(Log::Level::Warning, kChannel,
				"The storage SCP reads association requests one after another: a slow one holds back the next.");
	}
	return DcmSCP::waitForAssociationRQ(network);
}

bool AdvancedDicomSCP::startRequestReader()
{
	// The toolkit's listening socket is found by what it is (the one socket of this process that listens on our
	// port), not by the toolkit's private records; it keeps its descriptor number, which from now on names a
	// loopback socket of our own, and the port's socket goes to the reader under a new number.
	int const toolkit = listeningSocketOn(int(m_configuration.clientPort));
	if (toolkit < 0)
		return false;
	int const own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	int port = -1;
	int const descriptorFlags = ::fcntl(toolkit, F_GETFD);
	if (own < 0 || descriptorFlags < 0 || ::bind(own, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
		::listen(own, SOMAXCONN) != 0 || ::getsockname(own, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
		(port = ::fcntl(toolkit, F_DUPFD_CLOEXEC, 0)) < 0)
	{
		if (own >= 0)
			::close(own);
		return false;
	}
	// The toolkit closes its listening socket when it drops its network: that is the loopback one from now on.
	// Only this thread accepts on the toolkit's number, so nothing is accepted there while it changes.
	int const keep = (descriptorFlags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
	if (::dup3(own, toolkit, keep) < 0)
	{
		::close(own);
		::close(port);
		return false;
	}
	::close(own);
	if (!m_requestReader->start(port, ntohs(address.sin_port)))
	{
		// The toolkit listens on the port again, and reads one request after another.
		if (::dup3(port, toolkit, keep) < 0)
			VEXALUMA_LOG(Log::Level::Error, kChannel, "The storage SCP lost its port: {}", std::strerror(errno));
		::close(port);
		return false;
	}
	m_wakePort = ntohs(address.sin_port);
	return true;
}

AdvancedDicomSCP::~AdvancedDicomSCP()
{
	stopListener();
	if (!m_ownTemporaryFolder.empty())
	{
		std::remove((m_ownTemporaryFolder + "/defaultAssociation.cfg").c_str());
		::rmdir(m_ownTemporaryFolder.c_str());
	}
}

void AdvancedDicomSCP::stopListener()
{
	m_stopRequested = true;
	if (!m_listener.valid())
		return;
	// Wake the listener with a loopback connection; it also notices the stop on its own within a second
	// when no association is open. An association may finish what it is doing within the grace time.
	auto const deadline = std::chrono::steady_clock::now() +
		std::chrono::seconds(std::max<std::int32_t>(m_configuration.connectionTimeout, 1) * 2 + 5);
	// The wake-up is an association request, which the listener refuses for the stop and then stops: a
	// wake-up it could not read would leave it to see the stop at its next poll, up to a second later. Each
	// stays open until the listener ended, so that the refusal has somewhere to go.
	std::vector<unsigned char> const wakeUp = stopRequest(m_configuration.clientAe, m_configuration.ae);
	std::vector<int> wakeUps;
	bool woken = false;
	while (m_listener.wait_for(std::chrono::seconds(woken ? 1 : 0)) != std::future_status::ready)
	{
		if (std::chrono::steady_clock::now() > deadline)
			break;
		woken = true;
		int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			continue;
		wakeUps.push_back(fd);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		int const wakePort = m_wakePort.load();
		address.sin_port = htons(static_cast<Uint16>(wakePort != 0 ? wakePort : int(m_configuration.clientPort)));
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
			::send(fd, wakeUp.data(), wakeUp.size(), MSG_NOSIGNAL);
		else
			VEXALUMA_LOG(Log::Level::Trace, kChannel, "The storage SCP's stop could not wake its listener: {}",
				std::strerror(errno));
	}
	// Past the grace time a peer still holds an association open: cut it (and any that follows) until the
	// listener ends. Only a dataset callback that does not return could hold it now.
	if (m_listener.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
	{
		VEXALUMA_LOG(Log::Level::Warning, kChannel,
			"The storage SCP on port {} did not stop in time; its open associations are cut.",
			m_configuration.clientPort);
		do
			m_connections->cutAll();
		while (m_listener.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready);
	}
	m_listener.wait();
	for (int fd : wakeUps)
		::close(fd);
	m_requestReader->stop();
}

void AdvancedDicomSCP::setExpectedInstances(DcmDataset& identifier)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	for (std::size_t i = 0; i < std::size(kInstanceKeys); ++i)
		m_expectedUids[i] = uidValues(identifier, kInstanceKeys[i]);
}

void AdvancedDicomSCP::setListedInstances(std::vector<std::string> const& sopInstanceUids)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	m_listedInstances = std::unordered_set<std::string>(sopInstanceUids.begin(), sopInstanceUids.end());
}

void AdvancedDicomSCP::setMoveOriginator(std::string const& ae, Uint16 messageId)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	m_moveOriginatorAe = ae;
	m_moveOriginatorId = messageId;
}

std::vector<std::string> AdvancedDicomSCP::conflictingInstances() const
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	return m_conflicting;
}

void AdvancedDicomSCP::setRefusalCallback(RefusalCallback callback)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	m_refusalCallback = std::move(callback);
}

void AdvancedDicomSCP::refuse(std::string const& reason)
{
	VEXALUMA_LOG(Log::Level::Warning, kChannel, "{}", reason);
	RefusalCallback callback;
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		callback = m_refusalCallback;
	}
	if (callback)
		callback(reason);
}

std::string AdvancedDicomSCP::unexpectedInstance(DcmDataset& dataset)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	for (std::size_t i = 0; i < std::size(kInstanceKeys); ++i)
	{
		auto const& expected = m_expectedUids[i];
		if (expected.empty())
			continue;
		auto const values = uidValues(dataset, kInstanceKeys[i]);
		if (values.size() != 1 || std::find(expected.begin(), expected.end(), values[0]) == expected.end())
		{
			std::string const name = DcmTag(kInstanceKeys[i]).getTagName();
			return fmt::format("Refused an instance that the retrieval did not ask for ({} '{}').", name,
				values.empty() ? std::string() : values[0]);
		}
	}
	if (!m_listedInstances.empty())
	{
		auto const values = uidValues(dataset, DCM_SOPInstanceUID);
		if (values.size() != 1 || m_listedInstances.count(values[0]) == 0)
			return fmt::format(
				"Refused an instance that the retrieval did not ask for (SOPInstanceUID '{}' was not listed).",
				values.empty() ? std::string() : values[0]);
	}
	return {};
}

std::string AdvancedDicomSCP::otherMove(T_DIMSE_C_StoreRQ const& request)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	if (m_moveOriginatorAe.empty())
		return {};
	bool const namesAe = (request.opts & O_STORE_MOVEORIGINATORAETITLE) != 0;
	bool const namesId = (request.opts & O_STORE_MOVEORIGINATORID) != 0;
	std::string const ae = namesAe ? trimmed(request.MoveOriginatorApplicationEntityTitle) : m_moveOriginatorAe;
	Uint16 const id = namesId ? request.MoveOriginatorID : m_moveOriginatorId;
	if (ae == m_moveOriginatorAe && id == m_moveOriginatorId)
		return {};
	return fmt::format("Refused an instance sent for another C-MOVE (SOPInstanceUID '{}': the move of '{}' with "
					   "message ID {}, ours is that of '{}' with message ID {}).",
		request.AffectedSOPInstanceUID, ae, id, m_moveOriginatorAe, m_moveOriginatorId);
}

AdvancedDicomSCP::Arrival AdvancedDicomSCP::arrival(DcmDataset& dataset, std::string& uid)
{
	auto const values = uidValues(dataset, DCM_SOPInstanceUID);
	if (values.size() != 1)
		return Arrival::First;
	uid = values[0];
	// Taken outside the lock, for every instance: a later copy is told from the first only by its digest, as
	// the first is the callback's once handed over.
	auto const digest = contentDigest(dataset, m_digestKey.data());
	std::lock_guard<std::mutex> lock(m_filterMutex);
	auto const [entry, first] = m_arrived.emplace(uid, digest);
	if (first)
		return Arrival::First;
	// Content that could not be encoded cannot be shown to be the same.
	if (entry->second && digest && *entry->second == *digest)
		return Arrival::SameAgain;
	if (std::find(m_conflicting.begin(), m_conflicting.end(), uid) == m_conflicting.end())
		m_conflicting.push_back(uid);
	return Arrival::OtherAgain;
}

OFBool AdvancedDicomSCP::stopAfterCurrentAssociation()
{
	std::atomic<bool> const* abortFlag = m_abortFlag.load();
	return (m_stopRequested.load() || (abortFlag && abortFlag->load())) ? OFTrue : OFFalse;
}

OFBool AdvancedDicomSCP::stopAfterConnectionTimeout()
{
	return stopAfterCurrentAssociation();
}

std::optional<AdvancedDicomSCP::Refusal> AdvancedDicomSCP::calledRefusal(std::string const& calledAe) const
{
	if (calledAe == m_configuration.clientAe)
		return std::nullopt;
	return Refusal{kPermanent, kByServiceUser, kCalledAeNotRecognized,
		fmt::format("Refused an association for the AE title '{}': this is '{}'.", calledAe, m_configuration.clientAe)};
}

std::optional<AdvancedDicomSCP::Refusal> AdvancedDicomSCP::callingRefusal(std::string const& callingAe) const
{
	// Only the PACS we asked for the instances may deliver them.
	if (callingAe == m_configuration.ae)
		return std::nullopt;
	return Refusal{kPermanent, kByServiceUser, kCallingAeNotRecognized,
		fmt::format("Refused an association from the AE title '{}'.", callingAe)};
}

std::optional<AdvancedDicomSCP::Refusal> AdvancedDicomSCP::hostRefusal(sockaddr_storage const& peer) const
{
	// An AE title is no proof of who calls: the PACS must call from one of its addresses, whether it is named
	// by an address or by a host name.
	for (sockaddr_storage const& address : m_pacsAddresses)
		if (sameAddress(peer, address))
			return std::nullopt;
	return Refusal{kPermanent, kByServiceUser, kNoReasonGiven,
		m_pacsAddresses.empty() ? fmt::format("Refused an association from {}: the PACS's host {} did not resolve.",
									  addressText(peer), m_configuration.hostname)
								: fmt::format("Refused an association from {}: the PACS is at {}.", addressText(peer),
									  m_configuration.hostname)};
}

std::optional<AdvancedDicomSCP::Refusal> AdvancedDicomSCP::admission(
	std::string const& calledAe, std::string const& callingAe, sockaddr_storage const& peer) const
{
	// In the order the toolkit checks them, so that either gives the same reason.
	if (auto refusal = calledRefusal(calledAe))
		return refusal;
	if (auto refusal = callingRefusal(callingAe))
		return refusal;
	return hostRefusal(peer);
}

OFBool AdvancedDicomSCP::checkCalledAETitleAccepted(OFString const& calledAE)
{
	m_toolkitRefusal = calledRefusal(calledAE.c_str());
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

OFBool AdvancedDicomSCP::checkCallingAETitleAccepted(OFString const& callingAE)
{
	m_toolkitRefusal = callingRefusal(callingAE.c_str());
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

OFBool AdvancedDicomSCP::checkCallingHostAccepted(OFString const&)
{
	// The toolkit hands over a name it may have looked up; the connection's own peer address is compared.
	m_toolkitRefusal = hostRefusal(m_connections->latestPeer());
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

void AdvancedDicomSCP::notifyAssociationRequest(T_ASC_Parameters const& params, DcmSCPActionType& desiredAction)
{
	m_stopRefusal = false;
	DcmSCP::notifyAssociationRequest(params, desiredAction);
	if (stopAfterCurrentAssociation())
	{
		desiredAction = DCMSCP_ACTION_REFUSE_ASSOCIATION;
		m_stopRefusal = true;
	}
}

void AdvancedDicomSCP::refuseAssociation(DcmRefuseReasonType const reason)
{
	// Sent first: the record does not hold up the answer.
	DcmSCP::refuseAssociation(reason);
	std::optional<Refusal> const refusal = std::exchange(m_toolkitRefusal, std::nullopt);
	if (std::exchange(m_stopRefusal, false) || m_stopRequested.load())
		return; // the retrieval is over (and this may be the stop's own wake-up): nothing to record
	if (refusal)
	{
		refuse(refusal->text);
		return;
	}
	std::string const peer = addressText(m_connections->latestPeer());
	switch (reason)
	{
		case DCMSCP_BAD_APPLICATION_CONTEXT_NAME:
			refuse(fmt::format("Refused an association from {}: its application context is not DICOM's.", peer));
			break;
		case DCMSCP_NO_PRESENTATION_CONTEXTS:
			refuse(fmt::format("Refused an association from {}: none of its presentation contexts is accepted.", peer));
			break;
		case DCMSCP_NO_IMPLEMENTATION_CLASS_UID:
			refuse(fmt::format("Refused an association from {}: it names no implementation class UID.", peer));
			break;
		default:
			refuse(fmt::format("Refused an association from {} (reason {}).", peer, int(reason)));
			break;
	}
}

OFCondition AdvancedDicomSCP::handleIncomingCommand(
	T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo)
{
	if (stopAfterCurrentAssociation())
	{
		// Ended at once, so that the sender does not wait for an answer that never comes.
		abortAssociation();
		return DUL_PEERABORTEDASSOCIATION;
	}
	if (incomingMsg->CommandField != DIMSE_C_STORE_RQ)
		return DcmSCP::handleIncomingCommand(incomingMsg, presInfo);

	T_DIMSE_C_StoreRQ request = incomingMsg->msg.CStoreRQ;
	T_ASC_PresentationContextID presId = presInfo.presentationContextID;
	DcmDataset* received = nullptr;
	OFCondition const receipt = receiveDIMSEDataset(&presId, &received);
	std::unique_ptr<DcmDataset> dataset(received);
	if (receipt.bad() || !dataset)
	{
		// What is left of the data set cannot be told from the next command: the association ends here, at once,
		// so that the sender (and the retrieval) learns it now instead of at its time-out.
		++m_refusedInstances;
		abortAssociation();
		refuse(fmt::format("Could not read the data set of the C-STORE of SOP instance '{}' ({}); the association "
						   "was aborted.",
			trimmed(request.AffectedSOPInstanceUID), receipt.bad() ? receipt.text() : "no data set"));
		return DUL_PEERABORTEDASSOCIATION;
	}
	Uint16 status = STATUS_Success;
	std::string reason = unexpectedInstance(*dataset);
	if (reason.empty())
		reason = otherMove(request);
	std::string uid;
	if (!reason.empty())
	{
		++m_refusedInstances;
		refuse(reason);
		status = STATUS_STORE_Refused_NotAuthorized;
	}
	else
		switch (arrival(*dataset, uid))
		{
			case Arrival::First:
				if (m_datasetCallback)
					m_datasetCallback(std::move(dataset));
				break;
			case Arrival::SameAgain:
				// Kept once: the PACS (or a sub-operation it retried) sent the same instance again.
				++m_duplicateInstances;
				VEXALUMA_LOG(Log::Level::Info, kChannel,
					"The instance {} arrived twice with the same content; the second copy is dropped.", uid);
				break;
			case Arrival::OtherAgain:
				// Which of the two is the PACS's cannot be told: the retrieval fails (see conflictingInstances).
				++m_refusedInstances;
				VEXALUMA_LOG(Log::Level::Warning, kChannel,
					"The instance {} arrived twice with different content; the second copy is refused.", uid);
				status = STATUS_N_DuplicateSOPInstance;
				break;
		}
	dataset.reset();
	if (sendSTOREResponse(presId, request, status).good())
		DCMNET_INFO("C-STORE Response successfully sent");
	else
		DCMNET_INFO("Cannot send C-Store Response: ");
	return EC_Normal;
}

// ---- Default association configuration --------------------------------------------------------------------

namespace {

struct ContextGroup
{
	char const* comment; // lines written before the group's entries (may be null)
	char const* transferSyntax; // transfer syntax group
	std::vector<char const*> sopClasses;
};

std::vector<std::string> defaultAssociationLines()
{
	std::string const separator = "# " + std::string(76, '=');
	std::vector<std::string> lines{separator, "[[TransferSyntaxes]]", separator};
	auto group = [&lines](char const* name, std::vector<char const*> const& syntaxes, char const* pad) {
		lines.emplace_back(name);
		for (std::size_t i = 0; i < syntaxes.size(); ++i)
			lines.push_back(fmt::format("TransferSyntax{}{}= {}", i + 1, pad, syntaxes[i]));
		lines.emplace_back();
	};
	group("[Uncompressed]", {"LocalEndianExplicit", "OppositeEndianExplicit", "LittleEndianImplicit"}, "  ");
	group("[UncompressedOrZlib]",
		{"DeflatedLittleEndianExplicit", "LocalEndianExplicit", "OppositeEndianExplicit", "LittleEndianImplicit"},
		"  ");
	group("[AnyTransferSyntax]",
		{"JPEG2000LosslessOnly", "DeflatedLittleEndianExplicit", "LocalEndianExplicit", "OppositeEndianExplicit",
			"LittleEndianImplicit"},
		" ");
	lines.insert(lines.end(), {separator, "[[PresentationContexts]]", separator, "", "[GenericStorageSCP]"});

	std::vector<ContextGroup> const groups{
		{"#\n# Don't forget to support the Verification SOP Class.\n#", "Uncompressed", {"VerificationSOPClass"}},
		{"#\n# Accept image SOP classes with virtually any transfer syntax we know.\n# Accept non-image SOP classes uncompressed or with zlib compression only.\n#",
			"AnyTransferSyntax",
			{"BreastTomosynthesisImageStorage", "ComputedRadiographyImageStorage", "CTImageStorage",
				"DigitalIntraOralXRayImageStorageForPresentation", "DigitalIntraOralXRayImageStorageForProcessing",
				"DigitalMammographyXRayImageStorageForPresentation", "DigitalMammographyXRayImageStorageForProcessing",
				"DigitalXRayImageStorageForPresentation", "DigitalXRayImageStorageForProcessing",
				"EnhancedCTImageStorage", "EnhancedMRColorImageStorage", "EnhancedMRImageStorage",
				"EnhancedPETImageStorage", "EnhancedUSVolumeStorage", "EnhancedXAImageStorage",
				"EnhancedXRFImageStorage", "LegacyConvertedEnhancedCTImageStorage",
				"LegacyConvertedEnhancedMRImageStorage", "LegacyConvertedEnhancedPETImageStorage", "MRImageStorage",
				"MultiframeGrayscaleByteSecondaryCaptureImageStorage",
				"MultiframeGrayscaleWordSecondaryCaptureImageStorage",
				"MultiframeSingleBitSecondaryCaptureImageStorage", "MultiframeTrueColorSecondaryCaptureImageStorage",
				"NuclearMedicineImageStorage", "OphthalmicPhotography16BitImageStorage",
				"OphthalmicPhotography8BitImageStorage", "OphthalmicTomographyImageStorage",
				"PositronEmissionTomographyImageStorage", "RTImageStorage", "SecondaryCaptureImageStorage",
				"UltrasoundImageStorage", "UltrasoundMultiframeImageStorage", "VideoEndoscopicImageStorage",
				"VideoMicroscopicImageStorage", "VideoPhotographicImageStorage", "VLEndoscopicImageStorage",
				"VLMicroscopicImageStorage", "VLPhotographicImageStorage", "VLSlideCoordinatesMicroscopicImageStorage",
				"VLWholeSlideMicroscopyImageStorage", "XRay3DAngiographicImageStorage",
				"XRay3DCraniofacialImageStorage", "XRayAngiographicImageStorage", "XRayRadiofluoroscopicImageStorage",
				// Label Map Segmentation Storage, newer than the toolkit's names.
				"1.2.840.10008.5.1.4.1.1.66.7"}},
		{"# retired", "AnyTransferSyntax",
			{"RETIRED_HardcopyColorImageStorage", "RETIRED_HardcopyGrayscaleImageStorage",
				"RETIRED_NuclearMedicineImageStorage", "RETIRED_UltrasoundImageStorage",
				"RETIRED_UltrasoundMultiframeImageStorage", "RETIRED_VLImageStorage",
				"RETIRED_XRayAngiographicBiPlaneImageStorage"}},
		{"#\n# the following presentation contexts are for non-image SOP classes\n#", "UncompressedOrZlib",
			{"AmbulatoryECGWaveformStorage", "ArterialPulseWaveformStorage", "AutorefractionMeasurementsStorage",
				"BasicStructuredDisplayStorage", "BasicTextSRStorage", "BasicVoiceAudioWaveformStorage",
				"BlendingSoftcopyPresentationStateStorage", "CardiacElectrophysiologyWaveformStorage",
				"ChestCADSRStorage", "ColonCADSRStorage", "ColorSoftcopyPresentationStateStorage",
				"ComprehensiveSRStorage", "DeformableSpatialRegistrationStorage", "EncapsulatedCDAStorage",
				"EncapsulatedPDFStorage", "EnhancedSRStorage", "GeneralAudioWaveformStorage",
				"GeneralECGWaveformStorage", "GenericImplantTemplateStorage",
				"GrayscaleSoftcopyPresentationStateStorage", "HemodynamicWaveformStorage",
				"ImplantAssemblyTemplateStorage", "ImplantationPlanSRDocumentStorage", "ImplantTemplateGroupStorage",
				"IntraocularLensCalculationsStorage", "KeratometryMeasurementsStorage",
				"KeyObjectSelectionDocumentStorage", "LensometryMeasurementsStorage",
				"MacularGridThicknessAndVolumeReportStorage", "MammographyCADSRStorage", "MRSpectroscopyStorage",
				"OphthalmicAxialMeasurementsStorage", "OphthalmicVisualFieldStaticPerimetryMeasurementsStorage",
				"ProcedureLogStorage", "PseudoColorSoftcopyPresentationStateStorage", "RawDataStorage",
				"RealWorldValueMappingStorage", "RespiratoryWaveformStorage", "RTBeamsTreatmentRecordStorage",
				"RTBrachyTreatmentRecordStorage", "RTDoseStorage", "RTIonBeamsTreatmentRecordStorage",
				"RTIonPlanStorage", "RTPlanStorage", "RTStructureSetStorage", "RTTreatmentSummaryRecordStorage",
				"SegmentationStorage", "SpatialFiducialsStorage", "SpatialRegistrationStorage",
				"SpectaclePrescriptionReportStorage", "StereometricRelationshipStorage",
				"SubjectiveRefractionMeasurementsStorage", "SurfaceSegmentationStorage", "TwelveLeadECGWaveformStorage",
				"VisualAcuityMeasurementsStorage", "XAXRFGrayscaleSoftcopyPresentationStateStorage",
				"XRayRadiationDoseSRStorage"}},
		{"# retired", "UncompressedOrZlib",
			{"RETIRED_StandaloneCurveStorage", "RETIRED_StandaloneModalityLUTStorage",
				"RETIRED_StandaloneOverlayStorage", "RETIRED_StandalonePETCurveStorage",
				"RETIRED_StandaloneVOILUTStorage", "RETIRED_StoredPrintStorage"}},
		{"# draft", "UncompressedOrZlib",
			{"DRAFT_RTBeamsDeliveryInstructionStorage", "DRAFT_SRAudioStorage", "DRAFT_SRComprehensiveStorage",
				"DRAFT_SRDetailStorage", "DRAFT_SRTextStorage", "DRAFT_WaveformStorage"}},
	};
	int number = 0;
	for (auto const& g : groups)
	{
		std::string comment = g.comment;
		for (std::size_t start = 0;;)
		{
			auto const end = comment.find('\n', start);
			lines.push_back(comment.substr(start, end == std::string::npos ? std::string::npos : end - start));
			if (end == std::string::npos)
				break;
			start = end + 1;
		}
		for (char const* sop : g.sopClasses)
		{
			std::string key = fmt::format("PresentationContext{}", ++number);
			key.resize(std::max<std::size_t>(key.size(), 23), ' ');
			lines.push_back(fmt::format("{}= {}\\{}", key, sop, g.transferSyntax));
		}
	}
	lines.insert(lines.end(),
		{"", separator, "[[Profiles]]", separator, "[Default]", "PresentationContexts = GenericStorageSCP"});
	return lines;
}

/// The user's own folder under the temporary folder, "Vexaluma-<uid>", when it is usable: a real folder,
/// owned by us, mode 0700.
std::optional<std::string> usualTemporaryFolder(std::string const& temp)
{
	std::string folder = temp + "/Vexaluma-" + std::to_string(::geteuid());
	::mkdir(folder.c_str(), 0700);
	struct stat st
	{};
	if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
		(st.st_mode & 0077) == 0)
		return folder;
	return std::nullopt;
}

} // namespace

std::string AdvancedDicomSCP::createDefaultAssociationConfigFile() const
{
	std::string const temp = QDir::tempPath().toStdString();
	std::string folder;
	if (!temp.empty())
	{
		// Else a fresh folder of this SCP's own, made once and removed when the SCP goes.
		if (auto usual = usualTemporaryFolder(temp))
			folder = *usual + "/";
		else if (!m_ownTemporaryFolder.empty())
			folder = m_ownTemporaryFolder + "/";
		else if (std::string pattern = temp + "/Vexaluma-XXXXXX"; ::mkdtemp(pattern.data()))
		{
			m_ownTemporaryFolder = pattern;
			folder = pattern + "/";
		}
		else
			folder = temp + "/Vexaluma-" + std::to_string(::geteuid()) + "/";
	}
	std::string const path = folder + "defaultAssociation.cfg";

	// Written to a new file of our own and renamed over the old one: nothing at the path (a link planted
	// by someone else included) is ever opened for writing.
	std::string scratch = folder + "defaultAssociation.cfg.XXXXXX";
	int fd = ::mkstemp(scratch.data());
	FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
	if (!file)
	{
		if (fd >= 0)
			::close(fd);
		VEXALUMA_LOG(Log::Level::Error, kChannel, "Could not create default config file: {}", path);
		return path;
	}
	bool ok = true;
	for (auto const& line : defaultAssociationLines())
		ok = ok && std::fprintf(file, "%s\n", line.c_str()) >= 0;
	ok = (std::fclose(file) == 0) && ok;
	if (!ok || std::rename(scratch.c_str(), path.c_str()) != 0)
	{
		std::remove(scratch.c_str());
		VEXALUMA_LOG(Log::Level::Error, kChannel, "Could not create default config file: {}", path);
	}
	return path;
}

} // namespace Vexaluma
