/*
 * Replaces the global operator new and delete so that the heap bytes in use can be counted. Each
 * allocation goes through malloc and adds its usable size to a shared atomic total, and each
 * delete subtracts it again. A second atomic keeps the highest total seen. peakHeapOf sets that
 * peak to the current total, runs the work, and reports how far the peak rose. The counters are
 * process-wide, so allocations from other threads while the work runs are counted too.
 */
#include "HeapPeak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void* counted(std::size_t size)
{
	// A zero-byte request asks for one byte, so new still returns a distinct non-null pointer.
	void* const p = std::malloc(size ? size : 1);
	if (!p)
		return nullptr;
	// The usable size is counted rather than the requested size because delete only has the
	// pointer, and both sides must use the same measure to keep the total balanced.
	const std::int64_t now = held.fetch_add(std::int64_t(malloc_usable_size(p))) + std::int64_t(malloc_usable_size(p));
	std::int64_t seen = peak.load();
	// A failed exchange reloads seen, so the loop ends once peak is at least now.
	while (now > seen && !peak.compare_exchange_weak(seen, now))
	{}
	return p;
}

void uncounted(void* p) noexcept
{
	if (!p)
		return;
	held.fetch_sub(std::int64_t(malloc_usable_size(p)));
	std::free(p);
}

} // namespace

void* operator new(std::size_t size)
{
	if (void* p = counted(size))
		return p;
	throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
	if (void* p = counted(size))
		return p;
	throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
	return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
	return counted(size);
}
void operator delete(void* p) noexcept
{
	uncounted(p);
}
void operator delete[](void* p) noexcept
{
	uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept
{
	uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
	uncounted(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
	uncounted(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
	uncounted(p);
}

namespace Jp2kTest {

std::uint64_t peakHeapOf(const std::function<void()>& work)
{
	const std::int64_t before = held.load();
	peak.store(before);
	work();
	const std::int64_t most = peak.load() - before;
	// Frees of blocks held before the work can leave the peak below the start; the result is
	// clamped to 0.
	return most > 0 ? std::uint64_t(most) : 0;
}

} // namespace Jp2kTest
