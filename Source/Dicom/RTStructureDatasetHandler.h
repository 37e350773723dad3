#pragma once
// RT Structure Set Storage datasets as point clouds: one cloud per ROI, its contours described by an
// RTStructureDataComponent, and the way back from such clouds to one RT Structure Set dataset.
#include "Dicom/DatasetHandler.h"
#include "Dicom/DicomError.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class PointCloud;
class Progress;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

class RTStructureDatasetHandler : public DatasetHandler
{
public:
	RTStructureDatasetHandler() = default;
	~RTStructureDatasetHandler() override;

	/// Takes the RT Structure Set Storage datasets.
	std::pair<DatasetList, DatasetList> selectDatasets(DatasetList const& datasets) const override;
	/// One point cloud per ROI, in ascending ROI Number, named after the ROI. ROIs that no ROI Contour item
	/// references come out as named clouds without points and without an RTStructureDataComponent.
	OwningDataList loadFromDataset(DcmDataset& dataset, ErrorRecorder* recorder, Progress* progress) const override;
	/// "RTStructure"
	std::string displayName() const override;
};

/// Writes RT-structure point clouds as one RT Structure Set Storage dataset: ROI i (from 0) per cloud, the
/// patient, study and series attributes of the first cloud. Always returns a dataset; problems go to
/// `recorder`. `progress` is not used.
std::unique_ptr<DcmDataset> exportRTStructToDataset(
	std::vector<PointCloud*> const& pointClouds, ErrorRecorder& recorder, Progress* progress);

} // namespace Vexaluma::Dicom
