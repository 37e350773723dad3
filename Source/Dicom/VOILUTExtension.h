#pragma once
// Carries the VOI LUT module (window centre and width, VOI LUT) between datasets and the display options.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class VOILUTExtension : public ExtensionOf<VOILUTExtension, true>
{
public:
	static constexpr char const* extensionName = "VOI LUT";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
