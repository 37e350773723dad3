#pragma once
// Carries the General Equipment module (manufacturer, model, station, software versions) between datasets
// and image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class GeneralEquipmentExtension : public Extension
{
public:
	std::unique_ptr<Extension> clone() const override;
	/// "General Equipment"
	std::string name() const override;
	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
