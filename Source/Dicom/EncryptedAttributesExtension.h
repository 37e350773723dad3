#pragma once
// Carries the Encrypted Attributes Sequence between datasets and the image set's properties.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class EncryptedAttributesExtension : public ExtensionOf<EncryptedAttributesExtension>
{
public:
	static constexpr char const* extensionName = "EncryptedAttributesExtension";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
