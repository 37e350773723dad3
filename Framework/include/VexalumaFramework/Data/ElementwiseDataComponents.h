#pragma once
// Per-image data component lists of an image set, kept in step with its images.
#include <VexalumaFramework/Data/DataComponentList.h>

#include <memory>
#include <vector>

namespace Vexaluma {

class ElementwiseDataComponentList
{
public:
	int size() const { return static_cast<int>(m_lists.size()); }
	/// The list of element i. Throws std::out_of_range for an index that names no element.
	DataComponentList const& element(int i) const;
	DataComponentList& element(int i);

private:
	friend class ElementwiseDataComponentData;
	std::vector<std::unique_ptr<DataComponentList>> m_lists;
};

class ElementwiseDataComponentData
{
public:
	virtual ~ElementwiseDataComponentData();

	/// The component list of image `imageIndex`. Throws std::out_of_range for an index that names no image.
	DataComponentList& mutableComponents(int imageIndex) { return m_elementwise.element(imageIndex); }
	ElementwiseDataComponentList const& elementwiseComponents() const { return m_elementwise; }

protected:
	void elementInserted(int index); ///< a new, empty list at index
	void elementRemoved(int index);
	void elementsCleared();

private:
	ElementwiseDataComponentList m_elementwise;
};

} // namespace Vexaluma
