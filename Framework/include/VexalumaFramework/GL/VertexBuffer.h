#pragma once
// A buffer of vertex positions that the GL layer draws.
#include <Eigen/Core>

#include <vector>

namespace Vexaluma::GL {

class VertexBuffer
{
public:
	VertexBuffer();
	explicit VertexBuffer(std::vector<Eigen::Vector3f> vertices);

	/// A process-unique id, for the command log.
	int id() const { return m_id; }
	std::vector<Eigen::Vector3f> const& vertices() const { return m_vertices; }
	void setVertices(std::vector<Eigen::Vector3f> vertices) { m_vertices = std::move(vertices); }

private:
	int m_id;
	std::vector<Eigen::Vector3f> m_vertices;
};

} // namespace Vexaluma::GL
