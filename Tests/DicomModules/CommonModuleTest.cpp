// The common module: patient, study and series attributes into and out of the image information component.
#include "ModuleTestSupport.h"

#include "Common/TestData.h"

#include <VexalumaFramework/Components/AnatomyDataComponent.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Data/Anatomy.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;

// Joins every value of the tag into one string. If the tag is absent, the lookup's result is
// ignored and the empty string is returned, so checks can compare against "" without first testing
// for the tag.
std::string text(DcmItem& item, DcmTagKey const& tag)
{
	OFString value;
	item.findAndGetOFStringArray(tag, value);
	return value.c_str();
}

// The script prints one line per file, in the order of argv. Reading `lines` inside the file loop
// therefore pairs each file with its own line.
TEST(CommonModule, LoadEqualsPydicom)
{
	// One line per file: the fields as pydicom reads them (sex as its number, times as microseconds).
	static char const* const script = R"PY(
import sys, pydicom
from pydicom.valuerep import TM
def us(value):
    t = TM(value) if value else None
    return 0 if t is None else ((t.hour * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path)
    g = lambda k: str(ds.get(k, '') or '')
    sex = {'M': 1, 'MALE': 1, 'F': 2, 'FEMALE': 2, 'O': 3, 'OTHER': 3}.get(g('PatientSex').upper(), 0)
    print('|'.join([g('PatientID'), g('PatientName'), g('StudyInstanceUID'), g('SeriesInstanceUID'), g('StudyDate'),
                    g('StudyTime')[:6], str(us(g('StudyTime'))), g('SeriesTime')[:6], str(us(g('SeriesTime'))),
                    g('Modality'), g('PhotometricInterpretation'), g('FrameOfReferenceUID'), str(sex)]))
)PY";
	std::vector<std::string> const files = {pydicomFile("CT_small.dcm"), pydicomFile("MR_small.dcm"),
		pydicomFile("rtdose.dcm"), pydicomFile("SC_rgb_small_odd.dcm")};
	int rc = -1;
	// runPython fills rc. The assert on it stops the test before parsing if the script failed, and
	// prints the script output for diagnosis.
	std::string const out = runPython(script, files, &rc);
	ASSERT_EQ(rc, 0) << out;
	std::istringstream lines(out);
	for (auto const& file : files)
	{
		SCOPED_TRACE(file);
		std::string line;
		// If the script printed fewer lines than there are files, this assert ends the test
		// instead of comparing against an empty line.
		ASSERT_TRUE(std::getline(lines, line));
		FrameLoader loader(file);
		ImageInfoDataComponent info;
		loader.m_common.load(info);
		// The fields are joined with "|" in exactly the script's print order, so one string
		// comparison checks all thirteen. Sex is an integer here as well, matching the script's
		// M/MALE→1, F/FEMALE→2, O/OTHER→3 mapping.
		std::string const ours = info.patientID + "|" + info.patientName + "|" + info.studyInstanceUID + "|" +
			info.seriesInstanceUID + "|" + info.studyDate + "|" + info.studyTime + "|" +
			std::to_string(info.studyTimeDuration.count()) + "|" + info.seriesTime + "|" +
			std::to_string(info.seriesTimeDuration.count()) + "|" + info.modality + "|" +
			info.photometricInterpretation + "|" + info.frameOfReferenceUID + "|" + std::to_string(info.sex);
		EXPECT_EQ(ours, line);
		// Reading these four files must leave no records at all in the module list.
		EXPECT_TRUE(loader.m_list.errors.empty()) << loader.describeErrors();
	}
}

TEST(CommonModule, TextsBecomeNumbers)
{
	struct Case
	{
		DcmTagKey tag;
		char const* value;
		// A pointer to member lets one table cover three different int fields of the component.
		int ImageInfoDataComponent::*field;
		int expected;
	};
	Case const cases[] = {
		{DCM_PatientSex, "Male", &ImageInfoDataComponent::sex, 1},
		{DCM_PatientSex, "MALE", &ImageInfoDataComponent::sex, 1},
		{DCM_PatientSex, "m", &ImageInfoDataComponent::sex, 1},
		{DCM_PatientSex, "F", &ImageInfoDataComponent::sex, 2},
		{DCM_PatientSex, "other", &ImageInfoDataComponent::sex, 3},
		{DCM_PatientSex, "U", &ImageInfoDataComponent::sex, 0},
		{DCM_Laterality, "L", &ImageInfoDataComponent::laterality, 1},
		{DCM_Laterality, "r", &ImageInfoDataComponent::laterality, 2},
		{DCM_Laterality, "B", &ImageInfoDataComponent::laterality, 0},
		{DCM_AnatomicalOrientationType, "QUADRUPED", &ImageInfoDataComponent::anatomicalOrientationType, 2},
		{DCM_AnatomicalOrientationType, "BIPED", &ImageInfoDataComponent::anatomicalOrientationType, 1},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.value);
		DcmDataset dataset;
		dataset.putAndInsertString(c.tag, c.value);
		RecordingModuleList list(dataset);
		CommonModule common(list, Module::Type(0));
		ImageInfoDataComponent info;
		// Presetting all three fields to 9 means an expected 0 can only pass if load actually
		// wrote 0. A field left untouched would still hold 9.
		info.sex = info.laterality = info.anatomicalOrientationType = 9; // every field is assigned
		common.load(info);
		EXPECT_EQ(info.*(c.field), c.expected);
	}

	// Worked numbers for the text conversions. "101530.123456" keeps "101530" as text, and its
	// duration is (10*3600+15*60+30)*1000000+123456 = 36930123456 µs. The dotted date "2004.01.19"
	// becomes "20040119".
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_StudyTime, "101530.123456");
	dataset.putAndInsertString(DCM_PatientBirthDate, "2023-02-30");
	dataset.putAndInsertString(DCM_StudyDate, "2004.01.19");
	RecordingModuleList list(dataset);
	CommonModule common(list, Module::Type(0));
	ImageInfoDataComponent info;
	common.load(info);
	EXPECT_EQ(info.studyTime, "101530");
	EXPECT_EQ(info.studyTimeDuration.count(), 36930123456);
	EXPECT_EQ(info.studyDate, "20040119");
	EXPECT_EQ(info.birthDate, "");
	// The birth date "2023-02-30" is rejected. It leaves an empty birthDate and exactly one
	// record, of type 0, on the birth date's tag (0010,0030). The accepted study date and time add
	// no records.
	ASSERT_EQ(list.errors.size(), 1u) << list.describe();
	EXPECT_EQ(int(list.errors[0].type), 0);
	EXPECT_EQ(list.errors[0].tag, TagProxy(0x0010, 0x0030));
}

TEST(CommonModule, SavedDatasetsAreComplete)
{
	// Without an image information component: empty values, but never empty Study and Series UIDs.
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_FrameOfReferenceUID, "1.2.3");
	RecordingModuleList list(dataset);
	CommonModule common(list, Module::Type(0));
	// With no component, each listed tag is still written, with an empty value. The Frame of
	// Reference UID already in the dataset is left as it was.
	common.save(nullptr);
	for (DcmTagKey const& tag :
		{DCM_PatientID, DCM_PatientName, DCM_PatientSex, DCM_StudyDate, DCM_SeriesNumber, DCM_Laterality})
	{
		EXPECT_TRUE(dataset.tagExists(tag)) << DcmTag(tag).getTagName();
		EXPECT_EQ(text(dataset, tag), "");
	}
	EXPECT_TRUE(common.m_studyInstanceUid.isValid());
	EXPECT_TRUE(common.m_seriesInstanceUid.isValid());
	EXPECT_EQ(text(dataset, DCM_FrameOfReferenceUID), "1.2.3");

	std::set<std::string> uids;
	// Every generated SOP Instance UID must start with this fixed root and continue with one or
	// more numeric components. It must also stay within the 64-character UID limit.
	std::regex const underRoot(R"(1\.2\.276\.0\.7230010\.3\.1\.4(\.\d+)+)");
	for (int i = 0; i < 100; ++i)
	{
		common.saveMandatory("1.2.840.10008.5.1.4.1.1.7");
		std::string const uid = text(dataset, DCM_SOPInstanceUID);
		EXPECT_TRUE(std::regex_match(uid, underRoot)) << uid;
		EXPECT_LE(uid.size(), 64u);
		uids.insert(uid);
	}
	// 100 calls to saveMandatory on the same module must give 100 distinct SOP Instance UIDs.
	EXPECT_EQ(uids.size(), 100u);
	EXPECT_EQ(text(dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_TRUE(dataset.tagExists(DCM_ReferringPhysicianName));
	EXPECT_TRUE(dataset.tagExists(DCM_AccessionNumber));

	// A component's values go back as they are.
	ImageInfoDataComponent info;
	info.patientName = "Doe^Jane";
	info.sex = 2;
	info.laterality = 1;
	info.studyInstanceUID = "1.2.3.4";
	info.seriesInstanceUID = "1.2.3.5";
	// Saving again into the same dataset overwrites the empty values. Sex 2 is written as "F" and
	// laterality 1 as "L", the inverse of the mapping checked in TextsBecomeNumbers.
	common.save(&info);
	EXPECT_EQ(text(dataset, DCM_PatientName), "Doe^Jane");
	EXPECT_EQ(text(dataset, DCM_PatientSex), "F");
	EXPECT_EQ(text(dataset, DCM_Laterality), "L");
	EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), "1.2.3.4");
}

TEST(CommonModule, ImageSets)
{
	auto makeSet = [] {
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::make_shared<SharedImage>(
			std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 2, 2, 1, 1)))));
		set->setModality(Data::Modality::CT);
		return set;
	};
	auto saveInto = [](SharedImageSet const& set, DcmDataset& dataset) {
		RecordingModuleList list(dataset);
		CommonModule common(list, Module::Type(0));
		// The 4 passed here comes back as the dataset's Instance Number "4".
		common.save(set, 0, 4, "1.2.840.10008.5.1.4.1.1.2");
	};

	// Loading a dataset with a body part gives the set its information and anatomy.
	auto set = makeSet();
	{
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_PatientID, "P1");
		dataset.putAndInsertString(DCM_BodyPartExamined, "CHEST");
		RecordingModuleList list(dataset);
		CommonModule common(list, Module::Type(0));
		// Loading into a set creates its image information component. Because the dataset names a
		// body part, it also creates an anatomy component.
		common.load(*set);
	}
	ASSERT_TRUE(set->components().get<ImageInfoDataComponent>());
	EXPECT_EQ(set->components().get<ImageInfoDataComponent>()->patientID, "P1");
	ASSERT_TRUE(set->components().get<AnatomyDataComponent>());

	DcmDataset saved;
	// Round trip: the patient ID and body part come back from the components. The Modality comes
	// from the set, and the SOP Class is the one given to save.
	saveInto(*set, saved);
	EXPECT_EQ(text(saved, DCM_PatientID), "P1");
	EXPECT_EQ(text(saved, DCM_BodyPartExamined), "CHEST");
	EXPECT_EQ(text(saved, DCM_Modality), "CT");
	EXPECT_EQ(text(saved, DCM_InstanceNumber), "4");
	EXPECT_EQ(text(saved, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2");

	// A set without information: every dataset written from it shares generated Study and Series UIDs;
	// another set gets its own.
	auto bare = makeSet();
	auto other = makeSet();
	DcmDataset first, second, third;
	saveInto(*bare, first);
	saveInto(*bare, second);
	// bare is saved twice and other once. The two bare datasets must share Study and Series UIDs
	// while getting distinct SOP Instance UIDs, and other must get its own Series UID.
	saveInto(*other, third);
	EXPECT_FALSE(text(first, DCM_StudyInstanceUID).empty());
	EXPECT_EQ(text(first, DCM_StudyInstanceUID), text(second, DCM_StudyInstanceUID));
	EXPECT_EQ(text(first, DCM_SeriesInstanceUID), text(second, DCM_SeriesInstanceUID));
	EXPECT_NE(text(first, DCM_SeriesInstanceUID), text(third, DCM_SeriesInstanceUID));
	EXPECT_NE(text(first, DCM_SOPInstanceUID), text(second, DCM_SOPInstanceUID));
	// The set loaded earlier came from a dataset without a Frame of Reference UID, so none is
	// written.
	EXPECT_FALSE(saved.tagExists(DCM_FrameOfReferenceUID));
}


// Laterality is written where the body part may have sides (empty when unknown) and left out where the body
// part has none; the Modality is the one the storage class names, else the source's term while it still
// names the set's modality.
TEST(CommonModule, LateralityAndModalityFollowBodyPartAndClass)
{
	struct Case
	{
		char const* bodyPart; // "" for none
		int laterality;
		char const* expected; // "<absent>" for left out
	};
	// Table of cases. With no body part, or KNEE with laterality 0, the tag is written empty.
	// BRAIN or ABDOMEN with 0 leave it out entirely. A nonzero laterality is written even for
	// ABDOMEN.
	std::vector<Case> const lateralities = {{"", 0, ""}, {"KNEE", 0, ""}, {"KNEE", 2, "R"}, {"BRAIN", 0, "<absent>"},
		{"ABDOMEN", 0, "<absent>"}, {"ABDOMEN", 1, "L"}};
	for (Case const& c : lateralities)
	{
		SCOPED_TRACE(std::string(c.bodyPart) + " " + std::to_string(c.laterality));
		SharedImageSet set;
		set.add(std::make_shared<SharedImage>(
			std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 2, 2, 1, 1)))));
		set.setModality(Data::Modality::CT);
		set.components().getOrCreate<ImageInfoDataComponent>().laterality = c.laterality;
		// Only a name that fromName recognises adds an anatomy component. The "" case therefore
		// saves a set without anatomy.
		if (auto anatomy = Anatomy::fromName(c.bodyPart))
			set.components().getOrCreate<AnatomyDataComponent>().add({*anatomy});
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		CommonModule common(list, Module::Type(0));
		common.save(set, 0, 1, "1.2.840.10008.5.1.4.1.1.2");
		// The "<absent>" marker lets one expectation check both presence and value.
		EXPECT_EQ(dataset.tagExists(DCM_Laterality) ? text(dataset, DCM_Laterality) : "<absent>", c.expected);
	}

	struct ModalityCase
	{
		Data::Modality modality;
		char const* source;
		char const* sopClass;
		char const* expected;
	};
	// Cases: the CR storage class writes "CR" whatever the source says. Secondary capture keeps an
	// X-ray source term, and gives XA even from an empty source. A CT set drops its old "MR". The
	// US and MR classes write their own terms.
	std::vector<ModalityCase> const modalities = {
		{Data::Modality::XRay, "XA", "1.2.840.10008.5.1.4.1.1.1", "CR"}, // CR image
		{Data::Modality::XRay, "DX", "1.2.840.10008.5.1.4.1.1.1", "CR"},
		{Data::Modality::XRay, "XA", "1.2.840.10008.5.1.4.1.1.7", "XA"}, // secondary capture: the source's
		{Data::Modality::XRay, "", "1.2.840.10008.5.1.4.1.1.7", "XA"},
		{Data::Modality::NA, "OT", "1.2.840.10008.5.1.4.1.1.7.2", "OT"},
		{Data::Modality::CT, "MR", "1.2.840.10008.5.1.4.1.1.7", "CT"}, // the set is no longer what it was
		{Data::Modality::Ultrasound, "IVUS", "1.2.840.10008.5.1.4.1.1.6.1", "US"},
		{Data::Modality::MRI, "MR", "1.2.840.10008.5.1.4.1.1.4.1", "MR"},
	};
	for (ModalityCase const& c : modalities)
	{
		SCOPED_TRACE(std::string(c.source) + " as " + c.sopClass);
		SharedImageSet set;
		set.add(std::make_shared<SharedImage>(
			std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(5121, 2, 2, 1, 1)))));
		set.setModality(c.modality);
		// The modality is set on both the set and its image, so whichever of the two save reads
		// gives the same answer.
		set.get(0)->setModality(c.modality);
		set.components().getOrCreate<ImageInfoDataComponent>().modality = c.source;
		DcmDataset dataset;
		RecordingModuleList list(dataset);
		CommonModule common(list, Module::Type(0));
		common.save(set, 0, 1, c.sopClass);
		EXPECT_EQ(text(dataset, DCM_Modality), c.expected);
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
