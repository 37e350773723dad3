#include "Common/HeapPeak.h"

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t requested)
{
	void* p = std::malloc(requested == 0 ? 1 : requested);
	if (!p)
		return nullptr;
	std::size_t const size = malloc_usable_size(p);
	std::size_t const now = live.fetch_add(size, std::memory_order_relaxed) + size;
	std::size_t high = peak.load(std::memory_order_relaxed);
	while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed))
	{}
	return p;
}

void released(void* p) noexcept
{
	if (!p)
		return;
	live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
	std::free(p);
}

} // namespace

// Every unaligned single-object form is replaced, not only the two that the standard library's others call: a
// sanitizer's runtime replaces each form itself, and memory from one of its forms must never reach our delete.
// The array forms are left to the executable (one of them watches the largest array request with its own);
// standard containers and our objects allocate single objects. Over-aligned allocations are neither counted nor
// freed here.
void* operator new(std::size_t size)
{
	if (void* p = counted(size))
		return p;
	throw std::bad_alloc();
}

void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
	return counted(size);
}

void operator delete(void* p) noexcept
{
	released(p);
}

void operator delete(void* p, std::size_t) noexcept
{
	released(p);
}

void operator delete(void* p, std::nothrow_t const&) noexcept
{
	released(p);
}

namespace Vexaluma::Test {

std::size_t liveHeapBytes()
{
	return live.load();
}

std::size_t peakHeapBytesOf(std::function<void()> const& work)
{
	std::size_t const start = live.load();
	peak.store(start);
	work();
	std::size_t const high = peak.load();
	return high > start ? high - start : 0;
}

} // namespace Vexaluma::Test
