#include "Dicom/RealWorldValueMappingExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> RealWorldValueMappingExtension::clone() const
{
	// A copy keeps the on/off switch (recorder handlers stay with the original's drivers).
	return std::make_unique<RealWorldValueMappingExtension>(*this);
}

std::string RealWorldValueMappingExtension::name() const
{
	return "Real World Value Mapping";
}

std::vector<std::unique_ptr<Data>> RealWorldValueMappingExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the real-world value mapping is not built yet: nothing is read.
	return {};
}

void RealWorldValueMappingExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the real-world value mapping is not built yet: nothing is written.
}

bool RealWorldValueMappingExtension::showInWriterUI() const
{
	return false;
}

} // namespace Vexaluma::Dicom
