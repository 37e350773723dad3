#include "Dicom/DicomPluginSettings.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/SettingsMigration.h>

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace Vexaluma {

namespace {

constexpr char const* ServersBlock = "pacsServers";
constexpr char const* HostnameKey = "pacsServerHostname";
constexpr char const* PortKey = "pacsServerPort";
constexpr char const* AeKey = "pacsServerAe";

} // namespace

DicomPluginSettings::DicomPluginSettings()
{
	p_cacheSize.setLabel("Cache size");
	p_cacheSize.setRange(0, 16384);
	p_cacheSize.setAttribute("suffix", " MB");

	p_dcmtkLogLevel.setLabel("DCMTK Log Level");
	p_dcmtkLogLevel.setAttribute("values", "Trace, Debug, Info, Warn, Error, Fatal, Off");
	p_dcmtkLogLevel.setAttribute("keys", "0,1,2,3,4,5,6");
	p_dcmtkLogLevel.setType(PropertiesDetail::ParamType::Enum);

	p_anonymisePatients.setLabel("Pseudonymization Profile");
	p_anonymisePatients.setAttribute("values", "None, Relaxed, Strict");
	p_anonymisePatients.setAttribute("keys", "0,1,2");
	p_anonymisePatients.setAttribute("tooltip",
		"Pseudonymize DICOM datasets after loading.\n\n"
		"None: Datasets are loaded directly without any modifications.\n\n"
		"Relaxed: A custom profile that keeps study/series description, acquisition date and all UIDs.\n\n"
		"Strict: Anonymize according to DICOM Basic Application Level Confidentiality Profile (PS3.15, Table E.1-1).");
	p_anonymisePatients.setType(PropertiesDetail::ParamType::Enum);

	p_pacsClientAe.setLabel("Client Application Entity Name");

	p_pacsClientPort.setLabel("Client Application Port");
	// A hint for the settings page only; the upper bound is 32768 on purpose.
	p_pacsClientPort.setAttribute("min", "1");
	p_pacsClientPort.setAttribute("max", "32768");

	p_pacsClientConfiguration.setLabel("Association Config File (may be empty)");
	p_pacsClientConfiguration.setAttribute("type", "OpenFile");

	p_pacsConnectionTimeout.setLabel("PACS Connection Timeout (seconds)");
	p_pacsConnectionTimeout.setRange(0, 300);

	// A PACS may take long over an answer (a large store written to its disk, a move queued behind other
	// clients) without being gone: this bound is for silence during a request, not for connecting.
	p_pacsResponseTimeout.setLabel("PACS Response Timeout (seconds)");
	p_pacsResponseTimeout.setRange(1, 3600);

	p_httpTransferTimeout.setLabel("DICOMweb Transfer Timeout (seconds)");
	p_httpTransferTimeout.setRange(1, 86400);

	p_dicomWebMaxInstances.setLabel("DICOMweb Maximum Instances per Load");
	p_dicomWebMaxInstances.setRange(1, 10000000);

	p_dicomWebMaxMatches.setLabel("DICOMweb Maximum Matches per Search");
	p_dicomWebMaxMatches.setRange(1, 10000000);

	// Deflate expands up to about 1,000 times: a few MB sent could take the machine's memory.
	p_maxInflatedSize.setLabel("Maximum Size of a Deflated Dataset, Inflated");
	p_maxInflatedSize.setRange(1, 65536);
	p_maxInflatedSize.setAttribute("suffix", " MiB");

	GlobalSettings::load(settingsName(), *this);

	// Only changes made after loading count; the members die with this object, so the slots cannot outlive it.
	m_modified = false;
	for (auto const& param : params())
		param.param->signalValueChanged.connect([this] { m_modified = true; });
}

DicomPluginSettings::~DicomPluginSettings()
{
	if (!m_modified)
		return;
	try
	{
		GlobalSettings::store(settingsName(), *this);
	}
	catch (std::exception const& e)
	{
		VEXALUMA_LOG(Log::Level::Error, "DICOM", "Could not store the DICOM plug-in settings: {}", e.what());
	}
	catch (...)
	{}
}

std::string DicomPluginSettings::settingsName()
{
	return GlobalSettings::settingsName<DicomPluginSettings>();
}

void DicomPluginSettings::configure(Properties const* p)
{
	if (!p)
		return;
	Configurable::configure(p);
	if (Properties const* servers = p->subProperties(ServersBlock))
	{
		for (Properties const* block : servers->subProperties())
		{
			PacsServer server;
			server.name = block->name();
			block->param(HostnameKey, server.hostname);
			block->param(PortKey, server.port);
			block->param(AeKey, server.ae);
			m_pacsServers.push_back(std::move(server));
			m_modified = true;
		}
	}
}

void DicomPluginSettings::configuration(Properties* p) const
{
	if (!p)
		return;
	Configurable::configuration(p);
	p->setAttributes({{"label", "DICOM"}});
	Properties* servers = p->subProperties(ServersBlock, true);
	for (PacsServer const& server : m_pacsServers)
	{
		Properties* block = servers->subProperties(server.name, true);
		block->setParam(HostnameKey, server.hostname);
		block->setParam(PortKey, server.port);
		block->setParam(AeKey, server.ae);
	}
}

void DicomPluginSettings::setPacsServers(std::vector<PacsServer> const& servers)
{
	if (servers != m_pacsServers)
		m_modified = true;
	m_pacsServers = servers;
}

void migrateDicomSettingsV1()
{
	if (!SettingsMigration::migrateQt<DicomPluginSettings>("Dicom"))
		return;

	QSettings legacy;
	DicomPluginSettings settings;

	QVariant const anonymise = legacy.value("Dicom/anonymisePatient");
	if (anonymise.isValid() && anonymise.canConvert<bool>())
		settings.p_anonymisePatients =
			anonymise.toBool() ? Dicom::AnonymizationProfile::Relaxed : Dicom::AnonymizationProfile::None;

	QVariant const level = legacy.value("Dicom/dcmtkLogLevel");
	bool isNumber = false;
	int const toolkitLevel = level.isValid() ? level.toInt(&isNumber) : 0;
	if (isNumber)
	{
		// The toolkit counts in steps of 10000 from Trace (0) to Off (60000); anything else was never valid.
		bool const known = toolkitLevel >= 0 && toolkitLevel <= 60000 && toolkitLevel % 10000 == 0;
		settings.p_dcmtkLogLevel = known ? static_cast<Log::Level>(toolkitLevel / 10000) : Log::Level::Info;
	}

	std::vector<DicomPluginSettings::PacsServer> servers;
	legacy.beginGroup("Dicom");
	legacy.beginGroup("pacsServers");
	for (QString const& group : legacy.childGroups())
	{
		legacy.beginGroup(group);
		DicomPluginSettings::PacsServer server;
		server.name = group.toUtf8().toStdString();
		server.hostname = legacy.value(HostnameKey).toString().toUtf8().toStdString();
		server.port = legacy.value(PortKey).toUInt();
		server.ae = legacy.value(AeKey).toString().toUtf8().toStdString();
		servers.push_back(std::move(server));
		legacy.endGroup();
	}
	legacy.endGroup();
	legacy.endGroup();
	settings.setPacsServers(servers);
	// The converted values are stored when `settings` goes; the legacy store is left as it was.
}

} // namespace Vexaluma
