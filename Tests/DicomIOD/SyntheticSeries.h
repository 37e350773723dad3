#pragma once
// Small in-memory series for geometry tests: one dataset and one volumetric IOD per frame, frames with poses
// built from row and column directions and a position, and the position also stored as Image Position
// (Patient) text, so that everything that reads the datasets sees the same geometry.
#include "Dicom/DicomIOD.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <Eigen/Geometry>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::Test {

struct SyntheticSeries
{
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	std::vector<std::unique_ptr<VolumetricImageIOD>> iods;
	std::vector<FrameDescriptor> frames;

	/// Adds a frame. The position text uses `decimals` digits after the point for every component; the pose
	/// holds the position as given.
	FrameDescriptor& add(Eigen::Vector3d const& position, Eigen::Vector3d const& row = Eigen::Vector3d::UnitX(),
		Eigen::Vector3d const& column = Eigen::Vector3d::UnitY(), int decimals = 4, double pixelSpacing = 0.5);
	/// Adds a frame whose Image Position (Patient) is `text`; the pose holds the values read back from it, or
	/// none when they cannot be read.
	FrameDescriptor& addWritten(std::string const& text, Eigen::Vector3d const& row = Eigen::Vector3d::UnitX(),
		Eigen::Vector3d const& column = Eigen::Vector3d::UnitY(), double pixelSpacing = 0.5);
	/// Adds frames along z at (10.125, 20.25, z) in the axial orientation.
	void addAxial(std::vector<double> const& zs);

	DcmDataset& dataset(std::size_t i) { return *datasets.at(i); }

	/// The z of every frame of every group, for comparing groupings.
	static std::vector<std::vector<double>> zOf(FrameGroups const& groups);
	/// The index in `frames` of every frame of every group (frames are matched by IOD).
	std::vector<std::vector<int>> indicesOf(FrameGroups const& groups) const;
};

} // namespace Vexaluma::Dicom::Test
