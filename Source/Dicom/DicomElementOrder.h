#pragma once
// What the toolkit's reader pays to put the elements of an item in tag order. It inserts each element it reads by a
// search from the end of the item's sorted list: an element that arrives after n elements of greater tags costs n
// steps, so elements in descending order cost steps quadratic in their number (CT_small with 100,000 private elements
// in descending order: a minute of processor time). A walk over the bytes counts those steps before the toolkit
// reads them and refuses data whose order would cost more than a bound linear in the bytes that arrived.
//
// The bound is per byte, not per element: real files pay many steps per element where an element repeats. A file
// padded with zeros after its pixel data holds hundreds of thousands of elements (0000,0000) of eight bytes, and the
// toolkit searches the whole dataset for each before it drops it as a repeat (a GE MR slice with 99 elements and
// 2.5 MB of zeros: 31 million steps, read in well under a second). Measured on the toolkit's reader, a step costs
// about 7 ns and reading an element of ten bytes about 4 us, so 64 steps per byte let sorting cost at most about
// what reading the same bytes as elements costs, while a dataset padded at its end passes up to 512 elements before
// its padding.
#include <cstddef>
#include <cstdint>
#include <vector>

class OFCondition;

namespace Vexaluma::Dicom {

class ElementOrder
{
public:
	/// Steps of the toolkit's search that any data may cost beyond the bytes it holds: real files that hold a
	/// few elements out of order (a group written late, a private block) stay far below it.
	static constexpr std::uint64_t slackSteps = std::uint64_t(1) << 22;
	/// Steps per byte read that data may cost on top of the slack.
	static constexpr std::uint64_t stepsPerByte = 64;

	/// An item (a sequence's item) opens `level` levels deep (the dataset itself is level 0).
	void open(std::size_t level);
	/// An element of `tag` arrives in the item open at `level`, `bytesRead` bytes into the data; false from the one
	/// on whose steps pass the bound.
	bool element(std::size_t level, std::uint32_t tag, std::uint64_t bytesRead);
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
	std::uint64_t m_steps = 0;
	bool m_tooCostly = false;
};

/// The refusal of data whose elements are out of tag order beyond ElementOrder's bound.
OFCondition elementOrderRefusal();

} // namespace Vexaluma::Dicom
