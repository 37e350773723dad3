/*
 * Defines the plug-in object the host creates through the C entry points, what its init sets up,
 * and its two factories. init runs the settings migration before anything reads the settings, then
 * builds the settings page, registers the factories, attaches the toolkit log file, registers
 * codecs, installs the resource repository and registers the data component and RT structure
 * types. The algorithm factory adds the plug-in's dictionary entries on each instantiation, but a
 * process-wide once flag lets the work run only once.
 */
#include "Dicom/DicomPlugin.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomToolkitLog.h"
#include "Dicom/DicomUserOptions.h"
#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureRegistration.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/VexalumaDicomRepository.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Config/SettingsDialog.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Network/AuthorizationProvider.h>
#include <VexalumaFramework/Plugin/PluginAutoRegistrationGuard.h>
#include <VexalumaFramework/Plugin/PluginManager.h>
#include <VexalumaFramework/Resource/Resource.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <mutex>
#include <typeinfo>

extern "C" {
char const* vexalumaPluginDescriptor =
	"__VEXALUMA_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";

char const* vexalumaPluginId()
{
	return Vexaluma::DicomPlugin::id();
}

Vexaluma::PluginBase* vexalumaCreatePlugin()
{
	return new Vexaluma::DicomPlugin();
}
}

namespace {
Vexaluma::PluginAutoRegistrationGuard g_vexalumaPluginLoaderGuard(&Vexaluma::DicomPlugin::id);
}

namespace Vexaluma {

namespace {

void addSettingsPage()
{
	std::string const name = GlobalSettings::settingsName<DicomPluginSettings>();
	// A settings page that already exists under this name is kept, so a repeated init does not add
	// a second one.
	if (SettingsDialog::m_customSettingsSchema.subProperties(name, false))
		return;
	auto block = std::make_unique<Properties>(name);
	{
		// This instance is only read through the const configuration, so it is never marked
		// modified and its destructor stores nothing back.
		DicomPluginSettings settings;
		settings.configuration(block.get());
	}
	SettingsDialog::addCustomSettings(std::move(block));
}

// The toolkit's own log goes to "dcmtk.log" beside the host's log file, emptied at each start and opened once.
void addToolkitLogFile()
{
	for (auto const& sink : Log::getSinks())
	{
		auto const* fileSink = dynamic_cast<Log::FileSink const*>(sink.get());
		if (!fileSink)
			continue;
		// A sink path that is a file is replaced by its parent folder. Only the first file sink is
		// used; with no file sink the toolkit gets no log file.
		Filesystem::Path folder = fileSink->path();
		if (!folder.isDirectory())
			folder = folder.parentPath();
		Dicom::ToolkitLog::attach(Dicom::ToolkitLog::open(folder / "dcmtk.log"));
		return;
	}
}

// The toolkit reads its whole data dictionary from disk the first time anything asks it for an entry, so the
// plug-in's entries are added when the factory makes its first algorithm (every DICOM road through the host
// starts there), not at start: a host that only lists algorithms never reads the dictionary.
void addDictionaryEntries()
{
	static std::once_flag once;
	std::call_once(once, [] {
		Dicom::addClinicalTrialDictionaryEntries();
		// The dictionary stays write-locked until wrunlock. The handler unlocks before rethrowing,
		// so a failing addEntry cannot leave it locked. Because call_once does not mark the flag
		// done when the callable throws, the next instantiation tries again.
		DcmDataDictionary& dictionary = dcmDataDict.wrlock();
		try
		{
			dictionary.addEntry(new DcmDictEntry(Dicom::segmentPixelValueGroup, Dicom::segmentPixelValueElement, EVR_US,
				"SegmentPixelValue", 1, 1, "private", OFTrue, Dicom::segmentPixelValueCreator));
		}
		catch (...)
		{
			dcmDataDict.wrunlock();
			throw;
		}
		dcmDataDict.wrunlock();
	});
}

} // namespace

DicomPlugin::DicomPlugin() = default;

DicomPlugin::~DicomPlugin()
{
	m_authorizationProvider.reset();
	m_repository.reset();
}

char const* DicomPlugin::id()
{
	return "Vexaluma.Dicom";
}

std::string DicomPlugin::author() const
{
	return "Vexaluma GmbH";
}

std::string DicomPlugin::description() const
{
	return "Plugin for handling DICOM data";
}

int DicomPlugin::init()
{
	// The migration stores the converted values before addSettingsPage loads them, so the page
	// starts from the migrated settings.
	migrateDicomSettingsV1();
	addSettingsPage();

	auto annotationFactory = std::make_unique<DicomDataAnnotationFactory>();
	auto algorithmFactory = std::make_unique<DicomAlgorithmFactory>();
	registerFactories(std::move(algorithmFactory), nullptr, std::move(annotationFactory));
	// The IO algorithms' options join the settings page once their factory is known to the host.
	Dicom::installDicomUserOptions();

	addToolkitLogFile();
	Dicom::registerCodecs();

	auto repository = std::make_unique<Repository_VexalumaDicom>();
	m_repository = std::move(repository);
	// The resource system gets a plain pointer; the plug-in keeps ownership through m_repository.
	Resource::addRepository(m_repository.get());

	Dicom::registerDataComponentTypes();
	// The RT structure component, the structure set dataset handler and its display handler (once per process).
	Dicom::registerRTStructureTypes();
	return 0;
}

void DicomPlugin::setDefaultAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
{
	m_authorizationProvider = std::move(provider);
}

std::shared_ptr<Network::AuthorizationProvider> DicomPlugin::defaultAuthorizationProvider() const
{
	return m_authorizationProvider;
}

DicomPlugin* DicomPlugin::loaded()
{
	for (PluginManager::Entry const& entry : PluginManager::get().plugins())
	{
		// Entries that are not yet initialised or have no plug-in object are skipped, so a
		// DicomPlugin that is still loading is not returned.
		if (entry.state != PluginManager::State::Initialized || !entry.plugin)
			continue;
		if (auto* plugin = dynamic_cast<DicomPlugin*>(entry.plugin))
			return plugin;
	}
	return nullptr;
}

DicomAlgorithmFactory::DicomAlgorithmFactory()
	: AlgorithmFactory("DICOM", true)
{
	using Attributes = Utils::Flags<Descriptor::AlgorithmAttributes>;
	Dicom::registerRTStructureAlgorithms(*this);
	Attributes const io(Descriptor::IoAlgorithm);
	registerAlgorithm<DicomIOAlgorithmFile>("DicomIOAlgorithmFile", "IO;DICOM File", io);
	registerAlgorithm<DicomIOAlgorithmFolder>("DicomIOAlgorithmFolder", "IO;DICOM Folder", io);
	registerAlgorithm<DicomIOAlgorithmBrowser>("DicomIOAlgorithmBrowser", "IO;Scan for DICOM Files", io);
}

DicomAlgorithmFactory::~DicomAlgorithmFactory() = default;

std::unique_ptr<Algorithm> DicomAlgorithmFactory::instantiateAlgorithm(
	std::string const& id, DataList const& data) const
{
	// Every instantiation path calls this first; after the first successful call it only checks
	// the once flag.
	addDictionaryEntries();
	return AlgorithmFactory::instantiateAlgorithm(id, data);
}

std::unique_ptr<IoAlgorithm> DicomAlgorithmFactory::instantiateIoAlgorithm(
	std::string const& id, DataList const& data) const
{
	addDictionaryEntries();
	return AlgorithmFactory::instantiateIoAlgorithm(id, data);
}

bool DicomAlgorithmFactory::addAlgorithmFactoryToFront() const
{
	return true;
}

DicomDataAnnotationFactory::DicomDataAnnotationFactory()
	: DataAnnotationFactory("DataAnnotation", false)
{}

DicomDataAnnotationFactory::~DicomDataAnnotationFactory() = default;

GlAnnotation* DicomDataAnnotationFactory::createDataAnnotation(std::string const&, Data*) const
{
	return nullptr;
}

std::vector<std::string> DicomDataAnnotationFactory::compatibleDataAnnotations(Data const* data) const
{
	// Only point clouds are considered; any other data gets no annotations.
	auto const* cloud = dynamic_cast<PointCloud const*>(data);
	if (!cloud)
		return {};
	DataComponentList const& components = cloud->components();
	for (std::size_t i = 0; i < components.size(); ++i)
	{
		DataComponentBase const* component = components.at(i);
		// typeid matches the exact type only, so a component derived from RTStructureDataComponent
		// would not offer the annotation.
		if (component && typeid(*component) == typeid(Dicom::RTStructureDataComponent))
			return {"Vexaluma::RTStructureSet"};
	}
	return {};
}

} // namespace Vexaluma
