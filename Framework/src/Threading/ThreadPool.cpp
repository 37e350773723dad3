/*
 * Runs pushed jobs on a fixed set of workers that share one mutex-guarded queue. m_active counts
 * jobs being run, so join() and pending() include them. The destructor sets m_stop, wakes every
 * worker and joins them.
 */
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

namespace Vexaluma::Threading {

ThreadPool::ThreadPool(int numThreads)
{
	// Zero or a negative count asks for Platform::hardwareThreads() workers.
	int const n = numThreads > 0 ? numThreads : Platform::hardwareThreads();
	m_workers.reserve(static_cast<std::size_t>(n));
	for (int i = 0; i < n; ++i)
		m_workers.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stop = true;
	}
	m_wake.notify_all();
	for (auto& worker : m_workers)
		worker.join();
}

void ThreadPool::push(std::function<void()> job)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_queue.push_back(std::move(job));
	}
	m_wake.notify_one();
}

void ThreadPool::run()
{
	while (true)
	{
		std::function<void()> job;
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
			// After stop, workers keep taking jobs until the queue is empty, so the destructor
			// first runs everything already pushed.
			if (m_queue.empty())
				return; // stopping, and everything queued has been taken
			job = std::move(m_queue.front());
			m_queue.pop_front();
			++m_active;
		}
		job(); // a packaged_task: exceptions end up in its future
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			--m_active;
			if (m_queue.empty() && m_active == 0)
				m_idle.notify_all();
		}
	}
}

void ThreadPool::join()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	m_idle.wait(lock, [this] { return m_queue.empty() && m_active == 0; });
}

std::size_t ThreadPool::pending() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_queue.size() + m_active;
}

} // namespace Vexaluma::Threading
