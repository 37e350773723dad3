#pragma once
// Work on the indices of a range spread over threads that are started for it and joined before the call returns.
#include <cstddef>
#include <functional>

namespace Vexaluma::Threading {

/// Calls work(i) for every i from 0 to count - 1 on up to `threads` threads, the calling thread among them; the
/// indices are handed out in order, one at a time, so that uneven pieces of work still share the threads. A
/// thread that cannot be started leaves its share to the others. When work throws, no further index is
/// started and the first exception is thrown again once every thread has stopped.
void forEachIndex(std::size_t count, std::size_t threads, std::function<void(std::size_t)> const& work);

} // namespace Vexaluma::Threading
