/*
 * Supplies default behaviour for scene objects and views. An object has empty bounds unless a
 * subclass overrides them. A view keeps a list of object pointers it does not own, without
 * duplicates, and draws the visible ones. GlMesh drawing only records commands in the GL command
 * log.
 */
#include <VexalumaFramework/Data/Mesh.h>
#include <VexalumaFramework/GL/Context.h>
#include <VexalumaFramework/GL/GlAnnotation.h>
#include <VexalumaFramework/GL/GlMesh.h>
#include <VexalumaFramework/GL/GlObject.h>
#include <VexalumaFramework/GL/GlView.h>

#include <algorithm>

namespace Vexaluma {

GlObject::~GlObject() = default;

GlAnnotation::~GlAnnotation() = default;

Eigen::AlignedBox3d GlObject::bounds() const
{
	// An empty box makes boundsSpherical return centre zero and radius zero.
	return {};
}

std::pair<Eigen::Vector3d, double> GlObject::boundsSpherical() const
{
	Eigen::AlignedBox3d const box = bounds();
	if (box.isEmpty())
		return {Eigen::Vector3d::Zero(), 0.0};
	// The radius is half the diagonal: a box from (0,0,0) to (2,2,1) has diagonal 3, so its radius
	// is 1.5.
	return {box.center(), 0.5 * box.diagonal().norm()};
}

GlView::~GlView()
{
	// Listeners run while the view's members are still alive.
	signalDestroyed.emitSignal(this);
}

void GlView::addObject(GlObject* object)
{
	if (object && !contains(object))
		m_objects.push_back(object);
}

void GlView::removeObject(GlObject* object)
{
	// Every occurrence is removed; a pointer that is not in the list changes nothing.
	m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
}

bool GlView::contains(GlObject const* object) const
{
	return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
}

void GlView::render()
{
	// Iterating over a copy lets an object's draw add or remove objects without invalidating the
	// loop.
	for (GlObject* object : std::vector<GlObject*>(m_objects))
		if (object->visible())
			object->draw(*this);
}

GlMesh::GlMesh(std::shared_ptr<Mesh const> mesh)
	: m_mesh(std::move(mesh))
{}

GlMesh::~GlMesh() = default;

void GlMesh::draw(GL::ViewState const&, Slice slice)
{
	GL::CommandLog::record({"meshCut", this,
		{std::to_string(slice.point.x()), std::to_string(slice.point.y()), std::to_string(slice.point.z())}});
}

void GlMesh::draw3D(GL::ViewState const&, Slice const* slice, bool orderIndependentTransparency, bool picking)
{
	GL::CommandLog::record(
		{"mesh3D", this, {slice ? "slice" : "", orderIndependentTransparency ? "1" : "0", picking ? "1" : "0"}});
}

} // namespace Vexaluma
