#pragma once
// Carries the General Equipment module (manufacturer, model, station, software versions) between datasets
// and image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class GeneralEquipmentExtension : public ExtensionOf<GeneralEquipmentExtension, true>
{
public:
	static constexpr char const* extensionName = "General Equipment";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
