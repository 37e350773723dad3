/*
 * Helpers shared by the RT structure tests: reading and writing datasets through dcmtk's
 * DcmFileFormat, zero-filled volumes on a known grid, structure clouds built from contour lists,
 * picking the point clouds out of a loaded list, and a Dice score for comparing masks. Read and
 * write failures throw std::runtime_error carrying dcmtk's condition text.
 */
#include "RTTestSupport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <stdexcept>

namespace Vexaluma::Test {

std::unique_ptr<DcmDataset> readDataset(std::string const& path)
{
	DcmFileFormat file;
	OFCondition const condition = file.loadFile(path.c_str());
	if (condition.bad())
		throw std::runtime_error("cannot read " + path + ": " + condition.text());
	// The dataset is detached from the file object, so it outlives the local DcmFileFormat and the
	// caller owns it.
	return std::unique_ptr<DcmDataset>(file.getAndRemoveDataset());
}

void writeDataset(DcmDataset& dataset, std::string const& path)
{
	DcmFileFormat file(&dataset);
	OFCondition const condition = file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
	if (condition.bad())
		throw std::runtime_error("cannot write " + path + ": " + condition.text());
}

std::unique_ptr<SharedImageSet> makeVolume(Eigen::Vector3i const& size, Eigen::Vector3d const& spacing,
	Eigen::Vector3d const& origin, Data::Modality modality, bool label)
{
	std::shared_ptr<Image> image;
	if (label)
		image = TypedImage<unsigned char>::zeros(size.x(), size.y(), size.z(), 1);
	else
		image = TypedImage<short>::zeros(size.x(), size.y(), size.z(), 1);
	auto* mem = static_cast<MemImage*>(image.get());
	mem->setSpacing(spacing, true);
	auto set = std::make_unique<SharedImageSet>(image);
	// Image coordinates are centred on the grid: world = centre + image, with the grid centre at
	// origin + (size - 1) / 2 * spacing.
	Eigen::Vector3d const centre =
		origin + ((size.cast<double>() - Eigen::Vector3d::Ones()) / 2.0).cwiseProduct(spacing);
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix.block<3, 1>(0, 3) = -centre;
	set->setMatrix(matrix);
	set->setModality(modality);
	return set;
}

std::unique_ptr<PointCloud> makeStructure(
	std::string const& name, Contours const& contours, Dicom::RTStructureDataComponent::Contour::GeometricType type)
{
	auto cloud = std::make_unique<PointCloud>(0, 0, name);
	auto& component = cloud->components().getOrCreate<Dicom::RTStructureDataComponent>();
	std::vector<Eigen::Vector3d> points;
	for (auto const& contour : contours)
	{
		// Each run starts at the number of points gathered so far. Contours of 4 and 3 points give
		// runs (0, 4) and (4, 3).
		component.contours.push_back({points.size(), contour.size(), type});
		points.insert(points.end(), contour.begin(), contour.end());
	}
	cloud->setPoints(points);
	return cloud;
}

std::vector<PointCloud*> clouds(OwningDataList const& list)
{
	std::vector<PointCloud*> out;
	for (int i = 0; i < list.size(); ++i)
		out.push_back(dynamic_cast<PointCloud*>(list[i]));
	return out;
}

double dice(unsigned char const* a, unsigned char const* b, std::size_t count, int valueA, int valueB)
{
	std::size_t both = 0, inA = 0, inB = 0;
	for (std::size_t i = 0; i < count; ++i)
	{
		// A negative value means any non-zero voxel counts as inside; otherwise only voxels equal
		// to that label count.
		bool const x = valueA < 0 ? a[i] != 0 : a[i] == valueA;
		bool const y = valueB < 0 ? b[i] != 0 : b[i] == valueB;
		both += x && y;
		inA += x;
		inB += y;
	}
	// Two empty masks score 1 rather than dividing 0 by 0. For example, 3 voxels in a, 1 in b and
	// 1 shared give 2 × 1 / 4 = 0.5.
	return inA + inB == 0 ? 1.0 : 2.0 * double(both) / double(inA + inB);
}

} // namespace Vexaluma::Test
