// Segment descriptions: the 16-bit CIELab form, the conditions between their attributes, their Properties
// form, and the private block of the label value.
#include "Dicom/DicomIOD_SegmentationStorage.h"

#include <VexalumaFramework/Core/Math.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Collects what checkErrors(false) reports through a temporary handler. The const_cast is needed
// because registering handlers is non-const. The handler writes into the local vector by
// reference, so it is unregistered before returning.
std::vector<Error> errorsOf(Sequence<SegmentItem> const& sequence)
{
	std::vector<Error> errors;
	void* handle =
		const_cast<Sequence<SegmentItem>&>(sequence).registerErrorHandler([&](Error const& e) { errors.push_back(e); });
	sequence.checkErrors(false);
	const_cast<Sequence<SegmentItem>&>(sequence).unregisterErrorHandler(handle);
	return errors;
}

} // namespace

// L 0..100 scales to 0..65535 and a, b -128..127 scale to 0..65535 in steps of 65535 / 255 = 257.
// So a = 0 gives 257 * 128 = 32896 and 127 gives 65535.
TEST(SegmentItem, CieLabScaledFormBothWays)
{
	struct Case
	{
		std::vector<int> scaled;
		Eigen::Vector3d lab;
	};
	for (Case const& c : {Case{{65535, 32896, 32896}, {100, 0, 0}}, Case{{0, 0, 0}, {0, -128, -128}},
			 Case{{32768, 0, 65535}, {50, -128, 127}}})
	{
		EXPECT_TRUE(SegmentItem::decodeLab(c.scaled).isApprox(c.lab, 1e-3))
			<< SegmentItem::decodeLab(c.scaled).transpose();
		EXPECT_EQ(SegmentItem::encodeLab(c.lab), c.scaled);
	}
	// 65535 * 50 / 100 = 32767.5 rounds up.
	EXPECT_EQ(SegmentItem::encodeLab({50, 0, 0})[0], 32768);

	// Built with true as a new item, which the last test shows also writes the private creator.
	DcmItem item;
	SegmentItem segment(item, true);
	for (Eigen::Vector4d const& rgba :
		{Eigen::Vector4d(0.2, 0.6, 0.3, 0.5), Eigen::Vector4d(1, 1, 1, 1), Eigen::Vector4d(0, 0, 0.8, 0)})
	{
		segment.setColor(rgba);
		EXPECT_TRUE(segment.m_recommendedDisplayCIELabValue.isValid());
		Eigen::Vector4d const back = segment.color();
		// The tolerance covers the rounding through 16-bit Lab. Alpha is not kept: colour() gives
		// w = 1 even for inputs of 0.5 and 0.
		EXPECT_NEAR((back.head<3>() - rgba.head<3>()).norm(), 0.0, 2e-3);
		EXPECT_EQ(back.w(), 1.0);
	}
}

TEST(SegmentItem, ConditionsBetweenAttributes)
{
	struct Case
	{
		char const* name;
		char const* algorithmType; // nullptr: absent
		bool algorithmName;
		bool trackingId;
		bool trackingUid;
		std::vector<DcmTagKey> missing;
	};
	// Each case lists the tags expected as missing, in the order they are reported.
	std::vector<Case> const cases = {
		{"manual without name", "MANUAL", false, false, false, {}},
		{"automatic without name", "AUTOMATIC", false, false, false, {DCM_SegmentAlgorithmName}},
		{"semiautomatic with name", "SEMIAUTOMATIC", true, false, false, {}},
		{"no type at all", nullptr, false, false, false, {DCM_SegmentAlgorithmType, DCM_SegmentAlgorithmName}},
		{"tracking ID alone", "MANUAL", false, true, false, {DCM_TrackingUID}},
		{"tracking UID alone", "MANUAL", false, false, true, {DCM_TrackingID}},
		{"both tracking", "MANUAL", false, true, true, {}},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DcmItem dataset;
		// Number, label and both code sequences are filled below, so only the conditional
		// attributes can be reported.
		Sequence<SegmentItem> sequence(dataset, DCM_SegmentSequence, ElementBase::Mandatory);
		SegmentItem* item = sequence.insertItem();
		for (auto* code : {&item->m_segmentedPropertyCategoryCodeSequence, &item->m_segmentedPropertyTypeCodeSequence})
			code->insertItem()->m_codeValue.setValue("1");
		item->m_segmentNumber.setValue(1);
		item->m_segmentLabel.setValue("A");
		if (c.algorithmType)
			item->m_segmentAlgorithmType.setValue(c.algorithmType);
		if (c.algorithmName)
			item->m_segmentAlgorithmName.setValue("Tool");
		if (c.trackingId)
			item->m_trackingId.setValue("A");
		if (c.trackingUid)
			item->m_trackingUid.setValue("1.2.3");
		std::vector<DcmTagKey> missing;
		// Any error other than a missing attribute fails the case.
		for (Error const& e : errorsOf(sequence))
		{
			EXPECT_EQ(e.code, Error::MissingAttribute) << e.message;
			missing.push_back(DcmTagKey(e.tag.group, e.tag.element));
		}
		EXPECT_EQ(missing, c.missing);
	}
	// Two or four colour numbers are no colour.
	for (std::vector<int> const& lab : {std::vector<int>{1, 2}, std::vector<int>{1, 2, 3, 4}})
	{
		DcmItem item;
		SegmentItem segment(item);
		// A Lab value needs exactly three numbers; other counts leave it invalid.
		segment.m_recommendedDisplayCIELabValue.setValue(lab);
		EXPECT_FALSE(segment.m_recommendedDisplayCIELabValue.isValid());
		Properties p;
		segment.configuration(&p);
		// An invalid colour is left out of the Properties form rather than exported.
		EXPECT_FALSE(p.hasParam("recommendedDisplayCIELabValue"));
	}
}

TEST(SegmentItem, PropertiesFormAndDefaults)
{
	DcmItem empty;
	SegmentItem blank(empty);
	Properties p;
	blank.configuration(&p);
	// An empty item exports exactly these three keys, in this order, with the defaults checked
	// below.
	EXPECT_EQ(
		p.paramNames(), (std::vector<std::string>{"segmentLabel", "segmentAlgorithmType", "segmentAlgorithmName"}));
	std::string text;
	p.param("segmentLabel", text);
	EXPECT_EQ(text, "Unknown");
	p.param("segmentAlgorithmType", text);
	EXPECT_EQ(text, "SEMIAUTOMATIC");
	p.param("segmentAlgorithmName", text);
	EXPECT_EQ(text, "VEXALUMA");

	Properties in;
	in.setParam("segmentNumber", 4);
	in.setParam("segmentLabel", std::string("Kidney"));
	in.setParam("segmentAlgorithmType", std::string("MANUAL"));
	in.setParam("recommendedDisplayCIELabValue", std::vector<int>{1, 2, 3});
	in.setParam("trackingID", std::string("K"));
	in.setParam("trackingUID", std::string("1.2.3.4"));
	DcmItem item;
	SegmentItem segment(item);
	// A configure-then-configuration round trip must give back every value set here.
	segment.configure(&in);
	Properties out;
	segment.configuration(&out);
	int number = 0;
	EXPECT_TRUE(out.param("segmentNumber", number));
	EXPECT_EQ(number, 4);
	std::vector<int> lab;
	EXPECT_TRUE(out.param("recommendedDisplayCIELabValue", lab));
	EXPECT_EQ(lab, (std::vector<int>{1, 2, 3}));
	for (char const* key : {"segmentLabel", "segmentAlgorithmType", "trackingID", "trackingUID"})
	{
		std::string a, b;
		in.param(key, a);
		out.param(key, b);
		EXPECT_EQ(a, b) << key;
	}
}

TEST(SegmentItem, PrivateCreatorOnlyOnNewItemsAndVerifiedOnReading)
{
	// The creator at element 0x0010 reserves elements 0x1000 to 0x10FF of the group, where the
	// label value lives.
	DcmTag const creator(0x1723, 0x0010, EVR_LO);
	DcmTag const value(0x1723, 0x1000, EVR_US);
	{
		// Read: nothing written, another creator's block left alone and its value not taken.
		DcmItem item;
		item.putAndInsertUint16(DCM_SegmentNumber, 2);
		item.putAndInsertString(creator, "OtherVendor");
		item.putAndInsertUint16(value, 7);
		// An unchanged element count shows that reading added nothing to the item.
		unsigned long const before = item.card();
		SegmentItem segment(item);
		OFString text;
		item.findAndGetOFString(creator, text);
		EXPECT_EQ(std::string(text.c_str()), "OtherVendor");
		EXPECT_EQ(item.card(), before);
		EXPECT_FALSE(segment.hasPixelValue());
		// Under another creator the private 7 is ignored, and the Segment Number is the label.
		EXPECT_EQ(segment.labelValue(), 2);
	}
	{
		DcmItem item;
		item.putAndInsertUint16(DCM_SegmentNumber, 2);
		item.putAndInsertString(creator, "Vexaluma");
		item.putAndInsertUint16(value, 7);
		SegmentItem segment(item);
		EXPECT_EQ(segment.labelValue(), 7);
	}
	{
		// Without the private value the Segment Number is the label.
		DcmItem item;
		item.putAndInsertUint16(DCM_SegmentNumber, 3);
		EXPECT_EQ(SegmentItem(item).labelValue(), 3);
	}
	{
		DcmItem item;
		// Passing true marks a new item, which writes the creator "Vexaluma" right away.
		SegmentItem segment(item, true);
		OFString text;
		EXPECT_TRUE(item.findAndGetOFString(creator, text).good());
		EXPECT_EQ(std::string(text.c_str()), "Vexaluma");
		segment.m_segmentPixelValue.setValue(9);
		EXPECT_TRUE(segment.hasPixelValue());
	}
}
