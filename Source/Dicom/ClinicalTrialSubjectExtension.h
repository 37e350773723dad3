#pragma once
// Carries the Clinical Trial Subject module between datasets and image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

class ClinicalTrialSubjectExtension : public ExtensionOf<ClinicalTrialSubjectExtension>
{
public:
	static constexpr char const* extensionName = "Clinical Trial Subject";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
