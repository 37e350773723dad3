// The plug-in as a host meets it: loaded through its entry points, initialised, and asked for its factories,
// settings page, toolkit log file, dictionary entry and resources.
#include "Common/FileBytes.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomPlugin.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/RTStructureDataComponent.h>
#include <Dicom/VexalumaDicomRepository.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Settings.h>
#include <VexalumaFramework/Config/SettingsDialog.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Factory/DataComponentFactory.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Network/AuthorizationProvider.h>
#include <VexalumaFramework/Plugin/PluginManager.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Vexaluma;

namespace {
// Settings of each test go to a file of its own; the plug-in is loaded through the manager once per process.
class Plugin : public ::testing::Test
{
protected:
	// Runs once before any test of the suite. The settings file is pointed at the scratch
	// directory before the plug-in loads, so settings touched during loading land there. A failed
	// load aborts the setup.
	static void SetUpTestSuite()
	{
		s_settingsDir = std::make_unique<Vexaluma::Test::ScratchDir>("plugin-settings");
		GlobalSettings::setStorageFile(s_settingsDir->file("settings.json"));
		ASSERT_TRUE(PluginManager::get().loadPlugin(Filesystem::Path(VEXALUMA_PLUGIN_LIBRARY)));
	}
	// The storage file is cleared before the scratch directory is released, so global settings are
	// never left pointing at a deleted path.
	static void TearDownTestSuite()
	{
		GlobalSettings::setStorageFile({});
		s_settingsDir.reset();
	}
	// Every test below except the first uses this pointer without a null check. They rely on
	// SetUpTestSuite having loaded the plug-in.
	static DicomPlugin* plugin() { return DicomPlugin::loaded(); }
	// Scans the registry's algorithm factories in order and returns the first whose module name is
	// "DICOM". Returns nullptr when there is none, for example if loading failed.
	static AlgorithmFactory* dicomFactory()
	{
		for (AlgorithmFactory* f : FactoryRegistry::get().getAlgorithmFactories())
			if (f->moduleName() == "DICOM")
				return f;
		return nullptr;
	}
	// Declared inline static so that one directory outlives every test of the suite and is
	// released only in TearDownTestSuite.
	static inline std::unique_ptr<Vexaluma::Test::ScratchDir> s_settingsDir;
};

// Gives fixed answers: the same header every time, never a retry, and no authorization. Tests only
// compare its pointer.
class FixedProvider : public Network::AuthorizationProvider
{
public:
	std::string authorizationHeader(Filesystem::Url const&) override { return "Bearer x"; }
	bool shouldRetryAfterUnauthorized(Filesystem::Url const&, int) override { return false; }
	bool authorizeRequest(Filesystem::Url const&, std::string const&) override { return false; }
};

// Counts exact name matches among the registered repositories. It returns 0 when none match, so a
// test can see an added or withdrawn duplicate.
long repositoriesNamed(std::string const& name)
{
	auto const names = Resource::repositoryNames();
	return std::count(names.begin(), names.end(), name);
}

} // namespace

TEST_F(Plugin, EntryPointsAndFactoryThroughDlopen)
{
	// With RTLD_NOLOAD, dlopen returns a handle only if the library is already mapped. A non-null
	// handle therefore proves that setup loaded it, and no second copy is loaded.
	void* handle = dlopen(VEXALUMA_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(handle, nullptr);
	// The exported symbol is a char const* variable, so the address dlsym returns is read as a
	// pointer to that pointer and then dereferenced.
	auto const* descriptor = static_cast<char const* const*>(dlsym(handle, "vexalumaPluginDescriptor"));
	ASSERT_NE(descriptor, nullptr);
	EXPECT_STREQ(*descriptor,
		"__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=");
	auto id = reinterpret_cast<char const* (*)()>(dlsym(handle, "vexalumaPluginId"));
	ASSERT_NE(id, nullptr);
	EXPECT_STREQ(id(), "Vexaluma.Dicom");
	// This balances the reference taken by the dlopen above.
	dlclose(handle);

	PluginManager::Entry entry;
	// The manager fills the entry for the id and returns false when the id is unknown.
	ASSERT_TRUE(PluginManager::get().entry("Vexaluma.Dicom", &entry));
	EXPECT_EQ(entry.state, PluginManager::State::Initialized);
	ASSERT_NE(plugin(), nullptr);
	EXPECT_EQ(plugin()->author(), "Vexaluma GmbH");
	EXPECT_EQ(plugin()->description(), "Plugin for handling DICOM data");
	EXPECT_TRUE(plugin()->dependencies().empty());

	AlgorithmFactory* factory = dicomFactory();
	ASSERT_NE(factory, nullptr);
	EXPECT_TRUE(factory->addAlgorithmFactoryToFront());
	struct Expected
	{
		char const* id;
		char const* name;
		int attributes;
	};
	// Descriptors are compared by index, so registration order is part of what this checks, not
	// just membership.
	Expected const expected[] = {
		{"DICOM.RTStructureToLabelMap", "Segmentation;Convert RTStructureSet to LabelMap", 0},
		{"DICOM.LabelMapToRTStructure", "Segmentation;Convert LabelMap to RTStructureSet", 0},
		{"DICOM.DicomIOAlgorithmFile", "IO;DICOM File", 4},
		{"DICOM.DicomIOAlgorithmFolder", "IO;DICOM Folder", 4},
		{"DICOM.DicomIOAlgorithmBrowser", "IO;Scan for DICOM Files", 4},
	};
	// The count is asserted first, so indexing up to 4 below stays in range.
	auto const descriptors = factory->algorithmDescriptors();
	ASSERT_EQ(descriptors.size(), 5u);
	for (std::size_t i = 0; i < 5; ++i)
	{
		EXPECT_EQ(descriptors[i]->id, expected[i].id);
		EXPECT_EQ(descriptors[i]->name, expected[i].name);
		EXPECT_EQ(descriptors[i]->attributes.value(), expected[i].attributes);
	}
}

// A fresh factory already holds the five algorithms its constructor registers.
TEST_F(Plugin, TakenIdWarnsOnceAndKeepsFiveAlgorithms)
{
	DicomAlgorithmFactory factory;
	Vexaluma::Test::LogCapture log(Log::Level::Warning);
	// The short id gets the "DICOM." prefix, as the expected warning text shows. It then collides
	// with the folder algorithm, so nothing is added and the existing entry keeps its name.
	factory.registerAlgorithm<DicomIOAlgorithmFile>("DicomIOAlgorithmFolder", "IO;Another");
	EXPECT_EQ(factory.algorithmDescriptors().size(), 5u);
	EXPECT_EQ(log.count(Log::Level::Warning, "AlgorithmFactory",
				  "Algorithm already registered: DICOM.DicomIOAlgorithmFolder"),
		1u);
	EXPECT_EQ(factory.algorithmDescriptor("DICOM.DicomIOAlgorithmFolder", true)->name, "IO;DICOM Folder");
}

TEST_F(Plugin, BrowserFromTheFactoryCarriesItsFactoryInfo)
{
	Vexaluma::Test::LogCapture log(Log::Level::Trace);
	// An empty input list is accepted. The instance's factory name omits the "IO;" category that
	// the descriptor's name carries.
	auto algorithm = FactoryRegistry::get().instantiateAlgorithm("DICOM.DicomIOAlgorithmBrowser", DataList());
	ASSERT_NE(algorithm, nullptr);
	EXPECT_NE(dynamic_cast<DicomIOAlgorithmBrowser*>(algorithm.get()), nullptr);
	EXPECT_EQ(algorithm->factoryInfo().id, "DICOM.DicomIOAlgorithmBrowser");
	EXPECT_EQ(algorithm->factoryInfo().name, "Scan for DICOM Files");
	EXPECT_TRUE(algorithm->factoryInfo().data.empty());

	SharedImageSet set;
	log.clear();
	// With one image set as input, the factory returns nullptr and logs no warning or error.
	EXPECT_EQ(FactoryRegistry::get().instantiateAlgorithm("DICOM.DicomIOAlgorithmBrowser", DataList({&set})), nullptr);
	EXPECT_EQ(log.count(Log::Level::Warning, ""), 0u);
	EXPECT_EQ(log.count(Log::Level::Error, ""), 0u);
}

TEST_F(Plugin, SettingsPageIsAddedOnce)
{
	std::string const name = DicomPluginSettings::settingsName();
	EXPECT_EQ(name, "Vexaluma::DicomPluginSettings");
	// subPropertiesAll returns every page with this name, so a size of 1 proves that loading did
	// not add a duplicate.
	ASSERT_EQ(SettingsDialog::m_customSettingsSchema.subPropertiesAll(name).size(), 1u);
	Properties const* page = SettingsDialog::m_customSettingsSchema.subProperties(name);
	EXPECT_TRUE(page->hasParam("cacheSize"));
	EXPECT_TRUE(page->hasParam("dcmtkLogLevel"));

	// A second start finds the page and adds none.
	DicomPlugin second;
	// init returns 0 on success. A second instance shares the same static schema and must find the
	// existing page.
	EXPECT_EQ(second.init(), 0);
	EXPECT_EQ(SettingsDialog::m_customSettingsSchema.subPropertiesAll(name).size(), 1u);
}

TEST_F(Plugin, PrivateDictionaryEntryAndComponents)
{
	// The factory's first algorithm readies the toolkit's dictionary (the start leaves it unread).
	ASSERT_NE(FactoryRegistry::get().instantiateIoAlgorithm("DICOM.DicomIOAlgorithmFile", DataList()), nullptr);
	// A private tag is resolved by group, element and private creator together. This is why the
	// same group and element with creator "Other" must not match.
	DcmTag tag(0x1723, 0x1000, "Vexaluma");
	EXPECT_STREQ(tag.getTagName(), "SegmentPixelValue");
	EXPECT_EQ(tag.getEVR(), EVR_US);
	// Another creator does not name the element.
	EXPECT_STRNE(DcmTag(0x1723, 0x1000, "Other").getTagName(), "SegmentPixelValue");

	for (char const* id : {"RTStructureDataComponent", "Dicom::ReferencedInstancesComponent"})
	{
		// Each id must produce a component whose own id() equals the requested string.
		auto component = DataComponentFactory::get().create(id);
		ASSERT_NE(component, nullptr) << id;
		EXPECT_EQ(component->id(), id);
	}
}

TEST_F(Plugin, ToolkitLogFileBesideTheHostLogIsEmptiedAtEachStart)
{
	struct Case
	{
		bool sinkNamesFolder;
	};
	// Two cases: the host sink names a file inside the directory, or the directory itself. In both
	// cases dcmtk.log must appear in that directory.
	for (Case const c : {Case{false}, Case{true}})
	{
		Vexaluma::Test::ScratchDir dir("plugin-dcmtklog");
		std::string const dcmtkLog = dir.file("dcmtk.log");
		{
			// The old content proves that init truncates the toolkit log rather than appending to
			// it.
			std::ofstream old(dcmtkLog);
			old << "left over from an earlier run\n";
		}
		auto sink =
			std::make_shared<Log::FileSink>(Filesystem::Path(c.sinkNamesFolder ? dir.path() : dir.file("host.log")));
		Log::addSink(sink);
		DicomPlugin started;
		EXPECT_EQ(started.init(), 0);
		// The sink is removed before the checks and before the scratch directory goes away at the
		// end of the iteration. Later logging then cannot target a deleted path.
		Log::removeSink(sink.get());

		ASSERT_TRUE(std::filesystem::exists(dcmtkLog));
		EXPECT_EQ(Vexaluma::Test::readFileBytes(dcmtkLog).find("left over"), std::string::npos);
		// forcedLog skips the level check, so the message reaches the file whatever level the
		// settings set.
		OFLog::getLogger("dcmtk.test")
			.getParent()
			.forcedLog(dcmtk::log4cplus::WARN_LOG_LEVEL, "toolkit message for the test");
		EXPECT_NE(Vexaluma::Test::readFileBytes(dcmtkLog).find("toolkit message for the test"), std::string::npos);
	}
}

TEST_F(Plugin, AnnotationFactoryOffersRtStructureSetsOnly)
{
	DicomDataAnnotationFactory factory;
	PointCloud withStructure;
	withStructure.components().add(std::make_unique<Dicom::RTStructureDataComponent>());
	withStructure.components().add(std::make_unique<Dicom::RTStructureDataComponent>()); // kept once
	PointCloud plain;
	SharedImageSet image;
	image.components().add(std::make_unique<Dicom::RTStructureDataComponent>());

	// Only a point cloud carrying the component qualifies. The same component on an image set, a
	// plain cloud or a null pointer yields no annotation names. Even for a compatible pair,
	// createDataAnnotation returns nullptr.
	EXPECT_EQ(factory.compatibleDataAnnotations(&withStructure), std::vector<std::string>{"Vexaluma::RTStructureSet"});
	EXPECT_TRUE(factory.compatibleDataAnnotations(&plain).empty());
	EXPECT_TRUE(factory.compatibleDataAnnotations(&image).empty());
	EXPECT_TRUE(factory.compatibleDataAnnotations(nullptr).empty());
	EXPECT_EQ(factory.createDataAnnotation("Vexaluma::RTStructureSet", &withStructure), nullptr);
}

TEST_F(Plugin, RepositoryServesAShaderThatCompiles)
{
	ASSERT_NE(plugin()->repository(), nullptr);
	Repository_VexalumaDicom const& repository = *plugin()->repository();
	EXPECT_EQ(repository.name(), "VexalumaDicom");
	// The repository's own lookup is case-sensitive and takes names without the repository prefix.
	// The prefixed form is for the global Resource lookup.
	EXPECT_TRUE(repository.contains("DicomOverlayAnnotation.frag"));
	EXPECT_FALSE(repository.contains("dicomoverlayannotation.frag"));
	EXPECT_FALSE(repository.contains("VexalumaDicom/DicomOverlayAnnotation.frag"));

	Vexaluma::Test::LogCapture log(Log::Level::Trace);
	// A missing name yields an empty optional and logs nothing at any level.
	EXPECT_FALSE(repository.query("Missing.frag").has_value());
	EXPECT_EQ(log.total(), 0u);

	auto shader = Resource::get("VexalumaDicom/DicomOverlayAnnotation.frag");
	ASSERT_TRUE(shader.has_value());
	std::string const text(shader->toStringView());
	EXPECT_NE(text.find("void main()"), std::string::npos);
	Vexaluma::Test::ScratchDir dir("plugin-shader");
	std::string const file = dir.file("overlay.frag");
	// The temporary stream is destroyed at the end of this statement, flushing and closing the
	// file before the validator reads it.
	std::ofstream(file) << text;
	int exitCode = -1;
	// stderr is merged into the captured output so a failure shows the validator's diagnostics.
	// The exit code starts at -1, so a value that was never written counts as a failure.
	std::string const output =
		Vexaluma::Test::runCommand("glslangValidator -S frag " + Vexaluma::Test::shellQuote(file) + " 2>&1", &exitCode);
	EXPECT_EQ(exitCode, 0) << output;
}

TEST_F(Plugin, RepositoryWithAWrongKeySettingDeciphersNothing)
{
	Settings::Setting<std::string> key(
		Repository_VexalumaDicom::keySettingName, Repository_VexalumaDicom::defaultKeyHex());
	EXPECT_EQ(static_cast<std::string>(key), Repository_VexalumaDicom::defaultKeyHex());
	// The changed key is in force only while the repository below is constructed, then the default
	// is restored. The repository therefore reads the key when it is built, and later tests still
	// see the default.
	key.set(std::string(64, '1'));
	Repository_VexalumaDicom wrong;
	key.set(Repository_VexalumaDicom::defaultKeyHex());

	Vexaluma::Test::LogCapture log(Log::Level::Trace);
	// Deciphering with the wrong key gives an empty result and exactly one error naming the
	// resource and the repository.
	EXPECT_FALSE(wrong.query("DicomOverlayAnnotation.frag").has_value());
	EXPECT_EQ(log.count(Log::Level::Error, "Core.Resource.Repository",
				  "Error during decryption of resource DicomOverlayAnnotation.frag from repository VexalumaDicom"),
		1u);
	// A repository built after the restore deciphers the same resource. This shows the key is
	// taken per instance.
	EXPECT_TRUE(Repository_VexalumaDicom().query("DicomOverlayAnnotation.frag").has_value());
}

TEST_F(Plugin, DeletedPluginWithdrawsItsRepository)
{
	long const before = repositoriesNamed("VexalumaDicom");
	{
		DicomPlugin other;
		ASSERT_EQ(other.init(), 0);
		EXPECT_EQ(repositoriesNamed("VexalumaDicom"), before + 1);
		ASSERT_EQ(other.init(), 0); // a second start replaces the repository rather than adding one
		EXPECT_EQ(repositoriesNamed("VexalumaDicom"), before + 1);
	}
	// Destroying the extra plug-in withdraws one repository. The count returns to its starting
	// value while the loaded plug-in's repository remains.
	EXPECT_EQ(repositoriesNamed("VexalumaDicom"), before);
	// The loaded plug-in's own repository still answers.
	EXPECT_TRUE(Resource::contains("VexalumaDicom/DicomOverlayAnnotation.frag"));
}

TEST_F(Plugin, AuthorizationProviderReachesAlgorithmsCreatedAfterwards)
{
	EXPECT_EQ(plugin()->defaultAuthorizationProvider(), nullptr);
	// Constructed before any provider is set, so its cache must keep no provider.
	DicomIOAlgorithmBrowser before;
	auto provider = std::make_shared<FixedProvider>();

	Vexaluma::Test::LogCapture log(Log::Level::Trace);
	plugin()->setDefaultAuthorizationProvider(provider);
	DicomIOAlgorithmBrowser after;
	// A browser picks up the plug-in's provider when it is constructed and logs exactly one trace
	// line saying so.
	EXPECT_EQ(after.cache()->authorizationProvider(), provider);
	EXPECT_EQ(log.count(Log::Level::Trace, "", "Using global AuthorizationProvider from plugin"), 1u);
	// The earlier browser does not see the provider that was set later.
	EXPECT_EQ(before.cache()->authorizationProvider(), nullptr);

	// Resetting to nullptr returns the plug-in to its starting state for later tests. New browsers
	// then get no provider.
	plugin()->setDefaultAuthorizationProvider(nullptr);
	EXPECT_EQ(plugin()->defaultAuthorizationProvider(), nullptr);
	DicomIOAlgorithmBrowser cleared;
	EXPECT_EQ(cleared.cache()->authorizationProvider(), nullptr);
}
