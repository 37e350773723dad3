#pragma once
// Which images of an image set are selected, and which one has the focus.
#include <vector>

namespace Vexaluma {

class Selection
{
public:
	/// Policy for isSelected when nothing is selected: 0 nothing counts as selected, 1 everything does.
	enum NonePolicy : int
	{
		NoneSelectsNothing = 0,
		NoneSelectsAll = 1
	};

	bool isSelected(int index, int nonePolicy = NoneSelectsNothing) const;
	std::vector<int> const& selectedIndices() const { return m_selected; }
	void setSelected(std::vector<int> indices); ///< sorted, duplicates and negatives dropped
	void clearSelection() { m_selected.clear(); }

	/// The focus (current) image; -1 when there is none.
	int focus() const { return m_focus; }
	void setFocus(int index) { m_focus = index < 0 ? -1 : index; }

	/// Keeps indices in step when the owner inserts or removes element `index` (owner's size after the change).
	void elementRemoved(int index, int newSize);
	void elementAdded(int newSize);
	void clearAll()
	{
		m_selected.clear();
		m_focus = -1;
	}

private:
	std::vector<int> m_selected;
	int m_focus = -1;
};

} // namespace Vexaluma
