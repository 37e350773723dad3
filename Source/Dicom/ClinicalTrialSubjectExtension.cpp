/*
 * Moves the set's ClinicalTrialSubjectDataComponent between DICOM datasets and a SharedImageSet:
 * load reads it from the first frame's dataset only, and save writes it into the datasets of
 * frames.
 */
#include "Dicom/ClinicalTrialSubjectExtension.h"

#include "Dicom/ClinicalTrialSubjectDataComponent.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Enhanced.h"

#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<Data>> ClinicalTrialSubjectExtension::load(
	FrameDescriptor const& frame, SharedImageSet& set) const
{
	if (frame.imageIndex != 0 || frame.sliceIndex != 0 || !frame.iod)
		return {};
	auto component = std::make_unique<ClinicalTrialSubjectDataComponent>();
	component->loadFromDicom(frame.iod->dataset());
	// A component equal to a default-constructed one held none of the module's values, so nothing
	// is added.
	if (*component != ClinicalTrialSubjectDataComponent())
		set.components().add(std::move(component));
	// The result goes into the set's components, never into the returned list.
	return {};
}

void ClinicalTrialSubjectExtension::save(FrameDescriptor const& frame, SharedImageSet const& set) const
{
	if (!frame.iod)
		return;
	bool const first = frame.imageIndex == 0 && frame.sliceIndex == 0;
	// For an enhanced multi-frame IOD only the first frame writes; every frame of other IODs gets
	// the component.
	if (!first && dynamic_cast<EnhancedMultiFrameImageIOD const*>(frame.iod))
		return;
	if (ClinicalTrialSubjectDataComponent const* component = set.components().get<ClinicalTrialSubjectDataComponent>())
		component->saveToDicom(frame.iod->dataset());
}

} // namespace Vexaluma::Dicom
