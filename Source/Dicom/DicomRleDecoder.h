#pragma once
// Decoding of one frame of RLE Lossless pixel data: a header of sixteen little-endian words (the segment count
// and up to fifteen segment offsets), then PackBits segments, one per byte of each sample, the most significant
// byte of a sample first and the samples of a pixel in order.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vexaluma::Dicom::Rle {

/// The layout a frame decodes into: `pixels` pixels of `samples` samples of `bytesPerSample` bytes each,
/// written little-endian and interleaved (the samples of a pixel side by side).
struct FrameShape
{
	std::uint64_t pixels = 0;
	int samples = 1;
	int bytesPerSample = 1;

	std::uint64_t bytes() const { return pixels * std::uint64_t(samples) * std::uint64_t(bytesPerSample); }
};

/// Where the segments of a frame's fragment lie: [start[s], end[s]) within the fragment, for s < count.
struct Segments
{
	static constexpr std::uint32_t maximum = 15;
	std::uint32_t count = 0;
	std::uint32_t start[maximum] = {};
	std::uint32_t end[maximum] = {};
};

/// Reads the header of `fragment`, which must name `expected` segments that lie within it. Empty on success,
/// else the reason.
std::string readSegments(std::uint8_t const* fragment, std::size_t size, std::uint64_t expected, Segments& segments);

/// The number of bytes a PackBits segment decodes to, without decoding it.
std::uint64_t decodedLength(std::uint8_t const* segment, std::size_t size);

/// Decodes the frame held in `fragment` into `target` (shape.bytes() bytes). Every segment must hold at least
/// one byte per pixel; bytes a segment decodes to beyond that are ignored. Empty on success, else the reason;
/// `target` is then partly written. Reads no byte outside `fragment` and writes none outside `target`.
std::string decodeFrame(std::uint8_t const* fragment, std::size_t size, FrameShape const& shape, std::uint8_t* target);

} // namespace Vexaluma::Dicom::Rle
