#pragma once
// Carries the General Equipment module (manufacturer, model, station, software versions) between datasets
// and image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

/// On load, the module of the set's first frame becomes the set's GeneralEquipmentModuleDataComponent (one
/// is attached whether or not the dataset holds any of it). On save, the component goes into the dataset of
/// every slice.
class GeneralEquipmentExtension : public ExtensionOf<GeneralEquipmentExtension, true>
{
public:
	static constexpr char const* extensionName = "General Equipment";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	/// Writes the nine texts and, when above 0, the spatial resolution. An empty text never replaces a value
	/// that the dataset already holds, and is not written where the writer's object makes the attribute
	/// Type 1 (the enhanced objects' Manufacturer, Manufacturer's Model Name, Device Serial Number and
	/// Software Versions; not so in the multi-frame secondary captures, where Manufacturer is Type 2 and is
	/// written empty).
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
