#pragma once
// Whether a JPEG 2000 codestream holds all that its coder produced: the reversible wavelet alone does not make
// data lossless, since a rate-limited coder drops the last coding passes of its code-blocks (or whole layers)
// and leaves a codestream that decodes, with errors, like any other.
#include <cstddef>
#include <cstdint>

namespace Vexaluma::Dicom::J2k {

enum class Coding
{
	Complete, ///< every code-block that the packets include has its coding passes (but for trailing ones that a
		///< lossless coder may leave out as they code nothing), every packet is there
	Incomplete, ///< a code-block lacks coding passes, or the codestream ends before its packets or tiles do
	Irreversible, ///< some component of some tile is coded with the irreversible wavelet or quantised
	Unknown, ///< the codestream uses what this reading does not follow (regions of interest, packed headers,
		///< progression changes, position-driven orders over several precincts) or is not one
};

/// Reads the packet headers of the codestream `bytes` (a bare codestream beginning with its start-of-codestream
/// marker) and counts the coding passes of each code-block against the bit-planes its sub-band holds. A codestream
/// whose image holds more than `samples` samples (rows x columns x components of the frame it stands for; 0: no
/// bound) is not the frame's and is Unknown, so that a crafted header cannot make the reading lay out more blocks
/// than the frame has pixels.
Coding codingOf(std::uint8_t const* bytes, std::size_t size, std::uint64_t samples = 0);

} // namespace Vexaluma::Dicom::J2k
