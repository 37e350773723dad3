// The standalone writer: file-name format, settings, writer choice and its records, the error filter, and
// saving (names, reuse of the datasets, refusals).
#include "ExportSupport.h"

#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomWriter.h"

#include <VexalumaFramework/Config/Properties.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace Vexaluma::Dicom::Test {
namespace {

std::vector<std::string> numbered(std::string const& prefix, int count, int width)
{
	std::vector<std::string> names;
	for (int i = 0; i < count; ++i)
	{
		std::string number = std::to_string(i);
		if (int(number.size()) < width)
			number.insert(0, std::size_t(width) - number.size(), '0');
		names.push_back(prefix + number);
	}
	std::sort(names.begin(), names.end());
	return names;
}

TEST(Writer, FilenameFormats)
{
	struct Case
	{
		char const* text;
		char const* result; // the format afterwards; "IMG_$$" when refused
		bool refused;
		bool longWarning;
	};
	std::vector<Case> const cases = {
		{"IMG_$0000$.dcm", "IMG_$0000$.dcm", false, true},
		{"$$", "$$", false, false},
		{"A$0x$00$B", "A$0x$00$B", false, false},
		{"$$0$", "$$0$", false, false},
		{"A$0x0$B", "IMG_$$", true, false},
		{"IMG_$000", "IMG_$$", true, false},
		{"", "IMG_$$", true, false},
		{"IMG", "IMG_$$", true, false},
		{"../up$0$", "IMG_$$", true, false},
		{"x$0$/y", "IMG_$$", true, false},
	};
	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.text);
		DicomWriter writer(set.get());
		LogCapture log(Log::Level::Trace);
		writer.setFilenameFormat(c.text);
		EXPECT_EQ(writer.filenameFormat(), c.result);
		EXPECT_EQ(
			log.count(Log::Level::Error, "", "The chosen DICOM filename format is invalid: "), c.refused ? 1u : 0u);
		EXPECT_EQ(log.count(Log::Level::Warning, "", "Number of characters is: 12"), c.longWarning ? 1u : 0u);
		if (!c.refused)
		{
			EXPECT_EQ(log.count(Log::Level::Debug, "", std::string("DICOM fileformat is set to - ") + c.result), 1u);
		}
	}
}

TEST(Writer, SettingsDefaultsAndClamps)
{
	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	DicomWriter writer(set.get());
	Properties defaults;
	writer.configuration(&defaults);
	std::string format;
	int compression = -1, quality = -1;
	EXPECT_TRUE(defaults.param("filenameFormat", format));
	EXPECT_TRUE(defaults.param("compression", compression));
	EXPECT_TRUE(defaults.param("compressionQuality", quality));
	EXPECT_EQ(format, "IMG_$$");
	EXPECT_EQ(compression, 0);
	EXPECT_EQ(quality, 90);

	for (auto [given, expected] : std::vector<std::pair<int, int>>{{0, 1}, {250, 100}, {-7, 1}, {55, 55}})
	{
		Properties properties;
		properties.setParam("compressionQuality", given);
		writer.configure(&properties);
		EXPECT_EQ(writer.compressionQuality(), expected) << given;
	}
	Properties properties;
	properties.setParam("filenameFormat", "CT$000$");
	properties.setParam("compression", 12);
	writer.configure(&properties);
	EXPECT_EQ(writer.filenameFormat(), "CT$000$");
	EXPECT_EQ(int(writer.compression()), 12);
}

// A set no writer takes makes the constructor throw the bare text, and a registry that the caller shares is
// left without any handler of the writer that never was (the sanitizer build would catch a late call).
TEST(Writer, RefusedSetLeavesNoHandlerOnASharedRegistry)
{
	std::shared_ptr<IOD_Registry> registry = IOD_Registry::createDefault();
	auto label = makeSet(Data::Modality::Label, {2}, PixelType::UInt8);
	std::string thrown;
	try
	{
		DicomWriter writer(label.get(), DicomWriter::Any, nullptr, registry);
	}
	catch (char const* text)
	{
		thrown = text;
	}
	EXPECT_EQ(thrown, "DicomWriter not quite capable of handling that data");
	for (Extension* extension : registry->extensions())
	{
		EXPECT_EQ(extension->handlerCount(), 0u) << extension->name();
		extension->registerError(0, 1, "after the failed writer");
	}

	// A writer that was made removes its handlers when it goes.
	auto ct = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	{
		DicomWriter writer(ct.get(), DicomWriter::Folder, nullptr, registry);
		for (Extension* extension : registry->extensions())
			EXPECT_EQ(extension->handlerCount(), 1u);
	}
	for (Extension* extension : registry->extensions())
		EXPECT_EQ(extension->handlerCount(), 0u);
}

TEST(Writer, WriterChoiceRecordsAndErrorFilter)
{
	struct Case
	{
		char const* what;
		int type;
		char const* record; // empty: none
		char const* writer;
	};
	std::vector<Case> const cases = {
		// One image goes into a folder as its only file.
		{"one image, folder", 1, "", "Single-Frame"},
		{"one image, type 3", 3, "Could not find writer for type 'Folder'. Using first available writer.",
			"Single-Frame "},
		{"one image, file", 0, "", "Single-Frame "},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto set = makeSet(Data::Modality::Ultrasound, {1}, PixelType::UInt8);
		DicomWriter writer(set.get(), DicomWriter::Type(c.type));
		EXPECT_EQ(writer.currentWriterName(), c.writer);
		// Held back until the first handler comes.
		ErrorLog log;
		writer.registerErrorHandler(log.handler());
		EXPECT_EQ(log.find(9, c.record).size(), *c.record ? 1u : 0u) << log.describe();
	}

	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	DicomWriter writer(set.get());
	ErrorLog log;
	writer.registerErrorHandler(log.handler());
	writer.registerError(1, 2, "no pixels", TagProxy(DCM_PixelData));
	writer.registerError(1, 2, "no rows", TagProxy(DCM_Rows));
	writer.registerError(2, 2, "bad pixels", TagProxy(DCM_PixelData));
	ASSERT_EQ(log.errors.size(), 2u) << log.describe();
	EXPECT_EQ(log.errors[0].message, "no rows");
	EXPECT_EQ(log.errors[1].message, "bad pixels");
}

TEST(Writer, SavesNamesAndReusesDatasets)
{
	struct Case
	{
		int slices;
		char const* format;
		int width;
		bool placeholderWarning;
	};
	std::vector<Case> const cases = {
		{3, "IMG_$$", 1, false},
		{10, "IMG_$$", 2, false},
		{150, "IMG_$00$", 2, true},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.slices);
		auto set = makeSet(Data::Modality::CT, {c.slices}, PixelType::Int16);
		DicomWriter writer(set.get(), DicomWriter::Folder);
		writer.setFilenameFormat(c.format);
		ScratchDir scratch("writer-names");
		LogCapture log(Log::Level::Warning);
		ASSERT_TRUE(writer.save(scratch.path + "/out"));
		EXPECT_EQ(fileNames(scratch.path + "/out"), numbered("IMG_", c.slices, c.width));
		EXPECT_EQ(log.count(Log::Level::Warning, "", "Number of digit placeholders is:2, needed are:3."),
			c.placeholderWarning ? 1u : 0u);
	}

	// The second save writes the same datasets again, now JPEG-LS compressed (frames as small as these 4x3 ones,
	// whose codestream is larger than their samples), without rebuilding them.
	auto set = makeSet(Data::Modality::CT, {3}, PixelType::Int16);
	DicomWriter writer(set.get(), DicomWriter::Folder);
	ScratchDir scratch("writer-reuse");
	ASSERT_TRUE(writer.save(scratch.path + "/first"));
	std::vector<DcmDataset*> first;
	for (auto const& pair : writer.datasets())
		first.push_back(pair.dataset.get());
	writer.setCompression(DicomWriter::JpegLsLossless);
	ASSERT_TRUE(writer.save(Filesystem::Url::fromLocalFile(scratch.path + "/second")));
	std::vector<DcmDataset*> second;
	for (auto const& pair : writer.datasets())
		second.push_back(pair.dataset.get());
	EXPECT_EQ(first, second);
	EXPECT_TRUE(writer.isMultiFile());
	EXPECT_EQ(transferSyntaxOf(scratch.path + "/second/IMG_2"), "1.2.840.10008.1.2.4.80");

	// One enhanced file for the whole set.
	DicomWriter file(set.get(), DicomWriter::File);
	ASSERT_TRUE(file.save(scratch.path + "/one.dcm"));
	EXPECT_FALSE(file.isMultiFile());
	EXPECT_EQ(Vexaluma::Test::runPython(
				  "import pydicom,sys\nd=pydicom.dcmread(sys.argv[1])\nprint(d.SOPClassUID, d.NumberOfFrames)\n",
				  {scratch.path + "/one.dcm"}),
		"1.2.840.10008.5.1.4.1.1.2.1 3\n");
}

TEST(Writer, RefusedSaves)
{
	ScratchDir scratch("writer-refused");
	std::filesystem::create_directory(scratch.path + "/folder");
	auto set = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	auto single = makeSet(Data::Modality::CT, {1}, PixelType::Int16);
	struct Case
	{
		char const* what;
		SharedImageSet* set;
		std::string location;
		char const* record;
	};
	std::vector<Case> const cases = {
		{"existing file, two datasets", set.get(), scratch.path + "/file.dcm",
			"A folder is required to save multiple files"},
		{"existing folder, one dataset", single.get(), scratch.path + "/folder", "Output file is a folder"},
		{"other scheme", set.get(), "http://127.0.0.1/x", "Invalid format/scheme of the given URI."},
		{"pacs without called AE", set.get(), "pacs://127.0.0.1:11112", "Invalid format of PACS URI."},
		{"pacs that does not answer", set.get(), "pacs://127.0.0.1:1/NOBODY",
			"The C-STORE was not sent: the PACS did not answer a C-ECHO."},
		{"no image set", nullptr, scratch.path + "/none", "nothing was saved"},
	};
	std::ofstream(scratch.path + "/file.dcm") << "keep";
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		DicomWriter writer(c.set, DicomWriter::Folder);
		ErrorLog log;
		writer.registerErrorHandler(log.handler());
		EXPECT_FALSE(writer.save(c.location));
		bool found = false;
		for (auto const& error : log.errors)
			found = found || error.message.find(c.record) != std::string::npos;
		EXPECT_TRUE(found) << log.describe();
	}
	EXPECT_FALSE(std::filesystem::exists(scratch.path + "/none"));

	// A conversion the toolkit refuses (near-lossless JPEG-LS of 32-bit samples): the save fails with the toolkit's reason,
	// nothing is written (not even the folder made for it), and the datasets stay with the writer, which
	// releases them once when it goes.
	{
		auto wide = makeSet(Data::Modality::CT, {2}, PixelType::Int32);
		DicomWriter refused(wide.get(), DicomWriter::Folder);
		refused.setCompression(DicomWriter::JpegLsNearLossless);
		ErrorLog refusals;
		refused.registerErrorHandler(refusals.handler());
		EXPECT_FALSE(refused.save(scratch.path + "/refused"));
		EXPECT_EQ(refusals.find(99, "Could not change compression: ").size(), 1u) << refusals.describe();
		EXPECT_EQ(refused.datasets().size(), 2u);
		EXPECT_FALSE(std::filesystem::exists(scratch.path + "/refused"));
	}

	// A set that no longer fits the chosen writer: the datasets are not built, and the save fails.
	auto changing = makeSet(Data::Modality::CT, {2}, PixelType::Int16);
	DicomWriter writer(changing.get(), DicomWriter::Folder);
	changing->setModality(Data::Modality::Label);
	ErrorLog log;
	writer.registerErrorHandler(log.handler());
	EXPECT_FALSE(writer.save(scratch.path + "/changed"));
	EXPECT_EQ(log.find(9, "Unknown or incompatible writer: Multi-Frame").size(), 1u) << log.describe();
	EXPECT_FALSE(std::filesystem::exists(scratch.path + "/changed"));
}

} // namespace
} // namespace Vexaluma::Dicom::Test
