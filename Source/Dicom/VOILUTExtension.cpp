#include "Dicom/VOILUTExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> VOILUTExtension::clone() const
{
	// A fresh extension: switched on, whatever the state of this one.
	return std::make_unique<VOILUTExtension>();
}

std::string VOILUTExtension::name() const
{
	return "VOI LUT";
}

std::vector<std::unique_ptr<Data>> VOILUTExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the VOI LUT module is not built yet: nothing is read.
	return {};
}

void VOILUTExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the VOI LUT module is not built yet: nothing is written.
}

} // namespace Vexaluma::Dicom
