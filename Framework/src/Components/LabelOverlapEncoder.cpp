/*
 * Maps 8-bit pixel values to sets of labels, so that overlapping labels fit in one byte. A value
 * with no entry in m_values stands for the single label equal to itself, and 0 for no label.
 * Entries override that and are allocated by addLabel from 255 downwards, skipping values that are
 * known labels.
 */
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>

namespace Vexaluma {

LabelOverlapEncoder::LabelOverlapEncoder(SharedImageSet const* image)
	: m_image(image)
{}

void LabelOverlapEncoder::setPixelValue(std::uint8_t pixelValue, std::bitset<256> const& labels)
{
	m_values[pixelValue] = labels;
	m_knownLabels |= labels;
}

std::uint8_t LabelOverlapEncoder::addLabel(std::uint8_t current, int label)
{
	// Only labels 1 to 255 can be encoded; anything else gives 0.
	if (label < 1 || label > 255)
		return 0;
	m_knownLabels.set(static_cast<std::size_t>(label));
	std::bitset<256> wanted = labels(current);
	wanted.set(static_cast<std::size_t>(label));
	// A value that already encodes the wanted set is reused, so the same combination always maps
	// to one pixel value.
	if (auto const existing = pixelValue(wanted))
		return *existing;
	// A value is free when no entry claims it and it is not a known label (which stands for itself).
	for (int v = 255; v >= 1; --v)
	{
		auto const candidate = static_cast<std::uint8_t>(v);
		if (!m_values.count(candidate) && !m_knownLabels.test(static_cast<std::size_t>(v)))
		{
			m_values[candidate] = wanted;
			return candidate;
		}
	}
	return 0;
}

std::vector<int> LabelOverlapEncoder::labelValues() const
{
	std::vector<int> values;
	for (int v = 1; v < 256; ++v)
		if (m_knownLabels.test(static_cast<std::size_t>(v)))
			values.push_back(v);
	return values;
}

std::vector<std::uint8_t> LabelOverlapEncoder::pixelValuesContainingLabel(int label) const
{
	std::vector<std::uint8_t> values;
	if (label < 1 || label > 255)
		return values;
	for (int v = 1; v < 256; ++v)
		if (labels(static_cast<std::uint8_t>(v)).test(static_cast<std::size_t>(label)))
			values.push_back(static_cast<std::uint8_t>(v));
	return values;
}

// True only when some entry holds two or more labels; entries holding a single label do not count.
bool LabelOverlapEncoder::containsOverlaps() const
{
	for (auto const& entry : m_values)
		if (entry.second.count() >= 2)
			return true;
	return false;
}

std::bitset<256> LabelOverlapEncoder::labels(std::uint8_t pixelValue) const
{
	auto it = m_values.find(pixelValue);
	if (it != m_values.end())
		return it->second;
	// Without an entry, a nonzero value means its own label and 0 means none.
	std::bitset<256> single;
	if (pixelValue != 0)
		single.set(pixelValue);
	return single;
}

std::optional<std::uint8_t> LabelOverlapEncoder::pixelValue(std::bitset<256> const& labels) const
{
	for (auto const& [value, set] : m_values)
		if (set == labels)
			return value;
	// A single label uses its own value unless an entry has taken that value for another set.
	if (labels.count() == 1)
	{
		for (int v = 1; v < 256; ++v)
			if (labels.test(static_cast<std::size_t>(v)) && !m_values.count(static_cast<std::uint8_t>(v)))
				return static_cast<std::uint8_t>(v);
	}
	// The empty set is 0 unless 0 has been given an entry.
	if (labels.none() && !m_values.count(0))
		return std::uint8_t(0);
	return std::nullopt;
}

} // namespace Vexaluma
