#pragma once
// Shared pieces of the RT structure tests: reading and writing datasets, volumes on a known grid, and
// RT-structure point clouds made from contour lists.
#include <Dicom/DicomError.h>
#include <Dicom/RTStructureDataComponent.h>

#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Vexaluma::Test {

/// Reads a file (with or without meta header) and returns its dataset; throws on failure.
std::unique_ptr<DcmDataset> readDataset(std::string const& path);
/// Writes a dataset as a Part 10 file in explicit little endian; throws on failure.
void writeDataset(DcmDataset& dataset, std::string const& path);

/// A volume whose voxel (i, j, k) centre lies at origin + (i, j, k) * spacing (axis-aligned, as a DICOM
/// series with identity orientation), filled with zeros of pixel type T.
std::unique_ptr<SharedImageSet> makeVolume(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
	Eigen::Vector3d const& origin, Data::Modality modality = Data::Modality::CT, bool label = false);

using Contours = std::vector<std::vector<Eigen::Vector3d>>;
/// A point cloud with one closed planar contour per list, laid out one after the other.
std::unique_ptr<PointCloud> makeStructure(std::string const& name, Contours const& contours,
	Dicom::RTStructureDataComponent::Contour::GeometricType type =
		Dicom::RTStructureDataComponent::Contour::CLOSED_PLANAR);

/// A recorder that keeps every record it receives.
struct ErrorCollector
{
	std::vector<Dicom::Error> errors;
	Dicom::ErrorRecorder recorder;
	ErrorCollector()
	{
		recorder.registerErrorHandler([this](Dicom::Error const& e) { errors.push_back(e); });
	}
};

/// The point clouds of a list, in order (null for other data).
std::vector<PointCloud*> clouds(OwningDataList const& list);

/// Dice coefficient of two equally sized 8-bit masks (non-zero is inside); 1 when both are empty.
double dice(unsigned char const* a, unsigned char const* b, std::size_t count, int valueA = -1, int valueB = -1);

} // namespace Vexaluma::Test
