#include "Dicom/RTStructureRegistration.h"

#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/LabelMapToRTStructure.h"
#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureDataDisplayHandler.h"
#include "Dicom/RTStructureDatasetHandler.h"
#include "Dicom/RTStructureToLabelMap.h"

#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/DataComponentFactory.h>
#include <VexalumaFramework/Factory/DataDisplayHandlerFactory.h>

#include <mutex>

namespace Vexaluma::Dicom {

void registerRTStructureTypes()
{
	// The registry's default handler list only grows: a second registration would load every structure set twice.
	static std::once_flag once;
	std::call_once(once, [] {
		DataComponentFactory::get().registerComponent(
			RTStructureDataComponent().id(), [] { return std::make_unique<RTStructureDataComponent>(); });
		IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<RTStructureDatasetHandler>(); });
		DataDisplayHandlerFactory::registerHandler(
			"RTStructureDataDisplayHandler", [] { return std::make_unique<RTStructureDataDisplayHandler>(); });
	});
}

void registerRTStructureAlgorithms(AlgorithmFactory& factory)
{
	// The host lists the conversions in this order, ahead of the IO algorithms.
	factory.registerAlgorithm<RTStructureToLabelMap>(
		"RTStructureToLabelMap", "Segmentation;Convert RTStructureSet to LabelMap");
	factory.registerAlgorithm<LabelMapToRTStructure>(
		"LabelMapToRTStructure", "Segmentation;Convert LabelMap to RTStructureSet");
}

} // namespace Vexaluma::Dicom
