#include "Dicom/DicomWorkers.h"

#include <exception>
#include <mutex>

namespace Vexaluma::Dicom {

void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& work)
{
	std::atomic<std::size_t> next{0};
	std::mutex failing;
	std::exception_ptr failure;
	auto run = [&] {
		try
		{
			for (std::size_t i = next++; i < count; i = next++)
				work(i);
		}
		catch (...)
		{
			// The first failure ends the loop: no further index is handed out, and it reaches the caller.
			next = count;
			std::lock_guard<std::mutex> const lock(failing);
			if (!failure)
				failure = std::current_exception();
		}
	};
	// The calling thread is one of them.
	Workers workers(std::min(count, threads) > 1 ? std::min(count, threads) - 1 : 0, run);
	run();
	workers.join();
	if (failure)
		std::rethrow_exception(failure);
}

} // namespace Vexaluma::Dicom
