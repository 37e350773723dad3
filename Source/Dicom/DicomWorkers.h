#pragma once
// Threads of the plug-in's own for work that is split by index: saves, exports and the frames of one encoding.
#include <VexalumaFramework/Core/Platform.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom {

/// Threads that all run one function (which takes its share of the work from a common counter). A thread the
/// system refuses is left out: the others share its work, and when there are none the caller runs the function
/// itself. The threads are joined at the latest when the object goes, also on the way out by an exception.
class Workers
{
public:
	Workers(std::size_t count, std::function<void()> work)
		: m_work(std::move(work))
		, m_running(count)
	{
		m_threads.reserve(count);
		for (std::size_t k = 0; k < count; ++k)
		{
			try
			{
				m_threads.emplace_back([this] {
					m_work();
					--m_running;
				});
			}
			catch (std::system_error const&)
			{
				--m_running;
			}
		}
	}
	~Workers() { join(); }
	Workers(Workers const&) = delete;
	Workers& operator=(Workers const&) = delete;

	bool none() const { return m_threads.empty(); }
	bool running() const { return m_running > 0; }
	void join()
	{
		for (std::thread& thread : m_threads)
			if (thread.joinable())
				thread.join();
	}

private:
	std::function<void()> m_work;
	std::atomic<std::size_t> m_running;
	std::vector<std::thread> m_threads;
};

/// Calls work(i) for every i from 0 to count - 1 on up to `threads` threads, the calling thread among them; the
/// indices are handed out in order, one at a time, so that uneven pieces of work still share the threads. A
/// thread that cannot be started leaves its share to the others. When work throws, no further index is
/// started and the first exception is thrown again once every thread has stopped.
void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& work);

/// As many threads as there are jobs, at most one per hardware thread.
inline std::size_t workerCount(std::size_t jobs)
{
	return std::clamp<std::size_t>(jobs, 1, std::size_t(Platform::hardwareThreads()));
}

} // namespace Vexaluma::Dicom
