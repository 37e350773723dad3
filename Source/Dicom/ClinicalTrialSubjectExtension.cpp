#include "Dicom/ClinicalTrialSubjectExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::unique_ptr<Extension> ClinicalTrialSubjectExtension::clone() const
{
	// A copy keeps the on/off switch (recorder handlers stay with the original's drivers).
	return std::make_unique<ClinicalTrialSubjectExtension>(*this);
}

std::string ClinicalTrialSubjectExtension::name() const
{
	return "Clinical Trial Subject";
}

std::vector<std::unique_ptr<Data>> ClinicalTrialSubjectExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	// Carrying the Clinical Trial Subject module is not built yet: nothing is read.
	return {};
}

void ClinicalTrialSubjectExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
	// Carrying the Clinical Trial Subject module is not built yet: nothing is written.
}

} // namespace Vexaluma::Dicom
