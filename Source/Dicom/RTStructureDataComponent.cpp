/*
 * Reads a contour's points out of its point cloud, writes the component's contours, colour, frame
 * and algorithm as nested properties and reads them back, and turns the two enums into their DICOM
 * terms. A contour holds only an index run into the cloud. It therefore stays valid only while the
 * cloud's points keep the layout it was made for.
 */
#include "Dicom/RTStructureDataComponent.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/PointCloud.h>

#include <fmt/format.h>

namespace Vexaluma::Dicom {

std::vector<Eigen::Vector3d> RTStructureDataComponent::Contour::extractPoints(PointCloud const& cloud) const
{
	auto const& points = cloud.points();
	std::uint64_t const n = points.size();
	// Example: a cloud of 10 points refuses startIndex 10. With startIndex 8, a length of 2 fits
	// and a length of 3 does not, since 3 > 10 - 8.
	if (startIndex >= n)
	{
		if (Log::isAccepted(Log::Level::Error, "DICOM"))
			Log::log(Log::Level::Error, "DICOM",
				fmt::format("The Contours startIndex ({}) is not a valid index for given PointCloud (size: {}). If the "
							"PointCloud changed, this DataComponent became invalid",
					startIndex, n),
				__FILE__, __LINE__);
		return {};
	}
	// Compared without forming startIndex + length: both come from stored properties and the sum can wrap.
	if (length > n - startIndex)
	{
		if (Log::isAccepted(Log::Level::Error, "DICOM"))
		{
			// Shown as the end index the run asks for; a sum past 2^64 is shown as the largest value.
			std::uint64_t const end = length > UINT64_MAX - startIndex ? UINT64_MAX : startIndex + length;
			Log::log(Log::Level::Error, "DICOM",
				fmt::format("The Contours endIndex ({}) is not a valid index for given PointCloud (size: {}). If the "
							"PointCloud changed, this DataComponent became invalid",
					end, n),
				__FILE__, __LINE__);
		}
		return {};
	}
	// The checks above bound the run by the cloud's size, so both ptrdiff_t casts take values no
	// larger than that size.
	auto const first = points.begin() + static_cast<std::ptrdiff_t>(startIndex);
	return std::vector<Eigen::Vector3d>(first, first + static_cast<std::ptrdiff_t>(length));
}

void RTStructureDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	// Each contour becomes a sub-block named by its index, "0", "1" and so on, holding its start,
	// length and type as integers.
	Properties* block = properties->addSubProperties("contours");
	for (std::size_t i = 0; i < contours.size(); ++i)
	{
		Properties* c = block->addSubProperties(std::to_string(i));
		c->setParam("startIndex", static_cast<unsigned long>(contours[i].startIndex));
		c->setParam("length", static_cast<unsigned long>(contours[i].length));
		c->setParam("type", static_cast<int>(contours[i].type));
	}
	properties->setParam("color", color);
	properties->setParam("referencedFrameOfReferenceUID", referencedFrameOfReferenceUID);
	properties->setParam("generationAlgorithm", static_cast<int>(generationAlgorithm));
}

void RTStructureDataComponent::configure(Properties const* properties)
{
	if (!properties)
		return;
	// The contours are cleared even when no block follows. With no "contours" block, the colour,
	// frame and algorithm keep their earlier values.
	contours.clear();
	Properties const* block = properties->subProperties("contours");
	if (!block)
		return;
	for (Properties const* c : block->subProperties())
	{
		unsigned long start = 0, length = 0;
		int type = 0;
		c->param("startIndex", start);
		c->param("length", length);
		c->param("type", type);
		// The stored type number is cast without a range check, so a value outside the four terms
		// is kept and geometricTypeText later gives empty text for it.
		contours.push_back({start, length, static_cast<Contour::GeometricType>(type)});
	}
	properties->param("color", color);
	properties->param("referencedFrameOfReferenceUID", referencedFrameOfReferenceUID);
	int algorithm = 0;
	// The algorithm changes only when the key is present, so a block without it keeps the current
	// value.
	if (properties->param("generationAlgorithm", algorithm))
		generationAlgorithm = algorithm;
}

bool RTStructureDataComponent::operator==(RTStructureDataComponent const& other) const
{
	return contours == other.contours && referencedFrameOfReferenceUID == other.referencedFrameOfReferenceUID &&
		color[0] == other.color[0] && color[1] == other.color[1] && color[2] == other.color[2] &&
		generationAlgorithm == other.generationAlgorithm;
}

// Matched on the raw number, so an out-of-range value kept by configure falls to the empty
// default.
std::string geometricTypeText(std::int32_t type)
{
	switch (type)
	{
		case RTStructureDataComponent::Contour::POINT:
			return "POINT";
		case RTStructureDataComponent::Contour::OPEN_PLANAR:
			return "OPEN_PLANAR";
		case RTStructureDataComponent::Contour::CLOSED_PLANAR:
			return "CLOSED_PLANAR";
		case RTStructureDataComponent::Contour::OPEN_NONPLANAR:
			return "OPEN_NONPLANAR";
		default:
			return {};
	}
}

std::string generationAlgorithmText(std::int32_t algorithm)
{
	switch (algorithm)
	{
		case RTStructureDataComponent::AUTOMATIC:
			return "AUTOMATIC";
		case RTStructureDataComponent::SEMIAUTOMATIC:
			return "SEMIAUTOMATIC";
		case RTStructureDataComponent::MANUAL:
			return "MANUAL";
		default:
			return {};
	}
}

} // namespace Vexaluma::Dicom
