// The plug-in settings against the framework's settings store: defaults and the texts the settings page
// shows, the stored form, round trips, and values outside the ranges.
#include "Common/DicomTestSupport.h"

#include <Dicom/DicomAnonymization.h>
#include <Dicom/DicomPluginSettings.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Config/GlobalSettings.h>

#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <optional>

using namespace Vexaluma;
using Server = DicomPluginSettings::PacsServer;

namespace {

// Every test gets a settings file of its own.
class PluginSettingsTest : public ::testing::Test
{
protected:
	// Each test reads and writes settings.json in its own scratch directory; TearDown clears the
	// path so no later test writes there.
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	void TearDown() override { GlobalSettings::setStorageFile({}); }

	Vexaluma::Test::ScratchDir m_dir{"settings"};
};

} // namespace

TEST_F(PluginSettingsTest, NewInstanceHasDefaultsAndExactPageTexts)
{
	DicomPluginSettings settings;
	// A fresh instance with nothing stored shows every default.
	EXPECT_EQ(settings.p_cacheSize.value(), 2048);
	EXPECT_EQ(settings.p_dcmtkLogLevel.value(), Log::Level::Error);
	EXPECT_EQ(settings.p_anonymisePatients.value(), Dicom::AnonymizationProfile::None);
	EXPECT_EQ(settings.p_pacsClientAe.value(), "VXLDCMCLIENT");
	EXPECT_EQ(settings.p_pacsClientPort.value(), 104u);
	EXPECT_EQ(settings.p_pacsClientConfiguration.value(), "");
	EXPECT_EQ(settings.p_pacsConnectionTimeout.value(), 10);
	EXPECT_EQ(settings.p_pacsResponseTimeout.value(), 300);
	EXPECT_EQ(settings.p_httpTransferTimeout.value(), 3600);
	EXPECT_EQ(settings.p_dicomWebMaxInstances.value(), 50000);
	EXPECT_EQ(settings.p_dicomWebMaxMatches.value(), 50000);
	EXPECT_EQ(settings.p_maxInflatedSize.value(), 256);
	EXPECT_TRUE(settings.pacsServers().empty());
	EXPECT_EQ(DicomPluginSettings::settingsName(), "Vexaluma::DicomPluginSettings");

	Properties p;
	// configuration writes every parameter with its page attributes, plus a pacsServers block that
	// exists even with no servers.
	settings.configuration(&p);
	// Parameter names come in this fixed order, and the servers are not among them.
	EXPECT_EQ(p.paramNames(),
		(std::vector<std::string>{"cacheSize", "dcmtkLogLevel", "anonymisePatients", "pacsClientAe", "pacsClientPort",
			"pacsClientConfiguration", "pacsConnectionTimeout", "pacsResponseTimeout", "httpTransferTimeout",
			"dicomWebMaxInstances", "dicomWebMaxMatches", "maxInflatedSize"}));
	EXPECT_EQ(p.attributes(), (Properties::Attributes{{"label", "DICOM"}}));
	ASSERT_NE(p.subProperties("pacsServers"), nullptr);
	EXPECT_TRUE(p.subProperties("pacsServers")->isEmpty());

	using A = Properties::Attributes;
	using PT = PropertiesDetail::ParamType;
	struct Expected
	{
		char const* key;
		char const* value;
		PT type;
		A attributes;
	};
	// The tooltip is compared character for character, paragraph breaks included.
	std::string const tooltip =
		"Pseudonymize DICOM datasets after loading.\n\nNone: Datasets are loaded directly without any modifications.\n\n"
		"Relaxed: A custom profile that keeps study/series description, acquisition date and all UIDs.\n\nStrict: Anonymize "
		"according to DICOM Basic Application Level Confidentiality Profile (PS3.15, Table E.1-1).";
	Expected const table[] = {
		{"cacheSize", "2048", PT::Default,
			{{"label", "Cache size"}, {"min", "0"}, {"max", "16384"}, {"suffix", " MB"}}},
		{"dcmtkLogLevel", "4", PT::Enum,
			{{"label", "DCMTK Log Level"}, {"values", "Trace, Debug, Info, Warn, Error, Fatal, Off"},
				{"keys", "0,1,2,3,4,5,6"}}},
		{"anonymisePatients", "0", PT::Enum,
			{{"label", "Pseudonymization Profile"}, {"values", "None, Relaxed, Strict"}, {"keys", "0,1,2"},
				{"tooltip", tooltip}}},
		{"pacsClientAe", "VXLDCMCLIENT", PT::Default, {{"label", "Client Application Entity Name"}}},
		{"pacsClientPort", "104", PT::Default, {{"label", "Client Application Port"}, {"min", "1"}, {"max", "32768"}}},
		{"pacsClientConfiguration", "", PT::Default,
			{{"label", "Association Config File (may be empty)"}, {"type", "OpenFile"}}},
		{"pacsConnectionTimeout", "10", PT::Default,
			{{"label", "PACS Connection Timeout (seconds)"}, {"min", "0"}, {"max", "300"}}},
		{"pacsResponseTimeout", "300", PT::Default,
			{{"label", "PACS Response Timeout (seconds)"}, {"min", "1"}, {"max", "3600"}}},
		{"httpTransferTimeout", "3600", PT::Default,
			{{"label", "DICOMweb Transfer Timeout (seconds)"}, {"min", "1"}, {"max", "86400"}}},
		{"dicomWebMaxInstances", "50000", PT::Default,
			{{"label", "DICOMweb Maximum Instances per Load"}, {"min", "1"}, {"max", "10000000"}}},
		{"dicomWebMaxMatches", "50000", PT::Default,
			{{"label", "DICOMweb Maximum Matches per Search"}, {"min", "1"}, {"max", "10000000"}}},
		{"maxInflatedSize", "256", PT::Default,
			{{"label", "Maximum Size of a Deflated Dataset, Inflated"}, {"min", "1"}, {"max", "65536"},
				{"suffix", " MiB"}}},
	};
	for (auto const& e : table)
	{
		SCOPED_TRACE(e.key);
		EXPECT_EQ(p.paramText(e.key), e.value);
		EXPECT_EQ(p.paramDefaultText(e.key), e.value); // written with its default
		EXPECT_EQ(p.paramType(e.key), e.type);
		A attributes = p.paramAttributes(e.key);
		// Both lists are sorted, so the comparison ignores the order in which attributes are kept.
		std::sort(attributes.begin(), attributes.end());
		A expected = e.attributes;
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(attributes, expected);
	}
}

TEST_F(PluginSettingsTest, ReadersDoNotWriteBackButChangesAreStoredAndReloaded)
{
	{
		DicomPluginSettings reader;
	}
	EXPECT_FALSE(GlobalSettings::loadProperties(DicomPluginSettings::settingsName()).has_value())
		<< "an instance that was only read must not store anything";

	{
		DicomPluginSettings settings;
		settings.p_cacheSize = 512;
		settings.p_dcmtkLogLevel = Log::Level::Debug;
		settings.p_anonymisePatients = Dicom::AnonymizationProfile::Strict;
		settings.p_pacsClientAe = "MYSCU";
		settings.p_pacsClientPort = 11112u;
		settings.p_pacsClientConfiguration = "/etc/assoc.cfg";
		settings.p_pacsConnectionTimeout = 30;
		settings.setPacsServers({{"main", "pacs.local", 4242, "ORTHANC"}, {"backup", "10.0.0.2", 104, "BACKUP"}});
		// Leaving this scope with changes is what puts them into the store that the reload below
		// reads.
		EXPECT_TRUE(settings.isModified());
	}
	// As a new process would see it: read back from the file.
	GlobalSettings::reload();
	{
		DicomPluginSettings settings;
		// Values just loaded from the store do not count as a change.
		EXPECT_FALSE(settings.isModified());
		EXPECT_EQ(settings.p_cacheSize.value(), 512);
		EXPECT_EQ(settings.p_dcmtkLogLevel.value(), Log::Level::Debug);
		EXPECT_EQ(settings.p_anonymisePatients.value(), Dicom::AnonymizationProfile::Strict);
		EXPECT_EQ(settings.p_pacsClientAe.value(), "MYSCU");
		EXPECT_EQ(settings.p_pacsClientPort.value(), 11112u);
		EXPECT_EQ(settings.p_pacsClientConfiguration.value(), "/etc/assoc.cfg");
		EXPECT_EQ(settings.p_pacsConnectionTimeout.value(), 30);
		EXPECT_EQ(settings.pacsServers(),
			(std::vector<Server>{{"main", "pacs.local", 4242, "ORTHANC"}, {"backup", "10.0.0.2", 104, "BACKUP"}}));
	}
	// Servers are stored as one sub-block per name under pacsServers, with hostname, port and AE
	// as parameters and the port as text.
	auto const stored = GlobalSettings::loadProperties(DicomPluginSettings::settingsName());
	ASSERT_TRUE(stored);
	Properties const* main =
		stored->subProperties("pacsServers") ? stored->subProperties("pacsServers")->subProperties("main") : nullptr;
	ASSERT_NE(main, nullptr);
	EXPECT_EQ(main->paramText("pacsServerHostname"), "pacs.local");
	EXPECT_EQ(main->paramText("pacsServerPort"), "4242");
	EXPECT_EQ(main->paramText("pacsServerAe"), "ORTHANC");
}

TEST_F(PluginSettingsTest, AReaderOverlappingAChangeDoesNotUndoIt)
{
	// Loaded before the change, this reader keeps the old value and must not write it back when it
	// goes.
	std::optional<DicomPluginSettings> reader(std::in_place); // loaded before the change below
	{
		DicomPluginSettings page;
		// The page instance goes at the end of this scope and stores 100.
		page.p_cacheSize = 100;
	}
	// An instance does not pick up changes stored after it was loaded.
	EXPECT_EQ(reader->p_cacheSize.value(), 2048);
	reader.reset(); // goes last, but changed nothing
	EXPECT_EQ(DicomPluginSettings().p_cacheSize.value(), 100);
}

TEST_F(PluginSettingsTest, ServerBlocksAppendMergeByNameAndFillMissingKeys)
{
	DicomPluginSettings settings;
	// Two servers share the name a, so the later one takes over that name's stored block.
	settings.setPacsServers({{"a", "h1", 1, "AE1"}, {"a", "h2", 2, "AE2"}, {"b", "h3", 3, "AE3"}});
	Properties block;
	settings.configuration(&block);
	ASSERT_EQ(block.subProperties("pacsServers")->subProperties().size(), 2u)
		<< "two servers of one name share a block";

	DicomPluginSettings fresh;
	fresh.configure(&block);
	// Read back, a holds the later host h2, and the blocks keep the order a, then b.
	EXPECT_EQ(fresh.pacsServers(), (std::vector<Server>{{"a", "h2", 2, "AE2"}, {"b", "h3", 3, "AE3"}}));
	fresh.configure(&block);
	EXPECT_EQ(fresh.pacsServers().size(), 4u) << "configuring again appends the stored servers again";
	// A null configuration leaves the server list as it was.
	fresh.configure(nullptr);
	EXPECT_EQ(fresh.pacsServers().size(), 4u);

	Properties partial;
	// bare has no parameters and hostOnly only a hostname; missing fields read as empty text and
	// port 0.
	partial.subProperties("pacsServers", true)->addSubProperties("bare");
	partial.subProperties("pacsServers")
		->addSubProperties("hostOnly")
		->setParam("pacsServerHostname", std::string("h"));
	DicomPluginSettings other;
	other.configure(&partial);
	EXPECT_EQ(other.pacsServers(), (std::vector<Server>{{"bare", "", 0, ""}, {"hostOnly", "h", 0, ""}}));
}

TEST_F(PluginSettingsTest, OutOfRangeStoredValuesStayAndActAsDocumented)
{
	Properties stored(DicomPluginSettings::settingsName());
	// Every value lies outside the keys, or outside the min and max, that the page shows.
	stored.setParam("anonymisePatients", 5);
	stored.setParam("dcmtkLogLevel", 9);
	stored.setParam("pacsClientPort", 70000);
	stored.setParam("cacheSize", 99999);
	// Written straight to the store, so no instance's setters see these values first.
	GlobalSettings::storeProperties(DicomPluginSettings::settingsName(), stored);

	DicomPluginSettings settings;
	// Stored values load as they are, with no clamping to the page's ranges or keys.
	EXPECT_EQ(static_cast<int>(settings.p_anonymisePatients.value()), 5);
	EXPECT_EQ(static_cast<int>(settings.p_dcmtkLogLevel.value()), 9);
	EXPECT_EQ(settings.p_pacsClientPort.value(), 70000u);
	EXPECT_EQ(settings.p_cacheSize.value(), 99999);

	// A log level above Off sets the toolkit to Info.
	Dicom::Utils::setDcmLogLevel(settings.p_dcmtkLogLevel);
	EXPECT_EQ(dcmtk::log4cplus::Logger::getRoot().getLogLevel(), dcmtk::log4cplus::INFO_LOG_LEVEL);
	// Resets the toolkit to Warning so the Info level set here does not carry into later tests.
	Dicom::Utils::setDcmLogLevel(Log::Level::Warning);

	// A profile number that names no profile, like None, leaves a dataset untouched, private attributes included.
	for (auto profile : {settings.p_anonymisePatients.value(), Dicom::AnonymizationProfile::None})
	{
		auto dataset = Vexaluma::Test::loadDataset(Vexaluma::Test::pydicomFile("priv_SQ.dcm"));
		std::string const before = Vexaluma::Test::serialise(*dataset);
		// Each pass loads a fresh dataset and compares its full serialisation before and after.
		Dicom::Utils::anonymize(*dataset, profile, false);
		EXPECT_EQ(Vexaluma::Test::serialise(*dataset), before);
	}
}
