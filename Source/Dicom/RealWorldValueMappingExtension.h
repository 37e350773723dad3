#pragma once
// Carries real-world value mappings (and the PET SUV parameters) into the image set's mapping component.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class RealWorldValueMappingExtension : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override;
	/// "Real World Value Mapping"
	std::string name() const override;
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	/// False: not among a writer's options.
	bool showInWriterUI() const override;
};

} // namespace Vexaluma::Dicom
