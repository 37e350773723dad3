#pragma once
// Carries real-world value mappings (and the PET SUV parameters) into the image set's mapping component.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class RealWorldValueMappingExtension : public ExtensionOf<RealWorldValueMappingExtension>
{
public:
	static constexpr char const* extensionName = "Real World Value Mapping";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	/// False: not among a writer's options.
	bool showInWriterUI() const override;
};

} // namespace Vexaluma::Dicom
