#pragma once
// A set of 3D points in world coordinates (millimetres).
#include <VexalumaFramework/Data/Data.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>
#include <vector>

namespace Vexaluma {

class PointCloud : public Data
{
public:
	/// `reservePoints` only reserves memory; `flags` is kept for callers that pass it. (0, 0, "") is an empty,
	/// unnamed cloud.
	explicit PointCloud(int reservePoints = 0, int flags = 0, std::string name = {});
	~PointCloud() override;

	Kind kind() const override { return Kind::PointSet; }
	std::vector<Eigen::Vector3d> const& points() const { return m_points; }
	void setPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }
	int flags() const { return m_flags; }
	/// The box around the points; empty without points.
	Eigen::AlignedBox3d bounds() const override;

private:
	std::vector<Eigen::Vector3d> m_points;
	int m_flags = 0;
};

} // namespace Vexaluma
