// The one-time migration of the legacy Qt settings into the plug-in settings, over a real INI QSettings.
#include "Common/DicomTestSupport.h"

#include <Dicom/DicomPluginSettings.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/SettingsMigration.h>

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>

using namespace Vexaluma;
using Server = DicomPluginSettings::PacsServer;

namespace {

// A legacy store (INI file) and a settings store of its own for each migration.
class Migration
{
public:
	explicit Migration(std::function<void(QSettings&)> const& legacyValues)
	{
		// These names choose the INI file that a default-constructed QSettings opens, so every
		// QSettings below reaches the legacy store written here.
		QCoreApplication::setOrganizationName("VexalumaTests");
		QCoreApplication::setApplicationName("DicomMigration");
		QSettings::setDefaultFormat(QSettings::IniFormat);
		// Points user-scope INI files and the settings store into this Migration's scratch
		// directory.
		QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(m_dir.path()));
		GlobalSettings::setStorageFile(m_dir.file("settings.json"));
		QSettings legacy;
		legacyValues(legacy);
		// Written to disk before any migration reads it.
		legacy.sync();
	}
	// Clearing the store file keeps later tests from writing into this scratch directory.
	~Migration() { GlobalSettings::setStorageFile({}); }

private:
	Vexaluma::Test::ScratchDir m_dir{"migration"};
};

void twoServers(QSettings& s)
{
	s.setValue("Dicom/anonymisePatient", true);
	s.setValue("Dicom/dcmtkLogLevel", 40000);
	s.setValue("Dicom/cacheSize", 1024); // copied by the framework's part of the migration
	s.setValue("Dicom/pacsServers/alpha/pacsServerHostname", "pacs-a.local");
	s.setValue("Dicom/pacsServers/alpha/pacsServerPort", 4242);
	s.setValue("Dicom/pacsServers/alpha/pacsServerAe", "ALPHA");
	// Beta has no port, so it migrates with port 0.
	s.setValue("Dicom/pacsServers/beta/pacsServerHostname", QString::fromUtf8("h\xC3\xB6st"));
	s.setValue("Dicom/pacsServers/beta/pacsServerAe", "BETA");
}

} // namespace

TEST(SettingsMigration, LegacyValuesAreConvertedOnceAndLeftInPlace)
{
	Migration scope(twoServers);
	migrateDicomSettingsV1();
	{
		DicomPluginSettings settings;
		// The legacy switch true becomes the Relaxed profile, and level 40000 becomes Error.
		EXPECT_EQ(settings.p_anonymisePatients.value(), Dicom::AnonymizationProfile::Relaxed);
		EXPECT_EQ(settings.p_dcmtkLogLevel.value(), Log::Level::Error);
		EXPECT_EQ(settings.p_cacheSize.value(), 1024);
		EXPECT_EQ(settings.pacsServers(),
			(std::vector<Server>{{"alpha", "pacs-a.local", 4242, "ALPHA"}, {"beta", "h\xC3\xB6st", 0, "BETA"}}));
	}
	// Version 1 is recorded, which is what makes a second call read nothing.
	EXPECT_EQ(SettingsMigration::version(DicomPluginSettings::settingsName()), 1);

	// A second start reads nothing: a legacy value changed since is not taken.
	{
		QSettings legacy;
		legacy.setValue("Dicom/dcmtkLogLevel", 0);
	}
	migrateDicomSettingsV1();
	EXPECT_EQ(DicomPluginSettings().p_dcmtkLogLevel.value(), Log::Level::Error);
	EXPECT_EQ(DicomPluginSettings().pacsServers().size(), 2u);

	// Migration reads the legacy keys but removes none of them.
	QSettings legacy;
	for (auto const* key : {"Dicom/anonymisePatient", "Dicom/dcmtkLogLevel",
			 "Dicom/pacsServers/alpha/pacsServerHostname", "Dicom/pacsServers/beta/pacsServerAe"})
		EXPECT_TRUE(legacy.contains(key)) << key;
}

TEST(SettingsMigration, LogLevelsAndSwitchMapOneByOne)
{
	struct Case
	{
		QVariant legacyLevel;
		int expected;
	};
	// Each multiple of 10000 from 0 to 60000 maps to its quotient, so 40000 gives 4; other numbers
	// give 2, a numeric string counts as its number, and a non-numeric one leaves the default 4.
	Case const levels[] = {{0, 0}, {10000, 1}, {20000, 2}, {30000, 3}, {40000, 4}, {50000, 5}, {60000, 6}, {12345, 2},
		{-10000, 2}, {70000, 2}, {QString("40000"), 4}, {QString("loud"), 4 /* not a number: the default stays */}};
	for (auto const& c : levels)
	{
		SCOPED_TRACE(c.legacyLevel.toString().toStdString());
		Migration scope([&](QSettings& s) { s.setValue("Dicom/dcmtkLogLevel", c.legacyLevel); });
		migrateDicomSettingsV1();
		EXPECT_EQ(static_cast<int>(DicomPluginSettings().p_dcmtkLogLevel.value()), c.expected);
		// Without server keys, no server is created.
		EXPECT_TRUE(DicomPluginSettings().pacsServers().empty());
	}

	for (bool on : {true, false})
	{
		Migration scope([&](QSettings& s) { s.setValue("Dicom/anonymisePatient", on); });
		{
			// Strict is stored when this instance goes, before the migration runs.
			DicomPluginSettings before; // a profile chosen earlier is replaced by the legacy switch
			before.p_anonymisePatients = Dicom::AnonymizationProfile::Strict;
		}
		migrateDicomSettingsV1();
		EXPECT_EQ(DicomPluginSettings().p_anonymisePatients.value(),
			on ? Dicom::AnonymizationProfile::Relaxed : Dicom::AnonymizationProfile::None);
	}
}

TEST(SettingsMigration, NothingIsReadOnceTheSettingsWereMigrated)
{
	Migration scope(twoServers);
	// Marking the settings as already migrated makes the call below skip the legacy store
	// entirely.
	SettingsMigration::setVersion(DicomPluginSettings::settingsName(), 1);
	migrateDicomSettingsV1();
	// Nothing is stored at all, so the next instance shows the defaults: profile None and no
	// servers.
	EXPECT_FALSE(GlobalSettings::loadProperties(DicomPluginSettings::settingsName()).has_value());
	DicomPluginSettings settings;
	EXPECT_EQ(settings.p_anonymisePatients.value(), Dicom::AnonymizationProfile::None);
	EXPECT_TRUE(settings.pacsServers().empty());
}
