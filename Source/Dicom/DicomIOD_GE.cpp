/*
 * Recognises datasets from one GE scanner model, by its model name and a private grouping value,
 * and loads them as volumetric images. Frames are split into volumes by that grouping value, and
 * each volume is then ordered by position. Trigger Time becomes the timestamp of each image of the
 * set. canLoad must accept a dataset before the constructor reads the two mandatory elements.
 */
#include "Dicom/DicomIOD_GE.h"

#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <map>

namespace Vexaluma::Dicom {

namespace {

// The grouping value is private: the dictionary knows it only under its creator, so its VR is given here.
DcmTag groupingValueTag()
{
	return DcmTag(0x0019, 0x10d7, EVR_SS);
}

} // namespace

std::unique_ptr<IOD> DicomGeSignaExciteIOD::canLoad(DcmDataset& dataset, std::string const& sopClassUid)
{
	Element<std::string> const model(dataset, DCM_ManufacturerModelName, ElementBase::Optional, false);
	// The name is compared case-insensitively, and a missing model name rejects the dataset.
	if (!model.isValid() || String::toLowerCopy(model.value()) != "signa excite")
		return nullptr;
	if (!Element<int>(dataset, groupingValueTag(), ElementBase::Optional, false).isValid())
		return nullptr;
	return std::make_unique<DicomGeSignaExciteIOD>(dataset, sopClassUid);
}

DicomGeSignaExciteIOD::DicomGeSignaExciteIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: VolumetricImageIOD(dataset, sopClassUid)
	, m_groupingValue(*this, groupingValueTag(), ElementBase::Mandatory, false)
	, m_triggerTime(*this, DCM_TriggerTime, ElementBase::Mandatory, false)
{}

DicomGeSignaExciteIOD::~DicomGeSignaExciteIOD() = default;

FrameGroups DicomGeSignaExciteIOD::sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const
{
	// Keys come out ascending, and frames with equal values keep their input order, so groups are
	// ordered by grouping value.
	std::multimap<int, FrameDescriptor const*> byValue;
	for (FrameDescriptor const& frame : frames)
	{
		auto const* iod = dynamic_cast<DicomGeSignaExciteIOD const*>(frame.iod);
		if (!iod)
			throw value_error(groupingValueTag(), "frame does not come from a dataset of this scanner model");
		byValue.emplace(iod->m_groupingValue.value(), &frame);
	}

	FrameGroups groups;
	bool first = true;
	int previous = 0;
	for (auto const& [value, frame] : byValue)
	{
		// The first flag is needed because a real value of 0 would otherwise match the initial
		// previous; values 2, 2, 5 give groups {2, 2} and {5}.
		if (first || value != previous)
			groups.emplace_back();
		groups.back().push_back(*frame);
		previous = value;
		first = false;
	}
	for (auto& group : groups)
		VolumeReconstruction::sortFramesByPosition(group);
	return groups;
}

void DicomGeSignaExciteIOD::loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set)
{
	MultiFrameImageIOD::loadFrameProperties(frame, set);
	// Trigger Time is stored in milliseconds; the set keeps time stamps in seconds.
	if (frame.sliceIndex == 0 && frame.imageIndex >= 0 && m_triggerTime.isValid())
		set.setTimestamp(frame.imageIndex, m_triggerTime.value() / 1000.0);
}

} // namespace Vexaluma::Dicom
