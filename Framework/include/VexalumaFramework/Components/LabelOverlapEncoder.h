#pragma once
// How the pixel values of a label map stand for sets of labels where labels overlap.
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Vexaluma {

class SharedImageSet;

/// Maps 8-bit pixel values to sets of labels (bit k = label k; bit 0, the background, is never set). A value
/// that was never set stands for the set holding only itself, so plain label maps need no entries.
class LabelOverlapEncoder
{
public:
	/// The image is only remembered for the caller; null is allowed.
	explicit LabelOverlapEncoder(SharedImageSet const* image = nullptr);

	void setPixelValue(std::uint8_t pixelValue, std::bitset<256> const& labels);
	/// The set a pixel value stands for: the one given to setPixelValue, else {pixelValue} (empty for 0).
	std::bitset<256> labels(std::uint8_t pixelValue) const;
	bool hasPixelValue(std::uint8_t pixelValue) const { return m_values.count(pixelValue) != 0; }
	/// The pixel value whose set equals `labels`; none when no value stands for it.
	std::optional<std::uint8_t> pixelValue(std::bitset<256> const& labels) const;
	std::map<std::uint8_t, std::bitset<256>> const& entries() const { return m_values; }

	/// The pixel value that stands for the labels of `pixelValue` together with `label` (1 to 255): a value
	/// that already stands for that set, else the label's own value for a single label whose value is still
	/// free, else a free value taken from 255 downwards (never one of the known labels). 0 when no value is
	/// free or the label is out of range. The label becomes known.
	std::uint8_t addLabel(std::uint8_t pixelValue, int label);
	/// The labels the encoder knows (from addLabel and setPixelValue), ascending.
	std::vector<int> labelValues() const;
	/// The pixel values (1 to 255) whose set holds the label, ascending.
	std::vector<std::uint8_t> pixelValuesContainingLabel(int label) const;
	/// Whether some pixel value stands for two or more labels.
	bool containsOverlaps() const;
	SharedImageSet const* image() const { return m_image; }

	bool operator==(LabelOverlapEncoder const& other) const { return m_values == other.m_values; }

private:
	SharedImageSet const* m_image;
	std::map<std::uint8_t, std::bitset<256>> m_values;
	std::bitset<256> m_knownLabels;
};

} // namespace Vexaluma
