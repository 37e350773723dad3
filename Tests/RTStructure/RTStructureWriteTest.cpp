// Writing RT-structure point clouds as an RT Structure Set: the real file read, written and read again, what
// dciodvfy says about our output, and the rules on numbering, colours, types and incomplete input.
#include "RTTestSupport.h"

#include <Common/LogCapture.h>
#include <Common/TestData.h>
#include <Dicom/RTStructureDatasetHandler.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Contour = RTStructureDataComponent::Contour;
using Vexaluma::Test::clouds;
using Collector = Vexaluma::Test::ErrorCollector;

namespace {

// The status of the lookup is ignored. Callers compare against an empty string to detect an absent
// or empty value, as for the invalid geometric type. The pos argument selects one value of a
// multi-valued element such as Image Type.
std::string text(DcmItem& item, DcmTagKey const& tag, unsigned long pos = 0)
{
	OFString value;
	item.findAndGetOFString(tag, value, pos);
	return value.c_str();
}

// Returns null when the sequence or the item is missing. The index is cast to the signed position
// dcmtk expects.
DcmItem* item(DcmItem& parent, DcmTagKey const& sequence, unsigned long index)
{
	DcmItem* result = nullptr;
	parent.findAndGetSequenceItem(sequence, result, static_cast<signed long>(index));
	return result;
}

// A missing sequence counts as 0 items.
unsigned long itemCount(DcmItem& parent, DcmTagKey const& sequence)
{
	DcmSequenceOfItems* seq = nullptr;
	return parent.findAndGetSequence(sequence, seq).good() && seq ? seq->card() : 0;
}

} // namespace

// The file goes through load, export, write to disk and reload. The two loads must agree cloud by
// cloud, and dciodvfy must report no errors on the written file.
TEST(RTStructureWrite, RtstructRoundTripAndValidation)
{
	auto source = Vexaluma::Test::readDataset(Vexaluma::Test::pydicomFile("rtstruct.dcm"));
	OwningDataList first = RTStructureDatasetHandler().loadFromDataset(*source, nullptr, nullptr);
	Collector collector;
	auto written = exportRTStructToDataset(clouds(first), collector.recorder, nullptr);
	EXPECT_TRUE(collector.errors.empty());

	std::string const dir = Vexaluma::Test::makeScratchDir("rtwrite");
	std::string const file = dir + "/rs.dcm";
	Vexaluma::Test::writeDataset(*written, file);
	auto reread = Vexaluma::Test::readDataset(file);
	OwningDataList second = RTStructureDatasetHandler().loadFromDataset(*reread, nullptr, nullptr);
	auto a = clouds(first), b = clouds(second);
	ASSERT_EQ(a.size(), b.size());
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		EXPECT_EQ(a[i]->name(), b[i]->name());
		auto const& ca = *a[i]->components().get<RTStructureDataComponent>();
		auto const& cb = *b[i]->components().get<RTStructureDataComponent>();
		EXPECT_EQ(ca.contours, cb.contours);
		EXPECT_EQ(ca.generationAlgorithm, cb.generationAlgorithm);
		EXPECT_EQ(ca.referencedFrameOfReferenceUID, cb.referencedFrameOfReferenceUID);
		// Export turns colours into integers from 0 to 255, so a round trip may shift each
		// component by up to one step of 1/255.
		EXPECT_LE((ca.color - cb.color).cwiseAbs().maxCoeff(), 1.0 / 255.0);
		ASSERT_EQ(a[i]->points().size(), b[i]->points().size());
		for (std::size_t p = 0; p < a[i]->points().size(); ++p)
			EXPECT_TRUE(a[i]->points()[p].isApprox(b[i]->points()[p], 1e-9));
		EXPECT_EQ(a[i]->components().get<ImageInfoDataComponent>()->patientName,
			b[i]->components().get<ImageInfoDataComponent>()->patientName);
	}

	int exitCode = 0;
	std::string const report =
		Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(file) + " 2>&1", &exitCode);
	// Any occurrence of "Error" in dciodvfy's combined output fails the test; warnings do not.
	EXPECT_EQ(report.find("Error"), std::string::npos) << report;
	std::filesystem::remove_all(dir);
}

TEST(RTStructureWrite, AttributesOfTheStructureSet)
{
	Eigen::Vector3d const p(1, 2, 3);
	auto a = Vexaluma::Test::makeStructure("first", {{p, p, p, p}});
	auto b = Vexaluma::Test::makeStructure("second", {{p}}, Contour::POINT);
	auto c = Vexaluma::Test::makeStructure("third", {{p, p}}, Contour::OPEN_PLANAR);
	a->components().get<RTStructureDataComponent>()->color = {1.0, 0.5, 0.0};
	a->components().get<RTStructureDataComponent>()->generationAlgorithm = 2;
	// The colours show the conversion: clamp to 0..1, scale by 255, round to nearest. So 1.2 gives
	// 255, -0.1 gives 0, 0.498 gives 127 and 0.5 gives 128 (127.5 rounded up).
	b->components().get<RTStructureDataComponent>()->color = {1.2, -0.1, 0.498};
	// NaN is written as 0, and 0.25 gives 64 (63.75 rounded).
	c->components().get<RTStructureDataComponent>()->color = {std::nan(""), 0.25, 1.0};
	// Code 2 is written as SEMIAUTOMATIC. Unknown code 9, and b's unset algorithm, both give an
	// empty ROI Generation Algorithm.
	c->components().get<RTStructureDataComponent>()->generationAlgorithm = 9;
	// The enum value 5 is not a known type. It must produce error code 9 on Contour Geometric Type
	// (3006,0042), yet the contour is still written, with an empty type.
	c->components().get<RTStructureDataComponent>()->contours.push_back({0, 2, Contour::GeometricType(5)});

	Collector collector;
	auto ds = exportRTStructToDataset({a.get(), b.get(), c.get()}, collector.recorder, nullptr);
	ASSERT_EQ(collector.errors.size(), 1u);
	EXPECT_EQ(int(collector.errors[0].code), 9);
	EXPECT_EQ(collector.errors[0].message, "Invalid Contour::GeometricType");
	EXPECT_EQ(collector.errors[0].tag, TagProxy(0x3006, 0x0042));

	EXPECT_EQ(text(*ds, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.481.3");
	EXPECT_EQ(text(*ds, DCM_Modality), "RTSTRUCT");
	EXPECT_EQ(text(*ds, DCM_ImageType, 0), "DERIVED");
	EXPECT_EQ(text(*ds, DCM_ImageType, 1), "PRIMARY");
	EXPECT_EQ(text(*ds, DCM_SeriesNumber), "1");
	EXPECT_EQ(text(*ds, DCM_Manufacturer), "Vexaluma GmbH");
	EXPECT_EQ(text(*ds, DCM_SoftwareVersions), "4.4.6");
	EXPECT_FALSE(ds->tagExists(DCM_Laterality));
	// Type 1 attributes are never empty, also without patient information.
	EXPECT_FALSE(text(*ds, DCM_StudyInstanceUID).empty());
	EXPECT_FALSE(text(*ds, DCM_SeriesInstanceUID).empty());
	EXPECT_FALSE(text(*ds, DCM_StructureSetLabel).empty());
	// Only the presence of Structure Set Date is required, not a value.
	EXPECT_TRUE(ds->tagExists(DCM_StructureSetDate));

	struct Roi
	{
		char const* name;
		char const* algorithm;
		char const* color;
	};
	Roi const rois[] = {
		{"first", "SEMIAUTOMATIC", "255\\128\\0"}, {"second", "", "255\\0\\127"}, {"third", "", "0\\64\\255"}};
	// ROI numbers are the zero-based positions in the input list. The ROI item, the contour item
	// and the observation item of one cloud all share that number.
	for (unsigned long i = 0; i < 3; ++i)
	{
		DcmItem* roi = item(*ds, DCM_StructureSetROISequence, i);
		DcmItem* contour = item(*ds, DCM_ROIContourSequence, i);
		DcmItem* observation = item(*ds, DCM_RTROIObservationsSequence, i);
		ASSERT_TRUE(roi && contour && observation);
		EXPECT_EQ(text(*roi, DCM_ROINumber), std::to_string(i));
		EXPECT_EQ(text(*roi, DCM_ROIName), rois[i].name);
		EXPECT_EQ(text(*roi, DCM_ROIGenerationAlgorithm), rois[i].algorithm);
		EXPECT_EQ(text(*contour, DCM_ReferencedROINumber), std::to_string(i));
		OFString color;
		contour->findAndGetOFStringArray(DCM_ROIDisplayColor, color);
		EXPECT_EQ(std::string(color.c_str()), rois[i].color);
		EXPECT_EQ(text(*observation, DCM_ObservationNumber), std::to_string(i));
		EXPECT_EQ(text(*observation, DCM_ReferencedROINumber), std::to_string(i));
	}
	DcmItem* square = item(*item(*ds, DCM_ROIContourSequence, 0), DCM_ContourSequence, 0);
	EXPECT_EQ(text(*square, DCM_ContourGeometricType), "CLOSED_PLANAR");
	EXPECT_EQ(text(*square, DCM_NumberOfContourPoints), "4");
	DcmElement* data = nullptr;
	ASSERT_TRUE(square->findAndGetElement(DCM_ContourData, data).good());
	// 4 points times 3 coordinates gives a value multiplicity of 12.
	EXPECT_EQ(data->getVM(), 12u);
	DcmItem* invalid = item(*item(*ds, DCM_ROIContourSequence, 2), DCM_ContourSequence, 1);
	EXPECT_EQ(text(*invalid, DCM_ContourGeometricType), "");
}

TEST(RTStructureWrite, IncompleteInput)
{
	{
		Collector collector;
		// An empty list still returns a dataset, but with no elements, plus one error of type 2.
		auto ds = exportRTStructToDataset({}, collector.recorder, nullptr);
		ASSERT_TRUE(ds);
		EXPECT_EQ(ds->card(), 0u);
		ASSERT_EQ(collector.errors.size(), 1u);
		EXPECT_EQ(collector.errors[0].message, "Need at least one point cloud for export");
		EXPECT_EQ(int(collector.errors[0].type), 2);
	}
	auto a = Vexaluma::Test::makeStructure("a", {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}});
	{
		Collector collector;
		// A single null entry makes the export write nothing, even though a itself is valid.
		auto ds = exportRTStructToDataset({a.get(), nullptr}, collector.recorder, nullptr);
		EXPECT_EQ(ds->card(), 0u);
		ASSERT_EQ(collector.errors.size(), 1u);
		EXPECT_EQ(collector.errors[0].message, "PointCloud list must not contain nullptrs!");
	}
	// The second cloud lacks the component; the third has other patient information and a run that does not
	// fit its points.
	PointCloud plain(0, 0, "plain");
	auto b = Vexaluma::Test::makeStructure("b", {{{0, 0, 0}}});
	// A run of 5 points on a cloud that has only 1 point.
	b->components().get<RTStructureDataComponent>()->contours.push_back({0, 5, Contour::CLOSED_PLANAR});
	auto& infoA = a->components().getOrCreate<ImageInfoDataComponent>();
	infoA.patientName = "A";
	infoA.seriesNumber = "5";
	b->components().getOrCreate<ImageInfoDataComponent>().patientName = "B";
	Vexaluma::Test::LogCapture log;
	Collector collector;
	auto ds = exportRTStructToDataset({a.get(), &plain, b.get()}, collector.recorder, nullptr);
	std::vector<std::string> messages;
	for (auto const& e : collector.errors)
		messages.push_back(e.message);
	// Errors arrive in input order: the patient mismatch, found when comparing against a, then
	// plain's missing component, then b's oversized run.
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0],
		"PointClouds seem to have different ImageInfoDataComponents. Only the first PointCloud is used to set patient and study tags.");
	EXPECT_EQ(messages[1],
		"PointCloud is missing a RTStructureDataComponent. Resulting dataset will most likely be invalid.");
	EXPECT_NE(messages[2].find("does not fit its point cloud"), std::string::npos);
	EXPECT_EQ(text(*ds, DCM_PatientName), "A");
	EXPECT_EQ(text(*ds, DCM_SeriesNumber), "5");
	EXPECT_EQ(itemCount(*ds, DCM_StructureSetROISequence), 3u);
	// plain keeps an empty ROI item, so the numbering stays aligned. It gets no contour item,
	// which is why ROI Contour item 1 belongs to b and references ROI 2.
	EXPECT_EQ(item(*ds, DCM_StructureSetROISequence, 1)->card(), 0u);
	EXPECT_EQ(itemCount(*ds, DCM_ROIContourSequence), 2u);
	EXPECT_EQ(text(*item(*ds, DCM_ROIContourSequence, 1), DCM_ReferencedROINumber), "2");
	// Only b's fitting contour is written.
	EXPECT_EQ(itemCount(*item(*ds, DCM_ROIContourSequence, 1), DCM_ContourSequence), 1u);
}
