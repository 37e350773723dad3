/*
 * Draws the DICOM overlays of an image set over its images, and only in slice views. The
 * constructor sets the colour to white, listens for the set's deletion and builds the shader only
 * for 2D kinds. Without a set, a shader or an OverlayDataComponent, nothing is drawn. Each
 * selected or focused image gets the overlay of the same index, drawn as a textured quad placed by
 * the first overlay's origin.
 */
#include "Dicom/DicomOverlayAnnotation.h"

#include "Dicom/DicomOverlayDataComponent.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GL/Program.h>
#include <VexalumaFramework/GL/VertexBuffer.h>

#include <typeinfo>
#include <vector>

namespace Vexaluma::Dicom {

namespace {
char const* const channel = "Dicom.OverlayAnnotation";

// Matches the exact dynamic type, so a class derived from OverlayDataComponent is not found;
// returns null when the set has none.
OverlayDataComponent const* overlaysOf(SharedImageSet const& set)
{
	for (DataComponentBase const* component : set.components())
		if (component && typeid(*component) == typeid(OverlayDataComponent))
			return static_cast<OverlayDataComponent const*>(component);
	return nullptr;
}
} // namespace

OverlayAnnotation::OverlayAnnotation(SharedImageSet* set)
	: m_set(set)
	, m_vertexBuffer(std::make_unique<GL::VertexBuffer>(GL::VertexBuffer::StaticDraw))
{
	// A null set gets no colour, connection or program, so draw returns at once.
	if (!m_set)
		return;
	setColor(Eigen::Vector3d(1.0, 1.0, 1.0));
	// Lets onDataDeleted clear m_set, so draw and bounds never use a deleted set.
	m_set->signalDeleted.connect(this, &OverlayAnnotation::onDataDeleted);
	Data::Kind const kind = m_set->kind();
	if (kind != Data::Kind::Image && kind != Data::Kind::ImageSet)
	{
		VEXALUMA_LOG(Log::Level::Warning, channel, "DICOM Overlays are only supported on 2D images");
		return;
	}
	// A null program here makes the annotation inert, as for sets that are not 2D.
	m_program = GL::Program::createVertexFragment(
		"VexalumaGL/FixedFunctionPipeline.vert", "VexalumaDicom/DicomOverlayAnnotation.frag", "", 1);
	if (!m_program)
		VEXALUMA_LOG(Log::Level::Error, channel, "Could not compile shader, dicom overlays won't be visible");
}

OverlayAnnotation::~OverlayAnnotation() = default;

void OverlayAnnotation::onDataDeleted(Data const* data)
{
	if (data == m_set)
		m_set = nullptr;
}

Eigen::AlignedBox3d OverlayAnnotation::bounds() const
{
	return m_set ? m_set->bounds() : Eigen::AlignedBox3d();
}

std::string OverlayAnnotation::typeName() const
{
	return "Dicom::OverlayAnnotation";
}

void OverlayAnnotation::draw(GlView const& view)
{
	if (!visible() || !m_set || !m_program)
		return;
	OverlayDataComponent const* overlays = overlaysOf(*m_set);
	if (!overlays)
		return;
	if (!dynamic_cast<GlSliceView const*>(&view))
		return;

	GL::StateGuard const state(GL::StateGuard::All);
	Selection const& selection = m_set->selection();
	// Every image has the origin of the first overlay; the overlays of one dataset share it.
	Eigen::Vector2i const origin = overlays->overlayOrigin(0);
	for (int i = 0; i < m_set->size(); ++i)
	{
		// Images neither selected nor the focus are skipped; with nothing selected, only the focus
		// image is drawn.
		if (!selection.isSelected(i, Selection::NoneSelectsNothing) && selection.focus() != i)
			continue;
		SharedImage const* overlay = overlays->overlay(i);
		SharedImage const* image = m_set->get(i);
		if (!overlay || !image)
			continue;

		// Origin (row, column) is 1-based and names the centre of the overlay's first pixel; pixel
		// coordinates name pixel centres, so the quad starts half a pixel before it.
		double const width = overlay->descriptor().width;
		double const height = overlay->descriptor().height;
		// The x offset comes from the column and y from the row: origin (row 10, column 20) gives
		// a lower corner of (18.5, 8.5).
		Eigen::Vector3d const lower(origin[1] - 1 - 0.5, origin[0] - 1 - 0.5, 0.0);
		std::vector<Eigen::Vector3d> const corners{image->pixelToWorld(lower),
			image->pixelToWorld(lower + Eigen::Vector3d(width, 0.0, 0.0)),
			image->pixelToWorld(lower + Eigen::Vector3d(width, height, 0.0)),
			image->pixelToWorld(lower + Eigen::Vector3d(0.0, height, 0.0))};
		// Texture corners follow the quad's corners in order, and TriangleFan fills the four as
		// two triangles.
		std::vector<Eigen::Vector2f> const texCoords{{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};

		m_program->enable();
		m_program->setImage("overlay", overlay->gl(), GL::Sampler(GL::Sampler::Nearest, GL::Sampler::Nearest));
		m_program->setArgument("color", color());
		m_vertexBuffer->setData(corners, texCoords, {});
		m_vertexBuffer->draw(GL::Primitive::TriangleFan);
		m_program->unbindImages(true);
		m_program->disable();
	}
}

} // namespace Vexaluma::Dicom
