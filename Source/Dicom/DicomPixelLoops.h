#pragma once
// Loops over the samples of a frame, shared by the pixel conversions and the frame-by-frame decoders.
#include <cstdint>
#include <limits>

namespace Vexaluma::Dicom::PixelLoops {

using i64 = std::int64_t;

// Loops over fewer items than these stay on the calling thread. A parallel loop ends when the last thread
// of its team has arrived; on a busy machine a thread may wait a whole scheduler time slice (milliseconds)
// before it runs, which costs far more than a frame of ordinary size takes alone (a 512 x 512 frame is
// copied or masked in well under a millisecond, converted from YCbCr in about one). So only frames that
// take several milliseconds on one thread are split: copying, masking and unpacking are bound by memory
// bandwidth and split from 4 M samples, the YCbCr conversions compute several products per pixel and split
// from 1 M pixels.
constexpr i64 memoryBoundThreshold = i64(1) << 22;
constexpr i64 computeBoundThreshold = i64(1) << 20;

// Runs body(i) for every i in [0, count): as an OpenMP parallel loop (the runtime's team size, static
// schedule) from `threshold` items on, otherwise on the calling thread. Every body used here touches only
// its own target items, so the loops may also be vectorised where that pays. Each thread works on its own
// copy of the body: stores of bytes may alias anything in memory, and a body that others can see would be
// read again after every store. (The serial loop is written out because the compiler does not vectorise the
// one-thread path of a parallel loop with an if clause.)
template <bool Vectorise = true, typename Body>
inline void forEachIndex(i64 count, i64 threshold, Body const& body)
{
	if (count >= threshold)
	{
#pragma omp parallel
		{
			Body const local = body;
			if constexpr (Vectorise)
			{
#pragma omp for simd
				for (i64 i = 0; i < count; ++i)
					local(i);
			}
			else
			{
#pragma omp for
				for (i64 i = 0; i < count; ++i)
					local(i);
			}
		}
		return;
	}
	Body const local = body;
	if constexpr (Vectorise)
	{
#pragma omp simd
		for (i64 i = 0; i < count; ++i)
			local(i);
	}
	else
	{
		for (i64 i = 0; i < count; ++i)
			local(i);
	}
}

// With `Parallel` the samples are shared out among threads once there are enough of them; without, they are
// done on the calling thread (pieces small enough to stay in the processor's cache).
template <bool Parallel = true, typename T>
void maskAndSignExtend(T* samples, i64 count, int allocated, int stored, bool isSigned)
{
	constexpr int bits = std::numeric_limits<T>::digits;
	// A bit count outside 1..allocated (or past the sample type) would make the shifts meaningless.
	if (stored < 1 || stored >= allocated || allocated > bits)
		return;
	T const mask = static_cast<T>(std::numeric_limits<T>::max() >> (allocated - stored));
	T const signBit = static_cast<T>(T(1) << (stored - 1));
	i64 const threshold = Parallel ? memoryBoundThreshold : std::numeric_limits<i64>::max();
	if (!isSigned)
	{
		forEachIndex(count, threshold, [=](i64 i) { samples[i] = static_cast<T>(samples[i] & mask); });
		return;
	}
	// (v ^ signBit) - signBit turns the stored bits v into their two's complement value, wrapped to T: the
	// bits above the stored ones become copies of the sign bit.
	forEachIndex(count, threshold, [=](i64 i) {
		T const value = static_cast<T>(samples[i] & mask);
		samples[i] = static_cast<T>((value ^ signBit) - signBit);
	});
}

} // namespace Vexaluma::Dicom::PixelLoops
