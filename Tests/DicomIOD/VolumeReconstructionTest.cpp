// Grouping frames into volumes on synthetic geometry: every rule of the stack cutter, 4D series, partitions,
// decimal places of stored positions, the slice distance tolerance and the slice spacing.
#include "IodTestDriver.h"
#include "SyntheticSeries.h"

#include "Dicom/VolumeReconstruction.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace Vexaluma::Dicom::Test {
namespace {

namespace VR = VolumeReconstruction;

using ZGroups = std::vector<std::vector<double>>;

struct Record
{
	int code;
	std::string text;
	TagProxy tag = TagProxy(0, 0);
};

struct GroupingCase
{
	char const* name;
	std::vector<double> zs;
	ZGroups expected;
	std::vector<Record> records;
};

void PrintTo(GroupingCase const& c, std::ostream* out)
{
	*out << c.name;
}

class GroupingTable : public ::testing::TestWithParam<GroupingCase>
{};

TEST_P(GroupingTable, CutsStacksAtBreaksInSliceGeometry)
{
	GroupingCase const& c = GetParam();
	SyntheticSeries series;
	series.addAxial(c.zs);
	ErrorRecorder recorder;
	ErrorLog log;
	recorder.registerErrorHandler(log.handler());

	FrameGroups const groups = VR::groupVolumes(series.frames, &recorder);

	EXPECT_EQ(SyntheticSeries::zOf(groups), c.expected);
	ASSERT_EQ(log.errors.size(), c.records.size()) << log.describe();
	for (std::size_t i = 0; i < c.records.size(); ++i)
	{
		EXPECT_EQ(static_cast<int>(log.errors[i].code), c.records[i].code);
		EXPECT_EQ(static_cast<int>(log.errors[i].type), 0);
		EXPECT_EQ(log.errors[i].message, c.records[i].text);
		EXPECT_EQ(log.errors[i].tag, c.records[i].tag);
	}
}

INSTANTIATE_TEST_SUITE_P(VolumeReconstruction, GroupingTable,
	::testing::Values(GroupingCase{"Empty", {}, {}, {}}, GroupingCase{"OneFrame", {3}, {{3}}, {}},
		GroupingCase{"ReverseOrderSortsAscending", {2, 1, 0}, {{0, 1, 2}}, {}},
		GroupingCase{"DoubledGapIsAMissingFrame", {0, 1, 2, 4, 5, 6}, {{0, 1, 2}, {4, 5, 6}},
			{{3, "1 frames are missing from volume"}}},
		GroupingCase{"ChangedGapIsAVariation", {0, 1, 2, 3.5}, {{0, 1, 2}, {3.5}},
			{{3, "The slice distance changes 1 times (by up to 0.5 mm) and the volume is split there",
				TagProxy(DCM_ImagePositionPatient)}}},
		GroupingCase{"GapOfThreeStepsIsTwoMissingFrames", {0, 1, 2, 5, 6, 7}, {{0, 1, 2}, {5, 6, 7}},
			{{3, "2 frames are missing from volume"}}},
		GroupingCase{"EveryGapIsCountedAlsoBehindALoneFrame", {0, 1, 2, 4, 6, 7, 8, 10, 12, 13, 14},
			{{0, 1, 2}, {4}, {6, 7, 8}, {10}, {12, 13, 14}}, {{3, "4 frames are missing from volume"}}},
		GroupingCase{"WiderSpacingBeforeNarrowerIsAVariation", {0, 2, 4, 5, 6}, {{0}, {2}, {4, 5, 6}},
			{{3, "The slice distance changes 1 times (by up to 1 mm) and the volume is split there",
				 TagProxy(DCM_ImagePositionPatient)},
				{3, "1 volumes of 2 frames are loaded as separate images", TagProxy(DCM_ImagePositionPatient)}}},
		GroupingCase{"TwoFrameVolumeSplitInInputOrder", {1, 0}, {{1}, {0}},
			{{3, "1 volumes of 2 frames are loaded as separate images", TagProxy(DCM_ImagePositionPatient)}}},
		GroupingCase{"EveryPositionTwiceIs4D", {0, 0, 1, 1, 2, 2}, {{0, 1, 2}, {0, 1, 2}},
			{{0, "Every position holds 2 frames: the series is loaded as 2 volumes of 3 frames",
				TagProxy(DCM_ImagePositionPatient)}}},
		GroupingCase{"UnequalRepeatsAreNot4D", {0, 0, 1, 1, 1}, {{0}, {0}, {1}, {1}, {1}},
			{{0, "Zero or equal spacing on 3/4 frames"}}},
		GroupingCase{"AllAtOnePositionSaysSo", {5, 5, 5}, {{5}, {5}, {5}},
			{{3, "All 3 frames lie at one position and are loaded as separate images",
				TagProxy(DCM_ImagePositionPatient)}}}),
	[](auto const& info) { return std::string(info.param.name); });

TEST(VolumeReconstruction, VariationIsLoggedAndFourDSeriesTakesOccurrencesInOrder)
{
	{
		LogCapture capture;
		SyntheticSeries series;
		series.addAxial({0, 1, 2, 3.5});
		VR::groupVolumes(series.frames, nullptr);
		EXPECT_EQ(capture.count(Log::Level::Info, "DICOM", "Variation between slices: 0.5 mm"), 1u);
		EXPECT_EQ(capture.count(Log::Level::Debug, "DICOM", "Slice variance threshold: 0.01"), 1u);
	}
	{
		LogCapture capture;
		SyntheticSeries series;
		series.addAxial({2, 0, 1, 2, 1, 0});
		FrameGroups const groups = VR::groupVolumes(series.frames, nullptr);
		// Time point t holds the t-th occurrence of every position, in ascending position order.
		EXPECT_EQ(series.indicesOf(groups), (std::vector<std::vector<int>>{{1, 2, 0}, {5, 4, 3}}));
		EXPECT_EQ(capture.count(Log::Level::Trace, "Dicom", "Reconstructed as 4D volume"), 1u);
	}
}

TEST(VolumeReconstruction, InterleavedOrientationsFormSeparateStacks)
{
	SyntheticSeries series;
	for (int i = 0; i < 3; ++i)
	{
		series.add(Eigen::Vector3d(10.125, 20.25, i)); // axial
		series.add(Eigen::Vector3d(i, 20.25, 30.5), Eigen::Vector3d::UnitY(), -Eigen::Vector3d::UnitZ()); // sagittal
	}
	FrameGroups const groups = VR::groupVolumes(series.frames, nullptr);
	// The sagittal normal is -x, so that stack ascends along -x.
	EXPECT_EQ(series.indicesOf(groups), (std::vector<std::vector<int>>{{0, 2, 4}, {5, 3, 1}}));
}

TEST(VolumeReconstruction, TiltBeyondTheLimitCutsEverySlice)
{
	for (double degrees : {1.0, 0.2})
	{
		SCOPED_TRACE(degrees);
		SyntheticSeries series;
		double const shear = std::tan(degrees * 3.141592653589793 / 180.0);
		for (int k = 0; k < 4; ++k)
			series.add(
				Eigen::Vector3d(10.125 + k * shear, 20.25, k), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 6);
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		FrameGroups const groups = VR::groupVolumes(series.frames, &recorder);
		if (degrees < VR::maxAllowedGantryTilt())
		{
			EXPECT_EQ(groups.size(), 1u);
			EXPECT_TRUE(log.errors.empty()) << log.describe();
			continue;
		}
		EXPECT_EQ(groups.size(), 4u);
		ASSERT_EQ(log.errors.size(), 1u) << log.describe();
		Error const& error = log.errors.front();
		EXPECT_EQ(static_cast<int>(error.code), 3);
		EXPECT_EQ(static_cast<int>(error.type), 0);
		EXPECT_EQ(error.tag, TagProxy(DCM_GantryDetectorTilt));
		std::string const prefix = "Angle tilt exceeded on 3/3 frames(";
		std::string const suffix = " deg vs. allowed 0.2001)";
		ASSERT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
		ASSERT_GT(error.message.size(), prefix.size() + suffix.size());
		EXPECT_EQ(error.message.substr(error.message.size() - suffix.size()), suffix);
		EXPECT_NEAR(std::stod(error.message.substr(prefix.size())), 1.0, 1e-9);
	}
}

// A straight run (`slices` > 0) is one volume of that many slices and gives no record; a sheared one (0) is
// split, with the one record that names the tilt.
void expectOneVolumeOrATiltRecord(FrameGroups const& groups, ErrorLog const& log, std::size_t slices)
{
	if (slices > 0)
	{
		ASSERT_EQ(groups.size(), 1u) << log.describe();
		EXPECT_EQ(groups.front().size(), slices);
		EXPECT_TRUE(log.errors.empty()) << log.describe();
		return;
	}
	EXPECT_GT(groups.size(), 1u);
	ASSERT_EQ(log.errors.size(), 1u) << log.describe();
	EXPECT_EQ(log.errors.front().tag, TagProxy(DCM_GantryDetectorTilt));
	EXPECT_EQ(log.errors.front().message.rfind("Angle tilt exceeded on ", 0), 0u) << log.errors.front().message;
}

TEST(VolumeReconstruction, RoundedObliquePositionsStayOneVolumeWhileATiltDoesNot)
{
	struct Case
	{
		double tiltDegrees;
		double step;
		int decimals;
		bool oneVolume;
	};
	double const degree = 3.141592653589793 / 180.0;
	// A double oblique orientation: rounding the positions moves every step off the normal by up to a degree or
	// two, in no direction; a gantry tilt moves each slice the same way along the columns.
	Eigen::Matrix3d const axes = (Eigen::AngleAxisd(10 * degree, Eigen::Vector3d::UnitX()) *
		Eigen::AngleAxisd(7 * degree, Eigen::Vector3d::UnitY()))
									 .toRotationMatrix();
	for (Case const c : {Case{0.0, 5.0, 1, true}, Case{1.0, 5.0, 1, false}, Case{0.0, 1.0, 2, true},
			 Case{1.0, 1.0, 2, false}, Case{0.0, 0.5, 1, true}})
	{
		SCOPED_TRACE(::testing::Message() << c.tiltDegrees << " deg, " << c.step << " mm, " << c.decimals);
		SyntheticSeries series;
		double const unit = std::pow(10.0, c.decimals);
		for (int k = 0; k < 20; ++k)
		{
			Eigen::Vector3d p = Eigen::Vector3d(-117.43, -96.27, -32.61) + k * c.step * axes.col(2) +
				k * c.step * std::tan(c.tiltDegrees * degree) * axes.col(1);
			p = (p * unit).array().round() / unit;
			series.add(p, axes.col(0), axes.col(1), c.decimals);
		}
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		expectOneVolumeOrATiltRecord(VR::groupVolumes(series.frames, &recorder), log, c.oneVolume ? 20 : 0);
	}
}

// Positions that a scanner computed on a coarse grid and wrote with more decimal places: rounding moves each
// slice off the line by up to half the grid, however long the run; a shear moves each slice farther than the one
// before it. Straight runs stay one volume; a 1 degree shear over the run, or over its later part, is refused.
TEST(VolumeReconstruction, PositionsRoundedToACoarseGridAreJudgedOverTheWholeRun)
{
	struct Case
	{
		double grid; // mm
		int decimals; // written
		bool doubleOblique;
		double step; // mm
		int slices;
		double tiltDegrees;
		int tiltFrom; // the first step that is sheared
	};
	double const degree = 3.141592653589793 / 180.0;
	std::vector<Case> const cases = {
		// Straight runs on every grid, written with as many places as the grid needs or more.
		{0.1, 4, false, 1.0, 20, 0, 0},
		{0.1, 4, true, 1.0, 20, 0, 0},
		{0.1, 1, true, 1.0, 20, 0, 0},
		{0.1, 6, true, 0.5, 300, 0, 0},
		{0.1, 3, true, 5.0, 5, 0, 0},
		{0.05, 4, true, 0.5, 40, 0, 0},
		{0.05, 2, false, 2.5, 20, 0, 0},
		{0.01, 4, true, 0.5, 20, 0, 0},
		{0.01, 6, true, 1.0, 300, 0, 0},
		{0.5, 2, true, 2.5, 30, 0, 0},
		{0.5, 4, false, 5.0, 20, 0, 0},
		{1.0, 1, true, 5.0, 20, 0, 0},
		{1.0, 3, true, 4.0, 60, 0, 0},
		// A 1 degree shear from the first step, once it grows beyond what the grid can hide.
		{0.1, 4, false, 1.0, 40, 1, 0},
		{0.1, 4, true, 1.0, 40, 1, 0},
		{0.1, 1, true, 5.0, 20, 1, 0},
		{0.05, 4, true, 0.5, 100, 1, 0},
		{0.01, 6, true, 0.5, 20, 1, 0},
		{0.5, 2, true, 2.5, 100, 1, 0},
		{1.0, 3, true, 5.0, 100, 1, 0},
		{0.1, 6, true, 0.5, 300, 1, 0},
		// The shear starts part way: the straight part stays one volume.
		{0.1, 4, true, 1.0, 80, 1, 30},
		{0.1, 4, true, 2.5, 60, 1, 40},
		{0.01, 6, false, 1.0, 40, 1, 20},
		// Exact positions: a shear only a little beyond the limit over the later half, which leaves the ends of
		// the run within the limit.
		{1e-6, 6, true, 1.0, 20, 0.25, 10},
		{1e-6, 6, false, 0.5, 6, 0.5, 4},
	};
	Eigen::Vector3d const offset(0.0063, -0.0037, 0.0021); // where the grid lies
	for (Case const& c : cases)
	{
		SCOPED_TRACE(::testing::Message()
			<< "grid " << c.grid << ", " << c.decimals << " places, " << (c.doubleOblique ? "double" : "single")
			<< " oblique, " << c.step << " mm x " << c.slices << ", " << c.tiltDegrees << " deg from " << c.tiltFrom);
		Eigen::Matrix3d const axes = c.doubleOblique
			? Eigen::Matrix3d(Eigen::AngleAxisd(12 * degree, Eigen::Vector3d::UnitX()) *
				  Eigen::AngleAxisd(7 * degree, Eigen::Vector3d::UnitY()))
			: Eigen::Matrix3d(Eigen::AngleAxisd(-17 * degree, Eigen::Vector3d::UnitY()));
		double const place = std::pow(10.0, c.decimals);
		Eigen::Vector3d const shift = (offset * place).array().round() / place;
		SyntheticSeries series;
		for (int k = 0; k < c.slices; ++k)
		{
			Eigen::Vector3d p = Eigen::Vector3d(-78.31, -96.27, 32.61) + k * c.step * axes.col(2) +
				std::max(0, k - c.tiltFrom) * c.step * std::tan(c.tiltDegrees * degree) * axes.col(1);
			p = (p / c.grid).array().round() * c.grid;
			series.add(p + shift, axes.col(0), axes.col(1), c.decimals);
		}
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		std::vector<std::vector<int>> const groups = series.indicesOf(VR::groupVolumes(series.frames, &recorder));

		if (c.tiltDegrees == 0)
		{
			ASSERT_EQ(groups.size(), 1u) << log.describe();
			EXPECT_EQ(groups.front().size(), static_cast<std::size_t>(c.slices));
			EXPECT_TRUE(log.errors.empty()) << log.describe();
			continue;
		}
		// The straight slices in one volume and every sheared slice alone. Where the shear of one step is less
		// than the grid, rounding hides where it starts by about as many slices as it takes to grow to the grid.
		ASSERT_FALSE(groups.empty());
		int const straight = static_cast<int>(groups.front().size());
		int const blur = static_cast<int>(std::ceil(c.grid / (c.step * std::tan(c.tiltDegrees * degree)))) + 1;
		EXPECT_LE(std::abs(straight - (c.tiltFrom + 1)), c.tiltFrom == 0 ? 0 : blur) << log.describe();
		std::vector<std::vector<int>> expected(1);
		for (int k = 0; k < c.slices; ++k)
			if (k < straight)
				expected.front().push_back(k);
			else
				expected.push_back({k});
		EXPECT_EQ(groups, expected) << log.describe();
		ASSERT_EQ(log.errors.size(), 1u) << log.describe();
		EXPECT_EQ(log.errors.front().tag, TagProxy(DCM_GantryDetectorTilt));
		std::string const prefix =
			fmt::format("Angle tilt exceeded on {}/{} frames(", c.slices - straight, c.slices - 1);
		std::string const& text = log.errors.front().message;
		ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
		// Measured over the sheared slices, which rounding moves by up to its slack.
		double const sheared = (c.slices - straight) * c.step;
		EXPECT_NEAR(std::stod(text.substr(prefix.size())), c.tiltDegrees, std::atan(2 * c.grid / sheared) / degree)
			<< text;
	}
}

// Writers give a number of significant digits, so each value has its own last place: -110.500, -78.3063,
// -3.35753. Positions computed on a coarse grid (with an offset) and written so are one volume when every value
// lies on the grid up to its own rounding; a 1 degree shear is refused however the values are written. The runs
// cross 100, 10 and 1 in some coordinate, so the places change within the series.
TEST(VolumeReconstruction, PositionsWrittenWithSignificantDigitsAreJudgedByTheirOwnPlaces)
{
	struct Case
	{
		int significant; // digits written
		bool keepZeros; // trailing zeros written ("-110.500") or dropped ("-110.5")
		double grid; // mm; 0: exact positions
		bool doubleOblique;
		double step; // mm
		int slices;
		double tiltDegrees;
	};
	double const degree = 3.141592653589793 / 180.0;
	std::vector<Case> const cases = {
		// Straight runs: one volume, no record.
		{6, true, 0.1, false, 5.0, 20, 0},
		{6, true, 0.1, true, 5.0, 20, 0},
		{6, true, 0.1, true, 1.0, 120, 0},
		{6, false, 0.1, true, 3.0, 40, 0},
		{5, true, 0.1, true, 5.0, 30, 0},
		{5, true, 0.5, false, 4.0, 30, 0},
		{7, true, 0.01, true, 1.0, 100, 0},
		{7, true, 0.05, true, 2.0, 60, 0},
		{8, true, 0.01, false, 0.5, 200, 0},
		{8, true, 0.2, true, 3.0, 40, 0},
		{6, true, 1.0, true, 6.0, 25, 0},
		{6, true, 0.0, true, 2.0, 60, 0},
		{8, false, 0.0, false, 1.0, 100, 0},
		// A 1 degree shear over the run: refused.
		{6, true, 0.1, false, 5.0, 40, 1},
		{6, true, 0.1, true, 5.0, 40, 1},
		{6, false, 0.1, true, 3.0, 60, 1},
		{5, true, 0.1, true, 5.0, 40, 1},
		{7, true, 0.01, true, 1.0, 100, 1},
		{8, true, 0.05, true, 2.0, 60, 1},
		{6, true, 1.0, true, 6.0, 60, 1},
		{6, true, 0.0, true, 2.0, 60, 1},
	};
	Eigen::Vector3d const offset(0.0063, -0.0037, 0.0421); // where the grid lies
	for (Case const& c : cases)
	{
		SCOPED_TRACE(::testing::Message()
			<< c.significant << " digits" << (c.keepZeros ? "" : " without trailing zeros") << ", grid " << c.grid
			<< ", " << (c.doubleOblique ? "double" : "single") << " oblique, " << c.step << " mm x " << c.slices << ", "
			<< c.tiltDegrees << " deg");
		Eigen::Matrix3d const axes = c.doubleOblique
			? Eigen::Matrix3d(Eigen::AngleAxisd(12 * degree, Eigen::Vector3d::UnitX()) *
				  Eigen::AngleAxisd(7 * degree, Eigen::Vector3d::UnitY()))
			: Eigen::Matrix3d(Eigen::AngleAxisd(-17 * degree, Eigen::Vector3d::UnitY()));
		// The run goes from (-110.5, -78.3, -3.4) towards the other side of the origin in every coordinate.
		Eigen::Vector3d const start(-110.5, -78.3, -3.4);
		Eigen::Vector3d const direction = axes.col(2).z() < 0 ? Eigen::Vector3d(-axes.col(2)) : axes.col(2);
		Eigen::Vector3d const shearDirection = axes.col(1);
		SyntheticSeries series;
		for (int k = 0; k < c.slices; ++k)
		{
			Eigen::Vector3d p =
				start + k * c.step * direction + k * c.step * std::tan(c.tiltDegrees * degree) * shearDirection;
			if (c.grid > 0)
				p = (p / c.grid).array().round() * c.grid + offset.array();
			std::string text;
			for (int i = 0; i < 3; ++i)
				text += (i ? "\\" : "") +
					(c.keepZeros ? fmt::format("{:#.{}g}", p[i], c.significant)
								 : fmt::format("{:.{}g}", p[i], c.significant));
			series.addWritten(text, axes.col(0), axes.col(1));
		}
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		expectOneVolumeOrATiltRecord(
			VR::groupVolumes(series.frames, &recorder), log, c.tiltDegrees == 0 ? std::size_t(c.slices) : 0);
	}
}

// The time points of a 4D series (every position repeated) are judged one by one as a stack of slices is: a shear
// or a gap within them splits each time point where it splits a stack, with the same record, and straight time
// points stay one volume each, also oblique ones whose positions were rounded to a coarse grid. A shear in one
// time point only leaves the positions unequally repeated: that is no 4D series, and its tilt is refused.
TEST(VolumeReconstruction, EveryTimePointOfA4DSeriesIsJudgedAsAStack)
{
	struct Case
	{
		char const* name;
		bool oblique;
		double grid; // mm the positions are rounded to; 0: exact
		double shearDegrees;
		int shearFrom; // the first sheared step
		int shearedTimePoint; // -1: every one
		int missing; // a slice left out of every time point; -1: none
		std::vector<std::vector<int>> volumes; // of every time point, as slice numbers
		std::vector<std::string> records; // a tilt record by the start of its text
	};
	std::string const tilt = "Angle tilt exceeded on ";
	int const timePoints = 3;
	int const slices = 8;
	double const step = 2.5;
	double const degree = 3.141592653589793 / 180.0;
	std::vector<std::vector<int>> const whole = {{0, 1, 2, 3, 4, 5, 6, 7}};
	std::vector<std::vector<int>> const alone = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
	std::string const loaded = "Every position holds 3 frames: the series is loaded as 3 volumes of 8 frames";
	std::string const split = "Every position holds 3 frames: the 3 time points are split where their slices break";
	std::vector<Case> const cases = {
		{"straight", false, 0, 0, 0, -1, -1, whole, {loaded}},
		{"oblique, straight, rounded to 0.1 mm", true, 0.1, 0, 0, -1, -1, whole, {loaded}},
		{"1 deg shear in every time point", true, 0, 1, 0, -1, -1, alone,
			{split, "Angle tilt exceeded on 21/21 frames("}},
		{"1 deg shear from slice 4 in every time point", true, 0, 1, 4, -1, -1, {{0, 1, 2, 3, 4}, {5}, {6}, {7}},
			{split, "Angle tilt exceeded on 9/21 frames("}},
		{"a slice missing in every time point", true, 0.1, 0, 0, -1, 3, {{0, 1, 2}, {4, 5, 6, 7}},
			{split, "3 frames are missing from volume"}},
		// The frames of the sheared time point lie between the others: one mixed stack, every frame alone.
		{"1 deg shear in one time point", true, 0, 1, 0, 1, -1, alone,
			{"Angle tilt exceeded on ", "Zero or equal spacing on 6/23 frames",
				"2 volumes of 2 frames are loaded as separate images"}},
	};
	Eigen::Matrix3d const axes = Eigen::Matrix3d(Eigen::AngleAxisd(12 * degree, Eigen::Vector3d::UnitX()) *
		Eigen::AngleAxisd(7 * degree, Eigen::Vector3d::UnitY()));
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Eigen::Matrix3d const frame = c.oblique ? axes : Eigen::Matrix3d::Identity();
		SyntheticSeries series;
		std::vector<std::vector<int>> indexOf(timePoints, std::vector<int>(slices, -1));
		for (int t = 0; t < timePoints; ++t)
			for (int k = 0; k < slices; ++k)
			{
				if (k == c.missing)
					continue;
				bool const sheared = c.shearedTimePoint < 0 || c.shearedTimePoint == t;
				Eigen::Vector3d p = Eigen::Vector3d(-78.31, -96.27, 32.61) + k * step * frame.col(2) +
					(sheared ? std::max(0, k - c.shearFrom) * step * std::tan(c.shearDegrees * degree) : 0.0) *
						frame.col(1);
				if (c.grid > 0)
					p = (p / c.grid).array().round() * c.grid;
				indexOf[t][k] = static_cast<int>(series.frames.size());
				series.add(p, frame.col(0), frame.col(1), c.grid > 0 ? 4 : 6);
			}
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		std::vector<std::vector<int>> groups = series.indicesOf(VR::groupVolumes(series.frames, &recorder));

		std::vector<std::vector<int>> expected;
		for (int t = 0; t < timePoints; ++t)
			for (auto const& volume : c.volumes)
			{
				expected.emplace_back();
				for (int k : volume)
					expected.back().push_back(indexOf[t][k]);
			}
		// Time points come out in their order, unless the frames form none.
		if (c.shearedTimePoint >= 0)
		{
			std::sort(groups.begin(), groups.end());
			std::sort(expected.begin(), expected.end());
		}
		EXPECT_EQ(groups, expected) << log.describe();
		EXPECT_EQ(log.errors.size(), c.records.size()) << log.describe();
		for (std::size_t i = 0; i < std::min(c.records.size(), log.errors.size()); ++i)
		{
			std::string const& text = log.errors[i].message;
			if (c.records[i].rfind(tilt, 0) != 0)
			{
				EXPECT_EQ(text, c.records[i]);
				continue;
			}
			if (text.rfind(c.records[i], 0) != 0)
			{
				ADD_FAILURE() << text << " does not start with " << c.records[i];
				continue;
			}
			EXPECT_EQ(log.errors[i].tag, TagProxy(DCM_GantryDetectorTilt));
			if (c.shearedTimePoint < 0)
			{
				EXPECT_NEAR(std::stod(text.substr(c.records[i].size())), c.shearDegrees, 1e-6) << text;
			}
		}
	}
}

TEST(VolumeReconstruction, UnitOfTheLastWrittenPlace)
{
	struct Case
	{
		char const* text;
		double unit;
	};
	for (Case const c : {Case{"-110.500", 1e-3}, Case{"-78.3063", 1e-4}, Case{"-3.35753", 1e-5}, Case{"12.5", 0.1},
			 Case{" 0.10 ", 0.01}, Case{"-6.964260e-01", 1e-7}, Case{"1.500000E+02", 1e-4}, Case{"1.5e3", 0.0},
			 Case{"1e-2", 0.01}, Case{"+.5", 0.1}, Case{"100", 0.0}, Case{"100.", 0.0}, Case{"", 0.0}, Case{"abc", 0.0},
			 Case{"1.2.3", 0.0}, Case{"1.5e", 0.0}, Case{"-", 0.0}, Case{"1e999", 0.0}})
	{
		SCOPED_TRACE(c.text);
		EXPECT_DOUBLE_EQ(VR::writtenUnit(c.text), c.unit);
	}
}

// Slices of another size than most of their orientation are set apart: they never join a volume of the others,
// and the positions they leave empty count as missing there. A slice of another orientation is apart already.
TEST(VolumeReconstruction, SlicesOfAnotherSizeAreSetApart)
{
	struct Case
	{
		char const* name;
		std::vector<int> odd; // of 11 axial slices 1 mm apart, 4 x 4 pixels of 0.5 mm
		bool coronal; // the odd slices also have another orientation
		bool cornerAligned; // the odd slices share the corner of the others, not the centre
		std::vector<std::vector<int>> expected;
		std::vector<std::string> records;
	};
	std::vector<int> const all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	std::string const oneApart = "1/11 frames differ in size from 4 x 4 and are set apart";
	std::vector<Case> const cases = {
		{"first", {0}, false, false, {{0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {oneApart}},
		{"middle", {5}, false, false, {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10}, {5}},
			{oneApart, "1 frames are missing from volume"}},
		{"middle, corner aligned", {5}, false, true, {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10}, {5}},
			{oneApart, "1 frames are missing from volume"}},
		{"last", {10}, false, true, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}}, {oneApart}},
		{"two", {3, 7}, false, true, {{0, 1, 2}, {4, 5, 6}, {8, 9, 10}, {3}, {7}},
			{"2/11 frames differ in size from 4 x 4 and are set apart", "2 frames are missing from volume",
				"1 volumes of 2 frames are loaded as separate images"}},
		{"middle, another orientation", {5}, true, false, {{0, 1, 2, 3, 4}, {6, 7, 8, 9, 10}, {5}},
			{"1/11 frames differ in orientation from most frames and are set apart in 1 stacks",
				"1 frames are missing from volume"}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SyntheticSeries series;
		for (int k : all)
		{
			bool const odd = std::find(c.odd.begin(), c.odd.end(), k) != c.odd.end();
			// 2 x 2 pixels of 0.5 mm: the corner of the 4 x 4 slices lies 0.5 mm farther from the centre.
			double const shift = odd && c.cornerAligned ? -0.5 : 0.0;
			FrameDescriptor& frame = odd && c.coronal
				? series.add(Eigen::Vector3d(10.125, 20.25, k), Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitZ())
				: series.add(Eigen::Vector3d(10.125 + shift, 20.25 + shift, k));
			if (odd)
				frame.imageDescriptor.width = frame.imageDescriptor.height = 2;
		}
		ErrorRecorder recorder;
		ErrorLog log;
		recorder.registerErrorHandler(log.handler());
		FrameGroups const groups = VR::groupVolumes(series.frames, &recorder);
		EXPECT_EQ(series.indicesOf(groups), c.expected) << log.describe();
		for (auto const& group : groups)
			for (auto const& frame : group)
				EXPECT_EQ(frame.imageDescriptor.width, group.front().imageDescriptor.width);
		std::vector<std::string> records;
		for (Error const& error : log.errors)
			records.push_back(error.message);
		EXPECT_EQ(records, c.records);
	}
}

// Every way a series comes apart into several images says why, naming the attribute that split it; where the
// positions form one stack, an Acquisition Number that changes within it does not split it.
TEST(VolumeReconstruction, EverySplitOfASeriesSaysWhy)
{
	struct Frame
	{
		double z;
		char const* acquisition = nullptr;
		char const* echo = nullptr;
		bool coronal = false;
		bool small = false; // 2 x 2 pixels instead of 4 x 4
		double x = 10.125;
		double pixelSpacing = 0.5;
		char const* written = nullptr; // Image Position (Patient) as written, instead of (x, 20.25, z)
	};
	struct Expected
	{
		std::string text;
		TagProxy tag;
	};
	struct Case
	{
		char const* name;
		char const* modality;
		std::vector<Frame> frames;
		std::vector<std::vector<int>> groups;
		std::vector<Expected> records;
	};
	TagProxy const none(0, 0);
	std::string const oneMissing = "1 frames are missing from volume";
	std::vector<Case> const cases = {
		// Four CT slices 5, 5 and 10 mm apart in two acquisitions: the acquisitions hold two slices each, the
		// positions a stack with a frame missing, and the positions win.
		{"CT, acquisitions within one stack with a gap", "CT", {{0, "4"}, {5, "4"}, {10, "5"}, {20, "5"}},
			{{0, 1, 2}, {3}}, {{oneMissing, none}}},
		{"CT, one acquisition with a gap", "CT", {{0, "1"}, {5, "1"}, {10, "1"}, {20, "1"}}, {{0, 1, 2}, {3}},
			{{oneMissing, none}}},
		{"CT, acquisitions within one regular stack", "CT", {{0, "4"}, {5, "4"}, {10, "5"}, {15, "5"}, {20, "5"}},
			{{0, 1, 2, 3, 4}}, {}},
		{"MR, acquisitions within one regular stack", "MR", {{0, "1"}, {2, "1"}, {4, "2"}, {6, "2"}}, {{0, 1, 2, 3}},
			{}},
		// Acquisitions whose slices mix into no stack each make their own volume; those that lie apart, or
		// repeat the positions, split where the positions do.
		{"CT, acquisitions mixed at other spacings", "CT",
			{{0, "1"}, {1, "1"}, {2, "1"}, {3, "1"}, {0.25, "2"}, {2.75, "2"}, {5.25, "2"}, {7.75, "2"}},
			{{0, 1, 2, 3}, {4, 5, 6, 7}},
			{{"The frames are split into 2 parts by AcquisitionNumber", TagProxy(DCM_AcquisitionNumber)}}},
		{"CT, acquisitions far apart", "CT", {{0, "1"}, {1, "1"}, {2, "1"}, {50.5, "2"}, {51.5, "2"}, {52.5, "2"}},
			{{0, 1, 2}, {3, 4, 5}},
			{{"The slice distance changes 1 times (by up to 47.5 mm) and the volume is split there",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"MR, acquisitions repeating the positions", "MR", {{0, "1"}, {1, "1"}, {2, "1"}, {0, "2"}, {1, "2"}, {2, "2"}},
			{{0, 1, 2}, {3, 4, 5}},
			{{"Every position holds 2 frames: the series is loaded as 2 volumes of 3 frames",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"MR, echoes", "MR", {{0, "1", "1"}, {1, "1", "1"}, {2, "1", "1"}, {0, "1", "2"}, {1, "1", "2"}, {2, "1", "2"}},
			{{0, 1, 2}, {3, 4, 5}}, {{"The frames are split into 2 parts by EchoNumbers", TagProxy(DCM_EchoNumbers)}}},
		{"repeated positions without numbers", "OT", {{0}, {1}, {2}, {0}, {1}, {2}}, {{0, 1, 2}, {3, 4, 5}},
			{{"Every position holds 2 frames: the series is loaded as 2 volumes of 3 frames",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"another orientation", "OT", {{0}, {1}, {2}, {3}, {1.5, nullptr, nullptr, true}}, {{0, 1, 2, 3}, {4}},
			{{"1/5 frames differ in orientation from most frames and are set apart in 1 stacks",
				TagProxy(DCM_ImageOrientationPatient)}}},
		{"another size", "OT", {{0}, {1}, {2}, {3}, {4, nullptr, nullptr, false, true}}, {{0, 1, 2, 3}, {4}},
			{{"1/5 frames differ in size from 4 x 4 and are set apart", TagProxy(DCM_Rows)}}},
		{"a change of spacing", "OT", {{0}, {1}, {2}, {3}, {5.5}, {8}, {10.5}}, {{0, 1, 2, 3}, {4, 5, 6}},
			{{"The slice distance changes 1 times (by up to 1.5 mm) and the volume is split there",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"two frames", "OT", {{0}, {1}}, {{0}, {1}},
			{{"1 volumes of 2 frames are loaded as separate images", TagProxy(DCM_ImagePositionPatient)}}},
		{"one position", "OT", {{4}, {4}, {4}}, {{0}, {1}, {2}},
			{{"All 3 frames lie at one position and are loaded as separate images",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"a tilt", "OT",
			{{0, nullptr, nullptr, false, false, 10}, {1, nullptr, nullptr, false, false, 11},
				{2, nullptr, nullptr, false, false, 12}},
			{{0}, {1}, {2}},
			{{"Angle tilt exceeded on 2/2 frames(45 deg vs. allowed 0.2001)", TagProxy(DCM_GantryDetectorTilt)}}},
		{"repeated positions with a tilt", "OT",
			{{0, nullptr, nullptr, false, false, 10}, {1, nullptr, nullptr, false, false, 11},
				{2, nullptr, nullptr, false, false, 12}, {0, nullptr, nullptr, false, false, 10},
				{1, nullptr, nullptr, false, false, 11}, {2, nullptr, nullptr, false, false, 12}},
			{{0}, {1}, {2}, {3}, {4}, {5}},
			{{"Every position holds 2 frames: the 2 time points are split where their slices break",
				 TagProxy(DCM_ImagePositionPatient)},
				{"Angle tilt exceeded on 4/4 frames(45 deg vs. allowed 0.2001)", TagProxy(DCM_GantryDetectorTilt)}}},
		// A frame's pose is at its centre, which moves with the pixel spacing (by 1.5 pixels of 4 x 4 here): no
		// slice leaves the line.
		{"the pixel spacing changes half-way", "OT",
			{{0}, {1}, {2}, {3}, {4, nullptr, nullptr, false, false, 10.425, 0.7},
				{5, nullptr, nullptr, false, false, 10.425, 0.7}, {6, nullptr, nullptr, false, false, 10.425, 0.7},
				{7, nullptr, nullptr, false, false, 10.425, 0.7}},
			{{0, 1, 2, 3}, {4, 5, 6, 7}},
			{{"4/8 frames differ in pixel spacing from 0.5 x 0.5 mm and are set apart", TagProxy(DCM_PixelSpacing)}}},
		{"the pixel spacing of one frame", "CT",
			{{0}, {1}, {2}, {3, nullptr, nullptr, false, false, 9.75, 0.25}, {4}, {5}, {6}},
			{{0, 1, 2}, {4, 5, 6}, {3}},
			{{"1/7 frames differ in pixel spacing from 0.5 x 0.5 mm and are set apart", TagProxy(DCM_PixelSpacing)},
				{"1 frames are missing from volume", none}}},
		{"a pixel spacing written with other places", "OT",
			{{0}, {1, nullptr, nullptr, false, false, 10.125, 0.50000001}, {2}, {3}}, {{0, 1, 2, 3}}, {}},
		{"a position that is not a number", "OT",
			{{0}, {1}, {2}, {3}, {0, nullptr, nullptr, false, false, 10.125, 0.5, "10.125\\20.25\\nan"}},
			{{0, 1, 2, 3}, {4}},
			{{"1/5 frames have no valid position and are loaded as separate images",
				TagProxy(DCM_ImagePositionPatient)}}},
		// Frames of which none has a position are loaded alone for that reason, not for sharing a position.
		{"no valid position at all", "OT",
			{{0, nullptr, nullptr, false, false, 10.125, 0.5, "10.125\\20.25\\nan"},
				{1, nullptr, nullptr, false, false, 10.125, 0.5, "-inf\\20.25\\3"},
				{2, nullptr, nullptr, false, false, 10.125, 0.5, "10.125\\20.25"}},
			{{0}, {1}, {2}},
			{{"3/3 frames have no valid position and are loaded as separate images",
				TagProxy(DCM_ImagePositionPatient)}}},
		{"infinite positions", "OT",
			{{0}, {0, nullptr, nullptr, false, false, 10.125, 0.5, "10.125\\20.25\\inf"}, {1},
				{0, nullptr, nullptr, false, false, 10.125, 0.5, "-inf\\20.25\\3"}, {2}, {3}},
			{{0, 2, 4, 5}, {1}, {3}},
			{{"2/6 frames have no valid position and are loaded as separate images",
				TagProxy(DCM_ImagePositionPatient)}}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SyntheticSeries series;
		for (std::size_t i = 0; i < c.frames.size(); ++i)
		{
			Frame const& f = c.frames[i];
			FrameDescriptor& frame = f.written ? series.addWritten(f.written)
				: f.coronal
				? series.add(Eigen::Vector3d(f.x, 20.25, f.z), Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitZ())
				: series.add(Eigen::Vector3d(f.x, 20.25, f.z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 4,
					  f.pixelSpacing);
			if (f.small)
				frame.imageDescriptor.width = frame.imageDescriptor.height = 2;
			DcmDataset& dataset = series.dataset(i);
			dataset.putAndInsertString(DCM_Modality, c.modality);
			dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
			if (f.acquisition)
				dataset.putAndInsertString(DCM_AcquisitionNumber, f.acquisition);
			if (f.echo)
				dataset.putAndInsertString(DCM_EchoNumbers, f.echo);
		}
		ErrorLog log;
		series.iods.front()->registerErrorHandler(log.handler());
		FrameGroups const groups = series.iods.front()->sortAndGroupFrames(series.frames);
		EXPECT_EQ(series.indicesOf(groups), c.groups) << log.describe();
		EXPECT_EQ(log.errors.size(), c.records.size()) << log.describe();
		if (log.errors.size() != c.records.size())
			continue;
		for (std::size_t i = 0; i < c.records.size(); ++i)
		{
			EXPECT_EQ(log.errors[i].message, c.records[i].text);
			EXPECT_EQ(log.errors[i].tag, c.records[i].tag) << log.errors[i].message;
		}
	}
}

TEST(VolumeReconstruction, PartitionsByValueInOrderOfFirstAppearance)
{
	std::function<Element<int> const&(IOD*)> const acquisition = [](IOD* iod) -> Element<int> const& {
		return static_cast<VolumetricImageIOD*>(iod)->m_acquisitionNumber;
	};
	struct Case
	{
		std::vector<char const*> values; // nullptr: attribute absent
		std::vector<std::vector<int>> expected;
		bool logsIgnored;
	};
	std::vector<Case> const cases = {
		{{"2", "1", "2", "1"}, {{0, 2}, {1, 3}}, false},
		{{"1", "2", "3"}, {{0, 1, 2}}, true},
		{{"1", nullptr, "1", "2"}, {{0, 1, 2, 3}}, false},
		{{}, {{}}, true},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.values.size());
		LogCapture capture;
		SyntheticSeries series;
		for (std::size_t i = 0; i < c.values.size(); ++i)
		{
			series.addAxial({static_cast<double>(i)});
			if (c.values[i])
				series.dataset(i).putAndInsertString(DCM_AcquisitionNumber, c.values[i]);
		}
		EXPECT_EQ(series.indicesOf(VR::partitionFramesByTag(acquisition, series.frames)), c.expected);
		EXPECT_EQ(capture.count(Log::Level::Debug, "DICOM", "resulted in one partition by frame and will be ignored."),
			c.logsIgnored ? 1u : 0u);
	}

	SyntheticSeries series;
	series.addAxial({0, 1});
	series.dataset(0).putAndInsertString(DCM_AcquisitionNumber, "7");
	series.dataset(1).putAndInsertString(DCM_AcquisitionNumber, "7");
	LogCapture capture;
	VR::partitionFramesByTag(acquisition, series.frames);
	EXPECT_EQ(capture.count(Log::Level::Debug, "DICOM", "Partitioning by tag 'AcquisitionNumber'"), 1u);
	EXPECT_THROW(VR::partitionFramesByTag({}, series.frames), std::bad_function_call);
}

TEST(VolumeReconstruction, DecimalPlacesOfStoredPositions)
{
	struct Case
	{
		char const* values;
		int digits;
	};
	for (Case const c : {Case{"12.50", 1}, Case{"-0.125", 3}, Case{"1.5e-3", 4}, Case{"2E-2", 2}, Case{"1.25E+02", 2},
			 Case{"100", 0}, Case{"1.000", 0}, Case{"-12.5000\\3.25\\1e-5", 5}, Case{"abc", 0}, Case{"", 0}})
	{
		SCOPED_TRACE(c.values);
		DcmDataset dataset;
		dataset.putAndInsertString(DCM_ImagePositionPatient, c.values);
		Element<std::vector<std::string>> const element(
			dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Type(1), false);
		EXPECT_EQ(VR::maxTransformationDigits(element), c.digits);
	}

	LogCapture capture;
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_ImagePositionPatient, "1.5e+\\2.25");
	Element<std::vector<std::string>> const element(
		dataset, DcmTag(DCM_ImagePositionPatient), ElementBase::Type(1), false);
	EXPECT_EQ(VR::maxTransformationDigits(element), 2);
	EXPECT_EQ(capture.count(Log::Level::Warning, "DICOM", "Could not extract exponent"), 1u);
}

TEST(VolumeReconstruction, SliceVarianceThresholdFollowsStoredDigits)
{
	SyntheticSeries series;
	EXPECT_EQ(VR::sliceVarianceThreshold(series.frames), 0.0);
	for (double z : {0.0, 1.0})
		series.add(Eigen::Vector3d(1.5, 2.25, z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 2, 0.5);
	EXPECT_EQ(VR::maxTransformationDigits(series.frames), 2);
	EXPECT_EQ(VR::sliceVarianceThreshold(series.frames), 0.03 + 4.440892098500626e-16);

	SyntheticSeries fine;
	fine.add(Eigen::Vector3d(1.123456, 2.25, 0.0), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 6, 0.5);
	EXPECT_EQ(VR::sliceVarianceThreshold(fine.frames), 0.01 + 4.440892098500626e-16);
}

// Spacing Between Slices is taken where every dataset states it and the positions cannot tell it apart from their
// own mean step (their written places leave it open); otherwise the positions give the spacing.
TEST(VolumeReconstruction, SliceSpacingUsesAgreeingSpacingBetweenSlices)
{
	struct Case
	{
		std::vector<char const*> spacing; // per dataset; nullptr: absent
		int decimals; // of the positions 0, 1 and 2 mm
		double expected;
	};
	for (Case const& c : {Case{{nullptr, nullptr, nullptr}, 4, 1.0}, Case{{"1.005", "1.005", "1.005"}, 1, 1.005},
			 Case{{"1.005", "1.005", "1.005"}, 4, 1.0}, Case{{"1.005", "1.005", "1.005"}, 2, 1.005},
			 Case{{"1.02", "1.02", "1.02"}, 1, 1.02}, Case{{"1.02", "1.02", "1.02"}, 2, 1.0},
			 Case{{"1.005", nullptr, "1.005"}, 1, 1.0}, Case{{"1.005", "1.005", "1.004"}, 1, 1.0}})
	{
		SCOPED_TRACE(::testing::Message() << c.spacing[0] << ", " << c.decimals << " places");
		SyntheticSeries series;
		for (double z : {0.0, 1.0, 2.0})
			series.add(Eigen::Vector3d(10.5, 20.25, z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), c.decimals);
		for (std::size_t i = 0; i < c.spacing.size(); ++i)
			if (c.spacing[i])
				series.dataset(i).putAndInsertString(DCM_SpacingBetweenSlices, c.spacing[i]);
		LogCapture capture;
		EXPECT_DOUBLE_EQ(VR::computeSliceSpacing(series.frames), c.expected);
		EXPECT_EQ(capture.count(
					  Log::Level::Debug, "DICOM", "Using SpacingBetweenSlices (1.005) instead of average spacing (1)"),
			c.expected == 1.005 ? 1u : 0u);
	}
	SyntheticSeries one;
	one.addAxial({4});
	EXPECT_EQ(VR::computeSliceSpacing(one.frames), 1.0);
}

TEST(VolumeReconstruction, SortingIsStableAlongTheFirstNormal)
{
	SyntheticSeries series;
	series.addAxial({1, 0, 1, 0});
	std::vector<FrameDescriptor> frames = series.frames;
	VR::sortFramesByPosition(frames);
	EXPECT_EQ(series.indicesOf({frames}), (std::vector<std::vector<int>>{{1, 3, 0, 2}}));
}

} // namespace
} // namespace Vexaluma::Dicom::Test

namespace Vexaluma::Dicom::Test {
namespace {

// Frames of a sparse segmentation on one grid: each at its own slice, or a refusal that says why.
TEST(SliceGrid, EveryFrameKeepsItsPositionOrTheGridIsRefused)
{
	struct Case
	{
		char const* name;
		std::vector<double> zs;
		int decimals;
		double preferred;
		double spacing;
		std::vector<int> slices; // empty: refused
		char const* refusal;
	};
	std::vector<Case> const cases = {
		{"first frame far", {-99.48, 103.02, 104.27, 105.52}, 2, 0.0, 1.25, {0, 162, 163, 164}, ""},
		{"frames in any order", {104.27, -99.48, 105.52, 103.02}, 2, 0.0, 1.25, {163, 0, 164, 162}, ""},
		{"shared positions share a slice", {0, 0, 2.5, 2.5}, 2, 0.0, 2.5, {0, 0, 1, 1}, ""},
		{"stated spacing finer than every step", {0, 5}, 2, 1.25, 1.25, {0, 4}, ""},
		{"stated spacing that the frames miss", {0, 2.5, 3.75}, 2, 2.5, 1.25, {0, 2, 3}, ""},
		{"steps of 2 and 3: half the smallest step", {0, 2.5, 6.25}, 2, 0.0, 1.25, {0, 2, 5}, ""},
		{"rounded thirds of a millimetre, one frame far", {0, 0.333, 0.667, 10.0}, 3, 0.0, 1.0 / 3.0, {0, 1, 2, 30},
			""},
		{"one frame", {7.5}, 2, 0.0, 1.0, {0}, ""},
		{"a frame between slices", {0, 1, 2, 2.63}, 4, 0.0, 0.0, {}, "Frame positions lie on no common grid"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SyntheticSeries series;
		for (double z : c.zs)
			series.add(
				Eigen::Vector3d(10.125, 20.25, z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), c.decimals);
		VR::SliceGrid const grid = VR::placeOnGrid(series.frames, c.preferred);
		if (c.slices.empty())
		{
			EXPECT_NE(grid.refusal.find(c.refusal), std::string::npos) << grid.refusal;
			continue;
		}
		ASSERT_EQ(grid.refusal, "");
		EXPECT_NEAR(grid.spacing, c.spacing, 1e-4);
		EXPECT_EQ(grid.sliceOfFrame, c.slices);
		// Slice k of the grid lies at the position of every frame placed on it.
		double const lowest = *std::min_element(c.zs.begin(), c.zs.end());
		int const last = *std::max_element(c.slices.begin(), c.slices.end());
		EXPECT_EQ(grid.span, last + 1);
		for (std::size_t i = 0; i < c.zs.size(); ++i)
		{
			Eigen::Vector3d const slice = grid.pose.block<3, 1>(0, 3) +
				grid.pose.block<3, 1>(0, 2) * (c.slices[i] - 0.5 * (grid.span - 1.0)) * grid.spacing;
			EXPECT_NEAR((slice - Eigen::Vector3d(10.125, 20.25, c.zs[i])).norm(), 0.0, 1e-2) << c.zs[i];
		}
		EXPECT_NEAR(grid.pose(2, 3) - 0.5 * (grid.span - 1.0) * grid.spacing, lowest, 1e-2);
	}
}

// Long series whose positions were written with few decimals: the steps between slices differ by the rounding,
// which adds up over hundreds of slices. The image road makes one volume of them; the grid of a segmentation at
// the same positions holds every frame on its own slice, in order, at the spacing the image road measures, with
// or without a stated spacing, and with slices left out (as a sparse segmentation's are).
TEST(SliceGrid, LongRoundedSeriesLieOnTheGridTheImageRoadFinds)
{
	struct Case
	{
		int count;
		double spacing;
		int decimals;
		std::vector<int> left = {}; // slices without a frame: only the grid is asked
	};
	std::vector<int> sparse;
	for (int k = 1; k < 300; ++k)
		if (k % 3 != 0 && k != 299 && !(k > 100 && k < 110))
			sparse.push_back(k);
	std::vector<Case> const cases = {
		{200, 0.625, 2},
		{50, 0.625, 2},
		{600, 0.625, 2},
		{2000, 0.625, 2},
		{200, 0.625, 1},
		{300, 1.0 / 3.0, 2},
		{300, 1.0 / 3.0, 3},
		{500, 0.7, 1},
		{400, 2.5 / 3.0, 2},
		{200, 1.25, 1},
		{1000, 0.625, 3},
		{1000, 0.6, 4},
		{200, 0.625, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 150, 151}},
		{300, 0.625, 2, sparse},
		{300, 1.0 / 3.0, 2, {0, 2, 4, 6, 8, 10, 12}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(fmt::format(
			"{} slices {} mm apart, {} decimals, {} left out", c.count, c.spacing, c.decimals, c.left.size()));
		SyntheticSeries series;
		std::vector<int> slices;
		for (int k = 0; k < c.count; ++k)
			if (std::find(c.left.begin(), c.left.end(), k) == c.left.end())
			{
				series.addWritten(fmt::format("{:.{}f}\\{:.{}f}\\{:.{}f}", 10.125, c.decimals, 20.25, c.decimals,
					-123.456 + c.spacing * k, c.decimals));
				slices.push_back(k);
			}
		int const first = slices.front();
		for (int& k : slices)
			k -= first;
		double const unit = std::pow(10.0, -c.decimals);
		if (c.left.empty())
		{
			ErrorRecorder recorder;
			std::vector<std::string> records;
			recorder.registerErrorHandler([&](Error const& e) { records.push_back(e.message); });
			auto const volumes = VR::groupVolumes(series.frames, &recorder);
			ASSERT_EQ(volumes.size(), 1u) << ::testing::PrintToString(records);
			EXPECT_EQ(volumes.front().size(), std::size_t(c.count));
			EXPECT_NEAR(VR::computeSliceSpacing(volumes.front()), c.spacing, unit / (c.count - 1) + 1e-9);
		}
		for (double preferred : {0.0, c.spacing})
		{
			SCOPED_TRACE(fmt::format("stated spacing {}", preferred));
			VR::SliceGrid const grid = VR::placeOnGrid(series.frames, preferred);
			ASSERT_EQ(grid.refusal, "");
			EXPECT_EQ(grid.sliceOfFrame, slices);
			EXPECT_EQ(grid.span, slices.back() + 1);
			EXPECT_NEAR(grid.spacing, c.spacing, 2.0 * unit / slices.back());
		}
	}
}

TEST(SliceGrid, FramesOffTheLineOrOfAnotherShapeAreRefused)
{
	struct Case
	{
		char const* name;
		std::function<void(SyntheticSeries&)> make;
		char const* refusal;
	};
	std::vector<Case> const cases = {
		{"a frame 1 mm across the plane",
			[](SyntheticSeries& s) {
				s.add(Eigen::Vector3d(10.125, 20.25, 0));
				s.add(Eigen::Vector3d(10.125, 20.25, 1));
				s.add(Eigen::Vector3d(11.125, 20.25, 2));
			},
			"Frames leave the line along the slice normal"},
		{"another orientation",
			[](SyntheticSeries& s) {
				s.add(Eigen::Vector3d(10.125, 20.25, 0));
				s.add(Eigen::Vector3d(10.125, 20.25, 1), Eigen::Vector3d::UnitY(), -Eigen::Vector3d::UnitX());
			},
			"Frames with different orientation are not supported"},
		{"no pose",
			[](SyntheticSeries& s) {
				s.add(Eigen::Vector3d(10.125, 20.25, 0));
				s.add(Eigen::Vector3d(10.125, 20.25, 1)).hasPose = false;
			},
			"A frame has no position and orientation"},
		{"another size",
			[](SyntheticSeries& s) {
				s.add(Eigen::Vector3d(10.125, 20.25, 0));
				s.add(Eigen::Vector3d(10.125, 20.25, 1)).imageDescriptor.width += 1;
			},
			"Frames differ in size"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		SyntheticSeries series;
		c.make(series);
		EXPECT_NE(VR::placeOnGrid(series.frames, 0.0).refusal.find(c.refusal), std::string::npos);
	}
	// A span too large for the slices of an image is counted, not placed: the caller bounds it.
	SyntheticSeries far;
	for (double z : {0.0, 1.0, 3e9})
		far.add(Eigen::Vector3d(10.125, 20.25, z), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 1);
	VR::SliceGrid const grid = VR::placeOnGrid(far.frames, 0.0);
	EXPECT_EQ(grid.refusal, "");
	EXPECT_DOUBLE_EQ(grid.span, 3e9 + 1);
	EXPECT_TRUE(grid.sliceOfFrame.empty());
}

} // namespace
} // namespace Vexaluma::Dicom::Test
