// Frames kept apart, each an image of its own, cost an image, its entry in the set and what describes it, whatever
// the frame's size: a dataset of many frames of one bit each would build thousands of times its bytes. What a load
// builds after the read is bounded by the bytes of the dataset, with a record of what it refused; real objects of
// many frames load whole. And what every frame of a dataset shares is looked up once for the dataset: a look-up
// walks the dataset's elements, so one per frame costs frames times elements.
#include "Common/EncapsulatedPixels.h"
#include "Common/TestData.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomSegIoAlgorithm.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// A multi-frame object of `frames` frames of rows x columns grey samples of `bits` bits (1 or 8), one after
// another, of the class `sopClass`: nothing states where a frame lies.
void describeFrames(DcmDataset& dataset, char const* sopClass, char const* modality, int frames, int side, int bits)
{
	dataset.putAndInsertString(DCM_SOPClassUID, sopClass);
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7793.1");
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.7793.2");
	dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7793.3");
	dataset.putAndInsertString(DCM_PatientID, "frames-by-bytes");
	dataset.putAndInsertString(DCM_Modality, modality);
	Vexaluma::Test::describeGrey(dataset, side, side, bits, bits);
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	std::size_t const bitsInAll = std::size_t(frames) * std::size_t(side) * std::size_t(side) * std::size_t(bits);
	std::vector<Uint8> pixels((bitsInAll + 15) / 16 * 2, 0x5A);
	dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
}

std::shared_ptr<DcmDataset> multiFrame(char const* sopClass, char const* modality, int frames, int side, int bits)
{
	auto dataset = std::make_shared<DcmDataset>();
	describeFrames(*dataset, sopClass, modality, frames, side, bits);
	return dataset;
}

struct Loaded
{
	std::size_t images = 0;
	std::vector<std::string> records;
};

Loaded loadWithLoader(std::shared_ptr<DcmDataset> const& dataset)
{
	Loaded loaded;
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset}, nullptr, {"frames.dcm"});
	loader.registerErrorHandler([&](Error const& error) { loaded.records.push_back(error.message); });
	for (auto const& set : loader.loadImages())
		loaded.images += std::size_t(set->size());
	return loaded;
}

bool anyRecordHolds(std::vector<std::string> const& records, std::vector<std::string> const& parts)
{
	return std::any_of(records.begin(), records.end(), [&](std::string const& record) {
		return std::all_of(parts.begin(), parts.end(),
			[&](std::string const& part) { return record.find(part) != std::string::npos; });
	});
}

// The slide tiles of a segmentation laid out in full: frames named by their order alone, no per-frame groups,
// `frames` tiles of 1 x 1 pixel of one segment, placed on the slide only.
std::shared_ptr<DcmDataset> tiledSegmentation(int frames)
{
	auto dataset = std::make_shared<DcmDataset>();
	describeFrames(*dataset, UID_SegmentationStorage, "SEG", frames, 1, 1);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.9.7793.4");
	dataset->putAndInsertString(DCM_FrameOfReferenceUID, "1.2.826.0.1.3680043.9.7793.5");
	dataset->putAndInsertString(DCM_ImageType, "DERIVED\\PRIMARY");
	dataset->putAndInsertString(DCM_ContentLabel, "TILES");
	dataset->putAndInsertString(DCM_SegmentationType, "BINARY");
	dataset->putAndInsertString(DCM_DimensionOrganizationType, "TILED_FULL");
	dataset->putAndInsertUint32(DCM_TotalPixelMatrixColumns, Uint32(frames));
	dataset->putAndInsertUint32(DCM_TotalPixelMatrixRows, 1);
	DcmItem* segment = nullptr;
	dataset->findOrCreateSequenceItem(DCM_SegmentSequence, segment, -2);
	segment->putAndInsertUint16(DCM_SegmentNumber, 1);
	segment->putAndInsertString(DCM_SegmentLabel, "tissue");
	segment->putAndInsertString(DCM_SegmentAlgorithmType, "MANUAL");
	for (DcmTagKey const& sequence :
		{DCM_SegmentedPropertyCategoryCodeSequence, DCM_SegmentedPropertyTypeCodeSequence})
	{
		DcmItem* code = nullptr;
		segment->findOrCreateSequenceItem(sequence, code, -2);
		code->putAndInsertString(DCM_CodeValue, "91723000");
		code->putAndInsertString(DCM_CodingSchemeDesignator, "SCT");
		code->putAndInsertString(DCM_CodeMeaning, "Anatomical Structure");
	}
	DcmItem* shared = nullptr;
	dataset->findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, -2);
	DcmItem* measures = nullptr;
	shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, measures, -2);
	measures->putAndInsertString(DCM_PixelSpacing, "0.001\\0.001");
	return dataset;
}

// Private elements of this group, which every look-up of a later attribute, or of one that is absent, walks past.
constexpr Uint16 privateGroup = 0x0009;

void addEmptyPrivateElements(DcmDataset& dataset, int count)
{
	for (int i = 0; i < count; ++i)
		dataset.insert(new DcmOtherByteOtherWord(DcmTag(privateGroup, Uint16(0x1000 + i), EVR_UN)));
}

// A dataset whose top-level look-ups that walk past the private elements are counted: the toolkit finds every
// attribute through search(), from the first element on.
class CountingDataset : public DcmDataset
{
public:
	OFCondition search(DcmTagKey const& tag, DcmStack& stack, E_SearchMode mode, OFBool searchIntoSub) override
	{
		OFCondition const found = DcmDataset::search(tag, stack, mode, searchIntoSub);
		if (found.bad() || tag.getGroup() > privateGroup)
			++searches;
		return found;
	}
	std::size_t searches = 0;
};

// The classes that keep their frames apart, each frame an image of its own.
struct FramesApartClass
{
	char const* name;
	char const* sopClass;
	char const* modality;
	int bits;
};
FramesApartClass const framesApartClasses[] = {
	{"single bit secondary capture", UID_MultiframeSingleBitSecondaryCaptureImageStorage, "OT", 1},
	{"byte secondary capture", UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, "OT", 8},
	{"X-ray angiography", UID_XRayAngiographicImageStorage, "XA", 8},
	{"ultrasound", UID_UltrasoundMultiframeImageStorage, "US", 8},
};

} // namespace

// Far more frames than their bytes would bring, in every class that keeps its frames apart: the first frames load,
// as many as the dataset's bytes allow, and a record names what was refused and the bytes.
TEST(FramesByBytes, FramesKeptApartAreAtMostWhatTheBytesOfTheirDatasetAllow)
{
	constexpr int frames = 200000;
	for (FramesApartClass const& c : framesApartClasses)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<DcmDataset> const dataset = multiFrame(c.sopClass, c.modality, frames, 1, c.bits);
		std::uint64_t const bytes = IOD::datasetBytes(*dataset);
		std::uint64_t const allowed = IOD::framesApartFor(bytes);
		ASSERT_LT(allowed, std::uint64_t(frames) / 10);
		Loaded const loaded = loadWithLoader(dataset);
		EXPECT_EQ(loaded.images, allowed);
		EXPECT_TRUE(anyRecordHolds(loaded.records, {"are not loaded", std::to_string(bytes) + " bytes"}))
			<< ::testing::PrintToString(loaded.records);
	}
}

// The tiles of a segmentation laid out in full are images of their own on the segmentation's own road: they too are
// bounded by the bytes of the dataset.
TEST(FramesByBytes, SlideTilesOfASegmentationAreAtMostWhatTheBytesAllow)
{
	constexpr int frames = 200000;
	std::shared_ptr<DcmDataset> const dataset = tiledSegmentation(frames);
	std::uint64_t const bytes = IOD::datasetBytes(*dataset);
	std::uint64_t const allowed = IOD::framesApartFor(bytes);
	ASSERT_LT(allowed, std::uint64_t(frames) / 10);
	ErrorRecorder recorder;
	std::vector<std::string> records;
	recorder.registerErrorHandler([&](Error const& error) { records.push_back(error.message); });
	DicomSegIoAlgorithm algorithm;
	std::unique_ptr<SharedImageSet> const set = algorithm.loadFromDataset(*dataset, nullptr, &recorder);
	ASSERT_TRUE(set);
	EXPECT_EQ(std::uint64_t(set->size()), allowed);
	EXPECT_TRUE(anyRecordHolds(records, {"are not loaded", std::to_string(bytes) + " bytes"}))
		<< ::testing::PrintToString(records);
}

// Objects of many real frames keep every frame: a cine of small frames past the slack, and a real multi-frame
// ultrasound file.
TEST(FramesByBytes, RealFramesKeptApartAllLoad)
{
	constexpr int frames = 20000;
	std::shared_ptr<DcmDataset> const cine = multiFrame(UID_UltrasoundMultiframeImageStorage, "US", frames, 16, 8);
	ASSERT_GT(std::uint64_t(frames), IOD::slackFramesApart);
	Loaded const loaded = loadWithLoader(cine);
	EXPECT_EQ(loaded.images, std::size_t(frames));
	EXPECT_FALSE(anyRecordHolds(loaded.records, {"are not loaded"})) << ::testing::PrintToString(loaded.records);

	Dicom::registerCodecs(); // the echo's frames are compressed
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(Vexaluma::Test::dataPath("real/debian-octave-dicom/US-PAL-8-10x-echo.dcm").c_str()).good());
	std::shared_ptr<DcmDataset> const echo(file.getAndRemoveDataset());
	Loaded const real = loadWithLoader(echo);
	EXPECT_EQ(real.images, 10u) << ::testing::PrintToString(real.records);
	EXPECT_FALSE(anyRecordHolds(real.records, {"are not loaded"})) << ::testing::PrintToString(real.records);
}

// What every frame of a dataset shares (its padding, its Pixel Data, what it states of where its frames lie) is looked
// up once for the dataset: ten times the frames take fewer look-ups that walk the dataset's elements than one per
// frame added would, in every class that keeps its frames apart.
TEST(FramesByBytes, LookUpsOfADatasetDoNotGrowWithItsFrames)
{
	for (FramesApartClass const& c : framesApartClasses)
	{
		SCOPED_TRACE(c.name);
		std::map<int, std::size_t> searches;
		for (int const frames : {100, 1000})
		{
			auto dataset = std::make_shared<CountingDataset>();
			describeFrames(*dataset, c.sopClass, c.modality, frames, 1, c.bits);
			addEmptyPrivateElements(*dataset, 100);
			Loaded const loaded = loadWithLoader(dataset);
			ASSERT_EQ(loaded.images, std::size_t(frames));
			searches[frames] = dataset->searches;
		}
		EXPECT_LT(searches[1000], searches[100] + 900) << searches[100] << " look-ups for 100 frames";
	}
}
