#include "Dicom/DicomPacsCommunication.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomServiceClasses.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/dul.h>

#include <fmt/format.h>

#include <map>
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
		connectionTimeout == o.connectionTimeout && anonymizationProfile == o.anonymizationProfile;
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

/// Keeps what the toolkit's storage SCU reports of each instance it has processed.
class StoreSCU : public AdvancedDicomSCU
{
public:
	using AdvancedDicomSCU::AdvancedDicomSCU;

	struct Outcome
	{
		bool sent = false;
		Uint16 status = 0;
	};
	std::map<std::string, Outcome> outcomes; // by SOP Instance UID

	void notifySOPInstanceSent(TransferEntry const& entry) override
	{
		AdvancedDicomSCU::notifySOPInstanceSent(entry);
		outcomes[entry.SOPInstanceUID.c_str()] = Outcome{entry.RequestSent == OFTrue, entry.ResponseStatusCode};
	}
};

} // namespace

std::mutex DicomPacsCommunication::m_moveRequestMutex;

DicomPacsCommunication::DicomPacsCommunication(DicomPacsConfiguration configuration)
	: m_configuration(std::move(configuration))
{
	dcmConnectionTimeout.set(m_configuration.connectionTimeout);
}

DicomPacsCommunication::~DicomPacsCommunication()
{
	// A running request still uses this object (its configuration, recorder and list).
	waitForAsyncRequests();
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
	std::map<std::string, StoreSCU::Outcome> outcomes;
	try
	{
		StoreSCU scu(m_configuration);
		scu.setAbortFlag(abortFlag);
		scu.setDatasetConversionMode(OFTrue);
		for (DcmDataset* dataset : datasets)
		{
			// The caller keeps the dataset: the toolkit must neither compact nor delete it after sending.
			checkThrow(scu.addDataset(
						   dataset, static_cast<E_TransferSyntax>(transferSyntax), DcmStorageSCU::HM_doNothing, OFTrue),
				"Could not add DICOM data set to transfer list.");
			OFString uid;
			dataset->findAndGetOFString(DCM_SOPInstanceUID, uid);
			uids.emplace_back(uid.c_str());
		}
		// Every round sends at least one instance or marks it as not sendable, so there are never more
		// rounds than datasets; the bound only guards against a toolkit that leaves an instance pending.
		for (std::size_t round = 0; round <= datasets.size() && scu.addPresentationContexts().good(); ++round)
		{
			checkThrow(scu.initNetwork(), "Could not initialize network for C-STORE request.");
			checkThrow(scu.negotiateAssociation(), "Could not negotiate association for C-STORE request.");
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
	for (auto const& uid : uids)
	{
		auto const it = outcomes.find(uid);
		if (it == outcomes.end() || !it->second.sent)
			++unsent;
		else if (it->second.status != 0x0000 && (it->second.status & 0xF000) != 0xB000)
		{
			++refused;
			registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
				fmt::format("The peer refused the dataset {} with status {}.", uid, statusText(it->second.status)));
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

void DicomPacsCommunication::sendMoveRequest(
	RetrieveInformationModel model, DcmDataset& query, ResultCallback callback, std::atomic<bool>* abortFlag)
{
	sendMoveRequestImpl(model, query, std::move(callback), abortFlag);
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
		AdvancedDicomSCP scp(m_configuration, [callback, profile](std::unique_ptr<DcmDataset> dataset) {
			if (!callback)
				return;
			Dicom::Utils::anonymize(*dataset, profile, false);
			callback(std::move(dataset));
		});
		scp.setAbortFlag(abortFlag);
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
		for (RetrieveResponse const* response : responses)
		{
			if (response->m_status != 0x0000 && response->m_status != 0xFF00)
				registerError(Dicom::Error::FailedPacsRequest, Dicom::Error::Warning,
					fmt::format("The C-MOVE request responded with an error code of 0x{:x}", response->m_status));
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

	auto work = [this, body, model, queryCopy, callback = std::move(callback), completion = std::move(completion),
					abortFlag]() {
		// The entry leaves the list however the work ends, an exception from a callback included.
		struct Unlist
		{
			DicomPacsCommunication* self;
			std::atomic<bool> const* flag;
			~Unlist()
			{
				std::lock_guard<std::mutex> lock(self->m_asyncRequestsMutex);
				auto& list = self->m_asyncRequests;
				for (auto it = list.begin(); it != list.end(); ++it)
					if (it->abortFlag.get() == flag)
					{
						list.erase(it);
						break;
					}
			}
		} unlist{this, abortFlag.get()};
		DcmDataset localQuery(*queryCopy);
		(this->*body)(model, localQuery, callback, abortFlag.get());
		if (completion)
			completion(abortFlag->load());
	};

	AsyncRequestInfo info;
	info.abortFlag = abortFlag;
	{
		// Listed before the work can end, so that the work always finds its entry to remove.
		std::lock_guard<std::mutex> lock(m_asyncRequestsMutex);
		info.future = std::async(std::launch::async, std::move(work)).share();
		m_asyncRequests.push_back(info);
	}
	return info;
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
		for (auto const& request : m_asyncRequests)
			futures.push_back(request.future);
	}
	for (auto& future : futures)
		future.wait();
}

} // namespace Vexaluma
