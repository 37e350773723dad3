#pragma once
// A monotonic stopwatch.
#include <chrono>

namespace Vexaluma {

/// Starts when constructed.
class Timer
{
public:
	Timer()
		: m_start(std::chrono::steady_clock::now())
	{}
	void reset() { m_start = std::chrono::steady_clock::now(); }
	/// Milliseconds since construction or the last reset.
	double getPassedMs() const
	{
		return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
	}

private:
	std::chrono::steady_clock::time_point m_start;
};

} // namespace Vexaluma
