/*
 * Runs work(i) for each i below count on at most `threads` threads, the caller included. Each
 * thread claims the next index from a shared atomic counter. With count 10 and threads 4, three
 * threads are started; with count 0, none are.
 */
#include <VexalumaFramework/Threading/ForEachIndex.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace Vexaluma::Threading {

void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& work)
{
	std::atomic<std::size_t> next{0};
	auto run = [&] {
		for (std::size_t i = next++; i < count; i = next++)
			work(i);
	};
	std::vector<std::thread> started;
	std::size_t const wanted = std::min(count, threads);
	for (std::size_t k = 1; k < wanted; ++k)
	{
		try
		{
			started.emplace_back(run);
		}
		catch (std::system_error const&)
		{
			break; // the threads there are share the work
		}
	}
	run();
	for (std::thread& thread : started)
		thread.join();
}

} // namespace Vexaluma::Threading
