#pragma once
// Colour conversions, distinct colours and a bisection search.
#include <Eigen/Core>

#include <vector>

namespace Vexaluma::Math {

/// CIE L*a*b* (D65 white) to sRGB with components in 0..1 (clamped).
Eigen::Vector3d LABtoRGB(Eigen::Vector3d const& lab);
/// sRGB with components in 0..1 to CIE L*a*b* (D65 white).
Eigen::Vector3d RGBtoLAB(Eigen::Vector3d const& rgb);

/// `count` colours (sRGB, 0..1) that are far apart from each other in L*a*b*. The same count always gives
/// the same colours; without includeDark no colour has a lightness below 40.
std::vector<Eigen::Vector3d> generateUniqueColors(int count, bool includeDark);

/// Bisection over the integers lo..hi for a predicate that is true up to some index and false after it.
/// Expects isAtOrAfter(lo) true and isAtOrAfter(hi) false (they are not evaluated) and returns the index i in
/// [lo, hi) with isAtOrAfter(i) true and isAtOrAfter(i + 1) false. With hi <= lo + 1 it returns lo.
template <class F>
int BisectionSearch(int lo, int hi, F isAtOrAfter)
{
	while (hi - lo > 1)
	{
		int const mid = lo + (hi - lo) / 2;
		if (isAtOrAfter(mid))
			lo = mid;
		else
			hi = mid;
	}
	return lo;
}

} // namespace Vexaluma::Math
