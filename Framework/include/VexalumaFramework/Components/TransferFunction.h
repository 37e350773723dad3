#pragma once
// How a display turns image values into colours: an optional lookup table (an RGBA image of n x 1 x 1 float
// pixels in 0..1) and the name of the preset it came from.
#include <memory>
#include <string>

namespace Vexaluma {

class SharedImage;

class TransferFunction
{
public:
	TransferFunction();
	/// Copies deep-copy the lookup table.
	TransferFunction(TransferFunction const& other);
	TransferFunction& operator=(TransferFunction const& other);
	TransferFunction(TransferFunction&&) noexcept;
	TransferFunction& operator=(TransferFunction&&) noexcept;
	~TransferFunction();

	/// Takes sole ownership of the table; null removes it.
	void setLUT(std::unique_ptr<SharedImage> lut);
	SharedImage const* lut() const { return m_lut.get(); }

	void setPresetName(std::string name) { m_presetName = std::move(name); }
	std::string const& presetName() const { return m_presetName; }

	/// Same preset name and the same table entries (or both without a table).
	bool operator==(TransferFunction const& other) const;
	bool operator!=(TransferFunction const& other) const { return !(*this == other); }

private:
	std::unique_ptr<SharedImage> m_lut;
	std::string m_presetName;
};

} // namespace Vexaluma
