/*
 * Holds an optional lookup-table image and a preset name, with value semantics. Copies call
 * clone() on the other object's LUT, so each object owns a separate SharedImage. Moves transfer
 * that ownership. Equality compares the preset name first and then the LUT's memory image element
 * by element.
 */
#include <VexalumaFramework/Components/TransferFunction.h>

#include <VexalumaFramework/Data/SharedImage.h>

namespace Vexaluma {

TransferFunction::TransferFunction() = default;

TransferFunction::TransferFunction(TransferFunction const& other)
	: m_lut(other.m_lut ? other.m_lut->clone() : nullptr)
	, m_presetName(other.m_presetName)
{}

TransferFunction& TransferFunction::operator=(TransferFunction const& other)
{
	if (this != &other)
	{
		m_lut = other.m_lut ? other.m_lut->clone() : nullptr;
		m_presetName = other.m_presetName;
	}
	return *this;
}

TransferFunction::TransferFunction(TransferFunction&&) noexcept = default;
TransferFunction& TransferFunction::operator=(TransferFunction&&) noexcept = default;
TransferFunction::~TransferFunction() = default;

void TransferFunction::setLUT(std::unique_ptr<SharedImage> lut)
{
	m_lut = std::move(lut);
}

bool TransferFunction::operator==(TransferFunction const& other) const
{
	// Two objects differ when only one of them has a LUT; two objects without a LUT are equal when
	// their names match.
	if (m_presetName != other.m_presetName || bool(m_lut) != bool(other.m_lut))
		return false;
	if (!m_lut)
		return true;
	MemImage const* a = m_lut->mem();
	MemImage const* b = other.m_lut->mem();
	// When either LUT has no memory image, the two are equal only if both lack one.
	if (!a || !b)
		return a == b;
	if (a->descriptor().width != b->descriptor().width || a->channels() != b->channels() ||
		a->numElements() != b->numElements())
		return false;
	for (std::uint64_t i = 0; i < a->numElements(); ++i)
		if (a->valueDouble(std::size_t(i)) != b->valueDouble(std::size_t(i)))
			return false;
	return true;
}

} // namespace Vexaluma
