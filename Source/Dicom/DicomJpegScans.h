#pragma once
// What the toolkit's JPEG decoder will do with a frame, read from the frame's markers before it is decoded. The
// decoder goes over every block of the components a scan names, once per scan, whether the scan holds entropy-coded
// data or none: a frame of a few bytes that repeats an empty scan many times would cost what all those passes over
// the whole image cost. The walk is linear in the frame's bytes and holds nothing but the frame header.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Vexaluma::Dicom::JpegScans {

/// A piece of a frame's bytes (a fragment's value).
struct Piece
{
	std::uint8_t const* data = nullptr;
	std::size_t size = 0;
};

/// Gives piece `index` of the frame (0 is the one the decoder starts at); false when there is none.
using Pieces = std::function<bool(std::size_t index, Piece& piece)>;

/// What a walk of one frame found.
struct Frame
{
	/// Why the decoder must not be given the frame, or empty.
	std::string problem;
	/// Bytes walked: from the start of image to its end, or to where the decoder stops reading.
	std::uint64_t bytes = 0;
	/// Scans the decoder reads.
	std::uint64_t scans = 0;
	/// Blocks (samples, for the lossless process) that those scans visit, all of them counted.
	std::uint64_t visits = 0;
	/// The visits that the frame's size and bytes allow (0 before a frame header).
	std::uint64_t allowed = 0;
	/// Pieces the walk read, the one it ended in included.
	std::size_t pieces = 0;
	/// Whether the walk reached the end of image.
	bool ended = false;
	/// What the frame header says (0 before one).
	unsigned rows = 0;
	unsigned columns = 0;
	unsigned components = 0;
};

/// The visits allowed for a frame of `units` blocks (or samples) padded to whole coding units, whose bytes from start
/// to end of image are `bytes`: a few passes over every block, as every progression that encoders write takes, and
/// a number per byte beyond that.
std::uint64_t allowedVisits(std::uint64_t units, std::uint64_t bytes);

/// Walks the frame that begins with the first piece as the toolkit's JPEG decoder reads it, marker by marker across
/// the pieces, up to its end of image or to where the decoder stops with an error of its own (no start of image, a
/// second frame header, a marker it does not know, a header it refuses). Each scan is checked against what the scans
/// before it coded: a sequential or lossless frame codes each component in one scan, and each scan of a progressive
/// frame takes every coefficient it names one step further (a first scan of coefficients never coded, or a
/// refinement by one bit of those coded down to the bit it refines). Then the blocks that the scans visit must stay
/// within allowedVisits. The problem names what was counted.
Frame walk(Pieces const& pieces);

/// Walks the frame held in one buffer.
Frame walk(std::uint8_t const* data, std::size_t size);

} // namespace Vexaluma::Dicom::JpegScans
