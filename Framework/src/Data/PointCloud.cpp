/*
 * Holds a named point set with flags, optionally reserving room for points up front, and bounds it
 * by its points; an empty cloud gives an empty box.
 */
#include <VexalumaFramework/Data/PointCloud.h>

namespace Vexaluma {

PointCloud::PointCloud(int reservePoints, int flags, std::string name)
	: m_flags(flags)
{
	setName(std::move(name));
	// A zero or negative reserve count skips reserving.
	if (reservePoints > 0)
		m_points.reserve(static_cast<std::size_t>(reservePoints));
}

PointCloud::~PointCloud() = default;

Eigen::AlignedBox3d PointCloud::bounds() const
{
	Eigen::AlignedBox3d box;
	for (auto const& p : m_points)
		box.extend(p);
	return box;
}

} // namespace Vexaluma
