#include <VexalumaFramework/Components/LabelOverlapEncoder.h>

namespace Vexaluma {

LabelOverlapEncoder::LabelOverlapEncoder(SharedImageSet const* image)
	: m_image(image)
{}

void LabelOverlapEncoder::setPixelValue(std::uint8_t pixelValue, std::bitset<256> const& labels)
{
	m_values[pixelValue] = labels;
}

std::bitset<256> LabelOverlapEncoder::labels(std::uint8_t pixelValue) const
{
	auto it = m_values.find(pixelValue);
	if (it != m_values.end())
		return it->second;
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
	if (labels.count() == 1)
	{
		for (int v = 1; v < 256; ++v)
			if (labels.test(static_cast<std::size_t>(v)) && !m_values.count(static_cast<std::uint8_t>(v)))
				return static_cast<std::uint8_t>(v);
	}
	if (labels.none() && !m_values.count(0))
		return std::uint8_t(0);
	return std::nullopt;
}

} // namespace Vexaluma
