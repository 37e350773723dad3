#pragma once
// A view of the host's display and the display that holds the views.
namespace Vexaluma {
class GlView;
}

namespace Vexaluma::GUI {

class View
{
public:
	/// A view drawing through `glView` (not owned), or none for views that do not use GL.
	explicit View(GlView* glView = nullptr)
		: m_glView(glView)
	{}
	virtual ~View() = default;
	GlView* glView() const { return m_glView; }

private:
	GlView* m_glView;
};

class DisplayBase
{
public:
	virtual ~DisplayBase() = default;
	/// Asks every view to draw again; counted.
	virtual void update() { ++m_updates; }
	int updates() const { return m_updates; }

private:
	int m_updates = 0;
};

} // namespace Vexaluma::GUI
