#pragma once
// Whether a JPEG 2000 codestream holds all that its coder produced: the reversible wavelet alone does not make
// data lossless, since a rate-limited coder drops the last coding passes of its code-blocks (or whole layers)
// and leaves a codestream that decodes, with errors, like any other.
#include <cstddef>
#include <cstdint>
#include <string>

class DcmItem;
class DcmPixelSequence;

namespace Vexaluma::Dicom::J2k {

enum class Coding
{
	Complete, ///< the reversible wavelet without quantisation, every packet there, and every code-block that the
		///< packets include has every coding pass of the bit-planes its header says it codes
	PassesLeftOut, ///< as Complete, but some code-block lacks trailing coding passes: lossless writers leave out
		///< passes that carry nothing, a coder held to a rate passes that did, and the codestream cannot tell which
	Incomplete, ///< a packet is missing, or the codestream ends before its packets or tiles do
	Irreversible, ///< some component of some tile is coded with the irreversible wavelet or quantised
	Unknown, ///< the codestream uses what this reading does not follow (packed packet headers, progression
		///< changes, high-throughput code-blocks), claims more structure than its bytes can hold, or is not one
};

struct Verdict
{
	Coding coding = Coding::Unknown;
	/// Why the codestream is not Complete, in words for a record.
	std::string reason;
	/// Whether the header claims more tiles, packets or code-block visits than the bytes can hold: no decoder
	/// should be given it.
	bool overclaims = false;
	/// Steps the reading took (tiles, precincts and code-blocks laid out, packets read, code-blocks visited in
	/// them): never more than stepBound(size, samples).
	std::uint64_t steps = 0;
	/// The most memory the reading held for what headers set, tile data and tile layouts (precincts and
	/// code-blocks grow with the steps that lay them out): never more than memoryBound(size, samples).
	std::uint64_t memory = 0;
};

/// The most steps the reading takes on a codestream of `size` bytes for a frame of `samples` samples (0: not
/// known): a header that claims more structure than its bytes can hold is Unknown once the reading has taken
/// them. The samples allow for as much work as their decoding must do anyway, for no more samples than the
/// codestream's components hold.
std::uint64_t stepBound(std::size_t size, std::uint64_t samples = 0);
/// The most memory, in the same terms.
std::uint64_t memoryBound(std::size_t size, std::uint64_t samples = 0);

/// Reads the packet headers of the codestream `bytes` (a bare codestream beginning with its start-of-codestream
/// marker) and counts the coding passes of each code-block against the bit-planes its sub-band holds. A codestream
/// whose image holds more than `samples` samples (rows x columns x components of the frame it stands for; 0: no
/// bound) is not the frame's and is Unknown, so that a crafted header cannot make the reading lay out more blocks
/// than the frame has pixels; the samples that its components do hold widen the bounds on steps and memory, so
/// that an image blank but for a spot, whose few bytes list every code-block, is read as its decoder reads it.
Verdict codingOf(std::uint8_t const* bytes, std::size_t size, std::uint64_t samples = 0);

/// The verdict on the JPEG 2000 frames of the dataset (`sequence` its compressed Pixel Data), in frame order, each
/// judged on the codestream the decoder decodes: the fragments the decoder joins into the frame, and in them the
/// bare codestream or the codestream box of a JP2 file, bounded by the frame's samples. The first frame that is
/// neither Complete nor PassesLeftOut decides (its reason names it), or with `untilOverclaimed` the first that
/// overclaims, all frames read when none does; then the first frame that lacks passes, if any. The bytes of one
/// frame are in memory at a time, read past the dataset when the values are still in the file.
Verdict codingOfFrames(DcmItem& dataset, DcmPixelSequence& sequence, bool untilOverclaimed = false);

/// The verdict on the one frame `frameNo` of the dataset, judged on the fragments the decoder joins into it when it
/// decodes that frame alone from fragment `startFragment` (0: the one the decoder finds for it). Its reason names
/// the frame when the dataset has several.
Verdict codingOfFrame(DcmItem& dataset, DcmPixelSequence& sequence, std::uint32_t frameNo, std::uint32_t startFragment);

} // namespace Vexaluma::Dicom::J2k
