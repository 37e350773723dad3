#pragma once
// Carries the overlay planes (60xx groups) of the datasets into the loaded image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class OverlayExtension : public ExtensionOf<OverlayExtension>
{
public:
	static constexpr char const* extensionName = "DICOM Overlays";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
	/// False: not among a writer's options.
	bool showInWriterUI() const override;
};

} // namespace Vexaluma::Dicom
