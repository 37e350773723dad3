// What start-up registers for RT structures: creators by id and name, the default dataset handler, and the
// two conversions offered for the inputs they accept.
#include "RTTestSupport.h"

#include <Dicom/DicomIOD_Registry.h>
#include <Dicom/RTStructureDataDisplayHandler.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/RTStructureRegistration.h>

#include <VexalumaFramework/Factory/AlgorithmFactory.h>
#include <VexalumaFramework/Factory/DataComponentFactory.h>
#include <VexalumaFramework/Factory/DataDisplayHandlerFactory.h>
#include <VexalumaFramework/GUI/DataDisplayHandler.h>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

TEST(RTStructureRegistration, TypesAndAlgorithms)
{
	registerRTStructureTypes();
	// The second call must leave the registries as one call does, since the dataset handler count
	// checked below must still be exactly one.
	registerRTStructureTypes(); // once per process
	auto component = DataComponentFactory::get().create("RTStructureDataComponent");
	ASSERT_NE(component, nullptr);
	EXPECT_TRUE(component->equals(RTStructureDataComponent()));
	auto handler = DataDisplayHandlerFactory::create("RTStructureDataDisplayHandler");
	EXPECT_NE(dynamic_cast<RTStructureDataDisplayHandler*>(handler.get()), nullptr);
	auto handlers = IOD_Registry::createDefault()->createDatasetHandlers();
	ASSERT_EQ(handlers.size(), 1u);
	EXPECT_EQ(handlers[0]->displayName(), "RTStructure");

	// The conversions go into a factory made here under the name "DICOM", and the ids looked up
	// below carry that name as their prefix.
	AlgorithmFactory factory("DICOM", true);
	registerRTStructureAlgorithms(factory);
	// A 2 x 2 x 1 volume of the Label modality is the input that the label-map-to-structure
	// conversion accepts on its own.
	auto map = Vexaluma::Test::makeVolume({2, 2, 1}, {1, 1, 1}, {0, 0, 0}, Data::Modality::Label, true);
	auto ct = Vexaluma::Test::makeVolume({2, 2, 2}, {1, 1, 1}, {0, 0, 0});
	auto structure = Vexaluma::Test::makeStructure("s", {});
	DataList labels, structures;
	labels.add(map.get());
	structures.add(structure.get());
	// The pair of structure and plain volume is what the structure-to-label-map conversion takes,
	// and what the opposite conversion must refuse with nullptr.
	structures.add(ct.get());
	auto toStructures = factory.instantiateAlgorithm("DICOM.LabelMapToRTStructure", labels);
	ASSERT_NE(toStructures, nullptr);
	EXPECT_EQ(toStructures->factoryInfo().name, "Convert LabelMap to RTStructureSet");
	EXPECT_EQ(factory.instantiateAlgorithm("DICOM.LabelMapToRTStructure", structures), nullptr);
	auto toLabels = factory.instantiateAlgorithm("DICOM.RTStructureToLabelMap", structures);
	ASSERT_NE(toLabels, nullptr);
	// The structure was made from an empty list, yet the conversion must still end with status 0
	// and one output.
	toLabels->compute();
	EXPECT_EQ(toLabels->status(), 0);
	EXPECT_EQ(toLabels->takeOutput().size(), 1);
}
