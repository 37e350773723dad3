#pragma once
// The processor time of this process, all its threads together: tests that bound the work of a load measure it,
// as it does not grow with the load of the machine the way a timer does.
#include <ctime>
#include <functional>

namespace Vexaluma::Test {

inline double processorSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/// How many times the sanitizers slow this build's code down at most: bounds on work are set for the plain build
/// and scaled by this.
#if defined(__SANITIZE_THREAD__)
inline constexpr double sanitizerSlowdown = 15;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizerSlowdown = 10;
#else
inline constexpr double sanitizerSlowdown = 1;
#endif

/// The processor seconds that `work` takes.
inline double processorSecondsOf(std::function<void()> const& work)
{
	double const start = processorSeconds();
	work();
	return processorSeconds() - start;
}

} // namespace Vexaluma::Test
