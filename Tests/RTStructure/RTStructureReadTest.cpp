// Reading RT Structure Sets into point clouds: a real file checked against pydicom, and small datasets for
// the rules on ROI order, duplicates, missing references, colours, point counts and type spellings.
#include "RTTestSupport.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>
#include <Dicom/ReferencedInstancesExtension.h>
#include <Dicom/RTStructureDatasetHandler.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Contour = RTStructureDataComponent::Contour;
using Vexaluma::Test::clouds;
using Collector = Vexaluma::Test::ErrorCollector;

namespace {

// Small RT Structure Set datasets made item by item.
struct RoiSpec
{
	// When left empty, no ROI Number element is written. RoiRules uses this for the ROI that has
	// to sort ahead of every numbered one.
	std::optional<int> number;
	std::string name;
	std::string algorithm;
};
struct ContourSpec
{
	std::string type;
	// The count is written verbatim as Number of Contour Points, so a test can give a count that
	// disagrees with Contour Data. When empty, the element is left out.
	std::optional<std::string> count;
	std::string data; // backslash-separated, empty for none
};
struct RoiContourSpec
{
	// When empty, the item gets no Referenced ROI Number.
	std::optional<int> referenced;
	// The colour is written verbatim as ROI Display Color, so malformed values such as a single
	// "300" can be tested. When empty, the element is left out, and RoiRules expects white (1, 1,
	// 1) for such an ROI.
	std::optional<std::string> color;
	std::vector<ContourSpec> contours;
};

// Builds an RT Structure Set with a fixed patient name. It has one Structure Set ROI item per
// RoiSpec and one ROI Contour item per RoiContourSpec, each in the order given, so tests control
// item order, duplicates and missing elements exactly.
std::unique_ptr<DcmDataset> makeDataset(std::vector<RoiSpec> const& rois, std::vector<RoiContourSpec> const& contours)
{
	auto ds = std::make_unique<DcmDataset>();
	ds->putAndInsertString(DCM_SOPClassUID, UID_RTStructureSetStorage);
	ds->putAndInsertString(DCM_PatientName, "Roi^Table");
	for (auto const& r : rois)
	{
		DcmItem* item = nullptr;
		// Position -2 makes dcmtk create a new item and append it, so every spec gets its own item
		// rather than reusing the last one.
		ds->findOrCreateSequenceItem(DCM_StructureSetROISequence, item, -2);
		if (r.number)
			item->putAndInsertString(DCM_ROINumber, std::to_string(*r.number).c_str());
		item->putAndInsertString(DCM_ROIName, r.name.c_str());
		item->putAndInsertString(DCM_ROIGenerationAlgorithm, r.algorithm.c_str());
		// The frame of reference is derived from the ROI name, which lets RoiRules check each
		// cloud's UID against "1.2.3." plus its name.
		item->putAndInsertString(DCM_ReferencedFrameOfReferenceUID, ("1.2.3." + r.name).c_str());
	}
	for (auto const& c : contours)
	{
		DcmItem* item = nullptr;
		ds->findOrCreateSequenceItem(DCM_ROIContourSequence, item, -2);
		if (c.referenced)
			item->putAndInsertString(DCM_ReferencedROINumber, std::to_string(*c.referenced).c_str());
		if (c.color)
			item->putAndInsertString(DCM_ROIDisplayColor, c.color->c_str());
		for (auto const& k : c.contours)
		{
			DcmItem* contour = nullptr;
			item->findOrCreateSequenceItem(DCM_ContourSequence, contour, -2);
			contour->putAndInsertString(DCM_ContourGeometricType, k.type.c_str());
			if (k.count)
				contour->putAndInsertString(DCM_NumberOfContourPoints, k.count->c_str());
			// An empty string leaves Contour Data out, so a contour with no points can be built.
			if (!k.data.empty())
				contour->putAndInsertString(DCM_ContourData, k.data.c_str());
		}
	}
	return ds;
}

} // namespace

// The pydicom script is the reference. The loader's clouds must match it ROI by ROI in ascending
// ROI Number order, with the same names, colours, contour types and flat coordinate lists.
TEST(RTStructureRead, PydicomRtstructMatchesPydicom)
{
	std::string const path = Vexaluma::Test::pydicomFile("rtstruct.dcm");
	// The script pairs each ROI Contour item with its ROI through Referenced ROI Number and sorts
	// the ROIs by ROI Number. That is the order the loader's clouds are compared in.
	std::string const expected = Vexaluma::Test::runPython(R"(
import json, sys, pydicom
ds = pydicom.dcmread(sys.argv[1], force=True)
out = {"patient": str(ds.PatientName), "rois": []}
contours = {int(c.ReferencedROINumber): c for c in ds.ROIContourSequence}
for r in sorted(ds.StructureSetROISequence, key=lambda r: int(r.ROINumber)):
    c = contours.get(int(r.ROINumber))
    out["rois"].append({"name": str(r.ROIName), "algorithm": str(r.ROIGenerationAlgorithm),
        "color": [int(v) for v in c.ROIDisplayColor],
        "contours": [{"type": str(k.ContourGeometricType), "data": [float(v) for v in k.ContourData]} for k in c.ContourSequence]})
print(json.dumps(out))
)",
		{path});
	nlohmann::json const truth = nlohmann::json::parse(expected);

	auto dataset = Vexaluma::Test::readDataset(path);
	RTStructureDatasetHandler handler;
	EXPECT_EQ(handler.displayName(), "RTStructure");
	Collector collector;
	Progress progress;
	OwningDataList list = handler.loadFromDataset(*dataset, &collector.recorder, &progress);
	EXPECT_TRUE(collector.errors.empty());
	auto got = clouds(list);
	ASSERT_EQ(got.size(), truth["rois"].size());
	for (std::size_t i = 0; i < got.size(); ++i)
	{
		auto const& roi = truth["rois"][i];
		PointCloud const& cloud = *got[i];
		EXPECT_EQ(cloud.name(), roi["name"].get<std::string>());
		auto const* component = cloud.components().get<RTStructureDataComponent>();
		ASSERT_NE(component, nullptr);
		// The algorithm text from pydicom is not compared. Instead, every ROI of this file has to
		// load as the MANUAL code.
		EXPECT_EQ(component->generationAlgorithm, RTStructureDataComponent::MANUAL);
		for (int c = 0; c < 3; ++c)
			EXPECT_DOUBLE_EQ(component->color[c], roi["color"][std::size_t(c)].get<int>() / 255.0);
		ASSERT_EQ(component->contours.size(), roi["contours"].size());
		// Runs must lie back to back in the cloud's point list. Each run starts where the previous
		// one ended, and the lengths must add up to the cloud's point count (checked after the
		// loop).
		std::uint64_t start = 0;
		for (std::size_t k = 0; k < component->contours.size(); ++k)
		{
			auto const& data = roi["contours"][k]["data"];
			Contour const& run = component->contours[k];
			EXPECT_EQ(geometricTypeText(run.type), roi["contours"][k]["type"].get<std::string>());
			EXPECT_EQ(run.startIndex, start);
			// Run length counts points while Contour Data counts coordinates, so 4 points must
			// match 12 values.
			ASSERT_EQ(run.length * 3, data.size());
			auto points = run.extractPoints(cloud);
			for (std::size_t p = 0; p < points.size(); ++p)
				for (int a = 0; a < 3; ++a)
					EXPECT_EQ(points[p][a], data[3 * p + std::size_t(a)].get<double>());
			start += run.length;
		}
		EXPECT_EQ(cloud.points().size(), start);
		auto const* info = cloud.components().get<ImageInfoDataComponent>();
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->patientName, truth["patient"].get<std::string>());
	}
	// The file has no Referenced Series Sequence: no references component.
	EXPECT_EQ(got[0]->components().get<ReferencedInstancesComponent>(), nullptr);
	// A fixed count for the first ROI catches the case where both readers produce no points, which
	// the comparison loop alone would accept.
	ASSERT_EQ(got[0]->points().size(), 17u);
}

// selectDatasets splits its input into the datasets the handler takes and the rest. The null entry
// must land in neither list: 3 inputs give 1 taken and 1 left.
TEST(RTStructureRead, SelectsOnlyStructureSets)
{
	auto rt = makeDataset({}, {});
	auto ct = std::make_shared<DcmDataset>();
	ct->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	RTStructureDatasetHandler handler;
	auto [taken, rest] = handler.selectDatasets({ct, nullptr, std::shared_ptr<DcmDataset>(std::move(rt))});
	ASSERT_EQ(taken.size(), 1u);
	ASSERT_EQ(rest.size(), 1u);
	EXPECT_EQ(rest[0], ct);
}

// Each ROI and contour item below exercises one rule: ordering, a duplicate number, a missing
// number, a dangling reference, a missing or short colour, wrong point counts and unusual type
// spellings.
TEST(RTStructureRead, RoiRules)
{
	ContourSpec const square{"CLOSED_PLANAR", "4", "0\\0\\0\\1\\0\\0\\1\\1\\0\\0\\1\\0"};
	ContourSpec const triangle{"CLOSED_PLANAR", "3", "5\\5\\1\\6\\5\\1\\6\\6\\1"};
	// ROI 3 appears twice, ROI 11 has no contour item, and the last ROI has no number. Among the
	// contour items, the one for 9 points at no ROI, the one for 2 has 10 values for 3 points and
	// no colour, the one for 5 uses LINE and lower-case point, and the one for 0 has neither a
	// count nor data.
	auto ds = makeDataset(
		{
			{7, "seven", "AUTOMATIC"},
			{2, "two", " manual \t"},
			{5, "five", "Manual"},
			{3, "three-first", "MANUAL"},
			{3, "three-second", "SEMIAUTOMATIC"},
			{11, "unreferenced", "MANUAL"},
			{std::nullopt, "no-number", "guess"},
		},
		{
			{7, std::string("255\\128\\0"), {square, triangle}},
			{9, std::string("1\\2\\3"), {square}},
			{2, std::nullopt, {{"closed_planar", "3", "1\\2\\3\\4\\5\\6\\7\\8\\9\\10"}}},
			{5, std::string("300"), {{"LINE", "1", "1\\1\\1"}, {"point", "1", "2\\2\\2"}}},
			{3, std::string("0\\0\\255"), {triangle}},
			{0, std::string("10\\20\\30"), {{"OPEN_NONPLANAR", std::nullopt, ""}}},
		});
	Vexaluma::Test::LogCapture log;
	Collector collector;
	// A null progress pointer is accepted.
	OwningDataList list = RTStructureDatasetHandler().loadFromDataset(*ds, &collector.recorder, nullptr);
	auto got = clouds(list);

	// Ascending ROI Number; the second ROI 3 replaced the first; ROI without number counts as 0.
	std::vector<std::string> names;
	for (auto* c : got)
		names.push_back(c->name());
	// ROI 9 exists only as a contour reference and yields no cloud. ROI 11 still yields one, last
	// in the order.
	EXPECT_EQ(names, (std::vector<std::string>{"no-number", "two", "three-second", "five", "seven", "unreferenced"}));

	// Only the dangling reference goes to the recorder. The count mismatch and the LINE type are
	// reported through the log, checked at the end.
	ASSERT_EQ(collector.errors.size(), 1u);
	EXPECT_EQ(int(collector.errors[0].code), 2);
	EXPECT_EQ(int(collector.errors[0].type), 1);
	// "#1" is the zero-based index of the ROI Contour item: item 0 references 7 and item 1
	// references 9. The tag is Referenced ROI Number (3006,0084).
	EXPECT_EQ(collector.errors[0].message, "Contour #1 references an non-existing roi (9). Contour will be ignored");
	EXPECT_EQ(collector.errors[0].tag, TagProxy(0x3006, 0x0084));

	// Each row gives an index into got, the expected colour, the algorithm code, the runs as
	// {startIndex, length, type}, and the total number of points.
	struct Expect
	{
		std::size_t index;
		Eigen::Vector3d color;
		std::int32_t algorithm;
		std::vector<Contour> runs;
		std::size_t points;
	};
	// The algorithm codes show the mapping. "guess" gives 0, AUTOMATIC gives 1, SEMIAUTOMATIC
	// gives 2, and both " manual \t" and "Manual" give 3, so text is trimmed and case-insensitive.
	// A lone "300" gives (300/255, 1, 1): missing colour components become 1 and values above 255
	// are kept. The 10 values for 3 points yield 3 points, and LINE and "point" both become POINT.
	Expect const table[] = {
		{0, {10 / 255.0, 20 / 255.0, 30 / 255.0}, 0, {{0, 0, Contour::OPEN_NONPLANAR}}, 0},
		{1, {1, 1, 1}, 3, {{0, 3, Contour::CLOSED_PLANAR}}, 3},
		{2, {0, 0, 1}, 2, {{0, 3, Contour::CLOSED_PLANAR}}, 3},
		{3, {300 / 255.0, 1, 1}, 3, {{0, 1, Contour::POINT}, {1, 1, Contour::POINT}}, 2},
		{4, {1, 128 / 255.0, 0}, 1, {{0, 4, Contour::CLOSED_PLANAR}, {4, 3, Contour::CLOSED_PLANAR}}, 7},
	};
	for (auto const& e : table)
	{
		auto const* component = got[e.index]->components().get<RTStructureDataComponent>();
		ASSERT_NE(component, nullptr) << got[e.index]->name();
		EXPECT_TRUE(component->color.isApprox(e.color)) << got[e.index]->name();
		EXPECT_EQ(component->generationAlgorithm, e.algorithm) << got[e.index]->name();
		EXPECT_EQ(component->contours, e.runs) << got[e.index]->name();
		EXPECT_EQ(got[e.index]->points().size(), e.points) << got[e.index]->name();
		EXPECT_EQ(component->referencedFrameOfReferenceUID, "1.2.3." + got[e.index]->name());
	}
	// Seven's square takes points 0 to 3, so point 4 is the triangle's first point.
	EXPECT_EQ(got[4]->points()[4], Eigen::Vector3d(5, 5, 1));

	// The unreferenced ROI: named, with patient information, no points and no component.
	EXPECT_EQ(got[5]->components().get<RTStructureDataComponent>(), nullptr);
	EXPECT_TRUE(got[5]->points().empty());
	ASSERT_NE(got[5]->components().get<ImageInfoDataComponent>(), nullptr);
	EXPECT_EQ(got[5]->components().get<ImageInfoDataComponent>()->patientName, "Roi^Table");

	// 10 values for 3 points: both warnings; LINE: error log naming it.
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM",
				  "Size of ContourData (10) does not match 3 * NumberOfContourPoints (9)"),
		1u);
	// The 10 values trigger both warnings: one for not matching 9, and one because 10 is not a
	// multiple of 3.
	EXPECT_EQ(log.count(Log::Level::Warning, "DICOM", "ContourData does not contain a multiple of 3 coordinates"), 1u);
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "Unknown ContourGeometricType 'LINE', using POINT instead"), 1u);
}

// Two ROI Contour items for ROI 1 merge into one cloud. The second item's run must start after the
// first item's 2 points, so each run extracts only its own points.
TEST(RTStructureRead, SecondContourItemOfOneRoiKeepsRunsOnTheirPoints)
{
	auto ds = makeDataset({{1, "one", "MANUAL"}},
		{
			{1, std::string("1\\2\\3"), {{"CLOSED_PLANAR", "2", "0\\0\\0\\1\\1\\1"}}},
			{1, std::string("1\\2\\3"), {{"CLOSED_PLANAR", "1", "9\\9\\9"}}},
		});
	// Both the recorder and the progress may be null.
	OwningDataList list = RTStructureDatasetHandler().loadFromDataset(*ds, nullptr, nullptr);
	auto got = clouds(list);
	ASSERT_EQ(got.size(), 1u);
	auto const* component = got[0]->components().get<RTStructureDataComponent>();
	ASSERT_EQ(component->contours.size(), 2u);
	auto first = component->contours[0].extractPoints(*got[0]);
	auto second = component->contours[1].extractPoints(*got[0]);
	ASSERT_EQ(first.size(), 2u);
	ASSERT_EQ(second.size(), 1u);
	EXPECT_EQ(first[1], Eigen::Vector3d(1, 1, 1));
	EXPECT_EQ(second[0], Eigen::Vector3d(9, 9, 9));
}

// The series lists .1, .2 and .1 again, plus one item without a SOP Class UID. Each ROI must get
// the same component, including ROI 2, which has no contour item.
TEST(RTStructureRead, ReferencedSeriesReachEveryRoi)
{
	auto ds = makeDataset({{1, "a", ""}, {2, "b", ""}}, {{1, std::nullopt, {}}});
	DcmItem* series = nullptr;
	ds->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, series, -2);
	series->putAndInsertString(DCM_SeriesInstanceUID, "1.2.840.1");
	for (char const* uid : {"1.2.840.1.1", "1.2.840.1.2", "1.2.840.1.1"})
	{
		DcmItem* instance = nullptr;
		series->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, instance, -2);
		instance->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
		instance->putAndInsertString(DCM_ReferencedSOPInstanceUID, uid);
	}
	DcmItem* noClass = nullptr;
	series->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, noClass, -2);
	noClass->putAndInsertString(DCM_ReferencedSOPInstanceUID, "1.2.840.1.3");

	OwningDataList list = RTStructureDatasetHandler().loadFromDataset(*ds, nullptr, nullptr);
	for (auto* cloud : clouds(list))
	{
		auto const* refs = cloud->components().get<ReferencedInstancesComponent>();
		ASSERT_NE(refs, nullptr);
		ASSERT_EQ(refs->series().size(), 1u);
		// Two instances remain: the repeated .1 is counted once and the item without a class is
		// dropped.
		EXPECT_EQ(refs->series().at("1.2.840.1").size(), 2u);
	}
	auto const* refs = clouds(list)[0]->components().get<ReferencedInstancesComponent>();
	// The component is written to Properties and configured into a fresh one, and the equality
	// check proves the round trip keeps every series and instance.
	Properties p;
	refs->configuration(&p);
	ReferencedInstancesComponent restored;
	restored.configure(&p);
	EXPECT_EQ(restored, *refs);
}

// A dataset with no sequences at all must yield an empty list without errors being thrown.
TEST(RTStructureRead, EmptyDatasetGivesNothing)
{
	DcmDataset empty;
	Progress progress;
	OwningDataList list = RTStructureDatasetHandler().loadFromDataset(empty, nullptr, &progress);
	EXPECT_TRUE(list.empty());
}
