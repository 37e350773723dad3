#pragma once
// Decomposition of affine 4x4 matrices.
#include <Eigen/Core>

namespace Vexaluma::Pose {

/// Splits the affine matrix m into translation, rotation (Euler angles about x, y and z, applied in that
/// order: R = Rz * Ry * Rx), scaling less one per axis and shear (xy, xz, yz). The linear part is factored
/// as R * S * H with S diagonal and H unit upper triangular (QR), so a pure rotation plus translation gives
/// scalingMinusOne and shear of (almost) zero length, and any scaling or shear shows in them. A mirrored
/// matrix gives a negative scale on x. Angles are in degrees when `degrees` is true, else radians.
void matToAffine(Eigen::Matrix4d const& m, Eigen::Vector3d& translation, Eigen::Vector3d& rotation,
	Eigen::Vector3d& scalingMinusOne, Eigen::Vector3d& shear, bool degrees);

/// The inverse of matToAffine: the matrix T * R * S * H from the four parts.
Eigen::Matrix4d affineToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
	Eigen::Vector3d const& scalingMinusOne, Eigen::Vector3d const& shear, bool degrees);

} // namespace Vexaluma::Pose
