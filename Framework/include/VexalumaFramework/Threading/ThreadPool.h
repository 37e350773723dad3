#pragma once
// A fixed set of worker threads running queued jobs.
#include <VexalumaFramework/Core/Utils.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace Vexaluma::Threading {

/// Jobs run in the order they were queued, on numThreads() workers. An exception thrown by a job is stored in
/// its future (and is lost with it when the future is dropped). The destructor finishes every queued job.
class ThreadPool : public Utils::NotCopyable
{
public:
	/// At least one thread; 0 or less means the hardware's thread count.
	explicit ThreadPool(int numThreads);
	~ThreadPool();

	int numThreads() const { return static_cast<int>(m_workers.size()); }

	template <class F, class... A>
	auto enqueue(F&& f, A&&... args) -> std::future<std::invoke_result_t<F, A...>>
	{
		using R = std::invoke_result_t<F, A...>;
		auto task = std::make_shared<std::packaged_task<R()>>(
			[fn = std::forward<F>(f), tup = std::make_tuple(std::forward<A>(args)...)]() mutable {
				return std::apply(fn, std::move(tup));
			});
		std::future<R> future = task->get_future();
		push([task]() { (*task)(); });
		return future;
	}

	/// Returns when every job queued so far has finished; the pool stays usable.
	void join();
	/// Jobs queued and not yet finished.
	std::size_t pending() const;

private:
	void push(std::function<void()> job);
	void run();

	mutable std::mutex m_mutex;
	std::condition_variable m_wake;
	std::condition_variable m_idle;
	std::deque<std::function<void()>> m_queue;
	std::size_t m_active = 0;
	bool m_stop = false;
	std::vector<std::thread> m_workers;
};

} // namespace Vexaluma::Threading
