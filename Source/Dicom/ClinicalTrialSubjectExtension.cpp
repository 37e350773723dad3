#include "Dicom/ClinicalTrialSubjectExtension.h"

#include <VexalumaFramework/Data/Data.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> ClinicalTrialSubjectExtension::load(FrameDescriptor const&, SharedImageSet&) const
{
	return {};
}

void ClinicalTrialSubjectExtension::save(FrameDescriptor const&, SharedImageSet const&) const
{
}

} // namespace Vexaluma::Dicom
