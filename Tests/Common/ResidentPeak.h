#pragma once
// How much the memory this process holds in RAM grew at most while some work ran: tests that bound what a read builds
// measure it, as the read's own bound measures the memory it takes from the system (what an earlier load freed and the
// allocator kept is reused before any more is taken).
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace Vexaluma::Test {

/// How many times the sanitizers grow the memory that a read takes at most: bounds on memory are set for the plain
/// build and scaled by this (shadows of what is allocated, redzones, freed memory held back from reuse).
#if defined(__SANITIZE_THREAD__)
inline constexpr double sanitizerMemoryGrowth = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizerMemoryGrowth = 6;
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

/// The exit code of `work` run in a child process of this one (-1 where it did not exit): memory this process freed
/// and kept earlier is reused before a read takes more from the system, so a bound on what one read takes is judged
/// in a process that did no other read since it was forked. `work` reports what it found on the standard error.
inline int exitCodeInChild(std::function<int()> const& work)
{
	pid_t const child = ::fork();
	if (child == 0)
		::_exit(work());
	int status = 0;
	if (child < 0 || ::waitpid(child, &status, 0) != child)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace Vexaluma::Test
