// WADO-RS retrieval of one series: the DICOMweb client against curl writing the same multipart answer into a
// file, in one run. The server and the series come from the environment (bench/dicomweb_retrieval.sh sets them
// up with Orthanc on loopback): VEXALUMA_BENCH_DICOMWEB_URL (the base, ".../dicom-web") and
// VEXALUMA_BENCH_DICOMWEB_PATH ("/studies/<uid>/series/<uid>").
#include "Dicom/WebClient.h"
#include "Dicom/WebClient_Http.h"
#include "Dicom/WebClient_Multipart.h"

#include <VexalumaFramework/Threading/ThreadPool.h>

#include <benchmark/benchmark.h>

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

long peakResidentKiB()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// Measured before anything is retrieved: the growth of the peak over it is what one retrieval holds at most.
long const g_baselineKiB = peakResidentKiB();

void BM_WebClientRetrieval(benchmark::State& state)
{
	std::string const url = env("VEXALUMA_BENCH_DICOMWEB_URL");
	std::string const path = env("VEXALUMA_BENCH_DICOMWEB_PATH");
	if (url.empty() || path.empty())
	{
		state.SkipWithError("VEXALUMA_BENCH_DICOMWEB_URL and VEXALUMA_BENCH_DICOMWEB_PATH are not set");
		return;
	}
	Vexaluma::Dicom::WebClient const client{Vexaluma::Filesystem::Url(url)};
	std::size_t instances = 0;
	for (auto _ : state)
	{
		auto result = client.downloadInstances(path);
		if (!result.hasValue())
		{
			state.SkipWithError(result.error().message().c_str());
			return;
		}
		instances = result.value().size();
		benchmark::DoNotOptimize(result);
	}
	state.counters["instances"] = static_cast<double>(instances);
	state.counters["peak_growth_MiB"] = static_cast<double>(peakResidentKiB() - g_baselineKiB) / 1024.0;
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
	for (auto _ : state)
	{
		if (std::system(command.c_str()) != 0)
		{
			state.SkipWithError("curl failed");
			return;
		}
	}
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
