#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* LogChannel = "DICOM";

struct TableEntry
{
	std::uint16_t group;
	std::uint16_t element;
	char const* action;
};

// Sorted by tag; the comment names the attribute's dictionary keyword.
constexpr TableEntry basicProfileEntries[] = {
	{0x0000, 0x1000, "X"}, // AffectedSOPInstanceUID
	{0x0000, 0x1001, "U"}, // RequestedSOPInstanceUID
	{0x0002, 0x0003, "U"}, // MediaStorageSOPInstanceUID
	{0x0004, 0x1511, "U"}, // ReferencedSOPInstanceUIDInFile
	{0x0008, 0x0014, "U"}, // InstanceCreatorUID
	{0x0008, 0x0015, "X"}, // InstanceCoercionDateTime
	{0x0008, 0x0018, "U"}, // SOPInstanceUID
	{0x0008, 0x0020, "Z"}, // StudyDate
	{0x0008, 0x0021, "X/D"}, // SeriesDate
	{0x0008, 0x0022, "X/Z"}, // AcquisitionDate
	{0x0008, 0x0023, "Z/D"}, // ContentDate
	{0x0008, 0x0024, "X"}, // OverlayDate
	{0x0008, 0x0025, "X"}, // CurveDate
	{0x0008, 0x002A, "X/D"}, // AcquisitionDateTime
	{0x0008, 0x0030, "Z"}, // StudyTime
	{0x0008, 0x0031, "X/D"}, // SeriesTime
	{0x0008, 0x0032, "X/Z"}, // AcquisitionTime
	{0x0008, 0x0033, "Z/D"}, // ContentTime
	{0x0008, 0x0034, "X"}, // OverlayTime
	{0x0008, 0x0035, "X"}, // CurveTime
	{0x0008, 0x0050, "Z"}, // AccessionNumber
	{0x0008, 0x0058, "U"}, // FailedSOPInstanceUIDList
	{0x0008, 0x0080, "X/Z/D"}, // InstitutionName
	{0x0008, 0x0081, "X"}, // InstitutionAddress
	{0x0008, 0x0082, "X/Z/D"}, // InstitutionCodeSequence
	{0x0008, 0x0090, "Z"}, // ReferringPhysicianName
	{0x0008, 0x0092, "X"}, // ReferringPhysicianAddress
	{0x0008, 0x0094, "X"}, // ReferringPhysicianTelephoneNumbers
	{0x0008, 0x0096, "X"}, // ReferringPhysicianIdentificationSequence
	{0x0008, 0x009C, "Z"}, // ConsultingPhysicianName
	{0x0008, 0x009D, "X"}, // ConsultingPhysicianIdentificationSequence
	{0x0008, 0x010D, "U"}, // ContextGroupExtensionCreatorUID
	{0x0008, 0x0201, "X"}, // TimezoneOffsetFromUTC
	{0x0008, 0x1010, "X/Z/D"}, // StationName
	{0x0008, 0x1030, "X"}, // StudyDescription
	{0x0008, 0x103E, "X"}, // SeriesDescription
	{0x0008, 0x1040, "X"}, // InstitutionalDepartmentName
	{0x0008, 0x1048, "X"}, // PhysiciansOfRecord
	{0x0008, 0x1049, "X"}, // PhysiciansOfRecordIdentificationSequence
	{0x0008, 0x1050, "X"}, // PerformingPhysicianName
	{0x0008, 0x1052, "X"}, // PerformingPhysicianIdentificationSequence
	{0x0008, 0x1060, "X"}, // NameOfPhysiciansReadingStudy
	{0x0008, 0x1062, "X"}, // PhysiciansReadingStudyIdentificationSequence
	{0x0008, 0x1070, "X/Z/D"}, // OperatorsName
	{0x0008, 0x1072, "X/D"}, // OperatorIdentificationSequence
	{0x0008, 0x1080, "X"}, // AdmittingDiagnosesDescription
	{0x0008, 0x1084, "X"}, // AdmittingDiagnosesCodeSequence
	{0x0008, 0x1110, "X/Z"}, // ReferencedStudySequence
	{0x0008, 0x1111, "X/Z/D"}, // ReferencedPerformedProcedureStepSequence
	{0x0008, 0x1120, "X"}, // ReferencedPatientSequence
	{0x0008, 0x1140, "X/Z/U*"}, // ReferencedImageSequence
	{0x0008, 0x1155, "U"}, // ReferencedSOPInstanceUID
	{0x0008, 0x1195, "U"}, // TransactionUID
	{0x0008, 0x2111, "X"}, // DerivationDescription
	{0x0008, 0x2112, "X/Z/U*"}, // SourceImageSequence
	{0x0008, 0x3010, "U"}, // IrradiationEventUID
	{0x0008, 0x4000, "X"}, // IdentifyingComments
	{0x0008, 0x9123, "U"}, // CreatorVersionUID
	{0x0010, 0x0010, "Z"}, // PatientName
	{0x0010, 0x0020, "Z"}, // PatientID
	{0x0010, 0x0021, "X"}, // IssuerOfPatientID
	{0x0010, 0x0030, "Z"}, // PatientBirthDate
	{0x0010, 0x0032, "X"}, // PatientBirthTime
	{0x0010, 0x0040, "Z"}, // PatientSex
	{0x0010, 0x0050, "X"}, // PatientInsurancePlanCodeSequence
	{0x0010, 0x0101, "X"}, // PatientPrimaryLanguageCodeSequence
	{0x0010, 0x0102, "X"}, // PatientPrimaryLanguageModifierCodeSequence
	{0x0010, 0x1000, "X"}, // OtherPatientIDs
	{0x0010, 0x1001, "X"}, // OtherPatientNames
	{0x0010, 0x1002, "X"}, // OtherPatientIDsSequence
	{0x0010, 0x1005, "X"}, // PatientBirthName
	{0x0010, 0x1010, "X"}, // PatientAge
	{0x0010, 0x1020, "X"}, // PatientSize
	{0x0010, 0x1030, "X"}, // PatientWeight
	{0x0010, 0x1040, "X"}, // PatientAddress
	{0x0010, 0x1050, "X"}, // InsurancePlanIdentification
	{0x0010, 0x1060, "X"}, // PatientMotherBirthName
	{0x0010, 0x1080, "X"}, // MilitaryRank
	{0x0010, 0x1081, "X"}, // BranchOfService
	{0x0010, 0x1090, "X"}, // MedicalRecordLocator
	{0x0010, 0x1100, "X"}, // ReferencedPatientPhotoSequence
	{0x0010, 0x2000, "X"}, // MedicalAlerts
	{0x0010, 0x2110, "X"}, // Allergies
	{0x0010, 0x2150, "X"}, // CountryOfResidence
	{0x0010, 0x2152, "X"}, // RegionOfResidence
	{0x0010, 0x2154, "X"}, // PatientTelephoneNumbers
	{0x0010, 0x2155, "X"}, // PatientTelecomInformation
	{0x0010, 0x2160, "X"}, // EthnicGroup
	{0x0010, 0x2180, "X"}, // Occupation
	{0x0010, 0x21A0, "X"}, // SmokingStatus
	{0x0010, 0x21B0, "X"}, // AdditionalPatientHistory
	{0x0010, 0x21C0, "X"}, // PregnancyStatus
	{0x0010, 0x21D0, "X"}, // LastMenstrualDate
	{0x0010, 0x21F0, "X"}, // PatientReligiousPreference
	{0x0010, 0x2203, "X/Z"}, // PatientSexNeutered
	{0x0010, 0x2297, "X"}, // ResponsiblePerson
	{0x0010, 0x2299, "X"}, // ResponsibleOrganization
	{0x0010, 0x4000, "X"}, // PatientComments
	{0x0018, 0x0010, "Z/D"}, // ContrastBolusAgent
	{0x0018, 0x1000, "X/Z/D"}, // DeviceSerialNumber
	{0x0018, 0x1002, "U"}, // DeviceUID
	{0x0018, 0x1004, "X"}, // PlateID
	{0x0018, 0x1005, "X"}, // GeneratorID
	{0x0018, 0x1007, "X"}, // CassetteID
	{0x0018, 0x1008, "X"}, // GantryID
	{0x0018, 0x1030, "X/D"}, // ProtocolName
	{0x0018, 0x1400, "X/D"}, // AcquisitionDeviceProcessingDescription
	{0x0018, 0x2042, "U"}, // TargetUID
	{0x0018, 0x4000, "X"}, // AcquisitionComments
	{0x0018, 0x700A, "X/D"}, // DetectorID
	{0x0018, 0x9424, "X"}, // AcquisitionProtocolDescription
	{0x0018, 0x9516, "X/D"}, // StartAcquisitionDateTime
	{0x0018, 0x9517, "X/D"}, // EndAcquisitionDateTime
	{0x0018, 0xA003, "X"}, // ContributionDescription
	{0x0020, 0x000D, "U"}, // StudyInstanceUID
	{0x0020, 0x000E, "U"}, // SeriesInstanceUID
	{0x0020, 0x0010, "Z"}, // StudyID
	{0x0020, 0x0052, "U"}, // FrameOfReferenceUID
	{0x0020, 0x0200, "U"}, // SynchronizationFrameOfReferenceUID
	{0x0020, 0x3401, "X"}, // ModifyingDeviceID
	{0x0020, 0x3404, "X"}, // ModifyingDeviceManufacturer
	{0x0020, 0x3406, "X"}, // ModifiedImageDescription
	{0x0020, 0x4000, "X"}, // ImageComments
	{0x0020, 0x9158, "X"}, // FrameComments
	{0x0020, 0x9161, "U"}, // ConcatenationUID
	{0x0020, 0x9164, "U"}, // DimensionOrganizationUID
	{0x0028, 0x1199, "U"}, // PaletteColorLookupTableUID
	{0x0028, 0x1214, "U"}, // LargePaletteColorLookupTableUID
	{0x0028, 0x4000, "X"}, // ImagePresentationComments
	{0x0032, 0x0012, "X"}, // StudyIDIssuer
	{0x0032, 0x1020, "X"}, // ScheduledStudyLocation
	{0x0032, 0x1021, "X"}, // ScheduledStudyLocationAETitle
	{0x0032, 0x1030, "X"}, // ReasonForStudy
	{0x0032, 0x1032, "X"}, // RequestingPhysician
	{0x0032, 0x1033, "X"}, // RequestingService
	{0x0032, 0x1060, "X/Z"}, // RequestedProcedureDescription
	{0x0032, 0x1070, "X"}, // RequestedContrastAgent
	{0x0032, 0x4000, "X"}, // StudyComments
	{0x0038, 0x0004, "X"}, // ReferencedPatientAliasSequence
	{0x0038, 0x0010, "X"}, // AdmissionID
	{0x0038, 0x0011, "X"}, // IssuerOfAdmissionID
	{0x0038, 0x001E, "X"}, // ScheduledPatientInstitutionResidence
	{0x0038, 0x0020, "X"}, // AdmittingDate
	{0x0038, 0x0021, "X"}, // AdmittingTime
	{0x0038, 0x0040, "X"}, // DischargeDiagnosisDescription
	{0x0038, 0x0050, "X"}, // SpecialNeeds
	{0x0038, 0x0060, "X"}, // ServiceEpisodeID
	{0x0038, 0x0061, "X"}, // IssuerOfServiceEpisodeID
	{0x0038, 0x0062, "X"}, // ServiceEpisodeDescription
	{0x0038, 0x0300, "X"}, // CurrentPatientLocation
	{0x0038, 0x0400, "X"}, // PatientInstitutionResidence
	{0x0038, 0x0500, "X"}, // PatientState
	{0x0038, 0x4000, "X"}, // VisitComments
	{0x0040, 0x0001, "X"}, // ScheduledStationAETitle
	{0x0040, 0x0002, "X"}, // ScheduledProcedureStepStartDate
	{0x0040, 0x0003, "X"}, // ScheduledProcedureStepStartTime
	{0x0040, 0x0004, "X"}, // ScheduledProcedureStepEndDate
	{0x0040, 0x0005, "X"}, // ScheduledProcedureStepEndTime
	{0x0040, 0x0006, "X"}, // ScheduledPerformingPhysicianName
	{0x0040, 0x0007, "X"}, // ScheduledProcedureStepDescription
	{0x0040, 0x000B, "X"}, // ScheduledPerformingPhysicianIdentificationSequence
	{0x0040, 0x0010, "X"}, // ScheduledStationName
	{0x0040, 0x0011, "X"}, // ScheduledProcedureStepLocation
	{0x0040, 0x0012, "X"}, // PreMedication
	{0x0040, 0x0241, "X"}, // PerformedStationAETitle
	{0x0040, 0x0242, "X"}, // PerformedStationName
	{0x0040, 0x0243, "X"}, // PerformedLocation
	{0x0040, 0x0244, "X"}, // PerformedProcedureStepStartDate
	{0x0040, 0x0245, "X"}, // PerformedProcedureStepStartTime
	{0x0040, 0x0250, "X"}, // PerformedProcedureStepEndDate
	{0x0040, 0x0251, "X"}, // PerformedProcedureStepEndTime
	{0x0040, 0x0253, "X"}, // PerformedProcedureStepID
	{0x0040, 0x0254, "X"}, // PerformedProcedureStepDescription
	{0x0040, 0x0275, "X"}, // RequestAttributesSequence
	{0x0040, 0x0280, "X"}, // CommentsOnThePerformedProcedureStep
	{0x0040, 0x0555, "X"}, // AcquisitionContextSequence
	{0x0040, 0x1001, "X"}, // RequestedProcedureID
	{0x0040, 0x1004, "X"}, // PatientTransportArrangements
	{0x0040, 0x1005, "X"}, // RequestedProcedureLocation
	{0x0040, 0x1010, "X"}, // NamesOfIntendedRecipientsOfResults
	{0x0040, 0x1011, "X"}, // IntendedRecipientsOfResultsIdentificationSequence
	{0x0040, 0x1101, "D"}, // PersonIdentificationCodeSequence
	{0x0040, 0x1102, "X"}, // PersonAddress
	{0x0040, 0x1103, "X"}, // PersonTelephoneNumbers
	{0x0040, 0x1104, "X"}, // PersonTelecomInformation
	{0x0040, 0x1400, "X"}, // RequestedProcedureComments
	{0x0040, 0x2001, "X"}, // ReasonForTheImagingServiceRequest
	{0x0040, 0x2008, "X"}, // OrderEnteredBy
	{0x0040, 0x2009, "X"}, // OrderEntererLocation
	{0x0040, 0x2010, "X"}, // OrderCallbackPhoneNumber
	{0x0040, 0x2011, "X"}, // OrderCallbackTelecomInformation
	{0x0040, 0x2016, "Z"}, // PlacerOrderNumberImagingServiceRequest
	{0x0040, 0x2017, "Z"}, // FillerOrderNumberImagingServiceRequest
	{0x0040, 0x2400, "X"}, // ImagingServiceRequestComments
	{0x0040, 0x3001, "X"}, // ConfidentialityConstraintOnPatientDataDescription
	{0x0040, 0x4005, "X"}, // ScheduledProcedureStepStartDateTime
	{0x0040, 0x4010, "X"}, // ScheduledProcedureStepModificationDateTime
	{0x0040, 0x4011, "X"}, // ExpectedCompletionDateTime
	{0x0040, 0x4023, "U"}, // ReferencedGeneralPurposeScheduledProcedureStepTransactionUID
	{0x0040, 0x4025, "X"}, // ScheduledStationNameCodeSequence
	{0x0040, 0x4027, "X"}, // ScheduledStationGeographicLocationCodeSequence
	{0x0040, 0x4028, "X"}, // PerformedStationNameCodeSequence
	{0x0040, 0x4030, "X"}, // PerformedStationGeographicLocationCodeSequence
	{0x0040, 0x4034, "X"}, // ScheduledHumanPerformersSequence
	{0x0040, 0x4035, "X"}, // ActualHumanPerformersSequence
	{0x0040, 0x4036, "X"}, // HumanPerformerOrganization
	{0x0040, 0x4037, "X"}, // HumanPerformerName
	{0x0040, 0x4050, "X"}, // PerformedProcedureStepStartDateTime
	{0x0040, 0x4051, "X"}, // PerformedProcedureStepEndDateTime
	{0x0040, 0x4052, "X"}, // ProcedureStepCancellationDateTime
	{0x0040, 0xA027, "X"}, // VerifyingOrganization
	{0x0040, 0xA073, "D"}, // VerifyingObserverSequence
	{0x0040, 0xA075, "D"}, // VerifyingObserverName
	{0x0040, 0xA078, "X"}, // AuthorObserverSequence
	{0x0040, 0xA07A, "X"}, // ParticipantSequence
	{0x0040, 0xA07C, "X"}, // CustodialOrganizationSequence
	{0x0040, 0xA088, "Z"}, // VerifyingObserverIdentificationCodeSequence
	{0x0040, 0xA123, "D"}, // PersonName
	{0x0040, 0xA124, "U"}, // UID
	{0x0040, 0xA171, "U"}, // ObservationUID
	{0x0040, 0xA172, "U"}, // ReferencedObservationUIDTrial
	{0x0040, 0xA192, "X"}, // ObservationDateTrial
	{0x0040, 0xA193, "X"}, // ObservationTimeTrial
	{0x0040, 0xA307, "X"}, // CurrentObserverTrial
	{0x0040, 0xA352, "X"}, // VerbalSourceTrial
	{0x0040, 0xA353, "X"}, // AddressTrial
	{0x0040, 0xA354, "X"}, // TelephoneNumberTrial
	{0x0040, 0xA358, "X"}, // VerbalSourceIdentifierCodeSequenceTrial
	{0x0040, 0xA402, "U"}, // ObservationSubjectUIDTrial
	{0x0040, 0xA730, "X"}, // ContentSequence
	{0x0040, 0xDB0C, "U"}, // TemplateExtensionOrganizationUID
	{0x0040, 0xDB0D, "U"}, // TemplateExtensionCreatorUID
	{0x0062, 0x0021, "U"}, // TrackingUID
	{0x0070, 0x0001, "D"}, // GraphicAnnotationSequence
	{0x0070, 0x0084, "Z"}, // ContentCreatorName
	{0x0070, 0x0086, "X"}, // ContentCreatorIdentificationCodeSequence
	{0x0070, 0x031A, "U"}, // FiducialUID
	{0x0070, 0x1101, "U"}, // PresentationDisplayCollectionUID
	{0x0070, 0x1102, "U"}, // PresentationSequenceCollectionUID
	{0x0088, 0x0140, "U"}, // StorageMediaFileSetUID
	{0x0088, 0x0200, "X"}, // IconImageSequence
	{0x0088, 0x0904, "X"}, // TopicTitle
	{0x0088, 0x0906, "X"}, // TopicSubject
	{0x0088, 0x0910, "X"}, // TopicAuthor
	{0x0088, 0x0912, "X"}, // TopicKeywords
	{0x0400, 0x0100, "X"}, // DigitalSignatureUID
	{0x0400, 0x0402, "X"}, // ReferencedDigitalSignatureSequence
	{0x0400, 0x0403, "X"}, // ReferencedSOPInstanceMACSequence
	{0x0400, 0x0404, "X"}, // MAC
	{0x0400, 0x0550, "X"}, // ModifiedAttributesSequence
	{0x0400, 0x0561, "X"}, // OriginalAttributesSequence
	{0x2030, 0x0020, "X"}, // TextString
	{0x3006, 0x0024, "U"}, // ReferencedFrameOfReferenceUID
	{0x3006, 0x00C2, "U"}, // RelatedFrameOfReferenceUID
	{0x3008, 0x0105, "X"}, // SourceSerialNumber
	{0x300A, 0x0013, "U"}, // DoseReferenceUID
	{0x300C, 0x0113, "X"}, // ReasonForOmissionDescription
	{0x300E, 0x0008, "X/Z"}, // ReviewerName
	{0x4000, 0x0010, "X"}, // Arbitrary
	{0x4000, 0x4000, "X"}, // TextComments
	{0x4008, 0x0042, "X"}, // ResultsIDIssuer
	{0x4008, 0x0102, "X"}, // InterpretationRecorder
	{0x4008, 0x010A, "X"}, // InterpretationTranscriber
	{0x4008, 0x010B, "X"}, // InterpretationText
	{0x4008, 0x010C, "X"}, // InterpretationAuthor
	{0x4008, 0x0111, "X"}, // InterpretationApproverSequence
	{0x4008, 0x0114, "X"}, // PhysicianApprovingInterpretation
	{0x4008, 0x0115, "X"}, // InterpretationDiagnosisDescription
	{0x4008, 0x0118, "X"}, // ResultsDistributionListSequence
	{0x4008, 0x0119, "X"}, // DistributionName
	{0x4008, 0x011A, "X"}, // DistributionAddress
	{0x4008, 0x0202, "X"}, // InterpretationIDIssuer
	{0x4008, 0x0300, "X"}, // Impressions
	{0x4008, 0x4000, "X"}, // ResultsComments
	{0xFFFA, 0xFFFA, "X"}, // DigitalSignaturesSequence
	{0xFFFC, 0xFFFC, "X"}, // DataSetTrailingPadding
};

// The table as the standard's current edition lists it; Strict adds every entry the basic table above lacks.
constexpr TableEntry currentStandardEntries[] = {
#include "Dicom/DicomConfidentialityTable.inc"
};

// Attributes of repeating groups are listed under the first group of their range, as the standard lists them
// (60xx): an overlay in group 6002 is looked up as 6000.
constexpr std::uint16_t overlayGroups = 0x6000;

bool isOverlayGroup(std::uint16_t group)
{
	return group >= overlayGroups && group <= 0x60FF && (group & 1u) == 0;
}

// Replacement UIDs and patient numbers live for the whole process and are shared by every thread; they are
// created on first use and never destroyed, since datasets may still be treated from static destructors.
struct UidMapping
{
	std::mutex mutex;
	std::unordered_map<std::string, std::string> replacements;
	// Every replacement handed out, and every UID generated for a dataset written under a profile that replaces
	// UIDs: a UID that is one of them has been treated already.
	std::unordered_set<std::string> issued;
};

struct PatientNumbers
{
	std::mutex mutex;
	std::unordered_map<std::string, int> numbers;
	int counter = 0;
};

// The profile's own UIDs (replacements and dummies) are made here rather than by the writers' generator, which
// notes what it makes in the mapping and would wait on the lock held while a replacement is made.
std::string freshUid()
{
	char buffer[128] = {};
	dcmGenerateUniqueIdentifier(buffer, Utils::instanceUidRoot);
	return buffer;
}

UidMapping& uidMapping()
{
	static UidMapping* m = new UidMapping();
	return *m;
}

PatientNumbers& patientNumbers()
{
	static PatientNumbers* p = new PatientNumbers();
	return *p;
}

bool isRemoval(std::string const& action)
{
	return action == "X" || action == "X/D";
}

// Removal unless an empty value is needed for the object to stay valid: without knowing the object's
// modules, the attribute is emptied (a sequence loses its items), which is valid for Type 2 and 3 alike.
bool isRemovalOrEmpty(std::string const& action)
{
	return action == "X/Z" || action == "X/Z/D" || action == "X/Z/U*";
}

bool isDummy(std::string const& action)
{
	return action == "D" || action == "Z" || action == "Z/D";
}

// Odd groups below 0x0009 are not valid private groups, but they are not standard ones either: they
// go with the private attributes.
bool isPrivateGroup(std::uint16_t group)
{
	return (group & 1u) != 0;
}

bool isCurveGroup(std::uint16_t group)
{
	return group >= 0x5000 && group <= 0x50FF;
}

// The Encrypted Attributes Sequence seals original values for whoever holds the key: a pseudonymised dataset
// that passed it on would pass the identities on with it.
bool isSealedOriginals(DcmTag const& tag)
{
	return tag.getGroup() == 0x0400 && tag.getElement() == 0x0500;
}

// Unlisted attributes inside a sequence that is replaced by a dummy get their dummy when they hold text that
// can identify someone; coded values (CS), numbers, binary data and UIDs keep theirs.
bool isIdentifyingTextVr(DcmEVR vr)
{
	switch (vr)
	{
		case EVR_AS:
		case EVR_DA:
		case EVR_DT:
		case EVR_LO:
		case EVR_LT:
		case EVR_PN:
		case EVR_SH:
		case EVR_ST:
		case EVR_TM:
		case EVR_UC:
		case EVR_UT:
		case EVR_UN:
			return true;
		default:
			return false;
	}
}

std::string firstValue(DcmElement& element)
{
	OFString value;
	if (element.getLength() == 0 || element.getOFString(value, 0, OFTrue).bad())
		return {};
	return std::string(value.c_str());
}

// The De-identification Method value of this process: the common text and a token of this run. Pseudonyms
// of an earlier run may use numbers that this run gives to other patients, so only this run's are kept.
std::string const& pseudonymMethodValue()
{
	static std::string const value = [] {
		std::random_device random;
		std::uint64_t const token = (std::uint64_t(random()) << 32) ^ random();
		return fmt::format("{} {:016x}", Utils::pseudonymMethodText, token);
	}();
	return value;
}

bool isPseudonymName(std::string const& name, std::string const& id)
{
	if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
		return false;
	return name == "Patient " + id + "^^^^";
}

class Walker
{
public:
	Walker(DcmDataset& dataset, AnonymizationTable const& profile, bool keepPrivate)
		: m_dataset(dataset)
		, m_profile(profile)
		, m_keepPrivate(keepPrivate)
	{
		// The top-level Patient ID is read once, before anything changes: every Patient's Name and Patient
		// ID of the dataset, nested ones included, get the number of the original ID.
		DcmElement* id = nullptr;
		if (dataset.findAndGetElement(DCM_PatientID, id, OFFalse).good() && id)
		{
			std::string const idValue = firstValue(*id);
			OFString name;
			dataset.findAndGetOFString(DCM_PatientName, name);
			if (carriesPseudonymMethod() && isPseudonymName(name.c_str(), idValue))
				m_keptPseudonym = idValue;
			else
				m_patientId = idValue;
		}
	}

	/// Keeps in `originals` a copy of each attribute of the dataset as it was before the walk changed it or
	/// anything in it.
	void keepOriginalsIn(DcmDataset* originals) { m_originals = originals; }
	/// Whether every original could be kept.
	bool originalsWhole() const { return m_originalsWhole; }

	void run()
	{
		// Marking the dataset rewrites these two.
		if (m_originals)
			for (DcmTagKey const& key : {DCM_PatientIdentityRemoved, DCM_DeidentificationMethod})
				if (DcmElement* element = nullptr; m_dataset.findAndGetElement(key, element, OFFalse).good() && element)
					keepOriginal(*element);
		walk(m_dataset, false);
		if (m_numbered || m_keptPseudonym)
			markPseudonymised();
	}

private:
	bool carriesPseudonymMethod()
	{
		std::vector<std::string> const methods = Utils::findAndGetValues(m_dataset, DCM_DeidentificationMethod);
		return std::find(methods.begin(), methods.end(), pseudonymMethodValue()) != methods.end();
	}

	void markPseudonymised()
	{
		m_dataset.putAndInsertString(DCM_PatientIdentityRemoved, "YES");
		if (carriesPseudonymMethod())
			return;
		OFString existing;
		Utils::findAndGetValuesText(m_dataset, DCM_DeidentificationMethod, existing);
		std::string value = existing.c_str();
		value += value.empty() ? "" : "\\";
		value += pseudonymMethodValue();
		m_dataset.putAndInsertString(DCM_DeidentificationMethod, value.c_str());
	}

	// The action for the element: empty where none applies.
	std::string actionOf(DcmElement& element, bool insideDummySequence) const
	{
		DcmTag const& tag = element.getTag();
		if (std::string const* listed = listedAction(tag))
			return *listed;
		if ((isPrivateGroup(tag.getGroup()) && !m_keepPrivate) || isCurveGroup(tag.getGroup()) ||
			isSealedOriginals(tag))
			return "X";
		if (insideDummySequence && isIdentifyingTextVr(element.ident()))
			return "D";
		return {};
	}

	// Whether the walk changes the element or anything in it.
	bool changes(DcmElement& element, bool insideDummySequence) const
	{
		std::string const action = actionOf(element, insideDummySequence);
		if (!action.empty() && action != "K")
			return true;
		if (element.ident() != EVR_SQ)
			return false;
		for (DcmItem* child : itemsOf(static_cast<DcmSequenceOfItems&>(element)))
			for (DcmElement* nested : elementsOf(*child))
				if (changes(*nested, insideDummySequence))
					return true;
		return false;
	}

	void walk(DcmItem& item, bool insideDummySequence)
	{
		std::vector<DcmElement*> removals;
		for (DcmElement* element : elementsOf(item))
		{
			// What arrived is kept, as it arrived, wherever the walk changes it.
			if (m_originals && &item == &m_dataset && changes(*element, insideDummySequence))
				keepOriginal(*element);
			std::string const action = actionOf(*element, insideDummySequence);

			bool remove = false;
			bool empty = false;
			if (action.empty() || action == "K")
				;
			else if (isDummy(action))
				remove = !replaceWithDummy(*element);
			else if (isRemoval(action))
				remove = true;
			else if (isRemovalOrEmpty(action))
				empty = true;
			else if (action == "U")
				replaceUid(*element);
			else
				VEXALUMA_LOG(Log::Level::Warning, LogChannel, "Unsupported anonymisation action: {}", action);

			// The walk goes on into sequences that are removed as well: their UIDs still enter the map, so
			// references to them from elsewhere stay consistent.
			if (element->ident() == EVR_SQ)
			{
				auto* sequence = static_cast<DcmSequenceOfItems*>(element);
				bool const dummyContents = insideDummySequence || isDummy(action);
				for (DcmItem* child : itemsOf(*sequence))
					walk(*child, dummyContents);
			}
			if (remove)
				removals.push_back(element);
			else if (empty)
				element->clear();
		}
		// Removed only now, after everything below them was treated, and each from the item that holds it:
		// nothing touches an element whose sequence is already gone.
		for (DcmElement* element : removals)
			delete item.remove(element);
	}

	void keepOriginal(DcmElement& element)
	{
		// The first original of a tag is kept; the insert tells a later one, without a search of its own per element.
		std::unique_ptr<DcmObject> copy(element.clone());
		auto* copied = dynamic_cast<DcmElement*>(copy.get());
		OFCondition const inserted = copied ? m_originals->insert(copied, OFFalse) : OFCondition(EC_IllegalCall);
		if (inserted.good())
			copy.release();
		else if (inserted != EC_DoubledTag)
			m_originalsWhole = false;
	}

	// The table's action for the tag, or null when the table does not list it.
	std::string const* listedAction(DcmTag const& tag) const
	{
		auto it = m_profile.find(TagProxy(tag.getGroup(), tag.getElement()));
		if (it == m_profile.end() && isOverlayGroup(tag.getGroup()))
			it = m_profile.find(TagProxy(overlayGroups, tag.getElement()));
		return it == m_profile.end() ? nullptr : &it->second;
	}

	// False when the element cannot hold a dummy value and must go.
	bool replaceWithDummy(DcmElement& element)
	{
		DcmTagKey const key = element.getTag().getXTag();
		if (key == DCM_PatientSex)
		{
			element.putString("O");
			return true;
		}
		if (key == DCM_PatientName || key == DCM_PatientID)
		{
			if (m_keptPseudonym)
			{
				element.putString(
					key == DCM_PatientID ? m_keptPseudonym->c_str() : ("Patient " + *m_keptPseudonym + "^^^^").c_str());
				return true;
			}
			if (m_patientId)
			{
				std::string const number = std::to_string(patientNumber());
				element.putString(key == DCM_PatientID ? number.c_str() : ("Patient " + number + "^^^^").c_str());
				return true;
			}
		}
		switch (element.ident())
		{
			case EVR_AS:
				element.putString("000Y");
				return true;
			case EVR_CS:
			case EVR_LO:
			case EVR_LT:
			case EVR_SH:
			case EVR_ST:
			case EVR_UT:
				element.putString("<anonymised>");
				return true;
			case EVR_PN:
				element.putString("<anonymised>^^^^");
				return true;
			case EVR_DA:
				element.putString("20000101");
				return true;
			case EVR_DT:
				element.putString("20121212121212.000000");
				return true;
			case EVR_TM:
				element.putString("010101.000000");
				return true;
			case EVR_UI:
				element.putString(freshUid().c_str());
				return true;
			case EVR_DS:
			case EVR_FD:
			case EVR_FL:
			case EVR_IS:
			case EVR_OD:
			case EVR_OF:
			case EVR_SL:
			case EVR_SS:
			case EVR_US:
			case EVR_OB:
			case EVR_OW:
			case EVR_ox:
			case EVR_xs:
			case EVR_lt:
				element.putString("0");
				return true;
			case EVR_SQ:
				return true;
			default:
				// No dummy fits (UN, AT, AE, UR, the 64-bit and long kinds): the value could identify, so it goes.
				VEXALUMA_LOG(Log::Level::Debug, LogChannel,
					"Removing tag {} during anonymisation: no dummy value for its VR",
					TagProxy(element.getTag().getXTag()).tagName());
				return false;
		}
	}

	int patientNumber()
	{
		if (m_number)
			return *m_number;
		auto& p = patientNumbers();
		std::lock_guard<std::mutex> lock(p.mutex);
		auto [it, inserted] = p.numbers.try_emplace(*m_patientId, 0);
		if (inserted)
			it->second = ++p.counter;
		m_number = it->second;
		m_numbered = true;
		return *m_number;
	}

	void replaceUid(DcmElement& element)
	{
		std::string const value = firstValue(element);
		if (value.empty())
			return;
		std::string replacement;
		{
			auto& m = uidMapping();
			std::lock_guard<std::mutex> lock(m.mutex);
			if (m.issued.count(value))
				replacement = value;
			else
			{
				auto [it, inserted] = m.replacements.try_emplace(value);
				if (inserted)
				{
					it->second = freshUid();
					m.issued.insert(it->second);
				}
				replacement = it->second;
			}
		}
		element.putString(replacement.c_str());
	}

	DcmDataset& m_dataset;
	DcmDataset* m_originals = nullptr;
	bool m_originalsWhole = true;
	AnonymizationTable const& m_profile;
	bool m_keepPrivate;
	std::optional<std::string> m_patientId;
	std::optional<std::string> m_keptPseudonym;
	std::optional<int> m_number;
	bool m_numbered = false;
};

} // namespace

AnonymizationTable const& tagDeidentificationActionBasicProfile()
{
	static AnonymizationTable const tagMap = [] {
		AnonymizationTable table;
		for (auto const& e : basicProfileEntries)
			table.emplace(TagProxy(e.group, e.element), e.action);
		return table;
	}();
	return tagMap;
}

AnonymizationTable const& tagDeidentificationActionStrictProfile()
{
	static AnonymizationTable const tagMap = [] {
		AnonymizationTable table = tagDeidentificationActionBasicProfile();
		for (auto const& e : currentStandardEntries)
			table.emplace(TagProxy(e.group, e.element), e.action);
		// The table's rows for repeating groups: Overlay Data and Overlay Comments of every overlay group (curve
		// groups and private attributes go by the walker's own rules).
		table.emplace(TagProxy(overlayGroups, 0x3000), "X");
		table.emplace(TagProxy(overlayGroups, 0x4000), "X");
		return table;
	}();
	return tagMap;
}

AnonymizationTable const& tagDeidentificationActionRelaxedProfile()
{
	static AnonymizationTable const tagMap = [] {
		AnonymizationTable table = tagDeidentificationActionBasicProfile();
		for (DcmTagKey const& key : {DCM_SeriesDescription, DCM_StudyDescription, DCM_AcquisitionDate,
				 DCM_AcquisitionTime, DCM_AcquisitionDateTime})
			table[TagProxy(key)] = "K";
		for (auto& [tag, action] : table)
			if (action == "U")
				action = "K";
		return table;
	}();
	return tagMap;
}

namespace Utils {

void anonymize(DcmDataset& dataset, AnonymizationTable const& profile, bool keepPrivate)
{
	Walker(dataset, profile, keepPrivate).run();
}

void anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivate)
{
	if (profile == AnonymizationProfile::Relaxed)
		anonymize(dataset, tagDeidentificationActionRelaxedProfile(), keepPrivate);
	else if (profile == AnonymizationProfile::Strict)
		anonymize(dataset, tagDeidentificationActionStrictProfile(), keepPrivate);
}

bool anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivate, DcmDataset& originals)
{
	originals.clear();
	AnonymizationTable const* table = profile == AnonymizationProfile::Relaxed
		? &tagDeidentificationActionRelaxedProfile()
		: profile == AnonymizationProfile::Strict ? &tagDeidentificationActionStrictProfile()
												  : nullptr;
	if (!table)
		return true;
	Walker walker(dataset, *table, keepPrivate);
	walker.keepOriginalsIn(&originals);
	walker.run();
	return walker.originalsWhole();
}

void anonymize(DcmDataset& dataset, bool keepPrivate)
{
	anonymize(dataset, tagDeidentificationActionStrictProfile(), keepPrivate);
}

bool isReplacementUid(std::string const& uid)
{
	auto& m = uidMapping();
	std::lock_guard<std::mutex> lock(m.mutex);
	return m.issued.count(uid) > 0;
}

void noteGeneratedUid(std::string const& uid, AnonymizationProfile profile)
{
	// Relaxed keeps the originals' UIDs, so what it writes beside them is linked to the patient.
	if (profile != AnonymizationProfile::Strict || uid.empty())
		return;
	auto& m = uidMapping();
	std::lock_guard<std::mutex> lock(m.mutex);
	m.issued.insert(uid);
}

} // namespace Utils
} // namespace Vexaluma::Dicom
