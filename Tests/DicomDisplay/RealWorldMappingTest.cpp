// Real-world value mappings from enhanced datasets and the SUV inputs of PET datasets, on fixtures made
// from real files with dcmodify and loaded through the plug-in's loader.
#include "DisplaySupport.h"

#include "Common/LogCapture.h"
#include "Common/TestData.h"

#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/RealWorldValueMappingExtension.h"

#include <VexalumaFramework/Components/RealWorldMappingDataComponent.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <cmath>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::shellQuote;
using Mapping = RealWorldMappingDataComponent::Mapping;

// Half-life in seconds and dose in Bq. Both are written into the fixtures as (0018,1075) and
// (0018,1074), so the expected slope uses the same numbers the loader reads.
double const halfLife = 6586.2;
double const dose = 370000000.0;

// The body-weight SUV factor for a decay time in seconds.
double suvFactor(double weight, double decaySeconds)
{
	// Weight is converted to grams and divided by the dose decayed over `decaySeconds`. For 70 kg
	// and 600 s, 2^(-600/6586.2) ≈ 0.9388 and 370e6 * 0.9388 ≈ 3.474e8, so the factor is 70000 /
	// 3.474e8 ≈ 2.015e-4.
	return weight * 1000.0 / (dose * std::exp2(-decaySeconds / halfLife));
}

std::vector<Mapping> mappingsOf(SharedImageSet const& set)
{
	auto const* component = set.components().get<RealWorldMappingDataComponent>();
	// No component gives an empty list, so "no mapping" and "no component" read the same.
	return component ? component->mappings() : std::vector<Mapping>();
}

TEST(RealWorldMapping, PetDatasetsGiveOneSuvMappingFromTheirDecayTime)
{
	// This prefix addresses the first item of the Radiopharmaceutical Information Sequence
	// (0054,0016).
	std::string const radiopharmaceutical = "(0054,0016)[0].";
	struct Case
	{
		char const* name;
		std::string arguments; // dcmodify arguments on top of the PET conversion
		// A negative value means no mapping is expected. A code of -1 means no error-level record
		// is expected.
		double decaySeconds; // < 0: no mapping
		int code;
		char const* text;
	};
	// Start and stop date-times 12:00:00 and 12:10:00 give 600 s.
	std::string const dateTimes = " -i " + shellQuote(radiopharmaceutical + "(0018,1078)=20200101120000") + " -i " +
		shellQuote(radiopharmaceutical + "(0018,1079)=20200101121000");
	// The midnight case runs 23:55:00 to 00:05:00, 600 s. The acquisition case runs 12:00 to
	// 12:30, 1800 s. "same second" differs by 0.0004 s: it still expects a mapping with zero decay
	// (factor 70000 / 3.7e8) but also one code-2 report.
	Case const cases[] = {
		{"date-times 10 min apart", dateTimes + " -i '(0010,1030)=70'", 600, -1, ""},
		{"times across midnight",
			" -i " + shellQuote(radiopharmaceutical + "(0018,1072)=235500") + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1073)=000500") + " -i '(0010,1030)=70'",
			600, -1, ""},
		{"acquisition date-time stands in for the stop",
			" -i " + shellQuote(radiopharmaceutical + "(0018,1078)=20200101120000") +
				" -i '(0008,002A)=20200101123000' -i '(0010,1030)=70'",
			1800, -1, ""},
		{"weight 0", dateTimes + " -i '(0010,1030)=0'", -1, 2, "because PatientWeight is missing"},
		{"negative weight", dateTimes + " -i '(0010,1030)=-70'", -1, 2, "because PatientWeight is missing"},
		{"weight absent", dateTimes + " -imt -e '(0010,1030)'", -1, 2, "because PatientWeight is missing"},
		{"half life 0", dateTimes + " -i '(0010,1030)=70' -m " + shellQuote(radiopharmaceutical + "(0018,1075)=0"), -1,
			2, "RadionuclideHalfLife is invalid or missing"},
		{"no times", " -i '(0010,1030)=70'", -1, 2, "Could not determine a start and end time"},
		{"same second",
			" -i " + shellQuote(radiopharmaceutical + "(0018,1078)=20200101120000.0001") + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1079)=20200101120000.0005") + " -i '(0010,1030)=70'",
			0, 2, "time difference in the RadiopharmaceuticalInformationSequence is 0"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// CT_small is turned into PET by replacing its SOP Class. Acquisition DateTime is deleted
		// so it exists only where a case adds it back, and -imt keeps deletions of absent tags
		// from failing.
		std::string const file = copyToScratch(pydicomFile("CT_small.dcm"), "pet");
		modify(file,
			"-imt -m '(0008,0016)=" + std::string(UID_PositronEmissionTomographyImageStorage) + "' -i " +
				shellQuote(radiopharmaceutical + "(0018,1075)=" + std::to_string(halfLife)) + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1074)=370000000") + " -e '(0008,002A)' " + c.arguments);
		// Debug-level logging is captured so the acquisition case can check which time source the
		// loader picked.
		Vexaluma::Test::LogCapture log(Log::Level::Debug);
		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		auto const mappings = mappingsOf(*set);
		if (c.decaySeconds < 0)
		{
			EXPECT_TRUE(mappings.empty());
		}
		else
		{
			ASSERT_EQ(mappings.size(), 1u);
			EXPECT_EQ(mappings[0].type, Mapping::Type::StandardizedUptakeValue);
			EXPECT_NEAR(mappings[0].slope / suvFactor(70, c.decaySeconds), 1.0, 1e-12);
			// One second less or more would be a different factor at this precision.
			EXPECT_GT(std::abs(mappings[0].slope / suvFactor(70, c.decaySeconds + 1) - 1.0), 1e-6);
		}
		if (c.code < 0)
		{
			EXPECT_TRUE(records.log.find(2).empty()) << records.log.describe();
		}
		else
		{
			EXPECT_EQ(records.count(c.code, c.text), 1u) << records.log.describe();
		}
		// rfind at position 0 is a prefix test on the case name.
		if (std::string(c.name).rfind("acquisition", 0) == 0)
		{
			EXPECT_EQ(log.count(Log::Level::Debug, "DICOM", "Using AcquisitionTime because"), 1u);
		}
	}
}

// Our Enhanced CT export of the CT5N series, made once.
std::string const& enhancedExport()
{
	// The static cache makes the export run once per test process. Later calls return the same
	// path and copy from it, never writing to it.
	static std::string exported;
	if (exported.empty())
	{
		Records records;
		auto set = loadLocation(ct5nFolder(), records);
		// gtest's ASSERT macros need a void function, so a failure here throws instead.
		if (!set)
			throw std::runtime_error("CT5N did not load");
		// A File export of the series yields one multi-frame enhanced dataset, which the size
		// check enforces.
		auto files = exportToFiles(*set, records, "rwv-enhanced", ExportFileType::File);
		if (files.size() != 1)
			throw std::runtime_error("no enhanced export: " + records.log.describe());
		exported = files[0];
	}
	return exported;
}

TEST(RealWorldMapping, EnhancedAndLegacyConvertedPetGiveTheSuvMapping)
{
	std::string const radiopharmaceutical = "(0054,0016)[0].";
	for (char const* sopClass : {UID_EnhancedPETImageStorage, UID_LegacyConvertedEnhancedPETImageStorage})
	{
		SCOPED_TRACE(sopClass);
		std::string const file = copyToScratch(enhancedExport(), "pet");
		// Besides the SOP Class, Modality becomes PT and the same weight, half-life, dose and 600
		// s window as the classic PET cases are added.
		modify(file,
			"-imt -m '(0008,0016)=" + std::string(sopClass) + "' -m '(0008,0060)=PT' -i '(0010,1030)=70' -i " +
				shellQuote(radiopharmaceutical + "(0018,1075)=" + std::to_string(halfLife)) + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1074)=370000000") + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1078)=20200101120000") + " -i " +
				shellQuote(radiopharmaceutical + "(0018,1079)=20200101121000"));
		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		EXPECT_EQ(set->size(), 1);
		auto const mappings = mappingsOf(*set);
		ASSERT_EQ(mappings.size(), 1u) << records.log.describe();
		EXPECT_EQ(mappings[0].type, Mapping::Type::StandardizedUptakeValue);
		EXPECT_NEAR(mappings[0].slope / suvFactor(70, 600), 1.0, 1e-12);
	}
}

// Our Enhanced CT export with one Real World Value Mapping item in the shared group.
std::string enhancedWithMapping(std::string const& designator)
{
	std::string const file = copyToScratch(enhancedExport(), "rwv");
	// Path to the first Real World Value Mapping item (0040,9096) in the first Shared Functional
	// Groups item (5200,9229). 9225 is the slope, 9224 the intercept, 08EA the units code and 9210
	// the LUT label.
	std::string const item = "(5200,9229)[0].(0040,9096)[0].";
	modify(file,
		"-i " + shellQuote(item + "(0040,9225)=2.5") + " -i " + shellQuote(item + "(0040,9224)=-10") + " -i " +
			shellQuote(item + "(0040,08EA)[0].(0008,0100)=Bq/ml") + " -i " +
			shellQuote(item + "(0040,08EA)[0].(0008,0102)=" + designator) + " -i " +
			shellQuote(item + "(0040,08EA)[0].(0008,0104)=becquerels/milliliter") + " -i " +
			shellQuote(item + "(0040,9210)=BQML"));
	return file;
}

TEST(RealWorldMapping, EnhancedDatasetsGiveTheirLinearMappings)
{
	// Both designators still yield the mapping; only "DCM" adds a code-3 note.
	for (std::string const designator : {"UCUM", "DCM"})
	{
		SCOPED_TRACE(designator);
		std::string const file = enhancedWithMapping(designator);
		Records records;
		auto set = loadLocation(file, records);
		ASSERT_TRUE(set) << records.log.describe();
		auto const mappings = mappingsOf(*set);
		ASSERT_EQ(mappings.size(), 1u) << records.log.describe();
		EXPECT_EQ(mappings[0].type, Mapping::Type::Linear);
		EXPECT_EQ(mappings[0].unit, "Bq/ml");
		EXPECT_DOUBLE_EQ(mappings[0].slope, 2.5);
		EXPECT_DOUBLE_EQ(mappings[0].intercept, -10);
		EXPECT_EQ(records.count(3, "Unsupported Coding Scheme Designator: 'DCM'"), designator == "DCM" ? 1u : 0u);
	}
}

TEST(RealWorldMapping, MappingItemsWithoutSlopeOrWithDimensionlessUnit)
{
	// Items are read by the extension's own load: a dimensionless unit, and a table-only item that adds nothing.
	DcmDataset dataset;
	DcmItem* first = nullptr;
	DcmItem* second = nullptr;
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_RealWorldValueMappingSequence, first, 0).good());
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_RealWorldValueMappingSequence, second, 1).good());
	DcmItem* code = nullptr;
	ASSERT_TRUE(first->findOrCreateSequenceItem(DCM_MeasurementUnitsCodeSequence, code, 0).good());
	code->putAndInsertString(DCM_CodeValue, "1");
	code->putAndInsertString(DCM_CodingSchemeDesignator, "UCUM");
	first->putAndInsertFloat64(DCM_RealWorldValueSlope, 0.5);
	first->putAndInsertFloat64(DCM_RealWorldValueIntercept, 1.0);
	ASSERT_TRUE(second->findOrCreateSequenceItem(DCM_MeasurementUnitsCodeSequence, code, 0).good());
	code->putAndInsertString(DCM_CodeValue, "mm");
	code->putAndInsertString(DCM_CodingSchemeDesignator, "UCUM");
	Uint16 const table[] = {0, 1};
	second->putAndInsertUint16Array(DCM_LUTData, table, 2);

	auto set = makeSet(Data::Modality::CT, {1}, PixelType::Int16);
	RealWorldValueMappingExtension extension;
	ErrorLog log;
	extension.registerErrorHandler(log.handler());
	// The sequence is Optional here and is read straight from the dataset, without a loader.
	Sequence<RealWorldValueMappingExtension::RealWorldValueMappingMacro> sequence(
		dataset, DCM_RealWorldValueMappingSequence, ElementBase::Optional);
	EXPECT_TRUE(extension.load(sequence, *set));
	auto const mappings = mappingsOf(*set);
	ASSERT_EQ(mappings.size(), 1u);
	EXPECT_EQ(mappings[0].unit, "");
	EXPECT_DOUBLE_EQ(mappings[0].slope, 0.5);
	EXPECT_TRUE(log.errors.empty()) << log.describe();
}

// An enhanced PET dataset with one empty shared item and no per-frame groups.
TEST(RealWorldMapping, EnhancedDatasetWithoutPerFrameItemsIsAWarningNotACrash)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_EnhancedPETImageStorage);
	DcmItem* shared = nullptr;
	ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0).good());
	EnhancedMultiFrameImageIOD iod(dataset, UID_EnhancedPETImageStorage);
	FrameDescriptor frame;
	frame.iod = &iod;
	frame.frameIndex = 0;
	frame.imageIndex = 0;
	frame.sliceIndex = 0;
	auto set = makeSet(Data::Modality::NA, {1}, PixelType::Int16);
	RealWorldValueMappingExtension extension;
	Records records;
	// The extension's failure is caught by runLoaderExtensions and reported as code 99 naming the
	// extension, rather than escaping; no mapping is added.
	runLoaderExtensions({&extension}, {frame}, *set, records.recorder, nullptr);
	EXPECT_EQ(records.count(99, "Loader extension 'Real World Value Mapping' failed"), 1u) << records.log.describe();
	EXPECT_TRUE(mappingsOf(*set).empty());
}

} // namespace
} // namespace Vexaluma::Dicom::Test
