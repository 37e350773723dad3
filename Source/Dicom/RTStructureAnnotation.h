#pragma once
// Draws one RT-structure point cloud: its contours in slice views (only those in the displayed plane) and
// its surface mesh in slice and volume views.
#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/GL/GlObject.h>

namespace Vexaluma {

class PointCloud;

class RTStructureAnnotation : public GlObject
{
public:
	/// The cloud is not owned and must outlive the annotation.
	explicit RTStructureAnnotation(PointCloud const* pointCloud);
	~RTStructureAnnotation() override;

	void draw(GlView const& view) override;
	/// The point cloud's bounds.
	Eigen::AlignedBox3d bounds() const override;
	/// "RTStructureAnnotation"
	std::string typeName() const override;

	PointCloud const* pointCloud() const { return m_pointCloud; }

	Parameter<int> lineWidth{"lineWidth", 5, this};
	Parameter<bool> renderOriginalContours{"renderOriginalContours", true, this};
	Parameter<bool> renderMeshReconstruction{"renderMeshReconstruction", true, this};

private:
	PointCloud const* m_pointCloud;
};

} // namespace Vexaluma
