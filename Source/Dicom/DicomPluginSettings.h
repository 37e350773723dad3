#pragma once
// The persisted settings of the plug-in: dataset cache size, toolkit log level, pseudonymisation profile,
// the PACS client's identity and time-outs, and a list of named PACS servers.
#include "Dicom/DicomAnonymization.h"

#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Core/Log.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vexaluma {

/// Consumers make a fresh instance whenever they need a value and drop it right after: construction loads
/// the block stored under settingsName() in the global settings, destruction stores the instance's values
/// back, but only when a value was changed through the instance. A reader that merely looks at the values
/// therefore never writes back what it loaded over a change made elsewhere in the meantime.
class DicomPluginSettings : public Configurable
{
public:
	/// One named PACS server; its block is named after `name`.
	struct PacsServer
	{
		std::string name;
		std::string hostname; ///< "pacsServerHostname"
		std::uint32_t port = 0; ///< "pacsServerPort"
		std::string ae; ///< "pacsServerAe"

		bool operator==(PacsServer const& o) const
		{
			return name == o.name && hostname == o.hostname && port == o.port && ae == o.ae;
		}
		bool operator!=(PacsServer const& o) const { return !(*this == o); }
	};

	DicomPluginSettings();
	~DicomPluginSettings() override;
	DicomPluginSettings(DicomPluginSettings const&) = delete;
	DicomPluginSettings& operator=(DicomPluginSettings const&) = delete;

	/// The name of the stored block and of the settings page: "Vexaluma::DicomPluginSettings".
	static std::string settingsName();

	/// Reads every parameter present in the block, then appends one server per sub-block of "pacsServers"
	/// (the servers held before are kept). A null block changes nothing.
	void configure(Properties const* p) override;
	/// Writes every parameter with its default, type code and attributes, the block attribute "label"
	/// ("DICOM") and one sub-block per server inside "pacsServers" (servers of one name share one block,
	/// the later one's values winning). A null block gets nothing.
	void configuration(Properties* p) const override;

	std::vector<PacsServer> pacsServers() const { return m_pacsServers; }
	void setPacsServers(std::vector<PacsServer> const& servers);

	/// Whether a value or the server list changed since the instance loaded its values.
	bool isModified() const { return m_modified; }

	Parameter<int> p_cacheSize{"cacheSize", 2048, this}; ///< MB; 0 caches nothing
	Parameter<Log::Level> p_dcmtkLogLevel{"dcmtkLogLevel", Log::Level::Error, this};
	Parameter<Dicom::AnonymizationProfile> p_anonymisePatients{
		"anonymisePatients", Dicom::AnonymizationProfile::None, this};
	Parameter<std::string> p_pacsClientAe{"pacsClientAe", "VXLDCMCLIENT", this};
	Parameter<unsigned int> p_pacsClientPort{"pacsClientPort", 104u, this};
	Parameter<std::string> p_pacsClientConfiguration{"pacsClientConfiguration", "", this};
	Parameter<int> p_pacsConnectionTimeout{"pacsConnectionTimeout", 10, this}; ///< seconds
	/// Seconds a PACS may stay silent while a request waits for its answer; every answer restarts the wait.
	Parameter<int> p_pacsResponseTimeout{"pacsResponseTimeout", 300, this};
	/// Seconds one DICOMweb request may take in all, answer included.
	Parameter<int> p_httpTransferTimeout{"httpTransferTimeout", 3600, this};
	/// The most instances one DICOMweb retrieval takes; an answer with more fails the load.
	Parameter<int> p_dicomWebMaxInstances{"dicomWebMaxInstances", 50000, this};
	/// The most matches one DICOMweb search takes; an answer with more fails the search.
	Parameter<int> p_dicomWebMaxMatches{"dicomWebMaxMatches", 50000, this};
	/// MiB that one deflated dataset may inflate to, on every road; a dataset that inflates to more is refused.
	Parameter<int> p_maxInflatedSize{"maxInflatedSize", 256, this};

private:
	std::vector<PacsServer> m_pacsServers;
	bool m_modified = false;
};

/// Takes over, once, the settings that earlier versions kept in the host application's Qt settings (group
/// "Dicom"): the framework's migration copies what it can, then the pseudonymisation switch, the toolkit log
/// level and the PACS servers are converted from their old forms. Does nothing once the framework's
/// settings version for the plug-in settings is above 0. The legacy keys are left in place.
void migrateDicomSettingsV1();

} // namespace Vexaluma
