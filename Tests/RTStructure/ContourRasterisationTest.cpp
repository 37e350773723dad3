// Burning contours into label images: the even-odd rule per slice, slice rounding, clipping, cancellation
// and hostile contours. The reference volume's pixel coordinates equal world coordinates here, so the
// contours are written in pixels.
#include "RTTestSupport.h"

#include <Common/LogCapture.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Vexaluma;
using Contour = Dicom::RTStructureDataComponent::Contour;
using Vexaluma::Test::Contours;

namespace {

constexpr int W = 6, H = 5, S = 6;

std::vector<Eigen::Vector3d> rect(double x0, double y0, double x1, double y1, double z)
{
	return {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
}

/// Rows of one slice as text, '#' for the label value, '.' for 0, '?' for anything else.
std::vector<std::string> rows(TypedImage<unsigned char> const& image, int z, unsigned char value = 1)
{
	std::vector<std::string> out;
	for (int y = 0; y < image.height(); ++y)
	{
		std::string row;
		for (int x = 0; x < image.width(); ++x)
		{
			unsigned char const v = image.pointer()[(std::size_t(z) * image.height() + y) * image.width() + x];
			row += v == value ? '#' : v == 0 ? '.' : '?';
		}
		out.push_back(row);
	}
	return out;
}

struct Burn
{
	std::unique_ptr<SharedImageSet> volume = Vexaluma::Test::makeVolume({W, H, S}, {1, 1, 1}, {0, 0, 0});
	std::unique_ptr<TypedImage<unsigned char>> label = TypedImage<unsigned char>::zeros(W, H, S, 1);

	Burn() { label->fill(7); } // slices that get no contour keep this

	void run(
		Contours const& contours, Contour::GeometricType type = Contour::CLOSED_PLANAR,
		std::function<bool()> cancel = [] { return false; })
	{
		auto structure = Vexaluma::Test::makeStructure("s", contours, type);
		RTStructureToLabelMap::convert(*volume->get(), *structure,
			*structure->components().get<Dicom::RTStructureDataComponent>(), *label, 1, cancel);
	}
};

} // namespace

TEST(ContourRasterisation, FillRules)
{
	struct Case
	{
		char const* what;
		Contours contours;
		std::vector<std::string> expected; // slice 1
	};
	std::vector<Case> const cases = {
		{"square (1,1)-(3,3): the edges x = 3 and y = 3 stay out", {rect(1, 1, 3, 3, 1)},
			{"......", ".##...", ".##...", "......", "......"}},
		{"two disjoint contours", {rect(0, 0, 1, 1, 1), rect(3.5, 2.5, 5.5, 3.5, 1)},
			{"#.....", "......", "......", "....##", "......"}},
		{"a contour inside another cuts a hole", {rect(-0.5, -0.5, 4.5, 4.5, 1), rect(0.5, 0.5, 3.5, 3.5, 1)},
			{"#####.", "#...#.", "#...#.", "#...#.", "#####."}},
		{"the common part of two overlapping contours stays empty",
			{rect(-0.5, 0.5, 2.5, 2.5, 1), rect(1.5, 0.5, 4.5, 2.5, 1)},
			{"......", "##.##.", "##.##.", "......", "......"}},
		{"a polygon beyond the image is clipped", {{{-10, -10, 1}, {20, 2.5, 1}, {-10, 2.5, 1}}},
			{"######", "######", "######", "......", "......"}},
		{"a single point fills nothing", {{{2, 2, 1}}}, {"......", "......", "......", "......", "......"}},
		{"z values 0.5 and 1.4 share slice 1", {{{1, 1, 0.5}, {3, 1, 1.4}, {3, 3, 1.4}, {1, 3, 0.5}}},
			{"......", ".##...", ".##...", "......", "......"}},
	};
	for (auto const& c : cases)
	{
		Burn burn;
		burn.run(c.contours);
		EXPECT_EQ(rows(*burn.label, 1), c.expected) << c.what;
		EXPECT_EQ(rows(*burn.label, 2, 7), std::vector<std::string>(H, std::string(W, '#')))
			<< c.what << ": other slices untouched";
	}
}

TEST(ContourRasterisation, ClippedPolygonEqualsThePolygonRestrictedToTheImage)
{
	// The same triangle burnt into a wide image and into the narrow image whose columns it covers.
	auto triangle = Contours{{{-3.2, -2.7, 0}, {8.6, 1.3, 0}, {0.4, 7.9, 0}}};
	Burn narrow;
	narrow.run(triangle);
	auto wideVolume = Vexaluma::Test::makeVolume({W + 10, H + 10, 1}, {1, 1, 1}, {-5, -5, 0});
	auto wide = TypedImage<unsigned char>::zeros(W + 10, H + 10, 1, 1);
	auto structure = Vexaluma::Test::makeStructure("t", triangle);
	RTStructureToLabelMap::convert(*wideVolume->get(), *structure,
		*structure->components().get<Dicom::RTStructureDataComponent>(), *wide, 1, [] { return false; });
	for (int y = 0; y < H; ++y)
		for (int x = 0; x < W; ++x)
			EXPECT_EQ(
				narrow.label->pointer()[std::size_t(y) * W + x], wide->pointer()[std::size_t(y + 5) * (W + 10) + x + 5])
				<< x << "," << y;
}

// Finite coordinates far beyond the image are clamped to it before they become pixel indices (they do not fit an
// int), also where the edge arithmetic overflows to infinity or to no number at all.
TEST(ContourRasterisation, FarAwayCoordinates)
{
	double const far = 1e12;
	double const huge = std::numeric_limits<double>::max();
	struct Case
	{
		char const* what;
		Contours contours;
		std::vector<std::string> expected; // slice 1; empty: any fill, but only with the label value
	};
	std::vector<Case> const cases = {
		{"a rectangle reaching far down", {rect(1, 1, 3, far, 1)}, {"......", ".##...", ".##...", ".##...", ".##..."}},
		{"a rectangle reaching far up and right", {rect(1, -far, far, 3, 1)},
			{".#####", ".#####", ".#####", "......", "......"}},
		{"a rectangle around everything", {rect(-far, -far, far, far, 1)}, std::vector<std::string>(H, "######")},
		// The edge from (huge, 2) back to (-huge, 4) crosses row 2 at huge + (-inf) * 0: not a number.
		{"edges whose crossing is not a number", {{{-huge, 4, 1}, {huge, 2, 1}, {0, 4, 1}}}, {}},
	};
	for (auto const& c : cases)
	{
		Burn burn;
		burn.run(c.contours);
		if (!c.expected.empty())
		{
			EXPECT_EQ(rows(*burn.label, 1), c.expected) << c.what;
		}
		for (std::string const& row : rows(*burn.label, 1))
			EXPECT_EQ(row.find('?'), std::string::npos) << c.what;
		EXPECT_EQ(rows(*burn.label, 2, 7), std::vector<std::string>(H, std::string(W, '#')))
			<< c.what << ": other slices untouched";
	}
}

TEST(ContourRasterisation, SkippedContours)
{
	struct Case
	{
		char const* what;
		Contours contours;
		Contour::GeometricType type;
		Log::Level level;
		char const* message;
	};
	double const nan = std::numeric_limits<double>::quiet_NaN();
	std::vector<Case> const cases = {
		{"open contour", {rect(1, 1, 3, 3, 1)}, Contour::OPEN_PLANAR, Log::Level::Debug,
			"Skipping non-closed, non-planer contour"},
		{"z 0.49 and 0.5 round to different slices", {{{1, 1, 0.49}, {3, 1, 0.5}, {3, 3, 0.5}}}, Contour::CLOSED_PLANAR,
			Log::Level::Warning,
			"Some points of a contour are on different slices. This might be caused by:\n- The reference volume"},
		{"z -0.5 rounds to slice -1, outside", {rect(1, 1, 3, 3, -0.5)}, Contour::CLOSED_PLANAR, Log::Level::Warning,
			"outside the reference volume"},
		{"a slice past the last", {rect(1, 1, 3, 3, S + 3)}, Contour::CLOSED_PLANAR, Log::Level::Warning,
			"outside the reference volume"},
		{"coordinates that are not numbers", {{{1, 1, 1}, {nan, 1, 1}, {3, 3, 1}}}, Contour::CLOSED_PLANAR,
			Log::Level::Warning, "not finite"},
	};
	for (auto const& c : cases)
	{
		Vexaluma::Test::LogCapture log;
		Burn burn;
		// A valid contour on slice 4 is still burnt after the skipped one.
		Contours contours = c.contours;
		contours.push_back(rect(1, 1, 3, 3, 4));
		auto structure = Vexaluma::Test::makeStructure("s", contours);
		structure->components().get<Dicom::RTStructureDataComponent>()->contours[0].type = c.type;
		RTStructureToLabelMap::convert(*burn.volume->get(), *structure,
			*structure->components().get<Dicom::RTStructureDataComponent>(), *burn.label, 1, [] { return false; });
		EXPECT_EQ(log.count(c.level, "", c.message), 1u) << c.what;
		for (int z : {0, 1, 5})
			EXPECT_EQ(rows(*burn.label, z, 7), std::vector<std::string>(H, std::string(W, '#')))
				<< c.what << " slice " << z;
		EXPECT_EQ(rows(*burn.label, 4)[1], ".##...") << c.what;
	}
}

TEST(ContourRasterisation, CancelWritesNothing)
{
	for (int cancelAt : {0, 1})
	{
		Burn burn;
		int calls = 0;
		burn.run(
			{rect(1, 1, 3, 3, 1), rect(1, 1, 3, 3, 2)}, Contour::CLOSED_PLANAR, [&] { return calls++ >= cancelAt; });
		for (int z = 0; z < S; ++z)
			EXPECT_EQ(rows(*burn.label, z, 7), std::vector<std::string>(H, std::string(W, '#')))
				<< "cancel at " << cancelAt;
	}
}

TEST(ContourRasterisation, LabelValueAndAMillionPoints)
{
	// A zigzag of a million points across every row stays bounded in time and memory and fills its slice.
	Contours zigzag(1);
	for (int i = 0; i < 1000000; ++i)
		zigzag[0].emplace_back(i % 2 ? -1000.0 : 1000.0, -2.0 + 9.0 * i / 1000000.0, 3.0);
	Burn burn;
	auto structure = Vexaluma::Test::makeStructure("z", zigzag);
	RTStructureToLabelMap::convert(*burn.volume->get(), *structure,
		*structure->components().get<Dicom::RTStructureDataComponent>(), *burn.label, 300, [] { return false; });
	std::size_t values44 = 0, other = 0;
	for (int i = 0; i < W * H; ++i)
	{
		unsigned char const v = burn.label->pointer()[3 * W * H + i];
		values44 += v == 44;
		other += v != 44 && v != 0;
	}
	EXPECT_EQ(other, 0u);
	EXPECT_GT(values44, 0u);
}
