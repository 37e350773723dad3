// A save under Strict of a set that did not come through the profile: the set is written as it is, identity
// included, and the save says so, as it does where such a set is referenced. A set loaded under Strict, and any
// save under another profile, gives no such record.
#include "Common/DicomTestSupport.h"
#include "Common/OwnSettings.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Writes three 8 by 8 CT slices of unsigned 16-bit pixels into the folder, creating the folder
// first. The slices share one study, series and frame of reference UID, and each gets its own SOP
// instance UID. All of them carry the patient name Doe^Jane and the patient ID ID-4711 that the
// last check looks for in the saved file.
void writeSeries(std::string const& folder)
{
	std::filesystem::create_directories(folder);
	char series[100];
	char study[100];
	char frame[100];
	dcmGenerateUniqueIdentifier(series, SITE_SERIES_UID_ROOT);
	dcmGenerateUniqueIdentifier(study, SITE_STUDY_UID_ROOT);
	dcmGenerateUniqueIdentifier(frame, SITE_UID_ROOT);
	for (int z = 0; z < 3; ++z)
	{
		DcmDataset dataset;
		char instance[100];
		dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(instance, SITE_INSTANCE_UID_ROOT));
		dataset.putAndInsertString(DCM_StudyInstanceUID, study);
		dataset.putAndInsertString(DCM_SeriesInstanceUID, series);
		dataset.putAndInsertString(DCM_FrameOfReferenceUID, frame);
		dataset.putAndInsertString(DCM_PatientName, "Doe^Jane");
		dataset.putAndInsertString(DCM_PatientID, "ID-4711");
		dataset.putAndInsertString(DCM_Modality, "CT");
		// Slice z sits at 2z mm, so the three slices lie at 0, 2 and 4, with instance numbers 1 to
		// 3 and all pixels set to 10 * z.
		dataset.putAndInsertString(DCM_ImagePositionPatient, fmt::format("0\\0\\{}", 2 * z).c_str());
		dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		dataset.putAndInsertString(DCM_PixelSpacing, "1\\1");
		dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(z + 1).c_str());
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		dataset.putAndInsertUint16(DCM_Rows, 8);
		dataset.putAndInsertUint16(DCM_Columns, 8);
		dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
		dataset.putAndInsertUint16(DCM_BitsStored, 16);
		dataset.putAndInsertUint16(DCM_HighBit, 15);
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
		std::vector<Uint16> pixels(64, Uint16(10 * z));
		dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), 64);
		Vexaluma::Test::saveDataset(dataset, fmt::format("{}/ct{}.dcm", folder, z));
	}
}

class StrictSave : public Vexaluma::Test::OwnSettings
{};

} // namespace

TEST_F(StrictSave, ASetThatDidNotPassTheProfileIsWrittenAsLoadedWithARecord)
{
	Vexaluma::Test::ScratchDir dir("strict-save");
	writeSeries(dir.file("series"));
	struct Case
	{
		AnonymizationProfile loadedUnder;
		AnonymizationProfile savedUnder;
		bool record;
	};
	// Only a Strict save of a set loaded under None or Relaxed expects a record. A set loaded
	// under Strict expects none, and so does any save under None or Relaxed.
	for (Case const c : {Case{AnonymizationProfile::None, AnonymizationProfile::Strict, true},
			 Case{AnonymizationProfile::Relaxed, AnonymizationProfile::Strict, true},
			 Case{AnonymizationProfile::Strict, AnonymizationProfile::Strict, false},
			 Case{AnonymizationProfile::None, AnonymizationProfile::None, false},
			 Case{AnonymizationProfile::None, AnonymizationProfile::Relaxed, false}})
	{
		// The name carries both profile numbers and also becomes the set's name, so the record for
		// this case is found by the quoted name alone.
		std::string const name = fmt::format("loaded {} saved {}", int(c.loadedUnder), int(c.savedUnder));
		SCOPED_TRACE(name);
		// The profile in force at load decides what identity the set holds; the profile is set
		// again before the write, so load and save can differ.
		setProfile(c.loadedUnder);
		DicomIoAlgorithm reader;
		reader.setLocation(dir.file("series"));
		reader.compute();
		ASSERT_EQ(reader.status(), 0);
		OwningDataList loaded = reader.takeOutput();
		SharedImageSet* set = nullptr;
		DataList const view = loaded.dataListView();
		// Keeps the last image set in the output, looking inside a DataGroup at its primary
		// member.
		for (Data* data : view.data())
		{
			if (auto* group = dynamic_cast<DataGroup*>(data))
				data = group->primary();
			if (auto* image = dynamic_cast<SharedImageSet*>(data))
				set = image;
		}
		ASSERT_NE(set, nullptr);
		set->setName(name);

		setProfile(c.savedUnder);
		std::string const file = dir.file(fmt::format("out/{}-{}.dcm", int(c.loadedUnder), int(c.savedUnder)));
		// The out folder is created here because the writer is given only a file path.
		std::filesystem::create_directories(dir.file("out"));
		DicomIoAlgorithm writer(set, IoAlgorithm::Write, false);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		ASSERT_TRUE(std::filesystem::exists(file));

		// Counts the caught errors that quote this set's name. Each must be a warning saying the
		// set was written as loaded, and exactly one is expected where c.record is set.
		std::size_t records = 0;
		for (Error const& e : writer.caughtErrors())
			if (e.message.find("'" + name + "'") != std::string::npos)
			{
				++records;
				EXPECT_EQ(e.type, Error::Warning);
				EXPECT_NE(e.message.find("written as loaded"), std::string::npos) << e.message;
			}
		EXPECT_EQ(records, c.record ? 1u : 0u);
		// What the record says: the identity the set was loaded with is what the file holds.
		std::string const dump =
			Vexaluma::Test::runCommand("dcmdump -q +P PatientID " + Vexaluma::Test::shellQuote(file));
		// The ID is expected in the file only when the set was loaded under None. A set loaded
		// under Relaxed already lacks it, so even the Strict save that makes a record writes no
		// ID; a set loaded under Strict lacks it too.
		EXPECT_EQ(dump.find("ID-4711") != std::string::npos, c.loadedUnder == AnonymizationProfile::None) << dump;
	}
}
