#pragma once
// Datasets whose sequences nest to a chosen depth, written byte by byte (the toolkit's own writer recurses once per
// level, as its reader does), in the encodings through which a reader can be led into a sequence.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vexaluma::Test {

enum class Nesting
{
	ExplicitDefined, ///< SQ of defined length, items of defined length
	ExplicitUndefined, ///< SQ and items of undefined length
	ImplicitDefined, ///< implicit VR: a sequence only by the dictionary
	ImplicitUndefined,
	BigEndian, ///< explicit VR big endian, undefined lengths
	PrivateUn, ///< a private UN of undefined length, and private elements of undefined length inside it
	UnOfDefinedLength, ///< a UN of defined length whose tag the dictionary knows as a sequence
	Deflated, ///< ExplicitUndefined, deflated
	WithoutMeta, ///< ImplicitUndefined without preamble and meta information
};

inline char const* nestingName(Nesting nesting)
{
	switch (nesting)
	{
		case Nesting::ExplicitDefined:
			return "explicit VR, defined lengths";
		case Nesting::ExplicitUndefined:
			return "explicit VR, undefined lengths";
		case Nesting::ImplicitDefined:
			return "implicit VR, defined lengths";
		case Nesting::ImplicitUndefined:
			return "implicit VR, undefined lengths";
		case Nesting::BigEndian:
			return "explicit VR big endian";
		case Nesting::PrivateUn:
			return "private UN of undefined length";
		case Nesting::UnOfDefinedLength:
			return "UN of defined length";
		case Nesting::Deflated:
			return "deflated";
		case Nesting::WithoutMeta:
			return "without meta information";
	}
	return "";
}

inline std::vector<Nesting> everyNesting()
{
	return {Nesting::ExplicitDefined, Nesting::ExplicitUndefined, Nesting::ImplicitDefined, Nesting::ImplicitUndefined,
		Nesting::BigEndian, Nesting::PrivateUn, Nesting::UnOfDefinedLength, Nesting::Deflated, Nesting::WithoutMeta};
}

namespace nested_detail {

struct Writer
{
	std::string out;
	void u16(unsigned value, bool big)
	{
		char const b[2] = {char(value & 0xFF), char(value >> 8 & 0xFF)};
		out.append(big ? std::string{b[1], b[0]} : std::string{b[0], b[1]});
	}
	void u32(std::uint32_t value, bool big)
	{
		if (big)
		{
			u16(value >> 16, true);
			u16(value & 0xFFFF, true);
		}
		else
		{
			u16(value & 0xFFFF, false);
			u16(value >> 16, false);
		}
	}
	void tag(unsigned group, unsigned element, bool big)
	{
		u16(group, big);
		u16(element, big);
	}
	/// An element with a short value; `vr` empty for implicit VR.
	void element(unsigned group, unsigned element, std::string const& vr, std::string value, bool big = false)
	{
		if (value.size() % 2)
			value.push_back(vr == "UI" ? '\0' : ' ');
		tag(group, element, big);
		if (vr.empty())
			u32(std::uint32_t(value.size()), big);
		else if (vr == "OB" || vr == "UN" || vr == "SQ")
		{
			out.append(vr).append(2, '\0');
			u32(std::uint32_t(value.size()), big);
		}
		else
		{
			out.append(vr);
			u16(unsigned(value.size()), big);
		}
		out.append(value);
	}
};

// One level of nesting: how its element is written, and in which encoding its items and what they hold are.
struct Level
{
	unsigned group;
	unsigned element;
	char const* vr; ///< "" for implicit VR
	bool big;
	bool contentExplicit;
	bool contentBig;
	std::size_t headerSize() const { return *vr ? 12 : 8; }
};

inline std::string deflate(std::string const& data)
{
	z_stream zs{};
	deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	std::string out(deflateBound(&zs, uLong(data.size())), '\0');
	zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
	zs.avail_in = uInt(data.size());
	zs.next_out = reinterpret_cast<Bytef*>(out.data());
	zs.avail_out = uInt(out.size());
	::deflate(&zs, Z_FINISH);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

} // namespace nested_detail

/// The dataset alone (no meta information) of a CT instance whose sequences nest `depth` levels deep, in the
/// dataset's encoding of `nesting` (Deflated: not yet deflated).
inline std::string nestedDataset(
	std::size_t depth, Nesting nesting, std::string const& sopInstanceUid = "1.2.826.0.1.3680043.2.1143.77.1")
{
	using namespace nested_detail;
	bool const big = nesting == Nesting::BigEndian;
	bool const implicit =
		nesting == Nesting::ImplicitDefined || nesting == Nesting::ImplicitUndefined || nesting == Nesting::WithoutMeta;
	bool const defined = nesting == Nesting::ExplicitDefined || nesting == Nesting::ImplicitDefined ||
		nesting == Nesting::UnOfDefinedLength;
	auto const v = [&](char const* name) { return implicit ? std::string() : std::string(name); };

	Writer w;
	w.element(0x0008, 0x0016, v("UI"), "1.2.840.10008.5.1.4.1.1.2", big);
	w.element(0x0008, 0x0018, v("UI"), sopInstanceUid, big);
	w.element(0x0008, 0x0060, v("CS"), "CT", big);
	w.element(0x0020, 0x000D, v("UI"), "1.2.826.0.1.3680043.2.1143.77.2", big);
	w.element(0x0020, 0x000E, v("UI"), "1.2.826.0.1.3680043.2.1143.77.3", big);

	std::vector<Level> levels;
	for (std::size_t i = 0; i < depth; ++i)
		switch (nesting)
		{
			case Nesting::PrivateUn:
				levels.push_back(i == 0 ? Level{0x0029, 0x1010, "UN", false, false, false}
										: Level{0x0029, 0x1010, "", false, false, false});
				break;
			case Nesting::UnOfDefinedLength:
				levels.push_back(i == 0 ? Level{0x0040, 0xA730, "UN", false, false, false}
										: Level{0x0040, 0xA730, "", false, false, false});
				break;
			default:
				levels.push_back({0x0040, 0xA730, implicit ? "" : "SQ", big, !implicit, big});
				break;
		}
	if (nesting == Nesting::PrivateUn)
		w.element(0x0029, 0x0010, "LO", "VEXALUMA NESTING");

	// What the innermost item holds: (0008,0100) SH "AB" in that item's encoding.
	bool const leafExplicit = levels.empty() ? !implicit : levels.back().contentExplicit;
	bool const leafBig = levels.empty() ? big : levels.back().contentBig;
	std::size_t const leafSize = 10;
	// With defined lengths, level i holds everything of the levels within it.
	std::vector<std::uint64_t> total(depth + 1, leafSize);
	for (std::size_t i = depth; i-- > 0;)
		total[i] = levels[i].headerSize() + 8 + total[i + 1];

	for (std::size_t i = 0; i < depth; ++i)
	{
		Level const& l = levels[i];
		w.tag(l.group, l.element, l.big);
		if (*l.vr)
			w.out.append(l.vr).append(2, '\0');
		w.u32(defined ? std::uint32_t(total[i] - l.headerSize()) : 0xFFFFFFFF, l.big);
		w.tag(0xFFFE, 0xE000, l.contentBig);
		w.u32(defined ? std::uint32_t(total[i + 1]) : 0xFFFFFFFF, l.contentBig);
	}
	w.element(0x0008, 0x0100, leafExplicit ? "SH" : "", "AB", leafBig);
	if (!defined)
		for (std::size_t i = depth; i-- > 0;)
		{
			w.tag(0xFFFE, 0xE00D, levels[i].contentBig);
			w.u32(0, levels[i].contentBig);
			w.tag(0xFFFE, 0xE0DD, levels[i].contentBig);
			w.u32(0, levels[i].contentBig);
		}
	return w.out;
}

/// A whole file (preamble, meta information, dataset) of nestedDataset.
inline std::string nestedFile(std::size_t depth, Nesting nesting)
{
	using namespace nested_detail;
	std::string const dataset = nestedDataset(depth, nesting);
	if (nesting == Nesting::WithoutMeta)
		return dataset;
	char const* syntax = "1.2.840.10008.1.2.1";
	if (nesting == Nesting::ImplicitDefined || nesting == Nesting::ImplicitUndefined)
		syntax = "1.2.840.10008.1.2";
	else if (nesting == Nesting::BigEndian)
		syntax = "1.2.840.10008.1.2.2";
	else if (nesting == Nesting::Deflated)
		syntax = "1.2.840.10008.1.2.1.99";
	Writer meta;
	meta.element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
	meta.element(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2");
	meta.element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.77.1");
	meta.element(0x0002, 0x0010, "UI", syntax);
	Writer head;
	head.out.assign(128, '\0');
	head.out.append("DICM");
	head.tag(0x0002, 0x0000, false);
	head.out.append("UL");
	head.u16(4, false);
	head.u32(std::uint32_t(meta.out.size()), false);
	return head.out + meta.out + (nesting == Nesting::Deflated ? deflate(dataset) : dataset);
}

/// Elements of undefined length whose VR bytes name one of the toolkit's own internal VRs: it takes the name, makes
/// pixel data of the element and reads its value as fragments, so a fragment may begin with an item tag.
enum class InternalVr
{
	PxPrivate, ///< "px" on a private element
	PxSequence, ///< "px" on an element the dictionary names a sequence
	PxPixelData, ///< "px" on Pixel Data
	OxPixelData, ///< "ox" on Pixel Data
};

inline std::vector<InternalVr> everyInternalVr()
{
	return {InternalVr::PxPrivate, InternalVr::PxSequence, InternalVr::PxPixelData, InternalVr::OxPixelData};
}

inline char const* internalVrName(InternalVr way)
{
	switch (way)
	{
		case InternalVr::PxPrivate:
			return "\"px\" on a private element";
		case InternalVr::PxSequence:
			return "\"px\" on a sequence of the dictionary";
		case InternalVr::PxPixelData:
			return "\"px\" on Pixel Data";
		case InternalVr::OxPixelData:
			return "\"ox\" on Pixel Data";
	}
	return "";
}

/// The dataset alone of a CT instance in explicit VR (big endian or little) that holds an element of `way`, of
/// undefined length, whose one fragment begins with an item tag, followed by sequences nested `depth` levels deep
/// (explicit SQ and items of undefined length, the innermost item holding (0008,0100) SH "AB").
inline std::string internalVrDataset(std::size_t depth, InternalVr way, bool big,
	std::string const& sopInstanceUid = "1.2.826.0.1.3680043.2.1143.77.1")
{
	using namespace nested_detail;
	Writer w;
	w.element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2", big);
	w.element(0x0008, 0x0018, "UI", sopInstanceUid, big);
	w.element(0x0008, 0x0060, "CS", "CT", big);
	w.element(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.2.1143.77.2", big);
	w.element(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.2.1143.77.3", big);
	struct Hiding
	{
		unsigned group;
		unsigned element;
		char const* vr;
	};
	Hiding const hiding = way == InternalVr::PxPrivate ? Hiding{0x0009, 0x1010, "px"}
		: way == InternalVr::PxSequence                 ? Hiding{0x0008, 0x1115, "px"}
		: way == InternalVr::PxPixelData                ? Hiding{0x7FE0, 0x0010, "px"}
														: Hiding{0x7FE0, 0x0010, "ox"};
	w.tag(hiding.group, hiding.element, big);
	w.out.append(hiding.vr).append(2, '\0');
	w.u32(0xFFFFFFFF, big);
	// One fragment of 8 bytes: an item tag and a length of 0.
	w.tag(0xFFFE, 0xE000, big);
	w.u32(8, big);
	w.tag(0xFFFE, 0xE000, big);
	w.u32(0, big);
	w.tag(0xFFFE, 0xE0DD, big);
	w.u32(0, big);
	for (std::size_t i = 0; i < depth; ++i)
	{
		w.tag(0x0040, 0xA730, big);
		w.out.append("SQ").append(2, '\0');
		w.u32(0xFFFFFFFF, big);
		w.tag(0xFFFE, 0xE000, big);
		w.u32(0xFFFFFFFF, big);
	}
	w.element(0x0008, 0x0100, "SH", "AB", big);
	for (std::size_t i = 0; i < depth; ++i)
	{
		w.tag(0xFFFE, 0xE00D, big);
		w.u32(0, big);
		w.tag(0xFFFE, 0xE0DD, big);
		w.u32(0, big);
	}
	return w.out;
}

/// A whole file (preamble, meta information, dataset) of internalVrDataset.
inline std::string internalVrFile(std::size_t depth, InternalVr way, bool big)
{
	using namespace nested_detail;
	Writer meta;
	meta.element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
	meta.element(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2");
	meta.element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.77.1");
	meta.element(0x0002, 0x0010, "UI", big ? "1.2.840.10008.1.2.2" : "1.2.840.10008.1.2.1");
	Writer head;
	head.out.assign(128, '\0');
	head.out.append("DICM");
	head.tag(0x0002, 0x0000, false);
	head.out.append("UL");
	head.u16(4, false);
	head.u32(std::uint32_t(meta.out.size()), false);
	return head.out + meta.out + internalVrDataset(depth, way, big);
}

} // namespace Vexaluma::Test
