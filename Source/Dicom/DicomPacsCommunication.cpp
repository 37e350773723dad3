#include "Dicom/DicomPacsCommunication.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomServiceClasses.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace Vexaluma {

// ---- Endpoint record ------------------------------------------------------------------------------------

DicomPacsConfiguration::DicomPacsConfiguration()
	: DicomPacsConfiguration(std::string(), 0, std::string())
{}

DicomPacsConfiguration::DicomPacsConfiguration(std::string hostname_, int port_, std::string ae_)
	: hostname(std::move(hostname_))
	, port(static_cast<std::uint32_t>(port_))
	, ae(std::move(ae_))
{
	DicomPluginSettings settings;
	clientAe = settings.p_pacsClientAe.value();
	clientPort = settings.p_pacsClientPort.value();
	clientConfiguration = settings.p_pacsClientConfiguration.value();
	connectionTimeout = settings.p_pacsConnectionTimeout.value();
	responseTimeout = settings.p_pacsResponseTimeout.value();
	anonymizationProfile = settings.p_anonymisePatients.value();
}

bool DicomPacsConfiguration::isValid() const
{
	return !hostname.empty() && !ae.empty();
}

bool DicomPacsConfiguration::operator==(DicomPacsConfiguration const& o) const
{
	return hostname == o.hostname && port == o.port && ae == o.ae && clientPort == o.clientPort &&
		clientAe == o.clientAe && clientConfiguration == o.clientConfiguration &&
		connectionTimeout == o.connectionTimeout && responseTimeout == o.responseTimeout &&
		anonymizationProfile == o.anonymizationProfile;
}

std::string DicomPacsConfiguration::toString(bool withClient) const
{
	if (withClient)
		return fmt::format(
			"DicomPacsConfiguration({}:{}, AE: {}, Client: {}:{})", hostname, port, ae, clientAe, clientPort);
	return fmt::format("DicomPacsConfiguration({}:{}, AE: {})", hostname, port, ae);
}

DicomPacsConfiguration DicomPacsConfiguration::fromUri(Filesystem::Url const& url)
{
	if (url.scheme() != "pacs")
		return DicomPacsConfiguration();
	std::string const& path = url.path();
	std::string ae = path.empty() ? std::string() : path.substr(1);
	return DicomPacsConfiguration(url.host(), url.portNumber(), std::move(ae));
}

Filesystem::Url DicomPacsConfiguration::generateUri(Dicom::Utils::UrlQueries const& queries) const
{
	Filesystem::Url url("pacs", fmt::format("{}:{}", hostname, port), ae, "", "");
	url.setFragment(queries.instance);
	url.appendSubquery(Filesystem::Url::Subquery("study", queries.study));
	url.appendSubquery(Filesystem::Url::Subquery("series", queries.series));
	return url;
}

Filesystem::Url DicomPacsConfiguration::generateUri(DcmDataset& dataset) const
{
	using Dicom::Element;
	using Dicom::ElementBase;
	Dicom::Utils::UrlQueries queries;
	queries.study =
		Element<std::string>(dataset, DCM_StudyInstanceUID, ElementBase::Optional, false).value(std::string());
	queries.series =
		Element<std::string>(dataset, DCM_SeriesInstanceUID, ElementBase::Optional, false).value(std::string());
	queries.instance =
		Element<std::string>(dataset, DCM_SOPInstanceUID, ElementBase::Optional, false).value(std::string());
	return generateUri(queries);
}

// ---- Client ---------------------------------------------------------------------------------------------

namespace {

constexpr char const* kChannel = "DICOM.PACS";

/// A failed toolkit step: the message of the step and the toolkit's condition.
class DicomException : public std::runtime_error
{
public:
	DicomException(std::string message, OFCondition const& condition)
		: std::runtime_error(condition.text())
		, m_message(std::move(message))
		, m_condition(condition)
	{}
	std::string const& message() const { return m_message; }

private:
	std::string m_message;
	OFCondition m_condition;
};

void checkThrow(OFCondition const& condition, char const* message)
{
	if (condition.bad())
		throw DicomException(message, condition);
}

OFList<OFString> uncompressedTransferSyntaxes()
{
	OFList<OFString> syntaxes;
	syntaxes.push_back(UID_LittleEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_BigEndianExplicitTransferSyntax);
	syntaxes.push_back(UID_LittleEndianImplicitTransferSyntax);
	return syntaxes;
}

/// The accepted context of `abstractSyntax` in the first uncompressed transfer syntax the peer took; 0 if none.
T_ASC_PresentationContextID findUncompressedPC(AdvancedDicomSCU& scu, char const* abstractSyntax)
{
	for (char const* ts : {UID_LittleEndianExplicitTransferSyntax, UID_BigEndianExplicitTransferSyntax,
			 UID_LittleEndianImplicitTransferSyntax})
	{
		T_ASC_PresentationContextID id = scu.findPresentationContextID(abstractSyntax, ts);
		if (id != 0)
			return id;
	}
	return 0;
}

/// Opens the association of a C-FIND or C-MOVE and checks that the peer answers a C-ECHO on it.
void setUpAssociation(AdvancedDicomSCU& scu, std::initializer_list<char const*> abstractSyntaxes)
{
	for (char const* syntax : abstractSyntaxes)
		scu.addPresentationContext(syntax, uncompressedTransferSyntaxes());
	checkThrow(scu.initNetwork(), "Could not initialize network for C-FIND request.");
	checkThrow(scu.negotiateAssociation(), "Could not negotiate association for C-FIND request.");
	checkThrow(scu.sendECHORequest(0), "Connection successful but server does not answer to C-ECHO.");
}

std::string statusText(Uint16 status)
{
	return fmt::format("0x{:04x}", status);
}

/// Keeps what the toolkit's storage SCU reports of each instance it has processed, by the position of the
/// dataset in the request: the toolkit sends the datasets of the caller, so the dataset object and how many
/// times it was reported before tell which position a report is for.
///
/// Where the peer took a compressed transfer syntax, the toolkit encodes each dataset right before it sends
/// it, on the association's thread, while the wire waits. So the datasets that follow the one being sent
/// (of the same SOP class, and so of the same presentation context) are encoded ahead on other threads, the
/// same way the toolkit would. The toolkit touches only the dataset it is sending; an encoding ahead never
/// runs on that one, and the next one is waited for before the toolkit reaches it.
class StoreSCU : public AdvancedDicomSCU
{
public:
	using AdvancedDicomSCU::AdvancedDicomSCU;
	~StoreSCU() override { waitForAll(); }

	struct Outcome
	{
		bool reported = false;
		bool sent = false;
		Uint16 status = 0;
	};

	/// `sopClasses[i]` is the SOP Class UID of `datasets[i]`, read before anything runs on other threads.
	void expect(std::vector<DcmDataset*> const& datasets, std::vector<std::string> const& sopClasses)
	{
		outcomes.assign(datasets.size(), Outcome{});
		m_datasets = datasets;
		m_positions.clear();
		m_byClass.clear();
		m_classOf.clear();
		m_started.clear();
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			m_positions[datasets[i]].push_back(i);
			m_byClass[sopClasses[i]].positions.push_back(i);
			m_classOf.push_back(&m_byClass[sopClasses[i]]);
		}
	}

	void notifySOPInstanceToBeSent(TransferEntry const& entry) override
	{
		AdvancedDicomSCU::notifySOPInstanceToBeSent(entry);
		std::size_t const position = pendingPosition(entry.Dataset);
		if (position < m_datasets.size())
			encodeAhead(position, entry.PresentationContextID);
	}

	void notifySOPInstanceSent(TransferEntry const& entry) override
	{
		AdvancedDicomSCU::notifySOPInstanceSent(entry);
		std::size_t const position = pendingPosition(entry.Dataset);
		if (position >= m_datasets.size())
			return;
		outcomes[position] = Outcome{true, entry.RequestSent == OFTrue, entry.ResponseStatusCode};
		// The toolkit goes on with the dataset that follows in the request.
		if (position + 1 < m_datasets.size())
			waitFor(m_datasets[position + 1]);
	}

	/// Returns once no dataset is being encoded ahead.
	void waitForAll()
	{
		for (auto& [dataset, encoding] : m_encoding)
			encoding.wait();
		m_encoding.clear();
	}

	std::vector<Outcome> outcomes; // by position in the request

private:
	struct ClassQueue
	{
		std::vector<std::size_t> positions; // of the datasets of one SOP class, in order
		std::size_t next = 0; // the first of them not yet looked at for encoding ahead
	};

	/// The first position of `dataset` that has no outcome yet; past the end if none.
	std::size_t pendingPosition(DcmDataset const* dataset) const
	{
		auto const it = m_positions.find(dataset);
		if (it != m_positions.end())
			for (std::size_t const position : it->second)
				if (!outcomes[position].reported)
					return position;
		return m_datasets.size();
	}

	void waitFor(DcmDataset* dataset)
	{
		auto const it = m_encoding.find(dataset);
		if (it == m_encoding.end())
			return;
		it->second.wait();
		m_encoding.erase(it);
	}

	void encodeAhead(std::size_t position, T_ASC_PresentationContextID presentationContext)
	{
		waitFor(m_datasets[position]);
		if (shouldStopAfterCurrentSOPInstance())
			return;
		OFString abstractSyntax;
		OFString transferSyntax;
		findPresentationContext(presentationContext, abstractSyntax, transferSyntax);
		if (transferSyntax.empty())
			return;
		DcmXfer const network(transferSyntax.c_str());
		// Uncompressed datasets are written as they are: nothing to prepare.
		if (!network.isEncapsulated())
			return;
		E_TransferSyntax const target = network.getXfer();
		std::size_t const window = std::max(1u, std::thread::hardware_concurrency());
		ClassQueue& queue = *m_classOf[position];
		while (queue.next < queue.positions.size() && queue.positions[queue.next] <= position)
			++queue.next;
		for (; queue.next < queue.positions.size() && m_encoding.size() < window; ++queue.next)
		{
			DcmDataset* dataset = m_datasets[queue.positions[queue.next]];
			// The toolkit encodes only what was not read in the network's transfer syntax.
			if (dataset == m_datasets[position] || !m_started.insert(dataset).second ||
				dataset->getOriginalXfer() == target)
				continue;
			try
			{
				m_encoding.emplace(dataset, std::async(std::launch::async, [dataset, target] {
					dataset->chooseRepresentation(target, nullptr);
				}));
			}
			catch (std::exception const&)
			{
				// No thread to be had: the toolkit encodes the rest itself, as it always did.
				break;
			}
		}
	}

	std::vector<DcmDataset*> m_datasets;
	std::map<DcmDataset const*, std::vector<std::size_t>> m_positions;
	std::map<std::string, ClassQueue> m_byClass;
	std::vector<ClassQueue*> m_classOf; // by position
	std::set<DcmDataset const*> m_started; // every dataset ever encoded ahead
	std::map<DcmDataset*, std::future<void>> m_encoding; // those whose encoding was not waited for yet
};

/// Statuses by their class (the high nibble): 0xB... are warnings, the dataset was kept.
constexpr Uint16 kStatusClassMask = 0xF000;
constexpr Uint16 kWarningStatusClass = 0xB000;

} // namespace

std::mutex DicomPacsCommunication::m_moveRequestMutex;

DicomPacsCommunication::DicomPacsCommunication(DicomPacsConfiguration configuration)
	: m_configuration(std::move(configuration))
{
	dcmConnectionTimeout.set(m_configuration.connectionTimeout);
}

DicomPacsCommunication::~DicomPacsCommunication()
{
	// A running request still uses this object (its configuration, recorder and list): every thread is
	// joined before any member goes. The one thread that cannot be joined, that of a request whose own
	// callback destroys the client, is detached rather than ending the process.
	joinWorkers(true);
	std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
	for (auto& worker : m_workers)
		worker.thread.detach();
}

bool DicomPacsCommunication::sendEchoRequest()
{
	VEXALUMA_LOG(Log::Level::Trace, kChannel, "Sending echo to {}", m_configuration.toString(false));
	try
	{
		AdvancedDicomSCU scu(m_configuration);
		scu.addPresentationContext(UID_VerificationSOPClass, uncompressedTransferSyntaxes());
		checkThrow(scu.initNetwork(), "Could not initialize network for C-FIND request.");
		checkThrow(scu.negotiateAssociation(), "Could not negotiate association for C-FIND request.");
		checkThrow(scu.sendECHORequest(0), "Connection successful but server does not answer to C-ECHO.");
		return true;
	}
	catch (DicomException const& e)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.message() + " (" + e.what() + ")");
		return false;
	}
}

bool DicomPacsCommunication::sendStoreRequest(
	std::vector<DcmDataset*> const& datasets, int transferSyntax, std::atomic<bool>* abortFlag)
{
	VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-STORE of {} dataset(s) to {}", datasets.size(),
		m_configuration.toString(false));
	bool cancelled = false;
	std::vector<std::string> uids;
	std::vector<StoreSCU::Outcome> outcomes;
	try
	{
		StoreSCU scu(m_configuration);
		scu.setAbortFlag(abortFlag);
		scu.setDatasetConversionMode(OFTrue);
		std::vector<std::string> sopClasses;
		for (DcmDataset* dataset : datasets)
		{
			// The caller keeps the dataset: the toolkit must neither compact nor delete it after sending.
			checkThrow(scu.addDataset(
						   dataset, static_cast<E_TransferSyntax>(transferSyntax), DcmStorageSCU::HM_doNothing, OFTrue),
				"Could not add DICOM data set to transfer list.");
			OFString uid;
			dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
			uids.emplace_back(uid.c_str());
			OFString sopClass;
			dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
			sopClasses.emplace_back(sopClass.c_str());
		}
		scu.expect(datasets, sopClasses);
		// Every round sends at least one instance or marks it as not sendable, so there are never more
		// rounds than datasets; the bound only guards against a toolkit that leaves an instance pending.
		for (std::size_t round = 0; round <= datasets.size() && scu.addPresentationContexts().good(); ++round)
		{
			checkThrow(scu.initNetwork(), "Could not initialize network for C-STORE request.");
			checkThrow(scu.negotiateAssociation(), "Could not negotiate association for C-STORE request.");
			// A new association may start anywhere in the request: nothing is encoded ahead across its start.
			scu.waitForAll();
			checkThrow(scu.sendSOPInstances(), "Error while sending C-STORE request.");
			OFCondition released = scu.releaseAssociation();
			if (released.bad())
				VEXALUMA_LOG(Log::Level::Warning, kChannel, "Could not release association. ({})", released.text());
			if (abortFlag && abortFlag->load())
			{
				VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-STORE has been cancelled.");
				cancelled = true;
				break;
			}
		}
		scu.removeAllSOPInstances();
		outcomes = std::move(scu.outcomes);
	}
	catch (DicomException const& e)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.message() + " (" + e.what() + ")");
		return false;
	}

	// Success means every dataset reached the peer and the peer kept it.
	if (cancelled)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, "C-STORE has been cancelled.");
		return false;
	}
	std::size_t unsent = 0;
	std::size_t refused = 0;
	for (std::size_t i = 0; i < uids.size(); ++i)
	{
		StoreSCU::Outcome const& outcome = outcomes[i];
		if (!outcome.sent)
			++unsent;
		else if (outcome.status != STATUS_Success && (outcome.status & kStatusClassMask) != kWarningStatusClass)
		{
			++refused;
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("The peer refused the dataset {} with status {}.", uids[i], statusText(outcome.status)));
		}
	}
	if (unsent > 0)
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
			fmt::format("{} of {} dataset(s) could not be sent.", unsent, uids.size()));
	return unsent == 0 && refused == 0;
}

void DicomPacsCommunication::sendFindRequest(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	sendFindRequestImpl(model, query, std::move(callback), abortFlag);
}

void DicomPacsCommunication::sendMoveRequest(RetrieveInformationModel model, DcmDataset& query,
	ResultCallback callback, std::atomic<bool>* abortFlag, std::vector<std::string> const& listedInstances)
{
	moveInstances(model, query, std::move(callback), abortFlag, listedInstances);
}

void DicomPacsCommunication::sendFindRequestImpl(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-FIND to {}", m_configuration.toString(false));
	try
	{
		AdvancedDicomSCU scu(m_configuration);
		scu.setAbortFlag(abortFlag);
		if (callback)
		{
			auto const profile = m_configuration.anonymizationProfile;
			scu.setFindResponseCallback([callback, profile](QRResponse* response) {
				if (!response || !response->m_dataset)
					return;
				std::unique_ptr<DcmDataset> dataset(response->m_dataset);
				response->m_dataset = nullptr; // ours now: the toolkit must not free it
				Dicom::Utils::anonymize(*dataset, profile, false);
				callback(std::move(dataset));
			});
		}
		setUpAssociation(scu,
			{UID_FINDPatientRootQueryRetrieveInformationModel, UID_FINDStudyRootQueryRetrieveInformationModel,
				UID_FINDModalityWorklistInformationModel, UID_VerificationSOPClass});

		char const* syntax = nullptr;
		switch (model)
		{
			case PatientRootInformationModel:
				syntax = UID_FINDPatientRootQueryRetrieveInformationModel;
				break;
			case StudyRootInformationModel:
				syntax = UID_FINDStudyRootQueryRetrieveInformationModel;
				break;
			case ModalityWorklistInformationModel:
				syntax = UID_FINDModalityWorklistInformationModel;
				break;
			default:
				throw DicomException(fmt::format("Unsupported RetrieveInformationModel: {}", static_cast<int>(model)),
					EC_IllegalParameter);
		}
		T_ASC_PresentationContextID pc = findUncompressedPC(scu, syntax);
		if (pc == 0)
			throw DicomException(
				"There is no uncompressed presentation context for Study Root FIND", EC_IllegalParameter);
		checkThrow(scu.sendFINDRequest(pc, &query, nullptr), "Error while sending C-FIND request.");
		scu.setFindResponseCallback({});
	}
	catch (DicomException const& e)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.message() + " (" + e.what() + ")");
	}
}

void DicomPacsCommunication::sendMoveRequestImpl(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	moveInstances(model, query, std::move(callback), abortFlag, {});
}

void DicomPacsCommunication::moveInstances(RetrieveInformationModel model, DcmDataset& query,
	ResultCallback callback, std::atomic<bool>* abortFlag, std::vector<std::string> const& listedInstances)
{
	try
	{
		// Declared first so that it is released last, after the SCP and the SCU are gone.
		std::lock_guard<std::mutex> moveLock(m_moveRequestMutex);
		if (abortFlag && abortFlag->load())
			return;
		VEXALUMA_LOG(Log::Level::Debug, kChannel, "C-MOVE to {}", m_configuration.toString(true));

		AdvancedDicomSCU scu(m_configuration);
		scu.setAbortFlag(abortFlag);
		setUpAssociation(scu,
			{UID_MOVEPatientRootQueryRetrieveInformationModel, UID_MOVEStudyRootQueryRetrieveInformationModel,
				UID_VerificationSOPClass});

		char const* syntax = nullptr;
		switch (model)
		{
			case PatientRootInformationModel:
				syntax = UID_MOVEPatientRootQueryRetrieveInformationModel;
				break;
			case StudyRootInformationModel:
				syntax = UID_MOVEStudyRootQueryRetrieveInformationModel;
				break;
			case ModalityWorklistInformationModel:
				throw DicomException(
					"ModalityWorklistInformationModel cannot be used with a MOVE request", EC_IllegalParameter);
			default:
				throw DicomException(fmt::format("Unsupported RetrieveInformationModel: {}", static_cast<int>(model)),
					EC_IllegalParameter);
		}
		T_ASC_PresentationContextID pc = findUncompressedPC(scu, syntax);
		if (pc == 0)
			throw DicomException(
				"There is no uncompressed presentation context for Study Root FIND", EC_IllegalParameter);

		auto const profile = m_configuration.anonymizationProfile;
		std::atomic<std::size_t> arrived{0};
		AdvancedDicomSCP scp(m_configuration, [callback, profile, &arrived](std::unique_ptr<DcmDataset> dataset) {
			++arrived;
			if (!callback)
				return;
			Dicom::Utils::anonymize(*dataset, profile, false);
			callback(std::move(dataset));
		});
		scp.setAbortFlag(abortFlag);
		// The calling AE title proves nothing: instances that the query does not name are refused, whoever
		// sends them while the move runs.
		scp.setExpectedInstances(query);
		scp.setListedInstances(listedInstances);
		scp.setRefusalCallback([this](std::string const& reason) {
			registerError(Dicom::Error::GeneralNotice, Dicom::Error::Warning, reason);
		});
		if (!scp.isListening())
			throw DicomException(
				fmt::format("Could not listen on port {} for the retrieved datasets.", m_configuration.clientPort),
				EC_IllegalCall);

		OFList<RetrieveResponse*> responses;
		struct ResponseList
		{
			OFList<RetrieveResponse*>& list;
			~ResponseList()
			{
				for (auto* r : list)
					delete r;
			}
		} responseGuard{responses};
		checkThrow(scu.sendMOVERequest(pc, m_configuration.clientAe.c_str(), &query, &responses),
			"Unable to retrieve all studies.");
		// A PACS counts the instances we refused as failed sub-operations, and says so with a warning; those
		// failures are ours, and each has its record already.
		std::size_t const refused = scp.refusedInstances();
		auto const failuresAreOurs = [refused](RetrieveResponse const& response) {
			return response.m_status == STATUS_MOVE_Warning_SubOperationsCompleteOneOrMoreFailures &&
				response.m_numberOfFailedSubops <= refused;
		};
		RetrieveResponse const* final = nullptr;
		for (RetrieveResponse const* response : responses)
		{
			if (response->m_status != STATUS_Success && !DICOM_PENDING_STATUS(response->m_status) &&
				!failuresAreOurs(*response))
				registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format("The C-MOVE request responded with an error code of 0x{:x}", response->m_status));
			if (!DICOM_PENDING_STATUS(response->m_status))
				final = response;
		}
		if (abortFlag && abortFlag->load())
			return;
		// Success is the peer's word that it sent everything; it must also have arrived here.
		if (!final)
			throw DicomException("The C-MOVE ended without a final response.", DIMSE_BADMESSAGE);
		if (final->m_status == STATUS_Success || failuresAreOurs(*final))
		{
			std::size_t const sent = std::size_t(final->m_numberOfCompletedSubops) + final->m_numberOfWarningSubops;
			if (final->m_numberOfFailedSubops > refused)
				registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format(
						"The C-MOVE reported success with {} failed sub-operation(s).", final->m_numberOfFailedSubops));
			else if (sent > arrived.load())
				registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format("The PACS reported {} instance(s) sent, but {} arrived.", sent, arrived.load()));
		}
	}
	catch (DicomException const& e)
	{
		registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning, e.message() + " (" + e.what() + ")");
	}
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendFindRequestAsync(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	return startAsync(
		&DicomPacsCommunication::sendFindRequestImpl, model, query, std::move(callback), std::move(completion));
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::sendMoveRequestAsync(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	return startAsync(
		&DicomPacsCommunication::sendMoveRequestImpl, model, query, std::move(callback), std::move(completion));
}

DicomPacsCommunication::AsyncRequestInfo DicomPacsCommunication::startAsync(Body body, RetrieveInformationModel model,
	DcmDataset& query, ResultCallback callback, CompletionCallback completion)
{
	auto abortFlag = std::make_shared<std::atomic<bool>>(false);
	auto queryCopy = std::make_shared<DcmDataset>(query);
	auto ended = std::make_shared<std::promise<void>>();

	AsyncRequestInfo info;
	info.abortFlag = abortFlag;
	info.future = ended->get_future().share();

	auto work = [this, body, model, queryCopy, callback = std::move(callback), completion = std::move(completion),
					abortFlag, ended]() {
		std::exception_ptr failure;
		try
		{
			DcmDataset localQuery(*queryCopy);
			(this->*body)(model, localQuery, callback, abortFlag.get());
			if (completion)
				completion(abortFlag->load());
		}
		catch (...)
		{
			failure = std::current_exception();
		}
		{
			// The entry leaves the list however the work ended, an exception from a callback included.
			std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
			auto& list = m_asyncRequests;
			list.erase(std::remove_if(list.begin(), list.end(),
						   [&](AsyncRequestInfo const& r) { return r.abortFlag == abortFlag; }),
				list.end());
		}
		if (failure)
			ended->set_exception(failure);
		else
			ended->set_value();
	};

	std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
	// Listed before the work can end, so that the work always finds its entry to remove.
	m_asyncRequests.push_back(info);
	try
	{
		m_workers.push_back(Worker{std::thread(std::move(work)), info});
	}
	catch (...)
	{
		m_asyncRequests.pop_back();
		throw;
	}
	return info;
}

void DicomPacsCommunication::joinWorkers(bool all)
{
	std::vector<std::thread> ended;
	{
		std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
		auto const self = std::this_thread::get_id();
		for (auto it = m_workers.begin(); it != m_workers.end();)
		{
			bool const done = it->request.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
			if (it->thread.get_id() != self && (all || done))
			{
				ended.push_back(std::move(it->thread));
				it = m_workers.erase(it);
			}
			else
				++it;
		}
	}
	// Outside the lock: a worker that is still running takes it to leave the list.
	for (auto& thread : ended)
		thread.join();
}

void DicomPacsCommunication::abortAsyncRequests()
{
	std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
	for (auto& request : m_asyncRequests)
		request.abortFlag->store(true);
}

void DicomPacsCommunication::waitForAsyncRequests()
{
	std::vector<std::shared_future<void>> futures;
	{
		std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
		// A request's own callback may call this: it cannot wait for itself.
		std::shared_ptr<std::atomic<bool>> own;
		for (auto const& worker : m_workers)
			if (worker.thread.get_id() == std::this_thread::get_id())
				own = worker.request.abortFlag;
		for (auto const& request : m_asyncRequests)
			if (request.abortFlag != own)
				futures.push_back(request.future);
	}
	for (auto& future : futures)
		future.wait();
	joinWorkers(false);
}

} // namespace Vexaluma
