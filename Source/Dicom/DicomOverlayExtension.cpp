#include "Dicom/DicomOverlayExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> OverlayExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void OverlayExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

bool OverlayExtension::showInWriterUI() const
{
	return false;
}

} // namespace Vexaluma::Dicom
