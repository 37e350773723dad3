// Plug-in loading through exported entry points, in process (PluginManager) and through the host program.
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Plugin/PluginManager.h>

#include "Common/TestData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace Vexaluma;
using State = PluginManager::State;

namespace {

// Asks every algorithm factory for a descriptor of the id and stops at the first that has one.
bool registryHas(std::string const& id)
{
	for (AlgorithmFactory* f : FactoryRegistry::get().getAlgorithmFactories())
		if (f->algorithmDescriptor(id, false))
			return true;
	return false;
}

// The plug-in manager is process-wide, so each test unloads every plug-in to leave the next test
// an empty manager.
class PluginTest : public ::testing::Test
{
protected:
	void TearDown() override { PluginManager::get().unloadAll(); }
};

// Runs the host with the given arguments; returns its standard output (and its standard error when asked).
std::string host(std::string const& args, int* rc, bool withStderr)
{
	return ::Vexaluma::Test::runCommand(
		::Vexaluma::Test::shellQuote(VEXALUMA_HOST) + " " + args + (withStderr ? " 2>&1" : " 2>/dev/null"), rc);
}

// Quotes a path or argument for the shell command line.
std::string q(std::string const& s)
{
	return ::Vexaluma::Test::shellQuote(s);
}

} // namespace

TEST_F(PluginTest, TheManagerRefusesLibrariesThatAreNotGoodPlugins)
{
	struct Case
	{
		std::string library;
		std::string error;
		bool created; // whether a plug-in object was made before the failure
	};
	// A library with no descriptor, one with a wrong magic string, one whose init fails after its
	// object was made, and a path that does not exist.
	Case const cases[] = {
		{VEXALUMA_TEST_NOT_A_PLUGIN, "is not a Vexaluma plug-in: no vexalumaPluginDescriptor", false},
		{VEXALUMA_TEST_PLUGIN_BADMAGIC,
			"is not a Vexaluma plug-in: its descriptor does not start with __VEXALUMA_PLUGIN_V2_MAGIC_STRING__", false},
		{VEXALUMA_TEST_PLUGIN_FAILINIT, "Initialising plug-in Sample.FailInit failed: init returned 1", true},
		{"/nonexistent/libnothing.so", "Cannot load plug-in library", false},
	};
	PluginManager& manager = PluginManager::get();
	for (auto const& c : cases)
	{
		EXPECT_FALSE(manager.loadPlugin(Filesystem::Path(c.library))) << c.library;
		PluginManager::Entry e;
		// Failed libraries still get an entry under their path, with the Failed state and an error
		// text.
		ASSERT_TRUE(manager.entry(c.library, &e)) << c.library;
		EXPECT_EQ(e.state, State::Failed) << c.library;
		EXPECT_NE(e.error.find(c.error), std::string::npos) << e.error;
		EXPECT_EQ(e.plugin != nullptr, c.created) << c.library;
	}
	// A plug-in whose init failed cannot be reached by its id.
	EXPECT_EQ(manager.plugin("Sample.FailInit"), nullptr);
	// None of the good sample plug-in's algorithms are registered here, since the fixture unloads
	// after each test.
	EXPECT_FALSE(registryHas("Sample.SampleCount"));
}

TEST_F(PluginTest, AGoodPluginIsCreatedInitialisedAndUnloaded)
{
	PluginManager& manager = PluginManager::get();
	ASSERT_TRUE(manager.loadPlugin(Filesystem::Path(VEXALUMA_TEST_PLUGIN_GOOD)));
	PluginManager::Entry e;
	ASSERT_TRUE(manager.entry("Sample.Good", &e));
	EXPECT_EQ(e.state, State::Initialized);
	EXPECT_EQ(e.path.string(), VEXALUMA_TEST_PLUGIN_GOOD);
	// Fields read from the plug-in's exported descriptor.
	EXPECT_EQ(e.descriptorFields["hostversion"], "4.4.6");
	EXPECT_EQ(e.descriptorFields["pluginversion"], "1.0");
	ASSERT_NE(manager.plugin("Sample.Good"), nullptr);
	EXPECT_EQ(manager.plugin("Sample.Good")->author(), "Framework tests");
	// The library's auto-registration guard announced its id while it was loaded.
	auto const ids = manager.autoRegisteredIds();
	EXPECT_NE(std::find(ids.begin(), ids.end(), "Sample.Good"), ids.end());
	EXPECT_TRUE(registryHas("Sample.SampleIoFile"));

	// A second copy of the same plug-in is refused; the first stays.
	EXPECT_FALSE(manager.loadPlugin(Filesystem::Path(VEXALUMA_TEST_PLUGIN_GOOD)));
	// The refused second copy is recorded as the last entry, with the reason in its error.
	EXPECT_NE(manager.plugins().back().error.find("already loaded"), std::string::npos);
	EXPECT_NE(manager.plugin("Sample.Good"), nullptr);

	// Unloading removes every entry and the algorithms the plug-in had registered.
	manager.unloadAll();
	EXPECT_TRUE(manager.plugins().empty());
	EXPECT_FALSE(registryHas("Sample.SampleIoFile"));
	// After unloading, the plug-in can be loaded again.
	EXPECT_TRUE(manager.loadPlugin(Filesystem::Path(VEXALUMA_TEST_PLUGIN_GOOD)));
}

TEST(HostProgram, RefusesNonPluginsAndReportsWhatItCannotLoad)
{
	std::string const dir = ::Vexaluma::Test::makeScratchDir("host");
	struct Case
	{
		std::string args;
		int rc;
		std::string output;
	};
	// Exit codes seen here: 2 when a plug-in is refused, 3 when nothing could be loaded, 1 for a
	// missing or wrong argument, and 0 on success.
	Case const cases[] = {
		{"--plugin " + q(VEXALUMA_TEST_NOT_A_PLUGIN) + " --load " + q(dir), 2,
			"is not a Vexaluma plug-in: no vexalumaPluginDescriptor"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_BADMAGIC) + " --list-algorithms", 2,
			"its descriptor does not start with __VEXALUMA_PLUGIN_V2_MAGIC_STRING__"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_FAILINIT) + " --list-algorithms", 2, "init returned 1"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_NOIO) + " --load " + q(dir), 3,
			"The DICOM plug-in does not register its IO algorithms yet; nothing was loaded."},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --list-algorithms", 0,
			"Sample.SampleCount\tSample;Count\nSample.SampleIoFile\tIO;Sample File\t(IO)\n"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --load " + q(dir + "/missing.dat"), 3, "\"status\": 1"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --load", 1, "--load needs a value"},
		{"--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD), 1, "give exactly one of"},
	};
	for (auto const& c : cases)
	{
		int rc = -1;
		// Standard error is kept so that error messages can be searched for.
		std::string const out = host(c.args, &rc, true);
		EXPECT_EQ(rc, c.rc) << c.args << "\n" << out;
		EXPECT_NE(out.find(c.output), std::string::npos) << c.args << "\n" << out;
	}
	std::filesystem::remove_all(dir);
}

TEST(HostProgram, LoadsFilesAndFoldersThroughThePluginsIoAlgorithms)
{
	std::string const dir = ::Vexaluma::Test::makeScratchDir("host");
	// Three files, each holding its own name.
	for (char const* name : {"a.dat", "b.dat", "c.dat"})
		std::ofstream(dir + "/" + name) << name;

	int rc = -1;
	// Parsing with exceptions turned off gives a discarded value on bad output, so is_object fails
	// the test instead of throwing.
	auto const file = nlohmann::json::parse(
		host("--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --load " + q(dir + "/b.dat"), &rc, false), nullptr, false);
	EXPECT_EQ(rc, 0);
	ASSERT_TRUE(file.is_object()) << file;
	EXPECT_EQ(file["algorithm"], "Sample.SampleIoFile");
	EXPECT_EQ(file["status"], 0);
	ASSERT_EQ(file["data"].size(), 1u);
	auto const& volume = file["data"][0];
	EXPECT_EQ(volume["kind"], "Volume");
	EXPECT_EQ(volume["name"], "b.dat");
	EXPECT_EQ(volume["modality"], "CT");
	EXPECT_EQ(volume["series"], "Sample series");
	EXPECT_EQ(volume["images"][0]["size"], nlohmann::json({4, 3, 5}));
	EXPECT_EQ(volume["images"][0]["spacing"], nlohmann::json({0.5, 0.5, 2.0}));

	// A folder goes to the folder algorithm, which makes an image set with one image for each of
	// the three files.
	auto const folder = nlohmann::json::parse(
		host("--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --load " + q(dir), &rc, false), nullptr, false);
	EXPECT_EQ(rc, 0);
	ASSERT_TRUE(folder.is_object()) << folder;
	EXPECT_EQ(folder["algorithm"], "Sample.SampleIoFolder");
	EXPECT_EQ(folder["data"][0]["kind"], "ImageSet");
	EXPECT_EQ(folder["data"][0]["images"].size(), 3u);

	// Runs one of the plug-in's algorithms by its id, with an option value, and reads its status
	// from the JSON printed.
	auto const run = nlohmann::json::parse(
		host("--plugin " + q(VEXALUMA_TEST_PLUGIN_GOOD) + " --run Sample.SampleCount --location x", &rc, false),
		nullptr, false);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(run["status"], 0);
	std::filesystem::remove_all(dir);
}
