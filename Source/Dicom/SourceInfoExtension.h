#pragma once
// Records, per image and slice, where the pixels came from: source location, SOP Class UID and SOP
// Instance UID.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

/// On load, every frame fills its own slice entry of the SourceInfoComponent of its image (created on first
/// use; its lists are brought to the image's slice count first). Locations are kept without passwords or
/// access tokens. Nothing is written on save: the record describes the data as it was loaded.
class SourceInfoExtension : public ExtensionOf<SourceInfoExtension>
{
public:
	static constexpr char const* extensionName = "Source Info";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
