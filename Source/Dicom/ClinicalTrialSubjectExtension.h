#pragma once
// Carries the Clinical Trial Subject module between datasets and image sets.
#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

/// On load, the module of the set's first frame becomes the set's ClinicalTrialSubjectDataComponent, only
/// when the dataset holds some of its thirteen values. On save, the set's component goes into every dataset
/// of a writer that makes one per slice, and once into the dataset of an enhanced multi-frame writer.
class ClinicalTrialSubjectExtension : public ExtensionOf<ClinicalTrialSubjectExtension>
{
public:
	static constexpr char const* extensionName = "Clinical Trial Subject";

	std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const override;
	void save(FrameDescriptor const& frame, SharedImageSet const& set) const override;
};

} // namespace Vexaluma::Dicom
