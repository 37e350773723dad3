// Reads of the element types: text in UTF-8 after the dataset's character set, and one numeric reader over
// the VRs.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomElement_Support.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <boost/locale/encoding.hpp>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace Vexaluma::Dicom {

using namespace ElementSupport;

namespace {

// ---- text reads ------------------------------------------------------------------------------------------

std::string readFirstText(DcmItem& item, DcmTag const& tag, bool search)
{
	OFString value;
	OFCondition const condition = item.findAndGetOFString(tag, value, 0, search);
	if (condition.bad())
		throw value_error(tag, condition);
	return std::string(value.c_str(), value.length());
}

std::string latin1ToUtf8(std::string const& value)
{
	try
	{
		return boost::locale::conv::to_utf<char>(value, "ISO-8859-1", boost::locale::conv::skip);
	}
	catch (boost::locale::conv::invalid_charset_error const& e)
	{
		VEXALUMA_LOG(Log::Level::Error, "", "Could not convert from Latin1 to UTF-8: {}", e.what());
		return value;
	}
}

// The first value as UTF-8. Text in another character set is converted in place, in the item that declares
// the character set in force (so a sequence item inherits the set of the dataset that encloses it, and one
// that declares its own set keeps it). After a conversion that item declares "ISO_IR 192", so text is never
// converted twice.
std::string readTextAsUtf8(DcmItem& item, DcmTag const& tag, bool search)
{
	std::string value = readFirstText(item, tag, search);
	// Seven-bit text means the same in every character set, except for escape sequences and the two places
	// (0x5C, 0x7E) where JIS X 0201 differs from ASCII: such a value is read as it stands, without the walk
	// over the whole item below.
	if (std::all_of(value.begin(), value.end(), [](char c) {
			auto const byte = static_cast<unsigned char>(c);
			return byte < 0x80 && byte != 0x1B && byte != 0x5C && byte != 0x7E;
		}))
		return value;
	Charset::InForce const inForce = Charset::charsetInForce(item);
	std::vector<std::string> terms = String::split(inForce.charset, "\\");
	for (std::string& term : terms)
		String::trim(term);
	// Seven-bit text needs no conversion unless it switches character sets with escape sequences, or is in
	// JIS X 0201 (where this value's 0x5C or 0x7E is another character, as the conversion of the whole
	// dataset on loading has it).
	bool const jisX0201 = terms.size() == 1 && terms.front() == "ISO_IR 13";
	if (!jisX0201 && !item.containsExtendedCharacters(OFFalse) && value.find('\x1b') == std::string::npos)
		return value;

	if (Charset::isUtf8(inForce.charset))
		return value;

	if (std::find(terms.begin(), terms.end(), "GB18030") != terms.end())
	{
		Charset::convertToUtf8(*inForce.owner, "GB18030");
		return readFirstText(item, tag, search);
	}

	if (Charset::convertToUtf8(*inForce.owner).good())
		return readFirstText(item, tag, search);

	return latin1ToUtf8(value);
}

// ---- numbers ---------------------------------------------------------------------------------------------

// How the toolkit holds the values of a numeric VR: which of its typed getters reads them.
enum class NumericStorage
{
	None,
	Text, ///< IS and DS: decimal text
	UInt8,
	UInt16,
	SInt16,
	UInt32,
	SInt32,
	Float32,
	Float64
};

NumericStorage storageOf(DcmEVR vr)
{
	switch (vr)
	{
		case EVR_IS:
		case EVR_DS:
			return NumericStorage::Text;
		case EVR_OB:
			return NumericStorage::UInt8;
		case EVR_AT:
		case EVR_OW:
		case EVR_US:
		case EVR_ox:
		case EVR_xs:
			return NumericStorage::UInt16;
		case EVR_SS:
			return NumericStorage::SInt16;
		case EVR_UL:
			return NumericStorage::UInt32;
		case EVR_SL:
			return NumericStorage::SInt32;
		case EVR_FL:
		case EVR_OF:
			return NumericStorage::Float32;
		case EVR_FD:
		case EVR_OD:
			return NumericStorage::Float64;
		default:
			return NumericStorage::None;
	}
}

// The VR whose getter reads the attribute. The dictionary lists some attributes with alternative VRs (US or
// SS; US, SS or OW; OB or OW), and a tag made from it carries the combined VR: only the element knows which
// one the file holds (a signed image commonly holds its LUT descriptors and pixel value limits as SS).
DcmEVR heldVR(DcmItem& item, DcmTag const& tag, bool search)
{
	DcmEVR const vr = tag.getEVR();
	if (vr != EVR_xs && vr != EVR_lt && vr != EVR_ox)
		return vr;
	DcmElement* element = nullptr;
	if (item.findAndGetElement(tag, element, search, OFFalse).bad() || !element)
		return vr;
	DcmEVR const held = element->ident();
	return held == EVR_SS || held == EVR_US || held == EVR_OW || held == EVR_OB ? held : vr;
}

/// Whether `vr` is one of the VRs that a numeric element type reads (each type accepts its own list).
bool accepts(std::initializer_list<DcmEVR> vrs, DcmEVR vr)
{
	return std::find(vrs.begin(), vrs.end(), vr) != vrs.end();
}

template <typename Out, typename In>
std::vector<Out> widen(In const* data, unsigned long count)
{
	std::vector<Out> result;
	if (data)
	{
		result.reserve(count);
		for (unsigned long i = 0; i < count; ++i)
			result.push_back(static_cast<Out>(data[i]));
	}
	return result;
}

template <typename Out>
struct NumericRead
{
	OFCondition condition = EC_Normal;
	std::vector<Out> values;
};

template <typename Out, typename In>
NumericRead<Out> readArray(DcmItem& item, DcmTag const& tag, bool search,
	OFCondition (DcmItem::*getter)(DcmTagKey const&, In const*&, unsigned long*, OFBool))
{
	NumericRead<Out> read;
	In const* data = nullptr;
	unsigned long count = 0;
	read.condition = (item.*getter)(tag, data, &count, search);
	read.values = widen<Out>(data, count);
	return read;
}

// The one read of every value of a numeric attribute: the toolkit's array getter for the way its VR stores
// numbers, each value converted to Out (32-bit unsigned values through the signed 32-bit range); decimal
// text is split and parsed here. The caller has checked that its element type accepts the VR.
template <typename Out>
NumericRead<Out> readNumbers(DcmItem& item, DcmTag const& tag, bool search)
{
	switch (storageOf(heldVR(item, tag, search)))
	{
		case NumericStorage::Text:
		{
			NumericRead<Out> read;
			OFString text;
			read.condition = Utils::findAndGetValuesText(item, tag, text, search);
			read.values = Utils::splitString<Out>(text.c_str());
			return read;
		}
		case NumericStorage::UInt8:
			return readArray<Out, Uint8>(item, tag, search, &DcmItem::findAndGetUint8Array);
		case NumericStorage::UInt16:
			return readArray<Out, Uint16>(item, tag, search, &DcmItem::findAndGetUint16Array);
		case NumericStorage::SInt16:
			return readArray<Out, Sint16>(item, tag, search, &DcmItem::findAndGetSint16Array);
		case NumericStorage::UInt32:
		{
			NumericRead<std::int32_t> const read =
				readArray<std::int32_t, Uint32>(item, tag, search, &DcmItem::findAndGetUint32Array);
			return {read.condition, std::vector<Out>(read.values.begin(), read.values.end())};
		}
		case NumericStorage::SInt32:
			return readArray<Out, Sint32>(item, tag, search, &DcmItem::findAndGetSint32Array);
		case NumericStorage::Float32:
			return readArray<Out, Float32>(item, tag, search, &DcmItem::findAndGetFloat32Array);
		case NumericStorage::Float64:
			return readArray<Out, Float64>(item, tag, search, &DcmItem::findAndGetFloat64Array);
		case NumericStorage::None:
			break;
	}
	throwInvalidVR(tag);
}

template <typename Out, typename In>
OFCondition readScalar(DcmItem& item, DcmTag const& tag, bool search, Out& out,
	OFCondition (DcmItem::*getter)(DcmTagKey const&, In&, unsigned long, OFBool))
{
	In value = 0;
	OFCondition const condition = (item.*getter)(tag, value, 0, search);
	out = static_cast<Out>(value);
	return condition;
}

// The first value of a numeric attribute by the same storage; decimal text is parsed by the toolkit (as a
// signed 32-bit integer for an integer, as a 64-bit float for a floating point number).
template <typename Out>
OFCondition readFirstNumber(DcmItem& item, DcmTag const& tag, bool search, Out& out)
{
	switch (storageOf(heldVR(item, tag, search)))
	{
		case NumericStorage::Text:
			if constexpr (std::is_integral_v<Out>)
				return readScalar(item, tag, search, out, &DcmItem::findAndGetSint32);
			else
				return readScalar(item, tag, search, out, &DcmItem::findAndGetFloat64);
		case NumericStorage::UInt16:
			return readScalar(item, tag, search, out, &DcmItem::findAndGetUint16);
		case NumericStorage::SInt16:
			return readScalar(item, tag, search, out, &DcmItem::findAndGetSint16);
		case NumericStorage::UInt32:
		{
			Uint32 value = 0;
			OFCondition const condition = item.findAndGetUint32(tag, value, 0, search);
			out = static_cast<Out>(static_cast<std::int32_t>(value));
			return condition;
		}
		case NumericStorage::SInt32:
			return readScalar(item, tag, search, out, &DcmItem::findAndGetSint32);
		case NumericStorage::Float32:
			return readScalar(item, tag, search, out, &DcmItem::findAndGetFloat32);
		case NumericStorage::Float64:
			return readScalar(item, tag, search, out, &DcmItem::findAndGetFloat64);
		default:
			break;
	}
	throwInvalidVR(tag);
}

// Every 16-bit word of an attribute, whatever its toolkit class holds.
std::vector<unsigned short> wordsOf(DcmElement& element, DcmTag const& tag)
{
	unsigned long const count = element.getLength() / 2;
	Uint16* words = nullptr;
	if (element.getUint16Array(words).good())
		return widen<unsigned short>(words, count);
	Sint16* signedWords = nullptr;
	if (element.getSint16Array(signedWords).good())
		return widen<unsigned short>(signedWords, count);
	Uint8* bytes = nullptr;
	OFCondition const condition = element.getUint8Array(bytes);
	if (condition.bad())
		throw value_error(tag, condition);
	std::vector<unsigned short> result(count);
	if (bytes && count)
		std::memcpy(result.data(), bytes, count * 2);
	return result;
}

} // namespace

// ---- reads -----------------------------------------------------------------------------------------------

template <>
std::string Element<std::string>::value() const
{
	return readTextAsUtf8(*m_item, m_tag, m_searchIntoSub);
}

template <>
QString Element<QString>::value() const
{
	std::string const text = readTextAsUtf8(*m_item, m_tag, m_searchIntoSub);
	return QString::fromUtf8(text.data(), int(text.size()));
}

template <>
PhotometricInterpretation Element<PhotometricInterpretation>::value() const
{
	std::string const text = readFirstText(*m_item, m_tag, m_searchIntoSub);
	// YBR_FULL_422 before YBR_FULL, which it contains.
	static constexpr std::pair<char const*, PhotometricInterpretation> terms[] = {{"MONOCHROME1", Monochrome1},
		{"MONOCHROME2", Monochrome2}, {"PALETTE COLOR", PaletteColor}, {"RGB", RGB}, {"YBR_FULL_422", YBRFull422},
		{"YBR_FULL", YBRFull}, {"YBR_RCT", YBRRct}, {"YBR_ICT", YBRIct}};
	for (auto const& [term, interpretation] : terms)
		if (text.find(term) != std::string::npos)
			return interpretation;
	return PhotometricOther;
}

template <>
Data::Modality Element<Data::Modality>::value() const
{
	std::string const text = readFirstText(*m_item, m_tag, m_searchIntoSub);
	static constexpr std::pair<char const*, int> terms[] = {{"CR", 1}, {"DR", 1}, {"DX", 1}, {"XA", 1}, {"IO", 1},
		{"PX", 1}, {"RF", 1}, {"FL", 1}, {"CT", 2}, {"MR", 3}, {"US", 4}, {"IVUS", 4}, {"NM", 6}, {"PT", 6}, {"OCT", 7},
		{"OPT", 7}, {"SEG", 8}};
	for (auto const& [term, number] : terms)
		if (text == term)
			return Data::Modality(number);
	return Data::Modality(0);
}

template <>
bool Element<bool>::value() const
{
	Uint16 value = 0;
	if (m_item->findAndGetUint16(m_tag, value, 0, m_searchIntoSub).bad())
		throw value_error(m_tag);
	return value != 0;
}

template <>
int Element<int>::value() const
{
	if (!accepts({EVR_IS, EVR_SL, EVR_US, EVR_OW, EVR_ox, EVR_xs, EVR_SS, EVR_UL}, m_tag.getEVR()))
		throwInvalidVR(m_tag);
	int result = 0;
	OFCondition const condition = readFirstNumber(*m_item, m_tag, m_searchIntoSub, result);
	if (condition.bad())
		throw value_error(m_tag, condition);
	return result;
}

template <>
double Element<double>::value() const
{
	if (!accepts({EVR_FL, EVR_OF, EVR_DS, EVR_FD, EVR_OD}, m_tag.getEVR()))
		throwInvalidVR(m_tag);
	double result = 0;
	OFCondition const condition = readFirstNumber(*m_item, m_tag, m_searchIntoSub, result);
	if (condition.bad())
		throw value_error(m_tag, condition);
	return result;
}

namespace {
// A pair (pixel spacing and the like) comes as binary floats or as decimal text.
bool isPairVR(DcmEVR vr)
{
	return accepts({EVR_FL, EVR_OF, EVR_FD, EVR_DS, EVR_IS}, vr);
}
} // namespace

template <>
Eigen::Vector2d Element<Eigen::Vector2d>::value() const
{
	if (!isPairVR(m_tag.getEVR()))
		throwInvalidVR(m_tag);
	NumericRead<double> const read = readNumbers<double>(*m_item, m_tag, m_searchIntoSub);
	if (read.values.size() != 2 && Log::isAccepted(Log::Level::Debug, ""))
		VEXALUMA_LOG(Log::Level::Debug, "", "Invalid number of values (expected 2 got {}): ({} {})", read.values.size(),
			tagName(m_tag), tagText(m_tag));
	if (read.condition.bad() || read.values.size() < 2)
		throw value_error(m_tag, read.condition);
	return Eigen::Vector2d(read.values[0], read.values[1]);
}

template <>
bool Element<Eigen::Vector2d>::isValid() const
{
	try
	{
		if (!isPairVR(m_tag.getEVR()))
			return false;
		NumericRead<double> const read = readNumbers<double>(*m_item, m_tag, m_searchIntoSub);
		if (read.condition.bad() || read.values.size() != 2)
			return false;
		return accepted(value());
	}
	catch (std::exception const&)
	{
		return false;
	}
}

template <>
DcmPixelData* Element<DcmPixelData*>::value() const
{
	DcmElement* element = nullptr;
	if (m_item->findAndGetElement(m_tag, element, m_searchIntoSub, OFFalse).bad() || !element)
		throw value_error(m_tag);
	return dynamic_cast<DcmPixelData*>(element);
}

template <>
std::vector<int> Element<std::vector<int>>::value() const
{
	if (!accepts({EVR_AT, EVR_OW, EVR_US, EVR_ox, EVR_xs, EVR_IS, EVR_OB, EVR_SL, EVR_SS, EVR_UL}, m_tag.getEVR()))
		throwInvalidVR(m_tag);
	NumericRead<int> read = readNumbers<int>(*m_item, m_tag, m_searchIntoSub);
	if (read.condition.bad())
		throw value_error(m_tag, read.condition);
	return std::move(read.values);
}

template <>
std::vector<double> Element<std::vector<double>>::value() const
{
	if (!accepts({EVR_DS, EVR_IS, EVR_FL, EVR_OF, EVR_FD, EVR_OD}, m_tag.getEVR()))
		throwInvalidVR(m_tag);
	NumericRead<double> read = readNumbers<double>(*m_item, m_tag, m_searchIntoSub);
	if (read.condition.bad())
		throw value_error(m_tag);
	return std::move(read.values);
}

template <>
std::vector<unsigned short> Element<std::vector<unsigned short>>::value() const
{
	switch (m_tag.getEVR())
	{
		case EVR_AT:
		case EVR_OW:
		case EVR_US:
		case EVR_ox:
		case EVR_xs:
		case EVR_lt:
		{
			DcmElement* element = nullptr;
			OFCondition const condition = m_item->findAndGetElement(m_tag, element, m_searchIntoSub, OFFalse);
			if (condition.bad() || !element)
				throw value_error(m_tag, condition);
			return wordsOf(*element, m_tag);
		}
		case EVR_OB:
		{
			Uint8 const* data = nullptr;
			unsigned long count = 0;
			OFCondition const condition = m_item->findAndGetUint8Array(m_tag, data, &count, m_searchIntoSub);
			if (condition.bad())
				throw value_error(m_tag, condition);
			return widen<unsigned short>(data, count);
		}
		default:
			throwInvalidVR(m_tag);
	}
}

template <>
std::vector<unsigned char> Element<std::vector<unsigned char>>::value() const
{
	if (m_tag.getEVR() != EVR_OB)
		throwInvalidVR(m_tag);
	Uint8 const* data = nullptr;
	unsigned long count = 0;
	if (m_item->findAndGetUint8Array(m_tag, data, &count, m_searchIntoSub).bad())
		throw value_error(m_tag);
	return widen<unsigned char>(data, count);
}

template <>
std::vector<std::string> Element<std::vector<std::string>>::value() const
{
	OFString text;
	OFCondition const condition = Utils::findAndGetValuesText(*m_item, m_tag, text, m_searchIntoSub);
	if (condition.bad())
		throw value_error(m_tag, condition);
	if (text.empty())
		return {};
	return String::split(std::string_view(text.c_str(), text.length()), "\\");
}

} // namespace Vexaluma::Dicom
