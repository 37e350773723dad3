// The write mode on real data: CT and MR series saved to one file, where the validator still reports only what a
// converted series cannot know (the list the README gives) and the file reads back with the geometry, rescale and
// pixels of its source; and colour saved with JPEG 2000, stored as the colour transform's model and read back as
// RGB.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace Vexaluma;
using Vexaluma::Test::ScratchDir;

namespace {

// Attributes of Enhanced CT and MR objects that a series converted from the image set cannot know: the
// validator reports them missing. The README lists the same.
std::vector<std::string> const unknowable = {
	"<FrameAnatomySequence>",
	"<IrradiationEventIdentificationSequence>",
	"<ContentQualification>",
	"<BurnedInAnnotation>",
	"<LossyImageCompression>",
	"<ComplexImageComponent>",
	"<ApplicableSafetyStandardAgency>",
	// Equipment that the source does not name (the pydicom CT series has no serial number).
	"<DeviceSerialNumber>",
};

// Keeps dciodvfy lines that start with "Error" (rfind at position 0 is a prefix test), with stderr
// merged. A line is dropped only when it says "Missing attribute" and also names one of the
// unknowable attributes.
std::vector<std::string> reportedErrors(std::string const& file)
{
	std::istringstream lines(Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1"));
	std::vector<std::string> errors;
	for (std::string line; std::getline(lines, line);)
	{
		if (line.rfind("Error", 0) != 0)
			continue;
		bool listed = false;
		// && binds tighter than ||, so each step adds (missing and names this attribute) to the
		// running result.
		for (std::string const& attribute : unknowable)
			listed = listed ||
				line.find("Missing attribute") != std::string::npos && line.find(attribute) != std::string::npos;
		if (!listed)
			errors.push_back(line);
	}
	return errors;
}

// Holds everything a read produced. status stays -1 unless readLocation copies the algorithm's
// status in.
struct Read
{
	OwningDataList output;
	int status = -1;
	std::vector<Dicom::Error> records;
	// Returns the first image set in the output, unwrapping a DataGroup to its primary first, or
	// null. The pointer is owned by `output`, so the Read must outlive it.
	SharedImageSet* set() const
	{
		DataList const view = output.dataListView();
		for (Data* d : view.data())
		{
			if (auto* group = dynamic_cast<DataGroup*>(d))
				d = group->primary();
			if (auto* set = dynamic_cast<SharedImageSet*>(d))
				return set;
		}
		return nullptr;
	}
};

// A null image set in read mode makes the algorithm a pure reader. Taking the output moves
// ownership of the loaded data into the returned Read.
Read readLocation(std::string const& location)
{
	DicomIOAlgorithmFile algorithm(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
	algorithm.setLocation(location);
	algorithm.compute();
	Read r;
	r.status = algorithm.status();
	r.records = algorithm.caughtErrors();
	r.output = algorithm.takeOutput();
	return r;
}

// Returns dcmdump's whole text, stderr included. Callers search it for a bracketed value such as
// "[HU]".
std::string dump(std::string const& file, std::string const& keyword)
{
	return Vexaluma::Test::runCommand(
		"dcmdump -q -Un +P " + keyword + " " + Vexaluma::Test::shellQuote(file) + " 2>&1");
}

class WriteMode : public ::testing::Test
{
protected:
	// Registering the codecs lets reads and writes handle compressed syntaxes. Pointing the
	// settings store into the scratch folder keeps the tests from touching stored settings, and
	// TearDown clears it again.
	void SetUp() override
	{
		Dicom::registerCodecs();
		GlobalSettings::setStorageFile(m_dir.file("settings.json"));
	}
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"writemode"};
};

// A CT series folder and an MR file are each written to one enhanced file. That file must validate
// apart from the unknowable list, carry the expected class and rescale type, and read back with
// equal descriptors, matrices and byte-identical pixels.
TEST_F(WriteMode, EnhancedSeriesValidateAndReadBackAsTheirSource)
{
	struct Case
	{
		char const* name;
		std::string source;
		char const* sopClass;
		char const* rescaleType;
	};
	for (Case const& c : {
			 Case{"CT", Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N"),
				 "[1.2.840.10008.5.1.4.1.1.2.1]", "[HU]"},
			 Case{"MR", Vexaluma::Test::nibabelFile("philips_mprage.dcm"), "[1.2.840.10008.5.1.4.1.1.4.1]", "[US]"},
		 })
	{
		SCOPED_TRACE(c.name);
		Read const source = readLocation(c.source);
		ASSERT_EQ(source.status, 0);
		SharedImageSet* set = source.set();
		ASSERT_TRUE(set);

		std::string const file = m_dir.file(std::string(c.name) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		EXPECT_NE(dump(file, "SOPClassUID").find(c.sopClass), std::string::npos);

		EXPECT_EQ(reportedErrors(file), std::vector<std::string>{});
		// The frames are described as derived images of one volume, with the units of their values.
		EXPECT_NE(dump(file, "ImageType").find("[DERIVED\\PRIMARY\\VOLUME\\NONE]"), std::string::npos);
		EXPECT_NE(dump(file, "RescaleType").find(c.rescaleType), std::string::npos) << dump(file, "RescaleType");

		Read const back = readLocation(file);
		ASSERT_EQ(back.status, 0);
		SharedImageSet* reloaded = back.set();
		ASSERT_TRUE(reloaded);
		// Image counts must match before the per-image loop, since it indexes both sets by the
		// source's indices.
		ASSERT_EQ(reloaded->size(), set->size());
		for (int i = 0; i < set->size(); ++i)
		{
			SCOPED_TRACE(i);
			ImageDescriptor const& expected = set->get(i)->descriptor();
			ImageDescriptor const& actual = reloaded->get(i)->descriptor();
			EXPECT_EQ(actual.width, expected.width);
			EXPECT_EQ(actual.height, expected.height);
			EXPECT_EQ(actual.slices, expected.slices);
			EXPECT_TRUE(actual.spacing.isApprox(expected.spacing, 1e-6))
				<< actual.spacing.transpose() << " vs " << expected.spacing.transpose();
			EXPECT_NEAR(actual.shift, expected.shift, 1e-9);
			EXPECT_NEAR(actual.scale, expected.scale, 1e-12);
			// Origin and orientation.
			EXPECT_TRUE(reloaded->matrix(i).isApprox(set->matrix(i), 1e-6)) << reloaded->matrix(i) << "\nvs\n"
																			<< set->matrix(i);
			MemImage const* a = set->get(i)->mem();
			MemImage const* b = reloaded->get(i)->mem();
			ASSERT_TRUE(a && b);
			ASSERT_EQ(a->descriptor().byteSize(), b->descriptor().byteSize());
			// Pixels compare byte for byte after equal sizes are asserted, so any change of value,
			// type or order fails.
			EXPECT_EQ(std::memcmp(a->data(), b->data(), std::size_t(a->descriptor().byteSize())), 0);
		}
	}
}

// The RLE colour sample is written with compression 9 and 8. The first must store YBR_RCT and read
// back exactly; the second must store YBR_ICT and may differ by up to 8 per sample.
TEST_F(WriteMode, Jp2kColourIsStoredAsTheTransformsModelAndReadBackAsRgb)
{
	Read const source = readLocation(Vexaluma::Test::pydicomFile("SC_rgb_rle.dcm"));

	SharedImageSet* set = source.set();
	ASSERT_TRUE(set);
	MemImage const* original = set->get(0)->mem();
	ASSERT_TRUE(original);
	ASSERT_EQ(original->channels(), 3);

	struct Case
	{
		int compression;
		char const* photometric;
		int tolerance; // largest difference of a sample after reading back
	};
	for (Case const& c : {Case{9, "[YBR_RCT]", 0}, Case{8, "[YBR_ICT]", 8}})
	{
		SCOPED_TRACE(c.compression);
		std::string const file = m_dir.file("rgb_" + std::to_string(c.compression) + ".dcm");
		DicomIOAlgorithmFile writer(set, IoAlgorithm::Write);
		// The compression is given as the "compression" parameter through configure rather than a
		// setter.
		Properties config;
		config.setParam("compression", c.compression);
		writer.configure(&config);
		writer.setLocation(file);
		writer.compute();
		ASSERT_EQ(writer.status(), 0);
		EXPECT_NE(dump(file, "PhotometricInterpretation").find(c.photometric), std::string::npos)
			<< dump(file, "PhotometricInterpretation");
		// Only error lines that mention Photometric count here; other validator errors are not
		// checked for this file.
		std::istringstream report(Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1"));
		for (std::string line; std::getline(report, line);)
			if (line.rfind("Error", 0) == 0)
				EXPECT_EQ(line.find("Photometric"), std::string::npos) << line;

		Read const back = readLocation(file);

		for (auto const& record : back.records)
			EXPECT_EQ(record.message.find("PhotometricInterpretation"), std::string::npos) << record.message;
		SharedImageSet* reloaded = back.set();
		ASSERT_TRUE(reloaded);
		MemImage const* pixels = reloaded->get(0)->mem();
		ASSERT_TRUE(pixels);
		ASSERT_EQ(pixels->descriptor().byteSize(), original->descriptor().byteSize());
		ASSERT_EQ(pixels->typeSize(), 1);
		auto const* a = static_cast<unsigned char const*>(original->data());
		auto const* b = static_cast<unsigned char const*>(pixels->data());
		// typeSize 1 was asserted above, so each byte is one sample and the largest byte
		// difference is the largest sample error.
		int largest = 0;
		for (std::size_t i = 0; i < std::size_t(original->descriptor().byteSize()); ++i)
			largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
		EXPECT_LE(largest, c.tolerance);
	}
}

} // namespace
