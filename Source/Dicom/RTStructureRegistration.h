#pragma once
// What the plug-in's start-up registers for RT structures, as two calls it makes.
namespace Vexaluma {
class AlgorithmFactory;
}

namespace Vexaluma::Dicom {

/// Registers, once per process: the creator of "RTStructureDataComponent" with the data component factory,
/// the RT Structure Set dataset handler among the registry's default handlers, and the display handler
/// "RTStructureDataDisplayHandler".
void registerRTStructureTypes();

/// Registers the conversions "LabelMapToRTStructure" ("Segmentation;Convert LabelMap to RTStructureSet") and
/// "RTStructureToLabelMap" ("Segmentation;Convert RTStructureSet to LabelMap") with an algorithm factory.
void registerRTStructureAlgorithms(AlgorithmFactory& factory);

} // namespace Vexaluma::Dicom
