#pragma once
// A keyed digest of what a data set holds, not of how it was encoded: what tells a second copy of an instance
// from the first.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <array>
#include <optional>

namespace Vexaluma {

/// A digest of what the dataset holds, not of how it was encoded: the same instance sent twice gives the same
/// digest whatever transfer syntax and PDUs carried each copy. Every element but the group lengths (which
/// depend on the encoding) counts by its tag and its value in little-endian order, not by its value
/// representation: an element the dictionary does not know comes as bytes in implicit VR and with its VR in
/// explicit VR. The pixel data counts by its values where they can be had. `key` is 16 bytes long. None when
/// the dataset cannot be digested.
std::optional<std::array<unsigned char, 32>> contentDigest(DcmDataset& dataset, unsigned char const* key);

} // namespace Vexaluma
