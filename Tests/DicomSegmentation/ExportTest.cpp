// Label maps written as binary Segmentation objects: the dataset's layout, its records, and what reference
// tools (dciodvfy, dcentvfy, pydicom, the toolkit's segmentation module) and our own import read from it.
#include "DicomSegmentation/SegTestSupport.h"

#include "Dicom/DicomDataComponents.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomSegIoAlgorithm.h"

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using namespace Vexaluma::Test;

namespace {

// Collects, in order, every Error reported to its recorder, so that a test can count records and
// read their code, type and message.
struct Records
{
	// Filled by the handler registered in the constructor; it starts empty, so a fresh Records
	// sees only one export's records.
	std::vector<Error> errors;
	// Passed to the export functions by reference; the records it receives land in errors.
	ErrorRecorder recorder;
	Records()
	{
		// The handler captures this, so a Records has to outlive any export that reports to its
		// recorder.
		recorder.registerErrorHandler([this](Error const& e) { errors.push_back(e); });
	}
};

// A label map of w x h x slices whose voxel i (flat index) holds value(i).
std::unique_ptr<SharedImageSet> labelMap(
	int w, int h, int slices, std::function<unsigned char(std::size_t)> const& value)
{
	// One channel of 8-bit values; the refusal test shows that 16-bit or two-channel maps are
	// rejected.
	ImageDescriptor descriptor(PixelType::UInt8, w, h, slices, 1);
	// Spacing x 0.5, y 0.75 and z 2.0 are all different, so a swapped axis shows in Pixel Spacing
	// (row then column: "0.75\0.5") and in Spacing Between Slices ("2").
	descriptor.setSpacing(Eigen::Vector3d(0.5, 0.75, 2.0), true);
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	// Flat index i runs x fastest, then y, then slice, so slice s of a w x h map covers indices
	// s*w*h up to (s+1)*w*h-1.
	for (std::size_t i = 0; i < image->numElements(); ++i)
		image->setValue(i, value(i));
	auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
	// The Label modality marks the set as a label map for the export.
	set->setModality(Data::Modality::Label);
	return set;
}

// Multi-valued elements come back joined by backslashes, as dcmtk joins them; an absent tag gives
// an empty string.
std::string stringOf(DcmItem& item, DcmTagKey const& tag)
{
	OFString text;
	// The status is ignored on purpose: tests compare against an empty string to detect absence.
	item.findAndGetOFStringArray(tag, text);
	return text.c_str();
}

// Returns nullptr when the sequence is missing or index is past its last item; several loops below
// stop on that null.
DcmItem* itemOf(DcmItem& parent, DcmTagKey const& sequence, long index = 0)
{
	DcmItem* item = nullptr;
	parent.findAndGetSequenceItem(sequence, item, index);
	return item;
}

// Lines of a tool's output that begin with prefix; used to keep only the "Error" lines of the
// validators.
std::vector<std::string> linesStartingWith(std::string const& text, std::string const& prefix)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	// rfind from position 0 matches only at the start, so it is a starts-with test.
	for (std::string line; std::getline(in, line);)
		if (line.rfind(prefix, 0) == 0)
			lines.push_back(line);
	return lines;
}

// The bit of pixel i of frame f.
// Writes the label map to `file` through the IO algorithm's write mode, the images given as its references;
// whether the write succeeded.
bool writtenWithReferences(SharedImageSet& map, SharedImageSet& images, std::string const& file)
{
	// The map is the data to write and images are its referenced images, from which frames take
	// their source slices and the dataset takes its Frame of Reference.
	DicomIoAlgorithm writer(&map, {&images}, IoAlgorithm::Write, false);
	writer.setLocation(file);
	writer.compute();
	// A status of 0 is success; any other value makes the caller's ASSERT fail.
	return writer.status() == 0;
}

// Pixel Data of a BINARY Segmentation packs one bit per pixel, least significant bit first, with
// frames following each other and no padding between them. Pixel i of frame f is bit b =
// f*plane+i. For example, f=1, plane=9, i=0 gives b=9, which is bit 1 of byte 1. The dataset must
// hold Pixel Data.
bool bitOf(DcmDataset& dataset, std::uint64_t f, std::uint64_t plane, std::uint64_t i)
{
	DcmElement* element = nullptr;
	dataset.findAndGetElement(DCM_PixelData, element);
	Uint8* bytes = nullptr;
	element->getUint8Array(bytes);
	std::uint64_t const b = f * plane + i;
	// b/8 picks the byte and b%8 the bit within it, counting from the low end.
	return (bytes[b / 8] >> (b % 8)) & 1;
}

} // namespace

// Each case either yields no dataset and no record (nothing to write) or no dataset and exactly
// one Failure record with code 16 and a fixed message.
TEST(SegExport, RefusalsAndTheirRecords)
{
	// A valid map with one labelled voxel (the centre, i=4), used as the first layer of pairs that
	// differ in one respect.
	auto ok = labelMap(3, 3, 1, [](std::size_t i) { return i == 4 ? 1 : 0; });
	auto empty = labelMap(3, 3, 1, [](std::size_t) { return 0; });
	// A second image in the same set is refused, even though each image alone would be valid.
	auto twoImages = labelMap(3, 3, 1, [](std::size_t) { return 1; });
	twoImages->add(std::make_shared<SharedImage>(
		std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(PixelType::UInt8, 3, 3, 1, 1))));
	// UInt16 voxels are refused with the same message as a second channel.
	auto wide = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(
		std::make_shared<TypedImage<unsigned short>>(ImageDescriptor(PixelType::UInt16, 3, 3, 1, 1))));
	auto twoChannels = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(
		std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(PixelType::UInt8, 3, 3, 1, 2))));
	// 4 x 3 against ok's 3 x 3: the layers' descriptors differ.
	auto bigger = labelMap(4, 3, 1, [](std::size_t) { return 1; });
	auto moved = labelMap(3, 3, 1, [](std::size_t) { return 1; });
	Eigen::Matrix4d shifted = moved->matrix();
	// A translation only 1e-9 off is still refused, so layer matrices need to agree closer than
	// this.
	shifted(1, 3) += 1e-9;
	moved->setMatrix(shifted);
	auto notANumber = labelMap(3, 3, 1, [](std::size_t) { return 1; });
	Eigen::Matrix4d nan = notANumber->matrix();
	// NaN never compares equal, so this matrix is reported as different rather than let through.
	nan(0, 1) = std::nan("");
	notANumber->setMatrix(nan);
	// An encoder that makes a value stand for label 0 (the background) and 2: which voxels are whose is unknown.
	auto backgroundLabel = labelMap(3, 3, 1, [](std::size_t i) { return i == 4 ? 5 : 0; });
	{
		auto encoder = std::make_unique<LabelOverlapEncoder>();
		encoder->setPixelValue(5, std::bitset<256>().set(0).set(2));
		backgroundLabel->components().getOrCreate<LabelDataComponent>().setOverlapEncoder(std::move(encoder));
	}
	// Refused even as the only layer, so rigidity is checked per map and not only between layers.
	auto sheared = labelMap(3, 3, 1, [](std::size_t) { return 1; });
	Eigen::Matrix4d shear = Eigen::Matrix4d::Identity();
	// Row x taking 0.5 of y skews the axes, so no orthonormal row and column direction describes
	// the slices.
	shear(0, 1) = 0.5;
	sheared->setMatrix(shear);

	struct Case
	{
		char const* name;
		std::vector<SharedImageSet*> input;
		int code; // -1: no record
		char const* text;
	};
	// "background only" has nothing but value 0, so there is no segment to write; like the empty
	// list, it gives a null dataset and no record.
	std::vector<Case> const cases = {
		{"empty list", {}, -1, ""},
		{"background only", {empty.get()}, -1, ""},
		{"two images", {ok.get(), twoImages.get()}, 16,
			"Exporting labelmaps with multiple images is currently not supported"},
		{"16-bit", {wide.get()}, 16, "Can only export 8bit labelmaps at the moment"},
		{"two channels", {twoChannels.get()}, 16, "Can only export 8bit labelmaps at the moment"},
		{"other descriptor", {ok.get(), bigger.get()}, 16,
			"Exporting multiple labelmaps with different image descriptors is not supported."},
		{"matrix differing slightly", {ok.get(), moved.get()}, 16,
			"Exporting multiple labelmaps with different matrices is not supported."},
		{"matrix with NaN", {ok.get(), notANumber.get()}, 16,
			"Exporting multiple labelmaps with different matrices is not supported."},
		{"encoded background", {backgroundLabel.get()}, 16,
			"The overlap encoder of labelmap layer 0 makes a pixel value stand for label 0, which is the background: "
			"its segments cannot be told apart."},
		{"sheared matrix", {sheared.get()}, 16,
			"The labelmap's matrix is not rigid: its slices cannot be written as positions and orientations."},
	};
	// A fresh Records per case keeps one case's records out of the next case's count.
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Records records;
		// The dataset must be null for every case, including the two without a record.
		EXPECT_EQ(exportSegmentationsToDataset(c.input, records.recorder, false, nullptr), nullptr);
		if (c.code < 0)
			EXPECT_TRUE(records.errors.empty());
		else
		{
			ASSERT_EQ(records.errors.size(), 1u);
			EXPECT_EQ(records.errors[0].code, c.code);
			EXPECT_EQ(records.errors[0].type, Error::Failure);
			EXPECT_EQ(records.errors[0].message, c.text);
		}
	}
}

// Six frames for three values on two slices: frames go slice by slice, and within a slice by
// segment.
TEST(SegExport, FramesAreSliceMajorAndBitsPackedWithoutPadding)
{
	// 3 x 3, two slices, values 5, 2 and 9 scattered: segments 1, 2, 3 are the values 2, 5, 9.
	std::vector<unsigned char> const voxels = {5, 0, 2, 0, 9, 0, 2, 2, 0, /**/ 0, 9, 0, 5, 5, 0, 0, 0, 2};
	// Voxels 0 to 8 are slice 0 and 9 to 17 slice 1, matching labelMap's flat order.
	auto map = labelMap(3, 3, 2, [&](std::size_t i) { return voxels[i]; });
	// With a Frame of Reference given, no record is added for a new one, so the record count below
	// is exactly one per unconfigured label.
	map->components().getOrCreate<ImageInfoDataComponent>().frameOfReferenceUID = "1.2.3.4";
	Records records;
	auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
	ASSERT_NE(dataset, nullptr);
	// 3 segments x 2 slices = 6 frames; a segment gets a frame on every slice, even where it has
	// no voxel.
	EXPECT_EQ(stringOf(*dataset, DCM_NumberOfFrames), "6");
	std::vector<int> const values = {2, 5, 9};
	// Segments are numbered by ascending pixel value (2, 5, 9 become 1, 2, 3), not by first
	// appearance: 5 comes first in the voxels yet is segment 2.
	for (long k = 0; k < 3; ++k)
	{
		DcmItem* segment = itemOf(*dataset, DCM_SegmentSequence, k);
		ASSERT_NE(segment, nullptr);
		EXPECT_EQ(stringOf(*segment, DCM_SegmentNumber), std::to_string(k + 1));
		Uint16 pixelValue = 0;
		// Private element (1723,1000) holds the pixel value that the segment stood for, read as an
		// unsigned 16-bit value.
		EXPECT_TRUE(segment->findAndGetUint16(DcmTagKey(0x1723, 0x1000), pixelValue).good());
		EXPECT_EQ(pixelValue, values[std::size_t(k)]);
		// The private creator at (1723,0010) reserves the block that holds the element above.
		EXPECT_EQ(stringOf(*segment, DcmTagKey(0x1723, 0x0010)), "Vexaluma");
	}
	std::vector<std::string> positions;
	// Frame f lies on slice f/3 and shows segment f%3+1; for example, frame 4 is slice 1, segment
	// 2 (value 5).
	for (long f = 0; f < 6; ++f)
	{
		DcmItem* group = itemOf(*dataset, DCM_PerFrameFunctionalGroupsSequence, f);
		ASSERT_NE(group, nullptr);
		// The single dimension index is the segment number, so Dimension Index Values equals the
		// Referenced Segment Number.
		std::string const number = std::to_string(f % 3 + 1);
		EXPECT_EQ(stringOf(*itemOf(*group, DCM_SegmentIdentificationSequence), DCM_ReferencedSegmentNumber), number);
		EXPECT_EQ(stringOf(*itemOf(*group, DCM_FrameContentSequence), DCM_DimensionIndexValues), number);
		// The position sits only inside the Plane Position Sequence, not directly in the per-frame
		// group.
		EXPECT_FALSE(group->tagExists(DCM_ImagePositionPatient));
		positions.push_back(stringOf(*itemOf(*group, DCM_PlanePositionSequence), DCM_ImagePositionPatient));
		// A bit is set exactly where that slice's voxel equals the frame's value. For example,
		// frame 4, pixel 3 reads voxels[9+3] = 5, which equals values[1] = 5, so the bit is set.
		for (std::uint64_t i = 0; i < 9; ++i)
			EXPECT_EQ(bitOf(*dataset, std::uint64_t(f), 9, i),
				voxels[std::size_t(f / 3) * 9 + i] == values[std::size_t(f % 3)])
				<< f << " " << i;
	}
	// Frames 0 and 2 are on slice 0, so they share a position; frame 3 is the first of slice 1.
	EXPECT_EQ(positions[0], positions[2]);
	EXPECT_NE(positions[0], positions[3]);
	// Spacing and orientation only inside the shared group's sub-sequences.
	DcmItem* shared = itemOf(*dataset, DCM_SharedFunctionalGroupsSequence);
	// labelMap's x spacing 0.5 and y spacing 0.75 come out row-first: the spacing between rows (y)
	// leads.
	EXPECT_EQ(stringOf(*itemOf(*shared, DCM_PixelMeasuresSequence), DCM_PixelSpacing), "0.75\\0.5");
	EXPECT_EQ(stringOf(*itemOf(*shared, DCM_PixelMeasuresSequence), DCM_SpacingBetweenSlices), "2");
	// The cosines are parsed as numbers, so the test does not depend on how the writer formats
	// them; an identity matrix gives row 1,0,0 and column 0,1,0.
	std::istringstream orientation(
		stringOf(*itemOf(*shared, DCM_PlaneOrientationSequence), DCM_ImageOrientationPatient));
	std::vector<double> cosines;
	for (std::string value; std::getline(orientation, value, '\\');)
		cosines.push_back(std::stod(value));
	EXPECT_EQ(cosines, (std::vector<double>{1, 0, 0, 0, 1, 0}));
	// Spacing and position must not also appear at the top level of the shared group.
	EXPECT_FALSE(shared->tagExists(DCM_PixelSpacing));
	EXPECT_FALSE(shared->tagExists(DCM_PlanePositionSequence));
	// The dimension points at Referenced Segment Number (0062,000B) within the Segment
	// Identification Sequence (0062,000A); stringOf prints tag values in lower case.
	DcmItem* dimension = itemOf(*dataset, DCM_DimensionIndexSequence);
	EXPECT_EQ(stringOf(*dimension, DCM_DimensionIndexPointer), "(0062,000b)");
	EXPECT_EQ(stringOf(*dimension, DCM_FunctionalGroupPointer), "(0062,000a)");
	// The dimension's organization UID has to be the one declared in the Dimension Organization
	// Sequence.
	EXPECT_EQ(stringOf(*dimension, DCM_DimensionOrganizationUID),
		stringOf(*itemOf(*dataset, DCM_DimensionOrganizationSequence), DCM_DimensionOrganizationUID));
	// Every label lacked a configuration: one minor record each, named by its place in the list.
	ASSERT_EQ(records.errors.size(), 3u);
	// The third record belongs to value 9, the third segment, because segments are processed in
	// ascending value order.
	EXPECT_EQ(records.errors[2].code, Error::IncompleteExportInput);
	EXPECT_EQ(records.errors[2].type, Error::MinorWarning);
	// The layer is named by its place in the input list (0 here), not by any name of the set.
	EXPECT_EQ(records.errors[2].message,
		"The label with pixel value 9 which is present in labelmap layer 0 is missing in the LabelDataComponent. A default value will be used for the name and color.");
	// The default name counts from 0 by segment position: segment 3 (value 9) becomes "Unnamed
	// Label 2", not a name built from its value.
	EXPECT_EQ(stringOf(*itemOf(*dataset, DCM_SegmentSequence, 2), DCM_SegmentLabel), "Unnamed Label 2");
}

// Bit packing across a byte border, and layers that reuse a pixel value each keeping a segment of
// their own.
TEST(SegExport, NineBitsTakeTwoBytesAndLayersKeepTheirOwnSegments)
{
	{
		// Nine set pixels: the first eight fill byte 0 and the ninth is bit 0 of byte 1.
		auto map = labelMap(3, 3, 1, [](std::size_t) { return 1; });
		Records records;
		auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
		ASSERT_NE(dataset, nullptr);
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
		Uint8* bytes = nullptr;
		element->getUint8Array(bytes);
		// 0xFF means pixels 0 to 7 are all set.
		EXPECT_EQ(bytes[0], 0xFF);
		// 0x01 means only pixel 8 is set and the bits after it are zero.
		EXPECT_EQ(bytes[1], 0x01);
		EXPECT_EQ(stringOf(*dataset, DCM_NumberOfFrames), "1");
		EXPECT_EQ(stringOf(*dataset, DCM_BitsAllocated), "1");
	}
	{
		// Both layers use value 1: two segments, the second made of layer 1's voxels only.
		auto a = labelMap(4, 2, 1, [](std::size_t i) { return i < 3 ? 1 : 0; });
		// Voxels 6 and 7 are set in layer b; layer a sets voxels 0, 1 and 2.
		auto b = labelMap(4, 2, 1, [](std::size_t i) { return i >= 6 ? 1 : 0; });
		Records records;
		auto dataset = exportSegmentationsToDataset({a.get(), b.get()}, records.recorder, false, nullptr);
		ASSERT_NE(dataset, nullptr);
		// One frame per layer's segment: value 1 in layer 0 and value 1 in layer 1 are not merged.
		EXPECT_EQ(stringOf(*dataset, DCM_NumberOfFrames), "2");
		// With plane 8, frame 1 starts exactly at byte 1, so each frame is one byte here.
		for (std::uint64_t i = 0; i < 8; ++i)
		{
			EXPECT_EQ(bitOf(*dataset, 0, 8, i), i < 3);
			EXPECT_EQ(bitOf(*dataset, 1, 8, i), i >= 6);
		}
		// The second missing-label record names layer 1, which shows the segment came from the
		// second layer.
		EXPECT_NE(records.errors[1].message.find("present in labelmap layer 1"), std::string::npos);
	}
}

// A label map with an overlap encoder has a segment per label, not per value: a voxel whose value stands for
// several labels is set in the frame of each. Segments Overlap says whether any voxel is in two segments, also
// across layers.
TEST(SegExport, EncodedOverlapsAreSetInTheFrameOfEveryLabel)
{
	// Values 1 and 2 are single labels, 7 stands for both, 9 for label 9 alone.
	std::vector<unsigned char> const voxels = {1, 7, 2, 0, 7, 9};
	// With no encoder, value 7 would be a segment of its own; here it stands for labels 1 and 2.
	auto encoded = labelMap(3, 2, 1, [&](std::size_t i) { return voxels[i]; });
	{
		auto encoder = std::make_unique<LabelOverlapEncoder>();
		// Pixel value 7 carries labels 1 and 2; values without an entry stand for themselves.
		encoder->setPixelValue(7, std::bitset<256>().set(1).set(2));
		encoded->components().getOrCreate<LabelDataComponent>().setOverlapEncoder(std::move(encoder));
	}
	Records records;
	auto dataset = exportSegmentationsToDataset({encoded.get()}, records.recorder, false, nullptr);
	ASSERT_NE(dataset, nullptr);
	ASSERT_EQ(stringOf(*dataset, DCM_NumberOfFrames), "3");
	// Labels 1, 2 and 9 give three segments; 7 is never a segment, because its voxels are written
	// into the frames of 1 and 2.
	std::vector<int> const labels = {1, 2, 9};
	for (long k = 0; k < 3; ++k)
	{
		Uint16 value = 0;
		// For an encoded map the private element holds the label, not a pixel value: segment 3
		// holds 9.
		itemOf(*dataset, DCM_SegmentSequence, k)->findAndGetUint16(DcmTagKey(0x1723, 0x1000), value);
		EXPECT_EQ(value, labels[std::size_t(k)]);
		for (std::uint64_t i = 0; i < 6; ++i)
		{
			unsigned char const v = voxels[i];
			// Label 1 is set at pixels 0, 1 and 4; label 2 at 1, 2 and 4; label 9 at 5 only,
			// because 7 stands for labels below 9.
			bool const carries = v == labels[std::size_t(k)] || (v == 7 && labels[std::size_t(k)] < 9);
			EXPECT_EQ(bitOf(*dataset, std::uint64_t(k), 6, i), carries) << k << " " << i;
		}
	}
	// Pixels 1 and 4 are in two segments, so Segments Overlap is YES.
	EXPECT_EQ(stringOf(*dataset, DCM_SegmentsOverlap), "YES");

	struct Case
	{
		char const* name;
		std::vector<unsigned char> first;
		std::vector<unsigned char> second; // empty: one layer
		char const* overlap;
	};
	// The last case overlaps at pixel 1 although the layers use different values (1 and 4):
	// overlap is judged by voxel, across layers.
	for (Case const& c : {Case{"one plain layer", {1, 2, 0, 3}, {}, "NO"},
			 Case{"disjoint layers", {1, 1, 0, 0}, {0, 0, 1, 0}, "NO"},
			 Case{"layers sharing a voxel", {1, 1, 0, 0}, {0, 4, 0, 0}, "YES"}})
	{
		SCOPED_TRACE(c.name);
		auto a = labelMap(2, 2, 1, [&](std::size_t i) { return c.first[i]; });
		// b is built in every case but exported only when second is not empty; its lambda reads c
		// by reference during construction only.
		auto b = labelMap(2, 2, 1, [&](std::size_t i) { return c.second.empty() ? 0 : c.second[i]; });
		std::vector<SharedImageSet*> layers = {a.get()};
		if (!c.second.empty())
			layers.push_back(b.get());
		// The shared records gather each case's missing-label warnings; they are not checked here.
		auto written = exportSegmentationsToDataset(layers, records.recorder, false, nullptr);
		ASSERT_NE(written, nullptr);
		EXPECT_EQ(stringOf(*written, DCM_SegmentsOverlap), c.overlap);
	}
}

// Values 1 to 6 in a single row give six segments whose descriptions come from their label
// configuration.
TEST(SegExport, SegmentDescriptionsAlgorithmsCodesAndTrackingUids)
{
	// Voxel i holds i+1, so segment k+1 is value k+1 and the expected rows below follow the value
	// order.
	auto map = labelMap(6, 1, 1, [](std::size_t i) { return static_cast<unsigned char>(i + 1); });
	LabelDataComponent& labels = map->components().getOrCreate<LabelDataComponent>();
	// Every label gets the same opaque red, so all segments must get the same recommended colour.
	auto config = [&](int value, std::string name, int type, std::string algorithm) {
		LabelDataComponent::LabelConfig c;
		c.name = std::move(name);
		c.color = Eigen::Vector4d(1, 0, 0, 1);
		c.algorithmType = type;
		c.algorithmName = std::move(algorithm);
		labels.setLabelConfig(value, c);
	};
	// Type 0 with no name is written as SEMIAUTOMATIC with algorithm name "Unknown".
	config(1, "Custom", 0, "");
	// Type 3 is MANUAL; with no name given, Segment Algorithm Name is left out.
	config(2, "Hand drawn", 3, "");
	// Type 1 is AUTOMATIC; the name matches the code table, so its category and type codes come
	// from there, with the label name as meaning.
	config(3, "Lung Left", 1, "");
	// Type 2 is also written as SEMIAUTOMATIC.
	config(4, "Typed only", 2, "Tool");
	// An unexpected type, 7, falls back to SEMIAUTOMATIC.
	config(5, "Odd type", 7, "Tool");
	// A type code without a category code: the category keeps the fallback "Unknown" concept while
	// the type uses the given code.
	LabelDataComponent::LabelConfig coded = *labels.labelConfig(4);
	coded.typeCodeValue = "4147007";
	coded.typeCodeMeaning = "Mass";
	labels.setLabelConfig(4, coded);
	// MANUAL with a name keeps it; both codes given are written as given.
	config(6, "Fully coded", 3, "Pen");
	LabelDataComponent::LabelConfig full = *labels.labelConfig(6);
	full.categoryCodeValue = "49755003";
	full.categoryCodeMeaning = "Morphologically abnormal structure";
	full.typeCodeValue = "4147007";
	full.typeCodeMeaning = "Mass";
	labels.setLabelConfig(6, full);
	// The series of the label map's own information is kept; it names every Tracking UID.
	ImageInfoDataComponent& info = map->components().getOrCreate<ImageInfoDataComponent>();
	// With study, series and Frame of Reference given, the export reports nothing; the empty
	// records below depend on all three.
	info.studyInstanceUID = "1.2.3.4";
	info.seriesInstanceUID = "1.2.3.4.5";
	info.frameOfReferenceUID = "1.2.3.4.6";

	Records records;
	auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
	ASSERT_NE(dataset, nullptr);
	// Each of the six labels has a configuration, so no missing-label record is added.
	EXPECT_TRUE(records.errors.empty());
	// In this setup the series given in the label map's information is kept.
	EXPECT_EQ(stringOf(*dataset, DCM_SeriesInstanceUID), "1.2.3.4.5");
	struct Expected
	{
		char const* type;
		char const* name; // nullptr: absent
		char const* category[2];
		char const* property[2];
	};
	// Rows follow segment numbers 1 to 6. 261665006 with meaning "Unknown" is the fallback for any
	// code not configured and not found in the table.
	Expected const expected[] = {
		{"SEMIAUTOMATIC", "Unknown", {"261665006", "Unknown"}, {"261665006", "Unknown"}},
		{"MANUAL", nullptr, {"261665006", "Unknown"}, {"261665006", "Unknown"}},
		{"AUTOMATIC", "Unknown", {"91723000", "Lung Left"}, {"39607008", "Lung Left"}},
		{"SEMIAUTOMATIC", "Tool", {"261665006", "Unknown"}, {"4147007", "Mass"}},
		{"SEMIAUTOMATIC", "Tool", {"261665006", "Unknown"}, {"261665006", "Unknown"}},
		{"MANUAL", "Pen", {"49755003", "Morphologically abnormal structure"}, {"4147007", "Mass"}},
	};
	// The loop checks, per segment: algorithm type and name, Tracking ID and UID, both codes, and
	// the colour.
	for (long k = 0; k < 6; ++k)
	{
		SCOPED_TRACE(k);
		DcmItem* segment = itemOf(*dataset, DCM_SegmentSequence, k);
		Expected const& e = expected[k];
		EXPECT_EQ(stringOf(*segment, DCM_SegmentAlgorithmType), e.type);
		// Absence is checked apart from the value: an empty Segment Algorithm Name must not be
		// written.
		EXPECT_EQ(segment->tagExists(DCM_SegmentAlgorithmName), e.name != nullptr);
		if (e.name)
		{
			EXPECT_EQ(stringOf(*segment, DCM_SegmentAlgorithmName), e.name);
		}
		// Tracking ID repeats the Segment Label.
		EXPECT_EQ(stringOf(*segment, DCM_TrackingID), stringOf(*segment, DCM_SegmentLabel));
		// Tracking UID is the series UID plus "." and the segment number, for example
		// "1.2.3.4.5.3" for segment 3.
		EXPECT_EQ(stringOf(*segment, DCM_TrackingUID), "1.2.3.4.5." + std::to_string(k + 1));
		DcmItem* category = itemOf(*segment, DCM_SegmentedPropertyCategoryCodeSequence);
		DcmItem* type = itemOf(*segment, DCM_SegmentedPropertyTypeCodeSequence);
		EXPECT_EQ(stringOf(*category, DCM_CodeValue), e.category[0]);
		EXPECT_EQ(stringOf(*category, DCM_CodeMeaning), e.category[1]);
		EXPECT_EQ(stringOf(*type, DCM_CodeValue), e.property[0]);
		EXPECT_EQ(stringOf(*type, DCM_CodeMeaning), e.property[1]);
		EXPECT_EQ(stringOf(*type, DCM_CodingSchemeDesignator), "SCT");
		// The colours are all equal, so every segment must match segment 1's CIELab value.
		EXPECT_EQ(stringOf(*segment, DCM_RecommendedDisplayCIELabValue),
			stringOf(*itemOf(*dataset, DCM_SegmentSequence, 0), DCM_RecommendedDisplayCIELabValue));
	}
	// Fixed values that the export writes whatever the label map holds; LossyImageCompression "00"
	// marks an image never compressed with loss.
	for (auto const& [tag, value] : std::vector<std::pair<DcmTagKey, std::string>>{{DCM_Manufacturer, "Vexaluma"},
			 {DCM_ManufacturerModelName, "VexalumaLib"}, {DCM_DeviceSerialNumber, "NA"},
			 {DCM_SoftwareVersions, "4.4.6"}, {DCM_ImageType, "DERIVED\\PRIMARY"}, {DCM_LossyImageCompression, "00"},
			 {DCM_ContentLabel, "VEXALUMA"}, {DCM_SegmentationType, "BINARY"}, {DCM_SeriesNumber, "1"},
			 {DCM_Modality, "SEG"}, {DCM_BitsStored, "1"}, {DCM_PhotometricInterpretation, "MONOCHROME2"}})
		EXPECT_EQ(stringOf(*dataset, tag), value) << DcmTag(tag).getTagName();
	// Content Date is in the 8-character DA form YYYYMMDD.
	EXPECT_EQ(stringOf(*dataset, DCM_ContentDate).size(), 8u);
	EXPECT_EQ(stringOf(*dataset, DCM_ContentTime).size(), 6u);
	// Laterality is not written.
	EXPECT_FALSE(dataset->tagExists(DCM_Laterality));

	// A series UID too long to carry ".<segment number>" gets fresh Tracking UIDs instead.
	info.seriesInstanceUID = "1.2.826.0.1.3680043.8.498.12345678901234567890123456789012345678";
	// The series UID is 26 + 38 = 64 characters, already the UI limit, so adding ".6" would give
	// 66; Tracking UIDs have to come from somewhere else.
	auto longer = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
	ASSERT_NE(longer, nullptr);
	std::string const tracking = stringOf(*itemOf(*longer, DCM_SegmentSequence, 5), DCM_TrackingUID);
	// The replacement still fits a UI value of 64 characters and is never empty.
	EXPECT_LE(tracking.size(), 64u);
	EXPECT_FALSE(tracking.empty());
}

// Implicit VR stores no value representations, so the private pixel-value element has to be read
// back through the dictionary.
TEST(SegExport, ImplicitLittleEndianKeepsThePrivateLabelValues)
{
	// Called before exporting and reading, so the private element's entry is in place for both.
	ensureSegmentPixelValueEntry();
	// Voxel i holds 7 when i%5 is 0, otherwise 9 when i%3 is 0, otherwise 0; 32 voxels over two 4
	// x 4 slices.
	auto map = labelMap(4, 4, 2, [](std::size_t i) { return i % 5 == 0 ? 7 : (i % 3 == 0 ? 9 : 0); });
	Records records;
	auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
	ASSERT_NE(dataset, nullptr);
	ScratchDir dir("seg-implicit");
	std::string const file = dir.file("seg.dcm");
	// The third argument picks Implicit VR Little Endian for the file.
	ASSERT_TRUE(saveDatasets({dataset.get()}, Filesystem::Url::fromLocalFile(file), records.recorder,
		Compression::LittleEndianImplicit, 90, ""));
	// dcmdump prints the meta header's Transfer Syntax UID (0002,0010), which must name implicit
	// little endian.
	EXPECT_EQ(
		runCommand("dcmdump +P 0002,0010 " + shellQuote(file)).find("LittleEndianImplicit") != std::string::npos, true);
	// Only lines starting with "Error" fail the test; warnings from dciodvfy are allowed.
	std::string const verdict = runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
	EXPECT_TRUE(linesStartingWith(verdict, "Error").empty()) << verdict;

	// A default-built algorithm reads the file at its location.
	DicomIoAlgorithm algorithm;
	algorithm.setLocation(file);
	algorithm.compute();
	OwningDataList output = algorithm.takeOutput();
	std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
	ASSERT_EQ(sets.size(), 1u);
	// The import restores the original pixel values 7 and 9 from the private element, not the
	// segment numbers 1 and 2.
	EXPECT_EQ(sets[0]->components().get<LabelDataComponent>()->labelValues(), (std::vector<int>{0, 7, 9}));
	auto const* volume = dynamic_cast<TypedImage<unsigned char> const*>(sets[0]->mem(-1));
	auto const* source = dynamic_cast<TypedImage<unsigned char> const*>(map->mem(-1));
	ASSERT_NE(volume, nullptr);
	ASSERT_EQ(volume->numElements(), source->numElements());
	// The volume comes back voxel for voxel, so neither the values nor their positions changed.
	EXPECT_TRUE(std::equal(source->pointer(), source->pointer() + source->numElements(), volume->pointer()));
}

// A label map drawn on the five CT slices of pydicom's DICOMDIR sample: one label the code table knows, one
// with codes of its own and one without any configuration. Written with the CT as its reference, it validates
// without an error and every frame names the CT slice it lies on.
TEST(SegExport, LabelMapOfARealSeriesPassesTheReferenceToolsAndComesBack)
{
	// The CT and the segmentation are read, written and validated, so the private entry must exist
	// first.
	ensureSegmentPixelValueEntry();
	// The directory holds the five CT slice files; reading it gives one image set.
	std::string const ct = dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	DicomIoAlgorithm reader;
	reader.setLocation(ct);
	reader.compute();
	OwningDataList loaded = reader.takeOutput();
	std::vector<SharedImageSet*> const cts = loaded.dataListView().getImages();
	ASSERT_EQ(cts.size(), 1u);
	SharedImageSet& ctSet = *cts[0];
	// The CT's descriptor keeps its size and spacing; only the pixel type changes, so the label
	// map covers exactly the CT's voxels.
	ImageDescriptor descriptor = ctSet.get(-1)->descriptor();
	descriptor.pixelType = PixelType::UInt8;
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	// Pixels per slice, used to split a flat index into x, y and slice.
	std::size_t const plane = std::size_t(descriptor.width) * std::size_t(descriptor.height);
	for (std::size_t i = 0; i < image->numElements(); ++i)
	{
		std::size_t const x = i % std::size_t(descriptor.width), y = (i % plane) / std::size_t(descriptor.width),
						  s = i / plane;
		// Earlier tests win: label 1 in the top-left 5 x 4 corner, label 2 at x > 10 and y > 6 + s
		// (a region that shrinks by one row per slice), and label 3 on the diagonal where neither
		// applies.
		image->setValue(i, x < 5 && y < 4 ? 1 : (x > 10 && y > 6 + s ? 2 : (x == y ? 3 : 0)));
	}
	SharedImageSet map{std::shared_ptr<Image>(image)};
	map.setModality(Data::Modality::Label);
	// The CT's matrix puts every label slice on a CT slice, so each frame finds a source image.
	map.setMatrix(ctSet.matrix());
	// The CT's image information gives study and Frame of Reference; with the CT's modality, the
	// series is not reused (compare the study and series test).
	map.components().add(std::make_unique<ImageInfoDataComponent>(*ctSet.components().get<ImageInfoDataComponent>()));
	LabelDataComponent& labels = map.components().getOrCreate<LabelDataComponent>();
	LabelDataComponent::LabelConfig lung;
	lung.name = "Lung Left";
	lung.color = Eigen::Vector4d(0.2, 0.6, 0.3, 1);
	// Type 1 with a name: AUTOMATIC, "Region growing".
	lung.algorithmType = 1;
	lung.algorithmName = "Region growing";
	labels.setLabelConfig(1, lung);
	LabelDataComponent::LabelConfig nodule;
	nodule.name = "Nodule";
	nodule.color = Eigen::Vector4d(0.9, 0.8, 0.1, 1);
	// Type 3 and no algorithm name: MANUAL, with the name left out. Label 3 gets no configuration
	// and so receives a default name.
	nodule.algorithmType = 3;
	nodule.categoryCodeValue = "49755003";
	nodule.categoryCodeMeaning = "Morphologically abnormal structure";
	nodule.typeCodeValue = "4147007";
	nodule.typeCodeMeaning = "Mass";
	labels.setLabelConfig(2, nodule);

	// Written by the IO algorithm's write mode with the CT as the referenced images.
	ScratchDir dir("seg-ct5n");
	std::string const file = dir.file("seg.dcm");
	// Written through the IO algorithm with the CT set as reference, the path an application
	// takes.
	ASSERT_TRUE(writtenWithReferences(map, ctSet, file));
	std::shared_ptr<DcmDataset> dataset = loadDataset(file);

	// The CT's five instances are referenced, the series as a whole and each by the frames on its slice, so
	// that viewers can place every segment on its image.
	DcmSequenceOfItems* referencedSeries = nullptr;
	ASSERT_TRUE(dataset->findAndGetSequence(DCM_ReferencedSeriesSequence, referencedSeries).good());
	DcmSequenceOfItems* referencedInstances = nullptr;
	ASSERT_TRUE(
		referencedSeries->getItem(0)->findAndGetSequence(DCM_ReferencedInstanceSequence, referencedInstances).good());
	// All five CT instances are listed in the Referenced Series Sequence.
	EXPECT_EQ(referencedInstances->card(), 5u);
	// The per-slice SOP Instance and SOP Class UIDs of the CT, in slice order; they are compared
	// against each frame's source.
	auto const* slices = ctSet.elementwiseComponents().element(0).get<SourceInfoComponent>();
	ASSERT_NE(slices, nullptr);
	ASSERT_EQ(slices->sopInstanceUIDs.size(), std::size_t(descriptor.slices));
	// Three segments per slice: frame f lies on CT slice f/3. For example, frames 6, 7 and 8 all
	// name slice 2.
	for (long f = 0; f < 3 * descriptor.slices; ++f)
	{
		SCOPED_TRACE(f);
		DcmItem* derivation =
			itemOf(*itemOf(*dataset, DCM_PerFrameFunctionalGroupsSequence, f), DCM_DerivationImageSequence);
		ASSERT_NE(derivation, nullptr);
		// Fixed derivation and purpose codes for a segmentation derived from its source slice.
		EXPECT_EQ(stringOf(*itemOf(*derivation, DCM_DerivationCodeSequence), DCM_CodeValue), "113076");
		DcmItem* source = itemOf(*derivation, DCM_SourceImageSequence);
		ASSERT_NE(source, nullptr);
		// The source is the CT instance at the frame's own slice, found by position.
		EXPECT_EQ(stringOf(*source, DCM_ReferencedSOPInstanceUID), slices->sopInstanceUIDs[std::size_t(f / 3)]);
		EXPECT_EQ(stringOf(*source, DCM_ReferencedSOPClassUID), slices->sopClassUIDs[std::size_t(f / 3)]);
		EXPECT_EQ(stringOf(*itemOf(*source, DCM_PurposeOfReferenceCodeSequence), DCM_CodeValue), "121322");
	}
	// A dciodvfy run on the Segmentation alone must report no error.
	std::string const verdict = runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
	EXPECT_TRUE(linesStartingWith(verdict, "Error").empty()) << verdict;
	// dcentvfy over the CT and the Segmentation: the Segmentation is a series of its own.
	std::string files;
	// Every CT file goes on the command line, so dcentvfy checks the CT and the Segmentation
	// together for consistent entities.
	for (auto const& entry : std::filesystem::directory_iterator(ct))
		files += " " + shellQuote(entry.path().string());
	std::string const entities = runCommand("dcentvfy" + files + " " + shellQuote(file) + " 2>&1");
	EXPECT_TRUE(linesStartingWith(entities, "Error").empty()) << entities;
	// The Segmentation's series differs from the CT's, although it shares the CT's study.
	EXPECT_NE(
		stringOf(*dataset, DCM_SeriesInstanceUID), ctSet.components().get<ImageInfoDataComponent>()->seriesInstanceUID);
	// The toolkit's segmentation module reads it with three segments.
	EXPECT_EQ(runCommand(shellQuote(VEXALUMA_SEG_FIXTURE) + " --count " + shellQuote(file)),
		"3 " + std::to_string(3 * descriptor.slices) + "\n");

	// pydicom: frames in slice-major order, masks equal to ours.
	ReferenceSegmentation const reference = readWithPydicom(file);
	// pydicom also sees 15 frames in slice-major order; the segment of frame f is f%3+1.
	ASSERT_EQ(reference.frames.size(), std::size_t(3 * descriptor.slices));
	for (std::size_t f = 0; f < reference.frames.size(); ++f)
	{
		ASSERT_EQ(reference.frames[f].segment, int(f % 3) + 1);
		std::size_t const s = f / 3;
		int mismatches = 0;
		// Mismatches are counted per frame so a failing frame reports once instead of once per
		// pixel.
		for (std::size_t i = 0; i < plane; ++i)
			mismatches += reference.frames[f].mask[i] != int(image->value(s * plane + i) == f % 3 + 1);
		EXPECT_EQ(mismatches, 0) << "frame " << f;
	}

	// Back through the import: values, names, colours, codes and matrix.
	DicomIoAlgorithm again;
	again.setLocation(file);
	again.compute();
	OwningDataList back = again.takeOutput();
	std::vector<SharedImageSet*> const sets = back.dataListView().getImages();
	ASSERT_EQ(sets.size(), 1u);
	auto const* volume = dynamic_cast<TypedImage<unsigned char> const*>(sets[0]->mem(-1));
	ASSERT_NE(volume, nullptr);
	ASSERT_EQ(volume->numElements(), image->numElements());
	EXPECT_TRUE(std::equal(image->pointer(), image->pointer() + image->numElements(), volume->pointer()));
	// The import rebuilds the matrix from positions and orientation, so it is compared within
	// 1e-6, not exactly.
	EXPECT_TRUE(sets[0]->matrix().isApprox(ctSet.matrix(), 1e-6)) << sets[0]->matrix() << "\n" << ctSet.matrix();
	LabelDataComponent const& restored = *sets[0]->components().get<LabelDataComponent>();
	EXPECT_EQ(restored.labelConfig(1)->name, "Lung Left");
	// The colour goes through 16-bit CIELab and back, so it is compared within 2e-3.
	EXPECT_TRUE(restored.labelConfig(1)->color.isApprox(lung.color, 2e-3));
	EXPECT_EQ(restored.labelConfig(1)->algorithmName, "Region growing");
	// Label 1 was configured without codes; the import returns the codes that the table assigns to
	// "Lung Left".
	EXPECT_EQ(restored.labelConfig(1)->categoryCodeValue, "91723000");
	EXPECT_EQ(restored.labelConfig(1)->typeCodeValue, "39607008");
	EXPECT_EQ(restored.labelConfig(2)->name, "Nodule");
	EXPECT_EQ(restored.labelConfig(2)->algorithmType, 3);
	EXPECT_EQ(restored.labelConfig(2)->typeCodeMeaning, "Mass");
	EXPECT_EQ(restored.labelConfig(2)->categoryCodeMeaning, "Morphologically abnormal structure");
	// The unconfigured label comes back under the default name it was written with.
	EXPECT_EQ(restored.labelConfig(3)->name, "Unnamed Label 2");
	// The unknown concept is not carried back as a code.
	EXPECT_TRUE(restored.labelConfig(3)->typeCodeValue.empty());
}

namespace {

// What dciodvfy reports as errors on a file.
std::vector<std::string> validatorErrors(std::string const& file)
{
	// Error lines of dciodvfy on the file; an empty result means the file validates.
	return linesStartingWith(runCommand("dciodvfy " + shellQuote(file) + " 2>&1"), "Error");
}

std::string savedSegmentation(DcmDataset& dataset, ScratchDir const& dir, std::string const& name)
{
	// The private entry is needed before saving, as for the other writes.
	ensureSegmentPixelValueEntry();
	std::string const file = dir.file(name);
	ErrorRecorder recorder;
	// Explicit VR little endian; a failed save throws so the test stops with the file's name.
	if (!saveDatasets(
			{&dataset}, Filesystem::Url::fromLocalFile(file), recorder, Compression::LittleEndianExplicit, 90, ""))
		throw std::runtime_error("could not save " + file);
	return file;
}

} // namespace

// Segment Label and Tracking ID are Long Strings: a longer label name is cut to what fits in 64 bytes (whole
// characters of a multi-byte text: dciodvfy counts bytes), with one warning each; the object validates.
TEST(SegExport, LongLabelNamesAreCutToALongString)
{
	// 70 one-byte characters: cut to 64, with a warning.
	std::string const latin(70, 'x');
	// Exactly 64 bytes already fits: kept whole, no warning.
	std::string const exact(64, 'y');
	// 70 three-byte characters (210 bytes): 21 whole characters use 63 bytes, and a 22nd would
	// need 66, so the cut is at 21 and never splits a character.
	std::string wide;
	for (int i = 0; i < 70; ++i)
		wide += "\xE8\x82\x9D"; // one three-byte character
	auto map = labelMap(3, 1, 1, [](std::size_t i) { return static_cast<unsigned char>(i + 1); });
	// With a Frame of Reference given, the only records are the two length warnings; the labels
	// have configurations, so no missing-label record appears either.
	map->components().getOrCreate<ImageInfoDataComponent>().frameOfReferenceUID = "1.2.3.4";
	LabelDataComponent& labels = map->components().getOrCreate<LabelDataComponent>();
	std::vector<std::string> const names = {latin, exact, wide};
	for (int v = 1; v <= 3; ++v)
	{
		LabelDataComponent::LabelConfig config;
		config.name = names[std::size_t(v - 1)];
		labels.setLabelConfig(v, config);
	}
	Records records;
	auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
	ASSERT_NE(dataset, nullptr);
	// The expected cuts are 64 x-characters, the 64 y-characters unchanged, and the first 63 bytes
	// of the wide name.
	std::vector<std::string> const expected = {latin.substr(0, 64), exact, wide.substr(0, 3 * 21)};
	for (long k = 0; k < 3; ++k)
	{
		DcmItem* segment = itemOf(*dataset, DCM_SegmentSequence, k);
		EXPECT_EQ(stringOf(*segment, DCM_SegmentLabel), expected[std::size_t(k)]);
		EXPECT_EQ(stringOf(*segment, DCM_TrackingID), expected[std::size_t(k)]);
	}
	// Two warnings: label 1 and label 3; label 2's exact 64 bytes gives none.
	ASSERT_EQ(records.errors.size(), 2u);
	for (std::size_t r = 0; r < 2; ++r)
	{
		EXPECT_EQ(records.errors[r].type, Error::Warning);
		EXPECT_EQ(records.errors[r].code, Error::InvalidValue);
		// The message gives the cut length in characters: 64 for the one-byte name and 21 for the
		// three-byte one.
		EXPECT_EQ(records.errors[r].message,
			fmt::format("The name of label {} is longer than the 64 bytes of a Long String: Segment Label and "
						"Tracking ID hold its first {} characters.",
				r == 0 ? 1 : 3, r == 0 ? 64 : 21));
	}
	ScratchDir dir("seg-long-label");
	std::string const file = savedSegmentation(*dataset, dir, "seg.dcm");
	// The cut names still validate as Long Strings.
	EXPECT_TRUE(validatorErrors(file).empty()) << runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
}

// The Frame of Reference UID (Type 1) is the label map's own, else that of the images it was drawn on; a new
// one, with a warning, only when none of them has one. The object validates in every case.
TEST(SegExport, TheFrameOfReferenceComesFromTheLabelMapOrItsSourcesOrIsNew)
{
	struct Case
	{
		char const* name;
		char const* own; // nullptr: no image information at all
		char const* source; // nullptr: no source image
		char const* expected; // nullptr: a new UID
	};
	// The order of preference: the map's own non-empty UID, then a source's non-empty UID, then a
	// new UID. An empty string counts as missing at either level.
	std::vector<Case> const cases = {
		{"its own", "1.2.3.1", "1.2.3.2", "1.2.3.1"},
		{"the source's", "", "1.2.3.2", "1.2.3.2"},
		{"the source's, without information", nullptr, "1.2.3.2", "1.2.3.2"},
		{"new, no source", nullptr, nullptr, nullptr},
		{"new, the source has none", "", "", nullptr},
	};
	ScratchDir dir("seg-frame-of-reference");
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto map = labelMap(3, 3, 2, [](std::size_t i) { return i % 4 == 0 ? 1 : 0; });
		// Null own means no image information component at all; "" means a component with an empty
		// UID.
		if (c.own)
			map->components().getOrCreate<ImageInfoDataComponent>().frameOfReferenceUID = c.own;
		auto source = labelMap(3, 3, 2, [](std::size_t) { return 0; });
		// The source is given a CT modality so it stands as an image the map was drawn on.
		source->setModality(Data::Modality::CT);
		if (c.source)
			source->components().getOrCreate<ImageInfoDataComponent>().frameOfReferenceUID = c.source;
		std::vector<SharedImageSet*> sources;
		if (c.source)
			sources.push_back(source.get());
		Records records;
		// Sources are passed only when the case has one.
		auto dataset = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr, sources);
		ASSERT_NE(dataset, nullptr);
		std::string const written = stringOf(*dataset, DCM_FrameOfReferenceUID);
		std::size_t recordsOnIt = 0;
		// Only records on the Frame of Reference tag are counted; the unconfigured label 1 adds a
		// missing-label record of its own.
		for (Error const& e : records.errors)
			recordsOnIt += e.tag.group == DCM_FrameOfReferenceUID.getGroup() &&
				e.tag.element == DCM_FrameOfReferenceUID.getElement();
		if (c.expected)
		{
			EXPECT_EQ(written, c.expected);
			EXPECT_EQ(recordsOnIt, 0u);
		}
		else
		{
			// A new UID must be a real, non-trivial UID and must not repeat the source's.
			EXPECT_GT(written.size(), 10u);
			EXPECT_NE(written, "1.2.3.2");
			ASSERT_EQ(recordsOnIt, 1u);
			// The Frame of Reference warning is the last record of the export.
			EXPECT_EQ(records.errors.back().type, Error::Warning);
		}
		// Every case is saved to the same file name, one after another, and validated.
		std::string const file = savedSegmentation(*dataset, dir, "seg.dcm");
		EXPECT_TRUE(validatorErrors(file).empty()) << runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
	}
}

// Study and Series Instance UIDs that the label map's information does not give are new for every export.
TEST(SegExport, StudyAndSeriesAreNewOnEveryExportUnlessTheLabelMapNamesThem)
{
	struct Case
	{
		char const* name;
		char const* study;
		char const* series;
		char const* modality;
		bool keepsStudy;
		bool keepsSeries;
	};
	// "a study only" has an empty series, so a new series is made. The CT case gives a series, but
	// it is the series of the image drawn on, so the Segmentation gets a new one.
	for (Case const& c : {Case{"no information", nullptr, nullptr, nullptr, false, false},
			 Case{"a study only", "1.2.3.7", "", "SEG", true, false},
			 Case{"a study and a series", "1.2.3.7", "1.2.3.7.1", "SEG", true, true},
			 Case{"the series of the image drawn on", "1.2.3.7", "1.2.3.7.1", "CT", true, false}})
	{
		SCOPED_TRACE(c.name);
		auto map = labelMap(2, 2, 1, [](std::size_t i) { return i == 0 ? 1 : 0; });
		if (c.study)
		{
			ImageInfoDataComponent& info = map->components().getOrCreate<ImageInfoDataComponent>();
			info.studyInstanceUID = c.study;
			info.seriesInstanceUID = c.series;
			info.modality = c.modality;
		}
		Records records;
		// The same map is exported twice; any UID not taken from the map must differ between the
		// two.
		auto first = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
		auto second = exportSegmentationsToDataset({map.get()}, records.recorder, false, nullptr);
		ASSERT_TRUE(first && second);
		for (DcmTagKey const& tag : {DCM_StudyInstanceUID, DCM_SeriesInstanceUID, DCM_SOPInstanceUID})
		{
			// SOP Instance UID is never kept, so it differs between the two exports in every case.
			bool const kept =
				tag == DCM_StudyInstanceUID ? c.keepsStudy : tag == DCM_SeriesInstanceUID && c.keepsSeries;
			SCOPED_TRACE(DcmTag(tag).getTagName());
			EXPECT_FALSE(stringOf(*first, tag).empty());
			// Equality across the two exports must match the expectation: equal when taken from
			// the map, different when newly made.
			EXPECT_EQ(stringOf(*first, tag) == stringOf(*second, tag), kept);
		}
		if (c.keepsStudy)
		{
			EXPECT_EQ(stringOf(*first, DCM_StudyInstanceUID), c.study);
		}
		if (c.keepsSeries)
		{
			EXPECT_EQ(stringOf(*first, DCM_SeriesInstanceUID), c.series);
		}
	}
}

// A label map of the middle three of the CT's five slices, written with the CT as loaded images and as files:
// its frames name the CT slices at their positions (1 to 3, not 0 to 2), the Referenced Series Sequence names
// all five instances, and the object validates though two referenced instances have no frame.
TEST(SegExport, FramesNameTheSourceSliceAtTheirPosition)
{
	// The same five-slice CT as above.
	std::string const ct = dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	DicomIoAlgorithm reader;
	reader.setLocation(ct);
	reader.compute();
	OwningDataList loaded = reader.takeOutput();
	ASSERT_EQ(loaded.dataListView().getImages().size(), 1u);
	SharedImageSet& ctSet = *loaded.dataListView().getImages()[0];
	// The five CT instances in slice order; frames are expected to name slices 1 to 3 of them.
	auto const* slices = ctSet.elementwiseComponents().element(0).get<SourceInfoComponent>();
	ASSERT_TRUE(slices && slices->sopInstanceUIDs.size() == 5u);
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::directory_iterator(ct))
		files.push_back(entry.path().string());
	ImageDescriptor descriptor = ctSet.get(-1)->descriptor();
	descriptor.pixelType = PixelType::UInt8;
	// Three slices under the CT's matrix: the middle three of the five, so label slice 0 lies on
	// CT slice 1.
	descriptor.slices = 3;
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	for (std::size_t i = 0; i < image->numElements(); ++i)
		image->setValue(i, i % 7 == 0 ? 1 : 0);
	SharedImageSet map{std::shared_ptr<Image>(image)};
	map.setModality(Data::Modality::Label);
	// The same centre as the CT's: the middle three slices.
	map.setMatrix(ctSet.matrix());

	ScratchDir dir("seg-partial");
	// Once with the CT as loaded images and once with its files as references; both must give the
	// same references.
	for (bool const asFiles : {false, true})
	{
		SCOPED_TRACE(asFiles ? "files" : "loaded images");
		std::string const file = dir.file(asFiles ? "files.dcm" : "images.dcm");
		if (asFiles)
		{
			DicomIoAlgorithm writer(&map, {}, IoAlgorithm::Write, false);
			// References are given as file paths, with no loaded source set.
			writer.setReferencedFiles(files);
			writer.setLocation(file);
			writer.compute();
			ASSERT_EQ(writer.status(), 0);
		}
		else
			ASSERT_TRUE(writtenWithReferences(map, ctSet, file));
		std::shared_ptr<DcmDataset> dataset = loadDataset(file);
		ASSERT_EQ(stringOf(*dataset, DCM_NumberOfFrames), "3");
		for (long f = 0; f < 3; ++f)
		{
			DcmItem* derivation =
				itemOf(*itemOf(*dataset, DCM_PerFrameFunctionalGroupsSequence, f), DCM_DerivationImageSequence);
			ASSERT_NE(derivation, nullptr);
			// Frame f names CT instance f+1: its position decides the slice, not its index.
			EXPECT_EQ(stringOf(*itemOf(*derivation, DCM_SourceImageSequence), DCM_ReferencedSOPInstanceUID),
				slices->sopInstanceUIDs[std::size_t(f + 1)]);
		}
		std::set<std::string> referenced;
		DcmItem* series = itemOf(*dataset, DCM_ReferencedSeriesSequence);
		ASSERT_NE(series, nullptr);
		// Stops at the first missing item, which itemOf returns as nullptr.
		for (long i = 0; DcmItem* instance = itemOf(*series, DCM_ReferencedInstanceSequence, i); ++i)
			referenced.insert(stringOf(*instance, DCM_ReferencedSOPInstanceUID));
		// All five CT instances are referenced, including the two slices that have no frame.
		EXPECT_EQ(referenced, std::set<std::string>(slices->sopInstanceUIDs.begin(), slices->sopInstanceUIDs.end()));
		// The map has no image information, so the Frame of Reference comes from the CT.
		EXPECT_EQ(stringOf(*dataset, DCM_FrameOfReferenceUID),
			ctSet.components().get<ImageInfoDataComponent>()->frameOfReferenceUID);
		std::string const verdict = runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
		EXPECT_TRUE(linesStartingWith(verdict, "Error").empty()) << verdict;
	}

	// Moved far beyond the CT's slices, no frame names a source image, and a warning says so.
	Eigen::Matrix4d moved = ctSet.matrix();
	// Shifted 1000 along z, no label slice lies on a CT slice.
	moved(2, 3) += 1000.0;
	map.setMatrix(moved);
	Records records;
	// The loaded CT set is passed as a source directly to the dataset export.
	auto dataset = exportSegmentationsToDataset({&map}, records.recorder, false, nullptr, {&ctSet});
	ASSERT_NE(dataset, nullptr);
	// The first frame has no Derivation Image Sequence; a dataset is still made.
	EXPECT_EQ(itemOf(*itemOf(*dataset, DCM_PerFrameFunctionalGroupsSequence), DCM_DerivationImageSequence), nullptr);
	ASSERT_FALSE(records.errors.empty());
	EXPECT_EQ(records.errors.back().type, Error::Warning);
	EXPECT_EQ(records.errors.back().message,
		"No slice of the labelmap lies on a slice of the referenced images in its frame of reference: no frame "
		"names a source image.");
}

namespace {

// The voxels of every segment as pydicom unpacks them, by segment label: (position along the normal, pixel).
std::map<std::string, std::set<std::pair<long, std::size_t>>> voxelsBySegment(std::string const& file)
{
	// Frames are matched to segments by number, but results are keyed by Segment Label, so two
	// files with different segment numbering still compare equal.
	ReferenceSegmentation const reference = readWithPydicom(file);
	std::shared_ptr<DcmDataset> dataset = loadDataset(file);
	std::map<std::string, std::set<std::pair<long, std::size_t>>> voxels;
	for (ReferenceFrame const& frame : reference.frames)
	{
		DcmItem* segment = nullptr;
		// Linear search of the Segment Sequence for the frame's segment number; the last match
		// wins.
		for (long k = 0; itemOf(*dataset, DCM_SegmentSequence, k); ++k)
			if (stringOf(*itemOf(*dataset, DCM_SegmentSequence, k), DCM_SegmentNumber) == std::to_string(frame.segment))
				segment = itemOf(*dataset, DCM_SegmentSequence, k);
		// A frame that points to a missing segment stops the comparison with an exception.
		if (!segment)
			throw std::runtime_error("a frame names no segment");
		auto& set = voxels[stringOf(*segment, DCM_SegmentLabel)];
		// The position along the slice normal is rounded to thousandths, so small floating
		// differences between files do not split one slice into two.
		long const z = std::lround(frame.position.dot(reference.normal) * 1000.0);
		for (std::size_t i = 0; i < frame.mask.size(); ++i)
			if (frame.mask[i])
				set.emplace(z, i);
	}
	return voxels;
}

// What describes a segment, by label: codes, algorithm and colour.
std::map<std::string, std::vector<std::string>> segmentDescriptions(std::string const& file)
{
	std::shared_ptr<DcmDataset> dataset = loadDataset(file);
	std::map<std::string, std::vector<std::string>> descriptions;
	for (long k = 0; DcmItem* segment = itemOf(*dataset, DCM_SegmentSequence, k); ++k)
	{
		// Per label: the three code fields of each of the two sequences, algorithm type and name,
		// and three colour components.
		std::vector<std::string>& d = descriptions[stringOf(*segment, DCM_SegmentLabel)];
		for (DcmTagKey const& sequence :
			{DCM_SegmentedPropertyCategoryCodeSequence, DCM_SegmentedPropertyTypeCodeSequence})
			for (DcmTagKey const& tag : {DCM_CodeValue, DCM_CodingSchemeDesignator, DCM_CodeMeaning})
				d.push_back(stringOf(*itemOf(*segment, sequence), tag));
		d.push_back(stringOf(*segment, DCM_SegmentAlgorithmType));
		d.push_back(stringOf(*segment, DCM_SegmentAlgorithmName));
		Uint16 lab = 0;
		for (unsigned long c = 0; c < 3; ++c)
		{
			// Component c of the three-valued CIELab element; the result is rounded to steps of
			// 256 because the colour goes through 8-bit RGB in the label map.
			segment->findAndGetUint16(DCM_RecommendedDisplayCIELabValue, lab, c);
			// The colour passes through RGB in the label map: equal to a 1/256 of the scale.
			d.push_back(std::to_string(std::lround(lab / 256.0)));
		}
	}
	return descriptions;
}

} // namespace

// A Segmentation of another writer whose two segments share voxels, loaded and saved again: the same two
// segments come back, each with all of its voxels (the shared ones in both), its label, codes and colour; the
// object says that its segments overlap and validates.
TEST(SegExport, OverlappingSegmentsOfALoadedSegmentationStayOverlapping)
{
	// Reading the fixture, saving it and validating it all involve the private entry.
	ensureSegmentPixelValueEntry();
	ScratchDir dir("seg-overlap-roundtrip");
	// A Segmentation from another writer, with segments "Liver" and "Lesion" that share a voxel.
	std::string const original = makeSegFixture(dir, "overlap");
	DicomIoAlgorithm reader;
	reader.setLocation(original);
	reader.compute();
	OwningDataList loaded = reader.takeOutput();
	ASSERT_EQ(loaded.dataListView().getImages().size(), 1u);
	SharedImageSet& map = *loaded.dataListView().getImages()[0];
	// Overlapping segments are imported as a label map with an overlap encoder, which is what the
	// export has to undo.
	ASSERT_NE(map.components().get<LabelDataComponent>()->overlapEncoder(), nullptr);

	std::string const file = dir.file("saved.dcm");
	DicomIoAlgorithm writer(&map, {}, IoAlgorithm::Write, false);
	writer.setLocation(file);
	writer.compute();
	ASSERT_EQ(writer.status(), 0);
	// Every imported label carries its configuration, so no missing-label record may appear.
	for (Error const& e : writer.caughtErrors())
		EXPECT_EQ(e.message.find("missing in the LabelDataComponent"), std::string::npos) << e.message;

	auto const before = voxelsBySegment(original);
	auto const after = voxelsBySegment(file);
	// Two segments before, the same two after, each with the same voxel set.
	ASSERT_EQ(before.size(), 2u);
	EXPECT_EQ(after, before);
	std::vector<std::pair<long, std::size_t>> shared;
	// Both sets are ordered, so set_intersection finds the voxels the two segments share; there is
	// exactly one.
	std::set_intersection(before.at("Liver").begin(), before.at("Liver").end(), before.at("Lesion").begin(),
		before.at("Lesion").end(), std::back_inserter(shared));
	EXPECT_EQ(shared.size(), 1u);
	// Codes, algorithm and colour survive the round trip for each label.
	EXPECT_EQ(segmentDescriptions(file), segmentDescriptions(original));
	// The saved object declares its overlap.
	EXPECT_EQ(stringOf(*loadDataset(file), DCM_SegmentsOverlap), "YES");
	std::vector<std::string> const errors = validatorErrors(file);
	EXPECT_TRUE(errors.empty()) << runCommand("dciodvfy " + shellQuote(file) + " 2>&1");
	// The toolkit's segmentation module reads two segments of two frames each.
	EXPECT_EQ(runCommand(shellQuote(VEXALUMA_SEG_FIXTURE) + " --count " + shellQuote(file)), "2 4\n");
}
