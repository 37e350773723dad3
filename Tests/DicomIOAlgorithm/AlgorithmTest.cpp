// The DICOM IO algorithm's variants, configuration, error report and data source records.
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/RTStructureDataComponent.h>

#include <VexalumaFramework/Components/DataSourceComponent.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexaluma;
using Vexaluma::Test::LogCapture;
using Vexaluma::Test::ScratchDir;

namespace {

class IoAlgorithm_ : public ::testing::Test
{
protected:
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"ioalgorithm"};
};
using DicomIoVariants = IoAlgorithm_;
using DicomIoConfiguration = IoAlgorithm_;
using DicomIoErrors = IoAlgorithm_;
using DicomIoDataSource = IoAlgorithm_;

std::unique_ptr<SharedImageSet> imageSet(Data::Modality modality)
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(modality);
	return set;
}

} // namespace

TEST_F(DicomIoVariants, CreateCompatibleTable)
{
	auto label1 = imageSet(Data::Modality::Label);
	auto label2 = imageSet(Data::Modality::Label);
	auto ct = imageSet(Data::Modality::NA);
	PointCloud structure;
	structure.components().add(std::make_unique<Dicom::RTStructureDataComponent>());
	PointCloud plainCloud;

	enum Answer
	{
		No,
		Read,
		Write
	};
	struct Case
	{
		char const* what;
		DataList input;
		Answer file, folder, browser;
		int fileInputs; // data objects the file variant takes (when it writes)
	};
	Case const cases[] = {
		{"empty", DataList(), Read, Read, Read, 0},
		{"one image set", DataList({ct.get()}), Write, Write, No, 1},
		{"two label maps", DataList({label1.get(), label2.get()}), Write, Write, No, 2},
		{"label map and image", DataList({label1.get(), ct.get()}), No, No, No, 0},
		{"image and RT structure", DataList({ct.get(), &structure}), Write, Write, No, 1},
		{"RT structure and other cloud", DataList({&plainCloud, &structure}), Write, No, No, 1},
		{"cloud without RT structure", DataList({&plainCloud}), No, No, No, 0},
	};
	auto check = [](auto create, DataList const& input, Answer expected, char const* what,
					 char const* variant) -> std::unique_ptr<Algorithm> {
		EXPECT_EQ(create(input, nullptr), expected != No) << what << " / " << variant;
		Algorithm* raw = nullptr;
		EXPECT_EQ(create(input, &raw), expected != No) << what << " / " << variant;
		std::unique_ptr<Algorithm> algorithm(raw);
		if (expected == No)
			EXPECT_EQ(raw, nullptr) << what << " / " << variant;
		else if (auto* io = dynamic_cast<IoAlgorithm*>(raw))
			EXPECT_EQ(io->ioMode(), expected == Read ? IoAlgorithm::Read : IoAlgorithm::Write)
				<< what << " / " << variant;
		else
			ADD_FAILURE() << what << " / " << variant << ": no IO algorithm";
		return algorithm;
	};
	for (Case const& c : cases)
	{
		auto file = check(&DicomIOAlgorithmFile::createCompatible, c.input, c.file, c.what, "file");
		if (auto* io = dynamic_cast<DicomIoAlgorithm*>(file.get()); io && c.file == Write)
		{
			EXPECT_EQ(io->inputList().size(), c.fileInputs) << c.what;
		}
		check(&DicomIOAlgorithmFolder::createCompatible, c.input, c.folder, c.what, "folder");
		check(&DicomIOAlgorithmBrowser::createCompatible, c.input, c.browser, c.what, "browser");
	}
	EXPECT_EQ(DicomIOAlgorithmFile(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read).inputList().size(), 0);
	EXPECT_EQ(DicomIOAlgorithmFile(nullptr, IoAlgorithm::Read).supportedLocations(), 1);
	EXPECT_EQ(DicomIOAlgorithmFolder(nullptr, IoAlgorithm::Read).supportedLocations(), 2);
	EXPECT_EQ(DicomIOAlgorithmBrowser().supportedLocations(), 3);
	EXPECT_TRUE(DicomIOAlgorithmFolder(nullptr, IoAlgorithm::Read).exportsToFolder());
}

TEST_F(DicomIoVariants, CacheSizeSettingAndSharedCacheErrors)
{
	{
		DicomPluginSettings settings;
		settings.p_cacheSize = 0;
	}
	DicomIOAlgorithmBrowser algorithm;
	EXPECT_EQ(algorithm.cache()->maxCost(), 0);

	auto shared = std::make_shared<Dicom::DatasetCache>(16);
	auto old = algorithm.cache();
	algorithm.setCache(shared);
	algorithm.setCache(nullptr); // ignored
	EXPECT_EQ(algorithm.cache(), shared);
	std::vector<std::string> seen;
	algorithm.registerErrorHandler([&](Dicom::Error const& e) { seen.push_back(e.message); });
	old->registerError(6, 1, "from the old cache");
	shared->registerError(6, 1, "from the new cache");
	EXPECT_EQ(seen, std::vector<std::string>{"from the new cache"});
}

TEST_F(DicomIoConfiguration, KeysDefaultsAndAttributes)
{
	DicomIOAlgorithmFile algorithm(nullptr, IoAlgorithm::Read);
	Properties p;
	algorithm.configuration(&p);
	struct Key
	{
		char const* name;
		char const* value;
		char const* defaultValue;
		char const* label;
		char const* useroption;
	};
	Key const keys[] = {
		{"reconstructVolume", "1", "1", "Reconstruct volume", "r"},
		{"ignoreDuplicateFrames", "1", "1", "Ignore duplicated frames", "r"},
		{"autoCropSegmentations", "0", "1", "Auto crop segmentations", "rw"},
		{"filenameFormat", "", "", nullptr, nullptr},
		{"compression", "0", "0", nullptr, nullptr},
		{"compressionQuality", "90", "90", nullptr, nullptr},
	};
	for (Key const& k : keys)
	{
		EXPECT_EQ(p.paramText(k.name).value_or("<none>"), k.value) << k.name;
		EXPECT_EQ(p.paramDefaultText(k.name).value_or("<none>"), k.defaultValue) << k.name;
		EXPECT_EQ(p.paramAttribute(k.name, "label").value_or(""), k.label ? k.label : "") << k.name;
		EXPECT_EQ(p.paramAttribute(k.name, "useroption").value_or(""), k.useroption ? k.useroption : "") << k.name;
	}
	EXPECT_FALSE(p.hasParam("referencedFiles"));
	EXPECT_FALSE(p.hasParam("groupDataSetsBy"));
	EXPECT_EQ(p.subProperties("Tags"), nullptr);
	Properties const* extensions = p.subProperties("extensions");
	ASSERT_NE(extensions, nullptr);
	EXPECT_FALSE(extensions->paramNames().empty());
	for (auto const& name : extensions->paramNames())
		EXPECT_EQ(extensions->paramAttribute(name, "useroption").value_or(""), "r") << name;

	// Every variant writes the same keys.
	Properties folder, browser;
	DicomIOAlgorithmFolder(nullptr, IoAlgorithm::Read).configuration(&folder);
	DicomIOAlgorithmBrowser().configuration(&browser);
	EXPECT_EQ(folder.paramNames(), p.paramNames());
	EXPECT_EQ(browser.paramNames(), p.paramNames());
}

TEST_F(DicomIoConfiguration, ConfigureStoresValuesAndReplacesTags)
{
	DicomIOAlgorithmFolder algorithm(nullptr, IoAlgorithm::Read);
	Properties p;
	p.setParam("reconstructVolume", false);
	p.setParam("compression", 42);
	p.setParam("compressionQuality", 250);
	p.setParam("groupDataSetsBy", 3);
	p.setParam("filenameFormat", std::string("IMG_$000$.dcm"));
	p.setParam("referencedFiles", std::vector<std::string>{"a.dcm"});
	p.addSubProperties("Tags")->setParam("InstitutionName", std::string("X"));
	algorithm.configure(&p);
	EXPECT_FALSE(algorithm.reconstructVolume());
	EXPECT_EQ(algorithm.compression(), 42);
	EXPECT_EQ(algorithm.compressionQuality(), 250);
	EXPECT_EQ(algorithm.groupDataSetsBy(), 3);
	EXPECT_EQ(algorithm.filenameFormat(), "IMG_$000$.dcm");
	EXPECT_TRUE(algorithm.referencedFiles().empty()); // read mode ignores it
	EXPECT_TRUE(algorithm.tags().hasParam("InstitutionName"));

	algorithm.configure(nullptr);
	EXPECT_TRUE(algorithm.tags().hasParam("InstitutionName"));

	// Feeding the configuration back keeps the values and empties the tags.
	Properties out;
	algorithm.configuration(&out);
	EXPECT_FALSE(out.hasParam("groupDataSetsBy"));
	algorithm.configure(&out);
	EXPECT_EQ(algorithm.compression(), 42);
	EXPECT_FALSE(algorithm.reconstructVolume());
	EXPECT_TRUE(algorithm.tags().isEmpty());

	auto image = imageSet(Data::Modality::NA);
	DicomIOAlgorithmFile writer(image.get(), IoAlgorithm::Write);
	writer.configure(&p);
	EXPECT_EQ(writer.referencedFiles(), std::vector<std::string>{"a.dcm"});
	Properties written;
	writer.configuration(&written);
	std::vector<std::string> files;
	EXPECT_TRUE(written.param("referencedFiles", files));
	EXPECT_EQ(files, std::vector<std::string>{"a.dcm"});
}

TEST_F(DicomIoErrors, ReportCountsDistinctRecords)
{
	DicomIOAlgorithmBrowser algorithm;
	std::vector<Dicom::Error> seen;
	algorithm.registerErrorHandler([&](Dicom::Error const& e) { seen.push_back(e); });
	auto& recorder = algorithm.errorRecorder();
	for (int i = 0; i < 3; ++i)
		recorder.registerError(6 + i, 1, "same warning", Dicom::TagProxy(0x0010, 0x0010 + i));
	recorder.registerError(6, 2, "same warning");
	recorder.registerError(2, 0, "small thing");
	recorder.registerError(2, 0, "small thing");
	recorder.registerError(0, 3, "note");
	recorder.registerError(0, 3, "note");
	recorder.registerError(4, 2, "one error");
	EXPECT_EQ(seen.size(), 9u);

	auto const caught = algorithm.caughtErrors();
	EXPECT_EQ(caught.size(), 5u);
	for (auto const& e : caught)
		if (e.message == "same warning" && e.type == 1)
		{
			EXPECT_EQ(e.code, 6);
			EXPECT_EQ(e.tag, Dicom::TagProxy(0x0010, 0x0010));
		}

	struct Line
	{
		Log::Level level;
		char const* text;
	};
	Line const lines[] = {
		{Log::Level::Warning, "same warning (3 warnings)"},
		{Log::Level::Error, "same warning"},
		{Log::Level::Warning, "(minor) small thing (2 warnings)"},
		{Log::Level::Info, "note (2 messages)"},
		{Log::Level::Error, "one error"},
	};
	LogCapture log(Log::Level::Trace);
	algorithm.printErrors();
	EXPECT_EQ(log.total(), 5u);
	for (Line const& l : lines)
	{
		bool found = false;
		for (auto const& r : log.records())
			found |= r.level == l.level && r.channel == "DICOM" && r.message == l.text;
		EXPECT_TRUE(found) << l.text;
	}
	algorithm.printErrors();
	EXPECT_EQ(log.total(), 10u);

	// Filtered levels are skipped; a new run forgets the table.
	LogCapture quiet(Log::Level::Error);
	algorithm.printErrors();
	EXPECT_EQ(quiet.total(), 2u);
	algorithm.compute();
	auto const afterRun = algorithm.caughtErrors();
	EXPECT_TRUE(
		std::none_of(afterRun.begin(), afterRun.end(), [](Dicom::Error const& e) { return e.message == "note"; }));
}

TEST_F(DicomIoDataSource, SourceNamesTheSeriesAndCarriesNoSecrets)
{
	DicomIOAlgorithmFolder algorithm(nullptr, IoAlgorithm::Read);
	algorithm.setFactoryInfo({"DICOM.DicomIOAlgorithmFolder", "DICOM Folder", DataList()});
	algorithm.setLocation("/somewhere");
	auto sourceOf = [&](std::string const& url, std::string const& uid, bool withInfo = true) {
		auto set = imageSet(Data::Modality::NA);
		if (withInfo)
			set->components().getOrCreate<ImageInfoDataComponent>().seriesInstanceUID = uid;
		algorithm.createDataSourceComponent(*set, Filesystem::Url(url));
		auto const* component = set->components().get<DataSourceComponent>();
		EXPECT_NE(component, nullptr);
		std::string source = component && !component->sources().empty() ? component->sources().back().source : "<none>";
		std::string filename;
		set->properties().param("filename", filename);
		std::string algorithmName;
		set->properties().param("algorithm", algorithmName);
		EXPECT_EQ(algorithmName, "DICOM Folder");
		if (component && !component->sources().empty())
		{
			EXPECT_EQ(component->sources().back().ioAlgorithm, "DICOM.DicomIOAlgorithmFolder");
			EXPECT_FALSE(component->sources().back().configuration.hasParam("location"));
			EXPECT_TRUE(component->sources().back().configuration.hasParam("compression"));
		}
		return std::make_pair(source, filename);
	};
	struct Case
	{
		char const* url;
		char const* uid;
		char const* source;
	};
	Case const cases[] = {
		{"file:///data/ct", "1.2.3", "file:///data/ct?series=1.2.3"},
		{"file:///data/ct?series=9.9", "1.2.3", "file:///data/ct?series=9.9"},
		{"file:///data/ct?1.2.3", "1.2.3", "file:///data/ct?series=1.2.3"},
		{"pacs://host:104/AE?study=1&series=2", "2", "pacs://host:104/AE?study=1&series=2"},
		{"https://server/dicom-web/studies/1", "2", "https://server/dicom-web/studies/1"},
	};
	for (Case const& c : cases)
		EXPECT_EQ(sourceOf(c.url, c.uid).first, c.source) << c.url;
	EXPECT_EQ(sourceOf("file:///data/ct", "", false).first, "file:///data/ct?series=");

	auto const [source, filename] =
		sourceOf("https://user:secret@server/dicom-web/studies/1?access_token=abc&x=1", "2");
	EXPECT_EQ(source.find("secret"), std::string::npos) << source;
	EXPECT_EQ(source.find("abc"), std::string::npos) << source;
	EXPECT_EQ(filename.find("secret"), std::string::npos) << filename;
	// A part that no road reads is no part of what loads the data again, whatever its key.
	EXPECT_EQ(source.find("x="), std::string::npos) << source;
}
