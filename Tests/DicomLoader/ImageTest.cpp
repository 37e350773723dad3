// Image sets from real and synthetic datasets: pixels against reference readers, compressed data, poses,
// rescale burn-in, extensions, cancellation.
#include "LoaderSupport.h"

#include "IodTestDriver.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomIOD_Registry.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/LU>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Vexaluma::LoaderTest {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;

// A gtest global environment whose SetUp runs before the first test, so every test in this program
// can read the compressed files without calling Dicom::registerCodecs itself; gtest takes
// ownership of the object passed to AddGlobalTestEnvironment.
struct Codecs : ::testing::Environment
{
	void SetUp() override { Dicom::registerCodecs(); }
};
::testing::Environment* const codecs = ::testing::AddGlobalTestEnvironment(new Codecs);

// Loads one file through a fresh loader whose records go to the caller's Records. It returns the
// single set produced, or null when there are none or several, so callers assert on the pointer
// and print records.describe() to show why.
std::unique_ptr<SharedImageSet> loadOne(std::string const& path, Records& records)
{
	DicomLoader loader(readFile(path), nullptr);
	records.attach(loader);
	auto sets = loader.loadImages();
	if (sets.size() != 1)
		return nullptr;
	return std::move(sets.front());
}

// Copies byteSize() raw bytes starting at data(), so two images compare byte for byte whatever
// their sample type, and a mismatch in type or size shows up as unequal vectors.
std::vector<unsigned char> bytesOf(MemImage const& image)
{
	auto const* p = static_cast<unsigned char const*>(image.data());
	return std::vector<unsigned char>(p, p + image.descriptor().byteSize());
}

// Pixels must equal pydicom's raw frame while the rescale stays in the descriptor.
// storageToReal(100) must give 100 * slope + intercept with the values pydicom reads, so the
// stored samples are not rescaled.
TEST(LoaderImages, CtSliceEqualsPydicomWithRescaleInTheDescriptor)
{
	std::string const file = pydicomFile("CT_small.dcm");
	Records records;
	auto set = loadOne(file, records);
	ASSERT_TRUE(set) << records.describe();
	ASSERT_EQ(set->size(), 1);
	MemImage const& image = *set->mem(0);
	EXPECT_EQ(image.width(), 128);
	EXPECT_EQ(image.height(), 128);
	EXPECT_EQ(image.slices(), 1);
	EXPECT_EQ(bytesOf(image), Dicom::Test::pydicomFrames({file}).at(file).at(0));
	EXPECT_EQ(set->modality(), Data::Modality::CT);
	// Starts false, so the expectation passes only when the loader set the property to true.
	bool topDown = false;
	set->properties().param("topDown", topDown);
	EXPECT_TRUE(topDown);
	// The script prints slope and intercept on one line, separated by a space, and the stream
	// reads them back in that order.
	std::istringstream rescale(runPython(
		"import sys, pydicom; d = pydicom.dcmread(sys.argv[1]); print(float(d.RescaleSlope), float(d.RescaleIntercept))",
		{file}));
	double slope = 0, intercept = 0;
	rescale >> slope >> intercept;
	EXPECT_DOUBLE_EQ(image.descriptor().storageToReal(100), 100 * slope + intercept);
}

TEST(LoaderImages, CompressedFilesGiveTheUncompressedPixelsAndStayUnchanged)
{
	Records reference;
	auto plain = loadOne(pydicomFile("MR_small.dcm"), reference);
	ASSERT_TRUE(plain);
	std::vector<unsigned char> const expected = bytesOf(*plain->mem(0));
	// Each file holds MR_small.dcm's image in another encoding, so all three must decode to
	// exactly the plain file's bytes.
	for (char const* name : {"MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm"})
	{
		SCOPED_TRACE(name);
		auto dataset = readFile(pydicomFile(name));
		// Serialised before the load, so any change the load makes to the dataset (a switched
		// transfer syntax, decoded Pixel Data) shows up as a difference below.
		std::string const before = serialise(*dataset);
		DicomLoader loader(dataset, nullptr);
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		EXPECT_EQ(bytesOf(*sets[0]->mem(0)), expected);
		// Loading decoded a copy and left the dataset as it was read.
		EXPECT_EQ(dataset->getCurrentXfer(), dataset->getOriginalXfer());
		EXPECT_TRUE(serialise(*dataset) == before);
		// And it loads again from the same dataset.
		auto again = loader.loadImages();
		ASSERT_EQ(again.size(), 1u) << records.describe();
		EXPECT_EQ(bytesOf(*again[0]->mem(0)), expected);
	}
}

// dcmdjpeg writes a decoded copy into the scratch folder. Both files then go through loadOne, so
// only the decoders differ. Both loads share one Records, so a failure describes both.
TEST(LoaderImages, JpegExtendedEqualsTheToolkitsDecoder)
{
	Dicom::Test::ScratchDir const scratch("jpeg");
	std::string const file = pydicomFile("JPGExtended.dcm");
	std::string const decoded = scratch.path + "/decoded.dcm";
	int rc = -1;
	Vexaluma::Test::runCommand(
		"dcmdjpeg " + Vexaluma::Test::shellQuote(file) + " " + Vexaluma::Test::shellQuote(decoded), &rc);
	ASSERT_EQ(rc, 0);
	Records records;
	auto ours = loadOne(file, records);
	auto theirs = loadOne(decoded, records);
	ASSERT_TRUE(ours && theirs) << records.describe();
	EXPECT_EQ(bytesOf(*ours->mem(0)), bytesOf(*theirs->mem(0)));
}

TEST(LoaderImages, JpegTwoThousandOvershootIsClampedToBitsStored)
{
	// A lossy 16-bit codestream of 12-bit data: values past 4095 are the nearest 12-bit value, not their
	// low 12 bits (4096 is not 0). The codestream comes from OpenJPEG's own compressor.
	Dicom::Test::ScratchDir const scratch("j2k-overshoot");
	// An 8 x 8 image cycles through the seven values: 64 = 9 x 7 + 1, so 0 appears ten times and
	// every other value nine. The values 4096, 4097, 5000 and 65535 do not fit in 12 bits.
	int const side = 8;
	std::vector<int> const values{0, 100, 4095, 4096, 4097, 5000, 65535};
	// A binary PGM with maxval 65535 stores two bytes per sample, most significant first. That is
	// why each value is appended high byte, then low byte.
	std::string pgm = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n65535\n";
	for (int i = 0; i < side * side; ++i)
	{
		int const v = values[std::size_t(i) % values.size()];
		pgm += char(v >> 8);
		pgm += char(v & 0xFF);
	}
	std::ofstream(scratch.path + "/in.pgm", std::ios::binary) << pgm;
	int rc = -1;
	// Only the exit code is checked; the compressor's output is discarded.
	Vexaluma::Test::runCommand("opj_compress -n 3 -i " + Vexaluma::Test::shellQuote(scratch.path + "/in.pgm") + " -o " +
			Vexaluma::Test::shellQuote(scratch.path + "/out.j2k") + " >/dev/null 2>&1",
		&rc);
	ASSERT_EQ(rc, 0);
	std::vector<std::uint8_t> codestream = fileBytes(scratch.path + "/out.j2k");
	// DICOM values have even length, so an odd codestream gets one zero pad byte before it becomes
	// a fragment.
	if (codestream.size() % 2)
		codestream.push_back(0);

	Synthetic s;
	s.rows = side;
	s.columns = side;
	// With intercept -1024 the real value of a sample is stored - 1024, which is what the loop at
	// the end expects.
	s.intercept = -1024;
	auto dataset = makeDataset(s);
	// Bits Stored 12 and High Bit 11 make 4095 the largest valid stored value. The decoded
	// overshoot must be clamped to it.
	dataset->putAndInsertUint16(DCM_BitsStored, 12);
	dataset->putAndInsertUint16(DCM_HighBit, 11);
	// Encapsulated Pixel Data: the first item is an empty basic offset table, and the second holds
	// the whole codestream as one fragment.
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
	auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
	fragment->putUint8Array(codestream.data(), Uint32(codestream.size()));
	sequence->insert(fragment);
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	// The element takes ownership of the sequence, and the dataset takes ownership of the element,
	// so none of these new objects are deleted here. The true argument lets the insert replace any
	// Pixel Data already present.
	pixelData->putOriginalRepresentation(EXS_JPEG2000, nullptr, sequence);
	dataset->insert(pixelData, true);
	DcmFileFormat file(dataset.get());
	std::string const path = scratch.path + "/overshoot.dcm";
	ASSERT_TRUE(file.saveFile(path.c_str(), EXS_JPEG2000).good());

	Records records;
	auto set = loadOne(path, records);
	ASSERT_TRUE(set) << records.describe();
	MemImage const& image = *set->mem(0);
	// For example, pixel 3 holds 4096: min(4096, 4095) = 4095 gives real 3071; pixel 0 holds 0 and
	// gives -1024. A wrapped 4096 would read as -1024 and fail.
	for (int i = 0; i < side * side; ++i)
	{
		int const stored = std::min(values[std::size_t(i) % values.size()], 4095);
		ASSERT_DOUBLE_EQ(image.descriptor().storageToReal(image.valueDouble(std::size_t(i))), stored - 1024.0)
			<< "pixel " << i;
	}
}

// The folder's five 16 x 16 CT slices must form a single volume, one image of five slices.
TEST(LoaderImages, AxialSeriesBecomesOneVolumeCentredBetweenItsEndSlices)
{
	std::string const folder = Vexaluma::Test::dataPath("pydicom/test_files/dicomdirtests/98892001/CT5N");
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (auto const& file : filesOf(folder))
		datasets.push_back(readFile(file));
	DicomLoader loader(datasets, nullptr, {});
	Records records;
	records.attach(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << records.describe();
	ASSERT_EQ(sets[0]->size(), 1) << records.describe();
	ImageDescriptor const& d = sets[0]->get(0)->descriptor();
	EXPECT_EQ(d.width, 16);
	EXPECT_EQ(d.height, 16);
	EXPECT_EQ(d.slices, 5);

	// The image's centre lies halfway between the first and the last slice's pixel-grid centre.
	std::istringstream centre(runPython(R"(
import sys, glob, numpy, pydicom
ds = [pydicom.dcmread(f, stop_before_pixels=True) for f in glob.glob(sys.argv[1] + '/*')]
o = numpy.array(ds[0].ImageOrientationPatient, float)
n = numpy.cross(o[:3], o[3:])
ds.sort(key=lambda d: float(numpy.dot(n, numpy.array(d.ImagePositionPatient, float))))
def centre(d):
    p = numpy.array(d.ImagePositionPatient, float); s = [float(v) for v in d.PixelSpacing]
    return p + o[:3] * s[1] * (d.Columns - 1) / 2 + o[3:] * s[0] * (d.Rows - 1) / 2
print(*(centre(ds[0]) + centre(ds[-1])) / 2)
)",
		{folder}));
	Eigen::Vector3d expected;
	centre >> expected.x() >> expected.y() >> expected.z();
	// The translation column of the inverted matrix is taken as the image centre in patient
	// coordinates. It must lie within 1e-4 of the midpoint of the two end slices' grid centres.
	Eigen::Vector3d const ours = sets[0]->matrix(0).inverse().block<3, 1>(0, 3);
	EXPECT_LT((ours - expected).norm(), 1e-4) << ours.transpose() << " vs " << expected.transpose();
}

// Datasets loaded side by side (more than a few, and frames large enough for the loops over their samples to be
// split) give each slice its own values, as they are loaded one by one, and the caller's own parallel loops keep
// their team size after the load.
TEST(LoaderImages, DatasetsLoadedSideBySideGiveEachSliceItsValues)
{
	struct Case
	{
		char const* name;
		int rows;
		int columns;
		int slices;
	};
	// The first case gives many datasets; the second gives 2048 x 2048 = 4,194,304 samples per
	// frame, big enough for the loops over samples to be split.
	Case const cases[] = {
		{"many small slices", 16, 16, 24},
		{"a few slices of 2048 x 2048", 2048, 2048, 3},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int s = 0; s < c.slices; ++s)
		{
			Synthetic image;
			image.rows = c.rows;
			image.columns = c.columns;
			image.z = 2.0 * s;
			image.instanceNumber = s + 1;
			image.values.resize(std::size_t(c.rows) * std::size_t(c.columns));
			for (std::size_t k = 0; k < image.values.size(); ++k)
				image.values[k] = int((k * 7 + std::size_t(s) * 131) % 4000);
			datasets.push_back(makeDataset(image));
		}
		// Read before and after the load: the load must leave omp_get_max_threads as it found it,
		// or the caller's later parallel loops would run with another team size.
		int const callerThreads = omp_get_max_threads();
		DicomLoader loader(datasets, nullptr, {});
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		EXPECT_EQ(omp_get_max_threads(), callerThreads);
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		ASSERT_EQ(sets[0]->size(), 1) << records.describe();
		MemImage const* mem = sets[0]->get(0)->mem();
		ASSERT_TRUE(mem);
		ImageDescriptor const& d = mem->descriptor();
		ASSERT_EQ(d.slices, c.slices);
		std::size_t const plane = std::size_t(c.rows) * std::size_t(c.columns);
		// Counts mismatches instead of one expectation per sample, since the large case checks 3 x
		// 4,194,304 = 12,582,912 samples.
		std::size_t wrong = 0;
		for (int s = 0; s < c.slices; ++s)
			for (std::size_t k = 0; k < plane; ++k)
				wrong += mem->valueDouble(std::size_t(s) * plane + k) != double((k * 7 + std::size_t(s) * 131) % 4000);
		EXPECT_EQ(wrong, 0u);
	}
}

TEST(LoaderImages, EnhancedMrIsOneVolume)
{
	std::string const file = Vexaluma::Test::nibabelFile("philips_mprage.dcm");
	auto dataset = readFile(file);
	// Converted before the snapshot, so the comparison at the end sees only changes the load
	// itself makes.
	dataset->convertToUTF8();
	std::string const before = serialise(*dataset);
	DicomLoader loader(dataset, nullptr);
	Records records;
	records.attach(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << records.describe();
	ASSERT_EQ(sets[0]->size(), 1);
	ImageDescriptor const& d = sets[0]->get(0)->descriptor();
	EXPECT_EQ(d.width, 256);
	EXPECT_EQ(d.height, 256);
	EXPECT_EQ(d.slices, 176);
	EXPECT_EQ(sets[0]->modality(), Data::Modality::MRI);
	EXPECT_TRUE(serialise(*dataset) == before);
}

// A small enhanced dataset as a scanner writes one: spacing, orientation and rescale in the shared
// functional groups, one position per frame; frame k at z = 2.5 k holds values (k * 12 + i) * 7.
std::shared_ptr<DcmDataset> enhancedDataset(char const* sopClass, char const* modality, int frames)
{
	// Each frame is 3 x 4, so frame k holds indices k * 12 to k * 12 + 11 of the pixel array.
	Synthetic s;
	s.rows = 3;
	s.columns = 4;
	s.frames = frames;
	s.sopClass = sopClass;
	s.modality = modality;
	s.instance = "1.2.826.0.1.3680043.2.1125.77.1";
	auto dataset = makeDataset(s);
	DcmDataset& d = *dataset;
	// Plane and rescale live in the functional groups only.
	for (DcmTagKey const& tag : {DCM_ImagePositionPatient, DCM_ImageOrientationPatient, DCM_PixelSpacing,
			 DCM_RescaleSlope, DCM_RescaleIntercept})
		d.findAndDeleteElement(tag);
	// Item number 0 finds or creates the first item of each sequence, so all shared groups live in
	// one item.
	DcmItem* shared = nullptr;
	d.findOrCreateSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
	DcmItem* item = nullptr;
	shared->findOrCreateSequenceItem(DCM_PixelMeasuresSequence, item, 0);
	item->putAndInsertOFStringArray(DCM_PixelSpacing, "0.625\\0.625");
	item->putAndInsertOFStringArray(DCM_SliceThickness, "2.5");
	shared->findOrCreateSequenceItem(DCM_PlaneOrientationSequence, item, 0);
	item->putAndInsertOFStringArray(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	shared->findOrCreateSequenceItem(DCM_PixelValueTransformationSequence, item, 0);
	item->putAndInsertOFStringArray(DCM_RescaleIntercept, "-1024");
	item->putAndInsertOFStringArray(DCM_RescaleSlope, "1");
	item->putAndInsertOFStringArray(DCM_RescaleType, "HU");
	for (int k = 0; k < frames; ++k)
	{
		DcmItem* group = nullptr;
		// Item number -2 appends a new item on every pass, giving frame k its own per-frame group
		// in frame order.
		d.findOrCreateSequenceItem(DCM_PerFrameFunctionalGroupsSequence, group, -2);
		group->findOrCreateSequenceItem(DCM_PlanePositionSequence, item, 0);
		// Positions step 2.5 along z, matching the shared Slice Thickness, so the loaded spacing
		// in z is 2.5.
		item->putAndInsertOFStringArray(DCM_ImagePositionPatient, ("-10\\-20\\" + std::to_string(2.5 * k)).c_str());
	}
	// Sample i is i * 7 across all frames in order. With 40 frames the largest is 479 * 7 = 3353,
	// well within 16 bits.
	std::vector<Uint16> pixels(std::size_t(frames * s.rows * s.columns));
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = Uint16(i * 7);
	d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	return dataset;
}

// Like loadOne, but from a dataset already in memory.
std::unique_ptr<SharedImageSet> loadDataset(std::shared_ptr<DcmDataset> const& dataset, Records& records)
{
	DicomLoader loader(dataset, nullptr);
	records.attach(loader);
	auto sets = loader.loadImages();
	return sets.size() == 1 ? std::move(sets.front()) : nullptr;
}

TEST(LoaderImages, LegacyConvertedEnhancedClassesLoadAsTheirEnhancedClass)
{
	struct Case
	{
		char const* modality;
		char const* enhanced;
		char const* legacy;
		Data::Modality expected;
	};
	std::vector<Case> const cases{
		{"CT", UID_EnhancedCTImageStorage, UID_LegacyConvertedEnhancedCTImageStorage, Data::Modality::CT},
		{"MR", UID_EnhancedMRImageStorage, UID_LegacyConvertedEnhancedMRImageStorage, Data::Modality::MRI},
		{"PT", UID_EnhancedPETImageStorage, UID_LegacyConvertedEnhancedPETImageStorage, Data::Modality::NM},
		// A CT class labelled with an X-ray modality is read as CT.
		{"DX", UID_EnhancedCTImageStorage, UID_LegacyConvertedEnhancedCTImageStorage, Data::Modality::CT},
	};
	// Six frames per dataset; each case loads the enhanced and the legacy class from otherwise
	// equal datasets.
	int const frames = 6;
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.modality);
		Records enhancedRecords, legacyRecords;
		auto const enhanced = loadDataset(enhancedDataset(c.enhanced, c.modality, frames), enhancedRecords);
		auto const legacy = loadDataset(enhancedDataset(c.legacy, c.modality, frames), legacyRecords);
		ASSERT_TRUE(enhanced && legacy) << enhancedRecords.describe() << legacyRecords.describe();
		ASSERT_EQ(legacy->size(), 1) << legacyRecords.describe();
		ImageDescriptor const& d = legacy->get(0)->descriptor();
		EXPECT_EQ(d.slices, frames);
		EXPECT_DOUBLE_EQ(d.spacing.x(), 0.625);
		EXPECT_DOUBLE_EQ(d.spacing.z(), 2.5);
		MemImage const& image = *legacy->mem(0);
		// Sample 13 is frame 1, pixel 1: stored 13 * 7 = 91, real 91 - 1024 = -933.
		EXPECT_DOUBLE_EQ(image.descriptor().storageToReal(image.valueDouble(13)), 13 * 7 - 1024.0);
		// Everything as the enhanced class gives it.
		ASSERT_EQ(enhanced->size(), 1);
		EXPECT_EQ(bytesOf(image), bytesOf(*enhanced->mem(0)));
		EXPECT_EQ(d.shift, enhanced->get(0)->descriptor().shift);
		EXPECT_EQ(d.scale, enhanced->get(0)->descriptor().scale);
		EXPECT_TRUE(legacy->matrix(0).isApprox(enhanced->matrix(0)));
		EXPECT_EQ(legacy->modality(), c.expected);
		EXPECT_EQ(enhanced->modality(), c.expected);
		// A legacy class must not be recorded as an unsupported SOP class, even though the
		// enhanced class loaded the same data.
		EXPECT_EQ(legacyRecords.count(int(Dicom::Error::UnsupportedSopClass)), 0) << legacyRecords.describe();
	}
}

// ---- Rescale burn-in ---------------------------------------------------------------------------------------

// Three frames of one volume, the middle one with its own rescale; the loaded image's real values and type.
struct BurnInCase
{
	char const* name;
	int bits;
	bool isSigned;
	std::vector<int> first, second; // stored values of 2x1 frames
	double slope1, intercept1, slope2, intercept2;
	// Compared with pixelType() of the loaded image.
	int expectedType;
	double expectedShift; // of the burnt image (unused for float)
};

TEST(LoaderImages, RescaleBurnInKeepsRealValuesAndChoosesTheType)
{
	std::vector<BurnInCase> const cases{
		{"unsigned, smallest value 0 -> float", 16, false, {0, 10}, {0, 10}, 1, 0, 2, 0, PixelType::Float, 0},
		{"unsigned, 1..65534 -> in place", 16, false, {1, 100}, {1, 32767}, 1, 0, 2, 0, PixelType::UInt16, -1},
		// Real values 20..100 and 40..10: the largest stored value of the second frame is the smallest real one.
		{"negative slope holds the smallest value", 16, false, {20, 100}, {10, 40}, 1, 0, -1, 50, PixelType::UInt16,
			-10},
		{"signed 8-bit reaching 127 -> float", 8, true, {1, 127}, {1, 2}, 1, 0, 2, 0, PixelType::Float, 0},
		{"signed 16-bit in range -> in place", 16, true, {-5, 10}, {-5, 10}, 1, -100, 1, 100, PixelType::Int16, 0},
		{"equal pairs are never burnt", 16, false, {0, 65535}, {0, 65535}, 3, 5, 3, 5, PixelType::UInt16, 0},
		// Integer samples would round the real values of a fractional rescale away (a PET slope per slice).
		{"fractional slopes in range -> float", 16, false, {1, 30001}, {3, 29999}, 0.0001, 0, 0.00012, 0,
			PixelType::Float, 0},
		{"fractional intercept -> float", 16, true, {-5, 10}, {-5, 10}, 1, -0.5, 1, 100, PixelType::Float, 0},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int f = 0; f < 3; ++f)
		{
			Synthetic s;
			s.rows = 1;
			s.columns = 2;
			s.bitsAllocated = c.bits;
			s.isSigned = c.isSigned;
			s.values = f == 1 ? c.second : c.first;
			s.slope = f == 1 ? c.slope2 : c.slope1;
			s.intercept = f == 1 ? c.intercept2 : c.intercept1;
			s.z = f;
			s.instanceNumber = f + 1;
			s.sopClass = "1.2.840.10008.5.1.4.1.1.4";
			s.modality = "MR";
			datasets.push_back(makeDataset(s));
		}
		DicomLoader loader(datasets, nullptr, {});
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		MemImage const& image = *sets[0]->mem(0);
		ASSERT_EQ(image.slices(), 3) << records.describe();
		EXPECT_EQ(image.pixelType(), c.expectedType);
		// Shift is checked only for integer results where the middle frame's slope differs. Float
		// ignores it, and equal pairs are not burnt.
		if (c.expectedType != PixelType::Float && c.slope1 != c.slope2)
		{
			EXPECT_EQ(image.shift(), c.expectedShift);
		}
		for (int f = 0; f < 3; ++f)
		{
			auto const& stored = f == 1 ? c.second : c.first;
			double const slope = f == 1 ? c.slope2 : c.slope1, intercept = f == 1 ? c.intercept2 : c.intercept1;
			for (int i = 0; i < 2; ++i)
			{
				// Signed 8-bit stored values are reinterpreted through signed char, since the case
				// lists them as plain ints.
				double const raw =
					c.isSigned && c.bits == 8 ? double(static_cast<signed char>(stored[i])) : double(stored[i]);
				double const real = image.descriptor().storageToReal(image.valueDouble(std::size_t(f * 2 + i)));
				// Float samples keep 24 bits of the value.
				if (c.expectedType == PixelType::Float)
					EXPECT_NEAR(real, raw * slope + intercept, 1e-7 * std::max(1.0, std::abs(raw * slope + intercept)))
						<< "frame " << f << " pixel " << i;
				else
					EXPECT_DOUBLE_EQ(real, raw * slope + intercept) << "frame " << f << " pixel " << i;
			}
		}
	}
}

TEST(LoaderImages, FloatCopyKeepsEveryImageOfTheSet)
{
	// Two images in one set: the first with equal rescale, the second burnt into float. The first keeps its
	// real values in the copy.
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int f = 0; f < 4; ++f)
	{
		Synthetic s;
		s.rows = 1;
		s.columns = 2;
		s.values = {f, 10 + f};
		// Slopes 2, 2 make image 0 need no burn-in. Slopes 1 and 1e6 in image 1 reach 13 * 1e6 + 5
		// = 13,000,005, which forces float. The copy must then keep image 0's real values as well.
		s.slope = f < 2 ? 2 : (f == 2 ? 1 : 1e6);
		s.intercept = 5;
		s.z = f;
		datasets.push_back(makeDataset(s));
	}
	DicomLoader loader(datasets, nullptr, {});
	Records records;
	records.attach(loader);
	std::vector<Dicom::IOD*> iods;
	for (auto const& pair : loader.datasets())
		iods.push_back(pair.iod.get());
	Dicom::FrameGroups groups;
	for (auto* iod : iods)
	{
		auto frames = iod->loadFrames();
		// Opens a new group for the first frame and when the last group holds two, but never more
		// than two groups: the result is {f0, f1}, {f2, f3}.
		if (groups.size() < 2 && (groups.empty() || groups.back().size() == 2))
			groups.emplace_back();
		groups.back().push_back(frames.front());
	}
	// The last argument is asked whether to stop; returning false never cancels.
	auto set = loader.constructSharedImageSet(*iods.front(), groups, nullptr, [] { return false; });
	ASSERT_TRUE(set) << records.describe();
	ASSERT_EQ(set->size(), 2);
	for (int k = 0; k < 2; ++k)
	{
		MemImage const& image = *set->mem(k);
		EXPECT_EQ(image.pixelType(), PixelType::Float);
		for (int s = 0; s < 2; ++s)
		{
			int const f = k * 2 + s;
			double const slope = f < 2 ? 2 : (f == 2 ? 1 : 1e6);
			// Index s * 2 is slice s pixel 0, and s * 2 + 1 is its pixel 1.
			EXPECT_DOUBLE_EQ(image.descriptor().storageToReal(image.valueDouble(std::size_t(s * 2))), f * slope + 5)
				<< k << s;
			EXPECT_DOUBLE_EQ(
				image.descriptor().storageToReal(image.valueDouble(std::size_t(s * 2 + 1))), (10 + f) * slope + 5)
				<< k << s;
		}
	}
}

TEST(LoaderImages, EveryGroupOrderRescalesEachValueOnce)
{
	// Images of one set, each a group of frames with these slopes: {1, 1e4} cannot be burnt into 16 bits and
	// turns the set into float, {2, 3} can, {7, 7} needs no burn-in. Whatever the order, every value is
	// stored x slope + intercept once.
	std::vector<double> const toFloat{1, 1e4}, inPlace{2, 3}, equal{7, 7};
	struct Case
	{
		char const* name;
		std::vector<std::vector<double>> groups;
	};
	std::vector<Case> const cases{
		{"float, then in place", {toFloat, inPlace}},
		{"in place, then float", {inPlace, toFloat}},
		{"float twice", {toFloat, toFloat}},
		{"float, then equal, then in place", {toFloat, equal, inPlace}},
		{"in place, equal, float, in place", {inPlace, equal, toFloat, inPlace}},
	};
	double const intercept = 5;
	// Frame f pixel p stores 10 (p + 1) + f; for example, frame 3 pixel 1 stores 23, so every
	// frame's values differ.
	auto const storedValue = [](int frame, int pixel) { return 10 * (pixel + 1) + frame; };
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		std::vector<double> slopes;
		for (auto const& group : c.groups)
			for (double slope : group)
			{
				int const f = int(slopes.size());
				Synthetic s;
				s.rows = 1;
				s.columns = 2;
				s.values = {storedValue(f, 0), storedValue(f, 1)};
				s.slope = slope;
				s.intercept = intercept;
				s.z = f;
				s.instanceNumber = f + 1;
				datasets.push_back(makeDataset(s));
				slopes.push_back(slope);
			}
		DicomLoader loader(datasets, nullptr, {});
		Records records;
		records.attach(loader);
		Dicom::FrameGroups groups;
		// next walks the datasets in the order they were made, so group k gets exactly the frames
		// built with its slopes.
		std::size_t next = 0;
		for (auto const& group : c.groups)
		{
			groups.emplace_back();
			for (std::size_t k = 0; k < group.size(); ++k)
				groups.back().push_back(loader.datasets()[next++].iod->loadFrames().front());
		}
		auto set =
			loader.constructSharedImageSet(*loader.datasets().front().iod, groups, nullptr, [] { return false; });
		ASSERT_TRUE(set) << records.describe();
		ASSERT_EQ(set->size(), int(c.groups.size()));
		int f = 0;
		for (int k = 0; k < set->size(); ++k)
		{
			MemImage const& image = *set->mem(k);
			for (int s = 0; s < image.slices(); ++s, ++f)
				for (int i = 0; i < 2; ++i)
					EXPECT_DOUBLE_EQ(image.descriptor().storageToReal(image.valueDouble(std::size_t(s * 2 + i))),
						storedValue(f, i) * slopes[std::size_t(f)] + intercept)
						<< "image " << k << " slice " << s << " pixel " << i;
		}
		// f counted every frame across all images, so each value was checked exactly once.
		EXPECT_EQ(f, int(slopes.size()));
	}
}

TEST(LoaderImages, SeriesWithDifferentRescaleEqualsPydicomModalityLut)
{
	Dicom::Test::ScratchDir const scratch("rescale");
	std::string const source = pydicomFile("CT_small.dcm");
	// Three slices of one series, the middle one with another slope.
	std::string const script = R"(
import sys, pydicom
src, folder = sys.argv[1], sys.argv[2]
for i, slope in enumerate([1.0, 2.0, 1.0]):
    d = pydicom.dcmread(src)
    d.RescaleSlope = slope
    d.SOPInstanceUID = d.SOPInstanceUID + '.' + str(i + 1)
    d.InstanceNumber = i + 1
    p = [float(v) for v in d.ImagePositionPatient]
    o = [float(v) for v in d.ImageOrientationPatient]
    n = [o[1]*o[5]-o[2]*o[4], o[2]*o[3]-o[0]*o[5], o[0]*o[4]-o[1]*o[3]]
    d.ImagePositionPatient = [p[k] + i * 2.0 * n[k] for k in range(3)]
    d.save_as('%s/%d.dcm' % (folder, i))
)";
	int rc = -1;
	runPython(script, {source, scratch.path}, &rc);
	ASSERT_EQ(rc, 0);
	// pydicom applies its modality LUT to every 97th sample of each file, restarting at 0 per
	// file. The loop below reads the same positions in the same order: 169 values per 128 x 128
	// slice.
	std::istringstream values(runPython(R"(
import sys, pydicom, numpy
from pydicom.pixel_data_handlers.util import apply_modality_lut
for f in sys.argv[1:]:
    d = pydicom.dcmread(f)
    print(*apply_modality_lut(d.pixel_array, d).astype(float).ravel()[::97])
)",
		{scratch.path + "/0.dcm", scratch.path + "/1.dcm", scratch.path + "/2.dcm"}));
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{readFile(scratch.path + "/0.dcm"),
						   readFile(scratch.path + "/1.dcm"), readFile(scratch.path + "/2.dcm")},
		nullptr, {});
	Records records;
	records.attach(loader);
	auto sets = loader.loadImages();
	ASSERT_EQ(sets.size(), 1u) << records.describe();
	MemImage const& image = *sets[0]->mem(0);
	ASSERT_EQ(image.slices(), 3);
	std::size_t const sliceSize = 128 * 128;
	for (std::size_t s = 0; s < 3; ++s)
		for (std::size_t i = 0; i < sliceSize; i += 97)
		{
			double expected = 0;
			values >> expected;
			ASSERT_DOUBLE_EQ(image.descriptor().storageToReal(image.valueDouble(s * sliceSize + i)), expected)
				<< s << " " << i;
		}
}

// ---- Time series -------------------------------------------------------------------------------------------

TEST(LoaderImages, TimeSeriesStampsAcrossMidnight)
{
	// Two images of one place, acquired at these dates and times; the second one's time stamp in seconds.
	// With dates the difference is exact, also over several days; without them a time earlier than the
	// first one is on the next day.
	struct Acquisition
	{
		char const* date;
		char const* dateTime;
		char const* time;
	};
	struct Case
	{
		char const* name;
		Acquisition first, second;
		double expected;
	};
	// For example, 235959.5 to 000001.0 without dates is 0.5 + 1 = 1.5 s on the next day. Two days
	// apart with dates adds 86400, giving 86401.5.
	std::vector<Case> const cases{
		{"same day, no date", {"", "", "120000"}, {"", "", "120010.25"}, 10.25},
		{"across midnight, no date", {"", "", "235959.5"}, {"", "", "000001.0"}, 1.5},
		{"across midnight with dates", {"20200101", "", "235959.5"}, {"20200102", "", "000001.0"}, 1.5},
		{"two days apart", {"20200101", "", "235959.5"}, {"20200103", "", "000001.0"}, 86401.5},
		{"dates from date-times", {"", "20200101235959.5", "235959.5"}, {"", "20200103000001", "000001.0"}, 86401.5},
		{"one image without a date", {"20200101", "", "235959.5"}, {"", "", "000001.0"}, 1.5},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		int number = 0;
		for (Acquisition const& a : {c.first, c.second})
		{
			Synthetic s;
			s.instanceNumber = ++number;
			s.acquisitionTime = a.time;
			auto dataset = makeDataset(s);
			// Only non-empty strings are inserted, so the cases without a date or date-time leave
			// those attributes out.
			if (*a.date)
				dataset->putAndInsertString(DCM_AcquisitionDate, a.date);
			if (*a.dateTime)
				dataset->putAndInsertString(DCM_AcquisitionDateTime, a.dateTime);
			datasets.push_back(dataset);
		}
		DicomLoader loader(datasets, nullptr, {});
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		ASSERT_EQ(sets[0]->size(), 2) << records.describe();
		EXPECT_DOUBLE_EQ(sets[0]->timestamp(0), 0.0);
		EXPECT_DOUBLE_EQ(sets[0]->timestamp(1), c.expected);
	}
}

// ---- Extensions and cancellation ---------------------------------------------------------------------------

struct Throwing : Dicom::Extension
{
	// clone copies the extension; load throws on every call.
	std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<Throwing>(*this); }
	std::string name() const override { return "Throwing"; }
	std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override
	{
		throw std::runtime_error("broken");
	}
	void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}
};

struct Counting : Dicom::Extension
{
	std::unique_ptr<Dicom::Extension> clone() const override { return std::make_unique<Counting>(*this); }
	std::string name() const override { return "Counting"; }
	// Returns one empty set per call, so the extra data of a set counts its calls.
	std::vector<std::unique_ptr<Data>> load(Dicom::FrameDescriptor const&, SharedImageSet&) const override
	{
		std::vector<std::unique_ptr<Data>> out;
		out.push_back(std::make_unique<SharedImageSet>());
		return out;
	}
	void save(Dicom::FrameDescriptor const&, SharedImageSet const&) const override {}
};

std::vector<std::shared_ptr<DcmDataset>> twoSeries(int framesEach)
{
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (int series = 0; series < 2; ++series)
		for (int z = 0; z < framesEach; ++z)
		{
			Synthetic s;
			s.series = "1.2.3." + std::to_string(series + 1);
			s.z = z;
			s.instanceNumber = z + 1;
			datasets.push_back(makeDataset(s));
		}
	return datasets;
}

TEST(LoaderImages, AThrowingExtensionCostsOneRecordPerFrameAndOthersRun)
{
	std::shared_ptr<Dicom::IOD_Registry> registry = Dicom::IOD_Registry::createEmpty();
	registry->addExtension(std::make_unique<Throwing>());
	registry->addExtension(std::make_unique<Counting>());
	DicomLoader loader(twoSeries(3), nullptr, {}, registry);
	Records records;
	records.attach(loader);
	auto sets = loader.loadImagesWithAdditionalData();
	ASSERT_EQ(sets.size(), 2u);
	// Six records: Throwing fails once for each frame of the two series of three. Counting still
	// runs after it.
	EXPECT_EQ(records.count(99, "Loader extension 'Throwing' failed: broken"), 6) << records.describe();
	for (auto const& [set, extra] : sets)
	{
		EXPECT_EQ(set->get(0)->descriptor().slices, 3);
		EXPECT_EQ(extra.size(), 3); // one object per frame of its own set
	}
}

// A progress that cancels when a task with the given description reaches a step.
struct CancelAt : Progress
{
	// The step of the frame loading task at which to cancel.
	int atStep;
	explicit CancelAt(int step)
		: atStep(step)
	{}
	void onTaskChanged(TaskState const& state) override
	{
		// Cancels once the frame loading task reaches atStep, and again on any later change.
		if (state.description == "Loading frame data..." && state.currentStep >= atStep)
			cancel();
	}
};

TEST(LoaderImages, CancellingInTheSecondSetKeepsTheFirst)
{
	// One series of a volume (3 frames) and a single frame with another orientation: two image sets.
	auto datasets = twoSeries(3);
	// Keeps only the first series' three frames, at z 0, 1, 2.
	datasets.resize(3);
	Synthetic single;
	single.series = "1.2.3.1";
	single.instanceNumber = 9;
	auto odd = makeDataset(single);
	// Same series but another orientation, so this frame forms its own set.
	odd->putAndInsertOFStringArray(DCM_ImageOrientationPatient, "0\\1\\0\\0\\0\\1");
	datasets.push_back(odd);
	CancelAt progress(2); // the single frame's set comes first: cancel inside the volume's set
	DicomLoader loader(datasets, &progress, {});
	Records records;
	records.attach(loader);
	auto sets = loader.loadImages();
	// Only the single-frame set survives; the cancelled volume is not delivered.
	ASSERT_EQ(sets.size(), 1u) << records.describe();
	EXPECT_EQ(sets[0]->get(0)->descriptor().slices, 1);
	EXPECT_EQ(records.count(0, "The loading was canceled. Images might be incomplete."), 1);
}

// An enhanced IOD that counts the frames it loads and cancels the given progress after `cancelAfter` of them.
struct CancellingIod : Dicom::EnhancedMultiFrameImageIOD
{
	// Wraps the enhanced CT IOD so the test sees how many frames were read before the loader
	// stopped.
	CancellingIod(DcmDataset& dataset, Progress* progress, int cancelAfter)
		: EnhancedMultiFrameImageIOD(dataset, UID_EnhancedCTImageStorage)
		, progress(progress)
		, cancelAfter(cancelAfter)
	{}
	bool loadFrameData(Dicom::FrameDescriptor const& frame, MemImage& image, int slice) override
	{
		// Cancels when the count reaches cancelAfter exactly. With cancelAfter 0 the
		// pre-incremented count never equals it, so that IOD never cancels by itself.
		if (++loaded == cancelAfter && progress)
			progress->cancel();
		return EnhancedMultiFrameImageIOD::loadFrameData(frame, image, slice);
	}
	Progress* progress;
	int cancelAfter;
	int loaded = 0;
};

TEST(LoaderImages, CancellingStopsBetweenTheFramesOfOneDataset)
{
	int const frames = 40, cancelAfter = 3;
	auto const dataset = enhancedDataset(UID_EnhancedCTImageStorage, "CT", frames);

	// Through the loader's progress.
	{
		Progress progress;
		// Starts empty; the one dataset is added below with its own IOD.
		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{}, &progress, {});
		Records records;
		records.attach(loader);
		auto iod = std::make_unique<CancellingIod>(*dataset, &progress, cancelAfter);
		CancellingIod const& counting = *iod;
		// addDataset takes the IOD, so a reference to it is kept beforehand to read the count
		// afterwards.
		loader.addDataset(dataset, std::move(iod), "large");
		EXPECT_TRUE(loader.loadImages().empty());
		// Exactly three frames were read, so the loader checked the cancel between frames of one
		// dataset and did not finish all 40.
		EXPECT_EQ(counting.loaded, cancelAfter);
		EXPECT_EQ(records.count(0, "The loading was canceled."), 1) << records.describe();
	}
	// Through the caller's question, asked once per frame.
	{
		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{}, nullptr, {});
		auto iod = std::make_unique<CancellingIod>(*dataset, nullptr, 0);
		CancellingIod& counting = *iod;
		loader.addDataset(dataset, std::move(iod), "large");
		Dicom::FrameGroups groups{counting.loadFrames()};
		ASSERT_EQ(groups.front().size(), std::size_t(frames));
		int asked = 0;
		// asked grows on each call and answers true on the fourth. Three frames are loaded, and
		// the set is abandoned with asked = 4.
		auto set = loader.constructSharedImageSet(counting, groups, nullptr, [&] { return ++asked > cancelAfter; });
		EXPECT_FALSE(set);
		EXPECT_EQ(counting.loaded, cancelAfter);
		EXPECT_EQ(asked, cancelAfter + 1);
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest

namespace Vexaluma::LoaderTest {
namespace {

TEST(LoaderImages, DatasetsHeldByTheLoadAloneGiveTheirPixelsBackOnceCopied)
{
	// A series read into memory (as from a web server) is not held twice: with the release on, each dataset's
	// Pixel Data value is dropped once its frames are in the image; without it, every value stays.
	for (bool const release : {false, true})
	{
		SCOPED_TRACE(release ? "released" : "kept");
		std::vector<std::shared_ptr<DcmDataset>> datasets;
		for (int i = 0; i < 3; ++i)
		{
			Synthetic slice;
			slice.z = i;
			slice.instanceNumber = i + 1;
			// Sixteen samples per slice, value 100 i + p, so every slice and pixel is distinct.
			slice.values.assign(16, 0);
			for (int p = 0; p < 16; ++p)
				slice.values[std::size_t(p)] = 100 * i + p;
			datasets.push_back(makeDataset(slice));
		}
		DicomLoader loader(datasets, nullptr, {});
		// Set before loadImages; the release applies to the datasets this load copied frames from.
		loader.setReleaseCopiedPixelData(release);
		Records records;
		records.attach(loader);
		auto sets = loader.loadImages();
		ASSERT_EQ(sets.size(), 1u) << records.describe();
		ASSERT_EQ(sets[0]->size(), 1) << records.describe();
		ImageDescriptor const& d = sets[0]->get(0)->descriptor();
		ASSERT_EQ(d.slices, 3);
		MemImage const* image = sets[0]->get(0)->mem();
		ASSERT_NE(image, nullptr);
		auto const* samples = static_cast<std::uint16_t const*>(image->data());
		for (int i = 0; i < 3; ++i)
			for (int p = 0; p < 16; ++p)
				ASSERT_EQ(samples[i * 16 + p], 100 * i + p) << "slice " << i << " pixel " << p;
		for (auto const& dataset : datasets)
		{
			DcmElement* pixelData = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixelData).good());
			// Sixteen 16-bit samples give 32 bytes when kept; released, the element remains but
			// its value is empty.
			EXPECT_EQ(pixelData->getLength(), release ? 0u : 32u);
		}
	}
}

} // namespace
} // namespace Vexaluma::LoaderTest
