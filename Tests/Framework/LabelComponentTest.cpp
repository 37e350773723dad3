// Labels of a label map: the overlap encoder that gives sets of labels pixel values of their own, and the
// label configurations as Properties.
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Config/Properties.h>

#include <gtest/gtest.h>

using namespace Vexaluma;

TEST(LabelOverlapEncoder, SingleLabelsKeepTheirValueAndOverlapsTakeFreeOnes)
{
	LabelOverlapEncoder encoder;
	EXPECT_EQ(encoder.addLabel(0, 3), 3);
	EXPECT_EQ(encoder.addLabel(0, 255), 255);
	EXPECT_FALSE(encoder.containsOverlaps());
	// {3, 255}: the first free value from the top that is no known label.
	std::uint8_t const both = encoder.addLabel(3, 255);
	EXPECT_EQ(both, 254);
	EXPECT_TRUE(encoder.containsOverlaps());
	// The same set again gives the same value, from either side.
	EXPECT_EQ(encoder.addLabel(255, 3), both);
	EXPECT_EQ(encoder.addLabel(both, 3), both);
	EXPECT_EQ(encoder.labelValues(), (std::vector<int>{3, 255}));
	EXPECT_EQ(encoder.pixelValuesContainingLabel(3), (std::vector<std::uint8_t>{3, both}));
	EXPECT_EQ(encoder.addLabel(0, 0), 0);
	EXPECT_EQ(encoder.addLabel(0, 256), 0);

	// When every value is taken, a new combination gets 0.
	LabelOverlapEncoder full;
	for (int label = 1; label < 256; ++label)
		full.addLabel(0, label);
	EXPECT_EQ(full.addLabel(1, 2), 0);
}

TEST(LabelDataComponent, ConfigurationsRoundTripThroughProperties)
{
	LabelDataComponent labels;
	LabelDataComponent::LabelConfig config = LabelDataComponent::defaultLabelConfig(4);
	EXPECT_EQ(config.name, "Label 4");
	EXPECT_EQ(config.color.w(), 1.0);
	config.algorithmName = "Tool";
	config.algorithmType = 3;
	config.locked = true;
	config.categoryCodeValue = "49755003";
	config.typeCodeMeaning = "Mass";
	labels.setLabelConfig(4, config);
	labels.setLabelConfig(9, LabelDataComponent::defaultLabelConfig(9));
	EXPECT_EQ(labels.labelValues(), (std::vector<int>{4, 9}));

	Properties p;
	labels.configuration(&p);
	LabelDataComponent restored;
	restored.configure(&p);
	EXPECT_EQ(restored.labelConfigs(), labels.labelConfigs());
	EXPECT_NE(LabelDataComponent::defaultLabelConfig(1).color, LabelDataComponent::defaultLabelConfig(2).color);
}
