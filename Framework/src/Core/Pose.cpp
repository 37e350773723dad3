/*
 * Splits a 4x4 affine matrix into a translation, Z·Y·X Euler angles, a per-axis scale stored minus
 * one, and three upper-triangular shear factors. affineToMat rebuilds the matrix from those parts
 * as R·S·H. The split uses a QR factorisation with its signs fixed, so that Q is a proper rotation
 * and U = diag(scale)·H. Feeding the outputs back in reproduces the input up to rounding, except
 * where a scale is near zero.
 */
#include <VexalumaFramework/Core/Pose.h>

#include <Eigen/Dense>

#include <cmath>

namespace Vexaluma::Pose {

void matToAffine(Eigen::Matrix4d const& m, Eigen::Vector3d& translation, Eigen::Vector3d& rotation,
	Eigen::Vector3d& scalingMinusOne, Eigen::Vector3d& shear, bool degrees)
{
	translation = m.block<3, 1>(0, 3);
	Eigen::Matrix3d const a = m.block<3, 3>(0, 0);

	// A = Q * U with Q orthogonal and U upper triangular with a non-negative diagonal.
	Eigen::HouseholderQR<Eigen::Matrix3d> qr(a);
	Eigen::Matrix3d q = qr.householderQ();
	Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
	// Flipping a column of Q together with the matching row of U leaves Q·U unchanged and makes
	// U's diagonal non-negative.
	for (int i = 0; i < 3; ++i)
	{
		if (u(i, i) < 0.0)
		{
			q.col(i) *= -1.0;
			u.row(i) *= -1.0;
		}
	}
	// A mirror shows as a negative x scale, so that Q is a proper rotation.
	if (q.determinant() < 0.0)
	{
		q.col(0) *= -1.0;
		u.row(0) *= -1.0;
	}

	Eigen::Vector3d const scale = u.diagonal();
	// Shear is U's off-diagonal entry divided by that row's scale. A scale of about zero gives a
	// shear of 0 instead of dividing by it.
	auto ratio = [&](int row, int col) { return std::abs(scale(row)) > 1e-12 ? u(row, col) / scale(row) : 0.0; };
	shear = Eigen::Vector3d(ratio(0, 1), ratio(0, 2), ratio(1, 2));
	// Stored minus one so that the identity matrix decomposes to all zeros.
	scalingMinusOne = scale - Eigen::Vector3d::Ones();

	// Q = Rz * Ry * Rx
	double rx, ry, rz;
	// For Q = Rz·Ry·Rx, the entry (2,0) equals -sin(ry).
	double const sy = -q(2, 0);
	if (std::abs(sy) < 1.0 - 1e-12)
	{
		ry = std::asin(sy);
		rx = std::atan2(q(2, 1), q(2, 2));
		rz = std::atan2(q(1, 0), q(0, 0));
	}
	else
	{
		// At ry = ±90° only a combination of rx and rz is fixed, so rz is set to 0 and rx takes
		// the whole rotation about the remaining axis.
		ry = sy > 0 ? M_PI / 2 : -M_PI / 2;
		rz = 0.0;
		rx = std::atan2(-q(1, 2), q(1, 1));
	}
	rotation = Eigen::Vector3d(rx, ry, rz);
	if (degrees)
		rotation *= 180.0 / M_PI;
}

Eigen::Matrix4d affineToMat(Eigen::Vector3d const& translation, Eigen::Vector3d const& rotation,
	Eigen::Vector3d const& scalingMinusOne, Eigen::Vector3d const& shear, bool degrees)
{
	Eigen::Vector3d const r = degrees ? Eigen::Vector3d(rotation * M_PI / 180.0) : rotation;
	Eigen::Matrix3d const rot = (Eigen::AngleAxisd(r.z(), Eigen::Vector3d::UnitZ()) *
		Eigen::AngleAxisd(r.y(), Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(r.x(), Eigen::Vector3d::UnitX()))
									.toRotationMatrix();
	Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
	h(0, 1) = shear.x();
	h(0, 2) = shear.y();
	h(1, 2) = shear.z();
	Eigen::Matrix3d const s = (scalingMinusOne + Eigen::Vector3d::Ones()).asDiagonal();
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// Uses the same R·S·H order as the decomposition: shear first, then scale, then rotation.
	m.block<3, 3>(0, 0) = rot * s * h;
	m.block<3, 1>(0, 3) = translation;
	return m;
}

} // namespace Vexaluma::Pose
