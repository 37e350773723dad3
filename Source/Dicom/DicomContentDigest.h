#pragma once
// A keyed digest of what a data set holds, not of how it was encoded: what tells a second copy of an instance
// from the first.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

namespace Vexaluma {

/// A digest of what the dataset holds, not of how it was encoded: the same instance sent twice gives the same
/// digest whatever transfer syntax and PDUs carried each copy, and whichever lossless encoder wrote it. Every
/// element, at every depth, counts by its tag and its value in little-endian order, not by its value
/// representation (an element the dictionary does not know comes as bytes in implicit VR and with its VR in
/// explicit VR), but for what depends on the encoding: group lengths and trailing padding at every depth, and in
/// the dataset itself the file meta group, Lossy Image Compression 00 (the same as none), the text the
/// toolkit's JPEG encoder writes into Derivation Description about a lossless encoding (the description from
/// before it counts) and the items "Full fidelity image" (121327, DCM) an encoder adds to the Derivation Code
/// Sequence for a lossless encoding (the other items count; a sequence with none left counts as absent). The pixel data counts by its values where they can be had. Items held encoded are parsed
/// one at a time. The dataset stays as it was (a decoded representation of its pixel data is dropped again).
/// `key` is 16 bytes long. `arrivedIn`: the transfer syntax the values arrived in where the dataset does not know
/// it (one made in memory of another's attributes). None when the dataset cannot be digested. Work is linear in
/// the elements and items the dataset holds, and in its frames.
std::optional<std::array<unsigned char, 32>> contentDigest(
	DcmDataset& dataset, unsigned char const* key, E_TransferSyntax arrivedIn = EXS_Unknown);

/// Hands `object` (an element, an item or a whole dataset's element) to `sink` as the toolkit encodes it in
/// `syntax`, with explicit lengths, in pieces of up to 64 KiB. False when it cannot be encoded so, or when the
/// sink refused a piece.
bool encodeObject(
	DcmObject& object, E_TransferSyntax syntax, std::function<bool(void const*, std::size_t)> const& sink);

} // namespace Vexaluma
