#pragma once
// How a 2D display shows a data object: window and level, inversion, named window/level presets and the
// transfer function (with the one the data came with, to return to).
#include <VexalumaFramework/Components/TransferFunction.h>
#include <VexalumaFramework/Data/DataComponent.h>

#include <string>
#include <vector>

namespace Vexaluma {

class Data;

class DisplayOptions2d : public DataComponent<DisplayOptions2d>
{
public:
	struct WindowLevelPreset
	{
		std::string name;
		double window = 1.0;
		double level = 0.5;
		bool operator==(WindowLevelPreset const& o) const
		{
			return name == o.name && window == o.window && level == o.level;
		}
	};

	/// The initial window and level cover the real value range of the data's focus image (window = max -
	/// min, level = the midpoint); 1 and 0.5 when there is no image or it has a single value.
	explicit DisplayOptions2d(Data* data = nullptr);
	DisplayOptions2d(DisplayOptions2d const&) = default;
	DisplayOptions2d& operator=(DisplayOptions2d const&) = default;
	~DisplayOptions2d() override;

	std::string id() const override { return "DisplayOptions2d"; }
	/// Keys "window", "level", "invert", "transferFunctionPreset", and one sub-block "Preset" per preset
	/// (name, window, level). The lookup table is not stored.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	double window() const { return m_window; }
	double level() const { return m_level; }
	bool invert() const { return m_invert; }
	void setWindow(double window) { m_window = window; }
	void setLevel(double level) { m_level = level; }
	void setInvert(bool invert) { m_invert = invert; }

	/// Appends a preset (presets keep the order in which they were added).
	void addWindowLevelPreset(WindowLevelPreset preset) { m_presets.push_back(std::move(preset)); }
	std::vector<WindowLevelPreset> const& windowLevelPresets() const { return m_presets; }

	TransferFunction& transferFunction() { return m_transferFunction; }
	TransferFunction const& transferFunction() const { return m_transferFunction; }
	void setOriginalTransferFunction(TransferFunction const& function) { m_originalTransferFunction = function; }
	TransferFunction const& originalTransferFunction() const { return m_originalTransferFunction; }

	bool operator==(DisplayOptions2d const& o) const;

private:
	double m_window = 1.0;
	double m_level = 0.5;
	bool m_invert = false;
	std::vector<WindowLevelPreset> m_presets;
	TransferFunction m_transferFunction;
	TransferFunction m_originalTransferFunction;
};

} // namespace Vexaluma
