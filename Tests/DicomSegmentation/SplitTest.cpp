// A label map split into one binary image per label, and the label volume combined from single frames by the
// IOD's own loading protocol.
#include "DicomSegmentation/SegTestSupport.h"

#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomSegIoAlgorithm.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>
#include <omp.h>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using namespace Vexaluma::Test;

namespace {

// Builds an 8-bit label map of w x h x slices voxels with spacing 1, 1 and 2.5, setting each voxel
// from value of its linear index, so slice s covers indices s * w * h up to (s + 1) * w * h - 1.
SharedImage mapOf(int w, int h, int slices, std::function<unsigned char(std::size_t)> const& value)
{
	ImageDescriptor descriptor(PixelType::UInt8, w, h, slices, 1);
	descriptor.setSpacing(Eigen::Vector3d(1, 1, 2.5), true);
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	for (std::size_t i = 0; i < image->numElements(); ++i)
		image->setValue(i, value(i));
	return SharedImage(std::shared_ptr<MemImage>(image));
}

std::vector<unsigned char> bytesOf(TypedImage<unsigned char> const& image)
{
	return std::vector<unsigned char>(image.pointer(), image.pointer() + image.numElements());
}

} // namespace

TEST(SegSplit, OneBinaryImagePerLabelWithGeneratedNames)
{
	DcmDataset dataset;
	SegmentationStorageIOD iod(dataset, UID_SegmentationStorage);
	// With cropping off, every segment spans the whole map, which the element count and matrix
	// checks below rely on.
	iod.m_cropSegments = false;
	// The values cycle 0, 5, 3 by linear index: of the 24 voxels, eight carry 5, eight carry 3 and
	// eight are background.
	SharedImage map = mapOf(4, 3, 2, [](std::size_t i) { return std::array<unsigned char, 3>{0, 5, 3}[i % 3]; });
	LabelDataComponent labels;
	auto segments = iod.splitIntoSegments(map, labels);
	// Background 0 yields no segment, and segments follow ascending label value, so 3 comes first
	// although 5 occurs earlier in the map.
	ASSERT_EQ(segments.size(), 2u);
	EXPECT_EQ(segments[0].labelValue, 3);
	EXPECT_EQ(segments[1].labelValue, 5);
	// Generated names are numbered in that same ascending order, starting at 0.
	EXPECT_EQ(labels.labelConfig(3)->name, "Unknown 0");
	EXPECT_EQ(labels.labelConfig(5)->name, "Unknown 1");
	EXPECT_EQ(labels.labelConfig(5)->algorithmName, "Auto generated from unknown pixel data");
	EXPECT_EQ(labels.labelConfig(5)->color, Eigen::Vector4d(0.1, 0.0, 0.1, 1.0));
	for (auto const& segment : segments)
	{
		ASSERT_EQ(segment.image->numElements(), 24u);
		// Each segment is binary: 1 exactly where the map holds its label value, 0 elsewhere.
		for (std::size_t i = 0; i < 24; ++i)
			EXPECT_EQ(segment.image->value(i), map.mem()->valueDouble(i) == segment.labelValue ? 1 : 0);
		EXPECT_EQ(segment.matrix, map.matrix());
	}

	// A label that has a configuration keeps it, and the generated names skip it.
	LabelDataComponent named;
	LabelDataComponent::LabelConfig kept;
	kept.name = "Kept";
	named.setLabelConfig(3, kept);
	iod.splitIntoSegments(map, named);
	EXPECT_EQ(named.labelConfig(3)->name, "Kept");
	// Only label 5 lacks a configuration here, so the counter starts on it and it takes number 0
	// rather than 1.
	EXPECT_EQ(named.labelConfig(5)->name, "Unknown 0");

	// Not an 8-bit map: nothing, and no configuration added.
	SharedImage wide(std::shared_ptr<MemImage>(
		std::make_shared<TypedImage<unsigned short>>(ImageDescriptor(PixelType::UInt16, 2, 2, 1, 1))));
	LabelDataComponent untouched;
	EXPECT_TRUE(iod.splitIntoSegments(wide, untouched).empty());
	EXPECT_TRUE(untouched.labelConfigs().empty());
}

TEST(SegSplit, OverlapsCroppingAndEmptyLabels)
{
	DcmDataset dataset;
	SegmentationStorageIOD iod(dataset, UID_SegmentationStorage);
	// Ten slices of 2 x 2; label 3 in slices 4 to 6, label 5 in slice 5, and the value 7 standing for both.
	SharedImage map = mapOf(2, 2, 10, [](std::size_t i) {
		// Four voxels per 2 x 2 slice, so i / 4 is the slice and i % 4 the voxel within it.
		std::size_t const s = i / 4;
		if (s == 5 && i % 4 == 0)
			return 7;
		if (s == 5 && i % 4 == 1)
			return 5;
		return s >= 4 && s <= 6 && i % 4 == 3 ? 3 : 0;
	});
	LabelDataComponent labels;
	auto encoder = std::make_unique<LabelOverlapEncoder>();
	encoder->addLabel(0, 3);
	encoder->addLabel(0, 5);
	encoder->addLabel(0, 9); // known, but no voxel carries it
	std::bitset<256> both;
	both.set(3);
	both.set(5);
	// Pixel value 7 decodes to both labels 3 and 5, so its voxel counts for each of them.
	encoder->setPixelValue(7, both);
	labels.setOverlapEncoder(std::move(encoder));

	// One and three OpenMP threads must give the same segments, so the split may not depend on how
	// voxels are divided among threads.
	for (int threads : {1, 3})
	{
		SCOPED_TRACE(threads);
		omp_set_num_threads(threads);
		auto segments = iod.splitIntoSegments(map, labels);
		// Three segments: label 9, known to the encoder, gets one although no voxel holds it.
		ASSERT_EQ(segments.size(), 3u);
		// Label 3: slices 4 to 6, moved by ((10 - 1) / 2 - (4 + 6) / 2) x 2.5 along the slice axis.
		EXPECT_EQ(segments[0].image->descriptor().slices, 3);
		// Worked: the map centre is slice 4.5 and the crop centre slice 5, so the z part of the
		// translation differs by -0.5 x 2.5 = -1.25.
		EXPECT_DOUBLE_EQ(segments[0].matrix(2, 3) - map.matrix()(2, 3), -0.5 * 2.5);
		// Slices 4, 5 and 6 each have voxel 3 set; slice 5 also sets voxel 0, whose value 7
		// includes label 3.
		EXPECT_EQ(bytesOf(*segments[0].image), (std::vector<unsigned char>{0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1}));
		// Label 5: slice 5 only, the voxel of value 7 included.
		EXPECT_EQ(segments[1].image->descriptor().slices, 1);
		// Voxel 0 holds 7 and voxel 1 holds 5; voxel 3 holds 3 and so stays 0 in this segment.
		EXPECT_EQ(bytesOf(*segments[1].image), (std::vector<unsigned char>{1, 1, 0, 0}));
		// Label 9: no voxel, so nothing to crop to: the full, empty image.
		EXPECT_EQ(segments[2].labelValue, 9);
		EXPECT_EQ(segments[2].image->descriptor().slices, 10);
		EXPECT_EQ(segments[2].matrix, map.matrix());
	}
	// The thread count outlives this test, so it is set to a fixed two rather than left at three.
	omp_set_num_threads(2);
}

TEST(SegCombine, FramesLoadedAsSingleImagesCombineIntoTheImportedVolume)
{
	ScratchDir dir("seg-combine");
	std::string const path = makeSegFixture(dir, "odd");
	std::shared_ptr<DcmDataset> dataset = loadDataset(path);
	DicomSegIoAlgorithm importer;
	// The importer reads a second copy of the file, so the IOD below works on a dataset the
	// importer has not touched.
	auto imported = importer.loadFromDataset(*loadDataset(path), nullptr);
	ASSERT_NE(imported, nullptr);

	SegmentationStorageIOD iod(*dataset, UID_SegmentationStorage);
	// Grouping keeps one entry per frame for this fixture, so nothing merges frames before the
	// one-by-one load.
	EXPECT_EQ(iod.sortAndGroupFrames(iod.loadFrames()).size(), iod.loadFrames().size());
	SharedImageSet set;
	std::vector<FrameDescriptor> const frames = loadFramesOneByOne(iod, set);
	// Only the first frame acts.
	iod.loadFrameProperties(frames[1], set);
	EXPECT_EQ(set.size(), int(frames.size()));
	// The first frame's properties combine all single-frame images into one label volume that
	// replaces them, so the set drops to one image.
	iod.loadFrameProperties(frames[0], set);
	ASSERT_EQ(set.size(), 1);
	EXPECT_EQ(set.modality(), Data::Modality::Label);
	auto const* a = dynamic_cast<TypedImage<unsigned char> const*>(set.mem(-1));
	auto const* b = dynamic_cast<TypedImage<unsigned char> const*>(imported->mem(-1));
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->descriptor().slices, b->descriptor().slices);
	// The combined volume must match, voxel for voxel, what the importer built from the whole
	// dataset.
	EXPECT_EQ(bytesOf(*a), bytesOf(*b));
	EXPECT_TRUE(set.matrix().isApprox(imported->matrix(), 1e-9));
	EXPECT_EQ(set.components().get<LabelDataComponent>()->labelValues(), (std::vector<int>{0, 1, 2}));
	EXPECT_NE(set.properties().subProperties("DicomSegmentationStorage"), nullptr);

	// A 16-bit image among the frames cannot be combined; the set keeps its images.
	SharedImageSet mixed;
	for (std::size_t k = 0; k < frames.size(); ++k)
	{
		// Every frame uses frame 0's descriptor; only the fourth, k == 3, is made 16-bit.
		ImageDescriptor descriptor = frames[0].imageDescriptor;
		std::shared_ptr<MemImage> image;
		if (k == 3)
		{
			descriptor.pixelType = PixelType::UInt16;
			image = std::make_shared<TypedImage<unsigned short>>(descriptor);
		}
		else
			image = std::make_shared<TypedImage<unsigned char>>(descriptor);
		mixed.add(std::make_shared<SharedImage>(image));
	}
	std::vector<Error> errors;
	// The handler captures errors by reference, so it is unregistered before errors leaves scope.
	void* handle = iod.registerErrorHandler([&](Error const& e) { errors.push_back(e); });
	EXPECT_FALSE(iod.combineSegmentsAndSlices(mixed));
	iod.unregisterErrorHandler(handle);
	ASSERT_FALSE(errors.empty());
	EXPECT_EQ(errors.back().code, Error::UnexpectedFailure);
	EXPECT_EQ(errors.back().message, "Unable to create label volumes from individual segment slices");
	EXPECT_EQ(mixed.size(), int(frames.size()));
}
