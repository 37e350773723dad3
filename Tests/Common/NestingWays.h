#pragma once
// Ways into a sequence that the toolkit's reader takes and that a model of it may miss, each in the encodings in
// which it applies: files whose sequences nest to a chosen depth by that way, written byte by byte.
#include "Common/NestedData.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Vexaluma::Test {

enum class NestingWay
{
	PixelDataUn, ///< Pixel Data of VR UN and undefined length: a sequence of implicit VR content, not fragments
	UnknownVr, ///< a VR the toolkit does not know ("QQ") of undefined length: a sequence of implicit VR content
	GroupFffe, ///< (FFFE,1234), neither item nor delimiter: an element with a VR (SQ) or of unknown VR
	MetaGroupLength, ///< a meta group length that covers a nested sequence after the group-2 elements
	ShortSequence, ///< a sequence of defined length 4 followed by an item (implicit SQ, or UN the dictionary names SQ)
	ImplicitBigEndian, ///< implicit VR big endian without meta information, which the toolkit detects (a long
					   ///< value first)
	UnContentInOuterSyntax, ///< UN of undefined length whose content is in the dataset's syntax (nested only when
							///< the toolkit's implicit reading of UN content is switched off)
	PrivateSequence, ///< private elements of defined length that the private dictionary names SQ by their creator
};

enum class WayEncoding
{
	ExplicitLittle,
	ImplicitLittle,
	ExplicitBig,
	Deflated, ///< explicit VR little endian, deflated
	WithoutMeta, ///< no preamble or meta information: the dataset in the syntax the way is about
};

inline std::vector<NestingWay> everyNestingWay()
{
	return {NestingWay::PixelDataUn, NestingWay::UnknownVr, NestingWay::GroupFffe, NestingWay::MetaGroupLength,
		NestingWay::ShortSequence, NestingWay::ImplicitBigEndian, NestingWay::UnContentInOuterSyntax,
		NestingWay::PrivateSequence};
}

inline char const* nestingWayName(NestingWay way)
{
	switch (way)
	{
		case NestingWay::PixelDataUn:
			return "Pixel Data of VR UN";
		case NestingWay::UnknownVr:
			return "unknown VR";
		case NestingWay::GroupFffe:
			return "group FFFE element";
		case NestingWay::MetaGroupLength:
			return "meta group length over a sequence";
		case NestingWay::ShortSequence:
			return "sequence of length 4";
		case NestingWay::ImplicitBigEndian:
			return "implicit VR big endian";
		case NestingWay::UnContentInOuterSyntax:
			return "UN content in the dataset's syntax";
		case NestingWay::PrivateSequence:
			return "private sequence named by its creator";
	}
	return "";
}

inline char const* wayEncodingName(WayEncoding encoding)
{
	switch (encoding)
	{
		case WayEncoding::ExplicitLittle:
			return "explicit little";
		case WayEncoding::ImplicitLittle:
			return "implicit little";
		case WayEncoding::ExplicitBig:
			return "explicit big";
		case WayEncoding::Deflated:
			return "deflated";
		case WayEncoding::WithoutMeta:
			return "without meta";
	}
	return "";
}

/// The encodings in which a way applies: explicit VR ways have no implicit form, implicit big endian is only ever
/// detected.
inline std::vector<WayEncoding> wayEncodings(NestingWay way)
{
	using E = WayEncoding;
	switch (way)
	{
		case NestingWay::PixelDataUn:
		case NestingWay::UnknownVr:
		case NestingWay::UnContentInOuterSyntax:
			return {E::ExplicitLittle, E::ExplicitBig, E::Deflated, E::WithoutMeta};
		case NestingWay::GroupFffe:
		case NestingWay::ShortSequence:
		case NestingWay::PrivateSequence:
			return {E::ExplicitLittle, E::ImplicitLittle, E::ExplicitBig, E::Deflated, E::WithoutMeta};
		case NestingWay::MetaGroupLength:
			return {E::ExplicitLittle, E::ImplicitLittle, E::ExplicitBig, E::Deflated};
		case NestingWay::ImplicitBigEndian:
			return {E::WithoutMeta};
	}
	return {};
}

namespace ways_detail {

struct Syntax
{
	bool explicitVr;
	bool big;
};
constexpr Syntax implicitLittle{false, false};

/// Writes elements in one syntax.
struct SyntaxWriter
{
	nested_detail::Writer& w;
	Syntax s;

	/// A header of undefined or given length; `vr` is used in explicit syntaxes (a VR of a 4-byte length).
	void header(unsigned group, unsigned element, char const* vr, std::uint32_t length)
	{
		w.tag(group, element, s.big);
		if (s.explicitVr)
			w.out.append(vr).append(2, '\0');
		w.u32(length, s.big);
	}
	/// An item header (no VR in any syntax), of undefined length unless given.
	void item(std::uint32_t length = 0xFFFFFFFF)
	{
		w.tag(0xFFFE, 0xE000, s.big);
		w.u32(length, s.big);
	}
	void itemEnd() { delimiter(0xE00D); }
	void sequenceEnd() { delimiter(0xE0DD); }
	void delimiter(unsigned element)
	{
		w.tag(0xFFFE, element, s.big);
		w.u32(0, s.big);
	}
	void text(unsigned group, unsigned element, char const* vr, std::string value)
	{
		if (value.size() % 2)
			value.push_back(std::string(vr) == "UI" ? '\0' : ' ');
		w.element(group, element, s.explicitVr ? vr : "", value, s.big);
	}
	void head()
	{
		text(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.2");
		text(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.2.1143.77.1");
		text(0x0008, 0x0060, "CS", "CT");
	}
	/// `depth` levels of an element of undefined length (a dictionary sequence unless given), each with one item.
	void plainLevels(std::size_t depth, unsigned group = 0x0040, unsigned element = 0xA730, char const* vr = "SQ")
	{
		for (std::size_t i = 0; i < depth; ++i)
		{
			header(group, element, vr, 0xFFFFFFFF);
			item();
		}
		text(0x0008, 0x0100, "SH", "AB");
		for (std::size_t i = 0; i < depth; ++i)
		{
			itemEnd();
			sequenceEnd();
		}
	}
};

inline std::string meta(char const* syntax, Syntax s, std::string const& more = {})
{
	nested_detail::Writer elements;
	SyntaxWriter m{elements, s};
	m.w.element(0x0002, 0x0001, s.explicitVr ? "OB" : "", std::string("\0\1", 2), s.big);
	m.text(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2");
	m.text(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.2.1143.77.1");
	m.text(0x0002, 0x0010, "UI", syntax);
	elements.out += more;
	nested_detail::Writer head;
	head.out.assign(128, '\0');
	head.out.append("DICM");
	head.tag(0x0002, 0x0000, s.big);
	if (s.explicitVr)
	{
		head.out.append("UL");
		head.u16(4, s.big);
	}
	else
		head.u32(4, s.big);
	head.u32(std::uint32_t(elements.out.size()), s.big);
	return head.out + elements.out;
}

} // namespace ways_detail

/// A file that nests `depth` levels deep by `way` in `encoding` (see wayEncodings).
inline std::string nestingWayFile(NestingWay way, WayEncoding encoding, std::size_t depth)
{
	using namespace ways_detail;
	Syntax outer{true, false};
	char const* uid = "1.2.840.10008.1.2.1";
	switch (encoding)
	{
		case WayEncoding::ImplicitLittle:
			outer = implicitLittle;
			uid = "1.2.840.10008.1.2";
			break;
		case WayEncoding::ExplicitBig:
			outer = {true, true};
			uid = "1.2.840.10008.1.2.2";
			break;
		case WayEncoding::Deflated:
			uid = "1.2.840.10008.1.2.1.99";
			break;
		case WayEncoding::WithoutMeta:
			if (way == NestingWay::GroupFffe || way == NestingWay::ShortSequence || way == NestingWay::PrivateSequence)
				outer = implicitLittle;
			else if (way == NestingWay::ImplicitBigEndian)
				outer = {false, true};
			break;
		default:
			break;
	}

	nested_detail::Writer w;
	SyntaxWriter d{w, outer};
	SyntaxWriter content{w, implicitLittle};
	std::string metaMore;
	d.head();
	switch (way)
	{
		case NestingWay::PixelDataUn:
		case NestingWay::UnknownVr:
			if (way == NestingWay::PixelDataUn)
				d.header(0x7FE0, 0x0010, "UN", 0xFFFFFFFF);
			else
				d.header(0x0008, 0x0070, "QQ", 0xFFFFFFFF);
			content.item();
			content.plainLevels(depth - 1);
			content.itemEnd();
			content.sequenceEnd();
			break;
		case NestingWay::GroupFffe:
			d.plainLevels(depth, 0xFFFE, 0x1234);
			break;
		case NestingWay::MetaGroupLength:
		{
			nested_detail::Writer nested;
			Syntax const metaSyntax = encoding == WayEncoding::Deflated ? Syntax{true, false} : outer;
			SyntaxWriter{nested, metaSyntax}.plainLevels(depth);
			metaMore = nested.out;
			outer = {true, false};
			w.out.clear();
			SyntaxWriter{w, outer}.head();
			return meta(encoding == WayEncoding::Deflated ? uid : "1.2.840.10008.1.2.1", metaSyntax, metaMore) +
				(encoding == WayEncoding::Deflated ? nested_detail::deflate(w.out) : w.out);
		}
		case NestingWay::ShortSequence:
		{
			SyntaxWriter& first = outer.explicitVr ? d : content;
			first.header(0x0040, 0xA730, "UN", 4);
			content.item();
			for (std::size_t i = 1; i < depth; ++i)
			{
				content.header(0x0040, 0xA730, "", 4);
				content.item();
			}
			content.text(0x0008, 0x0100, "", "AB");
			for (std::size_t i = 0; i < depth; ++i)
				content.itemEnd();
			break;
		}
		case NestingWay::ImplicitBigEndian:
			// A private value longer than a 16-bit length can say: a walk in explicit VR big endian, which reads the
			// shorter values of these bytes as they are, loses its way there.
			d.header(0x0009, 0x1001, "OB", 65538);
			w.out.append(65538, '\xFF');
			d.plainLevels(depth);
			break;
		case NestingWay::PrivateSequence:
		{
			// Each item names the creator again: the toolkit knows a creator within its item only. Below the first
			// level (UN in explicit syntaxes, read again as the dictionary's SQ), everything is implicit VR.
			std::string const creator = "DCMTK_ANONYMIZER";
			std::vector<std::uint32_t> inner(depth, 10); // what the item of each level holds
			for (std::size_t i = depth - 1; i-- > 0;)
				inner[i] = std::uint32_t(8 + creator.size() + 8 + 8 + inner[i + 1]);
			for (std::size_t i = 0; i < depth; ++i)
			{
				SyntaxWriter& level = i == 0 ? d : content;
				level.text(0x0009, 0x0010, "LO", creator);
				level.header(0x0009, 0x1000, "UN", 8 + inner[i]);
				content.item(inner[i]);
			}
			content.text(0x0008, 0x0100, "", "AB");
			break;
		}
		case NestingWay::UnContentInOuterSyntax:
			d.plainLevels(depth, 0x0009, 0x1010, "UN");
			break;
	}
	if (encoding == WayEncoding::WithoutMeta)
		return w.out;
	return meta(uid, {true, false}) + (encoding == WayEncoding::Deflated ? nested_detail::deflate(w.out) : w.out);
}

} // namespace Vexaluma::Test
