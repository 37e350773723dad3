// Compressed multi-frame data decoded frame by frame into the slices: the pixels, descriptors and records are
// those of the dataset decoded whole by the toolkit first; corrupt frames fail the set; values stay in the file.
#include "LoaderSupport.h"

#include "IodTestDriver.h"

#include "Common/EncapsulatedPixels.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>

namespace Vexaluma::LoaderTest {
namespace {

using Vexaluma::Test::pydicomFile;

struct Codecs : ::testing::Environment
{
	void SetUp() override
	{
		Dicom::registerCodecs();
		DcmRLEEncoderRegistration::registerCodecs(); // to make the fixtures
	}
};
::testing::Environment* const codecs = ::testing::AddGlobalTestEnvironment(new Codecs);

// A native multi-frame dataset: `frames` frames of rows x columns, samples of `bitsAllocated` bits of which
// `bitsStored` count, and random bits above them (which loading must clear or sign-extend). Runs of equal
// samples alternate with noise, so that RLE has both kinds of runs to encode.
struct Native
{
	int rows = 5;
	int columns = 7;
	int frames = 3;
	int samples = 1;
	int bitsAllocated = 16;
	int bitsStored = 16;
	bool isSigned = false;
	int planar = 0;
	std::string photometric = "MONOCHROME2";
	std::string sopClass = UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage;
	std::string modality = "OT";
	bool noise = true; ///< runs of random bytes between the runs of equal ones
};

std::shared_ptr<DcmDataset> makeNative(Native const& n)
{
	Synthetic base;
	base.rows = n.rows;
	base.columns = n.columns;
	base.bitsAllocated = n.bitsAllocated == 8 ? 8 : 16;
	base.sopClass = n.sopClass;
	base.modality = n.modality;
	base.frames = n.frames;
	auto dataset = makeDataset(base);
	DcmDataset& d = *dataset;
	d.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(n.samples));
	d.putAndInsertString(DCM_PhotometricInterpretation, n.photometric.c_str());
	if (n.samples > 1)
		d.putAndInsertUint16(DCM_PlanarConfiguration, Uint16(n.planar));
	d.putAndInsertUint16(DCM_BitsAllocated, Uint16(n.bitsAllocated));
	d.putAndInsertUint16(DCM_BitsStored, Uint16(n.bitsStored));
	d.putAndInsertUint16(DCM_HighBit, Uint16(n.bitsStored - 1));
	d.putAndInsertUint16(DCM_PixelRepresentation, n.isSigned ? 1 : 0);
	d.putAndInsertString(DCM_NumberOfFrames, std::to_string(n.frames).c_str());
	std::size_t const bytes = std::size_t(n.rows) * std::size_t(n.columns) * std::size_t(n.samples) *
		std::size_t(n.frames) * std::size_t(n.bitsAllocated / 8);
	std::vector<Uint8> pixels(bytes + bytes % 2);
	std::mt19937 random(std::uint32_t(bytes * 31 + std::size_t(n.samples)));
	for (std::size_t i = 0; i < bytes; ++i)
		pixels[i] = n.noise && (i / 11) % 2 ? Uint8(random()) : Uint8(i / 22);
	d.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	if (n.bitsAllocated > 8)
	{
		// Bits Allocated above 8 makes Pixel Data a word value.
		DcmElement* element = nullptr;
		d.findAndGetElement(DCM_PixelData, element);
		element->setVR(EVR_OW);
	}
	return dataset;
}

std::shared_ptr<DcmDataset> compressedCopy(DcmDataset const& native, E_TransferSyntax xfer)
{
	auto copy = std::make_shared<DcmDataset>(native);
	if (copy->chooseRepresentation(xfer, nullptr).bad() || !copy->canWriteXfer(xfer))
		return nullptr;
	copy->removeAllButCurrentRepresentations();
	return copy;
}

// The native dataset compressed into a file and read back as the loader's callers read files: the pixel items
// stay in the file until they are used.
std::shared_ptr<DcmDataset> throughFile(DcmDataset const& native, E_TransferSyntax xfer, std::string const& path)
{
	DcmFileFormat file(const_cast<DcmDataset*>(&native));
	if (file.getDataset()->chooseRepresentation(xfer, nullptr).bad() || file.saveFile(path.c_str(), xfer).bad())
		return nullptr;
	return readFile(path);
}

struct Loaded
{
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	std::vector<std::string> messages;
};

Loaded load(std::shared_ptr<DcmDataset> const& dataset)
{
	DicomLoader loader(dataset, nullptr);
	Records records;
	records.attach(loader);
	Loaded loaded;
	loaded.sets = loader.loadImages();
	for (Dicom::Error const& error : records.errors)
		loaded.messages.push_back(error.message);
	return loaded;
}

std::vector<unsigned char> bytesOf(MemImage const& image)
{
	auto const* p = static_cast<unsigned char const*>(image.data());
	return std::vector<unsigned char>(p, p + image.descriptor().byteSize());
}

// The loader's image sets from `compressed` equal those from a copy that the toolkit decoded whole first: the
// same images, descriptors, samples and records.
void expectAsDecodedWhole(std::shared_ptr<DcmDataset> const& compressed, std::shared_ptr<DcmDataset> const& copy)
{
	ASSERT_TRUE(compressed && copy);
	ASSERT_TRUE(copy->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	Loaded const ours = load(compressed);
	Loaded const whole = load(copy);
	EXPECT_EQ(ours.messages, whole.messages);
	ASSERT_EQ(ours.sets.size(), whole.sets.size());
	ASSERT_FALSE(ours.sets.empty());
	for (std::size_t s = 0; s < ours.sets.size(); ++s)
	{
		ASSERT_EQ(ours.sets[s]->size(), whole.sets[s]->size());
		for (int i = 0; i < ours.sets[s]->size(); ++i)
		{
			MemImage const& a = *ours.sets[s]->mem(i);
			MemImage const& b = *whole.sets[s]->mem(i);
			EXPECT_EQ(a.pixelType(), b.pixelType());
			EXPECT_EQ(a.width(), b.width());
			EXPECT_EQ(a.height(), b.height());
			EXPECT_EQ(a.slices(), b.slices());
			EXPECT_EQ(a.channels(), b.channels());
			EXPECT_EQ(a.shift(), b.shift());
			EXPECT_EQ(a.scale(), b.scale());
			EXPECT_TRUE(bytesOf(a) == bytesOf(b)) << "image " << i << " of set " << s;
		}
	}
}

TEST(CompressedFrames, MadeFramesEqualTheDatasetDecodedWhole)
{
	Dicom::Test::ScratchDir const scratch("compressed-frames");
	std::string const grey8 = UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
	std::string const colour = UID_MultiframeTrueColorSecondaryCaptureImageStorage;
	struct Case
	{
		char const* name;
		Native native;
		E_TransferSyntax xfer;
	};
	std::vector<Case> const cases{
		{"RLE 8-bit grey", {5, 7, 3, 1, 8, 8, false, 0, "MONOCHROME2", grey8}, EXS_RLELossless},
		{"RLE 8-bit of 6 stored, MONOCHROME1", {4, 4, 2, 1, 8, 6, false, 0, "MONOCHROME1", grey8}, EXS_RLELossless},
		{"RLE 16-bit", {5, 7, 3, 1, 16, 16}, EXS_RLELossless},
		{"RLE 16-bit signed, 12 stored", {6, 9, 4, 1, 16, 12, true}, EXS_RLELossless},
		{"RLE 16-bit signed CT volume", {6, 5, 4, 1, 16, 12, true, 0, "MONOCHROME2", UID_CTImageStorage, "CT"},
			EXS_RLELossless},
		{"RLE RGB colour by pixel", {5, 7, 3, 3, 8, 8, false, 0, "RGB", colour}, EXS_RLELossless},
		{"RLE RGB colour by plane", {5, 7, 3, 3, 8, 8, false, 1, "RGB", colour}, EXS_RLELossless},
		{"RLE YBR_FULL (decoded whole)", {4, 6, 2, 3, 8, 8, false, 0, "YBR_FULL", colour}, EXS_RLELossless},
		{"JPEG 2000 16-bit signed CT volume", {6, 5, 4, 1, 16, 12, true, 0, "MONOCHROME2", UID_CTImageStorage, "CT"},
			EXS_JPEG2000LosslessOnly},
		{"JPEG 2000 8-bit grey", {5, 7, 3, 1, 8, 8, false, 0, "MONOCHROME2", grey8}, EXS_JPEG2000LosslessOnly},
		{"JPEG 2000 RGB", {5, 7, 2, 3, 8, 8, false, 0, "RGB", colour}, EXS_JPEG2000LosslessOnly},
		{"JPEG-LS 16-bit (decoded whole)",
			{16, 16, 3, 1, 16, 16, false, 0, "MONOCHROME2", UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
				"OT", false},
			EXS_JPEGLSLossless},
	};
	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto const native = makeNative(c.native);
		auto const compressed = compressedCopy(*native, c.xfer);
		ASSERT_TRUE(compressed);
		// Items held in memory, and items still in a file.
		expectAsDecodedWhole(compressed, std::make_shared<DcmDataset>(*compressed));
		std::string const path = scratch.path + "/" + std::to_string(++number) + ".dcm";
		auto const fromFile = throughFile(*native, c.xfer, path);
		expectAsDecodedWhole(fromFile, readFile(path));
	}
}

TEST(CompressedFrames, SampleFilesEqualTheDatasetDecodedWhole)
{
	for (char const* name : {"MR_small_RLE.dcm", "SC_rgb_rle.dcm", "SC_rgb_rle_2frame.dcm",
			 "SC_rgb_rle_16bit_2frame.dcm", "SC_rgb_rle_32bit_2frame.dcm", "rtdose_rle.dcm", "rtdose_rle_1frame.dcm",
			 "MR_small_jp2klossless.dcm", "JPEG2000.dcm", "693_J2KI.dcm", "GDCMJ2K_TextGBR.dcm",
			 "J2K_pixelrep_mismatch.dcm", "MR_small_jpeg_ls_lossless.dcm"})
	{
		SCOPED_TRACE(name);
		expectAsDecodedWhole(readFile(pydicomFile(name)), readFile(pydicomFile(name)));
	}
}

// Three RLE frames of 4 x 4 grey bytes, frame `frame` (1-based) replaced by one segment of the given bytes.
std::shared_ptr<DcmDataset> withSegment(int frame, std::vector<Uint8> const& segment)
{
	Native n;
	n.rows = 4;
	n.columns = 4;
	n.bitsAllocated = n.bitsStored = 8;
	n.sopClass = UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
	auto dataset = compressedCopy(*makeNative(n), EXS_RLELossless);
	if (!dataset)
		return nullptr;
	DcmElement* element = nullptr;
	dataset->findAndGetElement(DCM_PixelData, element);
	DcmPixelSequence* sequence = nullptr;
	DcmPixelItem* item = nullptr;
	if (!element ||
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence).bad() ||
		sequence->getItem(item, Uint32(frame)).bad())
		return nullptr;
	std::vector<Uint8> fragment(64, 0);
	fragment[0] = 1; // one segment
	fragment[4] = 64; // at byte 64
	fragment.insert(fragment.end(), segment.begin(), segment.end());
	item->putUint8Array(fragment.data(), Uint32(fragment.size()));
	return dataset;
}

TEST(CompressedFrames, SegmentsThatEndUnevenlyDecodeAsTheToolkitDecodesThem)
{
	// A frame needs 16 bytes; what a segment holds beyond them is not looked at.
	Uint8 const repeat = Uint8(-15); // the next byte 16 times
	std::vector<std::pair<char const*, std::vector<Uint8>>> const segments{
		{"a run past the frame", {Uint8(-19), 7}},
		{"a literal run after the frame", {repeat, 7, 0, 9}},
		{"a header without its byte after the frame", {repeat, 7, 0}},
		{"literal runs", {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5, 11, 12, 13, 14, 15, 16}},
	};
	for (auto const& [name, segment] : segments)
	{
		SCOPED_TRACE(name);
		auto const dataset = withSegment(2, segment);
		expectAsDecodedWhole(dataset, std::make_shared<DcmDataset>(*dataset));
	}
}

TEST(CompressedFrames, HeaderByteMinus128OutputsNothing)
{
	// The toolkit's whole-dataset decoder repeats the next byte 129 times instead.
	auto const dataset = withSegment(1, {Uint8(-128), Uint8(-15), 3});
	ASSERT_TRUE(dataset);
	Loaded const loaded = load(dataset);
	ASSERT_EQ(loaded.sets.size(), 1u);
	ASSERT_GE(loaded.sets[0]->size(), 1);
	EXPECT_EQ(bytesOf(*loaded.sets[0]->mem(0)), std::vector<unsigned char>(16, 3));
}

TEST(CompressedFrames, CorruptFrameFailsTheSetWithItsNumber)
{
	// The literal run announces 128 bytes and holds 10: the segment passes the check of decoded lengths (the run
	// counts whole) but cannot fill the frame.
	std::vector<Uint8> truncated(11, 1);
	truncated[0] = 127;
	auto const dataset = withSegment(2, truncated);
	ASSERT_TRUE(dataset);
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{dataset}, nullptr, {"corrupt.dcm"});
	Records records;
	records.attach(loader);
	EXPECT_TRUE(loader.loadImages().empty());
	std::vector<std::string> failures;
	for (Dicom::Error const& error : records.errors)
		if (error.type == Dicom::Error::Failure)
			failures.push_back(error.message);
	EXPECT_EQ(failures, std::vector<std::string>{"Pixel data of corrupt.dcm not loaded: frame 2 could not be read."})
		<< records.describe();
}

TEST(CompressedFrames, AJpegFrameWithoutAReadableHeaderFailsTheSetWithARecord)
{
	// A TEM marker where a frame's quantisation table began used to spin the toolkit's JPEG decoder for ever: where
	// the decoder would start its walk for the frame header on it, the gate refuses the fragment with the reason;
	// elsewhere the decoder steps over the marker and fails on the frame. Either way the set is not delivered.
	struct Case
	{
		char const* name;
		int frame;
		std::uint8_t marker; ///< what the first DQT marker's second byte becomes
		char const* problem; ///< the gate's reason, when the gate refuses
	};
	Dicom::Test::ScratchDir const scratch("jpeg-broken-header");
	Native n;
	n.rows = 16;
	n.columns = 16;
	n.frames = 2;
	n.bitsAllocated = 8;
	n.bitsStored = 8;
	n.sopClass = UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
	std::string const made = scratch.path + "/jpeg.dcm";
	ASSERT_TRUE(throughFile(*makeNative(n), EXS_JPEGProcess1, made));
	std::vector<std::uint8_t> const original = fileBytes(made);
	for (Case const c : {Case{"TEM in frame 1", 1, 0x01, "holds a TEM marker before its frame header"},
			 Case{"TEM in frame 2", 2, 0x01, nullptr}, Case{"scan before the frame header", 1, 0xDA, nullptr}})
	{
		SCOPED_TRACE(c.name);
		std::vector<std::uint8_t> bytes = original;
		std::size_t at = 0;
		for (int f = 0; f < c.frame; ++f)
		{
			std::uint8_t const soi[] = {0xFF, 0xD8, 0xFF};
			at =
				std::size_t(std::search(bytes.begin() + std::ptrdiff_t(at), bytes.end(), soi, soi + 3) - bytes.begin());
			ASSERT_LT(at, bytes.size());
			at += 2;
		}
		std::uint8_t const dqt[] = {0xFF, 0xDB};
		at = std::size_t(std::search(bytes.begin() + std::ptrdiff_t(at), bytes.end(), dqt, dqt + 2) - bytes.begin());
		ASSERT_LT(at, bytes.size());
		bytes[at + 1] = c.marker;
		std::string const path = scratch.path + "/broken.dcm";
		std::ofstream(path, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));

		DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{readFile(path)}, nullptr, {"broken.dcm"});
		Records records;
		records.attach(loader);
		EXPECT_TRUE(loader.loadImages().empty());
		std::string const expected = "Could not decompress the pixel data of broken.dcm: ";
		std::string const reason = c.problem
			? "fragment " + std::to_string(c.frame) + " of the compressed Pixel Data " + c.problem
			: std::string();
		bool refused = false;
		for (Dicom::Error const& error : records.errors)
			refused = refused ||
				(error.type == Dicom::Error::Failure && error.message.rfind(expected, 0) == 0 &&
					error.message.find(reason) != std::string::npos);
		EXPECT_TRUE(refused) << records.describe();
	}
}

TEST(CompressedFrames, JpegTwoThousandOfFewerBitsThanStoredLoadsItsValues)
{
	// Scanners write codestreams of the bits their samples need (11) under the Bits Stored of the series (12). The
	// codestreams are made by the reference encoder from known samples, losslessly.
	Dicom::Test::ScratchDir const scratch("j2k-precision");
	int const rows = 12, columns = 16;
	struct Case
	{
		char const* name;
		int precision;
		bool isSigned;
		int bitsAllocated;
		int bitsStored;
		bool loads;
	};
	std::vector<Case> const cases{
		{"11 bits under 12 stored", 11, false, 16, 12, true},
		{"signed 11 bits under 12 stored", 11, true, 16, 12, true},
		{"8 bits under 12 stored of 16", 8, false, 16, 12, true},
		{"8 bits under 16 stored", 8, false, 16, 16, true},
		{"12 bits under 12 stored", 12, false, 16, 12, true},
		{"signed 12 bits under 12 stored", 12, true, 16, 12, true},
		{"12 bits under 8 allocated", 12, false, 8, 8, false},
	};
	int number = 0;
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Samples over the codestream's whole range, its extremes among them.
		std::vector<int> values(std::size_t(rows * columns));
		int const low = c.isSigned ? -(1 << (c.precision - 1)) : 0;
		int const span = 1 << c.precision;
		for (std::size_t i = 0; i < values.size(); ++i)
			values[i] = low + int((i * 97 + (i / columns) * 13) % std::size_t(span));
		values[0] = low;
		values[1] = low + span - 1;
		std::string const raw = scratch.path + "/" + std::to_string(++number) + ".rawl";
		{
			std::ofstream out(raw, std::ios::binary);
			for (int v : values)
			{
				char const bytes[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
				out.write(bytes, c.precision > 8 ? 2 : 1);
			}
		}
		std::string const codestream = raw + ".j2k";
		int status = -1;
		std::string const output =
			Vexaluma::Test::runCommand("opj_compress -n 2 -i " + Vexaluma::Test::shellQuote(raw) + " -o " +
					Vexaluma::Test::shellQuote(codestream) + " -F " + std::to_string(columns) + "," +
					std::to_string(rows) + ",1," + std::to_string(c.precision) + (c.isSigned ? ",s" : ",u") + " 2>&1",
				&status);
		ASSERT_EQ(status, 0) << output;
		std::vector<std::uint8_t> const bytes = fileBytes(codestream);

		Synthetic image;
		image.rows = rows;
		image.columns = columns;
		image.modality = "MR";
		image.sopClass = UID_MRImageStorage;
		image.bitsAllocated = c.bitsAllocated;
		image.isSigned = c.isSigned;
		auto const dataset = makeDataset(image);
		dataset->putAndInsertUint16(DCM_BitsStored, Uint16(c.bitsStored));
		dataset->putAndInsertUint16(DCM_HighBit, Uint16(c.bitsStored - 1));
		Vexaluma::Test::putEncapsulatedFragments(
			*dataset, EXS_JPEG2000LosslessOnly, {std::vector<Uint8>(bytes.begin(), bytes.end())});

		Loaded const loaded = load(dataset);
		if (!c.loads)
		{
			EXPECT_TRUE(loaded.sets.empty());
			bool said = false;
			for (std::string const& message : loaded.messages)
				said = said || message.find("the codestream holds 12-bit samples") != std::string::npos;
			EXPECT_TRUE(said) << ::testing::PrintToString(loaded.messages);
			continue;
		}
		ASSERT_EQ(loaded.sets.size(), 1u) << ::testing::PrintToString(loaded.messages);
		MemImage const& mem = *loaded.sets[0]->mem(0);
		ASSERT_EQ(mem.descriptor().byteSize(), values.size() * 2);
		std::vector<int> got;
		for (std::size_t i = 0; i < values.size(); ++i)
		{
			std::uint16_t const word = static_cast<std::uint16_t const*>(mem.data())[i];
			got.push_back(c.isSigned ? int(std::int16_t(word)) : int(word));
		}
		EXPECT_EQ(got, values);
		// The toolkit's road, the dataset decoded whole, gives the same.
		expectAsDecodedWhole(dataset, std::make_shared<DcmDataset>(*dataset));
	}
}

TEST(CompressedFrames, RleFramesSpreadOverFragmentsLoadAsTheToolkitDecodesThem)
{
	// Real RLE files with each frame cut into two or three fragments, with a right and with an empty offset
	// table. The toolkit's own command-line decoder reads each; the loader must give what it gives for the
	// decoded file.
	Dicom::Test::ScratchDir const scratch("rle-fragments");
	int number = 0;
	for (char const* name :
		{"MR_small_RLE.dcm", "SC_rgb_rle_2frame.dcm", "SC_rgb_rle_16bit_2frame.dcm", "rtdose_rle.dcm"})
	{
		std::string const original = pydicomFile(name);
		std::string const reference = scratch.path + "/" + std::to_string(++number) + ".native.dcm";
		int status = -1;
		Vexaluma::Test::runCommand(
			"dcmdrle " + Vexaluma::Test::shellQuote(original) + " " + Vexaluma::Test::shellQuote(reference) + " 2>&1",
			&status);
		ASSERT_EQ(status, 0) << name;
		for (int const parts : {2, 3})
			for (bool const table : {true, false})
			{
				SCOPED_TRACE(std::string(name) + " in " + std::to_string(parts) + " fragments per frame" +
					(table ? ", offset table" : ", no offset table"));
				DcmFileFormat file;
				ASSERT_TRUE(file.loadFile(original.c_str()).good());
				DcmDataset& d = *file.getDataset();
				ASSERT_TRUE(d.loadAllDataIntoMemory().good());
				DcmElement* element = nullptr;
				DcmPixelSequence* sequence = nullptr;
				ASSERT_TRUE(d.findAndGetElement(DCM_PixelData, element).good());
				ASSERT_TRUE(static_cast<DcmPixelData*>(element)
								->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence)
								.good());
				std::vector<std::vector<Uint8>> fragments;
				std::vector<Uint32> starts;
				Uint32 offset = 0;
				for (unsigned long i = 1; i < sequence->card(); ++i)
				{
					DcmPixelItem* item = nullptr;
					Uint8* bytes = nullptr;
					ASSERT_TRUE(sequence->getItem(item, i).good() && item->getUint8Array(bytes).good());
					std::size_t const size = item->getLength();
					starts.push_back(offset);
					// Cut at even places, so that no fragment needs a byte of padding inside the frame.
					for (int p = 0; p < parts; ++p)
					{
						std::size_t const from = (size * std::size_t(p) / std::size_t(parts)) & ~std::size_t(1);
						std::size_t const to =
							p + 1 == parts ? size : (size * std::size_t(p + 1) / std::size_t(parts)) & ~std::size_t(1);
						fragments.emplace_back(bytes + from, bytes + to);
						offset += Uint32(8 + fragments.back().size() + fragments.back().size() % 2);
					}
				}
				Vexaluma::Test::putEncapsulatedFragments(
					d, EXS_RLELossless, fragments, table ? starts : std::vector<Uint32>{});
				std::string const path = scratch.path + "/" + std::to_string(++number) + ".dcm";
				ASSERT_TRUE(file.saveFile(path.c_str(), EXS_RLELossless).good());

				std::string const decoded = path + ".native.dcm";
				std::string const output = Vexaluma::Test::runCommand(
					"dcmdrle " + Vexaluma::Test::shellQuote(path) + " " + Vexaluma::Test::shellQuote(decoded) + " 2>&1",
					&status);
				ASSERT_EQ(status, 0) << "the toolkit's decoder: " << output;
				Loaded const ours = load(readFile(path));
				Loaded const toolkit = load(readFile(decoded));
				Loaded const unsplit = load(readFile(reference));
				ASSERT_EQ(ours.sets.size(), 1u) << ::testing::PrintToString(ours.messages);
				ASSERT_EQ(toolkit.sets.size(), 1u);
				ASSERT_EQ(unsplit.sets.size(), 1u);
				ASSERT_EQ(ours.sets[0]->size(), toolkit.sets[0]->size());
				for (int i = 0; i < ours.sets[0]->size(); ++i)
				{
					EXPECT_TRUE(bytesOf(*ours.sets[0]->mem(i)) == bytesOf(*toolkit.sets[0]->mem(i))) << "image " << i;
					EXPECT_TRUE(bytesOf(*ours.sets[0]->mem(i)) == bytesOf(*unsplit.sets[0]->mem(i))) << "image " << i;
				}
			}
	}
}

TEST(CompressedFrames, AnIconThatCannotBeDecodedCostsNeitherTheImageNorTheIcon)
{
	// The icon is the image's own compressed Pixel Data again, with or without Samples per Pixel.
	Dicom::Test::ScratchDir const scratch("compressed-icon");
	std::string const source = pydicomFile("MR_small_jpeg_ls_lossless.dcm");
	Loaded const plain = load(readFile(source));
	ASSERT_EQ(plain.sets.size(), 1u);
	for (bool const broken : {true, false})
	{
		SCOPED_TRACE(broken ? "icon without Samples per Pixel" : "whole icon");
		DcmFileFormat file;
		ASSERT_TRUE(file.loadFile(source.c_str()).good());
		DcmDataset& d = *file.getDataset();
		auto* icon = new DcmItem();
		for (DcmTagKey const& tag : {DCM_SamplesPerPixel, DCM_PhotometricInterpretation, DCM_Rows, DCM_Columns,
				 DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_PixelData})
		{
			if (broken && tag == DCM_SamplesPerPixel)
				continue;
			DcmElement* element = nullptr;
			ASSERT_TRUE(d.findAndGetElement(tag, element, false, true).good());
			ASSERT_TRUE(icon->insert(element).good());
		}
		ASSERT_TRUE(d.insertSequenceItem(DCM_IconImageSequence, icon).good());
		std::string const path = scratch.path + "/icon.dcm";
		ASSERT_TRUE(file.saveFile(path.c_str(), d.getOriginalXfer()).good());

		auto const dataset = readFile(path);
		Loaded const loaded = load(dataset);
		ASSERT_EQ(loaded.sets.size(), 1u) << ::testing::PrintToString(loaded.messages);
		EXPECT_EQ(bytesOf(*loaded.sets[0]->mem(0)), bytesOf(*plain.sets[0]->mem(0)));
		// The records are those of the file without the icon, and the broken icon's.
		std::vector<std::string> expected = plain.messages;
		if (broken)
			expected.push_back(
				"Nested pixel data of  not decoded: item 1 of IconImageSequence has compressed Pixel Data without "
				"SamplesPerPixel.");
		EXPECT_EQ(loaded.messages, expected);
		// The icon is back in the dataset, as compressed as it was.
		DcmItem* kept = nullptr;
		ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_IconImageSequence, kept).good());
		DcmElement* pixels = nullptr;
		ASSERT_TRUE(kept->findAndGetElement(DCM_PixelData, pixels).good());
		EXPECT_EQ(pixels->getLengthField(), DCM_UndefinedLength);
	}
}

TEST(CompressedFrames, LoadingLeavesTheFragmentsInTheFile)
{
	// The compressed bytes are read for the frames, not loaded into the dataset and kept there beside the image.
	Dicom::Test::ScratchDir const scratch("compressed-in-file");
	Native n;
	n.rows = 64;
	n.columns = 64;
	n.frames = 4;
	auto const dataset = throughFile(*makeNative(n), EXS_RLELossless, scratch.path + "/rle.dcm");
	ASSERT_TRUE(dataset);
	Loaded const loaded = load(dataset);
	ASSERT_EQ(loaded.sets.size(), 1u);
	DcmElement* element = nullptr;
	ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, element).good());
	DcmPixelSequence* sequence = nullptr;
	ASSERT_TRUE(
		static_cast<DcmPixelData*>(element)->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, sequence).good());
	ASSERT_EQ(sequence->card(), 5u);
	for (unsigned long i = 1; i < sequence->card(); ++i)
	{
		DcmPixelItem* item = nullptr;
		ASSERT_TRUE(sequence->getItem(item, i).good());
		EXPECT_FALSE(item->valueLoaded()) << "fragment " << i;
	}
}

TEST(CompressedFrames, AFileChangedAfterItWasReadFailsTheSetInsteadOfGivingItsNewBytes)
{
	// The frames are read after the dataset was parsed: a file rewritten meanwhile (same size, other pixels) is
	// refused by the cache's identity check, and the set is not delivered. (Fragments over 4 KB stay in the file.)
	Dicom::Test::ScratchDir const scratch("compressed-changed");
	std::string const path = scratch.path + "/rle.dcm";
	Native n;
	n.rows = 128;
	n.columns = 128;
	n.frames = 3;
	auto const native = makeNative(n);
	auto const compressed = compressedCopy(*native, EXS_RLELossless);
	ASSERT_TRUE(compressed);
	ASSERT_TRUE(DcmFileFormat(compressed.get()).saveFile(path.c_str(), EXS_RLELossless).good());
	Dicom::DatasetCache cache(64);
	std::shared_ptr<DcmDataset> const dataset = cache.loadFromFile(path);
	ASSERT_TRUE(dataset);

	// The last half of the file (the fragments) flipped: the file keeps its size, and its time moves on.
	std::vector<std::uint8_t> bytes = fileBytes(path);
	for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i)
		bytes[i] ^= 0x55;
	std::ofstream(path, std::ios::binary | std::ios::trunc)
		.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
	struct stat info
	{};
	ASSERT_EQ(::stat(path.c_str(), &info), 0);
	timespec const times[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
	ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

	Loaded const loaded = load(dataset);
	EXPECT_TRUE(loaded.sets.empty());
	bool named = false;
	for (std::string const& message : loaded.messages)
		named = named || message.find("not loaded: the compressed Pixel Data cannot be read") != std::string::npos;
	EXPECT_TRUE(named) << ::testing::PrintToString(loaded.messages);
}

TEST(CompressedFrames, CancellingStopsBetweenFrames)
{
	Native n;
	n.rows = 32;
	n.columns = 32;
	n.frames = 12;
	auto const dataset = compressedCopy(*makeNative(n), EXS_RLELossless);
	ASSERT_TRUE(dataset);
	DicomLoader loader(dataset, nullptr);
	ASSERT_EQ(loader.datasets().size(), 1u);
	Dicom::IOD& iod = *loader.datasets().front().iod;
	int frameCount = 0;
	DicomLoader::ImageSetFrames sets = loader.sortAndGroupSeries({&iod}, frameCount);
	ASSERT_EQ(sets.size(), 1u);
	ASSERT_EQ(frameCount, n.frames);
	int asked = 0;
	int const cancelAfter = 3;
	auto set = loader.constructSharedImageSet(iod, sets.front(), nullptr, [&] { return ++asked > cancelAfter; });
	EXPECT_FALSE(set);
	// Asked once per decoded frame, and no more once it said to cancel.
	EXPECT_EQ(asked, cancelAfter + 1);
}

} // namespace
} // namespace Vexaluma::LoaderTest
