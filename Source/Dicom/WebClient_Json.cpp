#include "Dicom/WebClient_Json.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrsl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace Vexaluma::Dicom {

namespace {

using nlohmann::json;

constexpr char const* logChannel = "DicomWeb";

/// A value that the attribute's type cannot hold; reported like the JSON library's type errors.
class RangeError : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

void report(std::string const& message)
{
	Log::log(Log::Level::Error, logChannel, message, __FILE__, __LINE__);
}

bool reportAccepted()
{
	return Log::isAccepted(Log::Level::Error, logChannel);
}

/// One half of a tag name: exactly four hexadecimal digits. Anything else (blanks, signs, "0x") is refused
/// like a name that does not start with a number, so that no malformed name lands on some other tag.
Uint16 readTagHalf(std::string const& half)
{
	if (half.size() != 4)
		throw std::invalid_argument("stoi");
	unsigned value = 0;
	for (char c : half)
	{
		int digit = -1;
		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (c >= 'a' && c <= 'f')
			digit = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		if (digit < 0)
			throw std::invalid_argument("stoi");
		value = value * 16 + static_cast<unsigned>(digit);
	}
	return static_cast<Uint16>(value);
}

/// A JSON number or boolean as T. Integer types take the integer part of a fraction; values the type cannot
/// hold are refused instead of wrapping round.
template <typename T>
T numberAs(json const& element)
{
	if (element.is_boolean())
		return static_cast<T>(element.get<bool>() ? 1 : 0);
	if constexpr (std::is_integral_v<T>)
	{
		using Limits = std::numeric_limits<T>;
		if (element.is_number_unsigned())
		{
			auto const v = element.get<std::uint64_t>();
			if (v > static_cast<std::uint64_t>(Limits::max()))
				throw RangeError(element.dump() + " is out of range");
			return static_cast<T>(v);
		}
		if (element.is_number_integer())
		{
			auto const v = element.get<std::int64_t>();
			if (v < static_cast<std::int64_t>(Limits::min()) || v > static_cast<std::int64_t>(Limits::max()))
				throw RangeError(element.dump() + " is out of range");
			return static_cast<T>(v);
		}
		if (element.is_number_float())
		{
			double const v = std::trunc(element.get<double>());
			if (!std::isfinite(v) || v < static_cast<double>(Limits::min()) || v > static_cast<double>(Limits::max()))
				throw RangeError(element.dump() + " is out of range");
			return static_cast<T>(v);
		}
	}
	else
	{
		if (element.is_number())
		{
			double const v = element.get<double>();
			if constexpr (std::is_same_v<T, float>)
			{
				if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
					throw RangeError(element.dump() + " is out of range");
			}
			return static_cast<T>(v);
		}
	}
	// Everything else raises the JSON library's own type error.
	return element.get<T>();
}

template <typename T>
T elementAs(json const& element)
{
	if constexpr (std::is_same_v<T, std::string>)
		return element.get<std::string>();
	else
		return numberAs<T>(element);
}

template <typename T>
OFCondition convertValue(json const& attribute, std::function<T(std::string const&)> const& textToValue,
	std::function<OFCondition(T const&)> const& storeSingle,
	std::function<OFCondition(std::vector<T> const&)> const& storeMultiple,
	std::function<OFCondition()> const& storeEmpty)
{
	if (!attribute.is_object() || !attribute.contains("Value"))
		return storeEmpty();
	json const& value = attribute["Value"];
	std::vector<T> values;
	auto const readOne = [&](json const& element) {
		if (element.is_string() && textToValue)
			values.push_back(textToValue(element.get<std::string>()));
		else
			values.push_back(elementAs<T>(element));
	};
	if (value.is_array() || value.is_object())
	{
		for (auto const& element : value)
			readOne(element);
	}
	else if (!value.is_null())
		readOne(value);
	if (values.empty())
		return storeEmpty();
	if (values.size() == 1)
		return storeSingle(values.front());
	return storeMultiple(values);
}

/// The DS text of a number: "%f" when that keeps the value within the 16 characters DS allows, otherwise
/// the most precise shorter form, so that small and large values are not lost.
std::string decimalString(double value)
{
	if (!std::isfinite(value))
		throw std::invalid_argument("stod");
	char buffer[64];
	std::snprintf(buffer, sizeof buffer, "%f", value);
	if (std::strlen(buffer) <= 16 && std::strtod(buffer, nullptr) == value)
		return buffer;
	for (int precision = 16; precision > 0; --precision)
	{
		std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
		if (std::strlen(buffer) <= 16)
			return buffer;
	}
	return buffer;
}

double readDecimal(std::string const& text)
{
	double const value = std::stod(text);
	if (!std::isfinite(value))
		throw std::invalid_argument("stod");
	return value;
}

template <typename T>
std::string joinNumbers(std::vector<T> const& values, std::function<std::string(T)> const& toText)
{
	std::vector<std::string> texts;
	texts.reserve(values.size());
	for (T v : values)
		texts.push_back(toText(v));
	return String::join(texts, "\\");
}

/// Stores an array for VRs the toolkit offers no put-and-insert for (SL).
template <typename T>
OFCondition insertArray(DcmItem& item, DcmTagKey const& key, DcmEVR vr, std::vector<T> const& values,
	OFCondition (DcmElement::*put)(T const*, unsigned long))
{
	DcmTag const tag(key);
	if (tag.getEVR() != vr)
		return EC_IllegalCall;
	DcmElement* element = DcmItem::newDicomElement(tag);
	if (!element)
		return EC_MemoryExhausted;
	OFCondition status = (element->*put)(values.data(), static_cast<unsigned long>(values.size()));
	if (status.good())
		status = item.insert(element, OFTrue);
	if (status.bad())
		delete element;
	return status;
}

OFCondition storeTags(DcmItem& item, DcmTagKey const& key, std::vector<std::string> const& texts)
{
	DcmTag const tag(key);
	if (tag.getEVR() != EVR_AT)
		return EC_IllegalCall;
	auto element = std::make_unique<DcmAttributeTag>(tag);
	for (std::size_t i = 0; i < texts.size(); ++i)
	{
		if (texts[i].size() != 8)
			throw std::invalid_argument("stoi");
		DcmTagKey const value(readTagHalf(texts[i].substr(0, 4)), readTagHalf(texts[i].substr(4, 4)));
		OFCondition const status = element->putTagVal(value, static_cast<unsigned long>(i));
		if (status.bad())
			return status;
	}
	OFCondition const status = item.insert(element.get(), OFTrue);
	if (status.good())
		element.release();
	return status;
}

std::string personName(json const& element)
{
	if (element.is_string())
		return element.get<std::string>();
	if (!element.is_object())
		return {};
	auto const group = [&](char const* name) {
		return element.contains(name) ? element[name].get<std::string>() : std::string();
	};
	std::string const alphabetic = group("Alphabetic");
	std::string const ideographic = group("Ideographic");
	std::string const phonetic = group("Phonetic");
	std::string text = alphabetic;
	if (!ideographic.empty() || !phonetic.empty())
		text += "=" + ideographic;
	if (!phonetic.empty())
		text += "=" + phonetic;
	return text;
}

OFCondition convertPersonName(DcmItem& item, DcmTagKey const& key, json const& attribute)
{
	if (!attribute.is_object() || !attribute.contains("Value"))
		return item.insertEmptyElement(DcmTag(key), OFTrue);
	json const& value = attribute["Value"];
	std::vector<std::string> names;
	if (value.is_array() || value.is_object())
	{
		for (auto const& element : value)
			names.push_back(personName(element));
	}
	else if (!value.is_null())
		names.push_back(personName(value));
	if (names.empty())
		return item.insertEmptyElement(DcmTag(key), OFTrue);
	return item.putAndInsertOFStringArray(DcmTag(key), String::join(names, "\\").c_str(), OFTrue);
}

bool isTextVr(std::string const& vr)
{
	static char const* const textVrs[] = {
		"AE", "AS", "CS", "DA", "DT", "LO", "LT", "SH", "ST", "TM", "UC", "UI", "UR", "UT"};
	for (char const* t : textVrs)
		if (vr == t)
			return true;
	return false;
}

/// Converts one attribute; returns false when its VR is not one that is read (SQ included).
OFCondition convertAttribute(
	DcmItem& item, DcmTagKey const& key, std::string const& vr, json const& attribute, bool& unsupported)
{
	DcmTag const tag(key);
	auto const empty = [&]() { return item.insertEmptyElement(tag, OFTrue); };
	if (isTextVr(vr))
	{
		return convertValue<std::string>(
			attribute, {}, [&](std::string const& v) { return item.putAndInsertOFStringArray(tag, v.c_str(), OFTrue); },
			[&](std::vector<std::string> const& v) {
				return item.putAndInsertOFStringArray(tag, String::join(v, "\\").c_str(), OFTrue);
			},
			empty);
	}
	if (vr == "AT")
	{
		return convertValue<std::string>(
			attribute, {}, [&](std::string const& v) { return storeTags(item, key, {v}); },
			[&](std::vector<std::string> const& v) { return storeTags(item, key, v); }, empty);
	}
	if (vr == "FL")
	{
		return convertValue<float>(
			attribute, {}, [&](float const& v) { return item.putAndInsertFloat32(tag, v, 0, OFTrue); },
			[&](std::vector<float> const& v) {
				return item.putAndInsertFloat32Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue);
			},
			empty);
	}
	if (vr == "FD")
	{
		return convertValue<double>(
			attribute, {}, [&](double const& v) { return item.putAndInsertFloat64(tag, v, 0, OFTrue); },
			[&](std::vector<double> const& v) {
				return item.putAndInsertFloat64Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue);
			},
			empty);
	}
	if (vr == "SL")
	{
		return convertValue<Sint32>(
			attribute, {}, [&](Sint32 const& v) { return item.putAndInsertSint32(tag, v, 0, OFTrue); },
			[&](std::vector<Sint32> const& v) {
				return insertArray<Sint32>(item, key, EVR_SL, v, &DcmElement::putSint32Array);
			},
			empty);
	}
	if (vr == "SS")
	{
		return convertValue<Sint16>(
			attribute, {}, [&](Sint16 const& v) { return item.putAndInsertSint16(tag, v, 0, OFTrue); },
			[&](std::vector<Sint16> const& v) {
				return item.putAndInsertSint16Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue);
			},
			empty);
	}
	if (vr == "UL")
	{
		return convertValue<Uint32>(
			attribute, {}, [&](Uint32 const& v) { return item.putAndInsertUint32(tag, v, 0, OFTrue); },
			[&](std::vector<Uint32> const& v) {
				return item.putAndInsertUint32Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue);
			},
			empty);
	}
	if (vr == "US")
	{
		return convertValue<Uint16>(
			attribute, {}, [&](Uint16 const& v) { return item.putAndInsertUint16(tag, v, 0, OFTrue); },
			[&](std::vector<Uint16> const& v) {
				return item.putAndInsertUint16Array(tag, v.data(), static_cast<unsigned long>(v.size()), OFTrue);
			},
			empty);
	}
	if (vr == "DS")
	{
		auto const text = [](double v) { return decimalString(v); };
		return convertValue<double>(
			attribute, readDecimal,
			[&](double const& v) { return item.putAndInsertOFStringArray(tag, decimalString(v).c_str(), OFTrue); },
			[&](std::vector<double> const& v) {
				return item.putAndInsertOFStringArray(tag, joinNumbers<double>(v, text).c_str(), OFTrue);
			},
			empty);
	}
	if (vr == "IS")
	{
		auto const text = [](Sint32 v) { return std::to_string(v); };
		auto const read = [](std::string const& s) { return static_cast<Sint32>(std::stoi(s, nullptr, 10)); };
		return convertValue<Sint32>(
			attribute, read,
			[&](Sint32 const& v) { return item.putAndInsertOFStringArray(tag, std::to_string(v).c_str(), OFTrue); },
			[&](std::vector<Sint32> const& v) {
				return item.putAndInsertOFStringArray(tag, joinNumbers<Sint32>(v, text).c_str(), OFTrue);
			},
			empty);
	}
	if (vr == "PN")
		return convertPersonName(item, key, attribute);
	if (vr != "SQ")
		unsupported = true;
	return EC_Normal;
}

bool hasNonAsciiText(DcmItem& item)
{
	for (unsigned long i = 0; i < item.card(); ++i)
	{
		DcmElement* element = item.getElement(i);
		if (!element || !element->isaString())
			continue;
		OFString value;
		if (element->getOFStringArray(value).bad())
			continue;
		for (unsigned char c : value)
			if (c >= 0x80)
				return true;
	}
	return false;
}

void convertMember(DcmItem& item, std::string const& name, json const& attribute)
{
	if (name.size() != 8)
	{
		if (reportAccepted())
			report("'" + name + "' is not a valid DICOM tag, ignoring.");
		return;
	}
	try
	{
		DcmTagKey const key(readTagHalf(name.substr(0, 4)), readTagHalf(name.substr(4, 4)));
		OFCondition status = EC_Normal;
		std::string vr = attribute.at("vr").get<std::string>();
		String::toUpper(vr);
		bool unsupported = false;
		status = convertAttribute(item, key, vr, attribute, unsupported);
		if (unsupported)
		{
			if (reportAccepted())
				report("Unsupported VR " + vr + " for tag " + name);
			return;
		}
		if (status.bad() && reportAccepted())
			report("Could not convert '" + name + "': " + (status.text() ? status.text() : ""));
	}
	catch (json::exception const& e)
	{
		if (reportAccepted())
			report("Invalid json for tag " + name + ": " + e.what());
	}
	catch (RangeError const& e)
	{
		if (reportAccepted())
			report("Invalid json for tag " + name + ": " + e.what());
	}
	catch (std::exception const& e)
	{
		if (reportAccepted())
			report("'" + name + "' contains invalid characters fro a DICOM tag, ignoring: " + e.what());
	}
}

} // namespace

DcmItem convertJsonToDcmItem(json const& value)
{
	DcmItem item;
	if (value.is_object())
	{
		for (auto it = value.begin(); it != value.end(); ++it)
			convertMember(item, it.key(), it.value());
	}
	else if (value.is_array())
	{
		for (std::size_t i = 0; i < value.size(); ++i)
			convertMember(item, std::to_string(i), value[i]);
	}
	else if (!value.is_null())
		convertMember(item, std::string(), value);

	if (Log::isAccepted(Log::Level::Trace, logChannel))
	{
		std::ostringstream dump;
		item.print(dump, 0, 0);
		Log::log(Log::Level::Trace, logChannel, dump.str(), __FILE__, __LINE__);
	}
	// The JSON model is UTF-8 by definition; a Specific Character Set in the answer describes the stored
	// object, not this text. Declaring UTF-8 keeps the text from being decoded a second time.
	if (item.tagExists(DCM_SpecificCharacterSet) || hasNonAsciiText(item))
		item.putAndInsertOFStringArray(DCM_SpecificCharacterSet, "ISO_IR 192", OFTrue);
	return item;
}

namespace {

bool isTagName(std::string const& name)
{
	if (name.size() != 8)
		return false;
	for (char c : name)
		if (!std::isxdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

bool isVrName(json const& vr)
{
	if (!vr.is_string())
		return false;
	std::string const& text = vr.get_ref<std::string const&>();
	return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
		std::isalpha(static_cast<unsigned char>(text[1]));
}

/// A name from the answer as it may appear in a message: short, and without control characters.
std::string shownName(std::string const& name)
{
	constexpr std::size_t maxShown = 32;
	std::string shown;
	for (char c : name.substr(0, maxShown))
		shown += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
	return name.size() > maxShown ? shown + "..." : shown;
}

/// "an object", "a number", "null": a JSON type's name as a message says it.
std::string withArticle(char const* type)
{
	std::string const name(type);
	if (name == "null")
		return name;
	return (name == "object" || name == "array" ? "an " : "a ") + name;
}

} // namespace

std::string dicomJsonObjectProblem(json const& value)
{
	// Sequences nest objects to any depth: a list of what is still to check, not recursion.
	std::vector<std::pair<json const*, bool>> pending{{&value, false}};
	while (!pending.empty())
	{
		auto const [object, inSequence] = pending.back();
		pending.pop_back();
		std::string const where = inSequence ? "has a sequence item that " : "";
		if (!object->is_object())
			return where + "is " + withArticle(object->type_name()) + ", not an object";
		for (auto it = object->begin(); it != object->end(); ++it)
		{
			std::string const& name = it.key();
			if (!isTagName(name))
				return where + "has the name \"" + shownName(name) + "\", which is not a tag";
			json const& attribute = it.value();
			if (!attribute.is_object())
				return where + "has " + name + " as " + withArticle(attribute.type_name()) + ", not an object";
			auto const vr = attribute.find("vr");
			if (vr == attribute.end() || !isVrName(*vr))
				return where + "has " + name + " without a value representation";
			auto const values = attribute.find("Value");
			if (values == attribute.end())
				continue;
			if (!values->is_array())
				return where + "has " + name + " with a \"Value\" that is " + withArticle(values->type_name()) +
					", not a list";
			if (String::toUpperCopy(vr->get<std::string>()) == "SQ")
				for (auto const& item : *values)
					pending.emplace_back(&item, true);
		}
	}
	return {};
}

namespace {

char const* jsonTypeStartedBy(char c)
{
	switch (c)
	{
	case '{':
		return "object";
	case '[':
		return "array";
	case '"':
		return "string";
	case 't':
	case 'f':
		return "boolean";
	case 'n':
		return "null";
	default:
		return c == '-' || (c >= '0' && c <= '9') ? "number" : nullptr;
	}
}

bool isJsonSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string shownCharacter(char c)
{
	auto const byte = static_cast<unsigned char>(c);
	if (byte >= 0x20 && byte < 0x7f)
		return std::string("'") + c + "'";
	char text[8];
	std::snprintf(text, sizeof text, "0x%02X", byte);
	return text;
}

/// Of an answer that is not a list this much is kept to tell what it is instead.
constexpr std::size_t maxNotListText = 64 * 1024;

} // namespace

JsonObjectListReader::JsonObjectListReader(std::size_t maxElements, ElementHandler handler)
	: m_maxElements(maxElements)
	, m_handler(std::move(handler))
{}

bool JsonObjectListReader::fail(Failure failure, std::string error)
{
	m_state = State::Failed;
	m_failure = failure;
	m_error = std::move(error);
	std::string().swap(m_text);
	return false;
}

bool JsonObjectListReader::startElement(char c)
{
	if (c != '{')
	{
		char const* const type = jsonTypeStartedBy(c);
		if (!type)
			return fail(Failure::NotJson, "unexpected " + shownCharacter(c) + " where a list element begins");
		return fail(Failure::NotObject,
			"element " + std::to_string(m_elements + 1) + " of the list is " + withArticle(type) + ", not an object");
	}
	if (m_elements >= m_maxElements)
		return fail(Failure::TooMany, "the list holds more than " + std::to_string(m_maxElements) + " elements");
	m_state = State::InElement;
	m_text.assign(1, c);
	m_depth = 1;
	m_inString = false;
	m_escaped = false;
	return true;
}

bool JsonObjectListReader::feed(std::string_view data)
{
	static char const byteOrderMark[] = "\xEF\xBB\xBF";
	std::size_t i = 0;
	while (i < data.size())
	{
		char const c = data[i];
		switch (m_state)
		{
		case State::Failed:
			return false;
		case State::Start:
			// A UTF-8 byte order mark may open the text, and only there.
			if (m_bomBytes < 3 && c == byteOrderMark[m_bomBytes])
			{
				++m_bomBytes;
				++i;
				continue;
			}
			if (m_bomBytes == 1 || m_bomBytes == 2)
				return fail(Failure::NotJson, "the text starts with an incomplete byte order mark");
			m_bomBytes = 3;
			if (isJsonSpace(c))
				++i;
			else if (c == '[')
			{
				m_state = State::BeforeFirst;
				++i;
			}
			else
				m_state = State::NotList;
			continue;
		case State::NotList:
		{
			std::size_t const take = std::min(data.size() - i, maxNotListText - m_text.size());
			m_text.append(data.substr(i, take));
			i += take;
			if (m_text.size() >= maxNotListText)
				return finish();
			continue;
		}
		case State::BeforeFirst:
		case State::BeforeElement:
		case State::AfterElement:
		case State::Done:
			if (isJsonSpace(c))
			{
				++i;
				continue;
			}
			if (m_state == State::Done)
				return fail(Failure::NotJson, "text follows the list: " + shownCharacter(c));
			if (m_state == State::AfterElement)
			{
				if (c == ',')
					m_state = State::BeforeElement;
				else if (c == ']')
					m_state = State::Done;
				else
					return fail(Failure::NotJson,
						"unexpected " + shownCharacter(c) + " after element " + std::to_string(m_elements));
				++i;
				continue;
			}
			if (c == ']' && m_state == State::BeforeFirst)
			{
				m_state = State::Done;
				++i;
				continue;
			}
			if (!startElement(c))
				return false;
			++i;
			continue;
		case State::InElement:
		{
			// Brackets count only outside strings; whether they pair up is for the element's parser to check.
			std::size_t j = i;
			bool complete = false;
			for (; j < data.size() && !complete; ++j)
			{
				char const d = data[j];
				if (m_inString)
				{
					if (m_escaped)
						m_escaped = false;
					else if (d == '\\')
						m_escaped = true;
					else if (d == '"')
						m_inString = false;
				}
				else if (d == '"')
					m_inString = true;
				else if (d == '{' || d == '[')
					++m_depth;
				else if ((d == '}' || d == ']') && --m_depth == 0)
					complete = true;
			}
			m_text.append(data.substr(i, j - i));
			i = j;
			if (complete)
			{
				std::string refusal = m_handler(m_text, m_elements);
				++m_elements;
				m_text.clear();
				if (!refusal.empty())
					return fail(Failure::Refused, std::move(refusal));
				m_state = State::AfterElement;
			}
			continue;
		}
		}
	}
	return m_state != State::Failed;
}

bool JsonObjectListReader::finish()
{
	switch (m_state)
	{
	case State::Failed:
		return false;
	case State::Done:
		return true;
	case State::NotList:
		try
		{
			json const value = json::parse(m_text);
			return fail(Failure::NotList, value.type_name());
		}
		catch (json::exception const& e)
		{
			// Only the start was kept of a long text: what it starts names the type.
			char const* const type = m_text.size() >= maxNotListText ? jsonTypeStartedBy(m_text.front()) : nullptr;
			if (type)
				return fail(Failure::NotList, type);
			return fail(Failure::NotJson, e.what());
		}
	case State::Start:
		return fail(Failure::NotJson, "the text is empty");
	default:
		return fail(Failure::NotJson, "the text ends before the list does");
	}
}

json convertDcmItemToJson(DcmItem const& item)
{
	DcmItem copy(item);
	copy.convertToUTF8();
	std::ostringstream out;
	DcmJsonFormatCompact format(OFFalse);
	if (copy.writeJsonExt(out, format, OFTrue, OFFalse).bad())
		return nullptr;
	try
	{
		return json::parse(out.str());
	}
	catch (json::exception const&)
	{
		return nullptr;
	}
}

} // namespace Vexaluma::Dicom
