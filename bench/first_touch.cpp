// What the first write into memory costs, by the pages it lands in: a copy of 250 MiB into fresh 4 KiB pages faulted
// in one by one, into 4 KiB pages asked for at once (MADV_POPULATE_WRITE), into huge pages faulted in as written,
// into huge pages asked for at once, and into memory written before. The kept copy of a write run's samples takes
// its pages by what this shows (see unfilledCopy and takePages in Source/Dicom/DicomExport.cpp).
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::size_t copyBytes = std::size_t(250) << 20;

enum class Pages : int
{
	Fresh = 0,
	AskedFor = 1,
	HugeFaulted = 2,
	HugeAskedFor = 3,
	Reused = 4
};

void BM_FirstTouch(benchmark::State& state)
{
	static std::vector<char> const source(copyBytes, 1);
	static std::vector<char> reused(copyBytes, 0);
	auto const pages = Pages(state.range(0));
	for (auto _ : state)
	{
		if (pages == Pages::Reused)
		{
			std::memcpy(reused.data(), source.data(), copyBytes);
			benchmark::DoNotOptimize(reused.data());
			continue;
		}
		void* const mapped = ::mmap(nullptr, copyBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapped == MAP_FAILED)
		{
			state.SkipWithError("no memory");
			return;
		}
		bool const huge = pages == Pages::HugeFaulted || pages == Pages::HugeAskedFor;
		::madvise(mapped, copyBytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#ifdef MADV_POPULATE_WRITE
		if (pages == Pages::AskedFor || pages == Pages::HugeAskedFor)
			::madvise(mapped, copyBytes, MADV_POPULATE_WRITE);
#endif
		std::memcpy(mapped, source.data(), copyBytes);
		benchmark::DoNotOptimize(mapped);
		::munmap(mapped, copyBytes);
	}
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(copyBytes));
	static char const* const names[] = {"fresh 4 KiB pages", "4 KiB pages asked for", "huge pages faulted in",
		"huge pages asked for", "reused memory"};
	state.SetLabel(names[state.range(0)]);
}

BENCHMARK(BM_FirstTouch)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

} // namespace

BENCHMARK_MAIN();
