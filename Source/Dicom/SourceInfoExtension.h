#pragma once
// Records the source instance of every image slice (SOP class and instance, series, study, location).
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class SourceInfoExtension : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override;
	/// "Source Info"
	std::string name() const override;
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
