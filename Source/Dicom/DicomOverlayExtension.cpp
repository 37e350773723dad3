#include "Dicom/DicomOverlayExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> OverlayExtension::clone() const
{
	// A copy keeps the on/off switch (recorder handlers stay with the original's drivers).
	return std::make_unique<OverlayExtension>(*this);
}

std::string OverlayExtension::name() const
{
	return "DICOM Overlays";
}

std::vector<std::unique_ptr<Data>> OverlayExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the overlay planes is not built yet: nothing is read.
	return {};
}

void OverlayExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the overlay planes is not built yet: nothing is written.
}

bool OverlayExtension::showInWriterUI() const
{
	return false;
}

} // namespace Vexaluma::Dicom
