/*
 * Keeps a sorted, duplicate-free list of selected indices and a focus index for a container, and
 * shifts both as elements are removed or added.
 */
#include <VexalumaFramework/Data/Selection.h>

#include <algorithm>

namespace Vexaluma {

bool Selection::isSelected(int index, int nonePolicy) const
{
	if (index < 0)
		return false;
	// An empty selection means all or none, depending on nonePolicy.
	if (m_selected.empty())
		return nonePolicy == NoneSelectsAll;
	return std::binary_search(m_selected.begin(), m_selected.end(), index);
}

void Selection::setSelected(std::vector<int> indices)
{
	// Negative indices are dropped, then sorting and deduplication keep the order that
	// binary_search in isSelected relies on.
	indices.erase(std::remove_if(indices.begin(), indices.end(), [](int i) { return i < 0; }), indices.end());
	std::sort(indices.begin(), indices.end());
	indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
	m_selected = std::move(indices);
}

void Selection::elementRemoved(int index, int newSize)
{
	std::vector<int> kept;
	kept.reserve(m_selected.size());
	// Drops the removed index and shifts later ones down, e.g. {1, 3, 5} after removing 3 becomes
	// {1, 4}.
	for (int i : m_selected)
	{
		if (i < index)
			kept.push_back(i);
		else if (i > index)
			kept.push_back(i - 1);
	}
	m_selected = std::move(kept);
	if (newSize <= 0)
		m_focus = -1;
	else if (m_focus > index || m_focus >= newSize)
		m_focus = std::min(m_focus - 1, newSize - 1);
}

void Selection::elementAdded(int newSize)
{
	// Only a missing focus is set, to the first element.
	if (m_focus < 0 && newSize > 0)
		m_focus = 0;
}

} // namespace Vexaluma
