#include "Dicom/DicomCharset.h"

#include "Dicom/DicomError.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <boost/locale/encoding.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace Vexaluma::Dicom::Charset {

namespace {

constexpr char const* utf8Term = "ISO_IR 192";

// A graphic character set that ISO 2022 designates into G0 or G1.
enum class GraphicSet
{
	None,
	Ascii,
	JisRoman, // JIS X 0201 Romaji: ASCII apart from two symbols
	JisKatakana, // JIS X 0201 Katakana, 0xA1..0xDF
	JisX0208, // two bytes in G0
	JisX0212, // two bytes in G0
	KsX1001, // two bytes in G1
	Gb2312, // two bytes in G1
	Latin1,
	Latin2,
	Latin3,
	Latin4,
	Cyrillic,
	Arabic,
	Greek,
	Hebrew,
	Latin5,
	Latin9,
	Thai
};

bool isTwoByte(GraphicSet set)
{
	return set == GraphicSet::JisX0208 || set == GraphicSet::JisX0212 || set == GraphicSet::KsX1001 ||
		set == GraphicSet::Gb2312;
}

// The encoding that Boost.Locale converts a run of this set from. Japanese runs are re-encoded as EUC-JP.
char const* encodingOf(GraphicSet set)
{
	switch (set)
	{
		case GraphicSet::JisKatakana:
		case GraphicSet::JisX0208:
		case GraphicSet::JisX0212:
			return "EUC-JP";
		case GraphicSet::KsX1001:
			return "EUC-KR";
		case GraphicSet::Gb2312:
			return "GB2312";
		case GraphicSet::Latin1:
			return "ISO-8859-1";
		case GraphicSet::Latin2:
			return "ISO-8859-2";
		case GraphicSet::Latin3:
			return "ISO-8859-3";
		case GraphicSet::Latin4:
			return "ISO-8859-4";
		case GraphicSet::Cyrillic:
			return "ISO-8859-5";
		case GraphicSet::Arabic:
			return "ISO-8859-6";
		case GraphicSet::Greek:
			return "ISO-8859-7";
		case GraphicSet::Hebrew:
			return "ISO-8859-8";
		case GraphicSet::Latin5:
			return "ISO-8859-9";
		case GraphicSet::Latin9:
			return "ISO-8859-15";
		case GraphicSet::Thai:
			return "TIS-620";
		default:
			return nullptr;
	}
}

// The defined terms: the registration number, the sets they bring into G0 and G1, and their escape sequences.
struct TermInfo
{
	char const* number; // "100" for ISO_IR 100 and ISO 2022 IR 100
	GraphicSet g0;
	GraphicSet g1;
};

constexpr std::array<TermInfo, 17> terms = {{
	{"6", GraphicSet::Ascii, GraphicSet::None},
	{"100", GraphicSet::Ascii, GraphicSet::Latin1},
	{"101", GraphicSet::Ascii, GraphicSet::Latin2},
	{"109", GraphicSet::Ascii, GraphicSet::Latin3},
	{"110", GraphicSet::Ascii, GraphicSet::Latin4},
	{"144", GraphicSet::Ascii, GraphicSet::Cyrillic},
	{"127", GraphicSet::Ascii, GraphicSet::Arabic},
	{"126", GraphicSet::Ascii, GraphicSet::Greek},
	{"138", GraphicSet::Ascii, GraphicSet::Hebrew},
	{"148", GraphicSet::Ascii, GraphicSet::Latin5},
	{"203", GraphicSet::Ascii, GraphicSet::Latin9},
	{"166", GraphicSet::Ascii, GraphicSet::Thai},
	{"13", GraphicSet::JisRoman, GraphicSet::JisKatakana},
	{"87", GraphicSet::JisX0208, GraphicSet::None},
	{"159", GraphicSet::JisX0212, GraphicSet::None},
	{"149", GraphicSet::None, GraphicSet::KsX1001},
	{"58", GraphicSet::None, GraphicSet::Gb2312},
}};

struct Escape
{
	char const* sequence; // without the leading ESC
	bool g1;
	GraphicSet set;
};

constexpr std::array<Escape, 20> escapes = {{
	{"(B", false, GraphicSet::Ascii},
	{"(J", false, GraphicSet::JisRoman},
	{"$B", false, GraphicSet::JisX0208},
	{"$@", false, GraphicSet::JisX0208},
	{"$(D", false, GraphicSet::JisX0212},
	{")I", true, GraphicSet::JisKatakana},
	{"$)C", true, GraphicSet::KsX1001},
	{"$)A", true, GraphicSet::Gb2312},
	{"-A", true, GraphicSet::Latin1},
	{"-B", true, GraphicSet::Latin2},
	{"-C", true, GraphicSet::Latin3},
	{"-D", true, GraphicSet::Latin4},
	{"-L", true, GraphicSet::Cyrillic},
	{"-G", true, GraphicSet::Arabic},
	{"-F", true, GraphicSet::Greek},
	{"-H", true, GraphicSet::Hebrew},
	{"-M", true, GraphicSet::Latin5},
	{"-b", true, GraphicSet::Latin9},
	{"-T", true, GraphicSet::Thai},
	{"(I", false, GraphicSet::JisKatakana},
}};

TermInfo const* findTerm(std::string const& term, bool& codeExtensions)
{
	std::string number;
	if (String::startsWith(term, "ISO 2022 IR "))
	{
		codeExtensions = true;
		number = term.substr(12);
	}
	else if (String::startsWith(term, "ISO_IR "))
	{
		codeExtensions = false;
		number = term.substr(7);
	}
	else
		return nullptr;
	for (TermInfo const& info : terms)
		if (number == info.number)
			return &info;
	return nullptr;
}

std::vector<std::string> splitTerms(std::string const& charset)
{
	std::vector<std::string> result = String::split(charset, "\\");
	for (std::string& term : result)
		String::trim(term);
	return result;
}

std::optional<std::string> convertRun(std::string const& bytes, char const* encoding)
{
	try
	{
		return boost::locale::conv::to_utf<char>(bytes, encoding, boost::locale::conv::stop);
	}
	catch (std::exception const&)
	{
		return std::nullopt;
	}
}

bool isDelimiter(unsigned char c, bool personName)
{
	return c == '\\' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || (personName && (c == '^' || c == '='));
}

// Decodes text written with ISO 2022 code extensions.
std::optional<std::string> decodeIso2022(
	std::string_view bytes, GraphicSet initialG0, GraphicSet initialG1, bool personName)
{
	std::string out;
	out.reserve(bytes.size() * 2);
	GraphicSet g0 = initialG0, g1 = initialG1;
	std::string run; // bytes of one run, re-encoded for runEncoding
	char const* runEncoding = nullptr;

	auto flush = [&]() -> bool {
		if (run.empty())
			return true;
		std::optional<std::string> text = convertRun(run, runEncoding);
		run.clear();
		if (!text)
			return false;
		out += *text;
		return true;
	};
	auto append = [&](GraphicSet set, std::string_view encoded) -> bool {
		char const* encoding = encodingOf(set);
		if (!encoding)
			return false;
		if (runEncoding != encoding && !flush())
			return false;
		runEncoding = encoding;
		run.append(encoded);
		return true;
	};

	std::size_t i = 0;
	while (i < bytes.size())
	{
		unsigned char const c = static_cast<unsigned char>(bytes[i]);
		if (c == 0x1b)
		{
			Escape const* found = nullptr;
			for (Escape const& escape : escapes)
			{
				std::size_t const length = std::strlen(escape.sequence);
				if (bytes.substr(i + 1, length) == escape.sequence)
				{
					found = &escape;
					break;
				}
			}
			if (!found)
				return std::nullopt;
			(found->g1 ? g1 : g0) = found->set;
			i += 1 + std::strlen(found->sequence);
			continue;
		}
		if (c < 0x80)
		{
			if (isTwoByte(g0) && c >= 0x21 && c <= 0x7e && i + 1 < bytes.size())
			{
				unsigned char const d = static_cast<unsigned char>(bytes[i + 1]);
				if (d < 0x21 || d > 0x7e)
					return std::nullopt;
				char encoded[3];
				std::size_t length = 0;
				if (g0 == GraphicSet::JisX0212)
					encoded[length++] = char(0x8f);
				encoded[length++] = char(c | 0x80);
				encoded[length++] = char(d | 0x80);
				if (!append(g0, std::string_view(encoded, length)))
					return std::nullopt;
				i += 2;
				continue;
			}
			if (g0 == GraphicSet::JisKatakana && c >= 0x21 && c <= 0x5f)
			{
				char const encoded[2] = {char(0x8e), char(c | 0x80)};
				if (!append(g0, std::string_view(encoded, 2)))
					return std::nullopt;
				++i;
				continue;
			}
			if (!flush())
				return std::nullopt;
			out.push_back(char(c));
			if (isDelimiter(c, personName))
			{
				g0 = initialG0;
				g1 = initialG1;
			}
			++i;
			continue;
		}
		// Eight-bit bytes belong to the set in G1.
		if (isTwoByte(g1))
		{
			if (i + 1 >= bytes.size() || static_cast<unsigned char>(bytes[i + 1]) < 0x80)
				return std::nullopt;
			if (!append(g1, bytes.substr(i, 2)))
				return std::nullopt;
			i += 2;
			continue;
		}
		if (g1 == GraphicSet::JisKatakana)
		{
			char const encoded[2] = {char(0x8e), char(c)};
			if (!append(g1, std::string_view(encoded, 2)))
				return std::nullopt;
		}
		else if (!append(g1, bytes.substr(i, 1)))
			return std::nullopt;
		++i;
	}
	if (!flush())
		return std::nullopt;
	return out;
}

bool hasExtendedBytes(std::string_view bytes)
{
	for (char c : bytes)
		if (static_cast<unsigned char>(c) >= 0x80 || c == 0x1b)
			return true;
	return false;
}

std::string ownCharset(DcmItem& item, bool& present)
{
	OFString value;
	present = Utils::findAndGetValuesText(item, DCM_SpecificCharacterSet, value, OFFalse).good() ||
		item.tagExists(DCM_SpecificCharacterSet, OFFalse);
	return value.c_str();
}

using Update = std::pair<DcmElement*, std::string>;

bool collectUpdates(
	DcmItem& item, std::string const& charset, std::vector<Update>& updates, std::vector<DcmItem*>& declaring)
{
	for (DcmElement* element : elementsOf(item))
	{
		if (element->getTag() == DCM_SpecificCharacterSet || isHeld(element))
			continue; // held items hold ASCII text that no conversion changes
		if (element->ident() == EVR_SQ)
		{
			for (DcmItem* child : itemsOf(*static_cast<DcmSequenceOfItems*>(element)))
			{
				bool declared = false;
				std::string childCharset = ownCharset(*child, declared);
				if (declared)
					declaring.push_back(child);
				else
					childCharset = charset;
				if (!collectUpdates(*child, childCharset, updates, declaring))
					return false;
			}
			continue;
		}
		if (!element->isAffectedBySpecificCharacterSet())
			continue;
		char* value = nullptr;
		Uint32 length = 0;
		if (element->getString(value, length).bad() || !value || length == 0)
			continue;
		std::string_view const bytes(value, length);
		if (!hasExtendedBytes(bytes))
			continue;
		std::optional<std::string> text = decodeToUtf8(bytes, charset, element->getTag().getEVR() == EVR_PN);
		if (!text)
			return false;
		updates.emplace_back(element, std::move(*text));
	}
	return true;
}

} // namespace

// Whether the text of a dataset without any Specific Character Set is plain seven-bit ASCII: every value that a
// character set affects is in memory and holds no byte above 0x7F and no escape. Converting such text to UTF-8
// changes nothing but the declaration, which the caller then writes itself; this spares the toolkit's converter,
// whose set-up per dataset costs more than the whole walk.
bool holdsPlainAsciiText(DcmItem& dataset)
{
	DcmStack stack;
	// Held items were checked to be such text when they were held.
	while (dataset.nextObject(stack, !isHeld(stack.top())).good())
	{
		DcmObject* object = stack.top();
		if (!object || object->getTag() == DCM_SpecificCharacterSet)
			return false;
		if (isHeld(object))
			continue;
		if (!object->isLeaf() || !object->isAffectedBySpecificCharacterSet())
			continue;
		auto* text = dynamic_cast<DcmByteString*>(object);
		if (!text || !text->valueLoaded())
			return false;
		char* bytes = nullptr;
		Uint32 length = 0;
		if (text->getString(bytes, length).bad())
			return false;
		for (Uint32 i = 0; bytes && i < length; ++i)
			if (static_cast<unsigned char>(bytes[i]) >= 0x80 || bytes[i] == '\x1b')
				return false;
	}
	return true;
}

InForce charsetInForce(DcmItem& item)
{
	DcmItem* current = &item;
	DcmItem* outermost = &item;
	while (current)
	{
		bool present = false;
		std::string value = ownCharset(*current, present);
		if (present)
			return {value, current};
		outermost = current;
		current = current->getParentItem();
	}
	return {std::string(), outermost};
}

bool isUtf8(std::string const& charset)
{
	std::vector<std::string> const list = splitTerms(charset);
	return list.size() == 1 && list.front() == utf8Term;
}

bool toolkitCanConvert(std::string const& charset)
{
	// Terms that the toolkit's conversion library here is known to refuse are not offered to it (it would
	// log an error for each).
	for (std::string const& term : splitTerms(charset))
		if (term == "ISO 2022 IR 87" || term == "ISO 2022 IR 159" || term == "ISO_IR 203" || term == "ISO 2022 IR 203")
			return false;
	DcmSpecificCharacterSet converter;
	return converter.selectCharacterSet(charset.c_str(), utf8Term).good();
}

bool declaresCharsetBelow(DcmItem& item)
{
	for (DcmElement* element : elementsOf(item))
	{
		if (element->ident() != EVR_SQ || isHeld(element))
			continue;
		for (DcmItem* child : itemsOf(*static_cast<DcmSequenceOfItems*>(element)))
			if (child->tagExists(DCM_SpecificCharacterSet, OFFalse) || declaresCharsetBelow(*child))
				return true;
	}
	return false;
}

std::optional<std::string> decodeToUtf8(std::string_view bytes, std::string const& charset, bool personName)
{
	std::vector<std::string> list = splitTerms(charset);
	if (list.empty())
		list.emplace_back();
	std::string const& first = list.front();

	if (list.size() == 1)
	{
		if (first == utf8Term)
			return std::string(bytes);
		if (first == "GB18030" || first == "GBK")
			return convertRun(std::string(bytes), first.c_str());
	}

	// The first term sets the initial G0 and G1; an empty one is the default repertoire.
	GraphicSet g0 = GraphicSet::Ascii, g1 = GraphicSet::None;
	bool anyExtensions = false;
	for (std::size_t k = 0; k < list.size(); ++k)
	{
		if (list[k].empty() && k == 0)
			continue;
		bool extensions = false;
		TermInfo const* info = findTerm(list[k], extensions);
		if (!info)
			return std::nullopt;
		anyExtensions = anyExtensions || extensions;
		if (k == 0)
		{
			if (info->g0 == GraphicSet::Ascii || info->g0 == GraphicSet::JisRoman)
				g0 = info->g0;
			g1 = info->g1;
		}
	}
	if (!anyExtensions && list.size() > 1)
		return std::nullopt; // several single-byte sets need code extensions
	return decodeIso2022(bytes, g0, g1, personName);
}

bool convertItemToUtf8(DcmItem& owner, std::string const& charset)
{
	std::vector<Update> updates;
	std::vector<DcmItem*> declaring;
	if (!collectUpdates(owner, charset, updates, declaring))
		return false;
	for (Update const& update : updates)
		if (update.first->putString(update.second.c_str(), Uint32(update.second.size())).bad())
			return false;
	owner.putAndInsertString(DCM_SpecificCharacterSet, utf8Term);
	for (DcmItem* item : declaring)
		item->putAndInsertString(DCM_SpecificCharacterSet, utf8Term);
	return true;
}

OFCondition convertToUtf8(DcmItem& item, std::string const& fromCharset)
{
	OFCondition const undecodable = makeOFCondition(
		OFM_dcmdata, EC_CODE_CannotConvertCharacterSet, OF_error, "The text is not valid in its character set");
	bool const given = !fromCharset.empty();
	std::string const charset = given ? fromCharset : charsetInForce(item).charset;
	// The toolkit converts nested items that declare a set of their own from the given one: those go through our
	// decoder, which follows each item's own declaration.
	if (declaresCharsetBelow(item) || (!given && !(charset.empty() || toolkitCanConvert(charset))))
		return convertItemToUtf8(item, charset) ? EC_Normal : undecodable;
	std::vector<Update> updates;
	std::vector<DcmItem*> declaring;
	if (!collectUpdates(item, charset, updates, declaring))
		return undecodable;
	return given ? item.convertCharacterSet(fromCharset.c_str(), utf8Term, 0, OFTrue) : item.convertToUTF8();
}

DatasetText convertDatasetToUtf8(DcmDataset& dataset)
{
	OFString value;
	bool const present = Utils::findAndGetValuesText(dataset, DCM_SpecificCharacterSet, value).good();
	std::string const charset = present ? std::string(value.c_str()) : std::string();
	if (!dataset.tagExists(DCM_SpecificCharacterSet) && holdsPlainAsciiText(dataset))
	{
		// What the toolkit's conversion would leave: the same text, declared as UTF-8.
		if (dataset.putAndInsertString(DCM_SpecificCharacterSet, utf8Term).good())
			return DatasetText::Converted;
	}

	if (convertToUtf8(dataset).good())
		return DatasetText::Converted;
	if (!present)
		return DatasetText::ReadAsLatin1;

	// GB18030 has no code extensions; files that declare it beside another set are read as GB18030 alone. The
	// converted dataset declares what its text now is, so that no reader converts it a second time.
	std::vector<std::string> const list = splitTerms(charset);
	if (std::find(list.begin(), list.end(), "GB18030") != list.end() && convertToUtf8(dataset, "GB18030").good() &&
		dataset.putAndInsertString(DCM_SpecificCharacterSet, utf8Term).good())
		return DatasetText::ReadAsGb18030;
	return DatasetText::ReadAsLatin1;
}

std::optional<Error> datasetTextRecord(DatasetText outcome, std::string const& location)
{
	switch (outcome)
	{
		case DatasetText::Converted:
			return std::nullopt;
		case DatasetText::ReadAsGb18030:
			return Error(Error::TextReadAsLatin1, Error::MinorWarning,
				fmt::format(
					"File {} not conforming to DICOM standard: character set GB18030 doesn't support code extensions.",
					location));
		default:
			return Error(Error::TextReadAsLatin1, Error::MinorWarning,
				fmt::format("Cannot convert {} to UTF8. Assuming Latin1 character encoding.", location));
	}
}

} // namespace Vexaluma::Dicom::Charset
