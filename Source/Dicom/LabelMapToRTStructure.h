#pragma once
// Label maps to RT structures: the outline of every label, slice by slice, as closed planar contours of one
// point cloud per label value.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Data/DataList.h>

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Vexaluma {

class PointCloud;
class SharedImageSet;

/// Iso-contours of one 2D grid of 8-bit values as polylines. Closed contours end with their first point
/// again; contours that reach the grid border are open.
class MarchingSquares
{
public:
	/// One line segment inside one cell: from edge edges[0] (point points[0]) to edge edges[1].
	struct EdgeSegment
	{
		int cellIndex = 0;
		/// Cells across the segment's edges, in registration order, with the own edge each one lies across.
		std::vector<int> neighborCells;
		std::vector<std::uint8_t> neighborEdges;
		std::array<std::uint8_t, 2> edges{};
		std::array<Eigen::Vector2d, 2> points;
	};
	using SegmentMap = std::map<int, std::vector<EdgeSegment>>;

	/// Appends one point list per contour to `contours`. Grid point (x, y) is placed at origin + (x, y) * spacing;
	/// a value counts as inside when it is greater than isoValue. `data` holds width * height values, row by row.
	template <class T>
	void run(T* data, int width, int height, double isoValue, std::vector<std::vector<Eigen::Vector2d>>& contours,
		Eigen::Vector2d const& origin, Eigen::Vector2d const& spacing);

	/// Follows segments from `start`, appending their points and removing every visited segment from the map.
	void tracePath(EdgeSegment const& start, SegmentMap& segments, std::vector<Eigen::Vector2d>& path, int, int);
	/// The segment of a neighbouring cell that continues `segment` across a shared edge, and which end of each
	/// touches the other (0 for points[0]); false when no neighbour is left in the map.
	bool getNeighbor(EdgeSegment const& segment, EdgeSegment& neighbor, int& ownEnd, int& neighborEnd,
		SegmentMap const& segments, int, int);

	static const std::array<std::array<int, 2>, 16> edgeTable;
};

extern template void MarchingSquares::run<unsigned char>(unsigned char*, int, int, double,
	std::vector<std::vector<Eigen::Vector2d>>&, Eigen::Vector2d const&, Eigen::Vector2d const&);

class LabelMapToRTStructure : public Algorithm
{
public:
	explicit LabelMapToRTStructure(SharedImageSet const* labelMap);
	~LabelMapToRTStructure() override;

	/// True for a list of exactly one element that is a label map.
	static bool createCompatible(DataList const& data, Algorithm** algorithm);

	void compute() override;
	OwningDataList takeOutput() override;

private:
	SharedImageSet const* m_labelMap;
	std::vector<std::unique_ptr<PointCloud>> m_output;
};

} // namespace Vexaluma
