#include "Dicom/DicomElementOrder.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <algorithm>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse data out of tag order beyond the bound.
constexpr unsigned short elementOrderCode = 0x0F23;

} // namespace

void ElementOrder::open(std::size_t level)
{
	while (!m_items.empty() && m_items.back().level >= level)
		m_items.pop_back();
	m_items.push_back({level, {}});
}

bool ElementOrder::element(std::size_t level, std::uint32_t tag, std::uint64_t bytesRead)
{
	// Items deeper than this one have ended.
	while (!m_items.empty() && m_items.back().level > level)
		m_items.pop_back();
	if (m_items.empty() || m_items.back().level != level)
		m_items.push_back({level, {}});
	std::vector<std::uint32_t>& tags = m_items.back().tags;
	// The toolkit passes every element of a greater tag before it finds the place (an equal tag stops it too).
	auto const place = std::upper_bound(tags.begin(), tags.end(), tag);
	std::uint64_t const passed = std::uint64_t(tags.end() - place);
	m_steps += passed;
	if (m_steps > slackSteps + stepsPerByte * bytesRead)
		m_tooCostly = true;
	if (m_tooCostly)
		return false;
	// Moving the tags after the place costs what the toolkit's search costs, a small part of it, within the bound.
	if (place == tags.begin() || *(place - 1) != tag)
		tags.insert(place, tag);
	return true;
}

OFCondition elementOrderRefusal()
{
	return makeOFCondition(OFM_dcmdata, elementOrderCode, OF_error,
		"The elements are so far out of tag order that sorting them would cost the reader time quadratic in their "
		"number; the data is refused");
}

} // namespace Vexaluma::Dicom
