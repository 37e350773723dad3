#pragma once
// RT structures (point clouds with an RTStructureDataComponent) burnt into label maps on the grid of a
// reference volume: one combined map that encodes overlaps, one map per structure, or one mesh per structure.
#include <VexalumaFramework/Algorithm/Algorithm.h>
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Data/DataList.h>
#include <VexalumaFramework/Data/Image.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace Vexaluma {

class PointCloud;
class SharedImage;
class SharedImageSet;

namespace Dicom {
class RTStructureDataComponent;
}

class RTStructureToLabelMap : public Algorithm
{
public:
	enum OutputType : std::int32_t
	{
		CombinedLabelMap = 0,
		SeparateLabelMaps = 1,
		MeshOutput = 2
	};

	/// Status of a run that was cancelled: no output is produced.
	static constexpr int statusCancelled = 8;

	RTStructureToLabelMap(std::vector<PointCloud*> const& structures, SharedImageSet const* referenceVolume);
	~RTStructureToLabelMap() override;

	/// True for a non-empty list whose point clouds (at least one) all carry an RTStructureDataComponent; the
	/// reference volume is the list's first volume, and may be missing.
	static bool createCompatible(DataList const& data, Algorithm** algorithm);

	void setReferenceVolume(SharedImageSet const* volume);
	SharedImageSet const* referenceVolume() const { return m_referenceVolume; }
	std::vector<PointCloud*> const& rtStructureSets() const { return m_structures; }

	void compute() override;
	OwningDataList takeOutput() override;

	/// Burns the closed planar contours of one structure into `labelMap` (the reference image's size) with
	/// the even-odd rule per slice: every slice that carries a contour is rewritten completely, other slices
	/// are not touched. `cancel` is asked before each contour; true ends the call without writing anything.
	static void convert(SharedImage const& reference, PointCloud const& structure,
		Dicom::RTStructureDataComponent const& component, TypedImage<unsigned char>& labelMap, int labelValue,
		std::function<bool()> cancel);

	Parameter<std::vector<int>> labelValues{"labelValues", {}, this};
	Parameter<OutputType> outputType{"outputType", CombinedLabelMap, this};

private:
	std::vector<PointCloud*> m_structures;
	SharedImageSet const* m_referenceVolume = nullptr;
	OwningDataList m_output;
};

} // namespace Vexaluma
