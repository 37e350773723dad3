#pragma once
// Datasets of the GE Signa Excite MR scanner that carry the private grouping value (0019,10D7): one volume
// per value, each image stamped with its Trigger Time.
#include "Dicom/DicomIOD.h"

#include <memory>
#include <string>

namespace Vexaluma::Dicom {

class DicomGeSignaExciteIOD : public VolumetricImageIOD
{
public:
	/// A new IOD when the dataset comes from that scanner model (Manufacturer's Model Name "signa excite" in
	/// any case) and carries the grouping value; null otherwise. Registered as a loader function.
	static std::unique_ptr<IOD> canLoad(DcmDataset& dataset, std::string const& sopClassUid);

	DicomGeSignaExciteIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~DicomGeSignaExciteIOD() override;

	/// One volume per distinct grouping value (ascending), each sorted by position. Throws value_error when a
	/// frame's value cannot be read or the frame does not come from such a dataset.
	FrameGroups sortAndGroupFrames(std::vector<FrameDescriptor> const& frames) const override;
	/// The multi-frame properties, and for slice 0 the image's time stamp from Trigger Time (in seconds).
	void loadFrameProperties(FrameDescriptor const& frame, SharedImageSet& set) override;

	Element<int> m_groupingValue;
	Element<double> m_triggerTime;
};

} // namespace Vexaluma::Dicom
