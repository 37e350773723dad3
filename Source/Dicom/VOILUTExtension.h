#pragma once
// Carries the VOI LUT module (window centre and width, VOI LUT) between datasets and the display options.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class VOILUTExtension : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override;
	/// "VOI LUT"
	std::string name() const override;
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
