#pragma once
// Base of the objects a GL view draws.
#include <VexalumaFramework/Config/Configurable.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>

namespace Vexaluma {

class GlView;

class GlObject : public Configurable
{
public:
	GlObject() = default;
	~GlObject() override;

	virtual void draw(GlView const& view) = 0;
	/// World bounding box; empty when unknown.
	virtual Eigen::AlignedBox3d bounds() const;
	/// Centre and radius of the bounds.
	virtual std::pair<Eigen::Vector3d, double> boundsSpherical() const;
	virtual void setMatrix(Eigen::Matrix4d const& matrix) { m_matrix = matrix; }
	virtual Eigen::Matrix4d matrix() const { return m_matrix; }
	virtual void setVisible(bool visible) { m_visible = visible; }
	virtual bool visible() const { return m_visible; }
	virtual void setAlwaysVisible(bool alwaysVisible) { m_alwaysVisible = alwaysVisible; }
	virtual bool alwaysVisible() const { return m_alwaysVisible; }
	virtual std::string typeName() const = 0;

private:
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	bool m_visible = true;
	bool m_alwaysVisible = false;
};

} // namespace Vexaluma
