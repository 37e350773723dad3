// Tracing iso-contours on small grids: closed and open outlines, the strict iso test, saddles, and outlines
// of regions that only touch at a corner.
#include <Dicom/LabelMapToRTStructure.h>

#include <gtest/gtest.h>

#include <string>

using namespace Vexaluma;
using Outlines = std::vector<std::vector<Eigen::Vector2d>>;

namespace {

/// A grid from rows of text: '#' is 1, '.' is 0.
Outlines trace(std::vector<std::string> const& rows, double iso = 0.5, Outlines contours = {})
{
	int const height = int(rows.size()), width = int(rows[0].size());
	std::vector<unsigned char> grid;
	for (auto const& row : rows)
		for (char c : row)
			grid.push_back(c == '#' ? 1 : 0);
	MarchingSquares().run<unsigned char>(
		grid.data(), width, height, iso, contours, Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 1));
	return contours;
}

bool near(Eigen::Vector2d const& a, Eigen::Vector2d const& b)
{
	return (a - b).norm() < 1e-9;
}

} // namespace

TEST(MarchingSquares, NothingToTrace)
{
	EXPECT_TRUE(trace({"...", "...", "..."}).empty());
	EXPECT_TRUE(trace({"###", "###", "###"}).empty());
	// A value equal to the iso value is not above it.
	EXPECT_TRUE(trace({"...", ".#.", "..."}, 1.0).empty());
	EXPECT_TRUE(trace({"#"}).empty());
	EXPECT_TRUE(trace({"##.#"}).empty());
}

TEST(MarchingSquares, SinglePointGivesAClosedDiamond)
{
	Outlines const out = trace({".....", ".....", "..#..", ".....", "....."});
	ASSERT_EQ(out.size(), 1u);
	auto const& c = out[0];
	ASSERT_EQ(c.size(), 5u);
	// Starts on the bottom edge of the cell up and left of the point, then goes to that cell's right edge.
	EXPECT_TRUE(near(c[0], {1.5, 2.0}));
	EXPECT_TRUE(near(c[1], {2.0, 1.5}));
	EXPECT_TRUE(near(c[4], c[0]));
	for (auto const& p : c)
		EXPECT_NEAR((p - Eigen::Vector2d(2, 2)).lpNorm<1>(), 0.5, 1e-12);
}

TEST(MarchingSquares, RegionAtTheBorderGivesAnOpenOutline)
{
	Outlines const out = trace({"..##..", "..##..", "......", "......"});
	ASSERT_EQ(out.size(), 1u);
	auto const& c = out[0];
	EXPECT_EQ(c.front().y(), 0.0);
	EXPECT_EQ(c.back().y(), 0.0);
	EXPECT_FALSE(near(c.front(), c.back()));
	EXPECT_EQ(c.size(), 6u); // down the left side, along the bottom, up the right side
}

TEST(MarchingSquares, SaddlesAndCornerContacts)
{
	// A lone saddle cell: the centre equals the iso value, so both corners are cut off on their own.
	Outlines case5 = trace({"#.", ".#"});
	ASSERT_EQ(case5.size(), 2u);
	EXPECT_TRUE(near(case5[0][0], {0.5, 0.0}) || near(case5[0][1], {0.5, 0.0}));
	Outlines case10 = trace({".#", "#."});
	ASSERT_EQ(case10.size(), 2u);

	// Two points that touch at a corner keep two separate closed outlines.
	Outlines const diagonal = trace({".....", ".#...", "..#..", ".....", "....."});
	ASSERT_EQ(diagonal.size(), 2u);
	for (auto const& c : diagonal)
	{
		ASSERT_EQ(c.size(), 5u);
		EXPECT_TRUE(near(c.front(), c.back()));
		Eigen::Vector2d centre = Eigen::Vector2d::Zero();
		for (std::size_t i = 0; i + 1 < c.size(); ++i)
			centre += c[i] / 4.0;
		for (auto const& p : c)
			EXPECT_NEAR((p - centre).lpNorm<1>(), 0.5, 1e-12);
	}

	// With the centre above the iso value the two corners are joined through the cell: one outline.
	Outlines const joined = trace({".....", ".#...", "..#..", ".....", "....."}, 0.4);
	ASSERT_EQ(joined.size(), 1u);
	EXPECT_TRUE(near(joined[0].front(), joined[0].back()));
}

TEST(MarchingSquares, AppendsAndScales)
{
	Outlines before(1, {Eigen::Vector2d(7, 7)});
	std::vector<unsigned char> grid = {0, 0, 0, 0, 1, 0, 0, 0, 0};
	MarchingSquares().run<unsigned char>(
		grid.data(), 3, 3, 0.5, before, Eigen::Vector2d(10, 20), Eigen::Vector2d(2, 3));
	ASSERT_EQ(before.size(), 2u);
	EXPECT_EQ(before[0][0], Eigen::Vector2d(7, 7));
	EXPECT_TRUE(near(before[1][0], {10 + 0.5 * 2, 20 + 1 * 3}));

	// A ring: the outer and the inner outline, both closed.
	Outlines ring = trace({".....", ".###.", ".#.#.", ".###.", "....."});
	ASSERT_EQ(ring.size(), 2u);
	for (auto const& c : ring)
		EXPECT_TRUE(near(c.front(), c.back()));
}
