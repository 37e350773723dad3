#include "Dicom/DicomServiceClasses.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <QtCore/QDir>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* kChannel = "DICOM.PACS";

} // namespace

// ---- SCU --------------------------------------------------------------------------------------------------

AdvancedDicomSCU::AdvancedDicomSCU(DicomPacsConfiguration const& configuration)
{
	setAETitle(configuration.clientAe.c_str());
	setPeerAETitle(configuration.ae.c_str());
	setPeerHostName(configuration.hostname.c_str());
	setPeerPort(static_cast<Uint16>(configuration.port));
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setDIMSETimeout(static_cast<Uint32>(std::max<std::int32_t>(configuration.connectionTimeout, 0)));
	setACSETimeout(static_cast<Uint32>(std::max<std::int32_t>(configuration.connectionTimeout, 0)));
}

AdvancedDicomSCU::~AdvancedDicomSCU() = default;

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

OFCondition AdvancedDicomSCU::handleMOVEResponse(
	T_ASC_PresentationContextID presID, RetrieveResponse* response, OFBool& waitForNextResponse)
{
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

AdvancedDicomSCP::AdvancedDicomSCP(DicomPacsConfiguration const& configuration, DatasetCallback callback)
	: m_configuration(configuration)
	, m_datasetCallback(std::move(callback))
{
	Uint32 const timeout = static_cast<Uint32>(std::max<std::int32_t>(m_configuration.connectionTimeout, 1));
	setDIMSETimeout(timeout);
	setACSETimeout(timeout);
	setAETitle(m_configuration.clientAe.c_str());
	setPort(static_cast<Uint16>(m_configuration.clientPort));
	setMaxReceivePDULength(64000);
	if (loadAssociationCfgFile(m_configuration.clientConfiguration.c_str()).bad())
	{
		std::string const path = createDefaultAssociationConfigFile();
		loadAssociationCfgFile(path.c_str());
		// The toolkit keeps what it parsed: the file is not needed any more.
		std::remove(path.c_str());
	}
	// A peer that stops sending in the middle of an association must not hold the listener (and so the
	// destructor) forever: DIMSE reads time out. Waiting for connections times out every second so that
	// a stop is seen even when no wake-up connection gets through.
	setDIMSEBlockingMode(DIMSE_NONBLOCKING);
	setConnectionBlockingMode(DUL_NOBLOCK);
	setConnectionTimeout(1);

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

AdvancedDicomSCP::~AdvancedDicomSCP()
{
	m_stopRequested = true;
	if (!m_listener.valid())
		return;
	// Wake the listener with a loopback connection; it also notices the stop on its own within a second
	// when no association is open. The wait is bounded by the time an association may stay silent.
	auto const deadline = std::chrono::steady_clock::now() +
		std::chrono::seconds(std::max<std::int32_t>(m_configuration.connectionTimeout, 1) * 2 + 5);
	bool woken = false;
	while (m_listener.wait_for(std::chrono::seconds(woken ? 1 : 0)) != std::future_status::ready)
	{
		if (std::chrono::steady_clock::now() > deadline)
		{
			VEXALUMA_LOG(Log::Level::Error, kChannel, "The storage SCP on port {} did not stop in time.",
				m_configuration.clientPort);
			break;
		}
		woken = true;
		int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			continue;
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_port = htons(static_cast<Uint16>(m_configuration.clientPort));
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
			::send(fd, "END", 4, MSG_NOSIGNAL);
		else
			VEXALUMA_LOG(Log::Level::Trace, kChannel,
				"Unknown exception occures while waiting for Dicom SCP server to terminate.\n{}", std::strerror(errno));
		::close(fd);
	}
	// If the listener did not end, the future's destructor still waits for it: the object cannot go away
	// under a running listener. That happens only with a peer that keeps an association busy.
}

OFBool AdvancedDicomSCP::stopAfterCurrentAssociation()
{
	return (m_stopRequested.load() || (m_abortFlag && m_abortFlag->load())) ? OFTrue : OFFalse;
}

OFBool AdvancedDicomSCP::stopAfterConnectionTimeout()
{
	return stopAfterCurrentAssociation();
}

OFBool AdvancedDicomSCP::checkCalledAETitleAccepted(OFString const& calledAE)
{
	return calledAE == OFString(m_configuration.clientAe.c_str()) ? OFTrue : OFFalse;
}

OFBool AdvancedDicomSCP::checkCallingAETitleAccepted(OFString const& callingAE)
{
	// Only the PACS we asked for the instances may deliver them.
	return callingAE == OFString(m_configuration.ae.c_str()) ? OFTrue : OFFalse;
}

OFCondition AdvancedDicomSCP::handleIncomingCommand(
	T_DIMSE_Message* incomingMsg, DcmPresentationContextInfo const& presInfo)
{
	if (stopAfterCurrentAssociation())
		return DUL_PEERABORTEDASSOCIATION;
	if (incomingMsg->CommandField != DIMSE_C_STORE_RQ)
		return DcmSCP::handleIncomingCommand(incomingMsg, presInfo);

	T_DIMSE_C_StoreRQ request = incomingMsg->msg.CStoreRQ;
	T_ASC_PresentationContextID presId = presInfo.presentationContextID;
	DcmDataset* received = nullptr;
	if (receiveDIMSEDataset(&presId, &received).bad())
	{
		delete received;
		return EC_Normal;
	}
	if (!received)
	{
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "No data received");
		return EC_Normal;
	}
	std::unique_ptr<DcmDataset> dataset(received);
	if (m_datasetCallback)
		m_datasetCallback(std::move(dataset));
	dataset.reset();
	if (sendSTOREResponse(presId, request, STATUS_Success).good())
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
				"EnhancedXRFImageStorage", "MRImageStorage", "MultiframeGrayscaleByteSecondaryCaptureImageStorage",
				"MultiframeGrayscaleWordSecondaryCaptureImageStorage",
				"MultiframeSingleBitSecondaryCaptureImageStorage", "MultiframeTrueColorSecondaryCaptureImageStorage",
				"NuclearMedicineImageStorage", "OphthalmicPhotography16BitImageStorage",
				"OphthalmicPhotography8BitImageStorage", "OphthalmicTomographyImageStorage",
				"PositronEmissionTomographyImageStorage", "RTImageStorage", "SecondaryCaptureImageStorage",
				"UltrasoundImageStorage", "UltrasoundMultiframeImageStorage", "VideoEndoscopicImageStorage",
				"VideoMicroscopicImageStorage", "VideoPhotographicImageStorage", "VLEndoscopicImageStorage",
				"VLMicroscopicImageStorage", "VLPhotographicImageStorage", "VLSlideCoordinatesMicroscopicImageStorage",
				"VLWholeSlideMicroscopyImageStorage", "XRay3DAngiographicImageStorage",
				"XRay3DCraniofacialImageStorage", "XRayAngiographicImageStorage", "XRayRadiofluoroscopicImageStorage"}},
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

/// A folder under the temporary folder that only this user can write: "Vexaluma-<uid>" when it is ours
/// (a real folder, owned by us, mode 0700), else a fresh one made with mkdtemp.
std::string privateTemporaryFolder(std::string const& temp)
{
	std::string folder = temp + "/Vexaluma-" + std::to_string(::geteuid());
	::mkdir(folder.c_str(), 0700);
	struct stat st
	{};
	if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
		(st.st_mode & 0077) == 0)
		return folder;
	std::string pattern = temp + "/Vexaluma-XXXXXX";
	if (::mkdtemp(pattern.data()))
		return pattern;
	return folder;
}

} // namespace

std::string AdvancedDicomSCP::createDefaultAssociationConfigFile() const
{
	std::string const temp = QDir::tempPath().toStdString();
	std::string folder = temp.empty() ? std::string() : privateTemporaryFolder(temp) + "/";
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
