#include "Dicom/GeneralEquipmentExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> GeneralEquipmentExtension::clone() const
{
	// A fresh extension: switched on, whatever the state of this one.
	return std::make_unique<GeneralEquipmentExtension>();
}

std::string GeneralEquipmentExtension::name() const
{
	return "General Equipment";
}

std::vector<std::unique_ptr<Data>> GeneralEquipmentExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the General Equipment module is not built yet: nothing is read.
	return {};
}

void GeneralEquipmentExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the General Equipment module is not built yet: nothing is written.
}

} // namespace Vexaluma::Dicom
