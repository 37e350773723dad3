/*
 * Holds what every reader and writer shares: the read or write mode, the supported location kinds
 * and the location, which configure and configuration store under the key "location" next to the
 * base algorithm's keys. canLoad checks a path against the extensions a subclass reports.
 * configureFromGlobalSettings loads stored properties under the factory id and passes them through
 * configure.
 */
#include <VexalumaFramework/Algorithm/IoAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Core/String.h>

#include <algorithm>

namespace Vexaluma {

IoAlgorithm::IoAlgorithm(IoMode mode, int defaultSupportedLocations)
	: m_ioMode(mode)
	, m_supportedLocations(defaultSupportedLocations)
{}

IoAlgorithm::~IoAlgorithm() = default;

void IoAlgorithm::configure(Properties const* p)
{
	Algorithm::configure(p);
	if (p)
		p->param("location", m_location);
}

void IoAlgorithm::configuration(Properties* p) const
{
	Algorithm::configuration(p);
	if (p)
		p->setParam("location", m_location);
}

IoAlgorithm::IoMode IoAlgorithm::ioMode() const
{
	return m_ioMode;
}

std::vector<std::string> IoAlgorithm::supportedFileExtensions() const
{
	return {};
}

std::string IoAlgorithm::suggestedSaveFileName() const
{
	return {};
}

bool IoAlgorithm::canLoad(Filesystem::Path const& path) const
{
	if (!path.exists())
		return false;
	auto const extensions = supportedFileExtensions();
	// An empty extension list, the base default, accepts any existing path.
	if (extensions.empty())
		return true;
	// Only the path's extension is lowercased, so a subclass must list its extensions in lowercase
	// for them to match.
	std::string const ext = String::toLowerCopy(path.extension());
	return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

bool IoAlgorithm::fail(int* code) const
{
	int const s = status();
	// Any nonzero status counts as failure, and the status is written to code even on success.
	if (code)
		*code = s;
	return s != 0;
}

int IoAlgorithm::supportedLocations() const
{
	return m_supportedLocations;
}

void IoAlgorithm::setLocation(std::string const& location)
{
	m_location = location;
}

std::string IoAlgorithm::location() const
{
	return m_location;
}

void IoAlgorithm::configureFromGlobalSettings()
{
	std::string const& id = factoryInfo().id;
	// Without a factory id there is no key to load settings under, so nothing is changed.
	if (id.empty())
		return;
	if (auto stored = GlobalSettings::loadProperties(id))
		configure(&*stored);
}

} // namespace Vexaluma
