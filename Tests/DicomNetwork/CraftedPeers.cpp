#include "CraftedPeers.h"

#include "NetworkSupport.h"

#include <Common/TestData.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scu.h>

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {

OFList<OFString> uncompressed()
{
	OFList<OFString> syntaxes;
	syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
	return syntaxes;
}

constexpr int kPollMs = 50;

} // namespace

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
	if (!files.empty())
	{
		auto first = loadDataset(files.front());
		m_study = attribute(*first, 0x0020, 0x000D);
		m_series = attribute(*first, 0x0020, 0x000E);
	}
	setAETitle(m_ae.c_str());
	setPort(static_cast<Uint16>(port));
	setConnectionBlockingMode(DUL_NOBLOCK);
	setConnectionTimeout(1);
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setDIMSETimeout(30);
	for (char const* syntax : {UID_VerificationSOPClass, UID_FINDStudyRootQueryRetrieveInformationModel,
			 UID_FINDPatientRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel,
			 UID_MOVEPatientRootQueryRetrieveInformationModel})
		addPresentationContext(syntax, uncompressed());
	OFList<OFString> storage = uncompressed();
	if (!storeSyntaxes.empty())
	{
		storage.clear();
		for (auto const& syntax : storeSyntaxes)
			storage.push_back(syntax.c_str());
	}
	for (char const* syntax : {UID_CTImageStorage, UID_MRImageStorage})
		addPresentationContext(syntax, storage);
	if (openListenPort().bad())
		throw std::runtime_error("ScriptedPacs cannot listen on " + std::to_string(port));
	m_thread = std::thread([this] { acceptAssociations(); });
}

ScriptedPacs::~ScriptedPacs()
{
	m_stop = true;
	m_thread.join();
}

std::string ScriptedPacs::seriesUrl() const
{
	return "pacs://127.0.0.1:" + std::to_string(m_port) + "/" + m_ae + "?study=" + m_study + "&series=" + m_series;
}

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

OFCondition ScriptedPacs::answerMove(T_DIMSE_C_MoveRQ& request, T_ASC_PresentationContextID presId)
{
	DcmDataset* identifier = nullptr;
	OFString destination;
	OFCondition condition = receiveMOVERequest(request, presId, identifier, destination);
	delete identifier;
	if (condition.bad())
		return condition;
	std::this_thread::sleep_for(move.silence);

	std::vector<std::string> sent = move.before;
	sent.insert(sent.end(), m_files.begin(), m_files.begin() + std::min(move.send, m_files.size()));
	sent.insert(sent.end(), move.unlisted.begin(), move.unlisted.end());
	sent.insert(sent.end(), move.after.begin(), move.after.end());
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
	store.addPresentationContext(UID_CTImageStorage, uncompressed());
	store.addPresentationContext(UID_MRImageStorage, uncompressed());
	if (move.beforeStore)
		move.beforeStore();
	bool const connected = count > 0 && store.initNetwork().good() && store.negotiateAssociation().good();
	for (std::size_t i = 0; i < count && connected; ++i)
	{
		auto instance = loadDataset(sent[i]);
		Uint16 status = 0;
		OFString ae;
		Uint16 messageId = 0;
		if (move.statesOriginator)
		{
			bool const wrong = std::find(move.wrongOriginator.begin(), move.wrongOriginator.end(), sent[i]) !=
				move.wrongOriginator.end();
			ae = wrong && move.wrongAe ? OFString("SOMEONEELSE") : originatorAe;
			messageId = Uint16(request.MessageID + (wrong && !move.wrongAe ? 1 : 0));
		}
		if (store.sendSTORERequest(0, "", instance.get(), status, ae, messageId).good() && status == STATUS_Success)
			++completed;
		else
			++failed;
		if (move.afterInstance)
			move.afterInstance(i + 1);
		condition = sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr,
			STATUS_MOVE_Pending_SubOperationsAreContinuing, nullptr, Uint16(count - i - 1), completed, failed);
		if (condition.bad())
			break;
	}
	if (connected)
		store.releaseAssociation();
	if (move.beforeFinal)
		move.beforeFinal();
	if (move.abortInstead)
	{
		// As a PACS that dies: the connection goes without a final answer.
		abortAssociation();
		return DUL_PEERABORTEDASSOCIATION;
	}
	Uint16 const reported = move.reportedCompleted < 0 ? completed : Uint16(move.reportedCompleted);
	return sendMOVEResponse(presId, request.MessageID, request.AffectedSOPClassUID, nullptr, move.status, nullptr, 0,
		reported, Uint16(failed + move.reportedFailed));
}

OFCondition ScriptedPacs::answerStore(T_DIMSE_C_StoreRQ& request, T_ASC_PresentationContextID presId)
{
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

// ---- DripRelay ---------------------------------------------------------------------------------------------

DripRelay::DripRelay(int listenPort, int targetPort, std::size_t fastBytes, std::chrono::milliseconds dripEvery,
	std::chrono::milliseconds releaseAfter, std::string const& sourceAddress)
	: m_targetPort(targetPort)
	, m_fastBytes(fastBytes)
	, m_dripEvery(dripEvery)
	, m_releaseAfter(releaseAfter)
	, m_sourceAddress(sourceAddress)
{
	m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int const on = 1;
	::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(listenPort));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listenFd, 1) != 0)
	{
		::close(m_listenFd);
		throw std::runtime_error("DripRelay cannot listen on " + std::to_string(listenPort));
	}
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
			if (dripStart == std::chrono::steady_clock::time_point{})
				dripStart = now;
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
			ssize_t const n = ::send(server, pending.data(), allowed, MSG_NOSIGNAL);
			if (n <= 0)
				break;
			pending.erase(pending.begin(), pending.begin() + n);
			m_forwarded += std::size_t(n);
		}
		if (!clientOpen && pending.empty())
			break;
	}
	::close(server);
	::close(client);
}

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
		relay = std::make_unique<DripRelay>(relayPort, port, SIZE_MAX, std::chrono::milliseconds(0),
			std::chrono::milliseconds(0), sourceAddress);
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
