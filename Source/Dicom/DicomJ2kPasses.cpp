#include "Dicom/DicomJ2kPasses.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

namespace Vexaluma::Dicom::J2k {

namespace {

using u64 = std::uint64_t;

// Thrown where the codestream ends before what it declares.
struct Ended
{};
// Thrown where the codestream uses what this reading does not follow.
struct Unfollowed
{};

unsigned be16(std::uint8_t const* p)
{
	return (unsigned(p[0]) << 8) | p[1];
}

std::uint32_t be32(std::uint8_t const* p)
{
	return (std::uint32_t(be16(p)) << 16) | be16(p + 2);
}

u64 ceilDiv(u64 a, u64 b)
{
	return (a + b - 1) / b;
}

u64 ceilShift(u64 a, unsigned shift)
{
	return (a + (u64(1) << shift) - 1) >> shift;
}

struct CodingStyle
{
	unsigned levels = 5;
	unsigned blockWidth = 6; ///< exponent
	unsigned blockHeight = 6;
	unsigned blockStyle = 0;
	unsigned transform = 1; ///< 1: reversible 5-3
	std::array<unsigned, 33> precinctWidth{}; ///< exponents, by resolution
	std::array<unsigned, 33> precinctHeight{};
};

struct Quantisation
{
	unsigned style = 0; ///< 0 none, 1 scalar derived, 2 scalar expounded
	unsigned guardBits = 2;
	std::vector<unsigned> exponents; ///< by sub-band: LL, then HL, LH, HH from the coarsest level
};

struct Defaults
{
	unsigned styleFlags = 0; ///< SOP (1), EPH (2) from the coding style
	unsigned progression = 0;
	unsigned layers = 1;
	std::vector<CodingStyle> coding; ///< by component
	std::vector<Quantisation> quantisation;
};

// Reads SPcod / SPcoc.
void readCodingStyle(std::uint8_t const* p, std::size_t length, bool precincts, CodingStyle& style)
{
	if (length < 5)
		throw Ended{};
	style.levels = p[0];
	style.blockWidth = (p[1] & 0x0F) + 2u;
	style.blockHeight = (p[2] & 0x0F) + 2u;
	style.blockStyle = p[3];
	style.transform = p[4];
	if (style.levels > 32 || style.blockWidth + style.blockHeight > 12)
		throw Unfollowed{};
	for (unsigned r = 0; r <= style.levels; ++r)
	{
		if (precincts && 5 + r >= length)
			throw Ended{};
		style.precinctWidth[r] = precincts ? (p[5 + r] & 0x0F) : 15u;
		style.precinctHeight[r] = precincts ? (p[5 + r] >> 4) : 15u;
	}
}

void readQuantisation(std::uint8_t const* p, std::size_t length, Quantisation& q)
{
	if (length < 1)
		throw Ended{};
	q.style = p[0] & 0x1F;
	q.guardBits = p[0] >> 5;
	q.exponents.clear();
	if (q.style == 0)
		for (std::size_t i = 1; i < length; ++i)
			q.exponents.push_back(p[i] >> 3);
	else if (q.style == 1 || q.style == 2)
		for (std::size_t i = 1; i + 1 < length; i += 2)
			q.exponents.push_back(be16(p + i) >> 11);
	else
		throw Unfollowed{};
	if (q.exponents.empty())
		throw Ended{};
}

// The component index of COC and QCC: one byte, two where there are more than 256 components.
unsigned componentOf(std::uint8_t const*& p, std::size_t& length, std::size_t components)
{
	unsigned c = 0;
	if (components > 256)
	{
		if (length < 2)
			throw Ended{};
		c = be16(p);
		p += 2;
		length -= 2;
	}
	else
	{
		if (length < 1)
			throw Ended{};
		c = p[0];
		p += 1;
		length -= 1;
	}
	if (c >= components)
		throw Unfollowed{};
	return c;
}

// Applies a marker segment of the main or a tile-part header to the coding it describes.
void applySegment(unsigned marker, std::uint8_t const* p, std::size_t length, Defaults& d)
{
	std::size_t const components = d.coding.size();
	switch (marker)
	{
		case 0xFF52: // COD
		{
			if (length < 5)
				throw Ended{};
			d.styleFlags = p[0];
			d.progression = p[1];
			d.layers = be16(p + 2);
			CodingStyle style;
			readCodingStyle(p + 5, length - 5, (p[0] & 1) != 0, style);
			std::fill(d.coding.begin(), d.coding.end(), style);
			break;
		}
		case 0xFF53: // COC
		{
			unsigned const c = componentOf(p, length, components);
			if (length < 1)
				throw Ended{};
			readCodingStyle(p + 1, length - 1, (p[0] & 1) != 0, d.coding[c]);
			break;
		}
		case 0xFF5C: // QCD
		{
			Quantisation q;
			readQuantisation(p, length, q);
			std::fill(d.quantisation.begin(), d.quantisation.end(), q);
			break;
		}
		case 0xFF5D: // QCC
		{
			unsigned const c = componentOf(p, length, components);
			readQuantisation(p, length, d.quantisation[c]);
			break;
		}
		case 0xFF5E: // RGN: shifted bit-planes
		case 0xFF5F: // POC
		case 0xFF60: // PPM
		case 0xFF61: // PPT
			throw Unfollowed{};
		default:
			break;
	}
}

// The bits of a packet header, with the bit stuffing after 0xFF bytes.
class Bits
{
public:
	Bits(std::uint8_t const* p, std::uint8_t const* end)
		: m_p(p)
		, m_end(end)
	{}
	unsigned bit()
	{
		if (m_count == 0)
			next();
		--m_count;
		return (m_buffer >> m_count) & 1u;
	}
	unsigned bits(unsigned n)
	{
		unsigned v = 0;
		for (unsigned i = 0; i < n; ++i)
			v = (v << 1) | bit();
		return v;
	}
	// The end of the header: a byte that ends with 0xFF is followed by its stuffed byte.
	std::uint8_t const* align()
	{
		if ((m_buffer & 0xFF) == 0xFF)
			next();
		m_count = 0;
		return m_p;
	}

private:
	void next()
	{
		m_buffer = (m_buffer << 8) & 0xFFFF;
		m_count = m_buffer == 0xFF00 ? 7 : 8;
		if (m_p >= m_end)
			throw Ended{};
		m_buffer |= *m_p++;
	}
	std::uint8_t const* m_p;
	std::uint8_t const* m_end;
	unsigned m_buffer = 0;
	unsigned m_count = 0;
};

// A tag tree over width x height leaves.
class TagTree
{
public:
	TagTree(unsigned width, unsigned height)
	{
		unsigned w = width, h = height;
		do
		{
			m_levels.push_back({w, h, m_nodes.size()});
			m_nodes.resize(m_nodes.size() + std::size_t(w) * h);
			w = (w + 1) / 2;
			h = (h + 1) / 2;
		} while (m_levels.back().width * m_levels.back().height > 1);
	}
	// Whether the leaf's value is below `threshold`, reading what the header says of it.
	bool below(Bits& bits, unsigned x, unsigned y, unsigned threshold)
	{
		std::vector<Node*> path;
		for (auto const& level : m_levels)
		{
			path.push_back(&m_nodes[level.first + std::size_t(y) * level.width + x]);
			x /= 2;
			y /= 2;
		}
		unsigned low = 0;
		for (auto it = path.rbegin(); it != path.rend(); ++it)
		{
			Node& node = **it;
			if (low > node.low)
				node.low = low;
			else
				low = node.low;
			while (low < threshold && low < node.value)
			{
				if (bits.bit())
					node.value = low;
				else
					++low;
			}
			node.low = low;
		}
		return path.front()->value < threshold;
	}
	unsigned value(unsigned x, unsigned y) const { return m_nodes[std::size_t(y) * m_levels.front().width + x].value; }

private:
	struct Node
	{
		unsigned value = ~0u;
		unsigned low = 0;
	};
	struct Level
	{
		unsigned width;
		unsigned height;
		std::size_t first;
	};
	std::vector<Level> m_levels;
	std::vector<Node> m_nodes;
};

// The trailing coding passes of a code-block that a lossless coder may leave out because they code nothing.
constexpr unsigned omittable = 4;

struct Block
{
	bool included = false;
	unsigned zeroPlanes = 0;
	unsigned passes = 0;
	unsigned lengthBits = 3;
	unsigned segmentPasses = 0; ///< passes in the current segment
	unsigned segmentMaximum = 0;
};

struct PrecinctBand
{
	unsigned width = 0; ///< code-blocks
	unsigned height = 0;
	unsigned magnitudeBits = 0; ///< Mb of the sub-band
	std::vector<Block> blocks;
	TagTree inclusion{1, 1};
	TagTree zeroPlanes{1, 1};
};

struct Precinct
{
	std::vector<PrecinctBand> bands;
};

struct Resolution
{
	unsigned precinctsWide = 0;
	unsigned precinctsHigh = 0;
	std::vector<Precinct> precincts;
};

unsigned passCount(Bits& bits)
{
	if (!bits.bit())
		return 1;
	if (!bits.bit())
		return 2;
	unsigned n = bits.bits(2);
	if (n != 3)
		return 3 + n;
	n = bits.bits(5);
	if (n != 31)
		return 6 + n;
	return 37 + bits.bits(7);
}

unsigned floorLog2(unsigned v)
{
	unsigned l = 0;
	while (v > 1)
	{
		v >>= 1;
		++l;
	}
	return l;
}

// The passes a new segment of the block takes at most, by its code-block style.
unsigned segmentMaximum(unsigned blockStyle, bool first, unsigned previous)
{
	if (blockStyle & 0x04) // a termination after every pass
		return 1;
	if (blockStyle & 0x01) // arithmetic coding bypass
		return first ? 10 : (previous == 1 || previous == 10) ? 2 : 1;
	return 109;
}

// Reads one packet header and steps over its body. Returns where the next packet begins.
std::uint8_t const* readPacket(std::uint8_t const* p, std::uint8_t const* end, Precinct& precinct, unsigned layer,
	unsigned styleFlags, unsigned blockStyle)
{
	if (end - p >= 6 && p[0] == 0xFF && p[1] == 0x91)
		p += 6; // a start-of-packet marker segment
	Bits bits(p, end);
	u64 body = 0;
	if (bits.bit())
	{
		for (PrecinctBand& band : precinct.bands)
			for (unsigned y = 0; y < band.height; ++y)
				for (unsigned x = 0; x < band.width; ++x)
				{
					Block& block = band.blocks[std::size_t(y) * band.width + x];
					bool const first = !block.included;
					bool const in = first ? band.inclusion.below(bits, x, y, layer + 1) : bits.bit() != 0;
					if (!in)
						continue;
					if (first)
					{
						unsigned planes = 0;
						while (!band.zeroPlanes.below(bits, x, y, planes + 1))
							if (++planes > 74)
								throw Unfollowed{};
						block.zeroPlanes = planes;
						block.included = true;
					}
					unsigned passes = passCount(bits);
					unsigned increment = 0;
					while (bits.bit())
						++increment;
					block.lengthBits += increment;
					if (block.lengthBits > 32)
						throw Unfollowed{};
					bool firstSegment = first;
					while (passes > 0)
					{
						if (firstSegment || block.segmentPasses == block.segmentMaximum)
						{
							block.segmentMaximum = segmentMaximum(blockStyle, firstSegment, block.segmentMaximum);
							block.segmentPasses = 0;
							firstSegment = false;
						}
						unsigned const taken = std::min(passes, block.segmentMaximum - block.segmentPasses);
						body += bits.bits(block.lengthBits + floorLog2(taken));
						block.segmentPasses += taken;
						block.passes += taken;
						passes -= taken;
					}
				}
	}
	p = bits.align();
	if ((styleFlags & 0x04) && end - p >= 2 && p[0] == 0xFF && p[1] == 0x92)
		p += 2; // end of packet header
	if (body > u64(end - p))
		throw Ended{};
	return p + body;
}

struct TileComponent
{
	CodingStyle const* style = nullptr;
	Quantisation const* quantisation = nullptr;
	std::vector<Resolution> resolutions;
};

// The sub-band's Mb: guard bits plus its exponent, less one.
unsigned magnitudeBits(Quantisation const& q, unsigned levels, unsigned resolution, unsigned band)
{
	unsigned const index = resolution == 0 ? 0 : 1 + 3 * (resolution - 1) + band;
	unsigned exponent = 0;
	if (q.style == 1)
	{
		// Derived from the LL exponent: one less for each level closer to the image.
		unsigned const level = resolution == 0 ? levels : levels + 1 - resolution;
		if (q.exponents[0] + level < levels)
			throw Unfollowed{};
		exponent = q.exponents[0] + level - levels;
	}
	else
	{
		if (index >= q.exponents.size())
			throw Ended{};
		exponent = q.exponents[index];
	}
	return q.guardBits + exponent - 1;
}

// Builds the precincts and code-blocks of a tile-component whose samples span [x0, x1) x [y0, y1).
void layOut(TileComponent& tc, u64 x0, u64 y0, u64 x1, u64 y1)
{
	CodingStyle const& cs = *tc.style;
	unsigned const levels = cs.levels;
	tc.resolutions.resize(levels + 1);
	u64 blocks = 0;
	for (unsigned r = 0; r <= levels; ++r)
	{
		Resolution& res = tc.resolutions[r];
		unsigned const down = levels - r;
		u64 const rx0 = ceilShift(x0, down), rx1 = ceilShift(x1, down), ry0 = ceilShift(y0, down),
				  ry1 = ceilShift(y1, down);
		unsigned const ppx = cs.precinctWidth[r], ppy = cs.precinctHeight[r];
		if (r > 0 && (ppx == 0 || ppy == 0))
			throw Unfollowed{};
		u64 const px0 = (rx0 >> ppx) << ppx, py0 = (ry0 >> ppy) << ppy;
		res.precinctsWide = rx1 > rx0 ? unsigned(ceilShift(rx1, ppx) - (rx0 >> ppx)) : 0;
		res.precinctsHigh = ry1 > ry0 ? unsigned(ceilShift(ry1, ppy) - (ry0 >> ppy)) : 0;
		if (u64(res.precinctsWide) * res.precinctsHigh > (u64(1) << 20))
			throw Unfollowed{};
		res.precincts.resize(std::size_t(res.precinctsWide) * res.precinctsHigh);
		unsigned const bandCount = r == 0 ? 1 : 3;
		// In a sub-band of a resolution above the lowest, precincts and code-blocks are half as large.
		unsigned const bw = std::min(cs.blockWidth, r == 0 ? ppx : ppx - 1);
		unsigned const bh = std::min(cs.blockHeight, r == 0 ? ppy : ppy - 1);
		for (unsigned b = 0; b < bandCount; ++b)
		{
			u64 bx0 = rx0, bx1 = rx1, by0 = ry0, by1 = ry1;
			u64 cx0 = px0, cy0 = py0;
			unsigned cw = ppx, ch = ppy;
			if (r > 0)
			{
				unsigned const level = levels - r; // OpenJPEG's numbering: the band is at level + 1
				u64 const xo = b == 0 || b == 2 ? 1 : 0, yo = b == 1 || b == 2 ? 1 : 0;
				auto const band = [&](u64 v, u64 o) {
					u64 const shifted = u64(1) << level;
					return v >= shifted * o ? ceilShift(v - shifted * o, level + 1) : 0;
				};
				bx0 = band(x0, xo);
				bx1 = band(x1, xo);
				by0 = band(y0, yo);
				by1 = band(y1, yo);
				cx0 = px0 >> 1;
				cy0 = py0 >> 1;
				cw = ppx - 1;
				ch = ppy - 1;
			}
			unsigned const mb = magnitudeBits(*tc.quantisation, levels, r, b);
			for (unsigned py = 0; py < res.precinctsHigh; ++py)
				for (unsigned px = 0; px < res.precinctsWide; ++px)
				{
					PrecinctBand pb;
					pb.magnitudeBits = mb;
					u64 const sx0 = std::max(cx0 + (u64(px) << cw), bx0),
							  sx1 = std::min(cx0 + (u64(px + 1) << cw), bx1);
					u64 const sy0 = std::max(cy0 + (u64(py) << ch), by0),
							  sy1 = std::min(cy0 + (u64(py + 1) << ch), by1);
					if (bx1 > bx0 && by1 > by0 && sx1 > sx0 && sy1 > sy0)
					{
						pb.width = unsigned(ceilShift(sx1, bw) - (sx0 >> bw));
						pb.height = unsigned(ceilShift(sy1, bh) - (sy0 >> bh));
					}
					blocks += u64(pb.width) * pb.height;
					if (blocks > (u64(1) << 24))
						throw Unfollowed{};
					pb.blocks.resize(std::size_t(pb.width) * pb.height);
					pb.inclusion = TagTree(std::max(pb.width, 1u), std::max(pb.height, 1u));
					pb.zeroPlanes = TagTree(std::max(pb.width, 1u), std::max(pb.height, 1u));
					if (bx1 > bx0 && by1 > by0) // an empty sub-band has no place in the packet headers
						res.precincts[std::size_t(py) * res.precinctsWide + px].bands.push_back(std::move(pb));
				}
		}
	}
}

struct Siz
{
	u64 x1 = 0, y1 = 0, x0 = 0, y0 = 0, tileWidth = 0, tileHeight = 0, tileX0 = 0, tileY0 = 0;
	struct Component
	{
		unsigned dx = 1, dy = 1;
	};
	std::vector<Component> components;
};

Coding codingOfTile(Siz const& siz, Defaults const& d, u64 tile, std::vector<std::uint8_t> const& data)
{
	u64 const tilesWide = ceilDiv(siz.x1 - siz.tileX0, siz.tileWidth);
	u64 const p = tile % tilesWide, q = tile / tilesWide;
	u64 const tx0 = std::max(siz.tileX0 + p * siz.tileWidth, siz.x0);
	u64 const tx1 = std::min(siz.tileX0 + (p + 1) * siz.tileWidth, siz.x1);
	u64 const ty0 = std::max(siz.tileY0 + q * siz.tileHeight, siz.y0);
	u64 const ty1 = std::min(siz.tileY0 + (q + 1) * siz.tileHeight, siz.y1);
	std::vector<TileComponent> components(siz.components.size());
	unsigned maxResolutions = 0;
	for (std::size_t c = 0; c < components.size(); ++c)
	{
		TileComponent& tc = components[c];
		tc.style = &d.coding[c];
		tc.quantisation = &d.quantisation[c];
		layOut(tc, ceilDiv(tx0, siz.components[c].dx), ceilDiv(ty0, siz.components[c].dy),
			ceilDiv(tx1, siz.components[c].dx), ceilDiv(ty1, siz.components[c].dy));
		maxResolutions = std::max(maxResolutions, tc.style->levels + 1);
	}

	std::uint8_t const* at = data.data();
	std::uint8_t const* const end = data.data() + data.size();
	auto const packets = [&](unsigned c, unsigned r, unsigned l) {
		TileComponent& tc = components[c];
		if (r >= tc.resolutions.size())
			return;
		for (Precinct& precinct : tc.resolutions[r].precincts)
			at = readPacket(at, end, precinct, l, d.styleFlags, tc.style->blockStyle);
	};
	// Orders driven by position agree with the others where every resolution has one precinct at most.
	bool onePrecinct = true;
	for (TileComponent const& tc : components)
		for (Resolution const& res : tc.resolutions)
			onePrecinct = onePrecinct && res.precincts.size() <= 1;
	unsigned const layers = d.layers;
	std::size_t const count = components.size();
	switch (d.progression)
	{
		case 0: // layer, resolution, component, position
			for (unsigned l = 0; l < layers; ++l)
				for (unsigned r = 0; r < maxResolutions; ++r)
					for (unsigned c = 0; c < count; ++c)
						packets(c, r, l);
			break;
		case 1: // resolution, layer, component, position
			for (unsigned r = 0; r < maxResolutions; ++r)
				for (unsigned l = 0; l < layers; ++l)
					for (unsigned c = 0; c < count; ++c)
						packets(c, r, l);
			break;
		case 2: // resolution, position, component, layer
			if (!onePrecinct)
				throw Unfollowed{};
			for (unsigned r = 0; r < maxResolutions; ++r)
				for (unsigned c = 0; c < count; ++c)
					for (unsigned l = 0; l < layers; ++l)
						packets(c, r, l);
			break;
		case 3: // position, component, resolution, layer
		case 4: // component, position, resolution, layer
			if (!onePrecinct)
				throw Unfollowed{};
			for (unsigned c = 0; c < count; ++c)
				for (unsigned r = 0; r < maxResolutions; ++r)
					for (unsigned l = 0; l < layers; ++l)
						packets(c, r, l);
			break;
		default:
			throw Unfollowed{};
	}

	// A code-block coded whole holds its cleanup pass for its most significant bit-plane and then three passes
	// for each plane below it. Lossless coders may leave out the last passes of a block when they code nothing
	// (seen: the last plane and the cleanup pass above it); a block that lacks more has lost values, as a coder
	// held to a rate leaves it.
	for (TileComponent const& tc : components)
		for (Resolution const& res : tc.resolutions)
			for (Precinct const& precinct : res.precincts)
				for (PrecinctBand const& band : precinct.bands)
					for (Block const& block : band.blocks)
					{
						if (!block.included)
							continue;
						int const planes = int(band.magnitudeBits) - int(block.zeroPlanes);
						if (planes > 0 && block.passes + omittable < unsigned(3 * planes - 2))
							return Coding::Incomplete;
					}
	return Coding::Complete;
}

} // namespace

Coding codingOf(std::uint8_t const* bytes, std::size_t size, std::uint64_t samples)
{
	if (!bytes || size < 4 || be16(bytes) != 0xFF4F)
		return Coding::Unknown;
	try
	{
		Siz siz;
		Defaults defaults;
		bool sizRead = false;
		std::size_t at = 2;
		// The main header, up to the first tile-part.
		while (true)
		{
			if (at + 4 > size)
				throw Ended{};
			unsigned const marker = be16(bytes + at);
			if (marker == 0xFF90)
				break;
			std::size_t const length = be16(bytes + at + 2);
			if ((marker & 0xFF00) != 0xFF00 || length < 2)
				return Coding::Unknown;
			if (at + 2 + length > size)
				throw Ended{};
			std::uint8_t const* p = bytes + at + 4;
			if (marker == 0xFF51)
			{
				if (length < 38)
					throw Ended{};
				siz.x1 = be32(p + 2);
				siz.y1 = be32(p + 6);
				siz.x0 = be32(p + 10);
				siz.y0 = be32(p + 14);
				siz.tileWidth = be32(p + 18);
				siz.tileHeight = be32(p + 22);
				siz.tileX0 = be32(p + 26);
				siz.tileY0 = be32(p + 30);
				unsigned const components = be16(p + 34);
				if (components == 0 || length < 38 + 3 * std::size_t(components))
					throw Ended{};
				for (unsigned c = 0; c < components; ++c)
					siz.components.push_back(
						{std::max(1u, unsigned(p[37 + 3 * c])), std::max(1u, unsigned(p[38 + 3 * c]))});
				if (siz.x1 <= siz.x0 || siz.y1 <= siz.y0 || siz.tileWidth == 0 || siz.tileHeight == 0 ||
					siz.tileX0 > siz.x0 || siz.tileY0 > siz.y0)
					return Coding::Unknown;
				if (samples > 0 && siz.x1 - siz.x0 > samples / components / (siz.y1 - siz.y0))
					return Coding::Unknown;
				defaults.coding.resize(components);
				defaults.quantisation.resize(components);
				sizRead = true;
			}
			else if (sizRead)
				applySegment(marker, p, length - 2, defaults);
			else
				return Coding::Unknown;
			at += 2 + length;
		}
		if (!sizRead)
			return Coding::Unknown;
		u64 const tiles = ceilDiv(siz.x1 - siz.tileX0, siz.tileWidth) * ceilDiv(siz.y1 - siz.tileY0, siz.tileHeight);
		if (tiles > 65535)
			return Coding::Unknown;
		std::vector<std::vector<std::uint8_t>> data(tiles);
		std::vector<Defaults> tileDefaults(tiles, defaults);
		std::vector<bool> seen(tiles, false);
		// The tile-parts: each one's header may set the coding of its tile; its data follows.
		while (at + 2 <= size && be16(bytes + at) == 0xFF90)
		{
			if (at + 12 > size)
				throw Ended{};
			unsigned const tile = be16(bytes + at + 4);
			u64 const length = be32(bytes + at + 6);
			if (tile >= tiles)
				return Coding::Unknown;
			u64 const partEnd = length == 0 ? size : at + length;
			if (partEnd > size)
				throw Ended{};
			std::size_t h = at + 12;
			while (true)
			{
				if (h + 2 > partEnd)
					throw Ended{};
				unsigned const marker = be16(bytes + h);
				if (marker == 0xFF93)
					break;
				if (h + 4 > partEnd)
					throw Ended{};
				std::size_t const segment = be16(bytes + h + 2);
				if (segment < 2 || h + 2 + segment > partEnd)
					throw Ended{};
				applySegment(marker, bytes + h + 4, segment - 2, tileDefaults[tile]);
				h += 2 + segment;
			}
			h += 2;
			u64 const dataEnd =
				length == 0 && partEnd >= 2 && be16(bytes + partEnd - 2) == 0xFFD9 ? partEnd - 2 : partEnd;
			if (dataEnd > h)
				data[tile].insert(data[tile].end(), bytes + h, bytes + dataEnd);
			seen[tile] = true;
			at = std::size_t(partEnd);
		}
		if (std::find(seen.begin(), seen.end(), false) != seen.end())
			return Coding::Incomplete; // a tile that is not there
		// Values are lost wherever a tile's component is transformed irreversibly or quantised, whatever its
		// passes: the main header, a COC or a tile-part's own coding style may say so.
		for (Defaults const& tileDefault : tileDefaults)
			for (std::size_t k = 0; k < tileDefault.coding.size(); ++k)
				if (tileDefault.coding[k].transform != 1 || tileDefault.quantisation[k].style != 0)
					return Coding::Irreversible;
		bool incomplete = false;
		for (u64 t = 0; t < tiles; ++t)
			if (codingOfTile(siz, tileDefaults[t], t, data[t]) == Coding::Incomplete)
				incomplete = true;
		return incomplete ? Coding::Incomplete : Coding::Complete;
	}
	catch (Ended const&)
	{
		return Coding::Incomplete;
	}
	catch (Unfollowed const&)
	{
		return Coding::Unknown;
	}
	catch (std::bad_alloc const&)
	{
		return Coding::Unknown;
	}
}

} // namespace Vexaluma::Dicom::J2k
