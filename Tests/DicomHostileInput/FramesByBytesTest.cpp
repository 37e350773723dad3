// Frames kept apart, each an image of its own, cost an image, its entry in the set and what describes it, whatever
// the frame's size: a dataset of many frames of one bit each would build thousands of times its bytes. What a load
// builds after the read is bounded by the bytes of the dataset, with a record of what it refused; real objects of
// many frames load whole. And what every frame of a dataset shares is looked up once for the dataset: a look-up
// walks the dataset's elements, so one per frame costs frames times elements. The slack of frames beyond what the
// bytes pay for is the load's, shared by its datasets; a dataset that arrived deflated, or in a content encoding,
// pays for its frames with the bytes that arrived, as it paid for its read.
#include "Common/EncapsulatedPixels.h"
#include "Common/FileBytes.h"
#include "Common/QuietToolkit.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomArrivedDataset.h>
#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomDatasetCache.h>
#include <Dicom/DicomError.h>
#include <Dicom/DicomIOD.h>
#include <Dicom/DicomLoader.h>
#include <Dicom/DicomReadWork.h>
#include <Dicom/DicomSegIoAlgorithm.h>
#include <Dicom/DicomUtils.h>
#include <Dicom/WebClient_Multipart.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;
namespace VT = Vexaluma::Test;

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

Loaded loadWith(DicomLoader& loader)
{
	Loaded loaded;
	loader.registerErrorHandler([&](Error const& error) { loaded.records.push_back(error.message); });
	for (auto const& set : loader.loadImages())
		loaded.images += std::size_t(set->size());
	return loaded;
}

Loaded loadWithLoader(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
{
	std::vector<std::string> names;
	for (std::size_t k = 0; k < datasets.size(); ++k)
		names.push_back("frames-" + std::to_string(k) + ".dcm");
	DicomLoader loader(datasets, nullptr, names);
	return loadWith(loader);
}

Loaded loadWithLoader(std::shared_ptr<DcmDataset> const& dataset)
{
	return loadWithLoader(std::vector<std::shared_ptr<DcmDataset>>{dataset});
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

namespace {

// What the bytes of the datasets pay for as frames kept apart, beyond the load's one slack (one frame at least each).
std::uint64_t framesTheirBytesPayFor(std::vector<std::shared_ptr<DcmDataset>> const& datasets)
{
	std::uint64_t frames = 0;
	for (auto const& dataset : datasets)
		frames += std::max<std::uint64_t>(1, IOD::datasetBytes(*dataset) / IOD::bytesPerFrameApart);
	return frames;
}

} // namespace

// Each dataset's frames beyond its bytes come from one slack for the whole load: six datasets of 16,384 frames of a
// byte or a bit each build no more than one would, on every class and road that keeps frames apart (a folder read
// from disk, the loader, the segmentation importer); the datasets that need least of the slack take theirs first, so
// a real cine of small frames loads whole beside them, wherever it stands among them.
TEST(FramesByBytes, TheDatasetsOfOneLoadShareOneSlack)
{
	VT::QuietToolkit const quiet;
	constexpr int datasets = 6;
	constexpr int frames = int(IOD::slackFramesApart);
	for (FramesApartClass const& c : framesApartClasses)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::shared_ptr<DcmDataset>> many;
		for (int k = 0; k < datasets; ++k)
		{
			many.push_back(multiFrame(c.sopClass, c.modality, frames, 1, c.bits));
			many.back()->putAndInsertString(DCM_SOPInstanceUID, ("1.2.826.0.1.3680043.9.7793.10." + std::to_string(k)).c_str());
			many.back()->putAndInsertString(DCM_SeriesInstanceUID, ("1.2.826.0.1.3680043.9.7793.11." + std::to_string(k)).c_str());
		}
		std::uint64_t const bound = IOD::slackFramesApart + framesTheirBytesPayFor(many);
		ASSERT_LT(bound, std::uint64_t(datasets) * frames / 4);

		Loaded const loaded = loadWithLoader(many);
		EXPECT_LE(loaded.images, bound);
		EXPECT_GE(loaded.images, std::size_t(frames)); // one of them whole
		EXPECT_TRUE(anyRecordHolds(loaded.records, {"are not loaded", "beside the other datasets of the load"}))
			<< ::testing::PrintToString(loaded.records);

		// The same datasets as files of a folder.
		VT::ScratchDir dir("frames-of-a-load");
		for (int k = 0; k < datasets; ++k)
		{
			DcmFileFormat file(many[std::size_t(k)].get());
			ASSERT_TRUE(file.saveFile(dir.file("f" + std::to_string(k) + ".dcm").c_str(), EXS_LittleEndianExplicit).good());
		}
		DicomLoader folder(std::vector<std::string>{dir.path()}, nullptr, nullptr);
		Loaded const fromFolder = loadWith(folder);
		EXPECT_LE(fromFolder.images, bound);
		EXPECT_GE(fromFolder.images, std::size_t(frames));

		// A cine of 20,000 real frames (16 x 16 bytes), which loads whole alone, loads whole among them, first or
		// last.
		std::shared_ptr<DcmDataset> const cine = multiFrame(UID_UltrasoundMultiframeImageStorage, "US", 20000, 16, 8);
		cine->putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7793.12");
		for (bool const first : {true, false})
		{
			SCOPED_TRACE(first ? "cine first" : "cine last");
			std::vector<std::shared_ptr<DcmDataset>> withCine = many;
			withCine.insert(first ? withCine.begin() : withCine.end(), cine);
			DicomLoader loader(withCine, nullptr, std::vector<std::string>(withCine.size(), "frames.dcm"));
			std::size_t cineImages = 0;
			for (auto const& set : loader.loadImages())
				if (set->size() >= 20000)
					cineImages = std::size_t(set->size());
			EXPECT_EQ(cineImages, 20000u);
		}
	}

	// Tiles of segmentations, each an image of its own, through one importer.
	std::vector<std::shared_ptr<DcmDataset>> tiled;
	for (int k = 0; k < 3; ++k)
		tiled.push_back(tiledSegmentation(frames));
	std::uint64_t const bound = IOD::slackFramesApart + framesTheirBytesPayFor(tiled);
	DicomSegIoAlgorithm importer;
	std::uint64_t tiles = 0;
	for (auto const& dataset : tiled)
		if (std::unique_ptr<SharedImageSet> const set = importer.loadFromDataset(*dataset, nullptr))
			tiles += std::uint64_t(set->size());
	EXPECT_LE(tiles, bound);
	EXPECT_GE(tiles, std::uint64_t(frames));
}

namespace {

// Zeros after many frames of a byte each: some 2 MiB of bytes that deflate to some 2 KB (few enough to inflate in
// a small part of the slack of a read, on a loaded machine too).
std::shared_ptr<DcmDataset> framesAndZeros(int frames)
{
	std::shared_ptr<DcmDataset> dataset =
		multiFrame(UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage, "OT", frames, 1, 8);
	std::vector<Uint8> const zeros(std::size_t(2) << 20, 0);
	dataset->putAndInsertString(DcmTag(privateGroup, 0x0010, EVR_LO), "VEXALUMA TEST");
	dataset->putAndInsertUint8Array(DcmTag(privateGroup, 0x1000, EVR_OB), zeros.data(), unsigned(zeros.size()));
	return dataset;
}

std::string fileBytes(DcmDataset& dataset, E_TransferSyntax syntax, std::string const& path)
{
	DcmFileFormat file(&dataset);
	if (file.saveFile(path.c_str(), syntax).bad())
		return {};
	return VT::readFileBytes(path);
}

std::uint64_t gzipSize(std::string const& bytes)
{
	uLongf size = compressBound(uLong(bytes.size()));
	std::string scratch(size, '\0');
	compress2(reinterpret_cast<Bytef*>(scratch.data()), &size, reinterpret_cast<Bytef const*>(bytes.data()),
		uLong(bytes.size()), Z_BEST_COMPRESSION);
	return size;
}

std::vector<std::shared_ptr<DcmDataset>> multipartDatasets(std::string const& part, std::uint64_t encodedBytes)
{
	MultipartDicomReader reader("B", std::size_t(1) << 30);
	std::string const body = "--B\r\nContent-Type: application/dicom\r\n\r\n" + part + "\r\n--B--\r\n";
	if (encodedBytes > 0)
		reader.decodedFrom(0, encodedBytes);
	if (!reader.consume(body) || !reader.finish())
		return {};
	return reader.takeDatasets();
}

} // namespace

// A dataset decoded from fewer bytes than it holds (a deflated file, a part of an answer in a content encoding) pays
// for the frames it builds with the bytes that arrived, as its read did: 20,000 frames of a byte beside 2 MiB of
// zeros, which their encoded bytes would allow whole, build no more than what some 4 KB that arrived pay for, on
// every road that decodes, with a record that names the bytes that arrived. The same dataset as it is loads whole.
TEST(FramesByBytes, FramesOfADatasetThatArrivedDecodedArePaidByTheBytesThatArrived)
{
	VT::QuietToolkit const quiet;
	constexpr int frames = 20000;
	VT::ScratchDir dir("frames-decoded");
	std::shared_ptr<DcmDataset> const dataset = framesAndZeros(frames);
	ASSERT_GE(IOD::framesApartFor(IOD::datasetBytes(*dataset)), std::uint64_t(frames));
	std::string const deflatedPath = dir.file("deflated.dcm");
	std::string const deflated = fileBytes(*dataset, EXS_DeflatedLittleEndianExplicit, deflatedPath);
	std::string const plain = fileBytes(*dataset, EXS_LittleEndianExplicit, dir.file("plain.dcm"));
	ASSERT_LT(deflated.size(), std::size_t(64) << 10);
	std::uint64_t const gzipped = gzipSize(plain);
	ASSERT_LT(gzipped, std::uint64_t(64) << 10);

	struct Road
	{
		char const* name;
		std::uint64_t arrived; // the bytes that arrived: what the frames may be paid by, at most
		std::function<Loaded()> load;
	};
	auto const loaded = [](std::vector<std::shared_ptr<DcmDataset>> const& datasets) {
		return datasets.empty() || !datasets.front() ? Loaded{} : loadWithLoader(datasets);
	};
	Road const roads[] = {
		{"file", deflated.size(),
			[&] {
				DatasetCache cache(0);
				return loaded({cache.loadFromFile(deflatedPath, nullptr, true)});
			}},
		{"folder", deflated.size(),
			[&] {
				DicomLoader loader(std::vector<std::string>{dir.path()}, nullptr, nullptr);
				return loadWith(loader);
			}},
		{"memory", deflated.size(),
			[&] {
				std::vector<DicomLoader::RawBuffer> const buffers{
					{reinterpret_cast<std::uint8_t const*>(deflated.data()), deflated.size()}};
				DicomLoader loader(buffers, nullptr, {"deflated.dcm"});
				return loadWith(loader);
			}},
		{"multipart part, deflated", deflated.size(), [&] { return loaded(multipartDatasets(deflated, 0)); }},
		{"multipart part in a content encoding", gzipped + 1024,
			[&] { return loaded(multipartDatasets(plain, gzipped)); }},
		{"received by the storage SCP", deflated.size(),
			[&] {
				ArrivingFileFormat file;
				if (Dicom::Utils::readWrittenInMemory(file, [&](std::string const& path) {
						VT::writeFileBytes(path, deflated);
						return EC_Normal;
					}).bad())
					return Loaded{};
				return loaded({std::shared_ptr<DcmDataset>(file.getAndRemoveDataset())});
			}},
	};
	// Only the deflated file is in the folder.
	std::filesystem::remove(dir.file("plain.dcm"));
	for (Road const& road : roads)
	{
		SCOPED_TRACE(road.name);
		std::uint64_t const allowed =
			IOD::slackFramesApart + road.arrived * ReadWork::takenPerArrivedByte / IOD::bytesPerFrameApart;
		ASSERT_LT(allowed, std::uint64_t(frames));
		Loaded const result = road.load();
		EXPECT_GT(result.images, 0u) << ::testing::PrintToString(result.records);
		EXPECT_LE(result.images, allowed);
		EXPECT_TRUE(anyRecordHolds(result.records, {"are not loaded", "bytes its dataset arrived in"}))
			<< ::testing::PrintToString(result.records);
	}

	// As it is, the dataset's bytes pay for every frame.
	EXPECT_EQ(loadWithLoader(dataset).images, std::size_t(frames));
}
