/*
 * Keeps the pipeline's enabled flag, line width and colour, and records each call in the GL
 * command log with its arguments turned into strings; no real GL calls are issued.
 */
#include <VexalumaFramework/GL/FixedFunctionPipeline.h>

#include <string>

namespace Vexaluma::GL {

void FixedFunctionPipeline::enable(ViewState const&, int shaderSelection, bool orderIndependentTransparency)
{
	m_enabled = true;
	// The arguments are the shader selection and then "1" or "0" for transparency; the view state
	// is not recorded.
	CommandLog::record({"enable", this, {std::to_string(shaderSelection), orderIndependentTransparency ? "1" : "0"}});
}

void FixedFunctionPipeline::disable()
{
	m_enabled = false;
	CommandLog::record({"disable", this, {}});
}

void FixedFunctionPipeline::setLineWidth(float width)
{
	m_lineWidth = width;
	CommandLog::record({"setLineWidth", this, {std::to_string(width)}});
}

void FixedFunctionPipeline::setDefaultColor(Eigen::Vector4d const& color)
{
	m_color = color;
	CommandLog::record({"setDefaultColor", this,
		{std::to_string(color[0]), std::to_string(color[1]), std::to_string(color[2]), std::to_string(color[3])}});
}

void FixedFunctionPipeline::draw(VertexBuffer const& buffer, Primitive primitive)
{
	// The log gets the buffer id, the primitive as its integer value and the vertex count; the
	// pipeline's own state is not logged.
	CommandLog::record({"draw", this,
		{std::to_string(buffer.id()), std::to_string(static_cast<int>(primitive)),
			std::to_string(buffer.vertices().size())}});
}

} // namespace Vexaluma::GL
