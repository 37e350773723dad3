#pragma once
// The plug-in object the host creates through the library's entry points, and the two factories it hands to
// the host: the "DICOM" algorithm factory and the data-annotation factory.
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/DataAnnotationFactory.h>
#include <VexalumaFramework/Plugin/VexalumaLibPlugin.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexaluma {

namespace Network {
class AuthorizationProvider;
}
class Repository_VexalumaDicom;

class DicomPlugin : public VexalumaLibPlugin
{
public:
	DicomPlugin();
	~DicomPlugin() override;

	/// "Vexaluma.Dicom"
	static char const* id();

	std::string author() const override;
	std::string description() const override;
	/// Settings migration, settings page, factories, toolkit log file, codecs, resource repository, data
	/// components, default dataset handler. Returns 0. The toolkit's dictionary is left unread: the factory adds
	/// the plug-in's entries to it when it makes its first algorithm.
	int init() override;

	/// The HTTP authorization provider that DICOM IO algorithms created from now on hand to their cache.
	void setDefaultAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
	std::shared_ptr<Network::AuthorizationProvider> defaultAuthorizationProvider() const;

	/// The repository made by init (null before).
	Repository_VexalumaDicom* repository() const { return m_repository.get(); }

	/// The first initialised DicomPlugin among the plug-in manager's plug-ins, or null.
	static DicomPlugin* loaded();

private:
	std::unique_ptr<Repository_VexalumaDicom> m_repository;
	std::shared_ptr<Network::AuthorizationProvider> m_authorizationProvider;
};

/// The algorithm factory "DICOM": the RT structure conversions and the three DICOM IO algorithm variants.
class DicomAlgorithmFactory : public AlgorithmFactory
{
public:
	DicomAlgorithmFactory();
	~DicomAlgorithmFactory() override;
	/// Both first add the plug-in's entries to the toolkit's dictionary (once per process).
	std::unique_ptr<Algorithm> instantiateAlgorithm(std::string const& id, DataList const& data) const override;
	std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(std::string const& id, DataList const& data) const override;
	bool addAlgorithmFactoryToFront() const override;
};

/// Offers the annotation "Vexaluma::RTStructureSet" for point clouds that carry RT structure data; it creates
/// none itself (a display handler draws them).
class DicomDataAnnotationFactory : public DataAnnotationFactory
{
public:
	DicomDataAnnotationFactory();
	~DicomDataAnnotationFactory() override;
	GlAnnotation* createDataAnnotation(std::string const& name, Data* data) const override;
	std::vector<std::string> compatibleDataAnnotations(Data const* data) const override;
};

} // namespace Vexaluma

extern "C" {
/// The descriptor text the host checks before it creates the plug-in.
extern char const* vexalumaPluginDescriptor;
char const* vexalumaPluginId();
Vexaluma::PluginBase* vexalumaCreatePlugin();
}
