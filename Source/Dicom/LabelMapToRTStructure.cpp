/*
 * Turns each non-zero value of an 8-bit label map into one point cloud with an
 * RTStructureDataComponent, whose closed planar contours index into the cloud's points. compute
 * masks one value in one slice at a time, pads the mask with background and passes it to
 * MarchingSquares::run, then maps outline points from pixel to world coordinates. run stores
 * per-cell segments in a map keyed by cell index and links neighbours while scanning. It then
 * takes the first remaining segment and walks both directions with tracePath and getNeighbor.
 * tracePath erases what it visits, so the loop ends when the map is empty.
 */
#include "Dicom/LabelMapToRTStructure.h"

#include "Dicom/RTStructureDataComponent.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace Vexaluma {

// Indexed by the four-bit cell case built in run; for the saddle cases 5 and 10, run picks the
// segments from the cell's centre value instead.
const std::array<std::array<int, 2>, 16> MarchingSquares::edgeTable = {{
	{-1, -1},
	{0, 3},
	{0, 1},
	{1, 3},
	{1, 2},
	{-1, -1},
	{0, 2},
	{2, 3},
	{2, 3},
	{0, 2},
	{-1, -1},
	{1, 2},
	{1, 3},
	{0, 1},
	{0, 3},
	{-1, -1},
}};

namespace {

/// The cell across edge `edge` of cell `cell`, in a grid of `cellsPerRow` cells per row.
int cellAcross(int cell, int edge, int cellsPerRow)
{
	// Edge k runs from corner k to corner k+1 of the cell, so 0 is the row above, 1 the right, 2
	// the row below and 3 the left. Example with 4 cells per row: edge 2 of cell 6 leads to cell
	// 10.
	switch (edge)
	{
		case 0:
			return cell - cellsPerRow;
		case 1:
			return cell + 1;
		case 2:
			return cell + cellsPerRow;
		default:
			return cell - 1;
	}
}

int indexOfEdge(MarchingSquares::EdgeSegment const& s, int edge)
{
	// Gives the end of the segment that lies on `edge`, an index into both points and edges, or -1
	// when the segment does not touch that edge.
	return s.edges[0] == edge ? 0 : s.edges[1] == edge ? 1 : -1;
}

} // namespace

template <class T>
void MarchingSquares::run(T* data, int width, int height, double isoValue,
	std::vector<std::vector<Eigen::Vector2d>>& contours, Eigen::Vector2d const& origin, Eigen::Vector2d const& spacing)
{
	// Fewer than two rows or columns form no cell.
	if (height < 2 || width < 2)
		return;
	int const cellsPerRow = width - 1;
	SegmentMap segments;
	auto valueAt = [&](int x, int y) {
		return static_cast<double>(
			data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]);
	};
	for (int y = 0; y + 1 < height; ++y)
	{
		for (int x = 0; x + 1 < width; ++x)
		{
			double const c[4] = {valueAt(x, y), valueAt(x + 1, y), valueAt(x + 1, y + 1), valueAt(x, y + 1)};
			Eigen::Vector2d const pos[4] = {{double(x), double(y)}, {double(x + 1), double(y)},
				{double(x + 1), double(y + 1)}, {double(x), double(y + 1)}};
			// Bit k is set when corner k is above the iso value; 0 and 15 put the whole cell on
			// one side, so no segment crosses it.
			int cellCase = 0;
			for (int k = 0; k < 4; ++k)
				if (c[k] > isoValue)
					cellCase |= 1 << k;
			if (cellCase == 0 || cellCase == 15)
				continue;
			int const cell = y * cellsPerRow + x;
			auto pointOn = [&](int edge) {
				int const a = edge, b = (edge + 1) % 4;
				// Only edges with one corner on each side are interpolated, so c[b] differs from
				// c[a]. Example: c[a] = 0, c[b] = 1 and isoValue 0.5 give t = 0.5, the edge
				// midpoint.
				double const t = (isoValue - c[a]) / (c[b] - c[a]);
				Eigen::Vector2d const p = (1.0 - t) * pos[a] + t * pos[b];
				return Eigen::Vector2d(p.x() * spacing.x() + origin.x(), p.y() * spacing.y() + origin.y());
			};
			auto make = [&](int e0, int e1) {
				EdgeSegment s;
				s.cellIndex = cell;
				s.edges = {static_cast<std::uint8_t>(e0), static_cast<std::uint8_t>(e1)};
				s.points = {pointOn(e0), pointOn(e1)};
				return s;
			};
			std::vector<EdgeSegment> made;
			// The mean of the four corners decides the saddle. For mask values 1, 0, 1, 0 the
			// centre is 0.5, which is not above 0.5, so case 5 takes the segments 0-3 and 1-2. The
			// two diagonal inside corners thus stay separate outlines.
			if (cellCase == 5 || cellCase == 10)
			{
				double const centre = 0.25 * (c[0] + c[1] + c[2] + c[3]);
				bool const joined = (cellCase == 5 && isoValue < centre) || (cellCase == 10 && isoValue >= centre);
				if (joined)
				{
					made.push_back(make(0, 1));
					made.push_back(make(2, 3));
				}
				else
				{
					made.push_back(make(0, 3));
					made.push_back(make(1, 2));
				}
			}
			else
			{
				made.push_back(make(edgeTable[static_cast<std::size_t>(cellCase)][0],
					edgeTable[static_cast<std::size_t>(cellCase)][1]));
			}
			// Link each segment with the already visited cells across its edges (left, above); the cells to
			// the right and below link back when they are visited.
			for (EdgeSegment& s : made)
			{
				// Only the left and upper cells were visited before in this row-major scan. The x
				// and y tests keep the first column from linking to the previous row's last cell,
				// and the first row from reaching a negative index.
				for (int edge : {3, 0})
				{
					if (indexOfEdge(s, edge) < 0 || (edge == 3 && x == 0) || (edge == 0 && y == 0))
						continue;
					int const other = cellAcross(cell, edge, cellsPerRow);
					auto found = segments.find(other);
					if (found == segments.end())
						continue;
					// Across edge 3 the neighbour touches with its edge 1, and across edge 0 with
					// its edge 2.
					int const shared = (edge + 2) % 4;
					for (EdgeSegment& t : found->second)
					{
						if (indexOfEdge(t, shared) >= 0)
						{
							// Both sides record the link, so a walk can cross the edge in either
							// direction.
							t.neighborCells.push_back(cell);
							t.neighborEdges.push_back(static_cast<std::uint8_t>(shared));
							s.neighborCells.push_back(other);
							s.neighborEdges.push_back(static_cast<std::uint8_t>(edge));
							break;
						}
					}
				}
				segments[cell].push_back(std::move(s));
			}
		}
	}

	while (!segments.empty())
	{
		// A copy, since tracePath erases the start from the map. For a closed outline the first
		// walk uses up every linked segment and no neighbour is left. For an open one, getNeighbor
		// then finds the start's other direction.
		EdgeSegment const start = segments.begin()->second.front();
		std::vector<Eigen::Vector2d> first;
		tracePath(start, segments, first, width, height);
		EdgeSegment neighbor;
		int ownEnd = 0, neighborEnd = 0;
		std::vector<Eigen::Vector2d> contour;
		if (getNeighbor(start, neighbor, ownEnd, neighborEnd, segments, width, height))
		{
			std::vector<Eigen::Vector2d> second;
			tracePath(neighbor, segments, second, width, height);
			// The second walk starts where the first one did; keep that point once.
			if (!second.empty() && !first.empty() && (second.front() - first.front()).norm() > 1e-6 &&
				(second.back() - first.front()).norm() <= 1e-6)
				std::reverse(second.begin(), second.end());
			if (!second.empty())
				second.erase(second.begin());
			// The second walk is reversed and placed in front, so the contour runs from its far
			// end through the start to the end of the first walk.
			contour.assign(second.rbegin(), second.rend());
		}
		contour.insert(contour.end(), first.begin(), first.end());
		contours.push_back(std::move(contour));
	}
}

// The explicit instantiation for the 8-bit masks that compute passes; the header declares it
// extern.
template void MarchingSquares::run<unsigned char>(unsigned char*, int, int, double,
	std::vector<std::vector<Eigen::Vector2d>>&, Eigen::Vector2d const&, Eigen::Vector2d const&);

void MarchingSquares::tracePath(
	EdgeSegment const& start, SegmentMap& segments, std::vector<Eigen::Vector2d>& path, int width, int height)
{
	EdgeSegment current = start;
	bool firstStep = true;
	int previousNeighborEnd = 0;
	while (true)
	{
		auto cell = segments.find(current.cellIndex);
		if (cell != segments.end())
		{
			auto& list = cell->second;
			// A segment is matched by its edge pair, and no two segments of one cell share one, so
			// a saddle cell keeps its other segment for a later contour.
			list.erase(std::remove_if(
						   list.begin(), list.end(), [&](EdgeSegment const& s) { return s.edges == current.edges; }),
				list.end());
			if (list.empty())
				segments.erase(cell);
		}
		EdgeSegment next;
		int ownEnd = 0, neighborEnd = 0;
		if (getNeighbor(current, next, ownEnd, neighborEnd, segments, width, height))
		{
			// The first step also adds the far end, so the path opens with both points of the
			// start segment. Each later segment adds only the end that meets the next one, because
			// its other end lies on the point already added for the previous segment.
			if (firstStep)
				path.push_back(current.points[static_cast<std::size_t>(1 - ownEnd)]);
			path.push_back(current.points[static_cast<std::size_t>(ownEnd)]);
			previousNeighborEnd = neighborEnd;
			current = std::move(next);
			firstStep = false;
			continue;
		}
		// A segment with no neighbour left yields just its two points.
		if (firstStep)
		{
			path.push_back(current.points[0]);
			path.push_back(current.points[1]);
		}
		else
		{
			// The last segment adds the end opposite the one that met the previous segment.
			path.push_back(current.points[static_cast<std::size_t>(1 - previousNeighborEnd)]);
		}
		return;
	}
}

bool MarchingSquares::getNeighbor(EdgeSegment const& segment, EdgeSegment& neighbor, int& ownEnd, int& neighborEnd,
	SegmentMap const& segments, int, int)
{
	// A saddle cell holds two segments on opposite sides: only the one on the shared edge continues this
	// one, and a cell whose remaining segment is on the other side is passed over. Otherwise the walk would
	// jump to the outline of another region.
	for (std::size_t i = 0; i < segment.neighborCells.size(); ++i)
	{
		auto found = segments.find(segment.neighborCells[i]);
		if (found == segments.end())
			continue;
		int const own = segment.neighborEdges[i];
		// The candidate must lie on the same cell border seen from its own side: own edge 0 pairs
		// with 2, and 1 with 3.
		int const shared = (own + 2) % 4;
		for (EdgeSegment const& candidate : found->second)
		{
			int const end = indexOfEdge(candidate, shared);
			if (end < 0)
				continue;
			neighbor = candidate;
			ownEnd = indexOfEdge(segment, own);
			neighborEnd = end;
			return true;
		}
	}
	return false;
}

LabelMapToRTStructure::LabelMapToRTStructure(SharedImageSet const* labelMap)
	: m_labelMap(labelMap)
{}

LabelMapToRTStructure::~LabelMapToRTStructure() = default;

bool LabelMapToRTStructure::createCompatible(DataList const& data, Algorithm** algorithm)
{
	if (data.size() != 1)
		return false;
	SharedImageSet* labelMap = data.getImage(Data::Kind::Unknown, Data::Modality::Label);
	if (!labelMap)
		return false;
	// A null `algorithm` only tests compatibility.
	if (algorithm)
		*algorithm = new LabelMapToRTStructure(labelMap);
	return true;
}

// The clouds are moved out and the list cleared, so a second call without compute returns an empty
// list.
OwningDataList LabelMapToRTStructure::takeOutput()
{
	std::vector<std::unique_ptr<Data>> out;
	for (auto& cloud : m_output)
		out.push_back(std::move(cloud));
	m_output.clear();
	return OwningDataList(std::move(out));
}

void LabelMapToRTStructure::compute()
{
	// Stays -1 while running; each rejected input below sets 2, and success sets 0.
	m_status = -1;
	char const* const channel = "LabelMapToRTStructure";
	if (!m_labelMap || m_labelMap->modality() != Data::Modality::Label)
	{
		m_status = 2;
		VEXALUMA_LOG(Log::Level::Error, channel, "This algorithm only works with labelmaps");
		return;
	}
	auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(m_labelMap->mem(-1));
	SharedImage const* shared = m_labelMap->get(-1);
	if (!image || !shared)
	{
		m_status = 2;
		VEXALUMA_LOG(Log::Level::Error, channel, "Labelmap must be 8-bit");
		return;
	}
	auto const* labels = m_labelMap->components().get<LabelDataComponent>();
	if (labels && labels->overlapEncoder())
	{
		m_status = 2;
		VEXALUMA_LOG(Log::Level::Error, channel, "Labelmaps with overlapEncoder are currently not supported");
		return;
	}
	if (image->channels() != 1)
	{
		// The outlines are traced per slice of one channel; the values of a second channel would be read as
		// pixels of the next rows.
		m_status = 2;
		VEXALUMA_LOG(Log::Level::Error, channel, "Labelmap must have one channel");
		return;
	}

	int const width = image->width(), height = image->height(), slices = image->slices();
	unsigned char const* pixels = image->pointer();
	std::size_t const count = static_cast<std::size_t>(image->numElements());
	std::unordered_set<int> present;
	// Collects every distinct pixel value of all slices, sorted so that the clouds come out in
	// ascending label order; 0 is skipped below as background.
	for (std::size_t i = 0; i < count; ++i)
		present.insert(pixels[i]);
	std::vector<int> values(present.begin(), present.end());
	std::sort(values.begin(), values.end());

	auto const* info = m_labelMap->components().get<ImageInfoDataComponent>();
	// The mask gets a border of background, so that every outline closes, also where a label touches the
	// image border; grid point (x, y) of the padded mask is pixel (x - 1, y - 1).
	int const paddedWidth = width + 2, paddedHeight = height + 2;
	// Allocated once and reused for every value and slice. Only interior cells are written, so the
	// zero-initialized border stays background.
	std::vector<unsigned char> mask(static_cast<std::size_t>(paddedWidth) * static_cast<std::size_t>(paddedHeight));
	std::size_t const sliceSize = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
	for (int value : values)
	{
		if (value == 0)
			continue;
		auto cloud = std::make_unique<PointCloud>(0, 0, "");
		if (info)
			cloud->components().add(info->clone());
		auto& component = cloud->components().getOrCreate<Dicom::RTStructureDataComponent>();
		// A label without configuration gets a zero colour.
		auto const config = labels ? labels->labelConfig(value) : std::nullopt;
		Eigen::Vector4d const color = config ? config->color : Eigen::Vector4d::Zero();
		component.color = color.head<3>();
		// The ROI is defined in the frame of reference of the label map's image.
		component.referencedFrameOfReferenceUID = info ? info->frameOfReferenceUID : std::string();

		std::vector<Eigen::Vector3d> points;
		for (int z = 0; z < slices; ++z)
		{
			// Slice z starts after z slices of width * height values; this holds because the map
			// has one channel.
			unsigned char const* slice = pixels + sliceSize * static_cast<std::size_t>(z);
			bool any = false;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					bool const inside = slice[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
											static_cast<std::size_t>(x)] == value;
					mask[static_cast<std::size_t>(y + 1) * static_cast<std::size_t>(paddedWidth) +
						static_cast<std::size_t>(x + 1)] = inside ? 1 : 0;
					any = any || inside;
				}
			if (!any)
				continue;
			std::vector<std::vector<Eigen::Vector2d>> outlines;
			// Iso value 0.5 separates mask 0 from 1, and origin (-1, -1) with unit spacing undoes
			// the padding. Outlines pass half-way between pixel centres: a single pixel at (3, 4)
			// gives the diamond (2.5, 4), (3, 3.5), (3.5, 4), (3, 4.5).
			MarchingSquares().run<unsigned char>(mask.data(), paddedWidth, paddedHeight, 0.5, outlines,
				Eigen::Vector2d(-1.0, -1.0), Eigen::Vector2d(1.0, 1.0));
			for (auto& outline : outlines)
			{
				// A closed planar contour connects its last point to its first: the repeated point goes.
				if (outline.size() > 1 && (outline.front() - outline.back()).norm() <= 1e-6)
					outline.pop_back();
				if (outline.empty())
					continue;
				// Stores the offset of the contour's first point in the cloud and its point count;
				// the offset is taken before the points are appended.
				component.contours.push_back(
					{points.size(), outline.size(), Dicom::RTStructureDataComponent::Contour::CLOSED_PLANAR});
				for (auto const& p : outline)
					points.push_back(shared->pixelToWorld(Eigen::Vector3d(p.x(), p.y(), double(z))));
			}
		}
		cloud->setPoints(std::move(points));
		m_output.push_back(std::move(cloud));
	}
	m_status = 0;
}

} // namespace Vexaluma
