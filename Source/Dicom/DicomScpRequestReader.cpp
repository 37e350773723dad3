#include "Dicom/DicomScpRequestReader.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* kChannel = "DICOM.PACS";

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

std::string addressText(sockaddr_storage const& address)
{
	char text[INET6_ADDRSTRLEN] = "unknown";
	if (address.ss_family == AF_INET)
		::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in const&>(address).sin_addr, text, sizeof(text));
	else if (address.ss_family == AF_INET6)
		::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 const&>(address).sin6_addr, text, sizeof(text));
	return text;
}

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
	unsigned char const header[] = {kAssociateRequestPdu, 0, static_cast<unsigned char>(body.size() >> 24),
		static_cast<unsigned char>(body.size() >> 16), static_cast<unsigned char>(body.size() >> 8),
		static_cast<unsigned char>(body.size())};
	body.insert(body.begin(), std::begin(header), std::end(header));
	return body;
}

bool AdvancedDicomSCP::RequestReader::start(DcmNativeSocketType listenSocket, int wakePort)
{
	if (::pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
	{
		m_stopPipe[0] = m_stopPipe[1] = -1;
		return false;
	}
	m_listenSocket = listenSocket;
	m_wakePort = wakePort;
	m_mostPending = kMostPending;
	rlimit limit{};
	if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
		m_mostPending = std::clamp<std::size_t>(
			limit.rlim_cur > kReservedDescriptors ? std::size_t(limit.rlim_cur - kReservedDescriptors) / 2 : 0,
			kFewestPending, kMostPending);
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

void AdvancedDicomSCP::RequestReader::stop()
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
	{
		closeUnaccepted();
		::close(std::exchange(m_listenSocket, -1));
	}
}

void AdvancedDicomSCP::RequestReader::closeUnaccepted()
{
	// Bounded, as a peer could go on connecting while the queue is emptied.
	constexpr std::size_t kMostQueued = std::size_t(1) << 16;
	for (std::size_t i = 0; i < kMostQueued; ++i)
	{
		sockaddr_storage peer{};
		socklen_t length = sizeof(peer);
		int const socket =
			::accept4(m_listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (socket < 0)
		{
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			break;
		}
		if (m_queueWaited && !m_scp.hostRefusal(peer))
			++m_unacceptedFromThePacs;
		sendShortPdu(socket, kAssociateRejectPdu, kTransient, kByServiceUser, kNoReasonGiven);
		closeAfterAnswer(socket);
	}
}

std::optional<AdvancedDicomSCP::RequestReader::Ready> AdvancedDicomSCP::RequestReader::take()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	if (m_ready.empty())
		return std::nullopt;
	Ready ready = std::move(m_ready.front());
	m_ready.pop_front();
	return ready;
}

void AdvancedDicomSCP::RequestReader::run()
{
	std::deque<Pending> pending; // in the order they were accepted
	try
	{
		serve(pending);
	}
	catch (...)
	{
		// Without the reader no connection reaches the listener: the retrieval cannot go on.
		m_scp.fail("the storage SCP stopped reading association requests (" + caughtException().text + ").");
	}
	for (Pending& p : pending)
		drop(p, "the storage SCP stopped");
}

void AdvancedDicomSCP::RequestReader::serve(std::deque<Pending>& pending)
{
	std::vector<pollfd> polled;
	for (;;)
	{
		auto const now = Clock::now();
		auto until = Clock::time_point::max();
		for (Pending const& p : pending)
			until = std::min(until, p.deadline);
		if (m_wakesOwed > 0)
			until = std::min(until, m_wakeRetryAt);
		std::size_t const fromThePacs =
			std::size_t(std::count_if(pending.begin(), pending.end(), [](Pending const& p) { return p.fromThePacs; }));
		bool const hasRoom = fromThePacs < m_mostPending;
		if (!hasRoom)
			m_queueWaited = true;
		if (hasRoom == m_tableFull)
		{
			m_tableFull = !hasRoom;
			if (m_tableFull)
				VEXALUMA_LOG(Log::Level::Warning, kChannel,
					"The storage SCP reads the association requests of {} connections from the PACS's address at "
					"once; newer connections wait to be accepted.",
					fromThePacs);
			else
				VEXALUMA_LOG(Log::Level::Info, kChannel, "The storage SCP accepts connections at once again.");
		}
		bool const accepting = hasRoom && now >= m_acceptResumeAt;
		// A full table waits for a connection to settle or reach its bound, not for a back-off long past.
		if (hasRoom && !accepting)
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
			return;
		}
		if (polled[0].revents != 0)
			return;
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
				if (it->bytes.empty() && it->fromThePacs)
					++m_silentDropsFromThePacs;
				drop(*it, "it did not send its whole association request in time");
				it = pending.erase(it);
			}
			else
				++it;
		if (m_wakesOwed > 0 && later >= m_wakeRetryAt)
			wakeListener();
	}
}

void AdvancedDicomSCP::RequestReader::acceptSome(std::deque<Pending>& pending)
{
	std::size_t fromThePacs =
		std::size_t(std::count_if(pending.begin(), pending.end(), [](Pending const& p) { return p.fromThePacs; }));
	std::size_t others = pending.size() - fromThePacs;
	for (int accepted = 0; accepted < kAcceptBatch && fromThePacs < m_mostPending;)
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
			{
				m_queueWaited = false;
				break;
			}
			// Out of descriptors, for instance: the accept waits (no connection within its bound gives its own
			// back), and newer connections with it, in the system's queue.
			m_queueWaited = true;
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
		std::optional<Refusal> const elsewhere = m_scp.hostRefusal(peer);
		if (elsewhere && others >= m_mostPending)
		{
			refuseWhileFull(socket, *elsewhere);
			continue;
		}
		// A connection from the PACS's address that its peer closed before it sent anything, while it waited to
		// be accepted: one that the table had no room for in time.
		unsigned char first = 0;
		if (!elsewhere && m_queueWaited && ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
			++m_unacceptedFromThePacs;
		pending.push_back({socket, peer, Clock::now() + m_bound, {}, !elsewhere});
		++(elsewhere ? others : fromThePacs);
		// A request that is in already is settled now.
		if (!advance(pending.back()))
		{
			--(elsewhere ? others : fromThePacs);
			pending.pop_back();
		}
	}
}

void AdvancedDicomSCP::RequestReader::refuseWhileFull(int socket, Refusal const& refusal)
{
	// Whatever it would send, it would be refused for where it calls from: it is told so now, and the table
	// is left to those that came before it.
	sendShortPdu(socket, kAssociateRejectPdu, refusal.result, refusal.source, refusal.reason);
	closeAfterAnswer(socket);
	++m_refusedWhileFull;
	VEXALUMA_LOG(
		Log::Level::Debug, kChannel, "{} (The table of connections from other addresses was full.)", refusal.text);
}

AdvancedDicomSCP::RequestReader::Progress AdvancedDicomSCP::RequestReader::readSome(Pending& p)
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

bool AdvancedDicomSCP::RequestReader::advance(Pending& p)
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
			m_scp.refuse(
				fmt::format("Refused a connection from {}: it sent no association request (a PDU of type 0x{:02x}).",
					addressText(p.peer), type));
			return false;
		}
		case Progress::TooLong:
			sendShortPdu(p.socket, kAbortPdu, 0, kByServiceProvider, kInvalidParameterValue);
			closeAfterAnswer(p.socket);
			m_scp.refuse(fmt::format("Refused a connection from {}: its association request is longer than {} bytes.",
				addressText(p.peer), kLargestRequest));
			return false;
	}
	return false;
}

void AdvancedDicomSCP::RequestReader::admit(Pending&& p)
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

void AdvancedDicomSCP::RequestReader::drop(Pending& p, char const* why)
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

void AdvancedDicomSCP::RequestReader::handOver(Pending&& p)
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

void AdvancedDicomSCP::RequestReader::wakeListener()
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

StoreReceipt::StoreReceipt(std::shared_ptr<ConnectionStanding> standing)
	: m_standing(std::move(standing))
	, m_share(Dicom::HeldTogether::associations())
{
	if (m_standing)
		m_standing->receipt = this;
}

StoreReceipt::~StoreReceipt()
{
	if (m_standing && m_standing->receipt == this)
		m_standing->receipt = nullptr;
}

void StoreReceipt::writesTo(std::string const& path)
{
	std::size_t const slash = path.rfind('/');
	char* end = nullptr;
	long const fd = std::strtol(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &end, 10);
	m_file = end && *end == '\0' && fd >= 0 && fd <= INT_MAX ? int(fd) : -1;
}

void StoreReceipt::written()
{
	m_file = -1;
}

void StoreReceipt::arrived(std::size_t bytes)
{
	// What the toolkit wrote so far goes once the share is refused; it writes on at its own position, leaving a
	// hole (which holds no memory) before it.
	if (!m_share.arrived(bytes) && m_file >= 0)
		while (::ftruncate(m_file, 0) != 0 && errno == EINTR)
			;
}

std::string StoreReceipt::refusal(std::string const& instance) const
{
	return fmt::format("Refused the C-STORE of SOP instance '{}': the data sets that the storage SCP's associations "
					   "receive and read at once held {} MiB, and its own would have taken them past their bound of "
					   "{} MiB; it was dropped and the association goes on.",
		instance, (m_share.othersAtRefusal() + (std::uint64_t(1) << 20) - 1) >> 20, m_share.boundAtRefusal() >> 20);
}

namespace {

/// A connection of the SCP. Its association request was read ahead, whole, by the SCP's request reader and
/// is handed to the toolkit first; or else (a connection that reached the toolkit another way) it waits for
/// the bytes of its request only up to a deadline of its own, a short bound after it first waits: the
/// listener reads one request at a time, so a connection that never sends its request (or drips it)
/// would otherwise hold back every connection queued behind it for the whole association time-out.
/// Once the SCP has sent what ends an association (A-ASSOCIATE-RJ, A-RELEASE-RP, A-ABORT), nothing the peer
/// could send matters: the toolkit's wait for the peer to close first ends at once, so that a peer that keeps
/// its end open does not hold the association's thread. The toolkit answers a request it has read before it reads anything
/// more; when it waits to read instead, it gave the request up unanswered (it could not read it) and waits for
/// the peer to close: the peer is sent an A-ABORT at once, and the wait ends.
class TrackedConnection : public ScpConnection
{
public:
	TrackedConnection(DcmNativeSocketType socket, std::shared_ptr<AdvancedDicomSCP::Connections> connections,
		std::chrono::milliseconds requestBound, PeerSilence silence, std::shared_ptr<PeerActivity> operation,
		std::vector<unsigned char> request = {})
		: ScpConnection(socket, silence, std::move(operation))
		, m_socket(socket)
		, m_connections(std::move(connections))
		, m_requestBound(requestBound)
		, m_request(std::move(request))
		, m_requestRead(!m_request.empty())
		, m_standing(std::make_shared<ConnectionStanding>())
	{
		// Whoever calls, its silence in the middle of a message is its own, and nothing it sends keeps the
		// operation's waits going before it shows that it delivers what the operation asked for.
		ownSilenceWithinMessages();
		setRefusalCallback([standing = m_standing](std::string const& why) { standing->failed(why); });
		m_standing->socket = socket;
		socklen_t length = sizeof(m_standing->peer);
		if (::getpeername(socket, reinterpret_cast<sockaddr*>(&m_standing->peer), &length) != 0)
			m_standing->peer.ss_family = AF_UNSPEC;
		m_connections->add(m_standing, callingAe());
	}
	~TrackedConnection() override { m_connections->remove(m_socket); }
	void close() override
	{
		m_connections->remove(m_socket);
		LowLatencyConnection::close();
	}
	void closeTransportConnection() override
	{
		m_connections->remove(m_socket);
		LowLatencyConnection::closeTransportConnection();
	}
	std::shared_ptr<ConnectionStanding> const& standing() const override { return m_standing; }
	// A data set passes the gate as it arrives: while one is received, a wait between its PDUs is within it.
	bool withinMessage() const override { return m_standing->inStore.load(); }
	std::optional<std::string> callingAe() const override
	{
		if (m_request.size() < 6 + kRequestFixedFields)
			return std::nullopt;
		return requestTitle(m_request.data() + 26);
	}
	void abortUnanswered() override
	{
		if (m_wroteAny || m_abandoned)
			return;
		m_abandoned = true;
		sendShortPdu(m_socket, kAbortPdu, 0, kByServiceProvider, kInvalidParameterValue);
	}

	ssize_t read(void* buffer, size_t bytes) override
	{
		if (m_requestGiven < m_request.size())
		{
			std::size_t const n = std::min(bytes, m_request.size() - m_requestGiven);
			std::memcpy(buffer, m_request.data() + m_requestGiven, n);
			m_requestGiven += n;
			arrived();
			return ssize_t(n);
		}
		if (abandoned())
		{
			errno = ECONNABORTED;
			return -1;
		}
		if (m_requestRead || holdsArrivedBytes())
		{
			ssize_t const n = LowLatencyConnection::read(buffer, bytes);
			if (n > 0 && m_standing->receipt)
				m_standing->receipt->arrived(std::size_t(n));
			return n;
		}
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
		{
			m_wroteAny = true;
			m_written.feed(static_cast<unsigned char const*>(buffer), std::size_t(n));
		}
		return n;
	}
	// Until the request is whole, the rest of it is due within the request's own deadline.
	bool readableFor(std::chrono::milliseconds bound) override
	{
		return m_requestRead ? LowLatencyConnection::readableFor(bound) : readableBeforeDeadline();
	}
	OFBool networkDataAvailable(int timeout) override
	{
		if (m_requestGiven < m_request.size())
			return OFTrue;
		if (ended() || abandoned())
			return OFFalse;
		if (m_requestRead || holdsArrivedBytes())
			return LowLatencyConnection::networkDataAvailable(timeout);
		return readableBeforeDeadline() ? OFTrue : OFFalse;
	}

private:
	/// Whether the toolkit, asking to read, gave up the request it was handed whole without answering it; the
	/// first time, the peer is told so and the SCP learns it.
	bool abandoned()
	{
		if (m_abandoned)
			return true;
		bool const requestWhole = m_request.empty() ? m_read.whole() > 0 : m_requestGiven == m_request.size();
		if (!requestWhole || m_wroteAny)
			return false;
		m_abandoned = true;
		sendShortPdu(m_socket, kAbortPdu, 0, kByServiceProvider, kInvalidParameterValue);
		return true;
	}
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
	// Shared: the toolkit's base drops an association that a failure left open only after the SCP's own
	// members are gone.
	std::shared_ptr<AdvancedDicomSCP::Connections> m_connections;
	std::chrono::milliseconds m_requestBound;
	std::vector<unsigned char> m_request; // read ahead; handed over before anything of the socket
	std::size_t m_requestGiven = 0;
	bool m_requestRead;
	std::optional<std::chrono::steady_clock::time_point> m_requestDeadline;
	PduWalker m_read; // what was read of the socket while the request was not whole
	PduWalker m_written;
	bool m_wroteAny = false;
	bool m_abandoned = false;
	std::shared_ptr<ConnectionStanding> m_standing;
};

} // namespace

DcmTransportConnection* TrackingTransportLayer::createConnection(DcmNativeSocketType openSocket, OFBool)
{
	std::optional<AdvancedDicomSCP::RequestReader::Ready> ready = m_reader.take();
	if (!ready)
		return new TrackedConnection(openSocket, m_connections, m_requestBound, m_silence, m_activity);
	if (::dup2(ready->socket, openSocket) < 0)
	{
		VEXALUMA_LOG(
			Log::Level::Error, kChannel, "The storage SCP could not take over a connection: {}", std::strerror(errno));
		::close(ready->socket);
		return new TrackedConnection(openSocket, m_connections, m_requestBound, m_silence, m_activity);
	}
	::close(ready->socket);
	return new TrackedConnection(
		openSocket, m_connections, m_requestBound, m_silence, m_activity, std::move(ready->request));
}

// ---- Admission and the take-over of the port -------------------------------------------------------------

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
	// The listener does not run yet, so nothing is accepted on the toolkit's number while it changes.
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

OFBool AdvancedDicomSCP::Association::checkCalledAETitleAccepted(OFString const& calledAE)
{
	m_toolkitRefusal = m_scp.calledRefusal(calledAE.c_str());
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

OFBool AdvancedDicomSCP::Association::checkCallingAETitleAccepted(OFString const& callingAE)
{
	m_toolkitRefusal = m_scp.callingRefusal(callingAE.c_str());
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

OFBool AdvancedDicomSCP::Association::checkCallingHostAccepted(OFString const&)
{
	// The toolkit hands over a name it may have looked up; the connection's own peer address is compared.
	m_toolkitRefusal = m_scp.hostRefusal(m_peer);
	return m_toolkitRefusal ? OFFalse : OFTrue;
}

} // namespace Vexaluma
