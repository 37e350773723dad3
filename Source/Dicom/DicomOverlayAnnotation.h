#pragma once
// Draws the DICOM overlays of a 2D image set over its images in slice views.
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/GL/GlAnnotation.h>

#include <memory>
#include <string>

namespace Vexaluma {
class Data;
class SharedImageSet;
namespace GL {
class Program;
class VertexBuffer;
} // namespace GL
} // namespace Vexaluma

namespace Vexaluma::Dicom {

/// Hosts create it for an image set and add it to a view; the plug-in's factories do not. Each selected image
/// (or the focus image) gets the overlay of the same index in the set's OverlayDataComponent, drawn as a
/// textured quad in the annotation's colour. Sets that are not 2D, and a shader that does not build, leave
/// the annotation inert.
class OverlayAnnotation : public GlAnnotation, public SignalReceiver
{
public:
	/// The set is not owned; the annotation forgets it when the set is deleted.
	explicit OverlayAnnotation(SharedImageSet* set);
	~OverlayAnnotation() override;

	void draw(GlView const& view) override;
	/// The set's bounds; empty without a set.
	Eigen::AlignedBox3d bounds() const override;
	/// "Dicom::OverlayAnnotation"
	std::string typeName() const override;

	/// Forgets the set when it is the deleted data object.
	void onDataDeleted(Data const* data);

	SharedImageSet* imageSet() const { return m_set; }
	/// Whether the shader program was built (false for sets that are not 2D).
	bool hasProgram() const { return m_program != nullptr; }

private:
	SharedImageSet* m_set;
	std::unique_ptr<GL::Program> m_program;
	std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
};

} // namespace Vexaluma::Dicom
