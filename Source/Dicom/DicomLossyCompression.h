#pragma once
// The lossy compression that the values of an image set went through before it was loaded: kept with the set
// and stated again by every object written from it, so that a later save, lossless or not, never passes values
// that a lossy codec changed off as original ones.
#include <optional>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Vexaluma {
class SharedImageSet;
}

namespace Vexaluma::Dicom {

/// Lossy Image Compression "01" with the ratios and methods of every lossy step so far, oldest first (the values
/// of Lossy Image Compression Ratio and Method; either list may be shorter than the other, as the source had it).
struct LossyCompressionHistory
{
	std::vector<std::string> ratios;
	std::vector<std::string> methods;

	/// The history of a dataset whose values are lossy: the one it states (Lossy Image Compression "01"), else,
	/// when it was read in a lossy transfer syntax, that step (its method, and its ratio from the sizes of the
	/// compressed and the decoded frames where the compressed frames are still at hand). Nothing for a dataset
	/// whose values are not lossy; in a syntax that may hold losslessly coded data too (JPEG-LS near-lossless,
	/// JPEG 2000) that is one that states "00" or whose first codestream says so (NEAR 0, reversible wavelet).
	static std::optional<LossyCompressionHistory> of(DcmDataset& dataset);
	/// The history kept with a set (nothing when its values are not lossy).
	static std::optional<LossyCompressionHistory> of(SharedImageSet const& set);

	/// Keeps the history with the set, unless the set keeps one already (the first lossy dataset of a set speaks
	/// for it).
	void keepWith(SharedImageSet& set) const;
	/// States the history in the item: Lossy Image Compression "01" and the ratios and methods, replacing what
	/// the item held. A lossy encoder then adds its own step after them.
	void save(DcmItem& item) const;

	/// The set properties that keep the history: "01" and the values joined by backslashes.
	static constexpr char const* compressionProperty = "lossyImageCompression";
	static constexpr char const* ratioProperty = "lossyImageCompressionRatio";
	static constexpr char const* methodProperty = "lossyImageCompressionMethod";
};

} // namespace Vexaluma::Dicom
