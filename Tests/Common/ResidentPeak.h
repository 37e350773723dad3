#pragma once
// How much the memory this process holds in RAM grew at most while some work ran: tests that bound what a read builds
// measure it, as the read's own bound measures the memory it takes from the system (what an earlier load freed and the
// allocator kept is reused before any more is taken).
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

namespace Vexaluma::Test {

/// How many times the sanitizers grow the memory that a read takes at most: bounds on memory are set for the plain
/// build and scaled by this (shadows of what is allocated, redzones, freed memory held back from reuse).
#if defined(__SANITIZE_THREAD__)
inline constexpr double sanitizerMemoryGrowth = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizerMemoryGrowth = 4;
#else
inline constexpr double sanitizerMemoryGrowth = 1;
#endif

/// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); 0 where it is not there.
inline std::size_t statusBytes(std::string const& field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line))
		if (line.compare(0, field.size(), field) == 0)
			return std::size_t(std::stoull(line.substr(field.size()))) * 1024;
	return 0;
}

/// The most the resident memory of this process grew above what it was when `work` started, while it ran.
inline std::size_t peakResidentGrowthOf(std::function<void()> const& work)
{
	// Writing 5 there sets the high-water mark of resident memory to what is resident now.
	std::ofstream("/proc/self/clear_refs") << "5";
	std::size_t const before = statusBytes("VmRSS:");
	work();
	std::size_t const peak = statusBytes("VmHWM:");
	return peak > before ? peak - before : 0;
}

} // namespace Vexaluma::Test
