#pragma once
// Elements far out of tag order, the costliest shape for the toolkit's reader: each element it inserts is searched
// for among those of its block read before it, so a block of n elements costs it steps quadratic in n.
#include <algorithm>
#include <cstddef>
#include <string>

namespace Vexaluma::Test {

/// Private LO elements of two bytes ("x "), numbered n = 0.. in groups 000B, 000D, ...: `count` of them, in blocks
/// of `block` elements whose numbers descend within the block and ascend from block to block (block >= count: all
/// descending), little endian with explicit VR or implicit VR.
inline std::string descendingBlocks(std::size_t count, std::size_t block, bool explicitVr = true)
{
	std::string out;
	out.reserve(count * 10);
	for (std::size_t first = 0; first < count; first += block)
	{
		std::size_t const size = std::min(block, count - first);
		for (std::size_t i = 0; i < size; ++i)
		{
			std::size_t const n = first + size - 1 - i;
			unsigned const group = 0x000B + 2 * unsigned(n / 0xF000);
			unsigned const element = 0x1000 + unsigned(n % 0xF000);
			char const tag[] = {char(group & 0xFF), char(group >> 8), char(element & 0xFF), char(element >> 8)};
			out.append(tag, sizeof tag);
			if (explicitVr)
				out.append("LO\x02\x00x ", 6);
			else
				out.append("\x02\x00\x00\x00x ", 6);
		}
	}
	return out;
}

} // namespace Vexaluma::Test
