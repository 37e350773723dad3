#include "Dicom/EncryptedAttributesExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> EncryptedAttributesExtension::clone() const
{
	// A copy keeps the on/off switch (recorder handlers stay with the original's drivers).
	return std::make_unique<EncryptedAttributesExtension>(*this);
}

std::string EncryptedAttributesExtension::name() const
{
	return "EncryptedAttributesExtension";
}

std::vector<std::unique_ptr<Data>> EncryptedAttributesExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the encrypted attributes is not built yet: nothing is read.
	return {};
}

void EncryptedAttributesExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the encrypted attributes is not built yet: nothing is written.
}

} // namespace Vexaluma::Dicom
