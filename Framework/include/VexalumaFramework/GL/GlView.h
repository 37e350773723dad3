#pragma once
// GL views: a list of objects drawn with one camera; slice views show one plane, volume views the 3D scene.
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/GL/ViewState.h>

#include <Eigen/Core>

#include <vector>

namespace Vexaluma {

class GlObject;

/// A plane of a slice view: its reference point and two in-plane axis vectors (world coordinates).
struct Slice
{
	Eigen::Vector3d point = Eigen::Vector3d::Zero();
	Eigen::Vector3d axisX = Eigen::Vector3d::UnitX();
	Eigen::Vector3d axisY = Eigen::Vector3d::UnitY();
	Eigen::Vector3d normal() const { return axisX.cross(axisY).normalized(); }
};

class GlSlice
{
public:
	Slice const& slice() const { return m_slice; }
	void setSlice(Slice const& slice) { m_slice = slice; }

private:
	Slice m_slice;
};

class GlView
{
public:
	GlView() = default;
	GlView(GlView const&) = delete;
	GlView& operator=(GlView const&) = delete;
	virtual ~GlView();

	/// Adds an object (not owned) once; adding it again changes nothing.
	void addObject(GlObject* object);
	/// Removes the object; nothing when it is not in the view.
	void removeObject(GlObject* object);
	bool contains(GlObject const* object) const;
	std::vector<GlObject*> const& objects() const { return m_objects; }

	GL::ViewState const& viewState() const { return m_viewState; }
	void setViewState(GL::ViewState const& state) { m_viewState = state; }

	/// Draws every visible object in the order added.
	void render();

	/// Emitted with this view as its destruction begins: whoever keeps the view drops it then.
	Signal<GlView*> signalDestroyed;

private:
	std::vector<GlObject*> m_objects;
	GL::ViewState m_viewState;
};

class GlSliceView : public GlView
{
public:
	GlSlice& slice() { return m_slice; }
	GlSlice const& slice() const { return m_slice; }

private:
	GlSlice m_slice;
};

class GlVolumeView : public GlView
{};

} // namespace Vexaluma
