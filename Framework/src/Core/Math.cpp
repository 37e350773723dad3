/*
 * Converts between sRGB components in 0..1 and CIE L*a*b* under the D65 white point, going through
 * linear RGB and XYZ. It then uses L*a*b* distances to pick colours that look far apart. LABtoRGB
 * clips results that fall outside the gamut back into 0..1, so a round trip is exact only for
 * colours inside it.
 */
#include <VexalumaFramework/Core/Math.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Vexaluma::Math {

namespace {
// D65 reference white.
constexpr double Xn = 0.95047, Yn = 1.0, Zn = 1.08883;
// The breakpoint of the L*a*b* companding curve. Below Delta cubed the curve is linear, which
// keeps its slope finite near black.
constexpr double Delta = 6.0 / 29.0;

double srgbToLinear(double c)
{
	// The sRGB transfer curve: a linear segment near zero and a 2.4 power law above it.
	return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double linearToSrgb(double c)
{
	return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
double labF(double t)
{
	// The cube root above the breakpoint, and the linear segment below it that meets the cube root
	// there.
	return t > Delta * Delta * Delta ? std::cbrt(t) : t / (3.0 * Delta * Delta) + 4.0 / 29.0;
}
double labFInverse(double t)
{
	return t > Delta ? t * t * t : 3.0 * Delta * Delta * (t - 4.0 / 29.0);
}
} // namespace

Eigen::Vector3d RGBtoLAB(Eigen::Vector3d const& rgb)
{
	double const r = srgbToLinear(rgb.x()), g = srgbToLinear(rgb.y()), b = srgbToLinear(rgb.z());
	double const x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
	double const y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
	double const z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
	double const fx = labF(x / Xn), fy = labF(y / Yn), fz = labF(z / Zn);
	return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

Eigen::Vector3d LABtoRGB(Eigen::Vector3d const& lab)
{
	double const fy = (lab.x() + 16.0) / 116.0;
	double const fx = fy + lab.y() / 500.0;
	double const fz = fy - lab.z() / 200.0;
	double const x = Xn * labFInverse(fx), y = Yn * labFInverse(fy), z = Zn * labFInverse(fz);
	double const r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
	double const g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
	double const b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
	// Negative linear values are cut to zero before the curve is applied and the result is
	// clamped, so out-of-gamut Lab input still gives components in 0..1.
	auto out = [](double c) { return std::clamp(linearToSrgb(std::max(c, 0.0)), 0.0, 1.0); };
	return {out(r), out(g), out(b)};
}

std::vector<Eigen::Vector3d> generateUniqueColors(int count, bool includeDark)
{
	std::vector<Eigen::Vector3d> result;
	if (count <= 0)
		return result;
	// Candidates on a regular RGB grid, then greedy farthest-point selection in L*a*b*: each new colour is the
	// candidate farthest from every colour chosen so far. Fully deterministic.
	constexpr int Steps = 12;
	std::vector<Eigen::Vector3d> rgbs, labs;
	for (int r = 0; r < Steps; ++r)
		for (int g = 0; g < Steps; ++g)
			for (int b = 0; b < Steps; ++b)
			{
				// Twelve steps per channel give 1728 grid points, each channel at a multiple of
				// 1/11.
				Eigen::Vector3d const rgb(r / double(Steps - 1), g / double(Steps - 1), b / double(Steps - 1));
				Eigen::Vector3d const lab = RGBtoLAB(rgb);
				// Near-white candidates (L* above 95) are always dropped. Dark candidates (L*
				// below 40) are dropped unless includeDark is set.
				if (lab.x() > 95.0 || (!includeDark && lab.x() < 40.0))
					continue;
				rgbs.push_back(rgb);
				labs.push_back(lab);
			}
	std::vector<double> distance(rgbs.size(), std::numeric_limits<double>::infinity());
	// Start with the most saturated red on the grid.
	std::size_t next = 0;
	double best = -1.0;
	for (std::size_t i = 0; i < rgbs.size(); ++i)
	{
		// The score is r - g - b, which peaks at 1 for pure red (1,0,0).
		double const score = rgbs[i].x() - rgbs[i].y() - rgbs[i].z();
		if (score > best)
		{
			best = score;
			next = i;
		}
	}
	while (static_cast<int>(result.size()) < count)
	{
		result.push_back(rgbs[next]);
		if (static_cast<int>(result.size()) == count)
			break;
		double farthest = -1.0;
		std::size_t const last = next;
		for (std::size_t i = 0; i < rgbs.size(); ++i)
		{
			// distance[i] keeps the Lab distance from candidate i to its nearest chosen colour.
			// Only the newest pick needs checking, because earlier picks were already folded in. A
			// chosen candidate drops to 0, so it is not picked again until the reset.
			distance[i] = std::min(distance[i], (labs[i] - labs[last]).norm());
			if (distance[i] > farthest)
			{
				farthest = distance[i];
				next = i;
			}
		}
		// Every candidate taken: start over, so that long lists repeat the sequence.
		if (farthest <= 0.0)
			std::fill(distance.begin(), distance.end(), std::numeric_limits<double>::infinity());
	}
	return result;
}

} // namespace Vexaluma::Math
