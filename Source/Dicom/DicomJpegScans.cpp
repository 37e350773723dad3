#include "Dicom/DicomJpegScans.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace Vexaluma::Dicom::JpegScans {

namespace {

using u64 = std::uint64_t;

// The passes over every block that a frame may take whatever its bytes: a progression that encoders write takes
// six at most for a component (a first and a refining scan of the DC coefficients, two bands of first AC scans,
// two refinements), and a decode of the frame writes every sample anyway.
constexpr u64 passesPerUnit = 32;
// The blocks that one byte of a frame may pay for beyond that: a first or refining scan of DC coefficients codes
// at least a bit for each block, so a progression of more scans than those passes still has bytes behind most of
// them.
constexpr u64 visitsPerByte = 64;

// What the decoder refuses on its own: more components than it holds, larger sides, other sampling factors.
constexpr unsigned maxComponents = 10;
constexpr unsigned maxSide = 65500;
constexpr unsigned maxSampling = 4;
// The lowest bit a progressive scan may code down to.
constexpr unsigned maxAl = 13;

// A frame's bytes in the order the decoder reads them, across its pieces.
class Cursor
{
public:
	explicit Cursor(Pieces const& pieces)
		: m_pieces(pieces)
	{}

	bool byte(std::uint8_t& b)
	{
		if (!available())
			return false;
		b = m_piece.data[m_at++];
		++m_bytes;
		return true;
	}

	bool word(unsigned& w)
	{
		std::uint8_t high = 0, low = 0;
		if (!byte(high) || !byte(low))
			return false;
		w = (unsigned(high) << 8) | low;
		return true;
	}

	bool skip(u64 count)
	{
		while (count > 0)
		{
			if (!available())
				return false;
			u64 const step = std::min<u64>(count, m_piece.size - m_at);
			m_at += std::size_t(step);
			m_bytes += step;
			count -= step;
		}
		return true;
	}

	u64 bytes() const { return m_bytes; }
	std::size_t pieces() const { return m_next; }

private:
	bool available()
	{
		while (m_at >= m_piece.size)
		{
			Piece next;
			if (!m_pieces(m_next, next))
				return false;
			++m_next;
			m_piece = next.data ? next : Piece{};
			m_at = 0;
		}
		return true;
	}

	Pieces const& m_pieces;
	Piece m_piece;
	std::size_t m_at = 0;
	std::size_t m_next = 0;
	u64 m_bytes = 0;
};

enum class Process
{
	Sequential,
	Progressive,
	Lossless,
};

struct Component
{
	unsigned id = 0;
	unsigned h = 1;
	unsigned v = 1;
	u64 blocks = 0; // in a scan of this component alone
	// Progressive: the bit each coefficient is coded down to, -1 before its first scan. Sequential and lossless:
	// element 0 is 0 once a scan has coded the component.
	std::array<int, 64> coded{};
};

u64 ceilDiv(u64 a, u64 b)
{
	return (a + b - 1) / b;
}

char const* processName(Process process)
{
	return process == Process::Lossless ? "lossless" : "sequential";
}

// The walk, marker by marker, as the decoder's marker reader goes.
class Walk
{
public:
	explicit Walk(Pieces const& pieces)
		: m_cursor(pieces)
	{}

	Frame run()
	{
		m_frame.problem = walk();
		m_frame.bytes = m_cursor.bytes();
		m_frame.pieces = m_cursor.pieces();
		if (m_frame.problem.empty() && m_frame.visits > 0)
		{
			m_frame.allowed = allowedVisits(m_units, m_frame.bytes);
			if (m_frame.visits > m_frame.allowed)
				m_frame.problem = fmt::format("its {} scans visit {} blocks of its {} ({} passes over each), where "
											  "a frame of {} bytes is allowed {}",
					m_frame.scans, m_frame.visits, m_units, double(m_frame.visits) / double(m_units), m_frame.bytes,
					m_frame.allowed);
		}
		return m_frame;
	}

private:
	// Empty where the decoder stops reading (the end of image, the end of the bytes, or an error of its own), else
	// why the frame is refused.
	std::string walk()
	{
		std::uint8_t first = 0, second = 0;
		if (!m_cursor.byte(first) || !m_cursor.byte(second) || first != 0xFF || second != 0xD8)
			return {}; // the decoder wants a start of image first
		while (true)
		{
			std::uint8_t marker = 0;
			if (!nextMarker(marker))
				return {};
			switch (marker)
			{
				case 0xD8: // a second start of image
					return {};
				case 0xD9:
					m_frame.ended = true;
					return {};
				case 0xC0:
				case 0xC1:
				case 0xC9:
					if (!frameHeader(Process::Sequential))
						return {};
					break;
				case 0xC2:
				case 0xCA:
					if (!frameHeader(Process::Progressive))
						return {};
					break;
				case 0xC3:
				case 0xCB:
					if (!frameHeader(Process::Lossless))
						return {};
					break;
				case 0xDA:
				{
					std::string problem;
					if (!scanHeader(problem))
						return problem;
					break;
				}
				case 0xC4: // tables, restart interval, application data, comments, line count
				case 0xCC:
				case 0xDB:
				case 0xDC:
				case 0xDD:
				case 0xFE:
					if (!skipSegment())
						return {};
					break;
				default:
					if (marker >= 0xE0 && marker <= 0xEF)
					{
						if (!skipSegment())
							return {};
					}
					else if (!(marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)))
						return {}; // hierarchical frames and markers the decoder does not know end its reading
			}
		}
	}

	// The next marker: bytes other than 0xFF before it, fill bytes and stuffed zeros are passed over.
	bool nextMarker(std::uint8_t& marker)
	{
		std::uint8_t c = 0;
		do
		{
			if (!m_cursor.byte(c))
				return false;
			while (c != 0xFF)
				if (!m_cursor.byte(c))
					return false;
			do
				if (!m_cursor.byte(c))
					return false;
			while (c == 0xFF);
		} while (c == 0x00);
		marker = c;
		return true;
	}

	bool skipSegment()
	{
		unsigned length = 0;
		if (!m_cursor.word(length))
			return false;
		return length <= 2 || m_cursor.skip(length - 2);
	}

	bool frameHeader(Process process)
	{
		if (m_sawFrame)
			return false; // a second frame header
		m_sawFrame = true;
		m_process = process;
		unsigned length = 0, height = 0, width = 0;
		std::uint8_t precision = 0, count = 0;
		if (!m_cursor.word(length) || !m_cursor.byte(precision) || !m_cursor.word(height) || !m_cursor.word(width) ||
			!m_cursor.byte(count))
			return false;
		if (height == 0 || width == 0 || count == 0 || length != 8 + 3u * count)
			return false;
		for (unsigned c = 0; c < count; ++c)
		{
			std::uint8_t id = 0, sampling = 0, table = 0;
			if (!m_cursor.byte(id) || !m_cursor.byte(sampling) || !m_cursor.byte(table))
				return false;
			if (c < maxComponents)
				m_components.push_back(Component{id, unsigned(sampling >> 4), unsigned(sampling & 15)});
		}
		m_frame.rows = height;
		m_frame.columns = width;
		m_frame.components = count;
		if (count > maxComponents || height > maxSide || width > maxSide)
			return false;
		unsigned hMax = 0, vMax = 0;
		for (Component const& c : m_components)
		{
			if (c.h < 1 || c.h > maxSampling || c.v < 1 || c.v > maxSampling)
				return false;
			hMax = std::max(hMax, c.h);
			vMax = std::max(vMax, c.v);
		}
		u64 const unit = process == Process::Lossless ? 1 : 8;
		m_mcuColumns = ceilDiv(width, hMax * unit);
		m_mcuRows = ceilDiv(height, vMax * unit);
		m_units = 0;
		for (Component& c : m_components)
		{
			c.blocks = ceilDiv(u64(width) * c.h, hMax * unit) * ceilDiv(u64(height) * c.v, vMax * unit);
			c.coded.fill(-1);
			m_units += m_mcuColumns * m_mcuRows * c.h * c.v;
		}
		return true;
	}

	// Reads a scan header and counts the scan; false where the decoder stops, with the problem where the scan is
	// refused.
	bool scanHeader(std::string& problem)
	{
		if (!m_sawFrame)
			return false;
		unsigned length = 0;
		std::uint8_t count = 0;
		if (!m_cursor.word(length) || !m_cursor.byte(count))
			return false;
		if (count < 1 || count > 4 || length != 6 + 2u * count)
			return false;
		std::array<Component*, 4> named{};
		for (unsigned i = 0; i < count; ++i)
		{
			std::uint8_t id = 0, tables = 0;
			if (!m_cursor.byte(id) || !m_cursor.byte(tables))
				return false;
			auto const found = std::find_if(
				m_components.begin(), m_components.end(), [id](Component const& c) { return c.id == id; });
			if (found == m_components.end())
				return false;
			named[i] = &*found;
		}
		std::uint8_t ss = 0, se = 0, approximation = 0;
		if (!m_cursor.byte(ss) || !m_cursor.byte(se) || !m_cursor.byte(approximation))
			return false;
		unsigned const ah = approximation >> 4, al = approximation & 15;
		u64 const scan = ++m_frame.scans;

		if (m_process == Process::Progressive)
		{
			bool const dc = ss == 0;
			if ((dc && se != 0) || (!dc && (ss > se || se > 63 || count != 1)) || (ah != 0 && al + 1 != ah) ||
				al > maxAl)
			{
				problem = fmt::format("scan {} of the progressive frame codes coefficients {} to {} of {} "
									  "component(s) from bit {} to bit {}, which no progression does",
					scan, ss, se, count, ah, al);
				return false;
			}
			for (unsigned i = 0; i < count; ++i)
				for (unsigned k = ss; k <= se; ++k)
				{
					int& coded = named[i]->coded[k];
					if (ah == 0 ? coded != -1 : coded != int(ah))
					{
						problem = ah == 0
							? fmt::format("scan {} of the progressive frame codes coefficient {} of component {} "
										  "from its first bit again",
								  scan, k, named[i]->id)
							: fmt::format("scan {} of the progressive frame refines coefficient {} of component {} "
										  "from bit {}, where the scans before it left it at {}",
								  scan, k, named[i]->id, ah, coded < 0 ? "none" : std::to_string(coded));
						return false;
					}
					coded = int(al);
				}
		}
		else
			for (unsigned i = 0; i < count; ++i)
			{
				if (named[i]->coded[0] != -1)
				{
					problem = fmt::format("scan {} of the {} frame codes component {} again, which such a frame "
										  "codes in one scan",
						scan, processName(m_process), named[i]->id);
					return false;
				}
				named[i]->coded[0] = 0;
			}

		if (count == 1)
			m_frame.visits += named[0]->blocks;
		else
		{
			u64 perUnit = 0;
			for (unsigned i = 0; i < count; ++i)
				perUnit += named[i]->h * named[i]->v;
			m_frame.visits += m_mcuColumns * m_mcuRows * perUnit;
		}
		return true;
	}

	Cursor m_cursor;
	Frame m_frame;
	bool m_sawFrame = false;
	Process m_process = Process::Sequential;
	std::vector<Component> m_components;
	u64 m_mcuColumns = 0;
	u64 m_mcuRows = 0;
	u64 m_units = 0;
};

} // namespace

std::uint64_t allowedVisits(std::uint64_t units, std::uint64_t bytes)
{
	return passesPerUnit * units + visitsPerByte * bytes;
}

Frame walk(Pieces const& pieces)
{
	return Walk(pieces).run();
}

Frame walk(std::uint8_t const* data, std::size_t size)
{
	return walk([&](std::size_t index, Piece& piece) {
		if (index > 0)
			return false;
		piece = Piece{data, size};
		return true;
	});
}

} // namespace Vexaluma::Dicom::JpegScans
