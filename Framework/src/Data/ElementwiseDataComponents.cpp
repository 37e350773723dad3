/*
 * Keeps one component list per element of a container, stored in m_lists in element order.
 * elementInserted, elementRemoved and elementsCleared keep that vector in step with the
 * container's own inserts, removals and clears, so element(i) keeps pointing at the list for
 * element i.
 */
#include <VexalumaFramework/Data/ElementwiseDataComponents.h>

#include <stdexcept>
#include <string>

namespace Vexaluma {

DataComponentList const& ElementwiseDataComponentList::element(int i) const
{
	if (i < 0 || i >= size())
		throw std::out_of_range("no component list for element " + std::to_string(i));
	return *m_lists[static_cast<std::size_t>(i)];
}

DataComponentList& ElementwiseDataComponentList::element(int i)
{
	// The non-const overload reuses the const one's bounds check, so both throw std::out_of_range
	// for any index outside [0, size()).
	return const_cast<DataComponentList&>(static_cast<ElementwiseDataComponentList const&>(*this).element(i));
}

ElementwiseDataComponentData::~ElementwiseDataComponentData() = default;

void ElementwiseDataComponentData::elementInserted(int index)
{
	auto& lists = m_elementwise.m_lists;
	// A negative index inserts at the front and an index past the end appends, e.g. index 7 with 3
	// lists inserts at position 3.
	std::size_t const at = index < 0 ? 0 : std::min(static_cast<std::size_t>(index), lists.size());
	lists.insert(lists.begin() + static_cast<std::ptrdiff_t>(at), std::make_unique<DataComponentList>());
}

void ElementwiseDataComponentData::elementRemoved(int index)
{
	auto& lists = m_elementwise.m_lists;
	// An index outside the current lists is ignored rather than thrown on.
	if (index >= 0 && static_cast<std::size_t>(index) < lists.size())
		lists.erase(lists.begin() + index);
}

void ElementwiseDataComponentData::elementsCleared()
{
	m_elementwise.m_lists.clear();
}

} // namespace Vexaluma
