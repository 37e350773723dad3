#include "Dicom/RealWorldValueMappingExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> RealWorldValueMappingExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void RealWorldValueMappingExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

bool RealWorldValueMappingExtension::showInWriterUI() const
{
	return false;
}

} // namespace Vexaluma::Dicom
