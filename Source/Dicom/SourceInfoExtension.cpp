#include "Dicom/SourceInfoExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> SourceInfoExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void SourceInfoExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

} // namespace Vexaluma::Dicom
