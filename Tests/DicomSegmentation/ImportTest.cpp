// Segmentation objects that other programs wrote, imported into label maps and compared voxel by voxel with
// what pydicom unpacks from the same files.
#include "DicomSegmentation/SegTestSupport.h"

#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomSegIoAlgorithm.h"
#include "Dicom/ReferencedInstancesExtension.h"

#include <VexalumaFramework/Components/DataSourceComponent.h>
#include <VexalumaFramework/Core/Math.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using namespace Vexaluma::Test;

namespace {

TypedImage<unsigned char> const& volumeOf(SharedImageSet const& set)
{
	auto const* image = dynamic_cast<TypedImage<unsigned char> const*>(set.mem(-1));
	if (!image)
		throw std::runtime_error("no 8-bit label volume");
	return *image;
}

// Every voxel of the label map holds exactly the labels whose frames set it, at the slice that the frame's
// position gives (relative to the lowest frame, in steps of the volume's spacing).
void expectVolumeMatches(SharedImageSet const& set, ReferenceSegmentation const& reference)
{
	TypedImage<unsigned char> const& volume = volumeOf(set);
	ImageDescriptor const& d = volume.descriptor();
	ASSERT_EQ(d.width, reference.columns);
	ASSERT_EQ(d.height, reference.rows);
	LabelDataComponent const* labels = set.components().get<LabelDataComponent>();
	ASSERT_NE(labels, nullptr);

	double zmin = std::numeric_limits<double>::max();
	for (auto const& frame : reference.frames)
		zmin = std::min(zmin, frame.position.dot(reference.normal));
	std::size_t const plane = std::size_t(d.width) * std::size_t(d.height);
	std::vector<std::bitset<256>> expected(plane * std::size_t(d.slices));
	for (auto const& frame : reference.frames)
	{
		double const k = std::round((frame.position.dot(reference.normal) - zmin) / d.spacing.z());
		ASSERT_GE(k, 0.0);
		ASSERT_LT(k, d.slices);
		for (std::size_t i = 0; i < plane; ++i)
			if (frame.mask[i])
				expected[std::size_t(k) * plane + i].set(std::size_t(frame.segment));
	}
	int mismatches = 0;
	for (std::size_t v = 0; v < expected.size(); ++v)
		if (labelsOf(*labels, volume.value(v)) != expected[v] && ++mismatches < 5)
			ADD_FAILURE() << "voxel " << v << ": " << labelsOf(*labels, volume.value(v)) << " expected " << expected[v];
	EXPECT_EQ(mismatches, 0);
}

std::unique_ptr<SharedImageSet> importFile(std::string const& path, ErrorRecorder const* recorder = nullptr)
{
	std::shared_ptr<DcmDataset> dataset = loadDataset(path);
	DicomSegIoAlgorithm importer;
	return importer.loadFromDataset(*dataset, nullptr, recorder);
}

// pydicom's liver segmentation claims three frames in its functional groups but holds one: made consistent.
std::string consistentLiver(ScratchDir const& dir, std::string const& name)
{
	std::string const path = dir.file(name);
	std::filesystem::copy_file(pydicomFile(name), path);
	std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
	int code = -1;
	std::string const out = runCommand(
		"dcmodify -nb -e '(5200,9230)[2]' -e '(5200,9230)[1]' -i '(0028,0008)=1' " + shellQuote(path) + " 2>&1", &code);
	if (code != 0)
		throw std::runtime_error("dcmodify failed: " + out);
	return path;
}

Eigen::Vector4d colourOfLab(int l, int a, int b)
{
	Eigen::Vector3d const rgb = Math::LABtoRGB(SegmentItem::decodeLab({l, a, b}));
	return Eigen::Vector4d(rgb.x(), rgb.y(), rgb.z(), 1.0);
}

} // namespace

TEST(SegImport, FixturesOfTheToolkitMatchPydicomVoxelByVoxel)
{
	struct Case
	{
		char const* kind;
		bool overlaps;
		double spacing;
		int slices;
	};
	// overlap: two segments share one voxel; gap: slices 0, 2 and 6 mm; odd: 7 x 9 frames that start inside bytes.
	for (Case const& c : {Case{"overlap", true, 2.0, 2}, Case{"gap", false, 2.0, 4}, Case{"odd", true, 1.5, 3}})
	{
		SCOPED_TRACE(c.kind);
		ScratchDir dir("seg-import");
		std::string const path = makeSegFixture(dir, c.kind);
		auto set = importFile(path);
		ASSERT_NE(set, nullptr);
		EXPECT_EQ(set->size(), 1);
		EXPECT_EQ(set->modality(), Data::Modality::Label);
		EXPECT_EQ(volumeOf(*set).descriptor().slices, c.slices);
		EXPECT_DOUBLE_EQ(volumeOf(*set).descriptor().spacing.z(), c.spacing);
		EXPECT_EQ(set->components().get<LabelDataComponent>()->overlapEncoder() != nullptr, c.overlaps);
		expectVolumeMatches(*set, readWithPydicom(path));
	}
}

TEST(SegImport, SegmentDescriptionsBecomeLabelConfigurations)
{
	ScratchDir dir("seg-import");
	auto set = importFile(makeSegFixture(dir, "odd"));
	ASSERT_NE(set, nullptr);
	LabelDataComponent const& labels = *set->components().get<LabelDataComponent>();
	auto const nodule = labels.labelConfig(1);
	auto const vessel = labels.labelConfig(2);
	ASSERT_TRUE(nodule && vessel);
	EXPECT_EQ(nodule->name, "Nodule");
	EXPECT_TRUE(nodule->color.isApprox(colourOfLab(50000, 32896, 32896)));
	EXPECT_EQ(nodule->algorithmName, "FixtureAlgo");
	EXPECT_EQ(nodule->algorithmType, 1);
	EXPECT_EQ(nodule->categoryCodeValue, "49755003");
	EXPECT_EQ(nodule->typeCodeValue, "4147007");
	EXPECT_EQ(nodule->typeCodeMeaning, "Nodule");
	// Without a stored colour the first generated one is taken.
	Eigen::Vector3d const generated = Math::generateUniqueColors(2, false).front();
	EXPECT_TRUE(vessel->color.isApprox(Eigen::Vector4d(generated.x(), generated.y(), generated.z(), 1.0)));
	EXPECT_EQ(labels.labelConfig(0)->name, LabelDataComponent::defaultLabelConfig(0).name);

	Properties const* block = set->properties().subProperties("DicomSegmentationStorage");
	ASSERT_NE(block, nullptr);
	std::string text;
	EXPECT_TRUE(block->param("segmentationType", text));
	EXPECT_EQ(text, "BINARY");
	EXPECT_TRUE(block->param("contentLabel", text));
	EXPECT_EQ(text, "FIXTURE");
	Properties const* sequence = block->subProperties("segmentSequence");
	ASSERT_NE(sequence, nullptr);
	int count = 0;
	EXPECT_TRUE(sequence->param("nElements", count));
	EXPECT_EQ(count, 2);
	EXPECT_FALSE(block->hasParam("segmentationFractionalType"));
}

TEST(SegImport, PydicomLiverAndItsBigEndianTwin)
{
	ScratchDir dir("seg-liver");
	std::string const little = consistentLiver(dir, "liver_1frame.dcm");
	std::string const big = consistentLiver(dir, "liver_expb_1frame.dcm");

	std::shared_ptr<DcmDataset> dataset = loadDataset(little);
	std::string const before = serialise(*dataset);
	DicomSegIoAlgorithm importer;
	auto set = importer.loadFromDataset(*dataset, nullptr);
	ASSERT_NE(set, nullptr);
	// Reading leaves the (possibly cached and shared) dataset exactly as it was.
	EXPECT_EQ(serialise(*dataset), before);
	expectVolumeMatches(*set, readWithPydicom(little));

	LabelDataComponent const& labels = *set->components().get<LabelDataComponent>();
	ASSERT_TRUE(labels.labelConfig(1));
	EXPECT_EQ(labels.labelConfig(1)->name, "Liver");
	EXPECT_TRUE(labels.labelConfig(1)->color.isApprox(colourOfLab(41661, 41167, 40792)));
	// Its codes are in another scheme than SNOMED CT: none are taken.
	EXPECT_TRUE(labels.labelConfig(1)->categoryCodeValue.empty());
	auto const* references = set->components().get<ReferencedInstancesComponent>();
	ASSERT_NE(references, nullptr);
	ASSERT_EQ(references->series().size(), 1u);
	EXPECT_EQ(references->series().begin()->second.size(), 3u);

	auto twin = importFile(big);
	ASSERT_NE(twin, nullptr);
	TypedImage<unsigned char> const& a = volumeOf(*set);
	TypedImage<unsigned char> const& b = volumeOf(*twin);
	ASSERT_EQ(a.numElements(), b.numElements());
	EXPECT_TRUE(std::equal(a.pointer(), a.pointer() + a.numElements(), b.pointer()));
	EXPECT_TRUE(set->matrix().isApprox(twin->matrix(), 1e-12));
}

TEST(SegImport, RefusalsGiveNullAndTheirMessage)
{
	ScratchDir dir("seg-refuse");
	{
		// As pydicom ships it: three per-frame groups for one frame of pixels.
		LogCapture log;
		EXPECT_EQ(importFile(pydicomFile("liver_1frame.dcm")), nullptr);
	}
	{
		LogCapture log;
		EXPECT_EQ(importFile(makeSegFixture(dir, "fractional")), nullptr);
		EXPECT_EQ(
			log.count(Log::Level::Error, "Dicom", "DicomSeg with segmentation type FRACTIONAL is not supported"), 1u);
	}
	{
		// Pixel Data one byte short of the frames.
		std::shared_ptr<DcmDataset> dataset = loadDataset(makeSegFixture(dir, "odd"));
		DcmElement* element = nullptr;
		ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
		Uint8* bytes = nullptr;
		ASSERT_TRUE(element->getUint8Array(bytes).good());
		std::vector<Uint8> shorter(bytes, bytes + element->getLength() - 2);
		ASSERT_TRUE(dataset->putAndInsertUint8Array(DCM_PixelData, shorter.data(), Uint32(shorter.size())).good());
		DicomSegIoAlgorithm importer;
		EXPECT_EQ(importer.loadFromDataset(*dataset, nullptr), nullptr);
	}
}

TEST(SegImport, PrivateLabelValuesAreTrustedOnlyUnderTheirCreator)
{
	ScratchDir dir("seg-private");
	std::string const path = makeSegFixture(dir, "odd");
	struct Case
	{
		char const* creator;
		int values[2];
		int expected[2];
	};
	for (Case const& c : {Case{"Vexaluma", {7, 9}, {7, 9}}, Case{"OtherVendor", {7, 9}, {1, 2}}})
	{
		SCOPED_TRACE(c.creator);
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		for (unsigned long i = 0; i < 2; ++i)
		{
			DcmItem* item = nullptr;
			ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_SegmentSequence, item, long(i)).good());
			item->putAndInsertString(DcmTag(0x1723, 0x0010, EVR_LO), c.creator);
			item->putAndInsertUint16(DcmTag(0x1723, 0x1000, EVR_US), Uint16(c.values[i]));
		}
		DicomSegIoAlgorithm importer;
		auto set = importer.loadFromDataset(*dataset, nullptr);
		ASSERT_NE(set, nullptr);
		LabelDataComponent const& labels = *set->components().get<LabelDataComponent>();
		EXPECT_EQ(labels.labelValues(), (std::vector<int>{0, c.expected[0], c.expected[1]}));
		TypedImage<unsigned char> const& volume = volumeOf(*set);
		std::set<int> labelsInVolume;
		for (std::size_t v = 0; v < volume.numElements(); ++v)
			for (int l = 1; l < 256; ++l)
				if (labelsOf(labels, volume.value(v)).test(std::size_t(l)))
					labelsInVolume.insert(l);
		EXPECT_EQ(labelsInVolume, (std::set<int>{c.expected[0], c.expected[1]}));
	}
}

TEST(SegImport, HostileHeadersGiveNullOrARecordNeverACrash)
{
	ScratchDir dir("seg-hostile");
	std::string const path = makeSegFixture(dir, "overlap");
	auto perFrame = [](DcmDataset& d, long i) {
		DcmItem* item = nullptr;
		d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, item, i);
		return item;
	};
	auto segment = [](DcmDataset& d, long i) {
		DcmItem* item = nullptr;
		d.findAndGetSequenceItem(DCM_SegmentSequence, item, i);
		return item;
	};
	auto setZ = [&](DcmDataset& d, long frame, char const* z) {
		DcmItem* position = nullptr;
		perFrame(d, frame)->findAndGetSequenceItem(DCM_PlanePositionSequence, position, 0);
		position->putAndInsertString(DCM_ImagePositionPatient, (std::string("-10\\20\\") + z).c_str());
	};
	struct Case
	{
		char const* name;
		std::function<void(DcmDataset&)> change;
	};
	std::vector<Case> const cases = {
		// Segment 2 has one frame: far away from segment 1's stack of 2 mm, it would need half a billion slices.
		{"huge position", [&](DcmDataset& d) { setZ(d, 2, "1e9"); }},
		{"positions beyond double range",
			[&](DcmDataset& d) {
				setZ(d, 0, "-1e308");
				setZ(d, 2, "1e308");
			}},
		{"label value 300",
			[&](DcmDataset& d) {
				segment(d, 0)->putAndInsertString(DcmTag(0x1723, 0x0010, EVR_LO), "Vexaluma");
				segment(d, 0)->putAndInsertUint16(DcmTag(0x1723, 0x1000, EVR_US), 300);
			}},
		{"segment number 0", [&](DcmDataset& d) { segment(d, 1)->putAndInsertUint16(DCM_SegmentNumber, 0); }},
		{"missing Segment Sequence", [](DcmDataset& d) { d.findAndDeleteElement(DCM_SegmentSequence); }},
		{"more frames claimed than present", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "100"); }},
		{"missing algorithm type",
			[&](DcmDataset& d) { segment(d, 0)->findAndDeleteElement(DCM_SegmentAlgorithmType); }},
		{"missing segment label", [&](DcmDataset& d) { segment(d, 0)->findAndDeleteElement(DCM_SegmentLabel); }},
		{"missing Referenced Segment Number",
			[&](DcmDataset& d) {
				DcmItem* id = nullptr;
				perFrame(d, 2)->findAndGetSequenceItem(DCM_SegmentIdentificationSequence, id, 0);
				id->findAndDeleteElement(DCM_ReferencedSegmentNumber);
			}},
		{"no Pixel Data", [](DcmDataset& d) { d.findAndDeleteElement(DCM_PixelData); }},
		{"no rows", [](DcmDataset& d) { d.findAndDeleteElement(DCM_Rows); }},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		c.change(*dataset);
		std::string const file = dir.file("hostile.dcm");
		saveDataset(*dataset, file);

		// Through the IO algorithm, as the host reads it: no label map, or one, and never an exception or crash.
		DicomIoAlgorithm algorithm;
		algorithm.setLocation(file);
		algorithm.compute();
		OwningDataList output = algorithm.takeOutput();
		if (output.empty())
		{
			EXPECT_EQ(algorithm.status(), 1);
			EXPECT_FALSE(algorithm.caughtErrors().empty());
		}
		else
		{
			// A dataset that needs nothing it lacks still loads.
			EXPECT_TRUE(std::string(c.name) == "missing algorithm type") << "loaded";
		}
	}
}

TEST(SegImport, TheDicomIoAlgorithmHandsSegmentationsToTheImporter)
{
	ScratchDir dir("seg-routing");
	std::string const path = makeSegFixture(dir, "gap");
	DicomIoAlgorithm algorithm;
	algorithm.setLocation(path);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	OwningDataList output = algorithm.takeOutput();
	std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(sets[0]->modality(), Data::Modality::Label);
	EXPECT_NE(sets[0]->components().get<DataSourceComponent>(), nullptr);
	EXPECT_NE(sets[0]->components().get<LabelDataComponent>(), nullptr);

	// The importer on its own reads a local file too.
	DicomSegIoAlgorithm standalone;
	standalone.setLocation(path);
	standalone.compute();
	EXPECT_EQ(standalone.status(), 0);
	EXPECT_EQ(standalone.takeOutput().size(), 1);
	standalone.setLocation(pydicomFile("CT_small.dcm"));
	LogCapture log;
	standalone.compute();
	EXPECT_EQ(standalone.status(), 1);
	EXPECT_EQ(log.count(Log::Level::Error, "DICOM", "Not a SegmentationStorage: "), 1u);
}

TEST(SegImport, SegmentsOfOtherSpacingsShareOneGrid)
{
	ScratchDir dir("seg-stacks");
	std::string const path = makeSegFixture(dir, "odd");
	// The fixture's frames: segment 1 at 0, 1.5 and 3 mm (frames 0, 2, 4), segment 2 at the same places (1, 3, 5).
	auto setZ = [](DcmDataset& d, long frame, double z) {
		DcmItem* group = nullptr;
		DcmItem* position = nullptr;
		d.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, frame);
		group->findAndGetSequenceItem(DCM_PlanePositionSequence, position, 0);
		position->putAndInsertString(DCM_ImagePositionPatient, ("-10\\20\\" + std::to_string(z)).c_str());
	};
	struct Case
	{
		char const* name;
		std::vector<std::pair<long, double>> positions;
		int slices; // 0: refused
		double spacing;
		char const* channel;
		char const* message;
	};
	// Segments of other spacings share the grid of the smallest step, each frame at its own slice.
	std::vector<Case> const cases = {
		{"segment 2 every 3 mm", {{1, 0.0}, {3, 3.0}, {5, 6.0}}, 5, 1.5, "", ""},
		{"segment 2 every 2.25 mm", {{1, 0.0}, {3, 2.25}, {5, 4.5}}, 7, 0.75, "", ""},
		{"a gap of 1.5 spacings", {{4, 3.75}}, 6, 0.75, "", ""},
		{"two frames of a segment at one place", {{2, 0.0}}, 0, 0.0, "Dicom",
			"Two frames of the segment of label value 1 lie at one position"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		for (auto const& [frame, z] : c.positions)
			setZ(*dataset, frame, z);
		LogCapture log;
		DicomSegIoAlgorithm importer;
		auto set = importer.loadFromDataset(*dataset, nullptr);
		if (c.slices == 0)
		{
			EXPECT_EQ(set, nullptr);
			EXPECT_EQ(log.count(Log::Level::Error, c.channel, c.message), 1u);
		}
		else
		{
			ASSERT_NE(set, nullptr);
			EXPECT_EQ(volumeOf(*set).descriptor().slices, c.slices);
			EXPECT_DOUBLE_EQ(volumeOf(*set).descriptor().spacing.z(), c.spacing);
		}
	}
	{
		// One frame turned by 90 degrees.
		std::shared_ptr<DcmDataset> dataset = loadDataset(path);
		DcmItem* group = nullptr;
		DcmItem* orientation = nullptr;
		dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 3);
		group->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, orientation, 0);
		orientation->putAndInsertString(DCM_ImageOrientationPatient, "0\\1\\0\\-1\\0\\0");
		LogCapture log;
		DicomSegIoAlgorithm importer;
		EXPECT_EQ(importer.loadFromDataset(*dataset, nullptr), nullptr);
		EXPECT_EQ(log.count(Log::Level::Error, "Dicom", "Frames with different orientation are not supported"), 1u);
	}
	{
		// One frame per segment, at 0, 2 and 4.5 mm: no frame is moved to a slice of 2 mm; the grid of 0.5 mm holds
		// each at its own place.
		std::shared_ptr<DcmDataset> dataset = loadDataset(makeSegFixture(dir, "overlap"));
		DcmItem* group = nullptr;
		dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 1);
		DcmItem* position = nullptr;
		group->findAndGetSequenceItem(DCM_PlanePositionSequence, position, 0);
		position->putAndInsertString(DCM_ImagePositionPatient, "-10\\20\\4.5");
		// Frame 0 becomes a third segment of its own, so that no segment has two frames.
		DcmItem* id = nullptr;
		dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, 0);
		group->findAndGetSequenceItem(DCM_SegmentIdentificationSequence, id, 0);
		id->putAndInsertUint16(DCM_ReferencedSegmentNumber, 3);
		DcmItem* third = nullptr;
		ASSERT_TRUE(dataset->findOrCreateSequenceItem(DCM_SegmentSequence, third, -2).good());
		DcmItem* first = nullptr;
		dataset->findAndGetSequenceItem(DCM_SegmentSequence, first, 0);
		for (unsigned long e = 0; e < first->card(); ++e)
			third->insert(OFstatic_cast(DcmElement*, first->getElement(e)->clone()), true);
		third->putAndInsertUint16(DCM_SegmentNumber, 3);
		DicomSegIoAlgorithm importer;
		auto set = importer.loadFromDataset(*dataset, nullptr);
		ASSERT_NE(set, nullptr);
		EXPECT_DOUBLE_EQ(volumeOf(*set).descriptor().spacing.z(), 0.5);
		EXPECT_EQ(volumeOf(*set).descriptor().slices, 10);
		std::string const file = dir.file("three.dcm");
		saveDataset(*dataset, file);
		expectVolumeMatches(*set, readWithPydicom(file));
	}
}

namespace {

// Both roads from a dataset to a label map: the importer, and the IOD's own protocol of single frames combined
// by the first frame's properties. Null when the road refuses; `errors` receives the records.
std::unique_ptr<SharedImageSet> importBothWays(DcmDataset& dataset, bool throughIod, std::vector<Error>& errors)
{
	ErrorRecorder recorder;
	recorder.registerErrorHandler([&](Error const& e) { errors.push_back(e); });
	if (!throughIod)
	{
		DicomSegIoAlgorithm importer;
		return importer.loadFromDataset(dataset, nullptr, &recorder);
	}
	return combineThroughIod(dataset, recorder);
}

void setFramePosition(DcmDataset& dataset, long frame, double z)
{
	DcmItem* group = nullptr;
	DcmItem* position = nullptr;
	ASSERT_TRUE(dataset.findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, frame).good());
	ASSERT_TRUE(group->findAndGetSequenceItem(DCM_PlanePositionSequence, position, 0).good());
	position->putAndInsertString(DCM_ImagePositionPatient, fmt::format("-10\\20\\{}", z).c_str());
}

} // namespace

// The overlap fixture is 3 frames of 4 x 5 pixels, segment 1 at 0 and 2 mm, segment 2 at 2 mm; moving segment 2's
// frame away makes the positions span (z / 2 + 1) slices of 2 mm. A segmentation may leave out empty frames, so a
// few frames far apart still load; a span that the frames present cannot justify is a record, not an allocation
// (1e8 mm asked for 50,000,001 slices, 1 GB, through both roads; 3e7 mm for 15,000,001 slices, 300 MB).
TEST(SegImport, FramePositionsCannotAskForAVolumeTheFramesCannotFill)
{
	ScratchDir dir("seg-span");
	std::string const path = makeSegFixture(dir, "overlap");
	struct Case
	{
		double z;
		int slices; // 0: refused
	};
	for (Case const& c : {Case{200.0, 101}, Case{766.0, 384}, Case{768.0, 385}, Case{3e7, 0}, Case{1e8, 0}})
		for (bool throughIod : {false, true})
		{
			SCOPED_TRACE(fmt::format("z {} through the {}", c.z, throughIod ? "IOD" : "importer"));
			std::shared_ptr<DcmDataset> dataset = loadDataset(path);
			setFramePosition(*dataset, 2, c.z);
			std::vector<Error> errors;
			LogCapture log;
			auto set = importBothWays(*dataset, throughIod, errors);
			if (c.slices > 0)
			{
				ASSERT_NE(set, nullptr);
				EXPECT_EQ(volumeOf(*set).descriptor().slices, c.slices);
				continue;
			}
			EXPECT_EQ(set, nullptr);
			std::string const expected = fmt::format(
				"Frame positions span {} slices of 5 x 4 pixels, more than the 3 frames of the segmentation can fill",
				c.z / 2 + 1);
			EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
						  [&](Error const& e) { return e.message.find(expected) == 0 && e.type == Error::Failure; }),
				1)
				<< (errors.empty() ? std::string("no record") : errors.back().message);
		}
}

// A segmentation of one segment may leave out the Segment Identification of its frames. Its voxels carry the
// segment's own label value (the Segment Number, or our private value), the one its configuration is kept under.
TEST(SegImport, ASingleUnidentifiedSegmentKeepsItsLabelValue)
{
	ScratchDir dir("seg-single");
	std::string const path = makeSegFixture(dir, "gap");
	struct Case
	{
		char const* name;
		int segmentNumber;
		int privateValue; // 0: none
		int expected;
	};
	for (Case const& c : {Case{"segment number 3", 3, 0, 3}, Case{"private value 7", 2, 7, 7}})
		for (bool throughIod : {false, true})
		{
			SCOPED_TRACE(fmt::format("{} through the {}", c.name, throughIod ? "IOD" : "importer"));
			std::shared_ptr<DcmDataset> dataset = loadDataset(path);
			for (long f = 0; f < 3; ++f)
			{
				DcmItem* group = nullptr;
				ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, f).good());
				ASSERT_TRUE(group->findAndDeleteElement(DCM_SegmentIdentificationSequence).good());
			}
			DcmItem* segment = nullptr;
			ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_SegmentSequence, segment, 0).good());
			segment->putAndInsertUint16(DCM_SegmentNumber, Uint16(c.segmentNumber));
			if (c.privateValue)
			{
				segment->putAndInsertString(DcmTag(0x1723, 0x0010, EVR_LO), "Vexaluma");
				segment->putAndInsertUint16(DcmTag(0x1723, 0x1000, EVR_US), Uint16(c.privateValue));
			}
			std::vector<Error> errors;
			auto set = importBothWays(*dataset, throughIod, errors);
			ASSERT_NE(set, nullptr);
			LabelDataComponent const& labels = *set->components().get<LabelDataComponent>();
			EXPECT_EQ(labels.labelValues(), (std::vector<int>{0, c.expected}));
			ASSERT_TRUE(labels.labelConfig(c.expected));
			EXPECT_EQ(labels.labelConfig(c.expected)->name, "Vessel");
			TypedImage<unsigned char> const& volume = volumeOf(*set);
			std::set<int> values;
			for (std::size_t v = 0; v < volume.numElements(); ++v)
				values.insert(volume.value(v));
			EXPECT_EQ(values, (std::set<int>{0, c.expected}));
		}
}

// A segmentation in an encapsulated transfer syntax (RLE, frames padded to whole bytes) is decoded from a copy:
// the dataset, which the cache shares between loads, is left as it was. No codec of the toolkit decodes 1-bit
// frames, so the load fails with a record that names the cause.
TEST(SegImport, EncapsulatedSegmentationsAreDecodedFromACopy)
{
	static char const* const toRle = R"(
import sys, struct
import pydicom
from pydicom.encaps import encapsulate
from pydicom.uid import RLELossless
ds = pydicom.dcmread(sys.argv[1])
plane = ds.Rows * ds.Columns
raw = ds.PixelData
frames = []
for f in range(int(ds.NumberOfFrames)):
    bits = [(raw[b // 8] >> (b % 8)) & 1 for b in range(f * plane, (f + 1) * plane)]
    bits += [0] * (-len(bits) % 8)
    data = bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))
    segment = bytes([len(data) - 1]) + data
    segment += b'\x00' * (len(segment) % 2)
    frames.append(struct.pack('<16L', 1, 64, *([0] * 14)) + segment)
ds.PixelData = encapsulate(frames)
ds['PixelData'].VR = 'OB'
ds.file_meta.TransferSyntaxUID = RLELossless
ds.is_implicit_VR = False
ds.is_little_endian = True
ds.save_as(sys.argv[2], write_like_original=False)
)";
	ScratchDir dir("seg-rle");
	std::string const rle = dir.file("rle.dcm");
	int code = -1;
	std::string const output = runPython(toRle, {makeSegFixture(dir, "overlap"), rle}, &code);
	ASSERT_EQ(code, 0) << output;

	std::shared_ptr<DcmDataset> dataset = loadDataset(rle);
	ASSERT_TRUE(DcmXfer(dataset->getCurrentXfer()).isEncapsulated());
	std::string const before = serialise(*dataset, EXS_RLELossless);
	std::vector<Error> errors;
	EXPECT_EQ(importBothWays(*dataset, false, errors), nullptr);
	EXPECT_EQ(serialise(*dataset, EXS_RLELossless), before);
	EXPECT_EQ(dataset->getCurrentXfer(), EXS_RLELossless);
	ASSERT_FALSE(errors.empty());
	EXPECT_EQ(errors.back().type, Error::Failure);
	EXPECT_EQ(
		errors.back().message.rfind("The compressed Pixel Data of the segmentation could not be decoded: ", 0), 0u)
		<< errors.back().message;

	// As the host reads it: no label map, a failed status and the record.
	DicomIoAlgorithm algorithm;
	algorithm.setLocation(rle);
	algorithm.compute();
	EXPECT_TRUE(algorithm.takeOutput().empty());
	EXPECT_NE(algorithm.status(), 0);
	std::vector<Error> const caught = algorithm.caughtErrors();
	EXPECT_EQ(std::count_if(caught.begin(), caught.end(),
				  [](Error const& e) {
					  return e.message.find("Pixel Data of the segmentation could not be decoded") != std::string::npos;
				  }),
		1);
}
