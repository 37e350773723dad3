#pragma once
// What the RT structure annotation draws for one point cloud: a vertex buffer per contour with its colour,
// whether it is closed and the plane it lies in, and optionally a surface mesh.
#include <VexalumaFramework/Data/DataComponent.h>
#include <VexalumaFramework/GL/GlMesh.h>
#include <VexalumaFramework/GL/VertexBuffer.h>

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Vexaluma {
class PointCloud;
}

namespace Vexaluma::Dicom {

class RTStructureRenderingDataComponent : public TemporaryDataComponent
{
public:
	struct RenderContour
	{
		GL::VertexBuffer vertexBuffer;
		Eigen::Vector3d contourColor{1.0, 1.0, 1.0};
		bool closed = false;
		bool planar = false;
		/// (a, b, c, d): a point p lies on the plane when a * p.x + b * p.y + c * p.z + d = 0.
		Eigen::Vector4d plane = Eigen::Vector4d::Zero();
	};

	/// The render records of the cloud's contours (its RTStructureDataComponent's), in contour order:
	/// closed for CLOSED_PLANAR, planar when the points span a plane they all lie on within 1e-3 mm; a single
	/// point or a run that does not fit the cloud gives no record. Null when the cloud is no RT structure.
	static std::unique_ptr<RTStructureRenderingDataComponent> build(PointCloud const& cloud);

	/// A copy draws what the original draws: buffers of its own with the same vertices, the same records and
	/// the same surface mesh.
	std::unique_ptr<DataComponentBase> clone() const override;
	/// Takes over the records of another component of this type (as clone copies them); false for other types.
	bool assign(DataComponentBase const& other) override;

	std::vector<std::unique_ptr<RenderContour>> renderContours;
	std::unique_ptr<GlMesh> mesh;
};

} // namespace Vexaluma::Dicom
