#include "Dicom/DicomJ2kPasses.h"
#include "Dicom/DicomLoader_Frames.h"
#include "Dicom/DicomSequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <dcmjp2k/dj2k.h>
#include <dcmjp2k/djcodecd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace Vexaluma::Dicom::J2k {

namespace {

using u64 = std::uint64_t;

// Thrown where the codestream ends before what it declares.
struct Ended
{
	char const* what = "ends before its packets or tiles do";
	bool overclaims = false; ///< its header claims more tiles or packets than its bytes can hold
};
// Thrown where the codestream uses what this reading does not follow.
struct Unfollowed
{
	char const* what;
};
// Thrown where a tile has no tile-part.
struct Missing
{
	char const* what;
};

// What the reading may spend on each sample that a decoding of the codestream produces.
constexpr u64 stepsPerSample = 4;
constexpr u64 memoryPerSample = 16;

// Thrown where the reading has taken as many steps, or holds as much memory, as the codestream's bytes (and the
// samples its decoding must produce anyway) allow.
struct TooMany
{};

// The steps of the reading and the memory it holds, counted against bounds set by the bytes and, once the image
// size is known, by the samples of the frame.
class Budget
{
public:
	Budget(u64 steps, u64 memory)
		: m_stepBound(steps)
		, m_memoryBound(memory)
	{}
	void take(u64 count)
	{
		if (count > m_stepBound - m_taken)
		{
			m_taken = m_stepBound;
			throw TooMany{};
		}
		m_taken += count;
	}
	void hold(u64 bytes)
	{
		if (bytes > m_memoryBound - m_held)
			throw TooMany{};
		m_held += bytes;
		m_peak = std::max(m_peak, m_held);
	}
	void release(u64 bytes) { m_held -= std::min(bytes, m_held); }
	void widen(u64 steps, u64 memory)
	{
		m_stepBound += steps;
		m_memoryBound += memory;
	}
	u64 taken() const { return m_taken; }
	u64 peak() const { return m_peak; }

private:
	u64 m_stepBound;
	u64 m_memoryBound;
	u64 m_taken = 0;
	u64 m_held = 0;
	u64 m_peak = 0;
};

// Memory held for as long as this lives.
class Held
{
public:
	explicit Held(Budget& budget)
		: m_budget(budget)
	{}
	~Held() { m_budget.release(m_bytes); }
	Held(Held const&) = delete;
	Held& operator=(Held const&) = delete;
	void hold(u64 bytes)
	{
		m_budget.hold(bytes);
		m_bytes += bytes;
	}

private:
	Budget& m_budget;
	u64 m_bytes = 0;
};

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
	std::array<std::uint8_t, 33> precinctWidth{}; ///< exponents, by resolution
	std::array<std::uint8_t, 33> precinctHeight{};
};

struct Quantisation
{
	unsigned style = 0; ///< 0 none, 1 scalar derived, 2 scalar expounded
	unsigned guardBits = 2;
	std::vector<std::uint8_t> exponents; ///< by sub-band: LL, then HL, LH, HH from the coarsest level
};

// What the segments of one header set: the main header's, or the tile-part headers' of one tile. A segment for
// every component (COD, QCD) is kept once, however many components there are, and one for a component (COC, QCC,
// RGN) beside it, so that a header holds what its bytes say and nothing is copied per component or per tile.
// A later segment for every component replaces the ones for single components read before it, as a decoder that
// applies the segments in order does.
struct Header
{
	bool hasCod = false;
	unsigned styleFlags = 0; ///< SOP (1), EPH (2) from the coding style
	unsigned progression = 0;
	unsigned layers = 1;
	CodingStyle cod;
	std::map<unsigned, CodingStyle> coc;
	std::shared_ptr<Quantisation const> qcd;
	std::map<unsigned, std::shared_ptr<Quantisation const>> qcc;
	std::map<unsigned, unsigned> roiShift; ///< by component: bit-planes a region of interest is scaled up by
};

// The coding of a tile: its own header's settings over the main header's.
class Settings
{
public:
	Settings(Header const& main, Header const* own)
		: m_main(main)
		, m_own(own)
	{}
	unsigned styleFlags() const { return m_own && m_own->hasCod ? m_own->styleFlags : m_main.styleFlags; }
	unsigned progression() const { return m_own && m_own->hasCod ? m_own->progression : m_main.progression; }
	unsigned layers() const { return m_own && m_own->hasCod ? m_own->layers : m_main.layers; }
	CodingStyle const& style(unsigned c) const
	{
		if (m_own)
		{
			if (auto it = m_own->coc.find(c); it != m_own->coc.end())
				return it->second;
			if (m_own->hasCod)
				return m_own->cod;
		}
		auto it = m_main.coc.find(c);
		return it != m_main.coc.end() ? it->second : m_main.cod;
	}
	Quantisation const& quantisation(unsigned c) const
	{
		static Quantisation const none;
		if (m_own)
		{
			if (auto it = m_own->qcc.find(c); it != m_own->qcc.end())
				return *it->second;
			if (m_own->qcd)
				return *m_own->qcd;
		}
		if (auto it = m_main.qcc.find(c); it != m_main.qcc.end())
			return *it->second;
		return m_main.qcd ? *m_main.qcd : none;
	}
	unsigned roiShift(unsigned c) const
	{
		if (m_own)
			if (auto it = m_own->roiShift.find(c); it != m_own->roiShift.end())
				return it->second;
		auto it = m_main.roiShift.find(c);
		return it != m_main.roiShift.end() ? it->second : 0;
	}
	// Whether some component is transformed irreversibly or quantised: the components that a segment names
	// alone, and one that none names standing for all the others, in as many steps as segments were read.
	bool lossy(std::size_t components) const
	{
		std::set<unsigned> named;
		for (Header const* h : {&m_main, m_own})
			if (h)
			{
				for (auto const& entry : h->coc)
					named.insert(entry.first);
				for (auto const& entry : h->qcc)
					named.insert(entry.first);
			}
		auto const loses = [&](unsigned c) { return style(c).transform != 1 || quantisation(c).style != 0; };
		if (std::any_of(named.begin(), named.end(), loses))
			return true;
		if (named.size() >= components)
			return false;
		unsigned unnamed = 0;
		for (unsigned c : named)
			if (c == unnamed)
				++unnamed;
		return loses(unnamed);
	}

private:
	Header const& m_main;
	Header const* m_own;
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
		throw Unfollowed{"a coding style out of range"};
	if (style.blockStyle & 0x40)
		throw Unfollowed{"high-throughput code-blocks"};
	for (unsigned r = 0; r <= style.levels; ++r)
	{
		if (precincts && 5 + r >= length)
			throw Ended{};
		style.precinctWidth[r] = std::uint8_t(precincts ? (p[5 + r] & 0x0F) : 15);
		style.precinctHeight[r] = std::uint8_t(precincts ? (p[5 + r] >> 4) : 15);
	}
}

std::shared_ptr<Quantisation const> readQuantisation(std::uint8_t const* p, std::size_t length)
{
	if (length < 1)
		throw Ended{};
	auto q = std::make_shared<Quantisation>();
	q->style = p[0] & 0x1F;
	q->guardBits = p[0] >> 5;
	if (q->style == 0)
		for (std::size_t i = 1; i < length; ++i)
			q->exponents.push_back(std::uint8_t(p[i] >> 3));
	else if (q->style == 1 || q->style == 2)
		for (std::size_t i = 1; i + 1 < length; i += 2)
			q->exponents.push_back(std::uint8_t(be16(p + i) >> 11));
	else
		throw Unfollowed{"an unknown quantisation style"};
	if (q->exponents.empty())
		throw Ended{};
	return q;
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
		throw Unfollowed{"a marker segment for a component that is not there"};
	return c;
}

// Whether the marker's segment changes the coding that a header describes.
bool setsCoding(unsigned marker)
{
	switch (marker)
	{
		case 0xFF52: // COD
		case 0xFF53: // COC
		case 0xFF5C: // QCD
		case 0xFF5D: // QCC
		case 0xFF5E: // RGN
		case 0xFF5F: // POC
		case 0xFF60: // PPM
		case 0xFF61: // PPT
			return true;
		default:
			return false;
	}
}

// Applies a marker segment of the main or a tile-part header to the coding it describes. What it keeps is held
// in the budget: a header holds no more than its bytes say.
void applySegment(
	unsigned marker, std::uint8_t const* p, std::size_t length, std::size_t components, Header& h, Budget& budget)
{
	// A map entry, or the segment's exponents, each at most a few times the segment's own bytes.
	budget.hold(sizeof(CodingStyle) + 64 + length);
	switch (marker)
	{
		case 0xFF52: // COD
		{
			if (length < 5)
				throw Ended{};
			h.hasCod = true;
			h.styleFlags = p[0];
			h.progression = p[1];
			h.layers = be16(p + 2);
			readCodingStyle(p + 5, length - 5, (p[0] & 1) != 0, h.cod);
			h.coc.clear();
			break;
		}
		case 0xFF53: // COC
		{
			unsigned const c = componentOf(p, length, components);
			if (length < 1)
				throw Ended{};
			CodingStyle style;
			readCodingStyle(p + 1, length - 1, (p[0] & 1) != 0, style);
			h.coc[c] = style;
			break;
		}
		case 0xFF5C: // QCD
			h.qcd = readQuantisation(p, length);
			h.qcc.clear();
			break;
		case 0xFF5D: // QCC
		{
			unsigned const c = componentOf(p, length, components);
			h.qcc[c] = readQuantisation(p, length);
			break;
		}
		case 0xFF5E: // RGN: a region of interest scaled up, its code-blocks coding more bit-planes
		{
			unsigned const c = componentOf(p, length, components);
			if (length < 2)
				throw Ended{};
			if (p[0] != 0)
				throw Unfollowed{"a region of interest of an unknown style"};
			h.roiShift[c] = p[1];
			break;
		}
		case 0xFF5F:
			throw Unfollowed{"progression order changes"};
		case 0xFF60:
		case 0xFF61:
			throw Unfollowed{"packed packet headers"};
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
		// A tree over at most 2^32 x 2^32 leaves has at most 33 levels.
		std::array<Node*, 34> path{};
		std::size_t depth = 0;
		for (auto const& level : m_levels)
		{
			path[depth++] = &m_nodes[level.first + std::size_t(y) * level.width + x];
			x /= 2;
			y /= 2;
		}
		unsigned low = 0;
		while (depth > 0)
		{
			Node& node = *path[--depth];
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
		return path[0]->value < threshold;
	}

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

// A precinct's code-blocks are laid out when its first packet with a body is read: a precinct whose packets are
// all empty costs its byte per packet and nothing more.
struct Precinct
{
	std::vector<PrecinctBand> bands;
};

// Where a sub-band of a resolution lies, in the sub-band's own samples, and how its precincts cut it.
struct BandGeometry
{
	u64 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
	u64 precinctX0 = 0, precinctY0 = 0; ///< where the precinct grid starts
	unsigned precinctWidth = 0, precinctHeight = 0; ///< exponents
	unsigned magnitudeBits = 0;
};

struct Resolution
{
	u64 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
	unsigned precinctWidth = 0, precinctHeight = 0; ///< exponents
	unsigned blockWidth = 0, blockHeight = 0; ///< exponents, in the sub-bands
	u64 precinctsWide = 0;
	u64 precinctsHigh = 0;
	std::vector<BandGeometry> bands; ///< the sub-bands that hold samples
	std::vector<std::unique_ptr<Precinct>> precincts;
	std::vector<bool> visited; ///< by precinct, in the orders driven by position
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

// Lays out the code-blocks of precinct `k` of the resolution.
Precinct& precinctOf(Resolution& res, u64 k, Budget& budget)
{
	std::unique_ptr<Precinct>& slot = res.precincts[std::size_t(k)];
	if (slot)
		return *slot;
	auto precinct = std::make_unique<Precinct>();
	u64 const px = k % res.precinctsWide, py = k / res.precinctsWide;
	for (BandGeometry const& band : res.bands)
	{
		PrecinctBand pb;
		pb.magnitudeBits = band.magnitudeBits;
		u64 const sx0 = std::max(band.precinctX0 + (px << band.precinctWidth), band.x0),
				  sx1 = std::min(band.precinctX0 + ((px + 1) << band.precinctWidth), band.x1);
		u64 const sy0 = std::max(band.precinctY0 + (py << band.precinctHeight), band.y0),
				  sy1 = std::min(band.precinctY0 + ((py + 1) << band.precinctHeight), band.y1);
		if (sx1 > sx0 && sy1 > sy0)
		{
			pb.width = unsigned(ceilShift(sx1, res.blockWidth) - (sx0 >> res.blockWidth));
			pb.height = unsigned(ceilShift(sy1, res.blockHeight) - (sy0 >> res.blockHeight));
		}
		budget.take(1 + u64(pb.width) * pb.height);
		pb.blocks.resize(std::size_t(pb.width) * pb.height);
		pb.inclusion = TagTree(std::max(pb.width, 1u), std::max(pb.height, 1u));
		pb.zeroPlanes = TagTree(std::max(pb.width, 1u), std::max(pb.height, 1u));
		precinct->bands.push_back(std::move(pb));
	}
	slot = std::move(precinct);
	return *slot;
}

// Reads one packet header of precinct `k` and steps over its body. Returns where the next packet begins.
std::uint8_t const* readPacket(std::uint8_t const* p, std::uint8_t const* end, Resolution& res, u64 k, unsigned layer,
	unsigned styleFlags, unsigned blockStyle, Budget& budget)
{
	budget.take(1);
	if (p >= end)
		throw Ended{};
	if (end - p >= 6 && p[0] == 0xFF && p[1] == 0x91)
		p += 6; // a start-of-packet marker segment
	Bits bits(p, end);
	u64 body = 0;
	if (bits.bit())
	{
		Precinct& precinct = precinctOf(res, k, budget);
		for (PrecinctBand& band : precinct.bands)
		{
			budget.take(band.blocks.size());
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
								throw Unfollowed{"a code-block of more bit-planes than any sample holds"};
						block.zeroPlanes = planes;
						block.included = true;
					}
					unsigned passes = passCount(bits);
					unsigned increment = 0;
					while (bits.bit())
						++increment;
					block.lengthBits += increment;
					if (block.lengthBits > 32)
						throw Unfollowed{"a code-block of more bytes than a codestream holds"};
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
	unsigned roiShift = 0;
	unsigned dx = 1, dy = 1; ///< sub-sampling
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
			throw Unfollowed{"derived quantisation below zero"};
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

// Lays out the resolutions and precinct grids of a tile-component whose samples span [x0, x1) x [y0, y1), and
// returns how many precincts they hold (each of which has a packet in every layer).
u64 layOut(TileComponent& tc, u64 x0, u64 y0, u64 x1, u64 y1, u64 most)
{
	CodingStyle const& cs = *tc.style;
	unsigned const levels = cs.levels;
	tc.resolutions.resize(levels + 1);
	u64 precincts = 0;
	for (unsigned r = 0; r <= levels; ++r)
	{
		Resolution& res = tc.resolutions[r];
		unsigned const down = levels - r;
		res.x0 = ceilShift(x0, down);
		res.x1 = ceilShift(x1, down);
		res.y0 = ceilShift(y0, down);
		res.y1 = ceilShift(y1, down);
		unsigned const ppx = cs.precinctWidth[r], ppy = cs.precinctHeight[r];
		if (r > 0 && (ppx == 0 || ppy == 0))
			throw Unfollowed{"precincts of one sample in a resolution that has sub-bands"};
		res.precinctWidth = ppx;
		res.precinctHeight = ppy;
		res.precinctsWide = res.x1 > res.x0 ? ceilShift(res.x1, ppx) - (res.x0 >> ppx) : 0;
		res.precinctsHigh = res.y1 > res.y0 ? ceilShift(res.y1, ppy) - (res.y0 >> ppy) : 0;
		if (res.precinctsWide == 0 || res.precinctsHigh == 0)
		{
			res.precinctsWide = res.precinctsHigh = 0;
			continue;
		}
		// Each precinct costs at least one byte: more than the bytes hold are not laid out.
		if (res.precinctsWide > most || res.precinctsHigh > most || res.precinctsWide * res.precinctsHigh > most)
			throw Ended{"claims more packets than its bytes can hold", true};
		u64 const count = res.precinctsWide * res.precinctsHigh;
		precincts += count;
		most -= count;
		res.precincts.resize(std::size_t(count));
		// In a sub-band of a resolution above the lowest, precincts and code-blocks are half as large.
		res.blockWidth = std::min(cs.blockWidth, r == 0 ? ppx : ppx - 1);
		res.blockHeight = std::min(cs.blockHeight, r == 0 ? ppy : ppy - 1);
		u64 const px0 = (res.x0 >> ppx) << ppx, py0 = (res.y0 >> ppy) << ppy;
		for (unsigned b = 0; b < (r == 0 ? 1u : 3u); ++b)
		{
			BandGeometry band;
			band.x0 = res.x0;
			band.x1 = res.x1;
			band.y0 = res.y0;
			band.y1 = res.y1;
			band.precinctX0 = px0;
			band.precinctY0 = py0;
			band.precinctWidth = ppx;
			band.precinctHeight = ppy;
			if (r > 0)
			{
				unsigned const level = levels - r; // the band is at level + 1
				u64 const xo = b == 0 || b == 2 ? 1 : 0, yo = b == 1 || b == 2 ? 1 : 0;
				auto const edge = [&](u64 v, u64 o) {
					u64 const shifted = u64(1) << level;
					return v >= shifted * o ? ceilShift(v - shifted * o, level + 1) : 0;
				};
				band.x0 = edge(x0, xo);
				band.x1 = edge(x1, xo);
				band.y0 = edge(y0, yo);
				band.y1 = edge(y1, yo);
				band.precinctX0 = px0 >> 1;
				band.precinctY0 = py0 >> 1;
				band.precinctWidth = ppx - 1;
				band.precinctHeight = ppy - 1;
			}
			band.magnitudeBits = magnitudeBits(*tc.quantisation, levels, r, b) + tc.roiShift;
			if (band.x1 > band.x0 && band.y1 > band.y0) // an empty sub-band has no place in the packet headers
				res.bands.push_back(band);
		}
	}
	return precincts;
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

// The packets of a tile in the order of its progression, each read where the one before it ended.
class PacketWalk
{
public:
	PacketWalk(std::vector<TileComponent>& components, Settings const& d, std::uint8_t const* begin,
		std::uint8_t const* end, Budget& budget)
		: m_components(components)
		, m_d(d)
		, m_at(begin)
		, m_end(end)
		, m_budget(budget)
	{}

	void read(u64 tx0, u64 ty0, u64 tx1, u64 ty1)
	{
		// The component-resolution pairs that have packets: the orders walk these alone, so that components or
		// resolutions without samples cost nothing per layer.
		unsigned resolutions = 0;
		for (std::size_t c = 0; c < m_components.size(); ++c)
			for (std::size_t r = 0; r < m_components[c].resolutions.size(); ++r)
				if (!m_components[c].resolutions[r].precincts.empty())
				{
					m_pairs.push_back({unsigned(c), unsigned(r)});
					resolutions = std::max(resolutions, unsigned(r) + 1);
				}
		if (m_pairs.empty())
			return;
		unsigned const layers = m_d.layers();
		auto const byResolution = [](Pair const& a, Pair const& b) { return a.r != b.r ? a.r < b.r : a.c < b.c; };
		switch (m_d.progression())
		{
			case 0: // layer, resolution, component, position
				std::sort(m_pairs.begin(), m_pairs.end(), byResolution);
				for (unsigned l = 0; l < layers; ++l)
					for (Pair const& pair : m_pairs)
						allPrecincts(pair, l);
				break;
			case 1: // resolution, layer, component, position
				std::sort(m_pairs.begin(), m_pairs.end(), byResolution);
				for (std::size_t first = 0; first < m_pairs.size();)
				{
					std::size_t last = first;
					while (last < m_pairs.size() && m_pairs[last].r == m_pairs[first].r)
						++last;
					for (unsigned l = 0; l < layers; ++l)
						for (std::size_t i = first; i < last; ++i)
							allPrecincts(m_pairs[i], l);
					first = last;
				}
				break;
			case 2: // resolution, position, component, layer
				for (unsigned r = 0; r < resolutions; ++r)
					positions(tx0, ty0, tx1, ty1, step(0, m_components.size()), [&](u64 x, u64 y) {
						for (unsigned c = 0; c < m_components.size(); ++c)
							atPosition(c, r, x, y, tx0, ty0);
					});
				break;
			case 3: // position, component, resolution, layer
				positions(tx0, ty0, tx1, ty1, step(0, m_components.size()), [&](u64 x, u64 y) {
					for (unsigned c = 0; c < m_components.size(); ++c)
						for (unsigned r = 0; r < m_components[c].resolutions.size(); ++r)
							atPosition(c, r, x, y, tx0, ty0);
				});
				break;
			case 4: // component, position, resolution, layer
				for (unsigned c = 0; c < m_components.size(); ++c)
					positions(tx0, ty0, tx1, ty1, step(c, c + 1), [&](u64 x, u64 y) {
						for (unsigned r = 0; r < m_components[c].resolutions.size(); ++r)
							atPosition(c, r, x, y, tx0, ty0);
					});
				break;
			default:
				throw Unfollowed{"an unknown progression order"};
		}
	}

private:
	struct Pair
	{
		unsigned c;
		unsigned r;
	};
	struct Step
	{
		u64 x = 0, y = 0;
	};

	void packet(unsigned c, unsigned r, u64 k, unsigned l)
	{
		TileComponent& tc = m_components[c];
		m_at = readPacket(m_at, m_end, tc.resolutions[r], k, l, m_d.styleFlags(), tc.style->blockStyle, m_budget);
	}

	void allPrecincts(Pair const& pair, unsigned l)
	{
		Resolution const& res = m_components[pair.c].resolutions[pair.r];
		for (u64 k = 0; k < res.precincts.size(); ++k)
			packet(pair.c, pair.r, k, l);
	}

	// The smallest distance on the reference grid between the precincts of the components' resolutions, as the
	// decoder steps over positions (it leaves out distances that 32 bits cannot hold).
	Step step(std::size_t c0, std::size_t c1) const
	{
		Step s;
		for (std::size_t c = c0; c < c1; ++c)
		{
			TileComponent const& tc = m_components[c];
			unsigned const levels = unsigned(tc.resolutions.size()) - 1;
			for (unsigned r = 0; r <= levels; ++r)
			{
				Resolution const& res = tc.resolutions[r];
				unsigned const sx = res.precinctWidth + levels - r, sy = res.precinctHeight + levels - r;
				if (sx < 32 && (u64(tc.dx) << sx) <= 0xFFFFFFFFu)
					s.x = s.x == 0 ? u64(tc.dx) << sx : std::min(s.x, u64(tc.dx) << sx);
				if (sy < 32 && (u64(tc.dy) << sy) <= 0xFFFFFFFFu)
					s.y = s.y == 0 ? u64(tc.dy) << sy : std::min(s.y, u64(tc.dy) << sy);
			}
		}
		return s;
	}

	template <class Visit>
	void positions(u64 tx0, u64 ty0, u64 tx1, u64 ty1, Step const& s, Visit const& visit)
	{
		if (s.x == 0 || s.y == 0)
			return;
		for (u64 y = ty0; y < ty1; y += s.y - y % s.y)
			for (u64 x = tx0; x < tx1; x += s.x - x % s.x)
			{
				m_budget.take(1);
				visit(x, y);
			}
	}

	// The packets of the precinct of component c at resolution r that begins at (x, y) on the reference grid,
	// every layer, when one begins there and was not read before.
	void atPosition(unsigned c, unsigned r, u64 x, u64 y, u64 tx0, u64 ty0)
	{
		// A step for every visit: a position visits every component (and resolution), most of them with no
		// precinct there, so counting positions alone leaves components x positions unbounded.
		m_budget.take(1);
		TileComponent& tc = m_components[c];
		if (r >= tc.resolutions.size())
			return;
		Resolution& res = tc.resolutions[r];
		if (res.precincts.empty())
			return;
		unsigned const level = unsigned(tc.resolutions.size()) - 1 - r;
		unsigned const rpx = res.precinctWidth + level, rpy = res.precinctHeight + level;
		// Where the decoder's 32-bit arithmetic cannot place a precinct, it reads none.
		if (rpx >= 31 || rpy >= 31 || (u64(tc.dx) << rpx) > 0xFFFFFFFFu || (u64(tc.dy) << rpy) > 0xFFFFFFFFu)
			return;
		bool const rowStarts = y % (u64(tc.dy) << rpy) == 0 || (y == ty0 && ((res.y0 << level) % (u64(1) << rpy)) != 0);
		bool const columnStarts =
			x % (u64(tc.dx) << rpx) == 0 || (x == tx0 && ((res.x0 << level) % (u64(1) << rpx)) != 0);
		if (!rowStarts || !columnStarts)
			return;
		u64 const i = (ceilDiv(x, u64(tc.dx) << level) >> res.precinctWidth) - (res.x0 >> res.precinctWidth);
		u64 const j = (ceilDiv(y, u64(tc.dy) << level) >> res.precinctHeight) - (res.y0 >> res.precinctHeight);
		if (i >= res.precinctsWide || j >= res.precinctsHigh)
			return;
		u64 const k = i + j * res.precinctsWide;
		if (res.visited.empty())
			res.visited.resize(res.precincts.size());
		if (res.visited[std::size_t(k)])
			return;
		res.visited[std::size_t(k)] = true;
		for (unsigned l = 0; l < m_d.layers(); ++l)
			packet(c, r, k, l);
	}

	std::vector<TileComponent>& m_components;
	Settings const& m_d;
	std::uint8_t const* m_at;
	std::uint8_t const* m_end;
	Budget& m_budget;
	std::vector<Pair> m_pairs;
};

Coding codingOfTile(Siz const& siz, Settings const& d, u64 tile, std::vector<std::uint8_t> const& data, Budget& budget)
{
	u64 const tilesWide = ceilDiv(siz.x1 - siz.tileX0, siz.tileWidth);
	u64 const p = tile % tilesWide, q = tile / tilesWide;
	u64 const tx0 = std::max(siz.tileX0 + p * siz.tileWidth, siz.x0);
	u64 const tx1 = std::min(siz.tileX0 + (p + 1) * siz.tileWidth, siz.x1);
	u64 const ty0 = std::max(siz.tileY0 + q * siz.tileHeight, siz.y0);
	u64 const ty1 = std::min(siz.tileY0 + (q + 1) * siz.tileHeight, siz.y1);
	// The layout of one tile is held while its packets are read: its components and their resolutions are
	// counted here, its precincts and code-blocks in the steps that lay them out.
	Held held(budget);
	held.hold(siz.components.size() * sizeof(TileComponent));
	std::vector<TileComponent> components(siz.components.size());
	// Every precinct has a packet of one byte at least in every layer: a tile whose bytes cannot hold them all
	// misses packets, and is not laid out further.
	u64 const layers = std::max(d.layers(), 1u);
	u64 most = data.size() / layers;
	for (std::size_t c = 0; c < components.size(); ++c)
	{
		TileComponent& tc = components[c];
		tc.style = &d.style(unsigned(c));
		tc.quantisation = &d.quantisation(unsigned(c));
		tc.roiShift = d.roiShift(unsigned(c));
		tc.dx = siz.components[c].dx;
		tc.dy = siz.components[c].dy;
		budget.take(tc.style->levels + 1);
		held.hold((tc.style->levels + 1) * u64(sizeof(Resolution) + 3 * sizeof(BandGeometry)));
		most -= layOut(tc, ceilDiv(tx0, tc.dx), ceilDiv(ty0, tc.dy), ceilDiv(tx1, tc.dx), ceilDiv(ty1, tc.dy), most);
	}

	PacketWalk(components, d, data.data(), data.data() + data.size(), budget).read(tx0, ty0, tx1, ty1);

	// A code-block coded whole holds its cleanup pass for its most significant bit-plane and then three passes
	// for each plane below it. Lossless writers leave out passes that would carry nothing, and a coder held to a
	// rate leaves out passes that did: the codestream alone cannot tell which, so a block that lacks passes is a
	// verdict of its own, for the caller to weigh with what the dataset says of its data.
	for (TileComponent const& tc : components)
		for (Resolution const& res : tc.resolutions)
			for (std::unique_ptr<Precinct> const& precinct : res.precincts)
				if (precinct)
					for (PrecinctBand const& band : precinct->bands)
						for (Block const& block : band.blocks)
						{
							if (!block.included)
								continue;
							int const planes = int(band.magnitudeBits) - int(block.zeroPlanes);
							if (planes > 0 && block.passes < unsigned(3 * planes - 2))
								return Coding::PassesLeftOut;
						}
	return Coding::Complete;
}

// Thrown where the codestream is not one this reading can lay out.
struct Broken
{
	char const* what;
};

struct MainHeader
{
	Siz siz;
	Header coding;
	std::size_t end = 0; ///< where the first tile-part begins
};

// Reads the image size, and the components' samples that any decoding of the codestream produces: a frame's
// codestream holds no more samples than the frame (`samples`, 0: no bound).
void readImageSize(std::uint8_t const* p, std::size_t length, std::uint64_t samples, Siz& siz, Budget& budget)
{
	if (length < 36)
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
	if (components == 0 || length < 36 + 3 * std::size_t(components))
		throw Ended{};
	budget.hold(components * sizeof(Siz::Component));
	for (unsigned c = 0; c < components; ++c)
		siz.components.push_back({std::max(1u, unsigned(p[37 + 3 * c])), std::max(1u, unsigned(p[38 + 3 * c]))});
	// The first tile must overlap the image, as it does for every decoder.
	if (siz.x1 <= siz.x0 || siz.y1 <= siz.y0 || siz.tileWidth == 0 || siz.tileHeight == 0 || siz.tileX0 > siz.x0 ||
		siz.tileY0 > siz.y0 || siz.tileX0 + siz.tileWidth <= siz.x0 || siz.tileY0 + siz.tileHeight <= siz.y0)
		throw Broken{"its image size is broken"};
	if (samples == 0)
		return;
	if (siz.x1 - siz.x0 > samples / components / (siz.y1 - siz.y0))
		throw Broken{"it holds more samples than the frame"};
	// Any decoding lays out and fills every sample of every component: the reading may take as many steps and
	// as much memory again for each of them.
	u64 decoded = 0;
	for (Siz::Component const& c : siz.components)
		decoded += (ceilDiv(siz.x1, c.dx) - ceilDiv(siz.x0, c.dx)) * (ceilDiv(siz.y1, c.dy) - ceilDiv(siz.y0, c.dy));
	budget.widen(stepsPerSample * decoded, memoryPerSample * decoded);
}

// The main header, up to the first tile-part.
MainHeader readMainHeader(std::uint8_t const* bytes, std::size_t size, std::uint64_t samples, Budget& budget)
{
	MainHeader main;
	bool sizRead = false;
	std::size_t at = 2;
	while (true)
	{
		if (at + 4 > size)
			throw Ended{};
		unsigned const marker = be16(bytes + at);
		if (marker == 0xFF90)
			break;
		std::size_t const length = be16(bytes + at + 2);
		if ((marker & 0xFF00) != 0xFF00 || length < 2)
			throw Broken{"its main header is broken"};
		if (at + 2 + length > size)
			throw Ended{};
		std::uint8_t const* p = bytes + at + 4;
		if (marker == 0xFF51)
		{
			if (sizRead)
				throw Broken{"its main header gives the image size twice"};
			readImageSize(p, length - 2, samples, main.siz, budget);
			sizRead = true;
		}
		else if (!sizRead)
			throw Broken{"its main header does not begin with the image size"};
		else if (setsCoding(marker))
			applySegment(marker, p, length - 2, main.siz.components.size(), main.coding, budget);
		at += 2 + length;
	}
	if (!sizRead)
		throw Broken{"it has no image size"};
	main.end = at;
	return main;
}

struct Tiles
{
	std::vector<std::vector<std::uint8_t>> data; ///< by tile, the data of its tile-parts in order
	/// by tile, what its tile-part headers set, where they set anything: the other tiles keep the main header's
	std::vector<std::unique_ptr<Header>> own;
};

// The tile-parts: each one's header may set the coding of its tile; its data follows.
Tiles readTileParts(std::uint8_t const* bytes, std::size_t size, MainHeader const& main, Budget& budget)
{
	Siz const& siz = main.siz;
	std::size_t at = main.end;
	u64 const tiles = ceilDiv(siz.x1 - siz.tileX0, siz.tileWidth) * ceilDiv(siz.y1 - siz.tileY0, siz.tileHeight);
	// Every tile needs a tile-part: its start-of-tile marker segment and its start-of-data marker.
	if (tiles > 65535 || tiles > (size - at) / 14)
		throw Ended{"claims more tiles than its bytes can hold", true};
	budget.take(tiles);
	budget.hold(tiles * (sizeof(std::vector<std::uint8_t>) + sizeof(std::unique_ptr<Header>) + 1));
	Tiles t;
	t.data.resize(tiles);
	t.own.resize(tiles);
	std::vector<bool> seen(tiles, false);
	while (at + 2 <= size && be16(bytes + at) == 0xFF90)
	{
		if (at + 12 > size)
			throw Ended{};
		unsigned const tile = be16(bytes + at + 4);
		u64 const length = be32(bytes + at + 6);
		if (tile >= tiles)
			throw Broken{"a tile-part names a tile that is not there"};
		u64 const partEnd = length == 0 ? size : at + length;
		if (partEnd > size || partEnd < at + 14)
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
			if (setsCoding(marker))
			{
				std::unique_ptr<Header>& own = t.own[tile];
				if (!own)
				{
					budget.hold(sizeof(Header));
					own = std::make_unique<Header>();
				}
				applySegment(marker, bytes + h + 4, segment - 2, siz.components.size(), *own, budget);
			}
			h += 2 + segment;
		}
		h += 2;
		u64 const dataEnd = length == 0 && partEnd >= 2 && be16(bytes + partEnd - 2) == 0xFFD9 ? partEnd - 2 : partEnd;
		if (dataEnd > h)
		{
			std::vector<std::uint8_t>& data = t.data[tile];
			// A tile's data grows as a vector does: what it may hold is charged, not only what it holds.
			u64 const before = data.capacity();
			data.insert(data.end(), bytes + h, bytes + dataEnd);
			budget.hold(data.capacity() - before);
		}
		seen[tile] = true;
		at = std::size_t(partEnd);
	}
	if (std::find(seen.begin(), seen.end(), false) != seen.end())
		throw Missing{"a tile is not there"};
	return t;
}

// Values are lost wherever a tile's component is transformed irreversibly or quantised, whatever its passes: the
// main header, a COC or a tile-part's own coding style may say so. The main header's settings are judged once, and
// a tile's own only where it has them: tiles x components is not bounded by the bytes.
bool someTileIsIrreversible(MainHeader const& main, Tiles const& tiles)
{
	std::size_t const components = main.siz.components.size();
	bool const someTileUsesTheMainHeader = std::find(tiles.own.begin(), tiles.own.end(), nullptr) != tiles.own.end();
	return (someTileUsesTheMainHeader && Settings(main.coding, nullptr).lossy(components)) ||
		std::any_of(tiles.own.begin(), tiles.own.end(),
			[&](auto const& own) { return own && Settings(main.coding, own.get()).lossy(components); });
}

} // namespace

std::uint64_t stepBound(std::size_t size, std::uint64_t samples)
{
	// Every packet takes a byte at least, and a packet with a body lists its precinct's code-blocks in a few bits
	// when they are not yet included: 32 steps a byte leave room for many layers over many small blocks, and the
	// base for the layout that a short header describes. A packet of an image that is blank but for a spot lists
	// every code-block of its precinct, as its decoder does: the frame's samples allow for those.
	return (u64(1) << 16) + 32 * u64(size) + stepsPerSample * samples;
}

std::uint64_t memoryBound(std::size_t size, std::uint64_t samples)
{
	return (u64(1) << 22) + 64 * u64(size) + memoryPerSample * samples;
}

Verdict codingOf(std::uint8_t const* bytes, std::size_t size, std::uint64_t samples)
{
	Verdict verdict;
	Budget budget(stepBound(size, 0), memoryBound(size, 0));
	auto const decided = [&](Coding coding, std::string reason = {}) {
		verdict.coding = coding;
		verdict.reason = std::move(reason);
		verdict.steps = budget.taken();
		verdict.memory = budget.peak();
		return verdict;
	};
	if (!bytes || size < 4 || be16(bytes) != 0xFF4F)
		return decided(Coding::Unknown, "it is not a codestream");
	try
	{
		MainHeader const main = readMainHeader(bytes, size, samples, budget);
		Tiles const tiles = readTileParts(bytes, size, main, budget);
		if (someTileIsIrreversible(main, tiles))
			return decided(Coding::Irreversible, "it is coded with the irreversible wavelet or quantised");
		// A tile whose code-blocks lack passes does not decide: a later one may miss packets.
		bool passesLeftOut = false;
		for (u64 t = 0; t < tiles.data.size(); ++t)
			if (codingOfTile(main.siz, Settings(main.coding, tiles.own[t].get()), t, tiles.data[t], budget) ==
				Coding::PassesLeftOut)
				passesLeftOut = true;
		if (passesLeftOut)
			return decided(Coding::PassesLeftOut, "a code-block lacks coding passes");
		return decided(Coding::Complete);
	}
	catch (Ended const& ended)
	{
		verdict.overclaims = ended.overclaims;
		return decided(Coding::Incomplete, std::string("it ") + ended.what);
	}
	catch (Missing const& missing)
	{
		return decided(Coding::Incomplete, missing.what);
	}
	catch (Broken const& broken)
	{
		return decided(Coding::Unknown, broken.what);
	}
	catch (Unfollowed const& unfollowed)
	{
		return decided(Coding::Unknown, std::string("it uses ") + unfollowed.what);
	}
	catch (TooMany const&)
	{
		verdict.overclaims = true;
		return decided(Coding::Unknown, "its header claims more structure than its bytes can hold");
	}
	catch (std::bad_alloc const&)
	{
		return decided(Coding::Unknown, "its layout cannot be held in memory");
	}
}

namespace {

// What the dataset says a frame holds.
struct FrameLayout
{
	Sint32 frames = 1;
	std::uint64_t samples = 0;
};

FrameLayout frameLayout(DcmItem& dataset)
{
	Uint16 rows = 0, columns = 0, samples = 1;
	FrameLayout layout;
	dataset.findAndGetUint16(DCM_Rows, rows);
	dataset.findAndGetUint16(DCM_Columns, columns);
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, layout.frames).bad() || layout.frames < 1)
		layout.frames = 1;
	layout.samples = std::uint64_t(rows) * columns * std::max<Uint16>(samples, 1);
	return layout;
}

// The frames' codestreams as the decoder takes them from the fragments, read one at a time.
class FrameReader
{
public:
	FrameReader(DcmPixelSequence& sequence, FrameLayout const& layout)
		: m_layout(layout)
		, m_fragments(fragmentsOf(sequence))
	{}

	DJ2KDecoderBase::PixelItems const& fragments() const { return m_fragments; }

	// Judges the frame that begins at fragment `next` and moves `next` past it; `reason` is empty when it is judged.
	Verdict judge(Uint32 frame, Uint32& next, std::string& reason)
	{
		// The decoder's own division of the fragments into frames.
		Uint32 const count =
			DJ2KDecoderBase::computeNumberOfFragments(m_layout.frames, frame, next, false, m_fragments);
		if (count == 0)
		{
			reason = "its fragments cannot be found";
			return {};
		}
		std::uint8_t const* bytes = nullptr;
		std::uint64_t length = 0;
		m_joined.clear();
		for (Uint32 i = 0; i < count; ++i)
		{
			DcmPixelItem* const item = m_fragments.items[next + i];
			std::uint8_t const* read = nullptr;
			if (!item || !m_reader.read(*item, m_buffer, read))
			{
				reason = "its fragments cannot be read";
				return {};
			}
			if (count == 1)
				bytes = read, length = item->getLength();
			else if (read)
				m_joined.insert(m_joined.end(), read, read + item->getLength());
		}
		next += count;
		if (count > 1)
			bytes = m_joined.data(), length = m_joined.size();
		std::uint64_t codestreamLength = 0;
		std::uint8_t const* const codestream = bytes ? findJ2KCodestream(bytes, length, codestreamLength) : nullptr;
		if (!codestream)
		{
			reason = "it holds no codestream that the decoder reads";
			return {};
		}
		reason.clear();
		return codingOf(codestream, std::size_t(codestreamLength), m_layout.samples);
	}

private:
	FrameLayout m_layout;
	DJ2KDecoderBase::PixelItems const m_fragments;
	PixelItemReader m_reader;
	std::vector<std::uint8_t> m_buffer, m_joined;
};

} // namespace

Verdict codingOfFrames(DcmItem& dataset, DcmPixelSequence& sequence, bool untilOverclaimed)
{
	FrameLayout const layout = frameLayout(dataset);
	Sint32 const frames = layout.frames;
	FrameReader reader(sequence, layout);
	Verdict verdict;
	std::optional<Verdict> firstLossy;
	Uint32 next = 1; // item 0 is the offset table
	for (Sint32 frame = 0; frame < frames; ++frame)
	{
		auto const failed = [&](Coding coding, std::string reason) {
			Verdict judged = verdict;
			judged.coding = coding;
			judged.reason = frames > 1 ? fmt::format("frame {}: {}", frame + 1, reason) : std::move(reason);
			return judged;
		};
		std::string unread;
		std::uint64_t const steps = verdict.steps, memory = verdict.memory;
		Verdict const judged = reader.judge(Uint32(frame), next, unread);
		if (!unread.empty())
			return failed(Coding::Unknown, unread);
		verdict = judged;
		verdict.steps += steps;
		verdict.memory = std::max(verdict.memory, memory);
		if (verdict.coding == Coding::Complete)
			continue;
		Verdict const result = failed(verdict.coding, verdict.reason);
		// Passes left out are weighed by the caller: a later frame may still miss packets.
		if ((!untilOverclaimed && result.coding != Coding::PassesLeftOut) || result.overclaims)
			return result;
		if (!firstLossy || (firstLossy->coding == Coding::PassesLeftOut && result.coding != Coding::PassesLeftOut))
			firstLossy = result;
		verdict.coding = Coding::Complete;
		verdict.reason.clear();
	}
	if (firstLossy)
	{
		firstLossy->steps = verdict.steps;
		firstLossy->memory = verdict.memory;
		return *firstLossy;
	}
	return verdict;
}

Verdict codingOfFrame(DcmItem& dataset, DcmPixelSequence& sequence, std::uint32_t frameNo, std::uint32_t startFragment)
{
	FrameLayout const layout = frameLayout(dataset);
	FrameReader reader(sequence, layout);
	Uint32 next = startFragment;
	if (next == 0 &&
		DJ2KDecoderBase::determineStartFragment(frameNo, layout.frames, reader.fragments(), next).bad())
	{
		Verdict unknown;
		unknown.reason = "its fragments cannot be found";
		return unknown;
	}
	std::string unread;
	Verdict verdict = reader.judge(frameNo, next, unread);
	if (!unread.empty())
	{
		verdict = Verdict{};
		verdict.reason = unread;
	}
	if (layout.frames > 1)
		verdict.reason = fmt::format("frame {}: {}", frameNo + 1, verdict.reason);
	return verdict;
}

} // namespace Vexaluma::Dicom::J2k
