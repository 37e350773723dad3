// The two profile tables against the toolkit's data dictionary: every keyword names the tag the table uses
// for it, with the action the confidentiality profile gives. The list below is written by keyword, the
// table in the library by tag, so a slip in either shows.
#include <Dicom/DicomAnonymization.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

using namespace Vexaluma::Dicom;

namespace {

// One row of the list: the dictionary keyword, whether the toolkit may know it only under a
// "RETIRED_" prefix, and the action string expected in the basic table.
struct Entry
{
	char const* keyword;
	bool retired;
	char const* action;
};

// 276 rows, one for each entry of the basic table. The tests check the row count and the number of
// rows per action, so a row added, dropped or changed here must also be matched in the library's
// table and in those counts.
Entry const basicProfile[] = {
	{"AffectedSOPInstanceUID", false, "X"},
	{"RequestedSOPInstanceUID", false, "U"},
	{"MediaStorageSOPInstanceUID", false, "U"},
	{"ReferencedSOPInstanceUIDInFile", false, "U"},
	{"InstanceCreatorUID", false, "U"},
	{"InstanceCoercionDateTime", false, "X"},
	{"SOPInstanceUID", false, "U"},
	{"StudyDate", false, "Z"},
	{"SeriesDate", false, "X/D"},
	{"AcquisitionDate", false, "X/Z"},
	{"ContentDate", false, "Z/D"},
	{"OverlayDate", true, "X"},
	{"CurveDate", true, "X"},
	{"AcquisitionDateTime", false, "X/D"},
	{"StudyTime", false, "Z"},
	{"SeriesTime", false, "X/D"},
	{"AcquisitionTime", false, "X/Z"},
	{"ContentTime", false, "Z/D"},
	{"OverlayTime", true, "X"},
	{"CurveTime", true, "X"},
	{"AccessionNumber", false, "Z"},
	{"FailedSOPInstanceUIDList", false, "U"},
	{"InstitutionName", false, "X/Z/D"},
	{"InstitutionAddress", false, "X"},
	{"InstitutionCodeSequence", false, "X/Z/D"},
	{"ReferringPhysicianName", false, "Z"},
	{"ReferringPhysicianAddress", false, "X"},
	{"ReferringPhysicianTelephoneNumbers", false, "X"},
	{"ReferringPhysicianIdentificationSequence", false, "X"},
	{"ConsultingPhysicianName", false, "Z"},
	{"ConsultingPhysicianIdentificationSequence", false, "X"},
	{"ContextGroupExtensionCreatorUID", false, "U"},
	{"TimezoneOffsetFromUTC", false, "X"},
	{"StationName", false, "X/Z/D"},
	{"StudyDescription", false, "X"},
	{"SeriesDescription", false, "X"},
	{"InstitutionalDepartmentName", false, "X"},
	{"PhysiciansOfRecord", false, "X"},
	{"PhysiciansOfRecordIdentificationSequence", false, "X"},
	{"PerformingPhysicianName", false, "X"},
	{"PerformingPhysicianIdentificationSequence", false, "X"},
	{"NameOfPhysiciansReadingStudy", false, "X"},
	{"PhysiciansReadingStudyIdentificationSequence", false, "X"},
	{"OperatorsName", false, "X/Z/D"},
	{"OperatorIdentificationSequence", false, "X/D"},
	{"AdmittingDiagnosesDescription", false, "X"},
	{"AdmittingDiagnosesCodeSequence", false, "X"},
	{"ReferencedStudySequence", false, "X/Z"},
	{"ReferencedPerformedProcedureStepSequence", false, "X/Z/D"},
	{"ReferencedPatientSequence", false, "X"},
	{"ReferencedImageSequence", false, "X/Z/U*"},
	{"ReferencedSOPInstanceUID", false, "U"},
	{"TransactionUID", false, "U"},
	{"DerivationDescription", false, "X"},
	{"SourceImageSequence", false, "X/Z/U*"},
	{"IrradiationEventUID", false, "U"},
	{"IdentifyingComments", true, "X"},
	{"CreatorVersionUID", false, "U"},
	{"PatientName", false, "Z"},
	{"PatientID", false, "Z"},
	{"IssuerOfPatientID", false, "X"},
	{"PatientBirthDate", false, "Z"},
	{"PatientBirthTime", false, "X"},
	{"PatientSex", false, "Z"},
	{"PatientInsurancePlanCodeSequence", false, "X"},
	{"PatientPrimaryLanguageCodeSequence", false, "X"},
	{"PatientPrimaryLanguageModifierCodeSequence", false, "X"},
	{"OtherPatientIDs", true, "X"},
	{"OtherPatientNames", false, "X"},
	{"OtherPatientIDsSequence", false, "X"},
	{"PatientBirthName", false, "X"},
	{"PatientAge", false, "X"},
	{"PatientSize", false, "X"},
	{"PatientWeight", false, "X"},
	{"PatientAddress", false, "X"},
	{"InsurancePlanIdentification", true, "X"},
	{"PatientMotherBirthName", false, "X"},
	{"MilitaryRank", false, "X"},
	{"BranchOfService", false, "X"},
	{"MedicalRecordLocator", true, "X"},
	{"ReferencedPatientPhotoSequence", false, "X"},
	{"MedicalAlerts", false, "X"},
	{"Allergies", false, "X"},
	{"CountryOfResidence", false, "X"},
	{"RegionOfResidence", false, "X"},
	{"PatientTelephoneNumbers", false, "X"},
	{"PatientTelecomInformation", false, "X"},
	{"EthnicGroup", true, "X"},
	{"Occupation", false, "X"},
	{"SmokingStatus", false, "X"},
	{"AdditionalPatientHistory", false, "X"},
	{"PregnancyStatus", false, "X"},
	{"LastMenstrualDate", false, "X"},
	{"PatientReligiousPreference", false, "X"},
	{"PatientSexNeutered", false, "X/Z"},
	{"ResponsiblePerson", false, "X"},
	{"ResponsibleOrganization", false, "X"},
	{"PatientComments", false, "X"},
	{"ContrastBolusAgent", false, "Z/D"},
	{"DeviceSerialNumber", false, "X/Z/D"},
	{"DeviceUID", false, "U"},
	{"PlateID", false, "X"},
	{"GeneratorID", false, "X"},
	{"CassetteID", false, "X"},
	{"GantryID", false, "X"},
	{"ProtocolName", false, "X/D"},
	{"AcquisitionDeviceProcessingDescription", false, "X/D"},
	{"TargetUID", false, "U"},
	{"AcquisitionComments", true, "X"},
	{"DetectorID", false, "X/D"},
	{"AcquisitionProtocolDescription", false, "X"},
	{"StartAcquisitionDateTime", false, "X/D"},
	{"EndAcquisitionDateTime", false, "X/D"},
	{"ContributionDescription", false, "X"},
	{"StudyInstanceUID", false, "U"},
	{"SeriesInstanceUID", false, "U"},
	{"StudyID", false, "Z"},
	{"FrameOfReferenceUID", false, "U"},
	{"SynchronizationFrameOfReferenceUID", false, "U"},
	{"ModifyingDeviceID", true, "X"},
	{"ModifyingDeviceManufacturer", true, "X"},
	{"ModifiedImageDescription", true, "X"},
	{"ImageComments", false, "X"},
	{"FrameComments", false, "X"},
	{"ConcatenationUID", false, "U"},
	{"DimensionOrganizationUID", false, "U"},
	{"PaletteColorLookupTableUID", false, "U"},
	{"LargePaletteColorLookupTableUID", true, "U"},
	{"ImagePresentationComments", true, "X"},
	{"StudyIDIssuer", true, "X"},
	{"ScheduledStudyLocation", true, "X"},
	{"ScheduledStudyLocationAETitle", true, "X"},
	{"ReasonForStudy", true, "X"},
	{"RequestingPhysician", false, "X"},
	{"RequestingService", false, "X"},
	{"RequestedProcedureDescription", false, "X/Z"},
	{"RequestedContrastAgent", false, "X"},
	{"StudyComments", true, "X"},
	{"ReferencedPatientAliasSequence", true, "X"},
	{"AdmissionID", false, "X"},
	{"IssuerOfAdmissionID", true, "X"},
	{"ScheduledPatientInstitutionResidence", true, "X"},
	{"AdmittingDate", false, "X"},
	{"AdmittingTime", false, "X"},
	{"DischargeDiagnosisDescription", true, "X"},
	{"SpecialNeeds", false, "X"},
	{"ServiceEpisodeID", false, "X"},
	{"IssuerOfServiceEpisodeID", true, "X"},
	{"ServiceEpisodeDescription", false, "X"},
	{"CurrentPatientLocation", false, "X"},
	{"PatientInstitutionResidence", false, "X"},
	{"PatientState", false, "X"},
	{"VisitComments", false, "X"},
	{"ScheduledStationAETitle", false, "X"},
	{"ScheduledProcedureStepStartDate", false, "X"},
	{"ScheduledProcedureStepStartTime", false, "X"},
	{"ScheduledProcedureStepEndDate", false, "X"},
	{"ScheduledProcedureStepEndTime", false, "X"},
	{"ScheduledPerformingPhysicianName", false, "X"},
	{"ScheduledProcedureStepDescription", false, "X"},
	{"ScheduledPerformingPhysicianIdentificationSequence", false, "X"},
	{"ScheduledStationName", false, "X"},
	{"ScheduledProcedureStepLocation", false, "X"},
	{"PreMedication", false, "X"},
	{"PerformedStationAETitle", false, "X"},
	{"PerformedStationName", false, "X"},
	{"PerformedLocation", false, "X"},
	{"PerformedProcedureStepStartDate", false, "X"},
	{"PerformedProcedureStepStartTime", false, "X"},
	{"PerformedProcedureStepEndDate", false, "X"},
	{"PerformedProcedureStepEndTime", false, "X"},
	{"PerformedProcedureStepID", false, "X"},
	{"PerformedProcedureStepDescription", false, "X"},
	{"RequestAttributesSequence", false, "X"},
	{"CommentsOnThePerformedProcedureStep", false, "X"},
	{"AcquisitionContextSequence", false, "X"},
	{"RequestedProcedureID", false, "X"},
	{"PatientTransportArrangements", false, "X"},
	{"RequestedProcedureLocation", false, "X"},
	{"NamesOfIntendedRecipientsOfResults", false, "X"},
	{"IntendedRecipientsOfResultsIdentificationSequence", false, "X"},
	{"PersonIdentificationCodeSequence", false, "D"},
	{"PersonAddress", false, "X"},
	{"PersonTelephoneNumbers", false, "X"},
	{"PersonTelecomInformation", false, "X"},
	{"RequestedProcedureComments", false, "X"},
	{"ReasonForTheImagingServiceRequest", true, "X"},
	{"OrderEnteredBy", false, "X"},
	{"OrderEntererLocation", false, "X"},
	{"OrderCallbackPhoneNumber", false, "X"},
	{"OrderCallbackTelecomInformation", false, "X"},
	{"PlacerOrderNumberImagingServiceRequest", false, "Z"},
	{"FillerOrderNumberImagingServiceRequest", false, "Z"},
	{"ImagingServiceRequestComments", false, "X"},
	{"ConfidentialityConstraintOnPatientDataDescription", false, "X"},
	{"ScheduledProcedureStepStartDateTime", false, "X"},
	{"ScheduledProcedureStepModificationDateTime", false, "X"},
	{"ExpectedCompletionDateTime", false, "X"},
	{"ReferencedGeneralPurposeScheduledProcedureStepTransactionUID", true, "U"},
	{"ScheduledStationNameCodeSequence", false, "X"},
	{"ScheduledStationGeographicLocationCodeSequence", false, "X"},
	{"PerformedStationNameCodeSequence", false, "X"},
	{"PerformedStationGeographicLocationCodeSequence", false, "X"},
	{"ScheduledHumanPerformersSequence", false, "X"},
	{"ActualHumanPerformersSequence", false, "X"},
	{"HumanPerformerOrganization", false, "X"},
	{"HumanPerformerName", false, "X"},
	{"PerformedProcedureStepStartDateTime", false, "X"},
	{"PerformedProcedureStepEndDateTime", false, "X"},
	{"ProcedureStepCancellationDateTime", false, "X"},
	{"VerifyingOrganization", false, "X"},
	{"VerifyingObserverSequence", false, "D"},
	{"VerifyingObserverName", false, "D"},
	{"AuthorObserverSequence", false, "X"},
	{"ParticipantSequence", false, "X"},
	{"CustodialOrganizationSequence", false, "X"},
	{"VerifyingObserverIdentificationCodeSequence", false, "Z"},
	{"PersonName", false, "D"},
	{"UID", false, "U"},
	{"ObservationUID", false, "U"},
	{"ReferencedObservationUIDTrial", true, "U"},
	{"ObservationDateTrial", true, "X"},
	{"ObservationTimeTrial", true, "X"},
	{"CurrentObserverTrial", true, "X"},
	{"VerbalSourceTrial", true, "X"},
	{"AddressTrial", true, "X"},
	{"TelephoneNumberTrial", true, "X"},
	{"VerbalSourceIdentifierCodeSequenceTrial", true, "X"},
	{"ObservationSubjectUIDTrial", true, "U"},
	{"ContentSequence", false, "X"},
	{"TemplateExtensionOrganizationUID", true, "U"},
	{"TemplateExtensionCreatorUID", true, "U"},
	{"TrackingUID", false, "U"},
	{"GraphicAnnotationSequence", false, "D"},
	{"ContentCreatorName", false, "Z"},
	{"ContentCreatorIdentificationCodeSequence", false, "X"},
	{"FiducialUID", false, "U"},
	{"PresentationDisplayCollectionUID", false, "U"},
	{"PresentationSequenceCollectionUID", false, "U"},
	{"StorageMediaFileSetUID", false, "U"},
	{"IconImageSequence", false, "X"},
	{"TopicTitle", true, "X"},
	{"TopicSubject", true, "X"},
	{"TopicAuthor", true, "X"},
	{"TopicKeywords", true, "X"},
	{"DigitalSignatureUID", false, "X"},
	{"ReferencedDigitalSignatureSequence", false, "X"},
	{"ReferencedSOPInstanceMACSequence", false, "X"},
	{"MAC", false, "X"},
	{"ModifiedAttributesSequence", false, "X"},
	{"OriginalAttributesSequence", false, "X"},
	{"TextString", false, "X"},
	{"ReferencedFrameOfReferenceUID", false, "U"},
	{"RelatedFrameOfReferenceUID", true, "U"},
	{"SourceSerialNumber", false, "X"},
	{"DoseReferenceUID", false, "U"},
	{"ReasonForOmissionDescription", false, "X"},
	{"ReviewerName", false, "X/Z"},
	{"Arbitrary", true, "X"},
	{"TextComments", true, "X"},
	{"ResultsIDIssuer", true, "X"},
	{"InterpretationRecorder", true, "X"},
	{"InterpretationTranscriber", true, "X"},
	{"InterpretationText", true, "X"},
	{"InterpretationAuthor", true, "X"},
	{"InterpretationApproverSequence", true, "X"},
	{"PhysicianApprovingInterpretation", true, "X"},
	{"InterpretationDiagnosisDescription", true, "X"},
	{"ResultsDistributionListSequence", true, "X"},
	{"DistributionName", true, "X"},
	{"DistributionAddress", true, "X"},
	{"InterpretationIDIssuer", true, "X"},
	{"Impressions", true, "X"},
	{"ResultsComments", true, "X"},
	{"DigitalSignaturesSequence", false, "X"},
	{"DataSetTrailingPadding", false, "X"},
};

// The toolkit prefixes most retired attributes with "RETIRED_"; a few it does not mark yet.
std::optional<TagProxy> tagOf(std::string const& keyword, bool retired)
{
	// Takes the global dictionary's read lock. There is no early return before rdunlock, so every
	// path releases it.
	DcmDataDictionary const& dictionary = dcmDataDict.rdlock();
	// For retired keywords the prefixed name is tried first and the plain one after: "OverlayDate"
	// is looked up as "RETIRED_OverlayDate" and, if absent, as "OverlayDate". A keyword flagged
	// retired that the toolkit does not mark as retired still resolves this way.
	DcmDictEntry const* entry = dictionary.findEntry((retired ? "RETIRED_" + keyword : keyword).c_str());
	if (!entry)
		entry = dictionary.findEntry(keyword.c_str());
	std::optional<TagProxy> tag;
	// Only entries for one fixed tag are accepted. An entry with a group range restriction, or
	// with an upper group or element that differs from the lower one, covers a range; it yields no
	// tag, and the keyword is then reported as unknown.
	if (entry && entry->getGroupRangeRestriction() == DcmDictRange_Unspecified &&
		entry->getGroup() == entry->getUpperGroup() && entry->getElement() == entry->getUpperElement())
		tag = TagProxy(entry->getKey());
	dcmDataDict.rdunlock();
	// nullopt when the keyword is unknown or names a range of tags.
	return tag;
}

} // namespace

// Each list row is checked against the table by its tag, so both a keyword that resolves to the
// wrong tag and a wrong action make the test fail.
TEST(AnonymizationTables, BasicTableMatchesTheDictionaryEntryByEntry)
{
	auto const& table = tagDeidentificationActionBasicProfile();
	// Both the list and the table must hold 276 entries. Since every list row is found in the
	// table, equal sizes mean the table holds nothing the list lacks, provided no two keywords
	// resolve to the same tag.
	ASSERT_EQ(std::size(basicProfile), 276u);
	EXPECT_EQ(table.size(), 276u);
	std::map<std::string, int> perAction;
	for (Entry const& e : basicProfile)
	{
		SCOPED_TRACE(e.keyword);
		auto const tag = tagOf(e.keyword, e.retired);
		// ASSERT stops this row at an unknown keyword instead of dereferencing an empty optional.
		ASSERT_TRUE(tag) << "the dictionary does not know the keyword";
		auto it = table.find(*tag);
		ASSERT_NE(it, table.end()) << tag->toString() << " is missing from the table";
		EXPECT_EQ(it->second, e.action);
		++perAction[e.action];
	}
	// Counts per action over the list, summing to 276 (195 + 6 + 9 + 6 + 2 + 14 + 3 + 5 + 36). A
	// row moved from one action to another in both the list and the table still shows up here.
	EXPECT_EQ(perAction,
		(std::map<std::string, int>{{"X", 195}, {"X/Z", 6}, {"X/D", 9}, {"X/Z/D", 6}, {"X/Z/U*", 2}, {"Z", 14},
			{"Z/D", 3}, {"D", 5}, {"U", 36}}));
	// No key may have an odd group number, which marks a private tag; private elements follow the
	// keep-private switch instead.
	for (auto const& [tag, action] : table)
		EXPECT_FALSE(tag.group & 1u) << tag.toString() << ": no private attribute is listed";
}

TEST(AnonymizationTables, RelaxedTableKeepsUidsDescriptionsAndAcquisitionTime)
{
	auto const& basic = tagDeidentificationActionBasicProfile();
	auto const& relaxed = tagDeidentificationActionRelaxedProfile();
	// Same size as the basic table. With the loop below looking up every basic entry in relaxed,
	// the two tables hold the same tags.
	ASSERT_EQ(relaxed.size(), basic.size());
	std::set<std::string> const keptByKeyword = {
		"SeriesDescription", "StudyDescription", "AcquisitionDate", "AcquisitionTime", "AcquisitionDateTime"};
	for (Entry const& e : basicProfile)
	{
		SCOPED_TRACE(e.keyword);
		// Dereferenced without a check; the test above asserts that each keyword resolves.
		TagProxy const tag = *tagOf(e.keyword, e.retired);
		// An entry becomes "K" when its keyword is in the kept set or its basic action is "U", so
		// every UID is kept. Every other entry carries the basic action unchanged: SOPInstanceUID,
		// "U" in basic, is "K" in relaxed, while PatientName keeps "Z".
		bool const kept = keptByKeyword.count(e.keyword) || std::string(e.action) == "U";
		EXPECT_EQ(relaxed.at(tag), kept ? std::string("K") : basic.at(tag));
	}
}

// Strict: every entry of the basic table with its own action, and the entries of the standard's current table that
// it lacks with theirs, among them the per-frame times of enhanced objects; where the current table writes an entry
// of the basic table otherwise, the basic table's action stands. Relaxed gains nothing.
TEST(AnonymizationTables, StrictIsTheBasicTableWithTheCurrentTablesOtherEntries)
{
	auto const& basic = tagDeidentificationActionBasicProfile();
	auto const& strict = tagDeidentificationActionStrictProfile();
	// Every basic entry must be in strict with the basic action, even where the current table
	// writes it differently.
	for (auto const& [tag, action] : basic)
		EXPECT_EQ(strict.at(tag), action) << tag.toString();
	// 380 entries of the current table, and its two rows for the overlay groups.
	EXPECT_EQ(strict.size(), basic.size() + 380 + 2);
	struct Case
	{
		TagProxy tag;
		char const* action;
	};
	// Tags are given as numbers because two of them are unknown to the toolkit's dictionary, where
	// keywords would not resolve. The 6000 rows stand for every overlay group.
	Case const cases[] = {
		{TagProxy(0x0018, 0x9074), "D"}, // Frame Acquisition DateTime
		{TagProxy(0x0018, 0x9151), "D"}, // Frame Reference DateTime
		{TagProxy(0x0018, 0x9701), "D"}, // Decay Correction DateTime
		{TagProxy(0x0008, 0x0013), "X/Z/D"}, // Instance Creation Time
		{TagProxy(0x0010, 0x2161), "X"}, // Ethnic Group Code Sequence, unknown to the toolkit's dictionary
		{TagProxy(0x300A, 0x0054), "U"}, // Table Top Position Alignment UID, unknown to it too
		{TagProxy(0x0008, 0x002A), "X/D"}, // the current table: X/Z/D
		{TagProxy(0x0040, 0xA730), "X"}, // the current table: D
		{TagProxy(0x6000, 0x3000), "X"}, // Overlay Data, for every overlay group
		{TagProxy(0x6000, 0x4000), "X"}, // Overlay Comments, likewise
	};
	for (Case const& c : cases)
	{
		auto const it = strict.find(c.tag);
		ASSERT_NE(it, strict.end()) << c.tag.toString();
		EXPECT_EQ(it->second, c.action) << c.tag.toString();
		// Relaxed holds each tag exactly when basic does, so the entries that only strict adds
		// leave the relaxed table unchanged.
		EXPECT_EQ(tagDeidentificationActionRelaxedProfile().count(c.tag), basic.count(c.tag)) << c.tag.toString();
	}
}
