// Sequences with many items. Every walk over items and elements is one pass, so the work of a load grows with
// the number of items, never with its square: a file of 100,000 empty items (800 KB) or a segmentation of
// 100,000 frames loads in seconds on every road that parses files. The work is measured as the processor time
// of this process, against a bound per item that is far above what one pass costs (also under the sanitizers)
// and far below what a walk that seeks each item from the first one costs at 100,000 items. The memory of a load
// of many frames is counted as the heap it holds at most, against a multiple of the file.
#include "Common/HeapPeak.h"
#include "Common/DatasetFile.h"
#include "Common/EncapsulatedPixels.h"
#include "Common/OwnSettings.h"
#include "Common/ProcessorTime.h"
#include "Common/TestData.h"

#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomIOAlgorithm.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace vt = Vexaluma::Test;
using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using vt::processorSecondsOf;

namespace {

// The identity of a test object: its class, and instance, study and series UIDs under `root`.
void putIdentity(DcmDataset& dataset, char const* sopClass, std::string const& root, int count)
{
	dataset.putAndInsertString(DCM_SOPClassUID, sopClass);
	dataset.putAndInsertString(DCM_SOPInstanceUID, (root + "." + std::to_string(count)).c_str());
	dataset.putAndInsertString(DCM_StudyInstanceUID, (root + ".1").c_str());
	dataset.putAndInsertString(DCM_SeriesInstanceUID, (root + ".2").c_str());
}

// One sequence of `items` empty items. The Latin-1 name makes every road convert the text, and the
// conversion look for character sets that items declare.
void writeManyItems(std::string const& path, int items)
{
	DcmDataset dataset;
	putIdentity(dataset, UID_SecondaryCaptureImageStorage, "1.2.826.0.1.3680043.9.7791", items);
	dataset.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
	dataset.putAndInsertString(DCM_PatientName, "M\xfcller^Hans");
	dataset.putAndInsertString(DCM_PatientID, "many-items");
	dataset.putAndInsertString(DCM_Modality, "OT");
	auto* sequence = new DcmSequenceOfItems(DCM_ReferencedImageSequence);
	for (int i = 0; i < items; ++i)
		sequence->insert(new DcmItem());
	dataset.insert(sequence);
	vt::saveDataset(dataset, path);
}

DcmItem* itemIn(DcmItem& parent, DcmTagKey const& tag)
{
	DcmItem* item = nullptr;
	parent.findOrCreateSequenceItem(tag, item, -2);
	return item;
}

// A code of the DICOM scheme into the item.
void putCode(DcmItem& item, char const* value, char const* meaning)
{
	item.putAndInsertString(DCM_CodeValue, value);
	item.putAndInsertString(DCM_CodingSchemeDesignator, "DCM");
	item.putAndInsertString(DCM_CodeMeaning, meaning);
}

// A binary segmentation of one segment with `frames` frames of 4 x 4 pixels, one per position along z; with
// `derived`, each frame names the image it was segmented from, as exports do.
void writeSegmentation(std::string const& path, int frames, bool derived = false)
{
	constexpr int side = 4;
	DcmDataset dataset;
	putIdentity(dataset, UID_SegmentationStorage, "1.2.826.0.1.3680043.9.7792", frames);
	dataset.putAndInsertString(DCM_FrameOfReferenceUID, "1.2.826.0.1.3680043.9.7792.3");
	dataset.putAndInsertString(DCM_PatientName, "Many^Frames");
	dataset.putAndInsertString(DCM_PatientID, "many-frames");
	dataset.putAndInsertString(DCM_Modality, "SEG");
	dataset.putAndInsertString(DCM_ImageType, "DERIVED\\PRIMARY");
	dataset.putAndInsertString(DCM_ContentLabel, "MANY");
	dataset.putAndInsertString(DCM_SegmentationType, "BINARY");
	dataset.putAndInsertString(DCM_LossyImageCompression, "00");
	Vexaluma::Test::describeGrey(dataset, side, side, 1, 1);
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());

	DcmItem* segment = itemIn(dataset, DCM_SegmentSequence);
	segment->putAndInsertUint16(DCM_SegmentNumber, 1);
	segment->putAndInsertString(DCM_SegmentLabel, "one");
	segment->putAndInsertString(DCM_SegmentAlgorithmType, "MANUAL");
	for (auto const& [sequence, value, meaning] :
		{std::tuple{DCM_SegmentedPropertyCategoryCodeSequence, "91723000", "Anatomical Structure"},
			std::tuple{DCM_SegmentedPropertyTypeCodeSequence, "10200004", "Liver"}})
	{
		DcmItem* code = itemIn(*segment, sequence);
		code->putAndInsertString(DCM_CodeValue, value);
		code->putAndInsertString(DCM_CodingSchemeDesignator, "SCT");
		code->putAndInsertString(DCM_CodeMeaning, meaning);
	}
	DcmItem* shared = itemIn(dataset, DCM_SharedFunctionalGroupsSequence);
	DcmItem* measures = itemIn(*shared, DCM_PixelMeasuresSequence);
	measures->putAndInsertString(DCM_PixelSpacing, "1\\1");
	measures->putAndInsertString(DCM_SliceThickness, "1");
	measures->putAndInsertString(DCM_SpacingBetweenSlices, "1");
	itemIn(*shared, DCM_PlaneOrientationSequence)->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");

	auto* perFrame = new DcmSequenceOfItems(DCM_PerFrameFunctionalGroupsSequence);
	for (int f = 0; f < frames; ++f)
	{
		auto* group = new DcmItem();
		Uint32 const index[] = {1, Uint32(f + 1)};
		itemIn(*group, DCM_FrameContentSequence)->putAndInsertUint32Array(DCM_DimensionIndexValues, index, 2);
		itemIn(*group, DCM_PlanePositionSequence)
			->putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(f)).c_str());
		itemIn(*group, DCM_SegmentIdentificationSequence)->putAndInsertUint16(DCM_ReferencedSegmentNumber, 1);
		if (derived)
		{
			DcmItem* derivation = itemIn(*group, DCM_DerivationImageSequence);
			putCode(*itemIn(*derivation, DCM_DerivationCodeSequence), "113076", "Segmentation");
			DcmItem* source = itemIn(*derivation, DCM_SourceImageSequence);
			source->putAndInsertString(DCM_ReferencedSOPClassUID, UID_CTImageStorage);
			source->putAndInsertString(
				DCM_ReferencedSOPInstanceUID, ("1.2.826.0.1.3680043.9.7792.4." + std::to_string(f + 1)).c_str());
			putCode(*itemIn(*source, DCM_PurposeOfReferenceCodeSequence), "121322",
				"Source image for image processing operation");
		}
		perFrame->insert(group);
	}
	dataset.insert(perFrame);
	// The four middle pixels of each frame are set: bits 5, 6, 9 and 10 of the frame's 16.
	std::vector<Uint8> pixels(std::size_t(frames) * 2);
	for (int f = 0; f < frames; ++f)
	{
		pixels[std::size_t(f) * 2] = 0x60;
		pixels[std::size_t(f) * 2 + 1] = 0x06;
	}
	dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	vt::saveDataset(dataset, path);
}

std::vector<char> bytesOf(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned long itemCount(DcmDataset& dataset, DcmTagKey const& tag)
{
	DcmSequenceOfItems* sequence = nullptr;
	return dataset.findAndGetSequence(tag, sequence).good() && sequence ? sequence->card() : 0;
}

class ManyItems : public vt::OwnSettings
{
protected:
	vt::ScratchDir m_dir{"many-items"};
};

// A pass costs a few microseconds an item; seeking each item from the first costs about a millisecond an item
// at 100,000 items.
constexpr double secondsPerItem = 100e-6;
// What a parse costs once on a road (the cache, the folder's listing, the nesting check's buffer), apart from its
// items.
constexpr double secondsOnce = 0.1;

// The heap a load of a segmentation may hold at once, per byte of its file, and what any load holds whatever its
// size. The toolkit's parsed items alone took 12 to 15 times the bytes of a small frame's items in the file (a
// sequence, an item or an element is an object of 130 to 190 bytes); held encoded, a frame's items cost their bytes,
// and a frame's description and its share of the label map a few hundred bytes more.
constexpr double maxHeapPerFileByte = 5;
constexpr double fixedHeapOfALoad = 1e6;

} // namespace

// One sequence of many empty items through the roads that parse a file or bytes: the file, its folder, the same
// file pseudonymised, and the bytes in memory.
TEST_F(ManyItems, EveryRoadParsesInWorkThatGrowsWithTheItems)
{
	struct Road
	{
		char const* name;
		std::function<std::shared_ptr<DcmDataset>(std::string const& folder, std::string const& path)> load;
		bool keepsItems = true; // the pseudonymisation walks the references, then removes them
	};
	std::vector<Road> const roads = {
		{"file",
			[](std::string const&, std::string const& path) {
				DatasetCache cache(0);
				return cache.loadFromFile(path);
			}},
		{"folder",
			[](std::string const& folder, std::string const&) {
				DatasetCache cache(0);
				std::vector<std::string> names;
				auto const datasets = cache.load(Filesystem::Url::fromLocalFile(folder), &names);
				return datasets.size() == 1 ? datasets.front() : nullptr;
			}},
		{"pseudonymised file",
			[](std::string const&, std::string const& path) {
				setProfile(AnonymizationProfile::Strict);
				DatasetCache cache(0);
				auto dataset = cache.loadFromFile(path);
				setProfile(AnonymizationProfile::None);
				return dataset;
			},
			false},
		{"bytes in memory",
			[](std::string const&, std::string const& path) {
				std::vector<char> const bytes = bytesOf(path);
				return Dicom::Utils::datasetFromBuffer(bytes.data(), bytes.size());
			}},
	};
	for (int const items : {1000, 20000, 100000})
	{
		std::string const folder = m_dir.file(std::to_string(items));
		std::filesystem::create_directories(folder);
		std::string const path = folder + "/items.dcm";
		writeManyItems(path, items);
		for (Road const& road : roads)
		{
			SCOPED_TRACE(std::string(road.name) + ", " + std::to_string(items) + " items");
			std::shared_ptr<DcmDataset> dataset;
			double const seconds = processorSecondsOf([&] { dataset = road.load(folder, path); });
			ASSERT_TRUE(dataset);
			EXPECT_EQ(itemCount(*dataset, DCM_ReferencedImageSequence), road.keepsItems ? unsigned(items) : 0u);
			EXPECT_LT(seconds, secondsOnce + secondsPerItem * items);
		}
	}
}

// A segmentation's frames each have an item of the per-frame functional groups: the IOD's items, the frames
// and the label map come from one pass over them.
TEST_F(ManyItems, ASegmentationOfManyFramesLoadsInWorkThatGrowsWithTheFrames)
{
	for (int const frames : {1000, 20000, 100000})
	{
		SCOPED_TRACE(std::to_string(frames) + " frames");
		std::string const path = m_dir.file("seg" + std::to_string(frames) + ".dcm");
		writeSegmentation(path, frames);
		DicomIoAlgorithm algorithm;
		OwningDataList output;
		double const seconds = processorSecondsOf([&] {
			algorithm.setLocation(path);
			algorithm.compute();
			output = algorithm.takeOutput();
		});
		std::vector<SharedImageSet*> const images = output.dataListView().getImages();
		ASSERT_EQ(images.size(), 1u);
		ASSERT_EQ(images.front()->size(), 1);
		ASSERT_TRUE(images.front()->get()->mem());
		EXPECT_EQ(images.front()->get()->mem()->slices(), frames);
		// A frame costs some tens of microseconds in one pass; its bound is ten times an empty item's.
		EXPECT_LT(seconds, 10 * secondsPerItem * frames);
	}
}

// A segmentation's memory follows its file: what a load holds for a frame stays within a multiple of what the frame's
// items hold in the file, with or without the image each frame was derived from (references a load does not use).
TEST_F(ManyItems, ASegmentationOfManyFramesLoadsInMemoryThatFollowsTheFile)
{
	for (bool const derived : {false, true})
		for (int const frames : {1000, 20000, 100000})
		{
			SCOPED_TRACE(std::to_string(frames) + (derived ? " derived" : "") + " frames");
			std::string const path = m_dir.file("memory" + std::to_string(frames) + (derived ? "d" : "") + ".dcm");
			writeSegmentation(path, frames, derived);
			double const fileBytes = double(std::filesystem::file_size(path));
			int slices = 0;
			double const peak = double(vt::peakHeapBytesOf([&] {
				DicomIoAlgorithm algorithm;
				algorithm.setLocation(path);
				algorithm.compute();
				OwningDataList const output = algorithm.takeOutput();
				std::vector<SharedImageSet*> const images = output.dataListView().getImages();
				if (images.size() == 1 && images.front()->size() == 1 && images.front()->get()->mem())
					slices = images.front()->get()->mem()->slices();
			}));
			EXPECT_EQ(slices, frames);
			EXPECT_LT(peak, maxHeapPerFileByte * fileBytes + fixedHeapOfALoad)
				<< peak / frames << " bytes a frame for " << fileBytes / frames << " in the file";
		}
}
