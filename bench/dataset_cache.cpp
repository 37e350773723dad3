// Folder loading speed: a folder scanned and parsed through DatasetCache::load with 1, 2 and all hardware
// threads, beside a single-threaded loop of the toolkit's own loadFile over the same files (the floor).
//
//   ct500:  500 CT slices of 512 x 512, 16-bit (about 250 MB)
//   ct2000: 2000 CT slices of 256 x 256, 16-bit (about 250 MB)
//
// The folders are written into a temporary folder when the program starts and removed at the end. "Hot"
// runs read from the page cache; "cold" runs first push every file out of it (fsync, then
// posix_fadvise(DONTNEED), which needs no privileges). After the timings, a child process loads ct500 once
// and reports its peak resident memory against the folder's bytes.
//
// Optional: VEXALUMA_BENCH_BIG_FOLDER=<GB> also builds that many GB of copies of a small CT file (with new
// instance UIDs from dcmodify -gin) and reports the peak memory of loading it.
#include "Dicom/DicomDatasetCache.h"

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Vexaluma;
namespace fs = std::filesystem;

struct Folder
{
	std::string path;
	std::vector<std::string> files;
	std::uint64_t bytes = 0;
};

Folder makeCtFolder(std::string const& path, int slices, int side)
{
	fs::create_directories(path);
	Folder folder{path, {}, 0};
	char study[100], series[100], frame[100];
	dcmGenerateUniqueIdentifier(study, SITE_STUDY_UID_ROOT);
	dcmGenerateUniqueIdentifier(series, SITE_SERIES_UID_ROOT);
	dcmGenerateUniqueIdentifier(frame, SITE_INSTANCE_UID_ROOT);
	std::vector<Uint16> pixels(std::size_t(side) * side);
	for (int i = 0; i < slices; ++i)
	{
		DcmFileFormat file;
		DcmDataset* d = file.getDataset();
		char uid[100];
		d->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		d->putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
		d->putAndInsertString(DCM_StudyInstanceUID, study);
		d->putAndInsertString(DCM_SeriesInstanceUID, series);
		d->putAndInsertString(DCM_FrameOfReferenceUID, frame);
		d->putAndInsertString(DCM_PatientName, "Bench^Folder");
		d->putAndInsertString(DCM_PatientID, "BENCH-1");
		d->putAndInsertString(DCM_Modality, "CT");
		d->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
		d->putAndInsertString(DCM_InstanceNumber, std::to_string(i + 1).c_str());
		d->putAndInsertString(DCM_ImagePositionPatient, ("-125\\-125\\" + std::to_string(i * 0.5)).c_str());
		d->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
		d->putAndInsertString(DCM_PixelSpacing, "0.488\\0.488");
		d->putAndInsertString(DCM_SliceThickness, "0.5");
		d->putAndInsertString(DCM_RescaleIntercept, "-1024");
		d->putAndInsertString(DCM_RescaleSlope, "1");
		d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
		d->putAndInsertUint16(DCM_Rows, Uint16(side));
		d->putAndInsertUint16(DCM_Columns, Uint16(side));
		d->putAndInsertUint16(DCM_BitsAllocated, 16);
		d->putAndInsertUint16(DCM_BitsStored, 12);
		d->putAndInsertUint16(DCM_HighBit, 11);
		d->putAndInsertUint16(DCM_PixelRepresentation, 0);
		for (std::size_t k = 0; k < pixels.size(); ++k)
			pixels[k] = Uint16((k * 7 + std::size_t(i) * 13) & 0x0fff);
		d->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
		std::string const name = path + "/IM" + std::to_string(i + 1);
		if (file.saveFile(name.c_str(), EXS_LittleEndianExplicit).bad())
			std::abort();
		folder.files.push_back(name);
		folder.bytes += fs::file_size(name);
	}
	return folder;
}

// Pushes the folder's files out of the page cache.
void evict(Folder const& folder)
{
	for (auto const& file : folder.files)
	{
		int const fd = ::open(file.c_str(), O_RDONLY);
		if (fd < 0)
			continue;
		::fdatasync(fd);
		::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		::close(fd);
	}
}

void warm(Folder const& folder)
{
	for (auto const& file : folder.files)
	{
		std::FILE* f = std::fopen(file.c_str(), "rb");
		if (!f)
			continue;
		static char buffer[1 << 16];
		while (std::fread(buffer, 1, sizeof buffer, f) == sizeof buffer)
		{}
		std::fclose(f);
	}
}

void report(benchmark::State& state, Folder const& folder)
{
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(folder.bytes));
	state.counters["files/s"] =
		benchmark::Counter(double(state.iterations()) * double(folder.files.size()), benchmark::Counter::kIsRate);
}

// The floor: one thread, the toolkit's loadFile as the cache calls it (values over 4096 bytes stay in the
// file), the same with every value read, and the same keeping every dataset until the folder is done (as a
// load does: its memory is new for every file then, instead of being reused by the next one).
void toolkitLoop(benchmark::State& state, Folder const* folder, bool loadAll, bool keep, bool cold)
{
	for (auto _ : state)
	{
		if (cold)
		{
			state.PauseTiming();
			evict(*folder);
			state.ResumeTiming();
		}
		std::vector<std::unique_ptr<DcmDataset>> kept;
		for (auto const& file : folder->files)
		{
			DcmFileFormat format;
			if (format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect).bad())
				state.SkipWithError("load failed");
			if (loadAll)
				format.loadAllDataIntoMemory();
			benchmark::DoNotOptimize(format.getDataset());
			if (keep)
				kept.emplace_back(format.getAndRemoveDataset());
		}
	}
	report(state, *folder);
}

void cacheLoad(benchmark::State& state, Folder const* folder, int threads, bool cold)
{
	for (auto _ : state)
	{
		if (cold)
		{
			state.PauseTiming();
			evict(*folder);
			state.ResumeTiming();
		}
		Dicom::DatasetCache cache(0); // nothing kept: every run parses every file
		cache.setParseThreads(threads);
		auto const datasets = cache.load(Filesystem::Url::fromLocalFile(folder->path));
		if (datasets.size() != folder->files.size())
			state.SkipWithError("files missing");
	}
	report(state, *folder);
}

long residentKB()
{
	long pages = 0, resident = 0;
	if (std::FILE* f = std::fopen("/proc/self/statm", "r"))
	{
		if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		std::fclose(f);
	}
	return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Loads the folder in a child process and prints its peak resident memory against the folder's bytes.
void peakMemory(Folder const& folder, char const* label, std::uint64_t boundInFlight)
{
	int pipeFd[2];
	if (::pipe(pipeFd) != 0)
		return;
	pid_t const child = ::fork();
	if (child == 0)
	{
		::close(pipeFd[0]);
		long const before = residentKB();
		Dicom::DatasetCache cache(2048);
		cache.setMaxBytesInFlight(boundInFlight);
		auto const datasets = cache.load(Filesystem::Url::fromLocalFile(folder.path));
		rusage usage{};
		::getrusage(RUSAGE_SELF, &usage);
		long const values[3] = {before, usage.ru_maxrss, long(datasets.size())};
		if (::write(pipeFd[1], values, sizeof values) != sizeof values)
			::_exit(1);
		::_exit(0);
	}
	::close(pipeFd[1]);
	long values[3] = {0, 0, 0};
	bool const ok = ::read(pipeFd[0], values, sizeof values) == sizeof values;
	::close(pipeFd[0]);
	int status = 0;
	::waitpid(child, &status, 0);
	if (!ok)
		return;
	double const fileMB = double(folder.bytes) / 1048576.0;
	double const grownMB = double(values[1] - values[0]) / 1024.0;
	std::printf("%s: %ld datasets, files %.1f MB; peak RSS %.1f MB (%.1f MB above the process before loading); "
				"peak/file bytes %.2f, growth/file bytes %.2f; in-flight bound %.0f MB\n",
		label, values[2], fileMB, double(values[1]) / 1024.0, grownMB, double(values[1]) / 1024.0 / fileMB,
		grownMB / fileMB, double(boundInFlight) / 1048576.0);
}

Folder makeBigFolder(std::string const& path, double gigabytes, std::string const& source)
{
	fs::create_directories(path);
	Folder folder{path, {}, 0};
	std::uint64_t const size = fs::file_size(source);
	std::uint64_t const count = std::uint64_t(gigabytes * 1073741824.0 / double(size));
	for (std::uint64_t i = 0; i < count; ++i)
	{
		std::string const name = path + "/ct" + std::to_string(i + 1);
		fs::copy_file(source, name);
		folder.files.push_back(name);
		folder.bytes += size;
	}
	// New instance UIDs, so that the copies are distinct instances.
	std::string const command = "cd '" + path + "' && find . -type f -print0 | xargs -0 -n 2000 dcmodify -q -nb -gin";
	if (std::system(command.c_str()) != 0)
		std::fprintf(stderr, "dcmodify failed\n");
	return folder;
}

} // namespace

int main(int argc, char** argv)
{
	char scratchModel[] = "/tmp/vexaluma-bench-cache-XXXXXX";
	char* scratch = ::mkdtemp(scratchModel);
	if (!scratch)
		return 1;
	std::string const root = scratch;
	// A settings store of its own: no pseudonymisation, whatever the user's settings say.
	GlobalSettings::setStorageFile(root + "/settings.json");

	Folder const ct500 = makeCtFolder(root + "/ct500", 500, 512);
	Folder const ct2000 = makeCtFolder(root + "/ct2000", 2000, 256);
	int const all = int(std::thread::hardware_concurrency());

	for (auto const* folder : {&ct500, &ct2000})
	{
		std::string const name = folder == &ct500 ? "ct500" : "ct2000";
		benchmark::RegisterBenchmark(
			(name + "/hot/toolkit_loadFile_1thread").c_str(), toolkitLoop, folder, false, false, false)
			->UseRealTime()
			->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(
			(name + "/hot/toolkit_loadFile_loadAll_1thread").c_str(), toolkitLoop, folder, true, false, false)
			->UseRealTime()
			->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(
			(name + "/hot/toolkit_loadFile_loadAll_keep_1thread").c_str(), toolkitLoop, folder, true, true, false)
			->UseRealTime()
			->Unit(benchmark::kMillisecond);
		for (int threads : {1, 2, all})
			benchmark::RegisterBenchmark((name + "/hot/cache_load_threads:" + std::to_string(threads)).c_str(),
				cacheLoad, folder, threads, false)
				->UseRealTime()
				->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark((name + "/hot/cache_load_default_threads").c_str(), cacheLoad, folder, 0, false)
			->UseRealTime()
			->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(
			(name + "/cold/toolkit_loadFile_loadAll_keep_1thread").c_str(), toolkitLoop, folder, true, true, true)
			->UseRealTime()
			->Unit(benchmark::kMillisecond)
			->Iterations(2);
		benchmark::RegisterBenchmark((name + "/cold/cache_load_default_threads").c_str(), cacheLoad, folder, 0, true)
			->UseRealTime()
			->Unit(benchmark::kMillisecond)
			->Iterations(2);
	}

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	warm(ct500);
	peakMemory(ct500, "ct500", 256ull << 20);

	if (char const* big = std::getenv("VEXALUMA_BENCH_BIG_FOLDER"))
	{
		std::string const source =
			std::string(std::getenv("VEXALUMA_TESTDATA") ? std::getenv("VEXALUMA_TESTDATA") : "build/testdata") +
			"/pydicom/test_files/CT_small.dcm";
		Folder const folder = makeBigFolder(root + "/big", std::atof(big), source);
		peakMemory(folder, "copies of CT_small", 256ull << 20);
	}

	std::error_code ignored;
	fs::remove_all(root, ignored);
	return 0;
}
