// Representation and codec parameters of the JPEG 2000 codec.
#include "dcmjp2k/djcparam.h"
#include "dcmjp2k/djrparam.h"

#include "dcmtk/dcmjpls/djrparam.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>

namespace {

// One parsing case: the text given to the string constructor and the ratio list that
// getCompressionRatios must return for it.
struct RatioCase
{
	const char* text;
	std::list<float> expected;
};

TEST(Jp2kRepresentationParameter, ReadsCommaSeparatedRatios)
{
	// Texts that do not start with a number fall back to the single ratio 1, and parsing stops at
	// the first point where no comma and number follow, so "20 10" and "15,x" both keep only their
	// first value.
	const RatioCase cases[] = {
		{"", {1.0f}},
		{"abc", {1.0f}},
		{"1", {1.0f}},
		{"20,10,1", {20.0f, 10.0f, 1.0f}},
		{"20, 10", {20.0f, 10.0f}}, // a blank after the comma is skipped
		{"20 10", {20.0f}}, // no comma: only the first number
		{"15,x", {15.0f}}, // a comma followed by no number ends the list
		{"12.5", {12.5f}},
	};
	for (const RatioCase& c : cases)
	{
		// Wrapping the text in std::string picks the string constructor, which parses; the
		// std::list<float> constructor used in later tests takes the ratios as they are.
		const DJ2KRepresentationParameter parameter{std::string(c.text)};
		// All cases run in one test, so the streamed text names the case that failed.
		EXPECT_EQ(parameter.getCompressionRatios(), c.expected) << "text \"" << c.text << "\"";
	}
}

TEST(Jp2kRepresentationParameter, CloneKeepsRatiosAndEqualityComparesThem)
{
	const DJ2KRepresentationParameter ratios20and10(std::string("20,10"));
	std::unique_ptr<DcmRepresentationParameter> copy(ratios20and10.clone());
	// ASSERT stops the test when the class name is wrong, so the static_cast below never runs on
	// another type.
	ASSERT_STREQ(copy->className(), "DJ2KRepresentationParameter");
	EXPECT_EQ(
		static_cast<DJ2KRepresentationParameter&>(*copy).getCompressionRatios(), (std::list<float>{20.0f, 10.0f}));
	EXPECT_TRUE(ratios20and10 == *copy);

	// The toolkit reuses a stored representation whose parameter compares equal: other ratios must differ.
	EXPECT_FALSE(ratios20and10 == DJ2KRepresentationParameter(std::string("50")));
	// {20} is a prefix of {20, 10} and must still compare unequal, so equality covers the whole
	// list and not just the leading ratios.
	EXPECT_FALSE(ratios20and10 == DJ2KRepresentationParameter(std::list<float>{20.0f}));
	// Two empty lists compare equal.
	EXPECT_TRUE(DJ2KRepresentationParameter(std::list<float>{}) == DJ2KRepresentationParameter(std::list<float>{}));
	// Never equal to another codec's parameter.
	EXPECT_FALSE(ratios20and10 == DJLSRepresentationParameter());
}

TEST(Jp2kRepresentationParameter, LosslessRequestIsTheSingleRatioOne)
{
	// The empty text parses to {1} (see the first test), so it counts as a lossless request.
	EXPECT_TRUE(DJ2KRepresentationParameter(std::string("")).isLosslessRequest());
	EXPECT_TRUE(DJ2KRepresentationParameter(std::string("1")).isLosslessRequest());
	// Only the list that is exactly {1} is lossless: a repeated 1, a 1 after another ratio and the
	// empty list are all lossy.
	EXPECT_FALSE(DJ2KRepresentationParameter(std::string("1,1")).isLosslessRequest());
	EXPECT_FALSE(DJ2KRepresentationParameter(std::string("20,1")).isLosslessRequest());
	EXPECT_FALSE(DJ2KRepresentationParameter(std::list<float>{}).isLosslessRequest());
}

TEST(Jp2kCodecParameter, ConstructorsSetTheirFieldsAndCloneCopiesThem)
{
	// 64 and 32 are different values, so a swap of getFirstValue and getSecondValue would fail the
	// checks below.
	const DJ2KCodecParameter encoder(true, 64, 32, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_never, true);
	std::unique_ptr<DcmCodecParameter> clone(encoder.clone());
	ASSERT_STREQ(clone->className(), "DJ2KCodecParameter");
	const auto& e = static_cast<const DJ2KCodecParameter&>(*clone);
	EXPECT_TRUE(e.getIrreversible());
	EXPECT_EQ(e.getFirstValue(), 64);
	EXPECT_EQ(e.getSecondValue(), 32);
	EXPECT_EQ(e.getColorTransform(), EJ2KMCT_colorImages);
	EXPECT_TRUE(e.getCreateOffsetTable());
	EXPECT_EQ(e.getUIDCreation(), EJ2KUC_never);
	EXPECT_TRUE(e.getConvertToSC());

	// The four arguments are read back in order below through getUIDCreation,
	// getPlanarConfiguration, getPhotometricMode and getIgnoreOffsetTable.
	const DJ2KCodecParameter decoder(EJ2KUC_always, EJ2KPC_colorByPlane, EJ2KPI_convertToCallerModel, true);
	std::unique_ptr<DcmCodecParameter> decoderClone(decoder.clone());
	const auto& d = static_cast<const DJ2KCodecParameter&>(*decoderClone);
	EXPECT_EQ(d.getUIDCreation(), EJ2KUC_always);
	EXPECT_EQ(d.getPlanarConfiguration(), EJ2KPC_colorByPlane);
	EXPECT_EQ(d.getPhotometricMode(), EJ2KPI_convertToCallerModel);
	EXPECT_TRUE(d.getIgnoreOffsetTable());
}

} // namespace
