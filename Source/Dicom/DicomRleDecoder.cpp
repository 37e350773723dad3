/*
 * Decodes one RLE Lossless frame. readSegments checks the fragment's 64-byte header and records
 * each segment's byte range. decodeFrame then hands each segment to decodeSegment with the output
 * offset of its byte of its sample and a stride of one pixel's bytes. decodeSegment unpacks
 * PackBits runs into every stride-th byte, clipping runs to both the segment and the pixel count,
 * so it never reads past the fragment or writes past the frame. decodedLength walks the same runs
 * and only adds up their lengths.
 */
#include "Dicom/DicomRleDecoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Vexaluma::Dicom::Rle {

namespace {

// Sixteen 32-bit words: the count and fifteen offsets.
constexpr std::size_t headerBytes = 64;
// A header byte of -128 is a no-operation.
constexpr int noOperation = -128;

std::uint32_t le32(std::uint8_t const* p)
{
	return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Decodes one PackBits segment into `count` bytes at out[0], out[stride], out[2 * stride], ... A stride known at
// compile time (Stride > 0) lets the compiler unroll the copies; 0 takes `stride`. A run that reaches past the
// segment gives what the segment holds of it. False when the segment ends before `count` bytes are decoded.
template <std::size_t Stride>
bool decodeSegment(std::uint8_t const* in, std::size_t size, std::uint8_t* out, std::uint64_t count, std::size_t stride)
{
	std::size_t const step = Stride > 0 ? Stride : stride;
	std::uint64_t written = 0;
	std::size_t i = 0;
	while (written < count)
	{
		if (i >= size)
			return false;
		// Read as signed: 0 to 127 starts a literal run, -1 to -127 a repeated byte.
		int const header = static_cast<signed char>(in[i++]);
		if (header >= 0)
		{
			// Header h copies h + 1 bytes, for example 3 copies 4, but no more than the segment
			// still holds.
			std::size_t const available = std::min<std::size_t>(std::size_t(header) + 1, size - i);
			std::size_t const take = std::size_t(std::min<std::uint64_t>(available, count - written));
			std::uint8_t const* source = in + i;
			std::uint8_t* target = out + written * step;
			if (step == 1)
				std::memcpy(target, source, take);
			else
				for (std::size_t k = 0; k < take; ++k)
					target[k * step] = source[k];
			written += take;
			// Advances past the whole literal, so bytes beyond `count` are skipped and a clipped
			// literal ends the segment.
			i += available;
		}
		else if (header != noOperation)
		{
			if (i >= size)
				return false;
			std::uint8_t const value = in[i++];
			// Header -3 repeats the next byte 4 times, and -127 repeats it 128 times.
			std::size_t const take = std::size_t(std::min<std::uint64_t>(std::uint64_t(1 - header), count - written));
			std::uint8_t* target = out + written * step;
			if (step == 1)
				std::memset(target, value, take);
			else
				for (std::size_t k = 0; k < take; ++k)
					target[k * step] = value;
			written += take;
		}
	}
	return true;
}

// Fixed strides of 1, 2, 3, 4 and 6 get unrolled copies; any other stride takes the runtime step.
bool decodeSegment(std::uint8_t const* in, std::size_t size, std::uint8_t* out, std::uint64_t count, std::size_t stride)
{
	switch (stride)
	{
		case 1:
			return decodeSegment<1>(in, size, out, count, stride);
		case 2:
			return decodeSegment<2>(in, size, out, count, stride);
		case 3:
			return decodeSegment<3>(in, size, out, count, stride);
		case 4:
			return decodeSegment<4>(in, size, out, count, stride);
		case 6:
			return decodeSegment<6>(in, size, out, count, stride);
		default:
			return decodeSegment<0>(in, size, out, count, stride);
	}
}

} // namespace

std::string readSegments(std::uint8_t const* fragment, std::size_t size, std::uint64_t expected, Segments& segments)
{
	if (!fragment || size < headerBytes)
		return "the RLE header is incomplete";
	std::uint32_t const count = le32(fragment);
	// Zero segments, or more than the fifteen offsets the header can hold, are refused.
	if (count == 0 || count > Segments::maximum)
		return fmt::format("the RLE header names {} segments", count);
	if (count != expected)
		return fmt::format("the RLE data has {} segments where the image description needs {}", count, expected);
	for (std::uint32_t s = 0; s < count; ++s)
	{
		std::uint32_t const start = le32(fragment + 4 + 4 * s);
		// The last segment runs to the fragment's end. Requiring end >= start means the offsets
		// must ascend.
		std::uint32_t const end = s + 1 < count ? le32(fragment + 4 + 4 * (s + 1)) : std::uint32_t(size);
		if (start < headerBytes || end < start || end > size)
			return "the RLE segment offsets lie outside the fragment";
		segments.start[s] = start;
		segments.end[s] = end;
	}
	segments.count = count;
	return {};
}

std::uint64_t decodedLength(std::uint8_t const* segment, std::size_t size)
{
	std::uint64_t out = 0;
	std::size_t i = 0;
	// Counts each run's full claimed length, even for a literal that reaches past the segment's
	// end.
	while (i < size)
	{
		int const header = static_cast<signed char>(segment[i++]);
		if (header >= 0)
		{
			out += std::uint64_t(header) + 1;
			i += std::size_t(header) + 1;
		}
		else if (header != noOperation)
		{
			out += std::uint64_t(1 - header);
			i += 1;
		}
	}
	return out;
}

std::string decodeFrame(std::uint8_t const* fragment, std::size_t size, FrameShape const& shape, std::uint8_t* target)
{
	if (shape.samples < 1 || shape.bytesPerSample < 1)
		return "the frame has no samples";
	std::uint64_t const expected = std::uint64_t(shape.samples) * std::uint64_t(shape.bytesPerSample);
	Segments segments;
	std::string problem = readSegments(fragment, size, expected, segments);
	if (!problem.empty())
		return problem;
	// A frame of no pixels may have no target, since no segment then writes.
	if (shape.pixels > 0 && !target)
		return "there is no memory to decode into";

	// The stride is one pixel's bytes: 3 samples of 2 bytes step 6.
	std::size_t const stride = std::size_t(expected);
	for (std::uint32_t s = 0; s < segments.count; ++s)
	{
		// Segment s holds byte (s % bytesPerSample) of sample (s / bytesPerSample), counted from the most
		// significant byte; samples are stored little-endian.
		int const sample = int(s) / shape.bytesPerSample;
		// With 2 bytes per sample, segment 0 fills byte 1 of sample 0, segment 1 fills byte 0, and
		// segment 2 fills byte 1 of sample 1, at offset 3.
		int const byte = shape.bytesPerSample - 1 - int(s) % shape.bytesPerSample;
		std::uint8_t* out = target + std::size_t(sample) * std::size_t(shape.bytesPerSample) + std::size_t(byte);
		if (!decodeSegment(
				fragment + segments.start[s], segments.end[s] - segments.start[s], out, shape.pixels, stride))
			return fmt::format("RLE segment {} decodes to fewer bytes than the frame has pixels", s + 1);
	}
	return {};
}

} // namespace Vexaluma::Dicom::Rle
