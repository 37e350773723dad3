// WADO-RS retrieval of one series: the DICOMweb client against curl writing the same multipart answer into a
// file, in one run. The server and the series come from the environment (bench/dicomweb_retrieval.sh sets them
// up with Orthanc on loopback): VEXALUMA_BENCH_DICOMWEB_URL (the base, ".../dicom-web") and
// VEXALUMA_BENCH_DICOMWEB_PATH ("/studies/<uid>/series/<uid>").
#include "Dicom/WebClient.h"
#include "Dicom/WebClient_Http.h"
#include "Dicom/WebClient_Multipart.h"

#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

std::string env(char const* name)
{
	char const* value = std::getenv(name);
	return value ? value : "";
}

/// A value in KiB from /proc/self/status ("VmRSS", "VmHWM"); 0 when it cannot be read.
long statusKiB(std::string const& key)
{
	std::ifstream in("/proc/self/status");
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, key.size() + 1, key + ":") == 0)
			return std::atol(line.c_str() + key.size() + 1);
	return 0;
}

/// CPU time (user and system) in ms of this process with all its threads, or of its waited-for children.
double cpuMs(int who)
{
	rusage usage{};
	getrusage(who, &usage);
	auto const ms = [](timeval const& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
	return ms(usage.ru_utime) + ms(usage.ru_stime);
}

/// Starts a new peak: the kernel forgets the process's highest resident size so far.
void resetPeakResident()
{
	std::ofstream("/proc/self/clear_refs") << "5";
}

/// What every process that loads DICOM pays once, before its first retrieval: the toolkit's data dictionary
/// and libcurl's global state. Done before the clock runs, so that the first measured retrieval is not
/// charged with it.
void warmUp()
{
	dcmDataDict.rdlock();
	dcmDataDict.rdunlock();
	Vexaluma::Dicom::Http::Request request;
	request.url = env("VEXALUMA_BENCH_DICOMWEB_URL") + "/studies?limit=1";
	Vexaluma::Dicom::Http::get(request);
}

void BM_WebClientRetrieval(benchmark::State& state)
{
	std::string const url = env("VEXALUMA_BENCH_DICOMWEB_URL");
	std::string const path = env("VEXALUMA_BENCH_DICOMWEB_PATH");
	if (url.empty() || path.empty())
	{
		state.SkipWithError("VEXALUMA_BENCH_DICOMWEB_URL and VEXALUMA_BENCH_DICOMWEB_PATH are not set");
		return;
	}
	warmUp();
	Vexaluma::Dicom::WebClient const client{Vexaluma::Filesystem::Url(url)};
	std::size_t instances = 0;
	long peakGrowthKiB = 0;
	long peakKiB = 0;
	double cpu = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		long const before = statusKiB("VmRSS");
		resetPeakResident();
		double const cpuBefore = cpuMs(RUSAGE_SELF);
		state.ResumeTiming();
		auto result = client.downloadInstances(path);
		state.PauseTiming();
		cpu += cpuMs(RUSAGE_SELF) - cpuBefore;
		if (!result.hasValue())
		{
			state.SkipWithError(result.error().message().c_str());
			return;
		}
		instances = result.value().size();
		// The datasets are still held: the peak is the most one retrieval needed, its result included.
		long const peak = statusKiB("VmHWM");
		peakKiB = std::max(peakKiB, peak);
		peakGrowthKiB = std::max(peakGrowthKiB, peak - before);
		// Dropping the result is the caller's business, not the retrieval's.
		benchmark::DoNotOptimize(result);
		result = std::vector<std::shared_ptr<DcmDataset>>();
		state.ResumeTiming();
	}
	state.counters["instances"] = static_cast<double>(instances);
	state.counters["peak_growth_MiB"] = static_cast<double>(peakGrowthKiB) / 1024.0;
	state.counters["peak_rss_MiB"] = static_cast<double>(peakKiB) / 1024.0;
	// All threads of the retrieval, the readers of the parts included.
	state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WebClientRetrieval)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The transfer alone through the client's HTTP layer, the body dropped as it arrives.
void BM_TransferOnly(benchmark::State& state)
{
	struct Drop : Vexaluma::Dicom::Http::BodyConsumer
	{
		bool consume(std::string_view) override { return true; }
	} drop;
	Vexaluma::Dicom::Http::Request request;
	request.url = env("VEXALUMA_BENCH_DICOMWEB_URL") + env("VEXALUMA_BENCH_DICOMWEB_PATH");
	request.headers["Accept"] = "multipart/related; type=\"application/dicom\"; transfer-syntax=*";
	request.bodyConsumer = [&](long, Vexaluma::Dicom::Http::Header const&) { return &drop; };
	for (auto _ : state)
	{
		auto const response = Vexaluma::Dicom::Http::get(request);
		if (response.status_code != 200)
		{
			state.SkipWithError("transfer failed");
			return;
		}
	}
}
BENCHMARK(BM_TransferOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlToFile(benchmark::State& state)
{
	std::string const url = env("VEXALUMA_BENCH_DICOMWEB_URL") + env("VEXALUMA_BENCH_DICOMWEB_PATH");
	std::string const out = env("VEXALUMA_BENCH_DICOMWEB_OUT").empty() ? "/tmp/dicomweb_bench.multipart"
																	   : env("VEXALUMA_BENCH_DICOMWEB_OUT");
	std::string const command = "curl -sf -o '" + out +
		"' -H 'Accept: multipart/related; type=\"application/dicom\"; transfer-syntax=*' '" + url + "'";
	double const cpuBefore = cpuMs(RUSAGE_CHILDREN);
	for (auto _ : state)
	{
		if (std::system(command.c_str()) != 0)
		{
			state.SkipWithError("curl failed");
			return;
		}
	}
	// curl's own CPU time (and that of the shell that starts it).
	state.counters["process_cpu_ms"] = (cpuMs(RUSAGE_CHILDREN) - cpuBefore) / static_cast<double>(state.iterations());
	struct stat st
	{};
	if (stat(out.c_str(), &st) == 0)
		state.counters["answer_MiB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The client's share of the retrieval: reading the answer that curl saved, in the pieces the network gives.
void BM_MultipartReading(benchmark::State& state)
{
	std::string const out = env("VEXALUMA_BENCH_DICOMWEB_OUT").empty() ? "/tmp/dicomweb_bench.multipart"
																	   : env("VEXALUMA_BENCH_DICOMWEB_OUT");
	std::ifstream in(out, std::ios::binary);
	std::string const body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	auto const start = body.find("--");
	auto const lineEnd = body.find("\r\n", start);
	if (body.empty() || start == std::string::npos || lineEnd == std::string::npos)
	{
		state.SkipWithError("no saved answer (BM_CurlToFile runs first)");
		return;
	}
	std::string const boundary = body.substr(start + 2, lineEnd - start - 2);
	int const threads = static_cast<int>(state.range(0));
	std::unique_ptr<Vexaluma::Threading::ThreadPool> pool;
	if (threads > 0)
		pool = std::make_unique<Vexaluma::Threading::ThreadPool>(threads);
	for (auto _ : state)
	{
		Vexaluma::Dicom::MultipartDicomReader reader(boundary, std::size_t(1) << 30, pool.get());
		for (std::size_t at = 0; at < body.size(); at += 16384)
			reader.consume(std::string_view(body).substr(at, 16384));
		if (!reader.finish())
		{
			state.SkipWithError(reader.error().c_str());
			return;
		}
		benchmark::DoNotOptimize(reader.takeDatasets());
	}
	if (threads == 8)
		std::remove(out.c_str());
}
// On the caller's thread (0) and on pools of 2, 4 and 8 threads.
BENCHMARK(BM_MultipartReading)
	->Arg(0)
	->Arg(2)
	->Arg(4)
	->Arg(8)
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->Iterations(5);

} // namespace

BENCHMARK_MAIN();
