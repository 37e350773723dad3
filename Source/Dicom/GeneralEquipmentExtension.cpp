#include "Dicom/GeneralEquipmentExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> GeneralEquipmentExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void GeneralEquipmentExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

} // namespace Vexaluma::Dicom
