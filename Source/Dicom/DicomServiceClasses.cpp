#include "Dicom/DicomServiceClasses.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomInstanceArrivals.h"
#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomScpRequestReader.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Inflation.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <VexalumaFramework/Filesystem/Filesystem.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <thread>
#include <deque>
#include <optional>
#include <string_view>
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
#include <linux/sockios.h>
#include <sys/ioctl.h>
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

/// A C-STORE that we could not take for a reason of our own, not of the data set: the general failure status.
constexpr Uint16 kProcessingFailure = 0x0110;

} // namespace

CaughtException caughtException()
{
	try
	{
		throw;
	}
	catch (std::bad_alloc const& e)
	{
		return {e.what(), true};
	}
	catch (std::exception const& e)
	{
		return {e.what(), false};
	}
	catch (...)
	{
		return {"an exception that is no std::exception", false};
	}
}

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

} // namespace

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

PeerSilence PeerSilence::of(DicomPacsConfiguration const& configuration)
{
	return {std::chrono::seconds(std::max<std::int32_t>(configuration.connectionTimeout, 1)),
		std::chrono::seconds(responseTimeout(configuration))};
}

LowLatencyConnection::LowLatencyConnection(
	DcmNativeSocketType socket, PeerSilence silence, std::shared_ptr<PeerActivity> operation, bool dataSets)
	: DcmTCPConnection(socket)
	, m_socket(socket)
	, m_silence(silence)
	, m_operation(std::move(operation))
	, m_gate(std::make_unique<Dicom::MessageNestingGate>(dataSets))
{
	setLowLatency(socket);
}

LowLatencyConnection::~LowLatencyConnection() = default;

namespace {

/// Whether the socket is ready for `events` within `bound`: POLLIN, it has something to read (bytes, its end or an
/// error); POLLOUT, it takes more to send (or has an error).
bool readyWithin(DcmNativeSocketType socket, short events, std::chrono::milliseconds bound)
{
	auto const deadline = std::chrono::steady_clock::now() + bound;
	for (;;)
	{
		auto const left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		pollfd p{socket, events, 0};
		int const ready = ::poll(&p, 1, int(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
		if (ready >= 0 || errno != EINTR)
			return ready > 0;
	}
}

/// How often a wait looks whether the peer takes what we sent, while some of it is still untaken.
constexpr std::chrono::milliseconds kTakingLook{100};

/// Bytes of ours that the socket holds and the peer has not acknowledged yet; 0 where the system does not tell.
std::size_t unacknowledgedBytes(DcmNativeSocketType socket)
{
	int queued = 0;
	if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0)
		return 0;
	return std::size_t(queued);
}

/// Bytes of the peer that the socket holds and nobody has read yet; 0 where the system does not tell.
std::size_t unreadBytes(DcmNativeSocketType socket)
{
	int queued = 0;
	if (::ioctl(socket, FIONREAD, &queued) != 0 || queued < 0)
		return 0;
	return std::size_t(queued);
}

/// The bytes of an A-ASSOCIATE-RJ up to its reason: its type, and its result where it refuses for a while only.
constexpr unsigned char kAssociateRejectType = 0x03;
constexpr std::size_t kRejectResultAt = 7;
constexpr unsigned char kRejectedTransient = 2;

std::string peerText(DcmNativeSocketType socket)
{
	sockaddr_storage peer{};
	socklen_t length = sizeof(peer);
	if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
		peer.ss_family = AF_UNSPEC;
	return addressText(peer);
}

} // namespace

ssize_t LowLatencyConnection::read(void* buffer, size_t bytes)
{
	// A message the gate refuses, as it arrives or while the toolkit parses what was handed on, closes the connection.
	auto const refused = [this] {
		failed(fmt::format("A message from {} {}; its connection is closed.", peerText(m_socket), m_gate->refusal()));
		errno = EPROTO;
		return ssize_t(-1);
	};
	// The gate hands on a message only once it is whole and measured: reads go on until it has something to hand.
	for (;;)
	{
		acknowledgeAtOnce(m_socket);
		if (m_gate->refused() || hasFailed())
		{
			errno = m_gate->refused() ? EPROTO : ECONNABORTED;
			return -1;
		}
		if (std::size_t const n = m_gate->take(buffer, bytes); n > 0)
			return ssize_t(n);
		if (m_gate->refused())
			return refused();
		// The toolkit waits for the rest of a PDU without a bound of its own.
		std::chrono::milliseconds const bound = m_gate->associated() ? m_silence.messages : m_silence.negotiation;
		if (!readableFor(bound))
		{
			failed(fmt::format("{} sent nothing for {} ms where more of its message was due; its connection is closed.",
				peerText(m_socket), bound.count()));
			errno = ETIMEDOUT;
			return -1;
		}
		ssize_t const n = DcmTCPConnection::read(m_arrived.data(), m_arrived.size());
		if (n <= 0)
		{
			// A peer that resets the connection before it answers our association request is busy, not gone.
			if (n < 0 && errno == ECONNRESET && !m_gate->associated() && m_answerBytes == 0 && m_transientRefusal)
			{
				m_transientRefusal();
				errno = ECONNRESET;
			}
			return n;
		}
		if (!m_gate->associated())
			noteAnswer(m_arrived.data(), std::size_t(n));
		arrived();
		if (!m_gate->received(m_arrived.data(), std::size_t(n)))
			return refused();
	}
}

void LowLatencyConnection::arrived()
{
	m_own.arrived();
	if (m_operation && m_countsForOperation.load(std::memory_order_relaxed))
		m_operation->arrived();
}

void LowLatencyConnection::noteAnswer(unsigned char const* data, std::size_t size)
{
	if (m_answerBytes >= m_answerHead.size())
		return;
	std::size_t const n = std::min(size, m_answerHead.size() - m_answerBytes);
	std::memcpy(m_answerHead.data() + m_answerBytes, data, n);
	m_answerBytes += n;
	if (m_answerBytes == m_answerHead.size() && m_answerHead[0] == kAssociateRejectType &&
		m_answerHead[kRejectResultAt] == kRejectedTransient && m_transientRefusal)
		m_transientRefusal();
}

void LowLatencyConnection::failed(std::string const& why)
{
	m_failed = true;
	VEXALUMA_LOG(Log::Level::Error, kChannel, "{}", why);
	{
		std::lock_guard<std::mutex> const lock(m_failureMutex);
		m_failure = why;
	}
	if (m_refusal)
		m_refusal(why);
}

std::string LowLatencyConnection::failure() const
{
	std::lock_guard<std::mutex> const lock(m_failureMutex);
	return m_failure;
}

ssize_t LowLatencyConnection::write(void* buffer, size_t bytes)
{
	// The toolkit's own send waits without a bound for a peer that stops taking bytes. Here every byte goes out, or
	// the peer took nothing for as long as it may stay silent (the bound restarts with every byte it takes), and the
	// connection fails: the toolkit takes a short write as a failure too. A connection that failed already waits for
	// nothing more: what the socket takes at once goes out (an A-ABORT), and the rest fails at once.
	auto const* const data = static_cast<unsigned char const*>(buffer);
	std::size_t done = 0;
	while (done < bytes)
	{
		ssize_t const n = ::send(m_socket, data + done, bytes - done, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0)
		{
			m_gate->sent(data + done, std::size_t(n));
			done += std::size_t(n);
			m_unsent += std::size_t(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
		{
			// A peer that resets the connection before it answers our association request is busy, not gone.
			if ((errno == ECONNRESET || errno == EPIPE) && !m_gate->associated() && m_answerBytes == 0 &&
				m_transientRefusal)
			{
				int const error = errno;
				m_transientRefusal();
				errno = error;
			}
			return -1;
		}
		if (hasFailed())
		{
			errno = ECONNABORTED;
			return -1;
		}
		std::chrono::milliseconds const bound = m_gate->associated() ? m_silence.messages : m_silence.negotiation;
		if (!readyOrTaking(POLLOUT, bound))
		{
			failed(fmt::format("{} took nothing for {} ms of its message; its connection is closed.", peerText(m_socket),
				bound.count()));
			errno = ETIMEDOUT;
			return -1;
		}
	}
	return ssize_t(bytes);
}

bool LowLatencyConnection::readableFor(std::chrono::milliseconds)
{
	// The bound is the one peerSends applies: the negotiation's, or the peer's silence once associated. The
	// toolkit reads only where it expects more of a PDU, or of a message that the gate holds in part.
	return peerSends(true);
}

bool LowLatencyConnection::holdsArrivedBytes() const
{
	return m_gate->holds();
}

OFBool LowLatencyConnection::networkDataAvailable(int timeout)
{
	acknowledgeAtOnce(m_socket);
	// A refused connection fails its next read at once, not at the end of a wait for bytes. What the gate passed is
	// there at once; and where it holds part of a message, the read waits for the rest within the peer's bound (and
	// says so when the peer stays silent), as it waits for the rest of a PDU.
	if (m_gate->refused() || m_gate->holds() || hasFailed())
		return OFTrue;
	// Before the association is whole, the toolkit's own bound (the connection time-out) holds, and a look without a
	// wait stays one. After, a wait ends on silence: the toolkit knows nothing of the operation's other associations.
	if (!m_gate->associated() || timeout <= 0)
		return DcmTCPConnection::networkDataAvailable(timeout);
	bool const within = withinMessage();
	if (peerSends(within))
		return OFTrue;
	// The toolkit ends the association when a wait of the peer's runs out.
	if (within)
		failed(fmt::format("{} sent nothing for {} ms where more of its message was due; its connection is closed.",
			peerText(m_socket), m_silence.messages.count()));
	else
		failed(fmt::format("{} sent nothing for {} ms where a message was due; its association is closed.",
			peerText(m_socket), m_silence.messages.count()));
	return OFFalse;
}

bool LowLatencyConnection::tookSinceLastLook()
{
	std::size_t const unsent = unacknowledgedBytes(m_socket);
	bool const took = unsent < m_unsent;
	m_unsent = unsent;
	return took;
}

bool LowLatencyConnection::readyOrTaking(short events, std::chrono::milliseconds bound)
{
	auto last = PeerActivity::Clock::now();
	// What the peer sends meanwhile (it is read only once our message is out) counts as much as what it takes.
	std::size_t unread = unreadBytes(m_socket);
	for (;;)
	{
		auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(last + bound - PeerActivity::Clock::now());
		// Only while some of ours is untaken can the peer take anything: until then one wait does.
		bool const looking = m_unsent > 0;
		if (readyWithin(m_socket, events, looking ? std::clamp(left, std::chrono::milliseconds(0), kTakingLook) : left))
			return true;
		bool const took = tookSinceLastLook();
		std::size_t const nowUnread = unreadBytes(m_socket);
		bool const sent = nowUnread > unread;
		unread = nowUnread;
		if (took || sent)
		{
			arrived();
			last = PeerActivity::Clock::now();
		}
		else if (left.count() <= 0 || !looking)
			return false;
	}
}

bool LowLatencyConnection::peerSends(bool withinMessage)
{
	if (!m_gate->associated())
		return readyWithin(m_socket, POLLIN, m_silence.negotiation);
	// Silence counts from the later of the wait's start and the last sign of the peer that counts: this connection's
	// own (what arrived, and what the peer took of ours: a peer that still reads our request is not silent, however
	// long ago our last write returned), and, unless the connection keeps its own silence within a message, any on
	// an association of the operation that counts for it. The wait goes on as long as either goes on; an answer that
	// is there when the time is up is read.
	bool const operation = m_operation && !(withinMessage && m_ownSilenceWithin);
	auto const start = PeerActivity::Clock::now();
	for (;;)
	{
		auto const last = operation ? std::max(m_own.last(), m_operation->last()) : m_own.last();
		auto const deadline = std::max(start, last) + m_silence.messages;
		auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PeerActivity::Clock::now());
		bool const looking = m_unsent > 0;
		if (readyWithin(m_socket, POLLIN, looking ? std::clamp(left, std::chrono::milliseconds(0), kTakingLook)
												  : std::max(left, std::chrono::milliseconds(0))))
			return true;
		if (tookSinceLastLook())
			arrived();
		else if (left.count() <= 0)
			return false;
	}
}

DcmTransportConnection* LowLatencyTransportLayer::createConnection(DcmNativeSocketType openSocket, OFBool)
{
	// The requesting side receives data sets (query answers) that the toolkit parses as they arrive.
	auto* connection = new LowLatencyConnection(openSocket, m_silence, m_activity, true);
	connection->setRefusalCallback([refusals = m_refusals](std::string const& refusal) { refusals->note(refusal); });
	connection->setTransientRefusalCallback([refusals = m_refusals] { refusals->noteTransient(); });
	return connection;
}

// ---- SCU --------------------------------------------------------------------------------------------------

AdvancedDicomSCU::AdvancedDicomSCU(DicomPacsConfiguration const& configuration)
	: m_transportLayer(PeerSilence::of(configuration), m_activity)
	, m_negotiationBound(PeerSilence::of(configuration).negotiation)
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
	// plain TCP connections, whatever the flag it is handed.
	return useSecureConnection(&m_transportLayer);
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

namespace {

/// Whether the toolkit's condition says that nothing listened at the peer's port, or that the peer reset the
/// connection as it was made: its text names the system's error.
bool connectionRefused(OFCondition const& condition)
{
	std::string_view const text(condition.text());
	for (int const error : {ECONNREFUSED, ECONNRESET})
		if (text.find(std::system_category().message(error)) != std::string_view::npos)
			return true;
	return false;
}

} // namespace

OFCondition AdvancedDicomSCU::negotiateAssociation()
{
	using Clock = std::chrono::steady_clock;
	auto const deadline = Clock::now() + m_negotiationBound;
	std::chrono::milliseconds pause{50};
	m_transportLayer.refusedForAWhile(); // what an earlier association of this object said counts no more
	for (;;)
	{
		// The storage SCU's own negotiation: where the peer takes none of the contexts, it marks the datasets they
		// were proposed for as not sendable, so that the next association proposes the classes after them.
		OFCondition condition = DcmStorageSCU::negotiateAssociation();
		if (condition.good())
		{
			m_nextMessageId = 1;
			return condition;
		}
		bool const forAWhile = m_transportLayer.refusedForAWhile() || connectionRefused(condition);
		if (!forAWhile || Clock::now() + pause >= deadline)
			return condition;
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "The peer refused the association for now ({}); asking again in {} ms.",
			condition.text(), pause.count());
		std::this_thread::sleep_for(pause);
		pause = std::min(pause * 2, std::chrono::milliseconds(1000));
		// A new request needs the network made anew: the toolkit keeps one association's parameters per network.
		OFCondition const network = initNetwork();
		if (network.bad())
			return network;
	}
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

/// The keys by which a retrieved instance is matched against the identifier of its retrieval.
DcmTagKey const kInstanceKeys[] = {DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_SOPInstanceUID};

std::vector<std::string> uidValues(DcmDataset& dataset, DcmTagKey const& key)
{
	std::vector<std::string> values;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(key, element).bad() || !element)
		return values;
	for (std::string& value : Dicom::Utils::valuesOf(*element))
		if (!value.empty())
			values.push_back(std::move(value));
	return values;
}

std::string trimmed(char const* text)
{
	std::string value(text);
	value.erase(0, value.find_first_not_of(' '));
	value.erase(value.find_last_not_of(' ') + 1);
	return value;
}

} // namespace

AdvancedDicomSCP::AdvancedDicomSCP(
	DicomPacsConfiguration const& configuration, DatasetCallback callback, std::shared_ptr<PeerActivity> activity)
	: m_configuration(configuration)
	, m_datasetCallback(std::move(callback))
	, m_expectedUids(std::size(kInstanceKeys))
	, m_connections(std::make_shared<Connections>())
	, m_requestReader(std::make_unique<RequestReader>(*this, associationRequestBound(configuration)))
	, m_transportLayer(std::make_unique<TrackingTransportLayer>(m_connections, *m_requestReader,
		  associationRequestBound(configuration), PeerSilence::of(configuration),
		  activity ? std::move(activity) : std::make_shared<PeerActivity>()))
{
	m_load = Dicom::HeldTogether::LoadScope::current();
	if (!m_load)
		m_load = Dicom::HeldTogether::forLoad();
	// Resolved once, before the listener starts: the listener only reads the list.
	m_pacsAddresses = resolvedAddresses(m_configuration.hostname);
	std::optional<Filesystem::Path> const temporary = Filesystem::tempDirectory();
	m_arrivals = std::make_unique<InstanceArrivals>(temporary ? temporary->string() : std::string(),
		[this] { return stopAfterCurrentAssociation() == OFTrue; },
		[this](std::string const& reason) { refuse(reason); });
	Uint32 const timeout = static_cast<Uint32>(std::max<std::int32_t>(m_configuration.connectionTimeout, 1));
	setDIMSETimeout(responseTimeout(m_configuration));
	setACSETimeout(timeout);
	setAETitle(m_configuration.clientAe.c_str());
	setPort(static_cast<Uint16>(m_configuration.clientPort));
	setMaxReceivePDULength(kLargestReceivePdu);
	if (loadAssociationCfgFile(m_configuration.clientConfiguration.c_str()).bad())
		addDefaultPresentationContexts();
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
	// Before the listener runs: a stop that comes at once (a move refused straight away) must know where to
	// wake it, and nothing accepts on the toolkit's socket while the reader takes the port from it.
	if (!startRequestReader())
		VEXALUMA_LOG(Log::Level::Warning, kChannel,
			"The storage SCP reads association requests one after another: a slow one holds back the next.");
	m_listener = std::async(std::launch::async, [this] { runListener(); });
}

void AdvancedDicomSCP::runListener()
{
	OFCondition condition = EC_Normal;
	try
	{
		condition = acceptAssociations();
	}
	catch (...)
	{
		// Without the listener nothing more is served: the peers of the open associations are told at once that
		// it is over, and the toolkit drops what is left when each goes (its connections share what they use).
		fail("the storage SCP's listener failed (" + caughtException().text + ").");
		m_connections->cutAll();
	}
	VEXALUMA_LOG(Log::Level::Trace, kChannel, "AdvancedDicomSCP stopped listening");
	if (condition.bad() && condition != NET_EC_StopAfterAssociation && condition != NET_EC_StopAfterConnectionTimeout)
		VEXALUMA_LOG(Log::Level::Error, kChannel, "There was a problem in the image reception ({}): {}",
			static_cast<int>(condition.status()), condition.text());
}

AdvancedDicomSCP::~AdvancedDicomSCP()
{
	stopListener();
}

void AdvancedDicomSCP::stopListener()
{
	m_stopRequested = true;
	if (!m_listener.valid())
		return;
	// The retrieval is over: an association that never delivered any of it, or that is in the middle of an
	// instance, carries nothing that is waited for, and is cut now rather than at its silence.
	m_connections->cutAllButDeliverers();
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
	// listener and every association ended. Only a dataset callback that does not return could hold them now.
	bool const listenerEnded = m_listener.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
	bool associationsEnded = false;
	if (listenerEnded)
	{
		std::unique_lock<std::mutex> lock(m_servedMutex);
		associationsEnded = m_servedEnded.wait_until(lock, deadline, [this] {
			return std::all_of(m_served.begin(), m_served.end(), [](Served const& s) { return s.ended->load(); });
		});
	}
	if (!listenerEnded || !associationsEnded)
	{
		VEXALUMA_LOG(Log::Level::Warning, kChannel,
			"The storage SCP on port {} did not stop in time; its open associations are cut.",
			m_configuration.clientPort);
		for (;;)
		{
			m_connections->cutAll();
			if (m_listener.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
				continue;
			std::unique_lock<std::mutex> lock(m_servedMutex);
			if (m_servedEnded.wait_for(lock, std::chrono::milliseconds(200), [this] {
					return std::all_of(
						m_served.begin(), m_served.end(), [](Served const& s) { return s.ended->load(); });
				}))
				break;
		}
	}
	m_listener.wait();
	joinAssociations(true);
	// Only now that no association reads any more: every instance of the retrieval is read with the same setting.
	if (dcmEnableAutomaticInputDataCorrection.get() != m_savedInputCorrection)
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "Resetting dcmEnableAutomaticInputDataCorrection to {}",
			m_savedInputCorrection ? 1 : 0);
	dcmEnableAutomaticInputDataCorrection.set(m_savedInputCorrection);
	for (int fd : wakeUps)
		::close(fd);
	m_requestReader->stop();
	recordLostConnections();
}

void AdvancedDicomSCP::serve(T_ASC_Association* association)
{
	auto const reject = [&](T_ASC_RejectParametersResult result, T_ASC_RejectParametersSource source,
							T_ASC_RejectParametersReason reason) {
		T_ASC_RejectParameters const parameters{result, source, reason};
		ASC_rejectAssociation(association, &parameters);
		ASC_dropSCPAssociation(association);
		ASC_destroyAssociation(&association);
	};
	std::unique_lock<std::mutex> lock(m_servedMutex);
	std::size_t const open = std::size_t(
		std::count_if(m_served.begin(), m_served.end(), [](Served const& s) { return !s.ended->load(); }));
	if (open >= kMostAssociations)
	{
		lock.unlock();
		reject(ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
			ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED);
		refuse(fmt::format("Refused an association from {}: the storage SCP serves {} associations at once already.",
			addressText(m_connections->latestPeer()), kMostAssociations));
		return;
	}
	auto ended = std::make_shared<std::atomic<bool>>(false);
	try
	{
		m_served.push_back({std::thread([this, association, ended] {
			{
				Association served(*this, association);
				served.serve();
			}
			std::lock_guard<std::mutex> const lock(m_servedMutex);
			ended->store(true);
			m_servedEnded.notify_all();
		}),
			ended});
	}
	catch (std::system_error const& e)
	{
		lock.unlock();
		reject(ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEPROVIDER_PRESENTATION_RELATED,
			ASC_REASON_SP_PRES_LOCALLIMITEXCEEDED);
		refuse(fmt::format("Refused an association from {}: the storage SCP could not start serving it ({}).",
			addressText(m_connections->latestPeer()), e.what()));
	}
}

void AdvancedDicomSCP::joinAssociations(bool all)
{
	std::vector<std::thread> ended;
	{
		std::lock_guard<std::mutex> const lock(m_servedMutex);
		for (auto it = m_served.begin(); it != m_served.end();)
			if (all || it->ended->load())
			{
				ended.push_back(std::move(it->thread));
				it = m_served.erase(it);
			}
			else
				++it;
	}
	for (std::thread& thread : ended)
		thread.join();
}

void AdvancedDicomSCP::recordLostConnections()
{
	RequestReader const& reader = *m_requestReader;
	if (std::size_t const refused = reader.refusedWhileFull(); refused > 0)
		refuse(fmt::format("The storage SCP refused {} connection(s) from addresses other than the PACS's as soon as "
						   "it accepted them: {} connections from such addresses were waiting for their association "
						   "requests already.",
			refused, reader.tableSize()));
	std::size_t const dropped = reader.silentDropsFromThePacs();
	std::size_t const unaccepted = reader.unacceptedFromThePacs();
	std::atomic<bool> const* abortFlag = m_abortFlag.load();
	if ((dropped == 0 && unaccepted == 0) || (abortFlag && abortFlag->load()))
		return;
	std::vector<std::string> listed;
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		listed.assign(m_listedInstances.begin(), m_listedInstances.end());
	}
	std::size_t const missing = m_arrivals->missing(listed);
	if (missing == 0 && !(listed.empty() && m_arrivals->instances() == 0))
		return;
	std::string const what = listed.empty() ? std::string("no instance arrived")
											: fmt::format("{} listed instance(s) did not arrive", missing);
	// A connection that was never accepted cannot have been closed at its bound: the record tells which of the
	// two befell connections from the PACS's address.
	if (unaccepted > 0)
		refuse(fmt::format("The storage SCP did not accept {} connection(s) from the PACS's address while its table of "
						   "{} connections from that address was full, and {}: the PACS's own association may have "
						   "been one of those not accepted.",
			unaccepted, reader.tableSize(), what));
	else
		refuse(
			fmt::format("The storage SCP closed {} connection(s) from the PACS's address that sent nothing within {} "
						"ms, and {}: the PACS's own association may have been one of them.",
				dropped, associationRequestBound(m_configuration).count(), what));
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
	return m_arrivals->conflicting();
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

OFBool AdvancedDicomSCP::stopAfterCurrentAssociation()
{
	std::atomic<bool> const* abortFlag = m_abortFlag.load();
	return (m_stopRequested.load() || m_failed.load() || (abortFlag && abortFlag->load())) ? OFTrue : OFFalse;
}

void AdvancedDicomSCP::fail(std::string const& reason)
{
	VEXALUMA_LOG(Log::Level::Error, kChannel, "The storage SCP stopped serving the retrieval: {}", reason);
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		if (m_failure.empty())
			m_failure = reason;
	}
	m_failed = true;
}

std::optional<std::string> AdvancedDicomSCP::failure() const
{
	if (!m_failed.load())
		return std::nullopt;
	std::lock_guard<std::mutex> lock(m_filterMutex);
	return m_failure;
}

OFBool AdvancedDicomSCP::stopAfterConnectionTimeout()
{
	return stopAfterCurrentAssociation();
}

bool AdvancedDicomSCP::commandNamesOurs(T_DIMSE_C_StoreRQ const& request)
{
	std::lock_guard<std::mutex> lock(m_filterMutex);
	if (!m_moveOriginatorAe.empty())
	{
		if ((request.opts & O_STORE_MOVEORIGINATORAETITLE) != 0 &&
			trimmed(request.MoveOriginatorApplicationEntityTitle) != m_moveOriginatorAe)
			return false;
		if ((request.opts & O_STORE_MOVEORIGINATORID) != 0 && request.MoveOriginatorID != m_moveOriginatorId)
			return false;
	}
	std::string const uid = trimmed(request.AffectedSOPInstanceUID);
	if (!m_listedInstances.empty() && m_listedInstances.count(uid) == 0)
		return false;
	auto const& expected = m_expectedUids[2]; // by SOP Instance UID, the last of kInstanceKeys
	return expected.empty() || std::find(expected.begin(), expected.end(), uid) != expected.end();
}

OFCondition AdvancedDicomSCP::waitForAssociationRQ(T_ASC_Network* network)
{
	joinAssociations(false);
	DcmSCPConfig& config = getConfig();
	T_ASC_Association* association = nullptr;
	OFCondition const received = ASC_receiveAssociation(network, &association, config.getMaxReceivePDULength(),
		nullptr, nullptr, config.transportLayerEnabled(), config.getConnectionBlockingMode(),
		int(config.getConnectionTimeout()));
	auto const drop = [&] {
		if (!association)
			return;
		ASC_dropSCPAssociation(association);
		ASC_destroyAssociation(&association);
	};
	if (received == DUL_NOASSOCIATIONREQUEST)
	{
		drop();
		return stopAfterConnectionTimeout() ? NET_EC_StopAfterConnectionTimeout : EC_Normal;
	}
	if (received.bad())
	{
		// The toolkit gives up a request it cannot read without a word to the peer: the peer is told at once, and
		// the refusal recorded, whatever the toolkit does next with the connection.
		if (association && association->DULassociation)
			if (auto* connection =
					dynamic_cast<ScpConnection*>(DUL_getTransportConnection(association->DULassociation)))
				connection->abortUnanswered();
		drop();
		if (!m_stopRequested.load())
		{
			std::optional<std::string> const callingAe = m_connections->latestCallingAe();
			refuse(fmt::format("Refused an association from {}{}: its association request could not be read, and was "
							   "aborted.",
				addressText(m_connections->latestPeer()),
				callingAe ? fmt::format(" (calling AE title '{}')", *callingAe) : std::string()));
		}
		return stopAfterCurrentAssociation() ? NET_EC_StopAfterAssociation : EC_Normal;
	}
	if (m_stopRequested.load())
	{
		// The stop's own wake-up, or a peer that came too late: told at once that the SCP cannot serve it now.
		T_ASC_RejectParameters const parameters{
			ASC_RESULT_REJECTEDTRANSIENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON};
		ASC_rejectAssociation(association, &parameters);
		drop();
		return NET_EC_StopAfterAssociation;
	}
	serve(association);
	return EC_Normal;
}

// ---- One association --------------------------------------------------------------------------------------

AdvancedDicomSCP::Association::Association(AdvancedDicomSCP& scp, T_ASC_Association* association)
	: m_scp(scp)
	, m_association(association)
{
	setSharedConfig(scp.getSharedConfig());
	if (association && association->DULassociation)
		m_connection = dynamic_cast<ScpConnection*>(DUL_getTransportConnection(association->DULassociation));
	if (m_connection)
	{
		m_standing = m_connection->standing();
		m_peer = m_standing->peer;
		m_callingAe = m_connection->callingAe();
	}
}

void AdvancedDicomSCP::Association::abortHere()
{
	// The toolkit frees the association, and its connection with it (and tells notifyAbortRequest on the way).
	m_recordedEnd = true;
	abortAssociation();
	m_connection = nullptr;
}

void AdvancedDicomSCP::Association::serve()
{
	try
	{
		run(m_association);
	}
	catch (...)
	{
		// The toolkit leaves the association it was serving open: the peer is told at once that it is over, and
		// the SCP serves nothing more.
		m_scp.fail(fmt::format("the storage SCP failed while it served an association from {} ({}).", peerText(),
			caughtException().text));
		if (m_standing)
			::shutdown(m_standing->socket, SHUT_RDWR);
	}
}

std::string AdvancedDicomSCP::Association::peerText() const
{
	return addressText(m_peer) + (m_callingAe ? fmt::format(" (calling AE title '{}')", *m_callingAe) : std::string());
}

void AdvancedDicomSCP::Association::notifyAssociationRequest(
	T_ASC_Parameters const& params, DcmSCPActionType& desiredAction)
{
	m_stopRefusal = false;
	DcmThreadSCP::notifyAssociationRequest(params, desiredAction);
	if (m_scp.stopAfterCurrentAssociation())
	{
		desiredAction = DCMSCP_ACTION_REFUSE_ASSOCIATION;
		m_stopRefusal = true;
	}
}

void AdvancedDicomSCP::Association::refuseAssociation(DcmRefuseReasonType const reason)
{
	// Sent first: the record does not hold up the answer.
	DcmThreadSCP::refuseAssociation(reason);
	m_recordedEnd = true;
	std::optional<Refusal> const refusal = std::exchange(m_toolkitRefusal, std::nullopt);
	if (std::exchange(m_stopRefusal, false) || m_scp.m_stopRequested.load())
	{
		VEXALUMA_LOG(Log::Level::Debug, kChannel,
			"The storage SCP refused an association from {}: the retrieval is over.", peerText());
		return; // the retrieval is over: nothing to record on the peer's account
	}
	if (refusal)
	{
		m_scp.refuse(refusal->text);
		return;
	}
	std::string const peer = addressText(m_peer);
	switch (reason)
	{
		case DCMSCP_BAD_APPLICATION_CONTEXT_NAME:
			m_scp.refuse(
				fmt::format("Refused an association from {}: its application context is not DICOM's.", peer));
			break;
		case DCMSCP_NO_PRESENTATION_CONTEXTS:
			m_scp.refuse(
				fmt::format("Refused an association from {}: none of its presentation contexts is accepted.", peer));
			break;
		case DCMSCP_NO_IMPLEMENTATION_CLASS_UID:
			m_scp.refuse(fmt::format("Refused an association from {}: it names no implementation class UID.", peer));
			break;
		default:
			m_scp.refuse(fmt::format("Refused an association from {} (reason {}).", peer, int(reason)));
			break;
	}
}

void AdvancedDicomSCP::Association::notifyDIMSEError(OFCondition const& condition)
{
	DcmThreadSCP::notifyDIMSEError(condition);
	if (std::exchange(m_recordedEnd, true))
		return;
	std::string const failure = m_standing ? m_standing->failure() : std::string();
	std::string const cause = failure.empty() ? std::string(condition.text()) : failure;
	if (m_scp.m_stopRequested.load())
	{
		// Cut by the stop, the retrieval being over: no news for the caller, but never without a word.
		VEXALUMA_LOG(Log::Level::Debug, kChannel,
			"The storage SCP cut the association from {} as the retrieval ended ({}).", peerText(), cause);
		return;
	}
	m_scp.refuse(fmt::format("The storage SCP ended the association from {}: {}", peerText(), cause));
}

void AdvancedDicomSCP::Association::notifyAbortRequest()
{
	DcmThreadSCP::notifyAbortRequest();
	if (std::exchange(m_recordedEnd, true))
		return;
	// A connection the SCP cut reads as one that the peer ended.
	if (m_standing && m_standing->cut.load())
		VEXALUMA_LOG(Log::Level::Debug, kChannel,
			"The storage SCP cut the association from {} as the retrieval ended.", peerText());
	else
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "The association from {} was aborted by its peer.", peerText());
}

OFCondition AdvancedDicomSCP::Association::handleIncomingCommand(
	T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo)
{
	if (m_scp.stopAfterCurrentAssociation())
	{
		// Ended at once, so that the sender does not wait for an answer that never comes.
		abortHere();
		VEXALUMA_LOG(Log::Level::Debug, kChannel,
			"The storage SCP aborted the association from {}: the retrieval is over.", peerText());
		return DUL_PEERABORTEDASSOCIATION;
	}
	if (incomingMsg->CommandField != DIMSE_C_STORE_RQ)
		return DcmThreadSCP::handleIncomingCommand(incomingMsg, presInfo);

	T_DIMSE_C_StoreRQ request = incomingMsg->msg.CStoreRQ;
	T_ASC_PresentationContextID presId = presInfo.presentationContextID;
	// An association that stores what the retrieval asked for is the PACS's own as far as anyone can tell: what
	// arrives on it keeps the retrieval's waits going from now on. One whose instance was refused as not asked for
	// before it delivered any is a stranger: nothing it sends counts any more.
	if (m_connection && !m_stranger && m_scp.commandNamesOurs(request))
		m_connection->countForOperation();
	bool answerDue = false;
	try
	{
		return takeInstance(request, presId, answerDue);
	}
	catch (...)
	{
		if (m_standing)
			m_standing->inStore = false;
		// The callback of the retrieval, or the taking of the arrival, failed: the retrieval cannot deliver what
		// it asked for. The PACS is told that this instance failed and that the association is over, and the
		// SCP serves nothing more.
		CaughtException const caught = caughtException();
		m_scp.fail(fmt::format(
			"the instance '{}' could not be handed over ({}).", trimmed(request.AffectedSOPInstanceUID), caught.text));
		if (answerDue)
			sendSTOREResponse(
				presId, request, caught.outOfMemory ? STATUS_STORE_Refused_OutOfResources : kProcessingFailure);
		abortHere();
		return DUL_PEERABORTEDASSOCIATION;
	}
}

OFCondition AdvancedDicomSCP::Association::takeInstance(
	T_DIMSE_C_StoreRQ const& request, T_ASC_PresentationContextID presId, bool& answerDue)
{
	// The toolkit parses a data set while it receives it, to any depth: the bytes are received whole first and
	// parsed by the reader that checks them. While they arrive, a wait between their PDUs is a wait within a
	// message, and a stop cuts the association at once.
	T_DIMSE_C_StoreRQ message = request;
	Dicom::ArrivingFileFormat received;
	// Told through the connection's standing, which outlives it: a receive that fails may free the connection.
	if (m_standing)
		m_standing->inStore = true;
	// What the data set holds while it arrives and is read counts among what the SCP's associations hold together;
	// once read, among what the retrieval's load holds, until it is freed.
	StoreReceipt held(m_standing);
	Dicom::HeldTogether::LoadScope const load(m_scp.m_load);
	OFCondition receipt = EC_Normal;
	bool receivedWhole = false;
	{
		Dicom::ChargedReads const charged(held.share());
		receipt = Dicom::Utils::readWrittenInMemory(received, [&](std::string const& path) {
			held.writesTo(path);
			OFCondition const got = receiveSTORERequestDataset(&presId, message, path.c_str());
			held.written();
			receivedWhole = got.good();
			// A data set received whole but dropped on the way is not read.
			return got.good() && held.refused() ? EC_IllegalCall : got;
		});
	}
	// Refused for what the other associations, or the retrieval's other data sets, hold: the data set could be read.
	bool const refusedForRoom = receivedWhole && (held.refused() || Dicom::isHeldTogetherRefusal(receipt));
	if (receipt.bad() && !Dicom::Utils::isInflationRefusal(receipt) && !refusedForRoom)
		m_connection = nullptr; // the toolkit may have dropped it
	std::unique_ptr<DcmDataset> dataset(receipt.good() && !refusedForRoom ? received.getAndRemoveDataset() : nullptr);
	if (!dataset)
	{
		// Nothing of it is kept: what its read left goes now, and its room with it.
		received.clear();
		held.release();
	}
	if (Dicom::Utils::isInflationRefusal(receipt) || refusedForRoom)
	{
		// A deflated data set past its bound (or cut short), or one that did not fit beside what the other
		// associations hold, was received whole: the association goes on, and this instance is refused for want of
		// resources.
		if (m_standing)
			m_standing->inStore = false;
		++m_scp.m_refusedInstances;
		m_scp.refuse(held.refused() ? held.refusal(trimmed(request.AffectedSOPInstanceUID))
									: fmt::format("Refused the C-STORE of SOP instance '{}': {}.",
										  trimmed(request.AffectedSOPInstanceUID), receipt.text()));
		if (sendSTOREResponse(presId, request, STATUS_STORE_Refused_OutOfResources).bad())
			DCMNET_INFO("Cannot send C-Store Response: ");
		return EC_Normal;
	}
	if (receipt.bad() || !dataset)
	{
		// What is left of the data set cannot be told from the next command: the association ends here, at once,
		// so that the sender (and the retrieval) learns it now instead of at its time-out.
		++m_scp.m_refusedInstances;
		std::string const failure = m_standing ? m_standing->failure() : std::string();
		std::string const cause = receipt.bad() ? (failure.empty() ? std::string(receipt.text()) : failure)
												: std::string("no data set");
		// Recorded before the peer learns it: a retrieval that ends as soon as its peers are answered still has
		// the record.
		if (m_scp.m_stopRequested.load())
			VEXALUMA_LOG(Log::Level::Debug, kChannel,
				"The storage SCP cut the association from {} in the middle of a data set as the retrieval ended "
				"({}).",
				peerText(), cause);
		else
			m_scp.refuse(fmt::format(
				"Could not read the data set of the C-STORE of SOP instance '{}' ({}); the association was aborted.",
				trimmed(request.AffectedSOPInstanceUID), cause));
		abortHere();
		return DUL_PEERABORTEDASSOCIATION;
	}
	answerDue = true;
	Uint16 status = STATUS_Success;
	std::string reason = m_scp.unexpectedInstance(*dataset);
	if (reason.empty())
		reason = m_scp.otherMove(request);
	if (!reason.empty())
	{
		++m_scp.m_refusedInstances;
		m_scp.refuse(reason);
		status = STATUS_STORE_Refused_NotAuthorized;
		if (m_standing && !m_standing->delivered.load())
		{
			m_stranger = true;
			if (m_connection)
				m_connection->ownSilenceWithinMessages();
		}
	}
	else
	{
		// A later copy (the PACS, or a sub-operation it retried, sent the instance again) is taken here and
		// compared with the first apart from the answers; nothing of a first copy is looked at before its answer.
		auto const uids = uidValues(*dataset, DCM_SOPInstanceUID);
		auto const arrival = [&] {
			if (uids.size() != 1)
				return InstanceArrivals::Arrival::First;
			// The arrivals take one copy at a time, whichever association it came on.
			std::lock_guard<std::mutex> const lock(m_scp.m_arriveMutex);
			return m_scp.m_arrivals->arrive(uids[0], dataset);
		}();
		if (arrival == InstanceArrivals::Arrival::Again)
			++m_scp.m_duplicateInstances;
		else if (arrival == InstanceArrivals::Arrival::NoRoom)
		{
			// The reason is recorded once, by the arrivals; the retrieval misses the instance.
			++m_scp.m_refusedInstances;
			status = STATUS_STORE_Refused_OutOfResources;
		}
		else if (m_scp.m_datasetCallback)
		{
			// One at a time, as the caller's callback may not expect to be called on two threads at once.
			std::lock_guard<std::mutex> const lock(m_scp.m_callbackMutex);
			m_scp.m_datasetCallback(std::move(dataset));
		}
		if (m_standing && status == STATUS_Success)
			m_standing->delivered = true;
	}
	if (m_standing)
		m_standing->inStore = false;
	dataset.reset();
	held.release();
	answerDue = false;
	if (sendSTOREResponse(presId, request, status).good())
		DCMNET_INFO("C-STORE Response successfully sent");
	else
		DCMNET_INFO("Cannot send C-Store Response: ");
	return EC_Normal;
}

// ---- Default association configuration --------------------------------------------------------------------

namespace {

/// Storage classes of one kind, and the transfer syntaxes (in order of preference) they are taken in.
struct ContextGroup
{
	std::vector<char const*> transferSyntaxes;
	std::vector<char const*> sopClasses;
};

std::vector<ContextGroup> defaultContextGroups()
{
	bool const little = gLocalByteOrder == EBO_LittleEndian;
	char const* const localExplicit =
		little ? UID_LittleEndianExplicitTransferSyntax : UID_BigEndianExplicitTransferSyntax;
	char const* const oppositeExplicit =
		little ? UID_BigEndianExplicitTransferSyntax : UID_LittleEndianExplicitTransferSyntax;
	std::vector<char const*> const uncompressed{localExplicit, oppositeExplicit, UID_LittleEndianImplicitTransferSyntax};
	std::vector<char const*> const uncompressedOrZlib{UID_DeflatedExplicitVRLittleEndianTransferSyntax, localExplicit,
		oppositeExplicit, UID_LittleEndianImplicitTransferSyntax};
	std::vector<char const*> const anyTransferSyntax{UID_JPEG2000LosslessOnlyTransferSyntax,
		UID_DeflatedExplicitVRLittleEndianTransferSyntax, localExplicit, oppositeExplicit,
		UID_LittleEndianImplicitTransferSyntax};
	return {
		{uncompressed, {"VerificationSOPClass"}},
		// Images in any transfer syntax we know, non-image classes uncompressed or deflated only.
		{anyTransferSyntax,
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
				"1.2.840.10008.5.1.4.1.1.66.7",
				"RETIRED_HardcopyColorImageStorage", "RETIRED_HardcopyGrayscaleImageStorage",
				"RETIRED_NuclearMedicineImageStorage", "RETIRED_UltrasoundImageStorage",
				"RETIRED_UltrasoundMultiframeImageStorage", "RETIRED_VLImageStorage",
				"RETIRED_XRayAngiographicBiPlaneImageStorage"}},
		{uncompressedOrZlib,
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
				"XRayRadiationDoseSRStorage", "RETIRED_StandaloneCurveStorage", "RETIRED_StandaloneModalityLUTStorage",
				"RETIRED_StandaloneOverlayStorage", "RETIRED_StandalonePETCurveStorage",
				"RETIRED_StandaloneVOILUTStorage", "RETIRED_StoredPrintStorage",
				"DRAFT_RTBeamsDeliveryInstructionStorage", "DRAFT_SRAudioStorage", "DRAFT_SRComprehensiveStorage",
				"DRAFT_SRDetailStorage", "DRAFT_SRTextStorage", "DRAFT_WaveformStorage"}},
	};
}

} // namespace

bool AdvancedDicomSCP::addDefaultPresentationContexts()
{
	// Given to the toolkit directly: no file is written, so nothing depends on a temporary folder and no name
	// of anyone else's is ever replaced or removed.
	bool complete = true;
	for (ContextGroup const& group : defaultContextGroups())
	{
		OFList<OFString> syntaxes;
		for (char const* syntax : group.transferSyntaxes)
			syntaxes.push_back(syntax);
		for (char const* sop : group.sopClasses)
		{
			char const* const uid = dcmFindUIDFromName(sop);
			if (addPresentationContext(uid ? uid : sop, syntaxes).bad())
			{
				VEXALUMA_LOG(Log::Level::Error, kChannel, "The storage SCP cannot accept {}.", sop);
				complete = false;
			}
		}
	}
	OFCondition const checked = setAndCheckAssociationProfile("DEFAULT");
	if (checked.bad())
	{
		VEXALUMA_LOG(Log::Level::Error, kChannel, "The storage SCP's built-in association profile is refused: {}",
			checked.text());
		return false;
	}
	return complete;
}

} // namespace Vexaluma
