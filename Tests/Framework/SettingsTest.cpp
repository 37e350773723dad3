// The global settings store (its JSON file), application settings, the settings-page schema and the
// one-time migration from Qt's QSettings.
#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Config/Settings.h>
#include <VexalumaFramework/Config/SettingsDialog.h>
#include <VexalumaFramework/Config/SettingsMigration.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Filesystem/File.h>

#include "Common/TestData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QSettings>

#include <filesystem>
#include <thread>

using namespace Vexaluma;

namespace SettingsFixtures {

// A settings type used the way plug-ins use theirs: load when made, store when dropped.
class StoredSettings : public Configurable
{
public:
	// The storage name comes from the type, so every instance loads and stores the same block.
	StoredSettings() { GlobalSettings::load(GlobalSettings::settingsName<StoredSettings>(), *this); }
	~StoredSettings() override { GlobalSettings::store(GlobalSettings::settingsName<StoredSettings>(), *this); }
	Parameter<int> count{"count", 1, this};
	Parameter<std::string> host{"host", "localhost", this};
	Parameter<bool> flag{"flag", false, this};
	Parameter<int> limit{"limit", 10, this};
	Parameter<std::vector<std::string>> names{"names", {}, this};
};

// Never stored, so a load under any name fails and its default 5 stays.
class UnusedSettings : public Configurable
{
public:
	Parameter<int> value{"value", 5, this};
};

} // namespace SettingsFixtures

namespace {

using SettingsFixtures::StoredSettings;

class SettingsStore : public ::testing::Test
{
protected:
	// Each test gets its own scratch directory and points the store at a file inside it. TearDown
	// resets the storage file before deleting the directory.
	void SetUp() override
	{
		m_dir = ::Vexaluma::Test::makeScratchDir("settings");
		m_file = Filesystem::Path(m_dir) / "settings.json";
		GlobalSettings::setStorageFile(m_file);
	}
	void TearDown() override
	{
		GlobalSettings::setStorageFile(Filesystem::Path());
		std::filesystem::remove_all(m_dir);
	}
	nlohmann::json fileJson() const
	{
		auto const text = Filesystem::File(m_file).readText();
		// Parsing with exceptions off yields a discarded value on bad text. That value is not an
		// object, so the ASSERT below catches it.
		return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
	}
	std::string m_dir;
	Filesystem::Path m_file;
};

TEST_F(SettingsStore, StoredBlocksSurviveAReload)
{
	std::string const name = GlobalSettings::settingsName<StoredSettings>();
	// The storage name is the namespace-qualified type name.
	EXPECT_EQ(name, "SettingsFixtures::StoredSettings");
	{
		StoredSettings s; // nothing stored yet: defaults
		EXPECT_EQ(s.count.value(), 1);
		s.count = 7;
		s.host = "pacs.example";
		s.names = {"a", "b,c"};
	}
	// The file was written by the destructor when the first object left its scope.
	ASSERT_TRUE(m_file.exists());
	auto const json = fileJson();
	ASSERT_TRUE(json.is_object());
	EXPECT_TRUE(json["blocks"].contains(name));

	GlobalSettings::reload(); // as the next process start would
	StoredSettings again;
	EXPECT_EQ(again.count.value(), 7);
	EXPECT_EQ(again.host.value(), "pacs.example");
	EXPECT_EQ(again.names.value(), (std::vector<std::string>{"a", "b,c"}));
	auto const block = GlobalSettings::loadProperties(name);
	ASSERT_TRUE(block);
	// The stored block keeps defaults as well as values.
	EXPECT_EQ(block->paramDefaultText("count"), "1");

	// remove reports true only when a block existed, so the second call returns false.
	EXPECT_TRUE(GlobalSettings::remove(name));
	EXPECT_FALSE(GlobalSettings::remove(name));
	EXPECT_FALSE(GlobalSettings::loadProperties(name));
	SettingsFixtures::UnusedSettings unused;
	// A failed load returns false and leaves the target at its defaults.
	EXPECT_FALSE(GlobalSettings::load("nothing stored", unused));
	EXPECT_EQ(unused.value.value(), 5);
}

TEST_F(SettingsStore, UnchangedBlocksAreNotWrittenAgain)
{
	Properties block("block");
	block.setParam("x", 1);
	GlobalSettings::storeProperties("block", block);
	ASSERT_TRUE(m_file.exists());
	// The file is deleted behind the store's back. Storing an identical block must not recreate
	// it, which shows the store compares before writing.
	std::filesystem::remove(m_file.string());
	GlobalSettings::storeProperties("block", block);
	EXPECT_FALSE(m_file.exists()) << "a store that changes nothing writes nothing";
	block.setParam("x", 2);
	GlobalSettings::storeProperties("block", block);
	EXPECT_TRUE(m_file.exists());
	// No temporary files are left beside it.
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(SettingsStore, AnUnreadableFileIsKeptAside)
{
	auto sink = std::make_shared<Log::MemorySink>();
	Log::addSink(sink);
	// "params" holds a number instead of a list, so the whole file is unreadable and nothing is
	// loaded.
	ASSERT_TRUE(Filesystem::File(m_file).writeText("{\"blocks\": {\"x\": {\"params\": 5}}}"));
	GlobalSettings::reload();
	Log::removeSink(sink.get());
	EXPECT_FALSE(GlobalSettings::loadProperties("x"));
	// Exactly one warning from the "GlobalSettings" source is expected.
	EXPECT_EQ(sink->count(Log::Level::Warning, "GlobalSettings", "could not be read"), 1u);

	// The next store first keeps the unreadable content aside as settings.json.broken, then writes
	// a fresh file.
	GlobalSettings::storeProperties("fresh", Properties("fresh"));
	EXPECT_EQ(Filesystem::File(m_file.string() + ".broken").readText(), "{\"blocks\": {\"x\": {\"params\": 5}}}");
	GlobalSettings::reload();
	EXPECT_TRUE(GlobalSettings::loadProperties("fresh"));
}

TEST_F(SettingsStore, FileLocationComesFromTheEnvironment)
{
	std::string const envFile = m_dir + "/from-env.json";
	::setenv("VEXALUMA_SETTINGS_FILE", envFile.c_str(), 1);
	// An empty path makes the store take its location from VEXALUMA_SETTINGS_FILE.
	GlobalSettings::setStorageFile(Filesystem::Path());
	EXPECT_EQ(GlobalSettings::storageFile().string(), envFile);
	::unsetenv("VEXALUMA_SETTINGS_FILE");
	::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
	// With that variable unset, reload resolves the location again, here under
	// XDG_CONFIG_HOME/VexalumaFramework.
	GlobalSettings::reload();
	EXPECT_EQ(GlobalSettings::storageFile().string(), m_dir + "/VexalumaFramework/settings.json");
	::unsetenv("XDG_CONFIG_HOME");
	// Points back at the scratch file so TearDown and later tests see the usual location.
	GlobalSettings::setStorageFile(m_file);
}

// Four threads each store their own block 25 times while reading a neighbour's block. After
// reload, every block must hold its last value, 24.
TEST_F(SettingsStore, ConcurrentStoresAllArrive)
{
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < 25; ++i)
			{
				Properties block;
				block.setParam("i", i);
				GlobalSettings::storeProperties("thread" + std::to_string(t), block);
				GlobalSettings::loadProperties("thread" + std::to_string((t + 1) % 4));
			}
		});
	for (auto& th : threads)
		th.join();
	GlobalSettings::reload();
	for (int t = 0; t < 4; ++t)
	{
		int i = -1;
		auto block = GlobalSettings::loadProperties("thread" + std::to_string(t));
		ASSERT_TRUE(block);
		EXPECT_TRUE(block->param("i", i));
		EXPECT_EQ(i, 24);
	}
}

TEST_F(SettingsStore, ApplicationSettingsAndSchema)
{
	EXPECT_EQ(GlobalSettings::settingsName<Settings>(), "Vexaluma::Settings");
	// The shown case only checks that a leading '*' is stripped from the mangled name.
	EXPECT_EQ(GlobalSettings::settingsNameFromMangled("*NotMangled"), "NotMangled");
	EXPECT_FALSE(bool(Settings().ignoreDataTransformations));
	// Each Settings() is a temporary. A value set through one is stored, and another reads it back
	// after reload.
	Settings().ignoreDataTransformations.set(true);
	GlobalSettings::reload();
	EXPECT_TRUE(bool(Settings().ignoreDataTransformations));

	std::string const name = "SettingsTest.Page";
	EXPECT_EQ(SettingsDialog::m_customSettingsSchema.subProperties(name, false), nullptr);
	auto page = std::make_unique<Properties>(name);
	page->setParam("cacheSize", 2048);
	SettingsDialog::addCustomSettings(std::move(page));
	// A null page is ignored and adds nothing.
	SettingsDialog::addCustomSettings(nullptr);
	Properties const* added = SettingsDialog::m_customSettingsSchema.subProperties(name, false);
	ASSERT_NE(added, nullptr);
	EXPECT_EQ(added->paramText("cacheSize"), "2048");
	// The schema is static and outlives this test, so the page is removed here.
	SettingsDialog::m_customSettingsSchema.removeSubProperties(name);
}

TEST_F(SettingsStore, QtSettingsMigrateOnce)
{
	QCoreApplication::setOrganizationName("VexalumaTest");
	QCoreApplication::setApplicationName("Migration");
	QSettings::setDefaultFormat(QSettings::IniFormat);
	// QSettings is switched to INI files inside the scratch directory, so the legacy keys land
	// there.
	QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(m_dir));
	{
		QSettings legacy;
		legacy.setValue("Legacy/count", 42);
		legacy.setValue("Legacy/host", "legacy.example");
		legacy.setValue("Legacy/flag", true);
		legacy.setValue("Legacy/limit", "lots"); // does not fit an integer: the stored value stays
		legacy.setValue("Legacy/names", QStringList{"x", "y"});
		// Keys without a matching parameter, including the nested pacsServers group, are not
		// carried over.
		legacy.setValue("Legacy/unknown", "ignored");
		legacy.setValue("Legacy/pacsServers/one/pacsServerPort", 104);
		legacy.sync();
	}
	std::string const name = GlobalSettings::settingsName<StoredSettings>();
	// The version is 0 before the migration; a successful migrateQt returns true and sets it to 1.
	EXPECT_EQ(SettingsMigration::version(name), 0);
	EXPECT_TRUE(SettingsMigration::migrateQt<StoredSettings>("Legacy"));
	EXPECT_EQ(SettingsMigration::version(name), 1);
	{
		StoredSettings s;
		EXPECT_EQ(s.count.value(), 42);
		EXPECT_EQ(s.host.value(), "legacy.example");
		EXPECT_TRUE(s.flag.value());
		EXPECT_EQ(s.limit.value(), 10);
		EXPECT_EQ(s.names.value(), (std::vector<std::string>{"x", "y"}));
		EXPECT_FALSE(GlobalSettings::loadProperties(name)->hasParam("unknown"));
		// This value is stored when s goes out of scope and must survive the second migration
		// attempt.
		s.count = 5;
	}
	// Once migrated, never again: the later value stays.
	EXPECT_FALSE(SettingsMigration::migrateQt<StoredSettings>("Legacy"));
	EXPECT_EQ(StoredSettings().count.value(), 5);
	EXPECT_TRUE(QSettings().contains("Legacy/count")) << "the legacy keys stay where they were";

	// A group that does not exist migrates nothing, and is not looked at again.
	Properties props;
	// A missing group returns false, but the version is still set to 1 and no block is stored.
	EXPECT_FALSE(SettingsMigration::migrateQt("Absent", "AbsentSettings", props));
	EXPECT_EQ(SettingsMigration::version("AbsentSettings"), 1);
	EXPECT_FALSE(GlobalSettings::loadProperties("AbsentSettings"));

	GlobalSettings::reload();
	EXPECT_EQ(SettingsMigration::version(name), 1); // the version is persisted too
}

} // namespace
