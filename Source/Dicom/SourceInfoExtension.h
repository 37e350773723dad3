#pragma once
// Records the source instance of every image slice (SOP class and instance, series, study, location).
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class SourceInfoExtension : public ExtensionOf<SourceInfoExtension>
{
public:
	static constexpr char const* extensionName = "Source Info";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
