#include "Dicom/SourceInfoExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> SourceInfoExtension::clone() const
{
	// A copy keeps the on/off switch (recorder handlers stay with the original's drivers).
	return std::make_unique<SourceInfoExtension>(*this);
}

std::string SourceInfoExtension::name() const
{
	return "Source Info";
}

std::vector<std::unique_ptr<Data>> SourceInfoExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Recording the source instances is not built yet: nothing is read.
	return {};
}

void SourceInfoExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Recording the source instances is not built yet: nothing is written.
}

} // namespace Vexaluma::Dicom
