/*
 * Builds an in-memory test series one frame at a time. `add` formats a position as Image Position
 * (Patient) text and delegates to `addWritten`. `addWritten` reads that text back from a new
 * dataset to build the frame's pose, then appends the dataset, the volumetric IOD and the frame to
 * three parallel vectors. `zOf` and `indicesOf` turn grouped frames back into z values or indices
 * into `frames`.
 */
#include "SyntheticSeries.h"

#include "Dicom/DicomModule.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>

namespace Vexaluma::Dicom::Test {

FrameDescriptor& SyntheticSeries::add(Eigen::Vector3d const& position, Eigen::Vector3d const& row,
	Eigen::Vector3d const& column, int decimals, double pixelSpacing)
{
	std::string const text = fmt::format(
		"{:.{}f}\\{:.{}f}\\{:.{}f}", position.x(), decimals, position.y(), decimals, position.z(), decimals);
	FrameDescriptor& frame = addWritten(text, row, column, pixelSpacing);
	// The pose keeps the exact position while the dataset keeps the rounded text, e.g. 1.23456
	// with 4 decimals is written as "1.2346".
	frame.pose.block<3, 1>(0, 3) = position;
	return frame;
}

FrameDescriptor& SyntheticSeries::addWritten(
	std::string const& text, Eigen::Vector3d const& row, Eigen::Vector3d const& column, double pixelSpacing)
{
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_ImagePositionPatient, text.c_str());
	Element<std::vector<double>> const written(*dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Optional);
	// A position the reader refuses leaves the frame without a pose, at the origin, as the image plane does.
	std::vector<double> values = written.value(std::vector<double>{});
	// Any count other than three values, such as "10.125\20.25", leaves the frame without a pose.
	bool const valid = values.size() == 3;
	if (!valid)
		values = {0.0, 0.0, 0.0};
	Eigen::Vector3d const position(values.at(0), values.at(1), values.at(2));
	auto iod = std::make_unique<VolumetricImageIOD>(*dataset, "1.2.840.10008.5.1.4.1.1.4");

	FrameDescriptor frame;
	frame.iod = iod.get();
	frame.imageDescriptor = ImageDescriptor(PixelType::Int16, 4, 4, 1, 1);
	frame.imageDescriptor.setSpacing(Eigen::Vector3d(pixelSpacing, pixelSpacing, 1.0), true);
	frame.pose.block<3, 1>(0, 0) = row.normalized();
	frame.pose.block<3, 1>(0, 1) = column.normalized();
	// The third column is the slice normal; the default row X and column Y give +Z.
	frame.pose.block<3, 1>(0, 2) = row.normalized().cross(column.normalized());
	frame.pose.block<3, 1>(0, 3) = position;
	frame.hasPose = valid;
	// A unit of -1 in every component marks a frame whose position could not be read.
	frame.positionUnit = valid ? Utils::positionUnits(written) : Eigen::Vector3d::Constant(-1.0);

	datasets.push_back(std::move(dataset));
	iods.push_back(std::move(iod));
	frames.push_back(frame);
	// A later push_back may reallocate `frames`, so use this reference before adding the next
	// frame.
	return frames.back();
}

void SyntheticSeries::addAxial(std::vector<double> const& zs)
{
	for (double z : zs)
		add(Eigen::Vector3d(10.125, 20.25, z));
}

std::vector<std::vector<double>> SyntheticSeries::zOf(FrameGroups const& groups)
{
	std::vector<std::vector<double>> result;
	for (auto const& group : groups)
	{
		result.emplace_back();
		for (auto const& frame : group)
			result.back().push_back(frame.pose(2, 3));
	}
	return result;
}

std::vector<std::vector<int>> SyntheticSeries::indicesOf(FrameGroups const& groups) const
{
	std::vector<std::vector<int>> result;
	for (auto const& group : groups)
	{
		result.emplace_back();
		for (auto const& frame : group)
		{
			int index = -1;
			for (std::size_t i = 0; i < frames.size(); ++i)
				if (frames[i].iod == frame.iod && frames[i].frameIndex == frame.frameIndex)
					index = static_cast<int>(i);
			result.back().push_back(index);
		}
	}
	return result;
}

} // namespace Vexaluma::Dicom::Test
