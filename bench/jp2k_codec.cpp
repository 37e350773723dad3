// JPEG 2000 codec speed: decoding and encoding one 512x512 frame (16-bit grey and 8-bit RGB) through our codec
// in the toolkit, side by side with OpenJPEG's command-line tools on the same codestreams and pixels (whole
// process: start, file reading and writing included).
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/oflog/oflog.h"

#include "dcmjp2k/djdecode.h"
#include "dcmjp2k/djencode.h"

#include "BenchTools.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Used for both rows and columns. The PNM header written in fixture spells 512 512 literally, so a
// change here must be made there too.
constexpr Uint16 kSide = 512;

// One test image: the name serves as label and file stem, with samples per pixel, bits allocated
// (8 or 16) and samples interleaved pixel by pixel.
struct Image
{
	const char* name;
	Uint16 samples;
	Uint16 bitsAllocated;
	std::vector<std::uint8_t> pixels; // native, little endian
};

/// Smooth structures with noise, so that the coder has real work to do.
Image makeImage(Uint16 samples, Uint16 bitsAllocated)
{
	Image image{samples == 1 ? "grey16" : "rgb8", samples, bitsAllocated, {}};
	const std::size_t bytes = bitsAllocated / 8;
	image.pixels.resize(std::size_t(kSide) * kSide * samples * bytes);
	// A fixed seed for the linear congruential step below, so every run and both fixtures see the
	// same pixels.
	std::uint32_t state = 12345;
	for (std::size_t y = 0; y < kSide; ++y)
		for (std::size_t x = 0; x < kSide; ++x)
			for (std::size_t c = 0; c < samples; ++c)
			{
				state = state * 1664525u + 1013904223u;
				// Each channel's disc is moved 40 pixels right per channel index, so the three RGB
				// planes are not copies of one another.
				const double dx = double(x) - 256.0 - 40.0 * double(c);
				const double dy = double(y) - 256.0;
				const double body = std::sqrt(dx * dx + dy * dy) < 200.0 ? 1.0 : 0.0;
				const double texture = 0.5 + 0.5 * std::sin(double(x) / 23.0) * std::cos(double(y) / 31.0);
				// The top 8 bits of the state, scaled to the range 0 to 1.
				const double noise = double(state >> 24) / 255.0;
				const std::size_t index = (y * kSide + x) * samples + c;
				if (bytes == 1)
					image.pixels[index] = static_cast<std::uint8_t>(40.0 + 150.0 * body * texture + 20.0 * noise);
				else
				{
					// At most 1000 + 2500 + 60 = 3560, well inside 16 bits, stored low byte first.
					// The 8-bit branch peaks at 40 + 150 + 20 = 210.
					const auto v = static_cast<Uint16>(1000.0 + 2500.0 * body * texture + 60.0 * noise);
					image.pixels[2 * index] = static_cast<std::uint8_t>(v & 0xFF);
					image.pixels[2 * index + 1] = static_cast<std::uint8_t>(v >> 8);
				}
			}
	return image;
}

// Builds an uncompressed secondary-capture file with every allocated bit stored, unsigned samples
// and interleaved colour. The pixel vector goes in as bytes or as words, by bit depth.
std::unique_ptr<DcmFileFormat> nativeDataset(const Image& image)
{
	auto file = std::make_unique<DcmFileFormat>();
	DcmDataset& ds = *file->getDataset();
	ds.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
	ds.putAndInsertUint16(DCM_SamplesPerPixel, image.samples);
	ds.putAndInsertString(DCM_PhotometricInterpretation, image.samples == 1 ? "MONOCHROME2" : "RGB");
	if (image.samples > 1)
		ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
	ds.putAndInsertUint16(DCM_Rows, kSide);
	ds.putAndInsertUint16(DCM_Columns, kSide);
	ds.putAndInsertUint16(DCM_BitsAllocated, image.bitsAllocated);
	ds.putAndInsertUint16(DCM_BitsStored, image.bitsAllocated);
	ds.putAndInsertUint16(DCM_HighBit, image.bitsAllocated - 1);
	ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
	if (image.bitsAllocated == 8)
		ds.putAndInsertUint8Array(DCM_PixelData, image.pixels.data(), static_cast<unsigned long>(image.pixels.size()));
	else
		ds.putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16*>(image.pixels.data()),
			static_cast<unsigned long>(image.pixels.size() / 2));
	return file;
}

// Copies out the first fragment of the current encapsulated Pixel Data. Item 0 of a toolkit pixel
// sequence is the offset table, so item 1 holds a single frame's codestream. Throws if the
// representation, the item or its bytes cannot be had.
std::vector<std::uint8_t> firstFragment(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	dataset.findAndGetElement(DCM_PixelData, element);
	auto* pixelData = static_cast<DcmPixelData*>(element);
	E_TransferSyntax syntax = EXS_Unknown;
	const DcmRepresentationParameter* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(syntax, parameter);
	DcmPixelSequence* sequence = nullptr;
	DcmPixelItem* item = nullptr;
	Uint8* bytes = nullptr;
	// The || chain stops at the first failing call, so sequence and item are dereferenced only
	// after the call that set them succeeded.
	if (pixelData->getEncapsulatedRepresentation(syntax, parameter, sequence).bad() ||
		sequence->getItem(item, 1).bad() || item->getUint8Array(bytes).bad())
		throw std::runtime_error("no codestream");
	return std::vector<std::uint8_t>(bytes, bytes + item->getLength());
}

// Writes the header text, then the raw bytes, to a binary file. An empty header gives a bare
// codestream.
void writeFile(const std::string& path, const std::string& header, const std::vector<std::uint8_t>& bytes)
{
	std::ofstream out(path, std::ios::binary);
	out << header;
	out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Everything one image needs: the native dataset, our compressed dataset and the files for the tools.
struct Fixture
{
	Image image;
	std::unique_ptr<DcmFileFormat> native;
	std::unique_ptr<DcmFileFormat> compressed;
	std::string codestreamFile;
	std::string pnmFile;
	std::string outputDecoded;
	std::string outputEncoded;
};

// The scratch folder is made on the first call and lives until the program ends. Later calls
// return a copy of its path.
std::string scratchDir()
{
	static Vexaluma::Bench::ScratchDir dir("vxbench-j2k");
	return dir.path;
}

// Builds fixture 0 (16-bit grey) or fixture 1 (8-bit RGB) on first request and keeps it for the
// rest of the run. which must be 0 or 1.
Fixture& fixture(int which)
{
	static std::unique_ptr<Fixture> fixtures[2];
	if (!fixtures[which])
	{
		OFLog::configure(OFLogger::WARN_LOG_LEVEL);
		// Codecs are registered before chooseRepresentation below, which needs a JPEG 2000 encoder
		// to compress.
		DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
		DJ2KEncoderRegistration::registerCodecs(
			64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);

		auto f = std::make_unique<Fixture>();
		f->image = which == 0 ? makeImage(1, 16) : makeImage(3, 8);
		f->native = nativeDataset(f->image);
		// Compresses a copy, then drops the native representation, so the decoding benchmark must
		// really decode rather than pick up kept native pixels.
		f->compressed = std::make_unique<DcmFileFormat>(*f->native);
		if (f->compressed->getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).bad())
			throw std::runtime_error("cannot compress");
		f->compressed->getDataset()->removeAllButCurrentRepresentations();

		const std::string dir = scratchDir();
		const std::string stem = dir + "/" + f->image.name;
		f->codestreamFile = stem + ".j2k";
		// opj_decompress reads this bare codestream, so both decoders start from the same bytes.
		writeFile(f->codestreamFile, "", firstFragment(*f->compressed->getDataset()));
		// Netpbm keeps 16-bit samples big-endian.
		std::vector<std::uint8_t> pnm = f->image.pixels;
		if (f->image.bitsAllocated == 16)
			for (std::size_t i = 0; i + 1 < pnm.size(); i += 2)
				std::swap(pnm[i], pnm[i + 1]);
		f->pnmFile = stem + (f->image.samples == 1 ? ".pgm" : ".ppm");
		// Binary PGM for grey and PPM for RGB, with a maximum of 65535 for 16-bit samples and 255
		// for 8-bit.
		writeFile(f->pnmFile,
			std::string(f->image.samples == 1 ? "P5\n" : "P6\n") + "512 512\n" +
				(f->image.bitsAllocated == 16 ? "65535\n" : "255\n"),
			pnm);
		// The output files are overwritten on each tool run.
		f->outputDecoded = stem + "_decoded.raw";
		f->outputEncoded = stem + "_encoded.j2k";
		fixtures[which] = std::move(f);
	}
	return *fixtures[which];
}

void BM_OurDecode(benchmark::State& state)
{
	Fixture& f = fixture(static_cast<int>(state.range(0)));
	state.SetLabel(f.image.name);
	// Asking for explicit little endian makes the toolkit decode with the registered JPEG 2000
	// decoder. The lambda hands that status back to timeOnCopies.
	Vexaluma::Bench::timeOnCopies(state, *f.compressed, "decoding failed", [](DcmFileFormat& copy) {
		return copy.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	});
}

void BM_OpjDecompress(benchmark::State& state)
{
	Fixture& f = fixture(static_cast<int>(state.range(0)));
	state.SetLabel(f.image.name);
	// Each iteration starts the tool as a new process, so start-up and file input and output are
	// in the measured time.
	for (auto _ : state)
		Vexaluma::Bench::runTool({"opj_decompress", "-i", f.codestreamFile, "-o", f.outputDecoded});
}

void BM_OurEncode(benchmark::State& state)
{
	Fixture& f = fixture(static_cast<int>(state.range(0)));
	state.SetLabel(f.image.name);
	// Asking for JPEG 2000 lossless makes the registered encoder compress the native pixels. Its
	// status is returned as for decoding.
	Vexaluma::Bench::timeOnCopies(state, *f.native, "encoding failed", [](DcmFileFormat& copy) {
		return copy.getDataset()->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr);
	});
}

void BM_OpjCompress(benchmark::State& state)
{
	Fixture& f = fixture(static_cast<int>(state.range(0)));
	state.SetLabel(f.image.name);
	for (auto _ : state)
		Vexaluma::Bench::runTool({"opj_compress", "-i", f.pnmFile, "-o", f.outputEncoded});
}

// Argument 0: 512x512 16-bit grey; 1: 512x512 8-bit RGB.
BENCHMARK(BM_OurDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpjDecompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpjCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
