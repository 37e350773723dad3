#pragma once
// A buffer of vertex positions that the GL layer draws.
#include <VexalumaFramework/GL/Context.h>

#include <Eigen/Core>

#include <vector>

namespace Vexaluma::GL {

class VertexBuffer
{
public:
	/// Buffer usages, numbered as in OpenGL.
	static constexpr int StaticDraw = 0x88E4;
	static constexpr int DynamicDraw = 0x88E8;

	VertexBuffer();
	explicit VertexBuffer(std::vector<Eigen::Vector3f> vertices);
	/// An empty buffer for the usage.
	explicit VertexBuffer(int usage);

	int usage() const { return m_usage; }

	/// A process-unique id, for the command log.
	int id() const { return m_id; }
	std::vector<Eigen::Vector3f> const& vertices() const { return m_vertices; }
	void setVertices(std::vector<Eigen::Vector3f> vertices) { m_vertices = std::move(vertices); }

	/// Fills the buffer with vertex data of the fixed-function pipeline: positions, texture coordinates (one
	/// per position, or none) and optional per-vertex values. Recorded as "bufferData" with one argument per
	/// position ("x y z"), then one per texture coordinate ("t:u v").
	void setData(std::vector<Eigen::Vector3d> const& positions, std::vector<Eigen::Vector2f> const& texCoords,
		std::vector<float> const& values);
	std::vector<Eigen::Vector2f> const& texCoords() const { return m_texCoords; }
	std::vector<float> const& values() const { return m_values; }

	/// Draws `count` vertices (all from `first` when negative) as the primitive with the program or pipeline in
	/// use. Recorded as "draw" (buffer id, primitive, vertex count).
	void draw(Primitive primitive, int first = 0, int count = -1) const;

private:
	int m_id;
	int m_usage = StaticDraw;
	std::vector<Eigen::Vector3f> m_vertices;
	std::vector<Eigen::Vector2f> m_texCoords;
	std::vector<float> m_values;
};

} // namespace Vexaluma::GL
