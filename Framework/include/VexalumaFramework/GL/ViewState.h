#pragma once
// The camera of one view as the GL layer sees it.
#include <Eigen/Core>

namespace Vexaluma::GL {

struct ViewState
{
	Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
	int viewportWidth = 0;
	int viewportHeight = 0;
};

} // namespace Vexaluma::GL
