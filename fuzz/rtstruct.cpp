// An RT Structure Set in memory through its importer (ROIs, their contours and colours into point clouds), and
// the clouds burnt into label maps of a small volume laid over the points that were read.
#include "FuzzSupport.h"

#include <Dicom/DicomUtils.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/RTStructureRegistration.h>

#include <Dicom/RTStructureToLabelMap.h>

#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int volumeColumns = 24, volumeRows = 24, volumeSlices = 12;
constexpr double minSpacing = 0.01, maxSpacing = 1000.0;

// A volume of a few thousand voxels whose extent covers the finite points of the clouds, so that contours
// land in it whatever their coordinates; null when no point is finite.
std::unique_ptr<Vexaluma::SharedImageSet> volumeOver(std::vector<Vexaluma::PointCloud*> const& clouds)
{
	Eigen::Vector3d low = Eigen::Vector3d::Constant(HUGE_VAL), high = Eigen::Vector3d::Constant(-HUGE_VAL);
	for (auto const* cloud : clouds)
		for (Eigen::Vector3d const& p : cloud->points())
			if (p.allFinite())
			{
				low = low.cwiseMin(p);
				high = high.cwiseMax(p);
			}
	if (!low.allFinite() || !high.allFinite())
		return nullptr;
	Eigen::Vector3d const dims(volumeColumns, volumeRows, volumeSlices);
	Eigen::Vector3d spacing = (high - low).cwiseQuotient(dims);
	for (int i = 0; i < 3; ++i)
		spacing[i] = std::clamp(spacing[i], minSpacing, maxSpacing);
	auto image = Vexaluma::TypedImage<short>::zeros(volumeColumns, volumeRows, volumeSlices, 1);
	image->setSpacing(spacing, true);
	auto set = std::make_unique<Vexaluma::SharedImageSet>(std::shared_ptr<Vexaluma::Image>(std::move(image)));
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix.block<3, 1>(0, 3) = -(low + high) / 2.0;
	set->setMatrix(matrix);
	return set;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	Vexaluma::Dicom::registerRTStructureTypes();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	std::shared_ptr<DcmDataset> const dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size);
	if (!dataset)
		return 0;
	Vexaluma::Dicom::RTStructureDatasetHandler handler;
	Vexaluma::Dicom::ErrorRecorder recorder;
	recorder.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	// Only what the reader would hand it: datasets of its SOP class.
	if (handler.selectDatasets({dataset}).first.empty())
		return 0;
	Vexaluma::OwningDataList clouds = handler.loadFromDataset(*dataset, &recorder, nullptr);
	std::vector<Vexaluma::PointCloud*> structures;
	for (int i = 0; i < clouds.size(); ++i)
		if (auto* cloud = dynamic_cast<Vexaluma::PointCloud*>(clouds[i]))
			structures.push_back(cloud);
	std::unique_ptr<Vexaluma::SharedImageSet> const volume = volumeOver(structures);
	if (!volume)
		return 0;
	Vexaluma::RTStructureToLabelMap rasterisation(structures, volume.get());
	rasterisation.outputType = (data[size - 1] & 1) ? Vexaluma::RTStructureToLabelMap::SeparateLabelMaps
													 : Vexaluma::RTStructureToLabelMap::CombinedLabelMap;
	rasterisation.compute();
	Vexaluma::OwningDataList const labelMaps = rasterisation.takeOutput();
	return 0;
}
