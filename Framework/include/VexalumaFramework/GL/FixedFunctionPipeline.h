#pragma once
// A fixed-function style pipeline: state (line width, default colour) and drawing of vertex buffers.
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/VertexBuffer.h>
#include <VexalumaFramework/GL/ViewState.h>

#include <Eigen/Core>

namespace Vexaluma::GL {

class FixedFunctionPipeline
{
public:
	void enable(ViewState const& viewState, int shaderSelection = 1, bool orderIndependentTransparency = false);
	void disable();
	bool enabled() const { return m_enabled; }
	void setLineWidth(float width);
	float lineWidth() const { return m_lineWidth; }
	void setDefaultColor(Eigen::Vector4d const& color);
	Eigen::Vector4d const& defaultColor() const { return m_color; }
	void draw(VertexBuffer const& buffer, Primitive primitive);

private:
	bool m_enabled = false;
	float m_lineWidth = 1.0f;
	Eigen::Vector4d m_color{1.0, 1.0, 1.0, 1.0};
};

} // namespace Vexaluma::GL
