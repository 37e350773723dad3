/*
 * Provides scripted DICOM peers and byte-level tools for network tests. ScriptedPacs is a DcmSCP
 * whose constructor opens its port and starts a thread. It answers C-FIND with one pending answer
 * per file. For C-MOVE it stores the files it is told to send to a destination port, with hooks in
 * `move` at each stage. For C-STORE it returns a chosen status. StallRelay and DripRelay are
 * loopback proxies on their own threads; each destructor sets `m_stop` and joins, and the loops
 * notice within one poll interval. RawPeer and the free builders let tests send hand-made
 * association, P-DATA and command bytes and read the answers.
 */
#include "CraftedPeers.h"

#include "NetworkSupport.h"

#include <Common/TestData.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scu.h>

#include <algorithm>
#include <future>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {

// Explicit VR little endian first, then implicit. Every presentation context here offers this
// list, except the storage contexts that `storeSyntaxes` replaces.
OFList<OFString> uncompressed()
{
	OFList<OFString> syntaxes;
	syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
	return syntaxes;
}

// The poll timeout bounds how long a relay loop goes without checking `m_stop`, so a destructor's
// join waits about this long plus any send in progress.
constexpr int kPollMs = 50;

// A socket listening on 127.0.0.1:port; throws, naming `who`, when the port cannot be had.
int listenOnLoopback(int port, int backlog, char const* who)
{
	int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// SO_REUSEADDR lets a port that an earlier test just closed be bound again at once.
	int const on = 1;
	::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// On a failed bind or listen, the socket is closed before throwing, so the constructor that
	// called this leaves no descriptor behind.
	if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0)
	{
		::close(fd);
		throw std::runtime_error(std::string(who) + " cannot listen on " + std::to_string(port));
	}
	return fd;
}

} // namespace

// Calls setClientSettings with the client AE, the scripted client port and the connection timeout,
// then returns a configuration aimed at the scripted PACS on loopback with the given response
// timeout.
DicomPacsConfiguration scriptedEndpoint(int connectionTimeout, int responseTimeout)
{
	setClientSettings("VXLDCMCLIENT", kScriptedClientPort, connectionTimeout);
	DicomPacsConfiguration configuration("127.0.0.1", kScriptedPacsPort, kScriptedPacsAe);
	configuration.responseTimeout = responseTimeout;
	return configuration;
}

// ---- ScriptedPacs ------------------------------------------------------------------------------------------

ScriptedPacs::ScriptedPacs(std::string ae, int port, int destinationPort, std::vector<std::string> const& files,
	std::vector<std::string> const& storeSyntaxes)
	: m_ae(std::move(ae))
	, m_port(port)
	, m_destinationPort(destinationPort)
	, m_files(files)
{
	// The study and series UIDs come from the first file only and feed seriesUrl; with no files
	// they are left as they are.
	if (!files.empty())
	{
		auto first = loadDataset(files.front());
		m_study = attribute(*first, 0x0020, 0x000D);
		m_series = attribute(*first, 0x0020, 0x000E);
	}
	setAETitle(m_ae.c_str());
	setPort(static_cast<Uint16>(port));
	// Non-blocking with a one-second connection timeout, so a wait for an association ends after a
	// second instead of blocking.
	setConnectionBlockingMode(DUL_NOBLOCK);
	setConnectionTimeout(1);
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setDIMSETimeout(30);
	// Verification, the two FIND models, worklist and the two MOVE models are offered with
	// uncompressed syntaxes only.
	for (char const* syntax : {UID_VerificationSOPClass, UID_FINDStudyRootQueryRetrieveInformationModel,
			 UID_FINDPatientRootQueryRetrieveInformationModel, UID_FINDModalityWorklistInformationModel,
			 UID_MOVEStudyRootQueryRetrieveInformationModel, UID_MOVEPatientRootQueryRetrieveInformationModel})
		addPresentationContext(syntax, uncompressed());
	OFList<OFString> storage = uncompressed();
	// A non-empty `storeSyntaxes` replaces the uncompressed list for the CT and MR storage
	// contexts; an empty one keeps it.
	if (!storeSyntaxes.empty())
	{
		storage.clear();
		for (auto const& syntax : storeSyntaxes)
			storage.push_back(syntax.c_str());
	}
	for (char const* syntax : {UID_CTImageStorage, UID_MRImageStorage})
		addPresentationContext(syntax, storage);
	// The port is opened here, before the thread starts, so a taken port throws from the
	// constructor instead of failing inside the thread.
	if (openListenPort().bad())
		throw std::runtime_error("ScriptedPacs cannot listen on " + std::to_string(port));
	// Started last, after all settings, since acceptAssociations runs with them on another thread.
	m_thread = std::thread([this] { acceptAssociations(); });
}

// `m_stop` is set before the join, and the join then waits for acceptAssociations to return.
ScriptedPacs::~ScriptedPacs()
{
	m_stop = true;
	m_thread.join();
}

std::string ScriptedPacs::seriesUrl() const
{
	return "pacs://127.0.0.1:" + std::to_string(m_port) + "/" + m_ae + "?study=" + m_study + "&series=" + m_series;
}

// C-FIND, C-MOVE and C-STORE are scripted; any other command, such as C-ECHO, goes to DcmSCP's own
// handling.
OFCondition ScriptedPacs::handleIncomingCommand(
	T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo)
{
	switch (incomingMsg->CommandField)
	{
		case DIMSE_C_FIND_RQ:
			return answerFind(incomingMsg->msg.CFindRQ, presInfo.presentationContextID);
		case DIMSE_C_MOVE_RQ:
			return answerMove(incomingMsg->msg.CMoveRQ, presInfo.presentationContextID);
		case DIMSE_C_STORE_RQ:
			return answerStore(incomingMsg->msg.CStoreRQ, presInfo.presentationContextID);
		default:
			return DcmSCP::handleIncomingCommand(incomingMsg, presInfo);
	}
}

// The query is read and discarded, so every FIND gets the same answers. Each file, in `m_files`
// order, is loaded again and answered as IMAGE level with its four UIDs and Pending status, and
// then comes a final answer with `findStatus`. With no files only the final answer is sent. A
// failed pending answer ends the exchange with that condition.
OFCondition ScriptedPacs::answerFind(T_DIMSE_C_FindRQ& request, T_ASC_PresentationContextID presId)
{
	DcmDataset* query = nullptr;
	OFCondition condition = receiveFINDRequest(request, presId, query);
	delete query;
	if (condition.bad())
		return condition;
	for (auto const& file : m_files)
	{
		auto instance = loadDataset(file);
		DcmDataset answer;
		answer.putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
		for (DcmTagKey const& key : {DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_SOPInstanceUID, DCM_SOPClassUID})
		{
			OFString value;
			instance->findAndGetOFString(key, value);
			answer.putAndInsertString(key, value.c_str());
		}
		condition = sendFINDResponse(presId, request.MessageID, request.AffectedSOPClassUID, &answer, STATUS_Pending);
		if (condition.bad())
			return condition;
	}
	return sendFINDResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr, findStatus);
}

// Order of a MOVE: wait `move.silence`, run `beforeFirstAnswer`, and keep sending pending answers
// while `whilePending` runs. Then store the list made of `before`, the first `send` files,
// `unlisted` and `after` through one association, with a pending answer after each instance. After
// `beforeFinal`, either abort or send the final answer.
OFCondition ScriptedPacs::answerMove(T_DIMSE_C_MoveRQ& request, T_ASC_PresentationContextID presId)
{
	DcmDataset* identifier = nullptr;
	OFString destination;
	OFCondition condition = receiveMOVERequest(request, presId, identifier, destination);
	delete identifier;
	if (condition.bad())
		return condition;
	std::this_thread::sleep_for(move.silence);
	if (move.beforeFirstAnswer)
		move.beforeFirstAnswer();
	if (move.whilePending)
	{
		// A zero or negative interval falls back to 100 ms; wait_for with zero would send pending
		// answers without pause.
		auto const every = move.pendingEvery.count() > 0 ? move.pendingEvery : std::chrono::milliseconds(100);
		auto running = std::async(std::launch::async, move.whilePending);
		while (running.wait_for(every) != std::future_status::ready)
			if (sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr,
					STATUS_MOVE_Pending_SubOperationsAreContinuing, nullptr, 0, 0, 0)
					.bad())
				break;
		// get() waits for `whilePending` to end and rethrows anything it threw on this thread.
		running.get();
	}

	std::vector<std::string> sent = move.before;
	// `send` is capped by the number of files: with 5 files and `send` 3 the first three go, and
	// with `send` 9 all five go.
	sent.insert(sent.end(), m_files.begin(), m_files.begin() + std::min(move.send, m_files.size()));
	sent.insert(sent.end(), move.unlisted.begin(), move.unlisted.end());
	sent.insert(sent.end(), move.after.begin(), move.after.end());
	// The requester's AE title, given as move originator on the stores when `statesOriginator` is
	// set.
	OFString const originatorAe = getPeerAETitle();
	std::size_t const count = sent.size();
	Uint16 completed = 0;
	Uint16 failed = 0;
	DcmSCU store;
	store.setAETitle(m_ae.c_str());
	store.setPeerAETitle(destination);
	store.setPeerHostName("127.0.0.1");
	store.setPeerPort(static_cast<Uint16>(m_destinationPort));
	store.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	store.setDIMSETimeout(30);
	store.setACSETimeout(Uint32(move.storeAssociationTimeout));
	// The destination is offered only uncompressed CT and MR contexts, whatever `storeSyntaxes`
	// says for incoming stores.
	store.addPresentationContext(UID_CTImageStorage, uncompressed());
	store.addPresentationContext(UID_MRImageStorage, uncompressed());
	if (move.beforeStore)
		move.beforeStore();
	// With nothing to send, or when the association fails, no store is tried; the final answer
	// still follows, with completed 0 and failed 0 plus `reportedFailed`.
	bool const connected = count > 0 && store.initNetwork().good() && store.negotiateAssociation().good();
	for (std::size_t i = 0; i < count && connected; ++i)
	{
		// For `idleBeforeStore` before each instance, pending answers go out every `pendingEvery`,
		// giving the remaining count including this instance. A failed answer ends only the
		// idling, not the store.
		for (auto const idleUntil = std::chrono::steady_clock::now() + move.idleBeforeStore;
			 std::chrono::steady_clock::now() < idleUntil;)
		{
			std::this_thread::sleep_for(move.pendingEvery);
			if (sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr,
					STATUS_MOVE_Pending_SubOperationsAreContinuing, nullptr, Uint16(count - i), completed, failed)
					.bad())
				break;
		}
		auto instance = loadDataset(sent[i]);
		Uint16 status = 0;
		OFString ae;
		Uint16 messageId = 0;
		// Files named in `wrongOriginator` carry a wrong originator: the AE "SOMEONEELSE" when
		// `wrongAe` is set, otherwise the request's message ID plus one (7 becomes 8). Without
		// `statesOriginator`, an empty AE and ID 0 are passed.
		if (move.statesOriginator)
		{
			bool const wrong = std::find(move.wrongOriginator.begin(), move.wrongOriginator.end(), sent[i]) !=
				move.wrongOriginator.end();
			ae = wrong && move.wrongAe ? OFString("SOMEONEELSE") : originatorAe;
			messageId = Uint16(request.MessageID + (wrong && !move.wrongAe ? 1 : 0));
		}
		// Only a Success status counts as completed; any other status, or a failed send, counts as
		// failed.
		if (store.sendSTORERequest(0, "", instance.get(), status, ae, messageId).good() && status == STATUS_Success)
			++completed;
		else
			++failed;
		// The hook gets the number of instances sent so far, 1 after the first.
		if (move.afterInstance)
			move.afterInstance(i + 1);
		// With 3 to send and the first done, this answer says 2 remaining and 1 completed. A
		// failed answer stops the remaining stores, but the association is still released.
		condition = sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr,
			STATUS_MOVE_Pending_SubOperationsAreContinuing, nullptr, Uint16(count - i - 1), completed, failed);
		if (condition.bad())
			break;
	}
	if (connected)
		store.releaseAssociation();
	if (move.beforeFinal)
		move.beforeFinal();
	// `abortInstead` drops the association after the stores and returns a peer-abort condition, so
	// no final MOVE answer is sent.
	if (move.abortInstead)
	{
		// As a PACS that dies: the connection goes without a final answer.
		abortAssociation();
		return DUL_PEERABORTEDASSOCIATION;
	}
	// A negative `reportedCompleted` reports the real count, and any other value overrides it;
	// `reportedFailed` is added to the real failures.
	Uint16 const reported = move.reportedCompleted < 0 ? completed : Uint16(move.reportedCompleted);
	return sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr, move.status, nullptr, 0,
		reported, Uint16(failed + move.reportedFailed));
}

// `beforeStoreData` runs before the data set is received. `dropAtStore` counts from 1 against
// stores already answered: with `dropAtStore` 3 the third store aborts, and `stores` is not
// incremented for it. After `storeDelay`, `storeStatus` picks the status when set, otherwise
// Success.
OFCondition ScriptedPacs::answerStore(T_DIMSE_C_StoreRQ& request, T_ASC_PresentationContextID presId)
{
	if (beforeStoreData)
		beforeStoreData();
	DcmDataset* dataset = nullptr;
	OFCondition condition = receiveSTORERequest(request, presId, dataset);
	std::unique_ptr<DcmDataset> owned(dataset);
	if (condition.bad())
		return condition;
	if (dropAtStore > 0 && stores.load() + 1 == dropAtStore)
	{
		// As a PACS that dies while it stores: the connection goes without an answer.
		abortAssociation();
		return DUL_PEERABORTEDASSOCIATION;
	}
	std::this_thread::sleep_for(storeDelay);
	Uint16 const status = storeStatus && owned ? storeStatus(*owned) : STATUS_Success;
	++stores;
	return sendSTOREResponse(presId, request, status);
}

// ---- StallRelay --------------------------------------------------------------------------------------------

StallRelay::StallRelay(int listenPort, int targetPort, std::size_t wholePdus, std::size_t partBytes)
	: m_targetPort(targetPort)
	, m_wholePdus(wholePdus)
	, m_partBytes(partBytes)
{
	// Backlog 8, but connections are relayed one at a time, since run calls relay to its end
	// before accepting the next.
	m_listenFd = listenOnLoopback(listenPort, 8, "StallRelay");
	m_thread = std::thread([this] { run(); });
}

StallRelay::~StallRelay()
{
	m_stop = true;
	m_thread.join();
	::close(m_listenFd);
}

// Each accepted client is relayed to completion on this thread; polling with a timeout lets the
// loop see `m_stop` while no one connects.
void StallRelay::run()
{
	while (!m_stop)
	{
		pollfd p{m_listenFd, POLLIN, 0};
		if (::poll(&p, 1, kPollMs) <= 0)
			continue;
		int const client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
		if (client >= 0)
			relay(client);
	}
}

// The client's bytes pass to the server unchanged. The server's bytes pass only during the first
// `m_wholePdus` PDUs and for up to `m_partBytes` bytes after them; the rest is read and discarded,
// so the client sees a PDU that stops partway. The counts are per connection.
void StallRelay::relay(int client)
{
	int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(m_targetPort));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
	{
		::close(server);
		::close(client);
		return;
	}
	// Where the server's stream stands: the PDUs passed whole, and what is left of the one passing.
	std::size_t whole = 0;
	unsigned char header[6];
	std::size_t headerRead = 0;
	std::uint64_t bodyLeft = 0;
	std::size_t partSent = 0;
	while (!m_stop)
	{
		pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
		::poll(p, 2, kPollMs);
		unsigned char buffer[1 << 16];
		// POLLHUP and POLLERR are included so that recv sees the end and the loop breaks; on a
		// poll timeout `revents` stays zero.
		if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
		{
			ssize_t const n = ::recv(client, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			::send(server, buffer, std::size_t(n), MSG_NOSIGNAL);
		}
		if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
		{
			ssize_t const n = ::recv(server, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break;
			std::vector<unsigned char> passing;
			for (ssize_t i = 0; i < n; ++i)
			{
				// The decision to pass is taken before the byte is counted, so the last byte of
				// the `m_wholePdus`-th PDU still passes. With 1 and 10, the first PDU passes
				// whole, then 10 bytes of the second, and then nothing more.
				bool pass = whole < m_wholePdus;
				if (!pass && partSent < m_partBytes)
				{
					pass = true;
					++partSent;
				}
				if (pass)
					passing.push_back(buffer[i]);
				// A PDU header is 6 bytes, with its big-endian body length in bytes 2 to 5. Each
				// body byte counts `bodyLeft` down.
				if (headerRead < sizeof(header))
				{
					header[headerRead++] = buffer[i];
					if (headerRead == sizeof(header))
						bodyLeft = (std::uint64_t(header[2]) << 24) | (std::uint64_t(header[3]) << 16) |
							(std::uint64_t(header[4]) << 8) | header[5];
				}
				else
					--bodyLeft;
				// A PDU with length 0 completes as soon as its header is read.
				if (headerRead == sizeof(header) && bodyLeft == 0)
				{
					++whole;
					headerRead = 0;
				}
			}
			if (!passing.empty())
				::send(client, passing.data(), passing.size(), MSG_NOSIGNAL);
		}
	}
	::close(server);
	::close(client);
}

// ---- DripRelay ---------------------------------------------------------------------------------------------

DripRelay::DripRelay(int listenPort, int targetPort, std::size_t fastBytes, std::chrono::milliseconds dripEvery,
	std::chrono::milliseconds releaseAfter, std::string const& sourceAddress)
	: m_targetPort(targetPort)
	, m_fastBytes(fastBytes)
	, m_dripEvery(dripEvery)
	, m_releaseAfter(releaseAfter)
	, m_sourceAddress(sourceAddress)
{
	// Backlog 1 and a single accept in run: each DripRelay serves one connection.
	m_listenFd = listenOnLoopback(listenPort, 1, "DripRelay");
	m_thread = std::thread([this] { run(); });
}

DripRelay::~DripRelay()
{
	m_stop = true;
	m_thread.join();
	::close(m_listenFd);
}

void DripRelay::run()
{
	// Waits for its one client, giving up if `m_stop` comes first.
	int client = -1;
	while (!m_stop && client < 0)
	{
		pollfd p{m_listenFd, POLLIN, 0};
		if (::poll(&p, 1, kPollMs) > 0)
			client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
	}
	if (client < 0)
		return;
	int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	// Binding the outgoing socket to a source address, with port 0 at this point, makes the target
	// see the connection come from that address, such as 127.0.0.2. The port and destination are
	// set after the bind for the connect.
	if (!m_sourceAddress.empty())
	{
		::inet_pton(AF_INET, m_sourceAddress.c_str(), &address.sin_addr);
		::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address));
	}
	address.sin_port = htons(static_cast<uint16_t>(m_targetPort));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
	{
		::close(server);
		::close(client);
		return;
	}
	// Server bytes pass at once. Client bytes are buffered in `pending`: the first `m_fastBytes`
	// pass at once, then one byte every `m_dripEvery` until `m_releaseAfter` has passed since the
	// bound was reached, and then all the rest. With 100, 1 s and 10 s: 100 bytes, one byte a
	// second for ten seconds, then the remainder.
	std::vector<char> pending; // client bytes not yet passed on
	std::chrono::steady_clock::time_point dripStart{};
	auto nextDrip = std::chrono::steady_clock::now();
	bool clientOpen = true;
	while (!m_stop)
	{
		pollfd p[2] = {{client, short(clientOpen ? POLLIN : 0), 0}, {server, POLLIN, 0}};
		::poll(p, 2, kPollMs);
		char buffer[1 << 16];
		if (p[1].revents & (POLLIN | POLLHUP | POLLERR))
		{
			ssize_t const n = ::recv(server, buffer, sizeof(buffer), 0);
			if (n <= 0)
				break; // the server ended the connection
			::send(client, buffer, std::size_t(n), MSG_NOSIGNAL);
		}
		if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))
		{
			ssize_t const n = ::recv(client, buffer, sizeof(buffer), 0);
			if (n <= 0)
				clientOpen = false;
			else
				pending.insert(pending.end(), buffer, buffer + n);
		}
		auto const now = std::chrono::steady_clock::now();
		std::size_t allowed = pending.size();
		if (m_forwarded >= m_fastBytes)
		{
			// A zero time point marks a drip phase that has not started. It starts the first time
			// the fast bound is reached and never restarts.
			if (dripStart == std::chrono::steady_clock::time_point{})
				dripStart = now;
			// With `m_releaseAfter` zero this test never holds, so past the fast bound everything
			// passes at once.
			if (now - dripStart < m_releaseAfter)
			{
				allowed = now >= nextDrip ? std::min<std::size_t>(1, pending.size()) : 0;
				if (allowed)
					nextDrip = now + m_dripEvery;
			}
		}
		else
			allowed = std::min(allowed, m_fastBytes - m_forwarded);
		if (allowed > 0)
		{
			// send may take fewer bytes than offered, so only the `n` it took are removed from
			// `pending` and counted.
			ssize_t const n = ::send(server, pending.data(), allowed, MSG_NOSIGNAL);
			if (n <= 0)
				break;
			pending.erase(pending.begin(), pending.begin() + n);
			m_forwarded += std::size_t(n);
		}
		// The relay ends once the client has closed and all its bytes have been passed on, or when
		// the server closes.
		if (!clientOpen && pending.empty())
			break;
	}
	::close(server);
	::close(client);
}

// ---- RawPeer ------------------------------------------------------------------------------------------------

RawPeer::RawPeer(int port, std::string const& sourceAddress, bool connectNow)
	: m_port(port)
{
	// The socket is bound to `sourceAddress` with port 0 before any connect, so the connection
	// comes from that address. An address that does not parse, or fails to bind, throws. With
	// `connectNow` false the test calls connect itself later.
	m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (m_fd < 0)
		throw std::runtime_error("RawPeer: no socket");
	sockaddr_in address{};
	address.sin_family = AF_INET;
	if (::inet_pton(AF_INET, sourceAddress.c_str(), &address.sin_addr) != 1 ||
		::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
	{
		::close(m_fd);
		throw std::runtime_error("RawPeer: cannot call from " + sourceAddress);
	}
	if (connectNow && !connect())
	{
		::close(m_fd);
		throw std::runtime_error("RawPeer: cannot connect to " + std::to_string(port));
	}
}

RawPeer::~RawPeer()
{
	if (m_fd >= 0)
		::close(m_fd);
}

bool RawPeer::connect()
{
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(m_port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Loops over partial sends until all bytes are out. MSG_NOSIGNAL turns a peer that has gone into a
// false return instead of SIGPIPE.
bool RawPeer::send(std::vector<unsigned char> const& bytes)
{
	std::size_t done = 0;
	while (done < bytes.size())
	{
		ssize_t const n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		done += std::size_t(n);
	}
	return true;
}

namespace {

/// Reads exactly `size` bytes before `until`; false when the connection ends or the time runs out first.
bool readUntil(int fd, unsigned char* out, std::size_t size, std::chrono::steady_clock::time_point until, bool& closed)
{
	// Each poll waits only for the time left, clamped at 0. A poll timeout or error returns false
	// with `closed` untouched; a recv of 0 or an error sets `closed`.
	for (std::size_t done = 0; done < size;)
	{
		auto const left =
			std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
		// Past the bound, what is there already is still read: a bound of 0 asks for what arrived so far.
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, int(std::max<long long>(left, 0))) <= 0)
			return false;
		ssize_t const n = ::recv(fd, out + done, size - done, 0);
		if (n <= 0)
		{
			closed = true;
			return false;
		}
		done += std::size_t(n);
	}
	return true;
}

} // namespace

// One bound covers the header and the body together. `type` is assigned only after the whole body
// is read, so a PDU that stopped partway keeps the type it started with. A declared length above
// 16 MiB returns at once, with the body left unread on the socket.
RawPeer::Pdu RawPeer::receive(std::chrono::milliseconds bound)
{
	auto const until = std::chrono::steady_clock::now() + bound;
	Pdu pdu;
	unsigned char header[6];
	if (!readUntil(m_fd, header, sizeof(header), until, pdu.closed))
		return pdu;
	std::size_t const length = (std::size_t(header[2]) << 24) | (std::size_t(header[3]) << 16) |
		(std::size_t(header[4]) << 8) | std::size_t(header[5]);
	if (length > (std::size_t(1) << 24))
		return pdu;
	pdu.body.resize(length);
	if (!readUntil(m_fd, pdu.body.data(), length, until, pdu.closed))
		return pdu;
	pdu.type = header[0];
	return pdu;
}

// Whatever arrives is read and thrown away. A recv of 0 or an error counts as closed; a bound that
// passes with no end gives false.
bool RawPeer::closedWithin(std::chrono::milliseconds bound)
{
	auto const until = std::chrono::steady_clock::now() + bound;
	for (;;)
	{
		auto const left =
			std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
		// A bound of nothing still looks once: whether the end is there already.
		pollfd p{m_fd, POLLIN, 0};
		if (::poll(&p, 1, int(std::max<std::int64_t>(left, 0))) <= 0)
			return false;
		unsigned char sink[4096];
		if (::recv(m_fd, sink, sizeof(sink), 0) <= 0)
			return true;
	}
}

namespace {

// Most significant byte first: 0x0102 in 2 bytes gives 01 02.
void appendBigEndian(std::vector<unsigned char>& out, std::uint64_t value, int bytes)
{
	for (int i = bytes - 1; i >= 0; --i)
		out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An association item: type, a reserved 0, a 16-bit big-endian length, then the body.
void appendItem(std::vector<unsigned char>& out, unsigned char type, std::vector<unsigned char> const& body)
{
	out.push_back(type);
	out.push_back(0);
	appendBigEndian(out, body.size(), 2);
	out.insert(out.end(), body.begin(), body.end());
}

// The characters only, with no terminator and no padding.
std::vector<unsigned char> text(std::string const& value)
{
	return std::vector<unsigned char>(value.begin(), value.end());
}

// The body of a presentation context item: its id and three reserved bytes, one abstract syntax
// sub-item (0x30), then one transfer syntax sub-item (0x40) per syntax in the given order.
std::vector<unsigned char> presentationContext(
	unsigned char id, std::string const& abstractSyntax, std::vector<std::string> const& transferSyntaxes)
{
	std::vector<unsigned char> body{id, 0, 0, 0};
	appendItem(body, 0x30, text(abstractSyntax));
	for (auto const& syntax : transferSyntaxes)
		appendItem(body, 0x40, text(syntax));
	return body;
}

// An implicit VR little endian element: group and element little endian, a 4-byte little-endian
// length, then the value padded to even length with a zero. "1.2.3" becomes 6 bytes with length 6.
void appendElement(
	std::vector<unsigned char>& out, unsigned short group, unsigned short element, std::vector<unsigned char> value)
{
	if (value.size() % 2 != 0)
		value.push_back(0);
	for (unsigned value16 : {unsigned(group), unsigned(element)})
	{
		out.push_back(static_cast<unsigned char>(value16));
		out.push_back(static_cast<unsigned char>(value16 >> 8));
	}
	for (int i = 0; i < 4; ++i)
		out.push_back(static_cast<unsigned char>(value.size() >> (8 * i)));
	out.insert(out.end(), value.begin(), value.end());
}

// A 16-bit value as two little-endian bytes.
std::vector<unsigned char> us(unsigned short value)
{
	return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
}

} // namespace

// An A-ASSOCIATE-RQ: type 0x01, reserved, a 4-byte length, then protocol version 1, two reserved
// bytes, and the called and calling AE titles, each padded or cut to 16 with spaces. Then 32
// reserved zeros, which makes the 68 fixed bytes the parsers below skip. After them come the
// application context, contexts 1 (verification) and 3 (CT storage) with `onlySyntax` or both
// uncompressed syntaxes, and user information with a maximum length of 16384 and an implementation
// class UID.
std::vector<unsigned char> associateRequest(
	std::string const& calledAe, std::string const& callingAe, char const* onlySyntax)
{
	std::vector<unsigned char> body{0, 1, 0, 0};
	for (std::string const* title : {&calledAe, &callingAe})
	{
		std::string padded = *title;
		padded.resize(16, ' ');
		body.insert(body.end(), padded.begin(), padded.end());
	}
	body.resize(body.size() + 32, 0);
	appendItem(body, 0x10, text("1.2.840.10008.3.1.1.1"));
	std::vector<std::string> const syntaxes = onlySyntax
		? std::vector<std::string>{onlySyntax}
		: std::vector<std::string>{UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};
	appendItem(body, 0x20, presentationContext(1, UID_VerificationSOPClass, syntaxes));
	appendItem(body, 0x20, presentationContext(3, UID_CTImageStorage, syntaxes));
	std::vector<unsigned char> user;
	std::vector<unsigned char> maxLength;
	appendBigEndian(maxLength, 16384, 4);
	appendItem(user, 0x51, maxLength);
	appendItem(user, 0x52, text("1.2.826.0.1.3680043.2.1143.99"));
	appendItem(body, 0x50, user);
	std::vector<unsigned char> pdu{0x01, 0};
	appendBigEndian(pdu, body.size(), 4);
	pdu.insert(pdu.end(), body.begin(), body.end());
	return pdu;
}

// Items are walked from byte 74 (the 6-byte header plus 68 fixed bytes) to find the last
// presentation context, CT storage with id 3. The item's length drops by 5 and its last 5 bytes
// are cut, but its transfer syntax sub-item keeps its full length and so runs past the item. The
// PDU length is then rewritten to match.
std::vector<unsigned char> shortContextRequest(std::string const& calledAe, std::string const& callingAe)
{
	std::vector<unsigned char> pdu = associateRequest(calledAe, callingAe);
	// The items after the fixed fields: type, reserved, a 16-bit length; the last presentation context loses the
	// last 5 bytes of its last transfer syntax, and the lengths of the item and of the PDU say so.
	std::size_t at = 6 + 68;
	std::size_t lastContext = 0;
	while (at + 4 <= pdu.size())
	{
		if (pdu[at] == 0x20)
			lastContext = at;
		at += 4 + ((std::size_t(pdu[at + 2]) << 8) | pdu[at + 3]);
	}
	std::size_t const itemLength = ((std::size_t(pdu[lastContext + 2]) << 8) | pdu[lastContext + 3]) - 5;
	std::size_t const itemEnd = lastContext + 4 + itemLength;
	pdu.erase(pdu.begin() + std::ptrdiff_t(itemEnd), pdu.begin() + std::ptrdiff_t(itemEnd + 5));
	pdu[lastContext + 2] = static_cast<unsigned char>(itemLength >> 8);
	pdu[lastContext + 3] = static_cast<unsigned char>(itemLength);
	std::size_t const body = pdu.size() - 6;
	for (int i = 0; i < 4; ++i)
		pdu[2 + i] = static_cast<unsigned char>(body >> (8 * (3 - i)));
	return pdu;
}

// A P-DATA-TF with one PDV. The PDU length is data + 6, the PDV length data + 2 (context id and
// control byte). Bit 0 marks a command and bit 1 the last fragment: 2 data bytes give 8 and 4.
std::vector<unsigned char> dataPdu(
	unsigned char contextId, bool command, bool last, std::vector<unsigned char> const& data)
{
	std::vector<unsigned char> pdu{0x04, 0};
	appendBigEndian(pdu, data.size() + 6, 4);
	appendBigEndian(pdu, data.size() + 2, 4);
	pdu.push_back(contextId);
	pdu.push_back(static_cast<unsigned char>((command ? 1 : 0) | (last ? 2 : 0)));
	pdu.insert(pdu.end(), data.begin(), data.end());
	return pdu;
}

// A C-STORE-RQ command set in implicit little endian, in ascending tag order, led by the group
// length (0000,0000), whose 4-byte value is the byte count of the elements after it.
std::vector<unsigned char> storeCommand(
	std::string const& sopClass, std::string const& sopInstance, unsigned short messageId)
{
	std::vector<unsigned char> rest;
	appendElement(rest, 0x0000, 0x0002, text(sopClass));
	appendElement(rest, 0x0000, 0x0100, us(0x0001)); // C-STORE-RQ
	appendElement(rest, 0x0000, 0x0110, us(messageId));
	appendElement(rest, 0x0000, 0x0700, us(0)); // medium priority
	appendElement(rest, 0x0000, 0x0800, us(0)); // a data set follows
	appendElement(rest, 0x0000, 0x1000, text(sopInstance));
	std::vector<unsigned char> command;
	std::vector<unsigned char> length;
	for (int i = 0; i < 4; ++i)
		length.push_back(static_cast<unsigned char>(rest.size() >> (8 * i)));
	appendElement(command, 0x0000, 0x0000, length);
	command.insert(command.end(), rest.begin(), rest.end());
	return command;
}

// `acceptBody` is an A-ASSOCIATE-AC without its 6-byte header. Returns the transfer syntax of the
// context item (0x21) with this id whose result byte is 0, taken from its first sub-item when that
// is 0x40, with trailing NUL and space padding removed. Returns an empty string when the context
// is absent, not accepted, or its first sub-item is something else.
std::string acceptedSyntax(std::vector<unsigned char> const& acceptBody, unsigned char contextId)
{
	constexpr std::size_t kFixedFields = 68;
	for (std::size_t at = kFixedFields; at + 4 <= acceptBody.size();)
	{
		std::size_t const length = (std::size_t(acceptBody[at + 2]) << 8) | acceptBody[at + 3];
		if (acceptBody[at] == 0x21 && length >= 4 && at + 4 + length <= acceptBody.size() &&
			acceptBody[at + 4] == contextId && acceptBody[at + 6] == 0)
		{
			std::size_t const sub = at + 8;
			if (sub + 4 <= at + 4 + length && acceptBody[sub] == 0x40)
			{
				std::size_t const subLength = (std::size_t(acceptBody[sub + 2]) << 8) | acceptBody[sub + 3];
				std::string syntax(acceptBody.begin() + std::ptrdiff_t(sub + 4),
					acceptBody.begin() + std::ptrdiff_t(std::min(sub + 4 + subLength, acceptBody.size())));
				while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
					syntax.pop_back();
				return syntax;
			}
		}
		at += 4 + length;
	}
	return {};
}

// Each entry pairs a way of calling with the bytes sent, the PDU type expected back (0x03
// associate-reject or 0x07 abort), a number, and the record the listener is expected to write.
// Text sent as a PDU has its first byte read as the type; a header can declare a huge length; a
// request can be too short, have a broken context, or stop after 40 bytes.
std::vector<Intruder> intruders(std::string const& ourAe, std::string const& pacsAe, std::string const& pacsHost)
{
	std::vector<unsigned char> const whole = associateRequest(ourAe, pacsAe);
	std::string const http = "GET / HTTP/1.0\r\n\r\n";
	return {
		{"from another address", "127.0.0.2", whole, 0x03, 1,
			"Refused an association from 127.0.0.2: the PACS is at " + pacsHost + ".", false},
		{"a calling AE title that is not the PACS's", "127.0.0.1", associateRequest(ourAe, "INTRUDER"), 0x03, 3,
			"Refused an association from the AE title 'INTRUDER'.", false},
		{"a called AE title that is not ours", "127.0.0.1", associateRequest("SOMEONEELSE", pacsAe), 0x03, 7,
			"Refused an association for the AE title 'SOMEONEELSE': this is '" + ourAe + "'.", false},
		{"text instead of a PDU", "127.0.0.1", std::vector<unsigned char>(http.begin(), http.end()), 0x07, 1,
			"Refused a connection from 127.0.0.1: it sent no association request (a PDU of type 0x47).", false},
		{"data before any association", "127.0.0.1", dataPdu(1, true, true, {0, 0}), 0x07, 2,
			"Refused a connection from 127.0.0.1: it sent no association request (a PDU of type 0x04).", false},
		{"a request longer than any PACS sends", "127.0.0.1", {0x01, 0x00, 0x7f, 0xff, 0xff, 0xff}, 0x07, 6,
			"Refused a connection from 127.0.0.1: its association request is longer than 1048576 bytes.", false},
		{"a request too short for its AE titles", "127.0.0.1", {0x01, 0, 0, 0, 0, 4, 0, 1, 0, 0}, 0x07, 6,
			"Refused a connection from 127.0.0.1: its association request is too short (10 bytes).", false},
		{"a request whose presentation context is 5 bytes short", "127.0.0.1", shortContextRequest(ourAe, pacsAe), 0x07,
			6,
			"Refused an association from 127.0.0.1 (calling AE title '" + pacsAe +
				"'): its association request could not be read, and was aborted.",
			false, true},
		{"half a request", "127.0.0.1", std::vector<unsigned char>(whole.begin(), whole.begin() + 40), 0x07, 0,
			"Dropped a connection from 127.0.0.1 after 40 byte(s) of an association request: it did not send its "
			"whole association request in time.",
			true},
	};
}

// Makes `listedCount` + 1 CT files and keeps the last one out of `files`, so FIND never lists it
// while a MOVE can still send it. With 3: four files, three listed, and the SOP UIDs of the three
// sorted.
SeriesWithUnlisted makeSeriesWithUnlisted(int listedCount, std::string const& patientId)
{
	SeriesWithUnlisted series;
	series.files = makeCtSeries(listedCount + 1, patientId);
	series.unlisted = series.files.back();
	series.files.pop_back();
	for (auto const& file : series.files)
		series.sopUids.push_back(attribute(*loadDataset(file), 0x0008, 0x0018));
	std::sort(series.sopUids.begin(), series.sopUids.end());
	return series;
}

int injectInstance(std::string const& file, std::string const& callingAe, std::string const& calledAe, int port,
	std::string const& sourceAddress, int relayPort)
{
	std::unique_ptr<DripRelay> relay;
	if (sourceAddress != "127.0.0.1")
		relay = std::make_unique<DripRelay>(
			relayPort, port, SIZE_MAX, std::chrono::milliseconds(0), std::chrono::milliseconds(0), sourceAddress);
	DcmSCU scu;
	scu.setAETitle(callingAe.c_str());
	scu.setPeerAETitle(calledAe.c_str());
	scu.setPeerHostName("127.0.0.1");
	scu.setPeerPort(static_cast<Uint16>(relay ? relayPort : port));
	scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	scu.setDIMSETimeout(30);
	scu.setACSETimeout(30);
	scu.addPresentationContext(UID_CTImageStorage, uncompressed());
	if (scu.initNetwork().bad() || scu.negotiateAssociation().bad())
		return -1;
	auto instance = loadDataset(file);
	Uint16 status = 0;
	int result = scu.sendSTORERequest(0, "", instance.get(), status).good() ? int(status) : -1;
	scu.releaseAssociation();
	return result;
}

// CT_small.dcm with its rows, columns and pixels replaced by `side` × `side` 16-bit samples
// repeating 0 to 4095. Saved as explicit little endian to `dir`/large-ct.dcm; a read or write
// failure throws. A side of 512 gives 262144 samples, 512 KiB of pixel data.
std::string writeLargeCt(std::string const& dir, int side)
{
	DcmFileFormat file;
	if (file.loadFile(pydicomFile("CT_small.dcm").c_str()).bad())
		throw std::runtime_error("cannot read CT_small.dcm");
	DcmDataset* dataset = file.getDataset();
	std::vector<Uint16> pixels(std::size_t(side) * std::size_t(side));
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = Uint16(i % 4096);
	dataset->putAndInsertUint16(DCM_Rows, Uint16(side));
	dataset->putAndInsertUint16(DCM_Columns, Uint16(side));
	dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	std::string const path = dir + "/large-ct.dcm";
	if (file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad())
		throw std::runtime_error("cannot write " + path);
	return path;
}

} // namespace Vexaluma::Test
