// The RT structure component: its properties layout and round trip, equality, and taking runs out of a cloud.
#include "RTTestSupport.h"

#include <Common/LogCapture.h>
#include <Dicom/RTStructureDataComponent.h>

#include <VexalumaFramework/Config/Parameter.h>
#include <VexalumaFramework/Config/Properties.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace Vexaluma;
using Vexaluma::Dicom::RTStructureDataComponent;
using Contour = RTStructureDataComponent::Contour;

// The defaults are read back through the written properties; the locals start with non-default
// values, so the checks show that param really overwrote them.
TEST(RTStructureDataComponent, DefaultConfigurationLayout)
{
	RTStructureDataComponent component;
	Properties p;
	component.configuration(&p);
	ASSERT_NE(p.subProperties("contours"), nullptr);
	EXPECT_TRUE(p.subProperties("contours")->subProperties().empty());
	Eigen::Vector3d color(9, 9, 9);
	std::string uid = "x";
	int algorithm = 9;
	ASSERT_TRUE(p.param("color", color));
	ASSERT_TRUE(p.param("referencedFrameOfReferenceUID", uid));
	ASSERT_TRUE(p.param("generationAlgorithm", algorithm));
	EXPECT_EQ(color, Eigen::Vector3d::Zero());
	EXPECT_EQ(uid, "");
	EXPECT_EQ(algorithm, 0);
	EXPECT_EQ(component.id(), "RTStructureDataComponent");
}

// Twelve contours give block names "0" to "11", which checks the order past ten; block 11 has
// startIndex 11 * 10 = 110.
TEST(RTStructureDataComponent, TwelveContoursRoundTripThroughProperties)
{
	RTStructureDataComponent component;
	for (int i = 0; i < 12; ++i)
		component.contours.push_back({std::uint64_t(i) * 10, std::uint64_t(i) + 3, Contour::GeometricType(i % 4)});
	component.color = {0.25, 0.5, 1.0};
	component.referencedFrameOfReferenceUID = "1.2.3.4";
	component.generationAlgorithm = RTStructureDataComponent::SEMIAUTOMATIC;

	Properties p;
	component.configuration(&p);
	auto blocks = p.subProperties("contours")->subProperties();
	ASSERT_EQ(blocks.size(), 12u);
	for (int i = 0; i < 12; ++i)
		EXPECT_EQ(blocks[std::size_t(i)]->name(), std::to_string(i));
	unsigned long start = 0;
	ASSERT_TRUE(blocks[11]->param("startIndex", start));
	EXPECT_EQ(start, 110u);

	RTStructureDataComponent restored;
	// configure must rebuild an equal component from the properties that configuration wrote;
	// clone and assign must both give an equal copy.
	restored.configure(&p);
	EXPECT_EQ(restored, component);
	std::unique_ptr<DataComponentBase> clone = component.clone();
	EXPECT_TRUE(clone->equals(component));
	RTStructureDataComponent assigned;
	EXPECT_TRUE(assigned.assign(component));
	EXPECT_EQ(assigned, component);
}

TEST(RTStructureDataComponent, ConfigureKeepsWhatIsMissing)
{
	RTStructureDataComponent component;
	component.contours.push_back({0, 4, Contour::CLOSED_PLANAR});
	component.color = {1, 0, 0};
	component.referencedFrameOfReferenceUID = "1.2";
	component.generationAlgorithm = RTStructureDataComponent::MANUAL;

	// No "contours" block: contours cleared, the rest kept (even though the block names other values).
	Properties withoutContours;
	withoutContours.setParam("generationAlgorithm", 1);
	component.configure(&withoutContours);
	EXPECT_TRUE(component.contours.empty());
	EXPECT_EQ(component.generationAlgorithm, RTStructureDataComponent::MANUAL);
	EXPECT_EQ(component.referencedFrameOfReferenceUID, "1.2");

	// A contour block without "length" gives length 0; any type is kept; no "generationAlgorithm" keeps it.
	Properties p;
	Properties* block = p.addSubProperties("contours")->addSubProperties("whatever");
	// Set as unsigned long, the type the startIndex parameter is read back with.
	block->setParam("startIndex", 5ul);
	block->setParam("type", 7);
	component.configure(&p);
	ASSERT_EQ(component.contours.size(), 1u);
	EXPECT_EQ(component.contours[0].startIndex, 5u);
	EXPECT_EQ(component.contours[0].length, 0u);
	EXPECT_EQ(int(component.contours[0].type), 7);
	EXPECT_EQ(component.generationAlgorithm, RTStructureDataComponent::MANUAL);

	component.configure(nullptr); // nothing happens
	EXPECT_EQ(component.contours.size(), 1u);
}

// The Parameter registered on a only is part of the configurable side, which the comparison leaves
// out.
TEST(RTStructureDataComponent, EqualityIgnoresConfigurablePartButNotNaN)
{
	RTStructureDataComponent a, b;
	Parameter<int> extra("extra", 3, &a);
	EXPECT_EQ(a, b);
	// NaN compares unequal to everything, itself included, so even a == a is false while a colour
	// component is NaN.
	a.color[1] = std::nan("");
	b.color[1] = std::nan("");
	EXPECT_FALSE(a == b);
	EXPECT_FALSE(a == a);
	b.color[1] = 0.0;
	a.color[1] = 0.0;
	a.contours.push_back({0, 1, Contour::POINT});
	EXPECT_FALSE(a == b);
}

TEST(RTStructureDataComponent, ExtractPointsChecksTheRun)
{
	PointCloud cloud(0, 0, "");
	std::vector<Eigen::Vector3d> points;
	for (int i = 0; i < 10; ++i)
		points.emplace_back(i, 2 * i, 3 * i);
	cloud.setPoints(points);

	struct Case
	{
		std::uint64_t start, length;
		std::size_t expected;
		char const* message; // expected error text, or null for none
	};
	// huge is 2^64 - 3, so 5 + huge passes 2^64 and wraps to 2 in uint64_t arithmetic.
	std::uint64_t const huge = std::numeric_limits<std::uint64_t>::max() - 2;
	// Zero length gives no points and no error only when the start lies inside the cloud: start 10
	// equals the size of 10 and is refused, and 4 + 7 = 11 passes the end.
	Case const cases[] = {
		{0, 10, 10, nullptr},
		{3, 0, 0, nullptr},
		{10, 0, 0, "The Contours startIndex (10) is not a valid index for given PointCloud (size: 10)"},
		{4, 7, 0, "The Contours endIndex (11) is not a valid index for given PointCloud (size: 10)"},
		// start + length wraps around 2^64: must be refused, not read far outside the cloud.
		{5, huge, 0, "The Contours endIndex (18446744073709551615) is not a valid index"},
	};
	for (auto const& c : cases)
	{
		// A fresh capture for each case, so error counts do not add up across cases.
		Vexaluma::Test::LogCapture log;
		std::vector<Eigen::Vector3d> got = Contour{c.start, c.length, Contour::CLOSED_PLANAR}.extractPoints(cloud);
		EXPECT_EQ(got.size(), c.expected) << c.start << "," << c.length;
		if (c.message)
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM", c.message), 1u) << c.message;
		else
			EXPECT_EQ(log.count(Log::Level::Error, "DICOM"), 0u);
	}
	// Point i is (i, 2i, 3i), so start 2 with length 3 gives the points for i = 2, 3 and 4.
	auto run = Contour{2, 3, Contour::POINT}.extractPoints(cloud);
	ASSERT_EQ(run.size(), 3u);
	EXPECT_EQ(run[0], Eigen::Vector3d(2, 4, 6));
	EXPECT_EQ(run[2], Eigen::Vector3d(4, 8, 12));
}
