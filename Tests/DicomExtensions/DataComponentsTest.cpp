// The DICOM data components: clinical trial subject values against real datasets (explicit and implicit VR),
// what they write, and components recreated from stored configurations.
#include "ExtensionFixtures.h"

#include "Common/DatasetFile.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/ReferencedInstancesExtension.h"

#include <VexalumaFramework/Factory/DataComponentFactory.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::loadDataset;

class DataComponents : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { registerDataComponents(); }
};

TEST_F(DataComponents, ClinicalTrialModuleLoadsAlikeFromExplicitAndImplicitFiles)
{
	ClinicalTrialSubjectDataComponent explicitVR, implicitVR;
	auto explicitData = loadDataset(filePaths(clinicalTrialSeries(false)).front());
	auto implicitData = loadDataset(filePaths(clinicalTrialSeries(true)).front());
	ASSERT_EQ(implicitData->getOriginalXfer(), EXS_LittleEndianImplicit);
	explicitVR.loadFromDicom(*explicitData);
	implicitVR.loadFromDicom(*implicitData);

	EXPECT_EQ(explicitVR.sponsorName.value(), "Sponsor");
	EXPECT_EQ(explicitVR.issuerOfProtocolID.value(), "Issuer P");
	EXPECT_EQ(explicitVR.issuerOfSubjectReadingID.value(), "Issuer R");
	EXPECT_EQ(explicitVR.protocolEthicsCommitteeApprovalNumber.value(), "APP-9");
	EXPECT_EQ(explicitVR, implicitVR);
	for (auto const* component : {&explicitVR, &implicitVR})
	{
		ASSERT_EQ(component->otherProtocolIDs.size(), 2u);
		EXPECT_EQ(component->otherProtocolIDs[0].protocolID.value(), "OTHER-1");
		EXPECT_EQ(component->otherProtocolIDs[0].issuerOfProtocolID.value(), "Other Issuer");
		EXPECT_EQ(component->otherProtocolIDs[1].protocolID.value(), "OTHER-2");
		EXPECT_EQ(component->otherProtocolIDs[1].issuerOfProtocolID.value(), "");
	}

	// Stored and restored: the same values and the same two entries.
	auto restored = roundTrip(explicitVR);
	ASSERT_NE(restored, nullptr);
	EXPECT_TRUE(restored->equals(explicitVR));
	auto const& entries = static_cast<ClinicalTrialSubjectDataComponent&>(*restored).otherProtocolIDs;
	ASSERT_EQ(entries.size(), 2u);
	EXPECT_EQ(entries[1].protocolID.value(), "OTHER-2");

	// Written into a new dataset and read back with the toolkit alone.
	DcmDataset written;
	explicitVR.saveToDicom(written);
	OFString text;
	EXPECT_TRUE(written.findAndGetOFString(IssuerOfSubjectID, text).good());
	EXPECT_EQ(text, "Issuer J");
	DcmSequenceOfItems* others = nullptr;
	ASSERT_TRUE(written.findAndGetSequence(OtherClinicalTrialProtocolIDs, others).good());
	ASSERT_EQ(others->card(), 2u);
	EXPECT_TRUE(others->getItem(0)->findAndGetOFString(DCM_ClinicalTrialProtocolID, text).good());
	EXPECT_EQ(text, "OTHER-1");
	EXPECT_TRUE(written.findAndGetOFString(DCM_ClinicalTrialProtocolID, text).good());
	EXPECT_EQ(text, "PROT-7");
}

TEST_F(DataComponents, ClinicalTrialWritePoliciesAndEmptyComponent)
{
	ClinicalTrialSubjectDataComponent loaded;
	loaded.loadFromDicom(*loadDataset(filePaths(clinicalTrialSeries(false)).front()));

	// Only the sponsor: the always-written attributes come out empty, the others are removed.
	ClinicalTrialSubjectDataComponent sponsorOnly;
	sponsorOnly.sponsorName.setValue("Sponsor B");
	DcmDataset target;
	loaded.saveToDicom(target);
	sponsorOnly.saveToDicom(target);
	for (auto key : {DCM_ClinicalTrialProtocolID, DCM_ClinicalTrialProtocolName, DCM_ClinicalTrialSiteID,
			 DCM_ClinicalTrialSiteName, DCM_ClinicalTrialSubjectID})
	{
		OFString text("x");
		EXPECT_TRUE(target.tagExists(key)) << DcmTag(key).toString();
		target.findAndGetOFString(key, text);
		EXPECT_TRUE(text.empty()) << DcmTag(key).toString();
	}
	for (DcmTagKey key : {DcmTagKey(IssuerOfProtocolID), DcmTagKey(IssuerOfSiteID), DcmTagKey(IssuerOfSubjectID),
			 DCM_ClinicalTrialSubjectReadingID, DcmTagKey(IssuerOfSubjectReadingID),
			 DCM_ClinicalTrialProtocolEthicsCommitteeName, DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber})
		EXPECT_FALSE(target.tagExists(key)) << DcmTag(key).toString();

	// All thirteen empty: nothing at all, not even the other protocol IDs.
	ClinicalTrialSubjectDataComponent empty;
	empty.otherProtocolIDs = loaded.otherProtocolIDs;
	DcmDataset untouched;
	empty.saveToDicom(untouched);
	EXPECT_EQ(untouched.card(), 0u);
	EXPECT_EQ(empty, ClinicalTrialSubjectDataComponent()); // the list takes no part in equality

	// Loading another dataset empties what it lacks.
	loaded.loadFromDicom(*loadDataset(filePaths(ct5nFolder()).front()));
	EXPECT_EQ(loaded, ClinicalTrialSubjectDataComponent());
	EXPECT_TRUE(loaded.otherProtocolIDs.empty());
}

// The ethics committee's name is written only beside its approval number; the number goes out on its own.
TEST_F(DataComponents, ClinicalTrialEthicsCommitteeNameGoesWithItsApprovalNumber)
{
	struct Case
	{
		char const* name;
		char const* number;
		bool nameWritten;
		bool numberWritten;
	};
	for (Case const& c :
		{Case{"Board", "APP-9", true, true}, Case{"Board", "", false, false}, Case{"", "APP-9", false, true}})
	{
		SCOPED_TRACE(std::string(c.name) + "/" + c.number);
		ClinicalTrialSubjectDataComponent component;
		component.sponsorName.setValue("Sponsor");
		component.protocolEthicsCommitteeName.setValue(c.name);
		component.protocolEthicsCommitteeApprovalNumber.setValue(c.number);
		DcmDataset written;
		written.putAndInsertString(DCM_ClinicalTrialProtocolEthicsCommitteeName, "an earlier board");
		component.saveToDicom(written);
		EXPECT_EQ(written.tagExists(DCM_ClinicalTrialProtocolEthicsCommitteeName), c.nameWritten);
		EXPECT_EQ(written.tagExists(DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber), c.numberWritten);
	}
}

TEST_F(DataComponents, ClinicalTrialCopiesKeepTheirOwnParameters)
{
	ClinicalTrialSubjectDataComponent original;
	original.subjectID.setValue("S1");
	ClinicalTrialSubjectDataComponent copy(original);
	Properties p;
	p.setParam("subjectID", std::string("S2"));
	p.addSubProperties("otherProtocolIDs")->setParam("issuerOfProtocolID", std::string("capital P is not the key"));
	copy.configure(&p);
	EXPECT_EQ(copy.subjectID.value(), "S2");
	EXPECT_EQ(original.subjectID.value(), "S1");
	ASSERT_EQ(copy.otherProtocolIDs.size(), 1u);
	EXPECT_EQ(copy.otherProtocolIDs[0].issuerOfProtocolID.value(), "");
	copy.configure(nullptr);
	EXPECT_EQ(copy.otherProtocolIDs.size(), 1u);

	Properties stored;
	copy.configuration(&stored);
	EXPECT_EQ(stored.subPropertiesAll("otherProtocolIDs").size(), 1u);
	std::string subject;
	EXPECT_TRUE(stored.param("subjectID", subject));
	EXPECT_EQ(subject, "S2");
}

TEST_F(DataComponents, EquipmentAndSourceInfoRecreatedFromTheirConfiguration)
{
	GeneralEquipmentModuleDataComponent equipment;
	equipment.manufacturer = "GE MEDICAL SYSTEMS";
	equipment.softwareVersions = "05";
	equipment.anatomicalOrientationType = "BIPED";
	equipment.spatialResolution = 0.35;
	auto restored = roundTrip(equipment);
	ASSERT_NE(restored, nullptr);
	EXPECT_TRUE(restored->equals(equipment));

	GeneralEquipmentModuleDataComponent otherOrientation = equipment;
	otherOrientation.anatomicalOrientationType = "QUADRUPED";
	EXPECT_NE(otherOrientation, equipment);
	GeneralEquipmentModuleDataComponent nan = equipment;
	nan.spatialResolution = std::nan("");
	EXPECT_NE(nan, nan);

	SourceInfoComponent info;
	info.sourceUris = {"/a/1.dcm", "/a/2.dcm"};
	info.sopClassUIDs = {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"};
	info.sopInstanceUIDs = {"1.2.3", "1.2.4"};
	auto restoredInfo = roundTrip(info);
	ASSERT_NE(restoredInfo, nullptr);
	EXPECT_EQ(static_cast<SourceInfoComponent&>(*restoredInfo).sopInstanceUIDs, info.sopInstanceUIDs);
	SourceInfoComponent otherUids = info;
	otherUids.sopInstanceUIDs = {"9", "9"};
	EXPECT_EQ(otherUids, info); // equality looks at the locations only

	ReferencedInstancesComponent references;
	references.setSeries(
		{{"1.2.3.4", {{"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.1"}, {"1.2.840.10008.5.1.4.1.1.2", "1.2.3.4.2"}}}});
	auto restoredReferences = roundTrip(references);
	ASSERT_NE(restoredReferences, nullptr);
	EXPECT_TRUE(restoredReferences->equals(references));
}

TEST(SourceLocations, CredentialsAreNotKept)
{
	struct Case
	{
		char const* location;
		char const* kept;
	};
	Case const cases[] = {
		{"/data/ct/IMG0001.dcm", "/data/ct/IMG0001.dcm"},
		{"pacs://127.0.0.1:4242/1.2.3?study=1.2", "pacs://127.0.0.1:4242/1.2.3?study=1.2"},
		{"pacs://ORTHANC@127.0.0.1:4242/1.2.3", "pacs://127.0.0.1:4242/1.2.3"},
		{"https://user:secret@127.0.0.1:8042/dicom-web/studies/1.2", "https://127.0.0.1:8042/dicom-web/studies/1.2"},
		// Only what a road reads, with a value it takes: keys unknown to the roads are dropped, whatever their name.
		{"https://127.0.0.1/wado?studyUID=1.2&access_token=abc&objectUID=3", "https://127.0.0.1/wado"},
		{"pacs://h:1/AE?series=1.2&pw=secret&study=3.4&passwort=secret#5.6", "pacs://h:1/AE?series=1.2&study=3.4#5.6"},
		{"pacs://h:1/AE?series=secret&series=1.2#secret", "pacs://h:1/AE"},
		{"file:///d/ct?secret&series=1.2&recursive=1&bearer=secret", "file:///d/ct?recursive=1"},
		{"file:///d/ct?1.2.3&study=4&recursive=secret", "file:///d/ct?1.2.3"},
		{"https://127.0.0.1/wado?ApiKey=xyz", "https://127.0.0.1/wado"},
	};
	for (Case const& c : cases)
	{
		std::string const kept = sourceLocationWithoutSecrets(c.location);
		EXPECT_EQ(kept, c.kept) << c.location;
		EXPECT_EQ(kept.find("secret"), std::string::npos);
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
