#include "Dicom/VOILUTExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> VOILUTExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void VOILUTExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

} // namespace Vexaluma::Dicom
