#pragma once
// A triangle surface in world coordinates (millimetres).
#include <VexalumaFramework/Data/Data.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace Vexaluma {

class Mesh : public Data
{
public:
	Mesh() = default;
	~Mesh() override;

	Kind kind() const override { return Kind::Mesh; }

	std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }
	std::vector<Eigen::Vector3i> const& faces() const { return m_faces; }
	/// Replaces the surface; faces index into `vertices`.
	void setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);
	Eigen::AlignedBox3d bounds() const override;

private:
	std::vector<Eigen::Vector3d> m_vertices;
	std::vector<Eigen::Vector3i> m_faces;
};

} // namespace Vexaluma
