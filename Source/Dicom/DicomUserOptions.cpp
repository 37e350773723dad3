#include "Dicom/DicomUserOptions.h"

#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Config/SettingsDialog.h>
#include <VexalumaFramework/Config/SettingsMigration.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>

#include <memory>

namespace Vexaluma::Dicom {

void republishDicomUserOptions()
{
	for (AlgorithmFactory* factory : FactoryRegistry::get().getAlgorithmFactories())
	{
		if (!factory || factory->moduleName() != "DICOM")
			continue;
		for (AlgorithmFactory::Descriptor const* descriptor : factory->ioAlgorithmDescriptors())
		{
			if (!descriptor)
				continue;
			// Made only to ask for its options: the base's creation, without the DICOM factory's preparation of
			// the toolkit (which would read the whole dictionary at every start).
			std::unique_ptr<IoAlgorithm> algorithm =
				factory->AlgorithmFactory::instantiateIoAlgorithm(descriptor->id, DataList());
			if (!algorithm)
				continue;
			std::unique_ptr<Properties> options = algorithm->userOptions(true, true);
			if (!options)
				continue;
			SettingsMigration::migrateQt(descriptor->id, descriptor->id, *options);
			if (!options->isEmpty())
				SettingsDialog::addCustomSettings(std::move(options));
		}
	}
}

void installDicomUserOptions()
{
	IOD_Registry::setDefaultExtensionAddedHandler(&republishDicomUserOptions);
	republishDicomUserOptions();
}

} // namespace Vexaluma::Dicom
