#pragma once
// The heap this process holds through operator new, and the most it held while some work ran: tests that bound the
// memory of a load measure it. The toolkit's objects and values, our accessors and descriptors and the standard
// containers all allocate through operator new, which a test executable that compiles HeapPeak.cpp replaces to
// count what is live (it is no part of the common test library, so other executables keep the usual one).
#include <cstddef>
#include <functional>

namespace Vexaluma::Test {

/// Bytes allocated through operator new and not yet freed.
std::size_t liveHeapBytes();

/// The most bytes held at once while `work` ran, above what was held when it started.
std::size_t peakHeapBytesOf(std::function<void()> const& work);

} // namespace Vexaluma::Test
