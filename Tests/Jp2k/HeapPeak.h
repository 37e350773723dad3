#pragma once
// The most heap memory that the code under test held at once: this test binary takes over the global operator
// new and delete and counts the bytes each allocation holds, so that a test can measure the peak of one call
// in-process, apart from what the rest of the process holds.
#include <cstdint>
#include <functional>

namespace Jp2kTest {

/// The most bytes held at once on the heap (through operator new) while `work` ran, beyond what was held before.
std::uint64_t peakHeapOf(const std::function<void()>& work);

} // namespace Jp2kTest
