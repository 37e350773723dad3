// Export and save of a CT volume (512 x 512 x 500 signed 16-bit slices, one dataset per slice), beside the
// reference points on the same data in the same run:
//
//   export:            image set into 500 datasets
//   save/raw:          the datasets written uncompressed (explicit little endian)
//   copy:              `cp -r` of the folder just written (the disk's time for the same bytes)
//   save/jpegls:       the datasets compressed to JPEG-LS lossless and written, with a progress object (the
//                      compression on a worker thread) and without one (on the calling thread)
//   dcmcjpls:          the toolkit's command-line JPEG-LS compressor over the uncompressed files, one process
//                      per file, serially and with one process per core (xargs -P)
//   host/...:          the whole road through the host over the folder save/raw wrote: loading it alone, then
//                      loading and saving it slice by slice uncompressed and as JPEG-LS (the save is the
//                      difference); the host is looked for beside the bench's build folder, or in VEXALUMA_HOST
//   plastimatch:       `plastimatch convert --output-dicom` of the same folder (reading and writing)
//   road/<road>:       each road of the host (load; load and folder save in every code; load and one-file save in
//                      every code; the loads of a JPEG-LS folder and of one file uncompressed, JPEG-LS and JPEG
//                      2000 as this host saves them) beside the same road of other builds' hosts
//                      (VEXALUMA_BASE_HOST, several separated by ':', e.g. older commits'), and `cp -r` + `sync` of
//                      the source folder: medians of VEXALUMA_BENCH_PAIRS (3) alternating runs, each measured by
//                      GNU time (counters wall, cpu and peakMB, each base's, and their ratios wallX, cpuX and
//                      peakX, with the base's number from the second on; xPixels is the peak over the pixel bytes)
//   phases/...:        where the time of one folder save goes (uncompressed, code 1, and JPEG-LS, code 6), each
//                      phase measured on its own in this run (medians of VEXALUMA_BENCH_PAIRS runs; counters wall
//                      and cpu, all threads, and their ratios to `cp -r` + `sync`, xCopySyncWall and xCopySyncCpu):
//                        load            the source folder read by the IO algorithm (the host's load road)
//                        code-N/export   the loaded set into datasets
//                        code-N/encode   the save's conversion of every dataset, on as many workers as the save
//                        code-N/write    the files written without the cost of their fsyncs: the datasets saved
//                                        onto a memory file system (/dev/shm), less their conversion
//                        code-N/commit   the fsyncs of the files and their folders and the renames: the same
//                                        save onto the disk of the scratch folder, less the one onto /dev/shm
//                        code-N/other    what write mode costs beyond its export and that save measured alone
//                        code-N/write-mode  the loaded set saved onto the disk by write mode of the IO algorithm
//                        code-N/road     load and write mode in this process
//                        code-N/host     the same road through the host program (as road/folder/code-N)
//                        code-N/process  what the host costs beyond the road in this process (starting, loading
//                                        the plug-ins, giving the memory back at the end)
//                        copy            `cp -r` of the source folder alone (a `sync` before, untimed)
//                        copy+sync       `cp -r` and `sync`, as road/copy+sync
//                      The scratch folder (TMPDIR) must be on a disk, not itself a memory file system.
//   peak/<syntax>:     export and save in each transfer syntax (workers as with a progress object): the most
//                      memory the process held above what it held before, plus the image the save starts from
//                      (counters peakMB and xPixels, the peak over the volume's pixel bytes)
//
// VEXALUMA_BENCH_SLICES changes the slice count (for a quick run).
#include "BenchTools.h"
#include "CtPhantom.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOAlgorithm.h"

#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/oflog/oflog.h>

#include <benchmark/benchmark.h>

#include <linux/magic.h>
#include <malloc.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

constexpr int side = 512;

int sliceCount()
{
	char const* text = std::getenv("VEXALUMA_BENCH_SLICES");
	int const value = text ? std::atoi(text) : 0;
	return value > 0 ? value : 500;
}

struct Shared
{
	// The toolkit's encoders note their settings at the info level: keep the output to the results.
	bool quiet = (OFLog::configure(OFLogger::WARN_LOG_LEVEL), true);
	std::unique_ptr<SharedImageSet> set = Bench::ctPhantom(side, sliceCount());
	std::string root = [] {
		std::string pattern = (std::filesystem::temp_directory_path() / "vxbench-export-XXXXXX").string();
		char* made = ::mkdtemp(pattern.data());
		return std::string(made ? made : "");
	}();
	// A folder on a memory file system, where fsyncs cost nothing; empty when /dev/shm is none.
	std::string memoryRoot = [] {
		struct statfs system
		{};
		std::string pattern = "/dev/shm/vxbench-export-XXXXXX";
		if (::statfs("/dev/shm", &system) != 0 || system.f_type != TMPFS_MAGIC || !::mkdtemp(pattern.data()))
			return std::string();
		return pattern;
	}();
	~Shared()
	{
		std::filesystem::remove_all(root);
		if (!memoryRoot.empty())
			std::filesystem::remove_all(memoryRoot);
	}
	std::int64_t bytes() const { return std::int64_t(set->get(0)->descriptor().byteSize()); }
};

Shared& shared()
{
	static Shared instance;
	return instance;
}

std::vector<std::unique_ptr<DcmDataset>> exportVolume()
{
	ErrorRecorder recorder;
	return exportToDataset(*shared().set, recorder, ExportFileType::Folder);
}

std::vector<DcmDataset*> pointers(std::vector<std::unique_ptr<DcmDataset>> const& datasets)
{
	std::vector<DcmDataset*> result;
	for (auto const& dataset : datasets)
		result.push_back(dataset.get());
	return result;
}

void save(benchmark::State& state, Compression compression, bool withProgress, std::string const& folder)
{
	for (auto _ : state)
	{
		state.PauseTiming();
		std::filesystem::remove_all(folder);
		auto datasets = exportVolume();
		Progress progress;
		ErrorRecorder recorder;
		state.ResumeTiming();
		bool const ok = saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(folder), recorder, compression,
			90, "", withProgress ? &progress : nullptr);
		if (!ok)
			state.SkipWithError("saving failed");
		state.PauseTiming();
		datasets.clear();
		state.ResumeTiming();
	}
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

// A size in bytes from /proc/self/status: "VmRSS:" (resident now) or "VmHWM:" (the most resident since the last
// reset of the peak).
std::int64_t residentBytes(std::string const& field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.rfind(field, 0) == 0)
			return std::int64_t(std::atoll(line.c_str() + field.size())) * 1024;
	return 0;
}

void savePeak(benchmark::State& state, Compression compression, std::string const& name)
{
	std::string const folder = shared().root + "/peak-" + name;
	std::int64_t peak = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		std::filesystem::remove_all(folder);
		// Memory freed before is given back, so that this save's own use shows in the peak.
		::malloc_trim(0);
		std::int64_t const before = residentBytes("VmRSS:");
		std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from what is resident now
		state.ResumeTiming();
		auto datasets = exportVolume();
		Progress progress;
		ErrorRecorder recorder;
		std::string failure = "saving failed";
		recorder.registerErrorHandler([&failure](Error const& error) {
			if (error.type == Error::Failure)
				failure = error.message;
		});
		bool const saved = saveDatasets(
			pointers(datasets), Filesystem::Url::fromLocalFile(folder), recorder, compression, 90, "", &progress);
		state.PauseTiming();
		// The image that the save starts from counts: it is held all along.
		peak = std::max(peak, residentBytes("VmHWM:") - before + shared().bytes());
		datasets.clear();
		std::filesystem::remove_all(folder);
		if (!saved)
		{
			state.SkipWithError(failure.c_str());
			break;
		}
		state.ResumeTiming();
	}
	state.counters["peakMB"] = double(peak) / 1e6;
	state.counters["xPixels"] = double(peak) / double(shared().bytes());
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

void BM_Export(benchmark::State& state)
{
	shared(); // the volume is made before the clock runs
	for (auto _ : state)
	{
		auto datasets = exportVolume();
		benchmark::DoNotOptimize(datasets.data());
		state.PauseTiming();
		datasets.clear();
		state.ResumeTiming();
	}
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

void BM_SaveRaw(benchmark::State& state)
{
	save(state, Compression::LittleEndianExplicit, true, shared().root + "/raw");
}

void BM_CopyRawFolder(benchmark::State& state)
{
	std::string const copy = shared().root + "/copy";
	for (auto _ : state)
	{
		state.PauseTiming();
		std::filesystem::remove_all(copy);
		state.ResumeTiming();
		if (std::system(("cp -r '" + shared().root + "/raw' '" + copy + "'").c_str()) != 0)
			state.SkipWithError("cp failed (run save/raw first)");
	}
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

void BM_SaveJpegLsParallel(benchmark::State& state)
{
	save(state, Compression::JpegLsLossless, true, shared().root + "/jls");
}

void BM_SaveJpegLsSerial(benchmark::State& state)
{
	save(state, Compression::JpegLsLossless, false, shared().root + "/jls-serial");
}

void runDcmcjpls(benchmark::State& state, unsigned processes)
{
	std::string const out = shared().root + "/dcmcjpls";
	for (auto _ : state)
	{
		state.PauseTiming();
		std::filesystem::remove_all(out);
		std::filesystem::create_directories(out);
		state.ResumeTiming();
		std::string const command = "cd '" + shared().root + "/raw' && ls | xargs -P " + std::to_string(processes) +
			" -I{} dcmcjpls --encode-lossless {} '" + out + "/{}'";
		if (std::system(command.c_str()) != 0)
			state.SkipWithError("dcmcjpls failed (run save/raw first)");
	}
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

void BM_DcmcjplsSerial(benchmark::State& state)
{
	runDcmcjpls(state, 1);
}

void BM_DcmcjplsPerCore(benchmark::State& state)
{
	runDcmcjpls(state, std::max(1u, std::thread::hardware_concurrency()));
}

// The host of this build tree: <build>/Host/vexaluma-host beside <build>/bench/<this program>.
std::string hostProgram()
{
	if (char const* host = std::getenv("VEXALUMA_HOST"))
		return host;
	std::error_code error;
	std::filesystem::path const self = std::filesystem::read_symlink("/proc/self/exe", error);
	return error ? std::string() : (self.parent_path().parent_path() / "Host" / "vexaluma-host").string();
}

void runCommand(benchmark::State& state, std::string const& command, std::string const& output)
{
	for (auto _ : state)
	{
		state.PauseTiming();
		if (!output.empty())
			std::filesystem::remove_all(output);
		state.ResumeTiming();
		if (std::system((command + " > /dev/null 2>&1").c_str()) != 0)
			state.SkipWithError(("failed (run save/raw first): " + command).c_str());
	}
	state.SetBytesProcessed(state.iterations() * shared().bytes());
}

void runHost(benchmark::State& state, std::string const& saveOptions)
{
	std::string const host = hostProgram();
	if (host.empty() || !std::filesystem::exists(host))
	{
		state.SkipWithError("no host program (set VEXALUMA_HOST)");
		return;
	}
	std::string const output = shared().root + "/host";
	std::string command = "'" + host + "' --load '" + shared().root + "/raw'";
	if (!saveOptions.empty())
		command += " --save '" + output + "' " + saveOptions;
	runCommand(state, command, saveOptions.empty() ? std::string() : output);
}

void BM_HostLoad(benchmark::State& state)
{
	runHost(state, "");
}

void BM_HostLoadSave(benchmark::State& state)
{
	runHost(state, "--save-folder");
}

void BM_HostLoadSaveJpegLs(benchmark::State& state)
{
	runHost(state, "--save-folder --set compression=6");
}

void BM_Plastimatch(benchmark::State& state)
{
	std::string const output = shared().root + "/plastimatch";
	runCommand(
		state, "plastimatch convert --input '" + shared().root + "/raw' --output-dicom '" + output + "'", output);
}

// The folder the roads load: the volume written uncompressed, once.
std::string const& roadSource()
{
	static std::string const folder = [] {
		std::string const path = shared().root + "/road-source";
		auto datasets = exportVolume();
		ErrorRecorder recorder;
		if (!saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(path), recorder,
				Compression::LittleEndianExplicit, 90, "", nullptr))
			return std::string();
		return path;
	}();
	return folder;
}

int pairCount()
{
	char const* text = std::getenv("VEXALUMA_BENCH_PAIRS");
	int const value = text ? std::atoi(text) : 0;
	return value > 0 ? value : 3;
}

Bench::ProcessCost median(std::vector<Bench::ProcessCost> runs)
{
	Bench::ProcessCost cost;
	auto const middle = [&](auto field) {
		std::vector<double> values;
		for (auto const& run : runs)
			values.push_back(run.*field);
		std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
		return values[values.size() / 2];
	};
	cost.wallSeconds = middle(&Bench::ProcessCost::wallSeconds);
	cost.processorSeconds = middle(&Bench::ProcessCost::processorSeconds);
	cost.peakBytes = middle(&Bench::ProcessCost::peakBytes);
	return cost;
}

// One road of the host program `host` over `source` (the road source by default): `save` empty for the load
// alone, else the save's target name and its options.
std::vector<std::string> roadCommand(
	std::string const& host, std::string const& save, std::vector<std::string> options, std::string source = {})
{
	std::vector<std::string> args = {host, "--load", source.empty() ? roadSource() : source};
	if (save.empty())
		return args;
	std::string const target = shared().root + "/road-out/" + save;
	std::filesystem::remove_all(target);
	std::filesystem::create_directories(shared().root + "/road-out");
	args.push_back("--save");
	args.push_back(target);
	args.insert(args.end(), options.begin(), options.end());
	return args;
}

// The hosts of other builds that the roads run beside: VEXALUMA_BASE_HOST, several separated by ':'.
std::vector<std::string> baseHosts()
{
	std::vector<std::string> hosts;
	char const* text = std::getenv("VEXALUMA_BASE_HOST");
	std::string const list = text ? text : "";
	for (std::size_t begin = 0; begin <= list.size();)
	{
		std::size_t const end = std::min(list.find(':', begin), list.size());
		if (end > begin)
			hosts.push_back(list.substr(begin, end - begin));
		begin = end + 1;
	}
	return hosts;
}

// What this host's save in `options` wrote (once, as the source of the loads of that form): `name` under the
// scratch folder, empty when the save failed.
std::string const& savedForm(std::string const& name, std::vector<std::string> const& options)
{
	static std::map<std::string, std::string> forms;
	auto const found = forms.find(name);
	if (found != forms.end())
		return found->second;
	std::string path;
	try
	{
		std::vector<std::string> args = roadCommand(hostProgram(), name, options);
		Bench::runMeasured(args, shared().root);
		path = shared().root + "/load-source-" + name;
		std::filesystem::remove_all(path);
		std::filesystem::rename(shared().root + "/road-out/" + name, path);
	}
	catch (std::exception const&)
	{
		path.clear();
	}
	return forms[name] = path;
}

// A road of this host beside the same road of every base (counters of the first base: baseWall, baseCpu,
// basePeakMB, wallX, cpuX, peakX; of the n-th after it the same names with n appended), each measured in
// alternating runs: this host, then every base in turn.
void runRoad(benchmark::State& state, std::string const& save, std::vector<std::string> const& options,
	std::function<std::string()> const& source = {})
{
	std::string const host = hostProgram();
	std::vector<std::string> const bases = baseHosts();
	std::string const from = source ? source() : roadSource();
	if (host.empty() || !std::filesystem::exists(host) || roadSource().empty() || from.empty())
	{
		state.SkipWithError("no host program (set VEXALUMA_HOST) or no source folder");
		return;
	}
	std::vector<Bench::ProcessCost> ours;
	std::vector<std::vector<Bench::ProcessCost>> theirs(bases.size());
	for (auto _ : state)
		for (int pair = 0; pair < pairCount(); ++pair)
			try
			{
				ours.push_back(Bench::runMeasured(roadCommand(host, save, options, from), shared().root));
				for (std::size_t b = 0; b < bases.size(); ++b)
					theirs[b].push_back(Bench::runMeasured(roadCommand(bases[b], save, options, from), shared().root));
			}
			catch (std::exception const& e)
			{
				state.SkipWithError(e.what());
				return;
			}
	std::filesystem::remove_all(shared().root + "/road-out");
	Bench::ProcessCost const mine = median(ours);
	state.counters["wall"] = mine.wallSeconds;
	state.counters["cpu"] = mine.processorSeconds;
	state.counters["peakMB"] = mine.peakBytes / double(1 << 20);
	state.counters["xPixels"] = mine.peakBytes / double(shared().bytes());
	for (std::size_t b = 0; b < bases.size(); ++b)
	{
		std::string const n = b == 0 ? std::string() : std::to_string(b + 1);
		Bench::ProcessCost const other = median(theirs[b]);
		state.counters["base" + n + "Wall"] = other.wallSeconds;
		state.counters["base" + n + "Cpu"] = other.processorSeconds;
		state.counters["base" + n + "PeakMB"] = other.peakBytes / double(1 << 20);
		state.counters["wallX" + n] = mine.wallSeconds / other.wallSeconds;
		state.counters["cpuX" + n] = mine.processorSeconds / other.processorSeconds;
		state.counters["peakX" + n] = mine.peakBytes / other.peakBytes;
	}
}

// `cp -r` of the road source and a `sync`: what the disk takes for the same bytes, beside the saves.
void BM_RoadCopy(benchmark::State& state)
{
	if (roadSource().empty())
	{
		state.SkipWithError("no source folder");
		return;
	}
	std::vector<Bench::ProcessCost> runs;
	std::string const target = shared().root + "/road-copy";
	for (auto _ : state)
		for (int pair = 0; pair < pairCount(); ++pair)
		{
			std::filesystem::remove_all(target);
			runs.push_back(Bench::runMeasured(
				{"sh", "-c", "cp -r '" + roadSource() + "' '" + target + "' && sync"}, shared().root));
		}
	std::filesystem::remove_all(target);
	Bench::ProcessCost const cost = median(runs);
	state.counters["wall"] = cost.wallSeconds;
	state.counters["cpu"] = cost.processorSeconds;
	state.counters["peakMB"] = cost.peakBytes / double(1 << 20);
}

// Where the time of one folder save goes, phase by phase (see the top of the file).
struct SavePhases
{
	Bench::ProcessCost exportSets; ///< the loaded set into datasets
	Bench::ProcessCost encode; ///< the datasets converted, nothing written
	Bench::ProcessCost memorySave; ///< fresh datasets saved onto /dev/shm, where fsyncs cost nothing
	Bench::ProcessCost diskSave; ///< fresh datasets saved onto the disk
	Bench::ProcessCost writeMode; ///< the loaded set saved onto the disk by write mode, as the host does it
};

// The datasets of the volume converted by the save's own conversion, on as many workers as the save takes.
void encodeAll(std::vector<std::unique_ptr<DcmDataset>> const& datasets, Compression compression)
{
	Uint16 bitsAllocated = 16;
	datasets.front()->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	ExportDetail::TransferSyntaxChoice const choice =
		ExportDetail::chooseTransferSyntax(compression, 90, bitsAllocated, "DICOM");
	std::atomic<std::size_t> next{0};
	std::atomic<bool> failed{false};
	auto const work = [&] {
		// Whether to stop is asked before an index is taken; a taken index is always encoded.
		while (!failed)
		{
			std::size_t const i = next++;
			if (i >= datasets.size())
				break;
			if (encodeKeepingValues(*datasets[i], choice.transferSyntax, choice.parameter.get()).bad())
				failed = true;
		}
	};
	std::vector<std::thread> workers;
	std::size_t const count = std::min(datasets.size(), std::size_t(std::max(1, Platform::hardwareThreads())));
	for (std::size_t k = 0; k < count; ++k)
		workers.emplace_back(work);
	for (std::thread& worker : workers)
		worker.join();
	if (failed)
		throw std::runtime_error("encoding failed");
}

// The datasets saved into `folder` (timed, nothing dirty on the disks before). The save converts them itself: a
// dataset converted before is converted again where its samples are shared with the image, so the write alone is
// measured as the difference to the conversion.
Bench::ProcessCost timedSave(
	std::vector<std::unique_ptr<DcmDataset>> const& datasets, Compression compression, std::string const& folder)
{
	std::filesystem::remove_all(folder);
	::sync();
	Progress progress;
	ErrorRecorder recorder;
	Bench::Stopwatch const watch;
	bool const saved = saveDatasets(
		pointers(datasets), Filesystem::Url::fromLocalFile(folder), recorder, compression, 90, "", &progress);
	Bench::ProcessCost const cost = watch.elapsed();
	std::filesystem::remove_all(folder);
	if (!saved)
		throw std::runtime_error("saving into " + folder + " failed");
	return cost;
}

bool onMemoryFileSystem(std::string const& path)
{
	struct statfs system
	{};
	return ::statfs(path.c_str(), &system) == 0 && system.f_type == TMPFS_MAGIC;
}

// The source folder as the host loads it (read once, untimed), and the datasets write mode makes of it.
SharedImageSet& loadedSet()
{
	static OwningDataList const output = [] {
		DicomIOAlgorithmFolder reader(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
		reader.setLocation(roadSource());
		reader.compute();
		return reader.takeOutput();
	}();
	DataList const view = output.dataListView();
	for (Data* data : view.data())
	{
		if (auto* group = dynamic_cast<DataGroup*>(data))
			data = group->primary();
		if (auto* set = dynamic_cast<SharedImageSet*>(data))
			return *set;
	}
	throw std::runtime_error("the source folder gave no image set");
}

std::vector<std::unique_ptr<DcmDataset>> exportLoaded()
{
	ErrorRecorder recorder;
	return exportToDataset(loadedSet(), recorder, ExportFileType::Folder);
}

// The loaded set saved into `folder` by write mode of the IO algorithm (timed, nothing dirty on the disks before).
Bench::ProcessCost timedWriteMode(Compression compression, std::string const& folder)
{
	std::filesystem::remove_all(folder);
	DicomIOAlgorithmFolder writer(&loadedSet(), IoAlgorithm::Write);
	Properties config;
	config.setParam("compression", int(compression));
	writer.configure(&config);
	writer.setLocation(folder);
	Progress progress;
	writer.setProgress(&progress);
	::sync();
	Bench::Stopwatch const watch;
	writer.compute();
	Bench::ProcessCost const cost = watch.elapsed();
	writer.setProgress(nullptr);
	std::filesystem::remove_all(folder);
	if (writer.status() != 0)
		throw std::runtime_error("write mode failed on " + folder);
	return cost;
}

// The road through the host program: load and save in `compression`, medians of its runs.
Bench::ProcessCost hostRoad(Compression compression)
{
	std::string const host = hostProgram();
	if (host.empty() || !std::filesystem::exists(host))
		throw std::runtime_error("no host program (set VEXALUMA_HOST)");
	std::string const code = std::to_string(int(compression));
	std::vector<Bench::ProcessCost> runs;
	for (int run = 0; run < pairCount(); ++run)
	{
		std::vector<std::string> const command =
			roadCommand(host, "phases-host", {"--save-folder", "--set", "compression=" + code});
		::sync();
		runs.push_back(Bench::runMeasured(command, shared().root));
	}
	std::filesystem::remove_all(shared().root + "/road-out");
	return median(runs);
}

SavePhases const& savePhases(Compression compression)
{
	static std::map<Compression, SavePhases> measured;
	auto const found = measured.find(compression);
	if (found != measured.end())
		return found->second;
	if (shared().memoryRoot.empty())
		throw std::runtime_error("/dev/shm is no memory file system");
	if (onMemoryFileSystem(shared().root))
		throw std::runtime_error("the scratch folder is on a memory file system: set TMPDIR to a folder on disk");
	registerCodecs();
	loadedSet(); // loaded before any clock runs
	std::vector<Bench::ProcessCost> exports;
	std::vector<Bench::ProcessCost> encodes;
	std::vector<Bench::ProcessCost> memorySaves;
	std::vector<Bench::ProcessCost> diskSaves;
	std::vector<Bench::ProcessCost> writeModes;
	for (int run = 0; run < pairCount(); ++run)
	{
		{
			Bench::Stopwatch const watch;
			auto datasets = exportLoaded();
			exports.push_back(watch.elapsed());
		}
		{
			auto datasets = exportLoaded();
			Bench::Stopwatch const watch;
			encodeAll(datasets, compression);
			encodes.push_back(watch.elapsed());
		}
		memorySaves.push_back(timedSave(exportLoaded(), compression, shared().memoryRoot + "/phases"));
		diskSaves.push_back(timedSave(exportLoaded(), compression, shared().root + "/phases"));
		writeModes.push_back(timedWriteMode(compression, shared().root + "/phases"));
	}
	return measured[compression] = {
			   median(exports), median(encodes), median(memorySaves), median(diskSaves), median(writeModes)};
}

// The host's load road in this process: the source folder read by the IO algorithm for folders.
Bench::ProcessCost const& loadPhase()
{
	static Bench::ProcessCost const cost = [] {
		if (roadSource().empty())
			throw std::runtime_error("no source folder");
		std::vector<Bench::ProcessCost> runs;
		for (int run = 0; run < pairCount(); ++run)
		{
			DicomIOAlgorithmFolder reader(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
			reader.setLocation(roadSource());
			Progress progress;
			reader.setProgress(&progress);
			Bench::Stopwatch const watch;
			reader.compute();
			OwningDataList const output = reader.takeOutput();
			runs.push_back(watch.elapsed());
			reader.setProgress(nullptr);
			if (reader.status() != 0)
				throw std::runtime_error("loading the source folder failed");
		}
		return median(runs);
	}();
	return cost;
}

// `cp -r` of the source folder, and `sync` after it when `sync` is set; nothing dirty on the disks before.
Bench::ProcessCost copyPhase(bool sync)
{
	if (roadSource().empty())
		throw std::runtime_error("no source folder");
	std::string const target = shared().root + "/phases-copy";
	std::vector<Bench::ProcessCost> runs;
	for (int run = 0; run < pairCount(); ++run)
	{
		std::filesystem::remove_all(target);
		::sync();
		runs.push_back(Bench::runMeasured(
			{"sh", "-c", "cp -r '" + roadSource() + "' '" + target + "'" + (sync ? " && sync" : "")}, shared().root));
	}
	std::filesystem::remove_all(target);
	return median(runs);
}

Bench::ProcessCost const& copySyncPhase()
{
	static Bench::ProcessCost const cost = copyPhase(true);
	return cost;
}

Bench::ProcessCost difference(Bench::ProcessCost const& whole, Bench::ProcessCost const& part)
{
	Bench::ProcessCost cost;
	cost.wallSeconds = whole.wallSeconds - part.wallSeconds;
	cost.processorSeconds = whole.processorSeconds - part.processorSeconds;
	return cost;
}

Bench::ProcessCost sum(std::vector<Bench::ProcessCost> const& parts)
{
	Bench::ProcessCost cost;
	for (Bench::ProcessCost const& part : parts)
	{
		cost.wallSeconds += part.wallSeconds;
		cost.processorSeconds += part.processorSeconds;
	}
	return cost;
}

// One row of the breakdown: `phase` gives the cost of its phase (measuring it or the whole save on first use).
void reportPhase(benchmark::State& state, std::function<Bench::ProcessCost()> const& phase)
{
	Bench::ProcessCost cost;
	Bench::ProcessCost copySync;
	for (auto _ : state)
		try
		{
			cost = phase();
			copySync = copySyncPhase();
		}
		catch (std::exception const& e)
		{
			state.SkipWithError(e.what());
			return;
		}
	state.counters["wall"] = cost.wallSeconds;
	state.counters["cpu"] = cost.processorSeconds;
	state.counters["xCopySyncWall"] = cost.wallSeconds / copySync.wallSeconds;
	state.counters["xCopySyncCpu"] = cost.processorSeconds / copySync.processorSeconds;
}

} // namespace

BENCHMARK(BM_Export)->Name("export")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SaveRaw)->Name("save/raw")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CopyRawFolder)->Name("copy")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SaveJpegLsParallel)
	->Name("save/jpegls/progress")
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->Iterations(1);
BENCHMARK(BM_SaveJpegLsSerial)->Name("save/jpegls/serial")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DcmcjplsSerial)->Name("dcmcjpls/serial")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DcmcjplsPerCore)->Name("dcmcjpls/per-core")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostLoad)->Name("host/load")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostLoadSave)->Name("host/load+save")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HostLoadSaveJpegLs)
	->Name("host/load+save/jpegls")
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->Iterations(1);
BENCHMARK(BM_Plastimatch)->Name("plastimatch")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The host's roads beside the base's, and the copy.
bool const roadsRegistered = [] {
	struct Road
	{
		std::string name;
		std::string save;
		std::vector<std::string> options;
	};
	std::vector<Road> roads = {{"load", "", {}}};
	for (int code : {0, 1, 4, 5, 6, 7, 8, 9})
		roads.push_back({"folder/code-" + std::to_string(code), "folder-" + std::to_string(code),
			{"--save-folder", "--set", "compression=" + std::to_string(code)}});
	for (int code : {0, 1, 4, 5, 6, 7, 8, 9})
		roads.push_back({"file/code-" + std::to_string(code), "file-" + std::to_string(code) + ".dcm",
			{"--set", "compression=" + std::to_string(code)}});
	for (Road const& road : roads)
		benchmark::RegisterBenchmark(
			("road/" + road.name).c_str(), [road](benchmark::State& state) { runRoad(state, road.save, road.options); })
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Iterations(1);
	// The loads of what this host saves in other forms (the folder in every code is the load above in code 1):
	// a compressed folder, and one file (an enhanced object of every frame) uncompressed and compressed.
	struct Load
	{
		std::string name;
		std::string form;
		std::vector<std::string> options;
	};
	std::vector<Load> const loads = {
		{"load/folder/code-6", "folder-6", {"--save-folder", "--set", "compression=6"}},
		{"load/file/code-1", "file-1.dcm", {"--set", "compression=1"}},
		{"load/file/code-6", "file-6.dcm", {"--set", "compression=6"}},
		{"load/file/code-9", "file-9.dcm", {"--set", "compression=9"}},
	};
	for (Load const& load : loads)
		benchmark::RegisterBenchmark(("road/" + load.name).c_str(),
			[load](benchmark::State& state) {
				runRoad(state, "", {}, [&load] { return savedForm(load.form, load.options); });
			})
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Iterations(1);
	benchmark::RegisterBenchmark("road/copy+sync", BM_RoadCopy)
		->Unit(benchmark::kMillisecond)
		->UseRealTime()
		->Iterations(1);
	return true;
}();

// The phases of a folder save, beside the copy.
bool const phasesRegistered = [] {
	using Phase = std::function<Bench::ProcessCost()>;
	std::vector<std::pair<std::string, Phase>> rows = {{"load", [] { return loadPhase(); }}};
	for (Compression const code : {Compression::LittleEndianExplicit, Compression::JpegLsLossless})
	{
		std::string const name = "code-" + std::to_string(int(code)) + "/";
		auto const phases = [code] { return savePhases(code); };
		rows.push_back({name + "export", [phases] { return phases().exportSets; }});
		rows.push_back({name + "encode", [phases] { return phases().encode; }});
		rows.push_back({name + "write", [phases] { return difference(phases().memorySave, phases().encode); }});
		rows.push_back({name + "commit", [phases] { return difference(phases().diskSave, phases().memorySave); }});
		rows.push_back({name + "other", [phases] {
							return difference(phases().writeMode, sum({phases().exportSets, phases().diskSave}));
						}});
		rows.push_back({name + "write-mode", [phases] { return phases().writeMode; }});
		rows.push_back({name + "road", [phases] { return sum({loadPhase(), phases().writeMode}); }});
		// The host's road is measured once and shown twice: whole, and beyond the road in this process.
		auto const host = [code] {
			static std::map<Compression, Bench::ProcessCost> measured;
			auto const found = measured.find(code);
			return found != measured.end() ? found->second : (measured[code] = hostRoad(code));
		};
		rows.push_back({name + "host", host});
		rows.push_back({name + "process", [host, phases] {
							return difference(host(), sum({loadPhase(), phases().writeMode}));
						}});
	}
	rows.push_back({"copy", [] { return copyPhase(false); }});
	rows.push_back({"copy+sync", [] { return copySyncPhase(); }});
	for (auto const& [name, phase] : rows)
		benchmark::RegisterBenchmark(
			("phases/" + name).c_str(), [phase = phase](benchmark::State& state) { reportPhase(state, phase); })
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Iterations(1);
	return true;
}();

// One peak per transfer syntax, after the other benchmarks.
bool const peaksRegistered = [] {
	struct Syntax
	{
		char const* name;
		Compression code;
	};
	for (Syntax const syntax : {Syntax{"raw", Compression::LittleEndianExplicit},
			 Syntax{"deflated", Compression::DeflatedLittleEndianExplicit},
			 Syntax{"jpeg-lossless", Compression::JpegLossless}, Syntax{"jpeg", Compression::JpegLossy},
			 Syntax{"jpegls", Compression::JpegLsLossless}, Syntax{"jpegls-near", Compression::JpegLsNearLossless},
			 Syntax{"jpeg2000-lossless", Compression::Jpeg2000Lossless}, Syntax{"jpeg2000", Compression::Jpeg2000}})
		benchmark::RegisterBenchmark(("peak/" + std::string(syntax.name)).c_str(),
			[syntax](benchmark::State& state) { savePeak(state, syntax.code, syntax.name); })
			->Unit(benchmark::kMillisecond)
			->UseRealTime()
			->Iterations(1);
	return true;
}();

BENCHMARK_MAIN();
