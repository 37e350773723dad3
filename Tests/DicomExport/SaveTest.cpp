// Storing datasets: targets, file names from the format, refusals, cancellation, and byte order of 32-bit data.
#include "ExportSupport.h"

#include "Dicom/DicomExport.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runPython;

std::vector<std::unique_ptr<DcmDataset>> tinyDatasets(int count)
{
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (int i = 0; i < count; ++i)
		datasets.push_back(tinyDataset(i));
	return datasets;
}

std::vector<std::string> expectedNames(std::string const& prefix, int count, int width, std::string const& suffix)
{
	std::vector<std::string> names;
	for (int i = 0; i < count; ++i)
	{
		std::string number = std::to_string(i);
		if (int(number.size()) < width)
			number.insert(0, std::size_t(width) - number.size(), '0');
		names.push_back(prefix + number + suffix);
	}
	std::sort(names.begin(), names.end());
	return names;
}

TEST(Save, FileNamesFromTheFormat)
{
	struct Case
	{
		int count;
		char const* format;
		char const* prefix;
		int width;
		char const* suffix;
		bool digitRecord;
		bool longWarning;
	};
	std::vector<Case> const cases = {
		{12, "", "IMG_", 2, "", false, false},
		{3, "CT$000$.dcm", "CT", 3, ".dcm", false, true},
		{150, "A$00$", "A", 2, "", true, false},
		{150, "A$0$", "A", 1, "", false, false},
		{2, "$0$", "", 1, "", false, false},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.format);
		ScratchDir scratch("save-names");
		std::string const folder = scratch.path + "/new/out";
		auto datasets = tinyDatasets(c.count);
		Records records;
		LogCapture log(Log::Level::Warning);
		ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(folder), records.recorder,
			Compression::LittleEndianExplicit, 90, c.format, nullptr))
			<< records.log.describe();
		EXPECT_EQ(fileNames(folder), expectedNames(c.prefix, c.count, c.width, c.suffix));
		EXPECT_EQ(records.count(8, "Got 2 but 3 are required."), c.digitRecord ? 1u : 0u) << records.log.describe();
		EXPECT_EQ(log.count(Log::Level::Warning, "Dicom.Export", "will produce filenames longer than 8 characters"),
			c.longWarning ? 1u : 0u);
	}

	// One dataset goes to the path itself, in a parent folder made for it.
	ScratchDir scratch("save-single");
	std::string const file = scratch.path + "/a/b/c.dcm";
	auto one = tinyDatasets(1);
	Records records;
	ASSERT_TRUE(saveDatasets(pointers(one), Filesystem::Url::fromLocalFile(file), records.recorder,
		Compression::LittleEndianExplicit, 90, "", nullptr));
	EXPECT_EQ(fileNames(scratch.path + "/a/b"), std::vector<std::string>{"c.dcm"});
}

TEST(Save, RefusedTargetsAndFormats)
{
	struct Case
	{
		char const* what;
		int count;
		std::string location; // relative to the scratch folder unless it has a scheme
		char const* format;
		char const* record;
	};
	std::vector<Case> const cases = {
		{"prefix climbing out", 2, "out", "../x$0$", "names files outside the target folder"},
		{"prefix with a folder", 2, "out", "sub/x$0$", "names files outside the target folder"},
		{"suffix climbing out", 2, "out", "x$0$/../../y", "names files outside the target folder"},
		{"format without $", 2, "out", "IMG",
			"The given filename format 'IMG' cannot be parsed. The format is 'prefix$0*$suffix'."},
		{"format of two parts, one dataset", 1, "out/one.dcm", "A$0", "cannot be parsed"},
		{"existing file, two datasets", 2, "existing.dcm", "", "A folder is required to save multiple files"},
		{"existing folder, one dataset", 1, "folder", "", "Output file is a folder"},
		{"other scheme", 1, "http://127.0.0.1/x", "", "Unsupported URL scheme"},
		{"file URL without a path", 2, "file:", "", "The output location names no local path"},
		{"pacs without called AE", 1, "pacs://127.0.0.1:11112", "", "Invalid format of PACS URI."},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		ScratchDir scratch("save-refused");
		std::ofstream(scratch.path + "/existing.dcm") << "keep";
		std::filesystem::create_directory(scratch.path + "/folder");
		Filesystem::Url const url = c.location.find(':') != std::string::npos
			? Filesystem::Url(c.location)
			: Filesystem::Url::fromLocalFile(scratch.path + "/" + c.location);
		auto datasets = tinyDatasets(c.count);
		Records records;
		EXPECT_FALSE(saveDatasets(
			pointers(datasets), url, records.recorder, Compression::LittleEndianExplicit, 90, c.format, nullptr));
		ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
		EXPECT_NE(records.all()[0].message.find(c.record), std::string::npos) << records.all()[0].message;
		EXPECT_EQ(records.all()[0].type, 2);
		// Nothing written: the scratch folder holds only what the test made (and a folder made for the target).
		for (auto const& entry : std::filesystem::recursive_directory_iterator(scratch.path))
		{
			if (entry.is_regular_file())
			{
				EXPECT_EQ(entry.path().filename(), "existing.dcm") << entry.path();
			}
		}
		EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(scratch.path).parent_path() / "x0"));
	}

	Records records;
	EXPECT_FALSE(saveDatasets({}, Filesystem::Url::fromLocalFile("/tmp/never"), records.recorder,
		Compression::LittleEndianExplicit, 90, "", nullptr));
	EXPECT_TRUE(records.all().empty());
}

// A cancel while a dataset is compressed ends the call once the conversion is over: the files written before
// stay whole, and neither the current file nor a temporary one is left behind.
TEST(Save, CancelDuringCompression)
{
	// A quick first dataset, a long second one (the cancel comes while it is compressed), a quick third: the
	// datasets are compressed side by side, so the third is written before the second is done. What is left
	// is what a save one file after the other leaves: the files before the one being compressed.
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	datasets.push_back(noiseDataset(512, 1, 1));
	datasets.push_back(noiseDataset(512, 40, 2));
	datasets.push_back(noiseDataset(512, 1, 3));
	ScratchDir scratch("save-cancel");
	std::string const folder = scratch.path + "/out";

	RecordingProgress progress;
	progress.cancelWhen = [](Progress::TaskState const& state) { return state.currentStep == 2; };
	Records records;
	EXPECT_FALSE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(folder), records.recorder,
		Compression::JpegLsLossless, 90, "", &progress));
	EXPECT_TRUE(records.all().empty()) << records.log.describe();
	ASSERT_EQ(fileNames(folder), std::vector<std::string>{"IMG_0"});
	EXPECT_EQ(transferSyntaxOf(folder + "/IMG_0"), "1.2.840.10008.1.2.4.80");
	EXPECT_EQ(
		runPython("import pydicom,sys\nprint(pydicom.dcmread(sys.argv[1]).NumberOfFrames)\n", {folder + "/IMG_0"}),
		"1\n");
	// The task counts files to the end.
	auto const changes = progress.changes();
	ASSERT_FALSE(changes.empty());
	EXPECT_EQ(changes.back().description, "Saving Files...");
	EXPECT_EQ(changes.back().numSteps, 3);
}

// With a progress object the datasets are compressed on a worker thread: every file still holds its own dataset,
// in list order, and decodes (by gdcmconv) to the pixels written uncompressed from the same dataset.
TEST(Save, CompressionOnAWorkerKeepsEveryDatasetInItsPlace)
{
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (unsigned i = 0; i < 6; ++i)
		datasets.push_back(noiseDataset(128, 2, 10 + i));
	ScratchDir scratch("save-parallel");
	Records records;
	ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(scratch.path + "/ref"),
		records.recorder, Compression::LittleEndianExplicit, 90, "", nullptr));
	for (auto code : {Compression::JpegLsLossless, Compression::Jpeg2000Lossless})
	{
		std::string const out = scratch.path + "/out" + std::to_string(int(code));
		RecordingProgress progress;
		ASSERT_TRUE(saveDatasets(
			pointers(datasets), Filesystem::Url::fromLocalFile(out), records.recorder, code, 90, "", &progress))
			<< records.log.describe();
		ASSERT_EQ(fileNames(out).size(), 6u);
		std::string const folder = Vexaluma::Test::shellQuote(out);
		ASSERT_EQ(Vexaluma::Test::runCommand("cd " + folder +
					  " && for f in IMG_*; do gdcmconv --raw $f $f.raw >/dev/null 2>&1 || echo $f; done"),
			"");
		EXPECT_EQ(runPython("import pydicom,sys,numpy as np\n"
							"print(all(np.array_equal(pydicom.dcmread(f'{sys.argv[1]}/IMG_{i}').pixel_array,"
							"pydicom.dcmread(f'{sys.argv[2]}/IMG_{i}.raw').pixel_array) for i in range(6)))\n",
					  {scratch.path + "/ref", out}),
			"True\n");
	}
	EXPECT_TRUE(records.all().empty()) << records.log.describe();
}

// 32-bit samples written big endian come out in the right byte order, and the dataset keeps its values.
TEST(Save, BigEndianThirtyTwoBitSamples)
{
	auto dataset = tinyDataset(1);
	dataset->putAndInsertUint16(DCM_Rows, 2);
	dataset->putAndInsertUint16(DCM_Columns, 3);
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset->putAndInsertUint16(DCM_BitsAllocated, 32);
	dataset->putAndInsertUint16(DCM_BitsStored, 32);
	dataset->putAndInsertUint16(DCM_HighBit, 31);
	dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
	std::vector<Uint32> const values = {0x01020304u, 0xA0B0C0D0u, 7u, 0x00010000u, 0xFFFFFFFEu, 123456789u};
	dataset->putAndInsertUint16Array(
		DCM_PixelData, reinterpret_cast<Uint16 const*>(values.data()), unsigned(values.size() * 2));

	ScratchDir scratch("save-be32");
	std::string const file = scratch.path + "/be.dcm";
	Records records;
	std::vector<DcmDataset*> const list = {dataset.get()};
	ASSERT_TRUE(saveDatasets(
		list, Filesystem::Url::fromLocalFile(file), records.recorder, Compression::BigEndianExplicit, 90, "", nullptr));
	EXPECT_EQ(transferSyntaxOf(file), "1.2.840.10008.1.2.2");
	EXPECT_EQ(
		runPython("import pydicom,sys\nprint(pydicom.dcmread(sys.argv[1]).pixel_array.flatten().tolist())\n", {file}),
		"[16909060, 2695938256, 7, 65536, 4294967294, 123456789]\n");

	Uint16 const* words = nullptr;
	ASSERT_TRUE(dataset->findAndGetUint16Array(DCM_PixelData, words).good());
	EXPECT_EQ(std::memcmp(words, values.data(), values.size() * 4), 0);
}

} // namespace
} // namespace Vexaluma::Dicom::Test
