// DICOM-bound parameters: loading with fall-back to the default, saving under the write policy.
#include "Common/LogCapture.h"

#include "Dicom/DicomElement.h"
#include "Dicom/DicomParameter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Each parameter registers with this Configurable through this, and params() hands them to the
// helper walks. Write policy 0 keeps an empty text as a zero-length attribute, while policy 1
// removes it.
struct Subject : Configurable
{
	DicomParameter<std::string> alwaysWritten{"name", "", this, DCM_PatientName, WritePolicy(0)};
	Parameter<int> ordinary{"ordinary", 5, this};
	DicomParameter<std::string> removedWhenEmpty{"id", "", this, DCM_PatientID, WritePolicy(1)};
	DicomParameter<int> number{"number", 7, this, DCM_InstanceNumber, WritePolicy(0)};
	DicomParameter<double> weight{"weight", 70.5, this, DCM_PatientWeight, WritePolicy(0)};
	DicomParameter<bool> flag{"flag", false, this, DCM_PlanarConfiguration, WritePolicy(0)};
};

// The lookup status is ignored; the text holds all values of the attribute joined.
std::string textOf(DcmItem& item, DcmTagKey const& key)
{
	OFString text;
	item.findAndGetOFStringArray(key, text);
	return text.c_str();
}

} // namespace

TEST(DicomParameter, SaveFollowsTheWritePolicy)
{
	Subject subject;
	DcmDataset ds;
	ds.putAndInsertString(DCM_PatientID, "old");
	// The pre-existing PatientID "old" disappears because the bound value is empty under policy 1.
	DicomParameterHelper::saveToDicom(ds, subject.params());
	EXPECT_TRUE(ds.tagExists(DCM_PatientName)); // policy 0: present with zero length
	EXPECT_FALSE(ds.tagExistsWithValue(DCM_PatientName));
	EXPECT_FALSE(ds.tagExists(DCM_PatientID)); // policy 1: an empty text removes the attribute
	EXPECT_EQ(textOf(ds, DCM_InstanceNumber), "7");
	EXPECT_EQ(textOf(ds, DCM_PatientWeight), "70.5");
	EXPECT_EQ(textOf(ds, DCM_PlanarConfiguration), "0");
	// The four are PatientName, InstanceNumber, PatientWeight and PlanarConfiguration; PatientID
	// was removed.
	EXPECT_EQ(ds.card(), 4u); // the ordinary parameter wrote nothing

	subject.removedWhenEmpty.setValue("new");
	subject.removedWhenEmpty.save(ds);
	EXPECT_EQ(textOf(ds, DCM_PatientID), "new");
	subject.removedWhenEmpty.setValue("newer");
	subject.removedWhenEmpty.save(ds);
	EXPECT_EQ(textOf(ds, DCM_PatientID), "newer");

	// A number the attribute's VR cannot take stops the walk with value_error.
	DicomParameter<int> misbound("misbound", 1, nullptr, DCM_RescaleSlope, WritePolicy(0));
	EXPECT_THROW(misbound.save(ds), value_error);
}

TEST(DicomParameter, LoadFallsBackToTheDefault)
{
	::Vexaluma::Test::LogCapture log(Log::Level::Debug);
	Subject subject;
	int nameChanges = 0, numberChanges = 0;
	subject.alwaysWritten.signalValueChanged.connect([&] { ++nameChanges; });
	subject.number.signalValueChanged.connect([&] { ++numberChanges; });

	DcmDataset ds;
	ds.putAndInsertString(DCM_PatientName, "Doe^Jane");
	ds.putAndInsertString(DCM_InstanceNumber, "12");
	ds.putAndInsertString(DCM_PatientWeight, "80");
	ds.putAndInsertUint16(DCM_PlanarConfiguration, 1);
	subject.ordinary.setValue(9);
	DicomParameterHelper::loadFromDicom(ds, subject.params());
	EXPECT_EQ(subject.alwaysWritten.value(), "Doe^Jane");
	EXPECT_EQ(subject.number.value(), 12);
	EXPECT_EQ(subject.weight.value(), 80.0);
	EXPECT_TRUE(subject.flag.value());
	EXPECT_EQ(subject.ordinary.value(), 9); // untouched
	// Loading "Doe^Jane" over the empty value signals exactly once.
	EXPECT_EQ(nameChanges, 1);

	// Absent attribute: back to the default "", with a signal only because the value was not empty.
	DcmDataset empty;
	subject.alwaysWritten.load(empty);
	EXPECT_EQ(subject.alwaysWritten.value(), "");
	EXPECT_EQ(nameChanges, 2);
	subject.alwaysWritten.load(empty);
	EXPECT_EQ(nameChanges, 2);

	// Unreadable attribute: logged at debug level, then the default.
	ds.putAndInsertString(DCM_InstanceNumber, "twelve");
	// "twelve" does not parse as an int, so the value falls back to the default 7. Because that
	// changes it from 12, this is the second number signal.
	subject.number.load(ds);
	EXPECT_EQ(subject.number.value(), 7);
	EXPECT_EQ(numberChanges, 2);
	EXPECT_EQ(log.count(Log::Level::Debug, "", "Could not load tag (0020,0013): "), 1u);
}

TEST(DicomParameter, AssignmentTakesValueAndBindingButNotTheName)
{
	DicomParameter<std::string> left("left", "a", nullptr, DCM_PatientName, WritePolicy(0));
	DicomParameter<std::string> right("right", "b", nullptr, DCM_PatientID, WritePolicy(1));
	int changes = 0;
	left.signalValueChanged.connect([&] { ++changes; });
	// Assignment takes the value, tag and write policy, keeps the name and default, and signals
	// once for the changed value.
	left = right;
	EXPECT_EQ(left.name(), "left");
	EXPECT_EQ(left.value(), "b");
	EXPECT_EQ(left.defaultValue(), "a");
	EXPECT_EQ(DcmTagKey(left.tag()), DCM_PatientID);
	EXPECT_EQ(left.writePolicy(), 1);
	EXPECT_EQ(changes, 1);

	// Unlike assignment, copy construction also takes the name.
	DicomParameter<std::string> copy(left);
	EXPECT_EQ(copy.name(), "left");
	EXPECT_EQ(DcmTagKey(copy.tag()), DCM_PatientID);
}
