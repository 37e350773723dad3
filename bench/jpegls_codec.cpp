// JPEG-LS speed, one run (not a timed test): loading (decoding a 512x512 frame, 16-bit grey and 8-bit RGB) through
// the plug-in's codec beside the toolkit's own JPEG-LS decoder on the same fragments, in this process; saving
// (encoding the same pixels) through the plug-in's codec beside the toolkit's own JPEG-LS encoder, in this process,
// and beside dcmcjpls; and decoding beside dcmdjpls (whole process: start, file reading and writing included).
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomEncoding.h"

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmjpls/djcodecd.h"
#include "dcmtk/dcmjpls/djcodece.h"
#include "dcmtk/dcmjpls/djcparam.h"
#include "dcmtk/dcmjpls/djrparam.h"
#include "dcmtk/oflog/oflog.h"

#include "BenchTools.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr Uint16 kSide = 512;

// Smooth structures with noise, so that the coder has real work to do.
std::unique_ptr<DcmFileFormat> nativeFile(Uint16 samples, Uint16 bitsAllocated)
{
	std::vector<Uint16> words;
	std::vector<Uint8> bytes;
	std::uint32_t state = 12345;
	for (std::size_t y = 0; y < kSide; ++y)
		for (std::size_t x = 0; x < kSide; ++x)
			for (std::size_t c = 0; c < samples; ++c)
			{
				state = state * 1664525u + 1013904223u;
				double const dx = double(x) - 256.0 - 40.0 * double(c), dy = double(y) - 256.0;
				double const body = std::sqrt(dx * dx + dy * dy) < 200.0 ? 1.0 : 0.0;
				double const texture = 0.5 + 0.5 * std::sin(double(x) / 23.0) * std::cos(double(y) / 31.0);
				double const noise = double(state >> 24) / 255.0;
				if (bitsAllocated == 8)
					bytes.push_back(Uint8(40.0 + 150.0 * body * texture + 20.0 * noise));
				else
					words.push_back(Uint16(1000.0 + 2500.0 * body * texture + 60.0 * noise));
			}
	auto file = std::make_unique<DcmFileFormat>();
	DcmDataset& ds = *file->getDataset();
	ds.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
	ds.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.2");
	ds.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1143.3");
	ds.putAndInsertUint16(DCM_SamplesPerPixel, samples);
	ds.putAndInsertString(DCM_PhotometricInterpretation, samples == 1 ? "MONOCHROME2" : "RGB");
	if (samples > 1)
		ds.putAndInsertUint16(DCM_PlanarConfiguration, 0);
	ds.putAndInsertUint16(DCM_Rows, kSide);
	ds.putAndInsertUint16(DCM_Columns, kSide);
	ds.putAndInsertUint16(DCM_BitsAllocated, bitsAllocated);
	ds.putAndInsertUint16(DCM_BitsStored, bitsAllocated == 8 ? 8 : 12);
	ds.putAndInsertUint16(DCM_HighBit, bitsAllocated == 8 ? 7 : 11);
	ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
	if (bitsAllocated == 8)
		ds.putAndInsertUint8Array(DCM_PixelData, bytes.data(), bytes.size());
	else
		ds.putAndInsertUint16Array(DCM_PixelData, words.data(), words.size());
	return file;
}

struct Fixture
{
	char const* name = nullptr;
	std::unique_ptr<DcmFileFormat> native;
	std::unique_ptr<DcmFileFormat> compressed; ///< only the JPEG-LS representation
	std::string nativeFile, compressedFile, output;
};

Fixture& fixture(int which)
{
	static Vexaluma::Bench::ScratchDir dir("vxbench-jls");
	static std::unique_ptr<Fixture> fixtures[2];
	if (!fixtures[which])
	{
		OFLog::configure(OFLogger::WARN_LOG_LEVEL);
		Vexaluma::Dicom::registerCodecs();
		auto f = std::make_unique<Fixture>();
		f->name = which == 0 ? "grey16" : "rgb8";
		f->native = which == 0 ? nativeFile(1, 16) : nativeFile(3, 8);
		f->compressed = std::make_unique<DcmFileFormat>(*f->native);
		if (Vexaluma::Dicom::encodeKeepingValues(*f->compressed->getDataset(), EXS_JPEGLSLossless, nullptr).bad())
			throw std::runtime_error("cannot compress");
		f->compressed->getDataset()->removeAllButCurrentRepresentations();
		std::string const stem = dir.path + "/" + f->name;
		f->nativeFile = stem + ".dcm";
		f->compressedFile = stem + ".jls.dcm";
		f->output = stem + ".out.dcm";
		if (f->native->saveFile(f->nativeFile.c_str(), EXS_LittleEndianExplicit).bad() ||
			f->compressed->saveFile(f->compressedFile.c_str(), EXS_JPEGLSLossless).bad())
			throw std::runtime_error("cannot write the files");
		fixtures[which] = std::move(f);
	}
	return *fixtures[which];
}

void BM_LoadPluginDecoder(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	Vexaluma::Bench::timeOnCopies(state, *f.compressed, "decoding failed", [](DcmFileFormat& copy) {
		return copy.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	});
}

// A copy of a fixture's file, and the stack the toolkit's codecs are called with: its Pixel Data on top.
struct ToolkitCall
{
	explicit ToolkitCall(DcmFileFormat const& file)
		: copy(file)
	{
		DcmElement* element = nullptr;
		copy.getDataset()->findAndGetElement(DCM_PixelData, element);
		pixelData = static_cast<DcmPixelData*>(element);
		stack.push(copy.getDataset());
		stack.push(pixelData);
	}
	DcmFileFormat copy;
	DcmPixelData* pixelData = nullptr;
	DcmStack stack;
};

// The toolkit's decoder, called as its codec list would call it, on the same fragments.
void BM_LoadToolkitDecoder(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	DJLSLosslessDecoder const decoder;
	DJLSCodecParameter const parameter;
	for (auto _ : state)
	{
		state.PauseTiming();
		ToolkitCall call(*f.compressed);
		DcmPixelSequence* fragments = nullptr;
		call.pixelData->getEncapsulatedRepresentation(EXS_JPEGLSLossless, nullptr, fragments);
		DcmPixelData target(DCM_PixelData);
		OFBool removeOld = OFFalse;
		state.ResumeTiming();
		if (decoder.decode(nullptr, fragments, target, &parameter, call.stack, removeOld).bad())
			state.SkipWithError("decoding failed");
	}
}

void BM_LoadDcmdjpls(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	for (auto _ : state)
		Vexaluma::Bench::runTool({"dcmdjpls", f.compressedFile, f.output});
}

void BM_SavePluginEncoder(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	Vexaluma::Bench::timeOnCopies(state, *f.native, "encoding failed", [](DcmFileFormat& copy) {
		return Vexaluma::Dicom::encodeKeepingValues(*copy.getDataset(), EXS_JPEGLSLossless, nullptr);
	});
}

// The toolkit's encoder, called as its codec list would call it, on the same samples (its fragments are freed
// outside the timing, as the plug-in's stay with the copy).
void BM_SaveToolkitEncoder(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	DJLSLosslessEncoder const encoder;
	DJLSCodecParameter const parameter(OFFalse);
	DJLSRepresentationParameter const representation(0, OFTrue);
	for (auto _ : state)
	{
		state.PauseTiming();
		ToolkitCall call(*f.native);
		Uint8* bytes = nullptr;
		call.pixelData->getUint8Array(bytes);
		DcmPixelSequence* fragments = nullptr;
		OFBool removeOld = OFFalse;
		state.ResumeTiming();
		if (encoder
				.encode(reinterpret_cast<Uint16 const*>(bytes), call.pixelData->getLength(), &representation,
					fragments, &parameter, call.stack, removeOld)
				.bad())
			state.SkipWithError("encoding failed");
		state.PauseTiming();
		delete fragments;
		state.ResumeTiming();
	}
}

// The same, with reading the native file and writing the compressed one, as the tool does.
void BM_SavePluginFileToFile(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	for (auto _ : state)
	{
		DcmFileFormat file;
		if (file.loadFile(f.nativeFile.c_str()).bad() ||
			Vexaluma::Dicom::encodeKeepingValues(*file.getDataset(), EXS_JPEGLSLossless, nullptr).bad() ||
			file.saveFile(f.output.c_str(), EXS_JPEGLSLossless).bad())
			state.SkipWithError("saving failed");
	}
}

void BM_SaveDcmcjpls(benchmark::State& state)
{
	Fixture& f = fixture(int(state.range(0)));
	state.SetLabel(f.name);
	for (auto _ : state)
		Vexaluma::Bench::runTool({"dcmcjpls", f.nativeFile, f.output});
}

// Argument 0: 512x512 12-bit grey in 16-bit words; 1: 512x512 8-bit RGB.
BENCHMARK(BM_LoadPluginDecoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadToolkitDecoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDcmdjpls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavePluginEncoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToolkitEncoder)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SavePluginFileToFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveDcmcjpls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
