// A folder of CT slices to one image set: the loader against the toolkit reading headers only, the toolkit
// reading and copying every frame into one volume, dcm2niix and pydicom. Each road runs once, in a child
// process of its own, so that its peak resident memory is its own.
//
// Compressed multi-frame files (20 frames of JPEG 2000, 100 frames of RLE) go through the loader beside the
// toolkit decoding the whole file and copying its frames into one volume.
//
// The folders and files are made on first use under $VEXALUMA_BENCH_DIR (default: the temporary folder) and
// kept.
#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomLoader.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <benchmark/benchmark.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The environment variable is used when it is set and non-empty; otherwise the system temporary
// folder.
std::string benchRoot()
{
	char const* root = std::getenv("VEXALUMA_BENCH_DIR");
	return root && *root ? root : fs::temp_directory_path().string();
}

// `count` slices of size x size, 16-bit signed, one series, 1 mm apart.
std::string ctFolder(int count, int size)
{
	// The folder name holds count and size, so each argument pair gets its own folder. The done
	// marker is created last, so a folder left half written by an interrupted run is written
	// again.
	std::string const folder = benchRoot() + "/vexaluma-bench-ct-" + std::to_string(count) + "x" + std::to_string(size);
	if (fs::exists(folder + "/done"))
		return folder;
	fs::create_directories(folder);
	// dcmGenerateUniqueIdentifier fills these buffers and returns the buffer, which the SOP
	// Instance UID line uses straight away.
	char series[100], study[100], uid[100];
	dcmGenerateUniqueIdentifier(series);
	dcmGenerateUniqueIdentifier(study);
	// One pixel buffer, refilled for each slice.
	std::vector<Uint16> pixels(std::size_t(size) * std::size_t(size));
	for (int i = 0; i < count; ++i)
	{
		DcmFileFormat file;
		DcmDataset& d = *file.getDataset();
		d.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
		d.putAndInsertString(DCM_StudyInstanceUID, study);
		d.putAndInsertString(DCM_SeriesInstanceUID, series);
		d.putAndInsertString(DCM_Modality, "CT");
		d.putAndInsertString(DCM_PatientID, "BENCH");
		// Instance numbers start at 1. The z position equals the slice index, which gives the 1 mm
		// spacing.
		d.putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
		d.putAndInsertOFStringArray(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(i)).c_str());
		d.putAndInsertOFStringArray(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		d.putAndInsertOFStringArray(DCM_PixelSpacing, "0.5\\0.5");
		d.putAndInsertString(DCM_RescaleSlope, "1");
		d.putAndInsertString(DCM_RescaleIntercept, "-1024");
		d.putAndInsertUint16(DCM_Rows, Uint16(size));
		d.putAndInsertUint16(DCM_Columns, Uint16(size));
		d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		d.putAndInsertUint16(DCM_BitsAllocated, 16);
		d.putAndInsertUint16(DCM_BitsStored, 12);
		d.putAndInsertUint16(DCM_HighBit, 11);
		d.putAndInsertUint16(DCM_PixelRepresentation, 0);
		for (std::size_t p = 0; p < pixels.size(); ++p)
			pixels[p] = Uint16((p * 7 + std::size_t(i) * 13) % 4096);
		d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		char name[32];
		// Five-digit zero padding makes name order equal slice order, which the sort in dicomFiles
		// relies on, up to 100,000 slices.
		std::snprintf(name, sizeof name, "/IM%05d.dcm", i);
		file.saveFile((folder + name).c_str(), EXS_LittleEndianExplicit);
	}
	std::FILE* done = std::fopen((folder + "/done").c_str(), "w");
	if (done)
		std::fclose(done);
	return folder;
}

// Only .dcm files are kept, which leaves out the done marker, and they are sorted by path.
std::vector<std::string> dicomFiles(std::string const& folder)
{
	std::vector<std::string> files;
	for (auto const& entry : fs::directory_iterator(folder))
		if (entry.path().extension() == ".dcm")
			files.push_back(entry.path().string());
	std::sort(files.begin(), files.end());
	return files;
}

// Runs the road in a child process; reports its own wall time and the child's peak resident memory.
void runInChild(benchmark::State& state, double pixelBytes, std::function<bool()> const& road)
{
	for (auto _ : state)
	{
		int pipeEnds[2];
		if (pipe(pipeEnds) != 0)
		{
			state.SkipWithError("pipe");
			return;
		}
		pid_t const child = fork();
		if (child == 0)
		{
			close(pipeEnds[0]);
			auto const start = std::chrono::steady_clock::now();
			bool const ok = road();
			double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			if (!ok)
				seconds = -1;
			(void)!write(pipeEnds[1], &seconds, sizeof seconds);
			// _exit ends the child without running static destructors or atexit handlers, so it
			// does not tear down the state it shares by copy with the parent's benchmark run.
			_exit(0);
		}
		close(pipeEnds[1]);
		double seconds = -1;
		(void)!read(pipeEnds[0], &seconds, sizeof seconds);
		close(pipeEnds[0]);
		int status = 0;
		rusage usage{};
		wait4(child, &status, 0, &usage);
		if (seconds < 0)
		{
			state.SkipWithError("the road failed");
			return;
		}
		state.SetIterationTime(seconds);
		// ru_maxrss is in KiB on Linux, so 409,600 KiB reports 400. For 500 slices of 512 x 512,
		// pixelBytes is 262,144,000, and the same peak gives 409,600 * 1024 / 262,144,000 = 1.6
		// resident bytes per pixel byte.
		state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
		state.counters["RSS_per_pixel_byte"] = double(usage.ru_maxrss) * 1024.0 / pixelBytes;
	}
}

void folderArgs(benchmark::internal::Benchmark* b)
{
	// Both pairs carry the same pixel bytes, 500 * 512 * 512 * 2 = 2000 * 256 * 256 * 2 =
	// 262,144,000, so they set many small files against fewer large ones. Each runs one iteration,
	// since every iteration is a whole fork and run.
	b->Args({500, 512})->Args({2000, 256})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_ToolkitHeadersOnly(benchmark::State& state)
{
	// The folder is made in the parent, before the fork, so making it is not timed.
	std::string const folder = ctFolder(int(state.range(0)), int(state.range(1)));
	runInChild(state, double(state.range(0)) * double(state.range(1) * state.range(1)) * 2, [&] {
		// Each file is loaded and dropped; no pixel array is asked for.
		for (auto const& file : dicomFiles(folder))
		{
			DcmFileFormat format;
			if (format.loadFile(file.c_str()).bad())
				return false;
		}
		return true;
	});
}
BENCHMARK(BM_ToolkitHeadersOnly)->Apply(folderArgs);

void BM_ToolkitCopyIntoVolume(benchmark::State& state)
{
	std::string const folder = ctFolder(int(state.range(0)), int(state.range(1)));
	std::size_t const slice = std::size_t(state.range(1) * state.range(1));
	runInChild(state, double(state.range(0)) * double(slice) * 2, [&] {
		auto files = dicomFiles(folder);
		std::vector<Uint16> volume(files.size() * slice);
		for (std::size_t i = 0; i < files.size(); ++i)
		{
			DcmFileFormat format;
			Uint16 const* pixels = nullptr;
			if (format.loadFile(files[i].c_str()).bad() ||
				format.getDataset()->findAndGetUint16Array(DCM_PixelData, pixels).bad())
				return false;
			// Copies slice * 2 bytes into the slot of slice i. The files come in name order, which
			// here is slice order.
			std::memcpy(volume.data() + i * slice, pixels, slice * 2);
		}
		return true;
	});
}
BENCHMARK(BM_ToolkitCopyIntoVolume)->Apply(folderArgs);

void BM_LoaderFolderToImageSet(benchmark::State& state)
{
	std::string const folder = ctFolder(int(state.range(0)), int(state.range(1)));
	runInChild(state, double(state.range(0)) * double(state.range(1) * state.range(1)) * 2, [&] {
		Vexaluma::DicomLoader loader(folder, nullptr, nullptr);
		auto sets = loader.loadImages();
		// The road counts as done only for exactly one set of one image with one slice per file.
		return sets.size() == 1 && sets[0]->size() == 1 && sets[0]->mem(0)->slices() == int(state.range(0));
	});
}
BENCHMARK(BM_LoaderFolderToImageSet)->Apply(folderArgs);

// A multi-frame grey file of `frames` frames of 512 x 512, 12 of 16 bits stored, in transfer syntax `xfer`.
std::string multiFrameFile(std::string const& name, int frames, E_TransferSyntax xfer)
{
	// The file is found by name alone, so an existing file is returned whatever frames and xfer
	// are.
	std::string const path = benchRoot() + "/vexaluma-bench-" + name + ".dcm";
	if (fs::exists(path))
		return path;
	// Both registrations must come before chooseRepresentation below, which needs an encoder for
	// xfer. The RLE encoder is registered on its own.
	Vexaluma::Dicom::registerCodecs();
	DcmRLEEncoderRegistration::registerCodecs();
	int const size = 512;
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	char uid[100];
	d.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage);
	d.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid));
	d.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid));
	d.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid));
	d.putAndInsertString(DCM_Modality, "OT");
	d.putAndInsertString(DCM_PatientID, "BENCH");
	d.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	d.putAndInsertUint16(DCM_Rows, Uint16(size));
	d.putAndInsertUint16(DCM_Columns, Uint16(size));
	d.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	d.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	d.putAndInsertUint16(DCM_BitsAllocated, 16);
	d.putAndInsertUint16(DCM_BitsStored, 12);
	d.putAndInsertUint16(DCM_HighBit, 11);
	d.putAndInsertUint16(DCM_PixelRepresentation, 0);
	// Smooth shapes with a little texture: compresses about as well as a scan does.
	std::vector<Uint16> pixels(std::size_t(size) * size * std::size_t(frames));
	for (int f = 0; f < frames; ++f)
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				int const dx = x - size / 2, dy = y - size / 2;
				// The disc radius grows by one pixel per frame and adds 1000, and the texture adds
				// 0 to 63, so samples stay at most 1063, inside 12 bits.
				int const body = dx * dx + dy * dy < (180 + f) * (180 + f) ? 1000 : 0;
				pixels[(std::size_t(f) * size + std::size_t(y)) * size + std::size_t(x)] =
					Uint16(body + ((x * 7 + y * 3 + f) % 64));
			}
	d.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	// An empty path is returned if encoding, the writability check or saving fails.
	if (d.chooseRepresentation(xfer, nullptr).bad() || !d.canWriteXfer(xfer) || file.saveFile(path.c_str(), xfer).bad())
		return {};
	return path;
}

std::string compressedFile(benchmark::State const& state)
{
	// Argument 0 picks 20 frames of JPEG 2000 lossless; argument 1 picks 100 frames of RLE.
	return state.range(0) == 0 ? multiFrameFile("j2k-20", 20, EXS_JPEG2000LosslessOnly)
							   : multiFrameFile("rle-100", 100, EXS_RLELossless);
}

void multiFrameArgs(benchmark::internal::Benchmark* b)
{
	b->ArgName("j2k20_rle100")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_ToolkitDecodeMultiFrame(benchmark::State& state)
{
	std::string const path = compressedFile(state);
	// For 20 frames: 512 * 512 * 2 * 20 = 10,485,760 bytes.
	double const pixelBytes = 512.0 * 512.0 * 2 * (state.range(0) == 0 ? 20 : 100);
	runInChild(state, pixelBytes, [&] {
		// The parent registers codecs only when it has to make the file, so the child registers
		// them itself before decoding.
		Vexaluma::Dicom::registerCodecs();
		DcmFileFormat format;
		if (format.loadFile(path.c_str()).bad() ||
			format.getDataset()->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
			return false;
		Uint16 const* pixels = nullptr;
		if (format.getDataset()->findAndGetUint16Array(DCM_PixelData, pixels).bad())
			return false;
		// The decoded frames are copied into one volume of pixelBytes / 2 words.
		std::vector<Uint16> volume(std::size_t(pixelBytes / 2));
		std::memcpy(volume.data(), pixels, std::size_t(pixelBytes));
		return true;
	});
}
BENCHMARK(BM_ToolkitDecodeMultiFrame)->Apply(multiFrameArgs);

void BM_LoaderMultiFrame(benchmark::State& state)
{
	std::string const path = compressedFile(state);
	int const frames = state.range(0) == 0 ? 20 : 100;
	runInChild(state, 512.0 * 512.0 * 2 * frames, [&] {
		Vexaluma::Dicom::registerCodecs();
		Vexaluma::DicomLoader loader(path, nullptr, nullptr);
		auto sets = loader.loadImages();
		// A multi-frame secondary capture gives one image per frame.
		int slices = 0;
		for (auto const& set : sets)
			for (int i = 0; i < set->size(); ++i)
				slices += set->mem(i)->slices();
		return slices == frames;
	});
}
BENCHMARK(BM_LoaderMultiFrame)->Apply(multiFrameArgs);

bool runs(std::string const& command)
{
	// Output is discarded; success means a zero status from the shell.
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void BM_Dcm2niix(benchmark::State& state)
{
	// command -v succeeds only when the shell finds dcm2niix.
	if (!runs("command -v dcm2niix"))
	{
		state.SkipWithError("dcm2niix is not installed");
		return;
	}
	std::string const folder = ctFolder(int(state.range(0)), int(state.range(1)));
	std::string const out = benchRoot() + "/vexaluma-bench-nifti";
	fs::create_directories(out);
	// -z n writes uncompressed NIfTI and -b n skips the JSON sidecar. Both paths are single-quoted
	// for the shell.
	runInChild(state, double(state.range(0)) * double(state.range(1) * state.range(1)) * 2,
		[&] { return runs("dcm2niix -z n -b n -o '" + out + "' -f bench '" + folder + "'"); });
}
BENCHMARK(BM_Dcm2niix)->Apply(folderArgs);

void BM_PydicomStack(benchmark::State& state)
{
	std::string const folder = ctFolder(int(state.range(0)), int(state.range(1)));
	runInChild(state, double(state.range(0)) * double(state.range(1) * state.range(1)) * 2, [&] {
		// The script reads every .dcm file, orders the slices by the z of Image Position Patient
		// and stacks their pixel arrays into one numpy array. The folder is passed in as
		// sys.argv[1].
		return runs("/usr/bin/python3 -c \"import sys, glob, numpy, pydicom; "
					"ds = [pydicom.dcmread(f) for f in sorted(glob.glob(sys.argv[1] + '/*.dcm'))]; "
					"ds.sort(key=lambda d: float(d.ImagePositionPatient[2])); "
					"v = numpy.stack([d.pixel_array for d in ds])\" '" +
			folder + "'");
	});
}
BENCHMARK(BM_PydicomStack)->Apply(folderArgs);

} // namespace

BENCHMARK_MAIN();
