/*
 * Holds the state shared by annotations drawn over data in GL views: a non-owning view pointer,
 * editability, colour with a separate alpha, line width, label, name and selection. Each setter is
 * virtual and by default only stores its value, so a subclass can override it to react to a
 * change; drawing stays abstract through GlObject.
 */
#pragma once
// Annotations: scene objects drawn over data in views, with a colour, a label and a selection state.
#include <VexalumaFramework/GL/GlObject.h>

#include <Eigen/Core>

#include <string>

namespace Vexaluma {

class GlView;

class GlAnnotation : public GlObject
{
public:
	GlAnnotation() = default;
	~GlAnnotation() override;

	// Only stores the pointer: the annotation does not own the view, and null means it has none.
	virtual void setView(GlView* view) { m_view = view; }
	virtual GlView* view() const { return m_view; }
	/// Whether a world point hits the annotation; annotations that cannot be picked answer false.
	virtual bool hitTest(Eigen::Vector3d const&) const { return false; }
	virtual void setEditable(bool editable) { m_editable = editable; }
	virtual bool editable() const { return m_editable; }
	virtual void setColor(Eigen::Vector3d const& color) { m_color = color; }
	virtual Eigen::Vector3d color() const { return m_color; }
	virtual void setAlpha(double alpha) { m_alpha = alpha; }
	virtual double alpha() const { return m_alpha; }
	virtual void setLineWidth(double width) { m_lineWidth = width; }
	virtual double lineWidth() const { return m_lineWidth; }
	virtual void setLabelVisible(bool visible) { m_labelVisible = visible; }
	virtual bool labelVisible() const { return m_labelVisible; }
	virtual void setLabelText(std::string text) { m_labelText = std::move(text); }
	virtual std::string labelText() const { return m_labelText; }
	virtual void setName(std::string name) { m_name = std::move(name); }
	virtual std::string name() const { return m_name; }
	virtual void setSelected(bool selected) { m_selected = selected; }
	// Not virtual: an override of setSelected must call the base setter, or this keeps returning
	// the old flag.
	bool selected() const { return m_selected; }

private:
	GlView* m_view = nullptr;
	bool m_editable = true;
	// Three components only; the opacity lives apart in m_alpha.
	Eigen::Vector3d m_color{1.0, 1.0, 0.0};
	double m_alpha = 1.0;
	double m_lineWidth = 1.0;
	bool m_labelVisible = false;
	std::string m_labelText;
	std::string m_name;
	bool m_selected = false;
};

} // namespace Vexaluma
