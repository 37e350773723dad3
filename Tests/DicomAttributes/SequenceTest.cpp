// Sequences of typed items: reload, append, validity, error records and the Properties round trip.
#include "Common/TestData.h"

#include "Dicom/DicomSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gtest/gtest.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Wraps one sequence item and binds ROINumber (mandatory) and ROIName (conditional) to it. The
// unnamed bool parameter is ignored.
struct RoiItem : SequenceItem
{
	explicit RoiItem(DcmItem& item, bool = false)
		: SequenceItem(item)
		, number(*this, DCM_ROINumber, ElementBase::Mandatory)
		, name(*this, DCM_ROIName, ElementBase::Conditional)
	{
		// Any number of 0 or below makes the element invalid. The -4 item in
		// CheckErrorsAndValidity fails here, while a missing number is reported separately as
		// absent.
		number.setValidator([](int const& n) { return n > 0; });
	}
	Element<int> number;
	Element<std::string> name;
};

// Maps the item's label to the key "label" of a Properties block. configureDefaults sets
// "unnamed", which is what items without a block of their own end up holding.
struct LabelItem : ConfigurableSequenceItem
{
	LabelItem(DcmItem& item, bool = false)
		: ConfigurableSequenceItem(item)
		, label(*this, DCM_SegmentLabel, ElementBase::Mandatory)
	{}
	// With a null block, the label keeps whatever the dataset already holds.
	void configure(Properties const* p) override
	{
		if (p)
			setElement(*p, label, "label");
	}
	// Writes the label into p under "label", so configure can read it back on another sequence. A
	// null p writes nothing.
	void configuration(Properties* p) const override
	{
		if (p)
			getElement(*p, label, "label", std::string("unnamed"));
	}
	void configureDefaults() override { label.setValue("unnamed"); }
	Element<std::string> label;
};

// Minimal ElementList whose dataset is the given item. A Sequence built with it as owner registers
// itself in elements().
struct Owner : ElementList
{
	explicit Owner(DcmItem& item)
		: m_item(item)
	{}
	DcmItem& dataset() override { return m_item; }
	// Held by reference, so the item must outlive the Owner.
	DcmItem& m_item;
};

DcmItem* addItem(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmItem* item = nullptr;
	// Position -2 appends a new item at the end, creating the sequence first if it is missing.
	// Callers dereference the result without checking it.
	parent.findOrCreateSequenceItem(sequence, item, -2);
	return item;
}

// Flattens each error to "code/type message" so one vector comparison checks every field. For
// example, code 9 and type 2 give "9/2 from the item".
std::vector<std::string> messages(std::vector<Error> const& errors)
{
	std::vector<std::string> result;
	for (Error const& e : errors)
		result.push_back(std::to_string(e.code) + "/" + std::to_string(e.type) + " " + e.message);
	return result;
}

} // namespace

TEST(Sequence, RtStructSequencesHoldEveryItem)
{
	std::string const path = Vexaluma::Test::pydicomFile("rtstruct.dcm");
	int rc = -1;
	std::string const counts =
		Vexaluma::Test::runPython("import sys, pydicom\nds = pydicom.dcmread(sys.argv[1], force=True)\n"
								  "print(len(ds.StructureSetROISequence), len(ds.ROIContourSequence))",
			{path}, &rc);
	ASSERT_EQ(rc, 0) << counts;

	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(path.c_str()).good());
	DcmDataset& ds = *file.getDataset();
	Owner owner(ds);
	Sequence<RoiItem> rois(owner, DCM_StructureSetROISequence, ElementBase::Mandatory);
	Sequence<SequenceItem> contours(ds, DCM_ROIContourSequence, ElementBase::Mandatory);
	EXPECT_EQ(std::to_string(rois.size()) + " " + std::to_string(contours.size()) + "\n", counts);
	// Only rois was given the owner; contours was bound straight to the dataset, so exactly one
	// element is registered.
	EXPECT_EQ(owner.elements().size(), 1u);
	EXPECT_TRUE(rois.isValid());
	EXPECT_GT(rois[0].number.value(), 0);

	Sequence<RoiItem> absent(ds, DCM_ReferencedSeriesSequence, ElementBase::Mandatory);
	EXPECT_TRUE(absent.empty());
	EXPECT_FALSE(absent.isValid());
	// The tag exists but is not a sequence, and it still yields no items.
	Sequence<RoiItem> notASequence(ds, DCM_PatientName, ElementBase::Mandatory);
	EXPECT_TRUE(notASequence.empty());
}

TEST(Sequence, ReloadInsertAndDatasetOrder)
{
	DcmDataset ds;
	// Items are added as 3, 1, 2, so the checks below show the sequence keeps the dataset's order
	// and does not sort.
	for (int n : {3, 1, 2})
		addItem(ds, DCM_StructureSetROISequence)->putAndInsertString(DCM_ROINumber, std::to_string(n).c_str());
	Sequence<RoiItem> rois(ds, DCM_StructureSetROISequence, ElementBase::Mandatory);
	ASSERT_EQ(rois.size(), 3u);
	EXPECT_EQ(rois[0].number.value(), 3);
	EXPECT_EQ(rois[2].number.value(), 2);

	// Appends both to the cached items and to the dataset, here as dataset item index 3.
	RoiItem* added = rois.insertItem();
	EXPECT_EQ(rois.size(), 4u);
	EXPECT_EQ(rois.m_items.back().get(), added);
	added->number.setValue(4);
	DcmItem* last = nullptr;
	ds.findAndGetSequenceItem(DCM_StructureSetROISequence, last, 3);
	EXPECT_EQ(&added->dataset(), last);

	// Other code adds an item to the dataset: a reload sees it and rebuilds every item.
	addItem(ds, DCM_StructureSetROISequence)->putAndInsertString(DCM_ROINumber, "5");
	// The sequence caches its items, so a dataset change stays unseen until reload.
	EXPECT_EQ(rois.size(), 4u);
	rois.reload();
	ASSERT_EQ(rois.size(), 5u);
	// The 4 set through added survives the rebuild because setValue wrote it into the dataset
	// item.
	EXPECT_EQ(rois[3].number.value(), 4);
	EXPECT_EQ(rois[4].number.value(), 5);

	// insertItem creates the attribute when it is missing.
	Sequence<RoiItem> created(ds, DCM_RTROIObservationsSequence, ElementBase::Conditional);
	EXPECT_FALSE(ds.tagExists(DCM_RTROIObservationsSequence));
	created.insertItem();
	EXPECT_TRUE(ds.tagExists(DCM_RTROIObservationsSequence));
	EXPECT_EQ(created.size(), 1u);
}

TEST(Sequence, CheckErrorsAndValidity)
{
	DcmDataset ds;
	addItem(ds, DCM_StructureSetROISequence)->putAndInsertString(DCM_ROINumber, "1");
	addItem(ds, DCM_StructureSetROISequence)->putAndInsertString(DCM_ROIName, "no number"); // mandatory element missing
	addItem(ds, DCM_StructureSetROISequence)->putAndInsertString(DCM_ROINumber, "-4"); // fails the validator
	Sequence<RoiItem> rois(ds, DCM_StructureSetROISequence, ElementBase::Mandatory);
	EXPECT_FALSE(rois.isValid()); // the invalid number; the missing one alone would not count

	std::vector<Error> received;
	rois.registerErrorHandler([&](Error const& e) { received.push_back(e); });
	// With false, both faults are reported: code 1 for the missing mandatory number and code 2 for
	// the invalid -4, both with type 0.
	rois.checkErrors(false);
	EXPECT_EQ(messages(received),
		(std::vector<std::string>{
			"1/0 Missing mandatory element: (3006,0022) ROINumber in sequence StructureSetROISequence",
			"2/0 Element has invalid value: (3006,0022) ROINumber (-4) in sequence StructureSetROISequence"}));
	EXPECT_EQ(received[0].tag, TagProxy(DCM_ROINumber));

	received.clear();
	// With true, only the invalid value is reported; the missing mandatory element is dropped.
	rois.checkErrors(true);
	EXPECT_EQ(messages(received),
		(std::vector<std::string>{
			"2/0 Element has invalid value: (3006,0022) ROINumber (-4) in sequence StructureSetROISequence"}));

	// Records that an item makes reach the sequence's handlers.
	received.clear();
	rois[1].registerError(9, 2, "from the item", TagProxy());
	EXPECT_EQ(messages(received), (std::vector<std::string>{"9/2 from the item"}));

	// Correcting the value in place is enough to make the sequence valid; no reload is needed.
	rois[2].number.setValue(7);
	EXPECT_TRUE(rois.isValid());
}

TEST(Sequence, ConfigurableRoundTripThroughProperties)
{
	DcmDataset ds;
	addItem(ds, DCM_SegmentSequence)->putAndInsertString(DCM_SegmentLabel, "A");
	ConfigurableSequence<LabelItem> segments(ds, DCM_SegmentSequence, ElementBase::Mandatory, -1);

	Properties p;
	// Grows the sequence from 1 to 3 items. Index 0 keeps its dataset label "A", block "1" sets
	// index 1, and index 2 gets only defaults.
	p.setParam("nElements", 3);
	p.addSubProperties("1")->setParam("label", std::string("B"));
	segments.configure(&p);
	ASSERT_EQ(segments.size(), 3u);
	EXPECT_EQ(segments[0].label.value(), "A");
	EXPECT_EQ(segments[1].label.value(), "B");
	EXPECT_EQ(segments[2].label.value(), "unnamed"); // defaults only: no block "2"

	Properties zero;
	zero.setParam("nElements", 0);
	// A count of 0 does not shrink the sequence: it stays at 3 items.
	segments.configure(&zero);
	EXPECT_EQ(segments.size(), 3u);

	Properties out;
	// Writes nElements and one sub-block per item, keyed by the item's index. Block "2" holds
	// "unnamed".
	segments.configuration(&out);
	int count = -1;
	ASSERT_TRUE(out.param("nElements", count));
	EXPECT_EQ(count, 3);
	std::string label;
	ASSERT_NE(out.subProperties("2"), nullptr);
	EXPECT_TRUE(out.subProperties("1")->param("label", label));
	EXPECT_EQ(label, "B");

	// A second sequence configured from that block becomes the same.
	DcmDataset copy;
	ConfigurableSequence<LabelItem> copied(copy, DCM_SegmentSequence, ElementBase::Mandatory, 0);
	copied.configure(&out);
	ASSERT_EQ(copied.size(), 3u);
	for (std::size_t i = 0; i < 3; ++i)
		EXPECT_EQ(copied[i].label.value(), segments[i].label.value());

	// An absurd item count from Properties is capped and recorded.
	Properties huge;
	// The requested count is far above maxConfiguredSequenceItems. The sequence is cut to that
	// limit and exactly one error with code 2 is recorded.
	huge.setParam("nElements", 2000000000);
	DcmDataset big;
	ConfigurableSequence<LabelItem> capped(big, DCM_SegmentSequence, ElementBase::Mandatory, 0);
	std::vector<Error> received;
	capped.registerErrorHandler([&](Error const& e) { received.push_back(e); });
	capped.configure(&huge);
	EXPECT_EQ(capped.size(), std::size_t(maxConfiguredSequenceItems));
	ASSERT_EQ(received.size(), 1u);
	EXPECT_EQ(received[0].code, 2);
}
