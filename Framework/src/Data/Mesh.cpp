/*
 * Stores a mesh's vertices and index-triple faces, replaced together by setGeometry, and bounds it
 * by its vertices alone; with no vertices the box stays empty.
 */
#include <VexalumaFramework/Data/Mesh.h>

namespace Vexaluma {

Mesh::~Mesh() = default;

void Mesh::setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
{
	m_vertices = std::move(vertices);
	m_faces = std::move(faces);
}

Eigen::AlignedBox3d Mesh::bounds() const
{
	Eigen::AlignedBox3d box;
	for (auto const& v : m_vertices)
		box.extend(v);
	return box;
}

} // namespace Vexaluma
