#pragma once
// What the toolkit's reader pays to put the elements of an item in tag order. It inserts each element it reads by a
// search from the end of the item's sorted list: an element that arrives after n elements of greater tags costs n
// steps, so elements in descending order cost steps quadratic in their number (CT_small with 100,000 private elements
// in descending order: a minute of processor time). A walk over the bytes counts those steps before the toolkit
// reads them and refuses data whose order would cost more than a bound linear in its elements.
#include <cstddef>
#include <cstdint>
#include <vector>

class OFCondition;

namespace Vexaluma::Dicom {

class ElementOrder
{
public:
	/// Steps of the toolkit's search that any data may cost beyond the elements it holds: real files that hold a
	/// few elements out of order (a group written late, a private block) stay far below it.
	static constexpr std::uint64_t slackSteps = std::uint64_t(1) << 22;
	/// Steps per element that data may cost on top of the slack.
	static constexpr std::uint64_t stepsPerElement = 16;

	/// An item (a sequence's item) opens `level` levels deep (the dataset itself is level 0).
	void open(std::size_t level);
	/// An element of `tag` arrives in the item open at `level`; false from the one on whose steps pass the bound.
	bool element(std::size_t level, std::uint32_t tag);
	/// Whether the steps passed the bound.
	bool tooCostly() const { return m_tooCostly; }

private:
	struct Item
	{
		std::size_t level;
		std::vector<std::uint32_t> tags; ///< in tag order, as the toolkit's list holds them
	};
	/// The items open, outermost first.
	std::vector<Item> m_items;
	std::uint64_t m_elements = 0;
	std::uint64_t m_steps = 0;
	bool m_tooCostly = false;
};

/// The refusal of data whose elements are out of tag order beyond ElementOrder's bound.
OFCondition elementOrderRefusal();

} // namespace Vexaluma::Dicom
