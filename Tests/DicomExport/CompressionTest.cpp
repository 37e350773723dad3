// Compression codes: the transfer syntax each one writes, pixels after lossless codes as independent decoders
// see them, the lossy marking, and the codec registration that compression relies on.
#include "ExportSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExport.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::pydicomFile;
using Vexaluma::Test::runPython;

struct Code
{
	Compression code;
	char const* uid; // for 16 bits allocated
	char const* uid8; // for 8 bits allocated
	bool lossless;
};
std::vector<Code> const codes = {
	{Compression::LittleEndianImplicit, "1.2.840.10008.1.2", "1.2.840.10008.1.2", true},
	{Compression::LittleEndianExplicit, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1", true},
	{Compression::DeflatedLittleEndianExplicit, "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.1.99", true},
	{Compression::BigEndianExplicit, "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.2", true},
	{Compression::JpegLossy, "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.50", false},
	{Compression::JpegLossless, "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.70", true},
	{Compression::JpegLsLossless, "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.80", true},
	{Compression::JpegLsNearLossless, "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.81", false},
	{Compression::Jpeg2000, "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.91", false},
	{Compression::Jpeg2000Lossless, "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.90", true},
};

TEST(Compression, LosslessFlagsAndUnknownCodes)
{
	for (auto const& c : codes)
		EXPECT_EQ(isLosslessCompression(c.code), c.lossless) << int(c.code);
	for (int unknown : {-1, 10, 12})
		EXPECT_FALSE(isLosslessCompression(Compression(unknown)));

	// An unknown code stores implicit little endian after one warning.
	ScratchDir scratch("compression-unknown");
	auto dataset = tinyDataset(1);
	std::vector<DcmDataset*> const list = {dataset.get()};
	Records records;
	LogCapture log(Log::Level::Debug);
	ASSERT_TRUE(saveDatasets(list, Filesystem::Url::fromLocalFile(scratch.path + "/x.dcm"), records.recorder,
		Compression(12), 250, "", nullptr));
	EXPECT_EQ(
		log.count(Log::Level::Warning, "Dicom.Export", "Unsupported compression, using LittleEndianImplicit"), 1u);
	EXPECT_EQ(log.count(Log::Level::Debug, "Dicom.Export", "Using transfer syntax Little Endian Implicit"), 1u);
	EXPECT_EQ(transferSyntaxOf(scratch.path + "/x.dcm"), "1.2.840.10008.1.2");

	// Quality is clamped before the JPEG 2000 ratio is made from it: 0 acts as 1, 250 as 100.
	EXPECT_EQ(ExportDetail::clampQuality(0), 1);
	EXPECT_EQ(ExportDetail::clampQuality(250), 100);
}

TEST(Compression, RegistrationIsIdempotentAcrossThreads)
{
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([] { registerCodecs(); });
	for (auto& thread : threads)
		thread.join();
	registerCodecs();
	EXPECT_TRUE(codecsAreRegistered());

	// A registered decoder and encoder: a JPEG-LS file decodes and encodes again as JPEG 2000 in memory.
	DcmFileFormat file;
	ASSERT_TRUE(file.loadFile(pydicomFile("MR_small_jpeg_ls_lossless.dcm").c_str()).good());
	EXPECT_TRUE(file.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
	EXPECT_TRUE(file.getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good());
}

// Every code on a 16-bit CT, a 16-bit MR and an 8-bit image: the file carries the code's transfer syntax;
// lossless files decode (by gdcmconv, and by pydicom where it can) to the source's pixels; lossy files are
// marked lossy with a ratio and a method.
TEST(Compression, EveryCodeOnRealImages)
{
	ScratchDir scratch("compression-codes");
	std::vector<std::string> const sources = {
		pydicomFile("CT_small.dcm"), pydicomFile("MR_small.dcm"), pydicomFile("image_dfl.dcm")};
	std::vector<std::string> bits8 = {"", "", "8"};
	std::vector<std::string> args;
	for (std::size_t s = 0; s < sources.size(); ++s)
	{
		for (auto const& c : codes)
		{
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile(sources[s].c_str()).good()) << sources[s];
			file.loadAllDataIntoMemory();
			std::string const out = scratch.path + "/" + std::to_string(s) + "_" + std::to_string(int(c.code)) + ".dcm";
			Records records;
			std::vector<DcmDataset*> const list = {file.getDataset()};
			bool const saved =
				saveDatasets(list, Filesystem::Url::fromLocalFile(out), records.recorder, c.code, 90, "", nullptr);
			// The toolkit's near-lossless JPEG-LS encoder takes unsigned samples only: signed data is refused
			// with the toolkit's reason, and nothing is written.
			if (!saved && c.code == Compression::JpegLsNearLossless)
			{
				EXPECT_EQ(records.count(99, "Could not change compression: Unsupported pixel representation"), 1u)
					<< records.log.describe();
				EXPECT_FALSE(std::filesystem::exists(out));
				continue;
			}
			ASSERT_TRUE(saved) << out << "\n" << records.log.describe();
			std::string const raw = out + ".raw";
			if (c.lossless)
			{
				EXPECT_EQ(Vexaluma::Test::runCommand("gdcmconv --raw " + Vexaluma::Test::shellQuote(out) + " " +
							  Vexaluma::Test::shellQuote(raw) + " >/dev/null 2>&1; echo $?"),
					"0\n")
					<< out;
			}
			args.insert(
				args.end(), {sources[s], out, c.lossless ? raw : std::string("-"), bits8[s].empty() ? c.uid : c.uid8});
		}
	}
	// One Python run: per file "ok" when it carries the expected transfer syntax and its lossless pixels equal
	// the source (gdcmconv's output, and ours where pydicom has a decoder), or when a lossy file says so with
	// ratio and method.
	std::string const verdicts = runPython(
		"import pydicom,sys\n"
		"import numpy as np\n"
		"a=sys.argv[1:]\n"
		"for i in range(0,len(a),4):\n"
		"  src,out,raw,uid=a[i:i+4]\n"
		"  s=pydicom.dcmread(src).pixel_array\n"
		"  d=pydicom.dcmread(out)\n"
		"  if d.file_meta.TransferSyntaxUID!=uid:\n"
		"    print(out.rsplit('/',1)[1], 'WRONG SYNTAX', d.file_meta.TransferSyntaxUID); continue\n"
		"  if raw=='-':\n"
		"    ok=d.get('LossyImageCompression')=='01' and 'LossyImageCompressionRatio' in d and 'LossyImageCompressionMethod' in d\n"
		"  else:\n"
		"    ok=np.array_equal(pydicom.dcmread(raw).pixel_array,s)\n"
		"    try:\n"
		"      ok=ok and np.array_equal(d.pixel_array,s)\n"
		"    except Exception:\n"
		"      pass\n"
		"  print(out.rsplit('/',1)[1], 'ok' if ok else 'DIFFERENT')\n",
		args);
	EXPECT_EQ(verdicts.find("DIFFERENT"), std::string::npos) << verdicts;
	EXPECT_EQ(verdicts.find("WRONG"), std::string::npos) << verdicts;
	EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), '\n'), long(args.size() / 4)) << verdicts;
	EXPECT_GE(args.size() / 4, sources.size() * (codes.size() - 1));
}

// A compressed save of exported datasets keeps each one's compressed form only: the uncompressed value that the
// encoder read is not held a second time (it reads from the export's shared copy again when asked for), and a
// save after a lossy one still writes the values the set holds.
TEST(Compression, EncodedDatasetsHoldNoCopyOfTheirUncompressedPixels)
{
	// Values from -24 on: signed samples that the lossy JPEG encoder cannot take as they are.
	constexpr int lowest = -24;
	auto set = makeSet(Data::Modality::CT, {4}, PixelType::Int16);
	auto* typed = dynamic_cast<TypedImage<short>*>(set->get(0)->mem());
	ASSERT_NE(typed, nullptr);
	for (std::int64_t i = 0; i < std::int64_t(typed->descriptor().numElements()); ++i)
		typed->pointer()[i] = short(typed->pointer()[i] + lowest);
	Records records;
	auto const datasets = exportToDataset(*set, records.recorder, ExportFileType::Folder);
	ASSERT_EQ(datasets.size(), 4u) << records.log.describe();
	ScratchDir scratch("save-encoded");
	// Saves the datasets uncompressed and checks the real values written against the set's, within `error`.
	auto const expectRealValuesAfterARawSave = [&](std::string const& name, double error) {
		std::string const folder = scratch.path + "/" + name;
		ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(folder), records.recorder,
			Compression::LittleEndianExplicit, 90, "", nullptr));
		for (std::size_t k = 0; k < datasets.size(); ++k)
		{
			DcmFileFormat file;
			ASSERT_TRUE(file.loadFile((folder + "/IMG_" + std::to_string(k)).c_str()).good());
			DcmDataset& written = *file.getDataset();
			Uint16 const* pixels = nullptr;
			ASSERT_TRUE(written.findAndGetUint16Array(DCM_PixelData, pixels).good());
			Uint16 representation = 0;
			Float64 slope = 1, intercept = 0;
			written.findAndGetUint16(DCM_PixelRepresentation, representation);
			written.findAndGetFloat64(DCM_RescaleSlope, slope);
			written.findAndGetFloat64(DCM_RescaleIntercept, intercept);
			for (int i = 0; i < 12; ++i)
			{
				double const stored = representation ? double(Sint16(pixels[i])) : double(pixels[i]);
				EXPECT_NEAR(stored * slope + intercept, double(12 * k + std::size_t(i)) + lowest, error)
					<< name << ": slice " << k << " sample " << i;
			}
		}
	};
	for (Compression const code : {Compression::JpegLossless, Compression::JpegLsLossless,
			 Compression::Jpeg2000Lossless, Compression::Jpeg2000})
	{
		SCOPED_TRACE(int(code));
		std::string const folder = scratch.path + "/" + std::to_string(int(code));
		ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(folder), records.recorder, code,
			50, "", nullptr))
			<< records.log.describe();
		for (auto const& dataset : datasets)
		{
			DcmElement* pixels = nullptr;
			ASSERT_TRUE(dataset->findAndGetElement(DCM_PixelData, pixels).good());
			EXPECT_FALSE(pixels->valueLoaded());
		}
	}
	expectRealValuesAfterARawSave("raw", 0.0);
	// The lossy JPEG encoder takes unsigned samples: the signed ones are offset and the rescale states it. Those
	// samples belong to the rescale the datasets now state, so a later save writes the same real values,
	// within the lossy error.
	ASSERT_TRUE(saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(scratch.path + "/lossy"),
		records.recorder, Compression::JpegLossy, 50, "", nullptr))
		<< records.log.describe();
	expectRealValuesAfterARawSave("raw-after-lossy", 8.0);
	for (Error const& error : records.all())
		EXPECT_NE(error.type, Error::Failure) << error.message;
}

// The stored samples of the first Pixel Data of a native file, masked to `bits` bits; empty where it cannot be read.
std::vector<std::uint32_t> storedSamples(DcmDataset& dataset, int bits)
{
	Uint16 bitsAllocated = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	std::uint32_t const mask = (std::uint32_t(1) << bits) - 1u;
	std::vector<std::uint32_t> values;
	if (bitsAllocated == 8)
	{
		Uint8 const* bytes = nullptr;
		unsigned long count = 0;
		if (dataset.findAndGetUint8Array(DCM_PixelData, bytes, &count).good() && bytes)
			for (unsigned long i = 0; i < count; ++i)
				values.push_back(bytes[i] & mask);
	}
	else
	{
		Uint16 const* words = nullptr;
		unsigned long count = 0;
		if (dataset.findAndGetUint16Array(DCM_PixelData, words, &count).good() && words)
			for (unsigned long i = 0; i < count; ++i)
				values.push_back(words[i] & mask);
	}
	return values;
}

// `rows` x `columns` x `frames` of noise in 8-bit words (all 8 bits) or 16-bit words (12 bits), of one class.
std::unique_ptr<DcmDataset> noiseFrames(
	int rows, int columns, int frames, int bitsAllocated, char const* sopClass, unsigned seed)
{
	auto dataset = noiseDataset(1, frames, seed);
	dataset->putAndInsertString(DCM_SOPClassUID, sopClass);
	dataset->putAndInsertUint16(DCM_Rows, Uint16(rows));
	dataset->putAndInsertUint16(DCM_Columns, Uint16(columns));
	std::mt19937 random(seed);
	std::size_t const count = std::size_t(rows) * std::size_t(columns) * std::size_t(frames);
	if (bitsAllocated == 8)
	{
		dataset->putAndInsertUint16(DCM_BitsAllocated, 8);
		dataset->putAndInsertUint16(DCM_BitsStored, 8);
		dataset->putAndInsertUint16(DCM_HighBit, 7);
		std::vector<Uint8> pixels(count + (count & 1u));
		for (auto& pixel : pixels)
			pixel = Uint8(random());
		dataset->putAndInsertUint8Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	}
	else
	{
		std::vector<Uint16> pixels(count);
		for (auto& pixel : pixels)
			pixel = Uint16(random() & 0x0fff);
		dataset->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
	}
	return dataset;
}

// Small and noise-like frames, whose codestream outgrows their samples, and ordinary images: every JPEG-LS save
// writes a file that an independent decoder reads back to the samples it was given (exactly for lossless, within
// the deviation of 2 for near-lossless), each run of the small and noisy ones alike.
TEST(Compression, JpegLsWritesOnlyFramesThatDecodeToTheirSamples)
{
	ScratchDir scratch("compression-jpegls-check");
	struct Case
	{
		std::string name;
		std::function<std::unique_ptr<DcmDataset>()> make;
		bool ordinary; // saved once; the small and noisy ones three times
	};
	auto const fromFile = [](std::string const& path) {
		return [path] {
			DcmFileFormat file;
			EXPECT_TRUE(file.loadFile(path.c_str()).good()) << path;
			file.loadAllDataIntoMemory();
			return std::unique_ptr<DcmDataset>(static_cast<DcmDataset*>(file.getDataset()->clone()));
		};
	};
	std::vector<Case> cases = {
		{"SC_rgb_small_odd", fromFile(pydicomFile("SC_rgb_small_odd.dcm")), false},
		{"CT_small", fromFile(pydicomFile("CT_small.dcm")), true},
		{"ct3x5", [] { return noiseFrames(3, 5, 1, 8, UID_CTImageStorage, 35); }, false},
	};
	for (int size : {3, 4, 5, 7, 8, 11, 16, 24})
		for (int bits : {8, 16})
			cases.push_back({fmt::format("noise{}x{}_{}bit", size, size, bits),
				[size, bits] {
					return noiseFrames(size, size, 2, bits, UID_SecondaryCaptureImageStorage, unsigned(size * bits));
				},
				false});
	for (Case const& c : cases)
		for (Compression code : {Compression::JpegLsLossless, Compression::JpegLsNearLossless})
			for (int run = 0; run < (c.ordinary ? 1 : 3); ++run)
			{
				SCOPED_TRACE(fmt::format("{} code {} run {}", c.name, int(code), run));
				std::unique_ptr<DcmDataset> const dataset = c.make();
				ASSERT_TRUE(dataset);
				Uint16 bitsStored = 8;
				Uint16 representation = 0;
				dataset->findAndGetUint16(DCM_BitsStored, bitsStored);
				dataset->findAndGetUint16(DCM_PixelRepresentation, representation);
				std::vector<std::uint32_t> const source = storedSamples(*dataset, bitsStored);
				ASSERT_FALSE(source.empty());
				std::string const out =
					scratch.path + "/" + c.name + "_" + std::to_string(int(code)) + "_" + std::to_string(run) + ".dcm";
				Records records;
				bool const saved = saveDatasets(
					{dataset.get()}, Filesystem::Url::fromLocalFile(out), records.recorder, code, 90, "", nullptr);
				ASSERT_TRUE(saved) << records.log.describe();
				std::string const decodedPath = out + ".raw.dcm";
				ASSERT_EQ(Vexaluma::Test::runCommand("dcmdjpls " + Vexaluma::Test::shellQuote(out) + " " +
							  Vexaluma::Test::shellQuote(decodedPath) + " >/dev/null 2>&1; echo $?"),
					"0\n");
				DcmFileFormat decoded;
				ASSERT_TRUE(decoded.loadFile(decodedPath.c_str()).good());
				// Near-lossless signed samples are moved into the unsigned range (with the rescale): their real
				// values are checked elsewhere; here the file must decode.
				if (code == Compression::JpegLsNearLossless && representation != 0)
					continue;
				std::vector<std::uint32_t> const back = storedSamples(*decoded.getDataset(), bitsStored);
				ASSERT_EQ(back.size(), source.size());
				std::uint32_t const deviation = code == Compression::JpegLsLossless ? 0 : 2;
				// The byte that pads an odd count of 8-bit samples is no sample.
				Uint16 rows = 0;
				Uint16 columns = 0;
				Uint16 samplesPerPixel = 1;
				Sint32 frames = 1;
				dataset->findAndGetUint16(DCM_Rows, rows);
				dataset->findAndGetUint16(DCM_Columns, columns);
				dataset->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
				if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad())
					frames = 1;
				std::size_t const count =
					std::min(source.size(), std::size_t(rows) * columns * samplesPerPixel * std::size_t(frames));
				for (std::size_t i = 0; i < count; ++i)
					ASSERT_LE(back[i] > source[i] ? back[i] - source[i] : source[i] - back[i], deviation) << i;
			}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
