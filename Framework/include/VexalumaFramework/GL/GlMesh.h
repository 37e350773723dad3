#pragma once
// A mesh prepared for drawing: its cut with a slice plane, or the surface in 3D.
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GL/ViewState.h>

#include <memory>

namespace Vexaluma {

class Mesh;

class GlMesh
{
public:
	explicit GlMesh(std::shared_ptr<Mesh const> mesh = nullptr);
	~GlMesh();

	std::shared_ptr<Mesh const> const& mesh() const { return m_mesh; }
	/// Draws the mesh's intersection with the slice plane.
	void draw(GL::ViewState const& viewState, Slice slice);
	/// Draws the surface; `slice` (may be null) clips it.
	void draw3D(GL::ViewState const& viewState, Slice const* slice, bool orderIndependentTransparency, bool picking);

private:
	std::shared_ptr<Mesh const> m_mesh;
};

} // namespace Vexaluma
