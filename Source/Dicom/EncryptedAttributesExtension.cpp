#include "Dicom/EncryptedAttributesExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> EncryptedAttributesExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void EncryptedAttributesExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

} // namespace Vexaluma::Dicom
