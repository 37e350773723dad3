/*
 * Holds 2D display settings: window, level, invert, a transfer function preset and named
 * window/level presets, all stored through configure and configuration. The constructor derives
 * the first window and level from the image's value range, converted to real values.
 */
#include <VexalumaFramework/Components/DisplayOptions2d.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Vexaluma {

DisplayOptions2d::DisplayOptions2d(Data* data)
{
	auto const* set = dynamic_cast<SharedImageSet const*>(data);
	MemImage const* image = set ? set->mem(-1) : nullptr;
	if (!image || image->numElements() == 0)
		return;
	// For example, real values from -1000 to 3000 give a window of 4000 and a level of 1000.
	auto [lo, hi] = image->valueRange();
	lo = image->descriptor().storageToReal(lo);
	hi = image->descriptor().storageToReal(hi);
	// The storage-to-real conversion can reverse the order, for instance when it uses a negative
	// scale.
	if (lo > hi)
		std::swap(lo, hi);
	// A constant or non-finite range leaves the default window and level.
	if (std::isfinite(lo) && std::isfinite(hi) && hi > lo)
	{
		m_window = hi - lo;
		m_level = 0.5 * (hi + lo);
	}
}

DisplayOptions2d::~DisplayOptions2d() = default;

void DisplayOptions2d::configure(Properties const* p)
{
	if (!p)
		return;
	p->param("window", m_window);
	p->param("level", m_level);
	p->param("invert", m_invert);
	std::string presetName = m_transferFunction.presetName();
	// The preset is set only when the key is present, so a missing key keeps the current transfer
	// function.
	if (p->param("transferFunctionPreset", presetName))
		m_transferFunction.setPresetName(presetName);
	auto const blocks = p->subPropertiesAll("Preset");
	// Without "Preset" blocks the current presets are kept; otherwise they are replaced.
	if (blocks.empty())
		return;
	m_presets.clear();
	for (Properties const* b : blocks)
	{
		WindowLevelPreset preset;
		b->param("name", preset.name);
		b->param("window", preset.window);
		b->param("level", preset.level);
		m_presets.push_back(preset);
	}
}

void DisplayOptions2d::configuration(Properties* p) const
{
	if (!p)
		return;
	p->setParam("window", m_window);
	p->setParam("level", m_level);
	p->setParam("invert", m_invert);
	p->setParam("transferFunctionPreset", m_transferFunction.presetName());
	for (WindowLevelPreset const& preset : m_presets)
	{
		Properties* b = p->addSubProperties("Preset");
		b->setParam("name", preset.name);
		b->setParam("window", preset.window);
		b->setParam("level", preset.level);
	}
}

bool DisplayOptions2d::operator==(DisplayOptions2d const& o) const
{
	// The original transfer function is compared too, although configure and configuration never
	// touch it, so two objects with the same stored settings can still differ.
	return m_window == o.m_window && m_level == o.m_level && m_invert == o.m_invert && m_presets == o.m_presets &&
		m_transferFunction == o.m_transferFunction && m_originalTransferFunction == o.m_originalTransferFunction;
}

} // namespace Vexaluma
