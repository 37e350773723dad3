#include "Dicom/DicomUtils_Values.h"
#include "Dicom/WebClient_Json.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomSequence.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcjson.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrsv.h>
#include <dcmtk/dcmdata/dcvruv.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcswap.h>
#include <dcmtk/ofstd/ofstd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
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

void logReport(std::string const& message)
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

/// Whether the integer part of a JSON floating-point number is a value of the integer type T. The bounds are
/// taken exactly: the largest value of a 64-bit type is no double, and a double beyond 2^53 is already rounded,
/// so a number that the JSON parser rounded onto -2^63 may stand for one below SV's minimum and is refused too.
template <typename T>
bool integerPartFits(double value)
{
	using Limits = std::numeric_limits<T>;
	double const v = std::trunc(value);
	double const above = std::ldexp(1.0, Limits::digits); // the largest value + 1, exact
	if (!std::isfinite(v) || v >= above)
		return false;
	if constexpr (!std::is_signed_v<T>)
		return v >= 0.0;
	else if constexpr (Limits::digits >= std::numeric_limits<double>::digits)
		return v > -above;
	else
		return v >= -above;
}

/// The integer of type T that decimal text stands for: an optional sign and digits, nothing else. The digits are
/// read exactly, however many there are, so a value one beyond a limit is refused rather than rounded onto it;
/// "-0" is zero for unsigned types too.
template <typename T>
std::optional<T> integerText(std::string_view text)
{
	bool negative = false;
	if (!text.empty() && (text.front() == '-' || text.front() == '+'))
	{
		negative = text.front() == '-';
		text.remove_prefix(1);
	}
	if (text.empty())
		return std::nullopt;
	// The magnitude of the smallest value of a signed type is one more than its largest value.
	std::uint64_t const limit = negative
		? (std::is_signed_v<T> ? std::uint64_t(std::numeric_limits<T>::max()) + 1 : 0)
		: std::uint64_t(std::numeric_limits<T>::max());
	std::uint64_t magnitude = 0;
	for (char c : text)
	{
		if (c < '0' || c > '9')
			return std::nullopt;
		unsigned const digit = unsigned(c - '0');
		if (digit > limit || magnitude > (limit - digit) / 10)
			return std::nullopt;
		magnitude = magnitude * 10 + digit;
	}
	if (!negative)
		return static_cast<T>(magnitude);
	if (magnitude == 0)
		return T(0);
	// -(2^63) has no positive counterpart in the signed type: negate in unsigned arithmetic.
	return static_cast<T>(std::uint64_t(0) - magnitude);
}

/// The value of type T that a JSON value of a binary integer VR stands for, the one reading of such values for
/// the check and for the conversion: a number that is an integer T holds (however the parser kept it: unsigned,
/// signed, or as a double that has no fraction), or, for the 64-bit VRs, whose values a double cannot always
/// hold, the same as decimal text.
template <typename T>
std::optional<T> integerOf(json const& element)
{
	using Limits = std::numeric_limits<T>;
	if (element.is_number_unsigned())
	{
		auto const v = element.get<std::uint64_t>();
		if (v > static_cast<std::uint64_t>(Limits::max()))
			return std::nullopt;
		return static_cast<T>(v);
	}
	if (element.is_number_integer())
	{
		// Compared by sign and magnitude: the largest value of a 64-bit unsigned type is no signed 64-bit number.
		auto const v = element.get<std::int64_t>();
		if (v < 0)
		{
			if (!std::is_signed_v<T> || v < static_cast<std::int64_t>(Limits::min()))
				return std::nullopt;
		}
		else if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
			return std::nullopt;
		return static_cast<T>(v);
	}
	if (element.is_number_float())
	{
		double const v = element.get<double>();
		if (v != std::trunc(v) || !integerPartFits<T>(v))
			return std::nullopt;
		return static_cast<T>(v);
	}
	if constexpr (sizeof(T) == 8)
		if (element.is_string())
			return integerText<T>(element.get_ref<std::string const&>());
	return std::nullopt;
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
		if (std::optional<T> const v = integerOf<T>(element))
			return *v;
		if (element.is_number_float())
		{
			double const v = element.get<double>();
			if (!integerPartFits<T>(v))
				throw RangeError(element.dump() + " is out of range");
			return static_cast<T>(std::trunc(v));
		}
		if (element.is_number())
			throw RangeError(element.dump() + " is out of range");
		if (sizeof(T) == 8 && element.is_string())
			throw RangeError(element.dump() + " is not an integer that the value representation holds");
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

/// The VRs of the DICOM JSON model and the form their values take there.
enum class VrKind
{
	Text, ///< strings (null for an empty value)
	PersonName, ///< objects of name groups (null for an empty value)
	Decimal, ///< DS: numbers, or their text (null for an empty value)
	Integer, ///< IS: integers, or their text (null for an empty value)
	Tag, ///< AT: strings of eight hexadecimal digits
	Binary, ///< FL, FD, SL, SS, UL, US, SV, UV: numbers, which have no empty value
	Bytes, ///< OB, OD, OF, OL, OV, OW, UN: no "Value"; "InlineBinary" (base64) or "BulkDataURI"
	Sequence, ///< SQ: objects of the model
	Unknown,
};

VrKind vrKind(std::string const& vr)
{
	static std::pair<char const*, VrKind> const kinds[] = {{"AE", VrKind::Text}, {"AS", VrKind::Text},
		{"CS", VrKind::Text}, {"DA", VrKind::Text}, {"DT", VrKind::Text}, {"LO", VrKind::Text}, {"LT", VrKind::Text},
		{"SH", VrKind::Text}, {"ST", VrKind::Text}, {"TM", VrKind::Text}, {"UC", VrKind::Text}, {"UI", VrKind::Text},
		{"UR", VrKind::Text}, {"UT", VrKind::Text}, {"PN", VrKind::PersonName}, {"DS", VrKind::Decimal},
		{"IS", VrKind::Integer}, {"AT", VrKind::Tag}, {"FL", VrKind::Binary}, {"FD", VrKind::Binary},
		{"SL", VrKind::Binary}, {"SS", VrKind::Binary}, {"UL", VrKind::Binary}, {"US", VrKind::Binary},
		{"SV", VrKind::Binary}, {"UV", VrKind::Binary}, {"OB", VrKind::Bytes}, {"OD", VrKind::Bytes},
		{"OF", VrKind::Bytes}, {"OL", VrKind::Bytes}, {"OV", VrKind::Bytes}, {"OW", VrKind::Bytes},
		{"UN", VrKind::Bytes}, {"SQ", VrKind::Sequence}};
	for (auto const& [name, kind] : kinds)
		if (vr == name)
			return kind;
	return VrKind::Unknown;
}

/// The values of an attribute as JSON elements: "Value" when it is a list (or an object's members), a lone
/// value as one element; none when there is no "Value" or it is null.
std::vector<json const*> valueElements(json const& attribute)
{
	std::vector<json const*> elements;
	if (!attribute.is_object() || !attribute.contains("Value"))
		return elements;
	json const& value = attribute["Value"];
	if (value.is_array() || value.is_object())
	{
		for (auto const& element : value)
			elements.push_back(&element);
	}
	else if (!value.is_null())
		elements.push_back(&value);
	return elements;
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

/// The value of DS text, the one reading of it for the check and for the conversion: the whole text (leading
/// blanks aside) is a finite decimal. A decimal too small for a double reads as zero, as strtod reads it.
std::optional<double> decimalText(std::string const& text)
{
	if (text.empty() || text.size() > 64)
		return std::nullopt;
	char* end = nullptr;
	double const v = std::strtod(text.c_str(), &end);
	if (*end != '\0' || !std::isfinite(v))
		return std::nullopt;
	return v;
}

/// The value of IS text, the one reading of it for the check and for the conversion: the whole text (leading
/// blanks aside) is a decimal integer of 32 bits.
std::optional<Sint32> integerStringText(std::string const& text)
{
	if (text.empty() || text.size() > 64)
		return std::nullopt;
	char* end = nullptr;
	errno = 0;
	long long const v = std::strtoll(text.c_str(), &end, 10);
	if (errno != 0 || *end != '\0' || v < std::numeric_limits<Sint32>::min() || v > std::numeric_limits<Sint32>::max())
		return std::nullopt;
	return static_cast<Sint32>(v);
}

/// DS text as stored: the decimal string of its value, or, for a value too small for a double (which strtod
/// reads as zero or with digits lost, such as 1e-400), the text itself where DS holds it as written.
std::string decimalStringOf(std::string const& text)
{
	std::optional<double> const value = decimalText(text);
	if (!value)
		throw RangeError("\"" + text + "\" is not a decimal that DS holds");
	errno = 0;
	std::strtod(text.c_str(), nullptr);
	bool const tooSmall = errno == ERANGE;
	std::string const trimmed = text.substr(std::min(text.size(), text.find_first_not_of(" \t\n\v\f\r")));
	if (tooSmall && trimmed.size() <= 16 && trimmed.find_first_not_of("0123456789+-.eE") == std::string::npos)
		return trimmed;
	return decimalString(*value);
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

/// The text of one value of a string VR; a null is an empty value in its place.
std::string valueText(json const& element, VrKind kind)
{
	if (element.is_null())
		return {};
	switch (kind)
	{
		case VrKind::PersonName:
			return personName(element);
		case VrKind::Decimal:
			return element.is_string() ? decimalStringOf(element.get<std::string>())
									   : decimalString(numberAs<double>(element));
		case VrKind::Integer:
			if (element.is_string())
			{
				std::optional<Sint32> const value = integerStringText(element.get<std::string>());
				if (!value)
					throw RangeError(element.dump() + " is not an integer that IS holds");
				return std::to_string(*value);
			}
			return std::to_string(numberAs<Sint32>(element));
		default:
			return element.get<std::string>();
	}
}

template <typename T>
std::vector<T> numbers(std::vector<json const*> const& elements)
{
	std::vector<T> values;
	values.reserve(elements.size());
	for (json const* element : elements)
		values.push_back(numberAs<T>(*element));
	return values;
}

/// Values of a binary VR read from the little-endian bytes of "InlineBinary".
template <typename T>
std::vector<T> fromLittleEndian(std::vector<unsigned char> const& bytes)
{
	if (bytes.size() % sizeof(T) != 0)
		throw RangeError(std::to_string(bytes.size()) + " bytes are not a whole number of values");
	std::vector<T> values(bytes.size() / sizeof(T));
	if (!values.empty())
	{
		std::memcpy(values.data(), bytes.data(), bytes.size());
		swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, values.data(), Uint32(bytes.size()), sizeof(T));
	}
	return values;
}

std::vector<unsigned char> inlineBinary(json const& attribute)
{
	std::vector<unsigned char> bytes;
	auto const found = attribute.find("InlineBinary");
	if (found == attribute.end() || found->is_null())
		return bytes;
	std::string const text = found->get<std::string>();
	unsigned char* decoded = nullptr;
	std::size_t const length = OFStandard::decodeBase64(text.c_str(), decoded);
	if (decoded)
	{
		bytes.assign(decoded, decoded + length);
		delete[] decoded;
	}
	return bytes;
}

OFCondition putBytes(DcmElement& element, std::vector<unsigned char> const& bytes)
{
	if (bytes.empty())
		return EC_Normal;
	switch (element.getTag().getEVR())
	{
		case EVR_OW:
		{
			auto const v = fromLittleEndian<Uint16>(bytes);
			return element.putUint16Array(v.data(), static_cast<unsigned long>(v.size()));
		}
		case EVR_OF:
		{
			auto const v = fromLittleEndian<Float32>(bytes);
			return element.putFloat32Array(v.data(), static_cast<unsigned long>(v.size()));
		}
		case EVR_OD:
		{
			auto const v = fromLittleEndian<Float64>(bytes);
			return element.putFloat64Array(v.data(), static_cast<unsigned long>(v.size()));
		}
		case EVR_OL:
		{
			auto const v = fromLittleEndian<Uint32>(bytes);
			return element.putUint32Array(v.data(), static_cast<unsigned long>(v.size()));
		}
		case EVR_OV:
		{
			auto const v = fromLittleEndian<Uint64>(bytes);
			auto* const wide = dynamic_cast<DcmUnsigned64bitVeryLong*>(&element);
			return wide ? wide->putUint64Array(v.data(), static_cast<unsigned long>(v.size())) : EC_IllegalCall;
		}
		default:
			return element.putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size()));
	}
}

template <typename T>
OFCondition putNumbers(DcmElement& element, std::vector<json const*> const& elements)
{
	auto const v = numbers<T>(elements);
	auto const n = static_cast<unsigned long>(v.size());
	if constexpr (std::is_same_v<T, Float32>)
		return element.putFloat32Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Float64>)
		return element.putFloat64Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Sint16>)
		return element.putSint16Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Uint16>)
		return element.putUint16Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Sint32>)
		return element.putSint32Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Uint32>)
		return element.putUint32Array(v.data(), n);
	else if constexpr (std::is_same_v<T, Sint64>)
	{
		auto* const wide = dynamic_cast<DcmSigned64bitVeryLong*>(&element);
		return wide ? wide->putSint64Array(v.data(), n) : EC_IllegalCall;
	}
	else
	{
		auto* const wide = dynamic_cast<DcmUnsigned64bitVeryLong*>(&element);
		return wide ? wide->putUint64Array(v.data(), n) : EC_IllegalCall;
	}
}

OFCondition putTags(DcmElement& element, std::vector<json const*> const& elements)
{
	for (std::size_t i = 0; i < elements.size(); ++i)
	{
		std::string const text = elements[i]->get<std::string>();
		if (text.size() != 8)
			throw std::invalid_argument("stoi");
		DcmTagKey const value(readTagHalf(text.substr(0, 4)), readTagHalf(text.substr(4, 4)));
		OFCondition const status = element.putTagVal(value, static_cast<unsigned long>(i));
		if (status.bad())
			return status;
	}
	return EC_Normal;
}

OFCondition putValues(DcmElement& element, VrKind kind, json const& attribute)
{
	std::vector<json const*> const elements = valueElements(attribute);
	switch (kind)
	{
		case VrKind::Bytes:
			return putBytes(element, inlineBinary(attribute));
		case VrKind::Tag:
			return putTags(element, elements);
		case VrKind::Binary:
			if (elements.empty())
				return EC_Normal;
			switch (element.getTag().getEVR())
			{
				case EVR_FL:
					return putNumbers<Float32>(element, elements);
				case EVR_FD:
					return putNumbers<Float64>(element, elements);
				case EVR_SS:
					return putNumbers<Sint16>(element, elements);
				case EVR_US:
					return putNumbers<Uint16>(element, elements);
				case EVR_SL:
					return putNumbers<Sint32>(element, elements);
				case EVR_UL:
					return putNumbers<Uint32>(element, elements);
				case EVR_SV:
					return putNumbers<Sint64>(element, elements);
				default:
					return putNumbers<Uint64>(element, elements);
			}
		default:
		{
			if (elements.empty())
				return EC_Normal;
			std::vector<std::string> texts;
			texts.reserve(elements.size());
			for (json const* e : elements)
			{
				texts.push_back(valueText(*e, kind));
			}
			return element.putOFStringArray(String::join(texts, "\\").c_str());
		}
	}
}

void fillItem(DcmItem& item, json const& value, bool nested, std::string* problem);

/// Converts one attribute into an element of the VR the answer gives (a private tag's too); `unsupported` when
/// that VR is not one of the model's.
OFCondition convertAttribute(DcmItem& item, DcmTagKey const& key, std::string const& vr, json const& attribute,
	bool& unsupported, std::string* problem)
{
	VrKind const kind = vrKind(vr);
	if (kind == VrKind::Unknown)
	{
		unsupported = true;
		return EC_Normal;
	}
	DcmTag const tag(key, DcmVR(vr.c_str()));
	if (kind == VrKind::Sequence)
	{
		auto sequence = std::make_unique<DcmSequenceOfItems>(tag);
		for (json const* element : valueElements(attribute))
		{
			auto child = std::make_unique<DcmItem>();
			fillItem(*child, *element, true, problem);
			OFCondition const status = sequence->insert(child.get());
			if (status.bad())
				return status;
			child.release();
		}
		OFCondition const status = item.insert(sequence.get(), OFTrue);
		if (status.good())
			sequence.release();
		return status;
	}
	DcmElement* created = nullptr;
	OFCondition status = DcmItem::newDicomElementWithVR(created, tag);
	if (status.bad() || !created)
		return status.bad() ? status : EC_MemoryExhausted;
	std::unique_ptr<DcmElement> element(created);
	status = putValues(*element, kind, attribute);
	if (status.good())
		status = item.insert(element.get(), OFTrue);
	if (status.good())
		element.release();
	return status;
}

/// Whether any text of the item, its sequence items' included, is beyond ASCII.
bool hasNonAsciiText(DcmItem& item)
{
	for (DcmElement* element : elementsOf(item))
	{
		if (element->ident() == EVR_SQ)
		{
			for (DcmItem* child : itemsOf(*static_cast<DcmSequenceOfItems*>(element)))
				if (hasNonAsciiText(*child))
					return true;
			continue;
		}
		if (!element->isaString())
			continue;
		OFString value;
		if (Utils::valuesText(*element, value).bad())
			continue;
		for (unsigned char c : value)
			if (c >= 0x80)
				return true;
	}
	return false;
}

/// Converts one member; what cannot be converted is reported, left out, and (the first of it) kept in `problem`.
void convertMember(DcmItem& item, std::string const& name, json const& attribute, std::string* problem)
{
	auto const report = [problem](std::string const& message) {
		if (problem && problem->empty())
			*problem = message;
		if (reportAccepted())
			logReport(message);
	};
	if (name.size() != 8)
	{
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
		status = convertAttribute(item, key, vr, attribute, unsupported, problem);
		if (unsupported)
		{
			report("Unsupported VR " + vr + " for tag " + name);
			return;
		}
		if (status.bad())
			report("Could not convert '" + name + "': " + (status.text() ? status.text() : ""));
	}
	catch (json::exception const& e)
	{
		report("Invalid json for tag " + name + ": " + e.what());
	}
	catch (RangeError const& e)
	{
		report("Invalid json for tag " + name + ": " + e.what());
	}
	catch (std::exception const& e)
	{
		report("'" + name + "' contains invalid characters fro a DICOM tag, ignoring: " + e.what());
	}
}

bool isTagName(std::string const& name)
{
	if (name.size() != 8)
		return false;
	for (char c : name)
		if (!std::isxdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

void fillItem(DcmItem& item, json const& value, bool nested, std::string* problem)
{
	if (value.is_object())
	{
		// Members go in in tag order: the toolkit inserts an element by a search from the end of the item, and the
		// names' order is not the tags' where their hexadecimal digits mix cases. Names that are no tag keep their
		// order, after the tags.
		std::vector<std::pair<std::uint64_t, json::const_iterator>> members;
		members.reserve(value.size());
		for (auto it = value.begin(); it != value.end(); ++it)
		{
			std::uint64_t order = std::uint64_t(1) << 32;
			if (isTagName(it.key()))
				order = std::uint64_t(readTagHalf(it.key().substr(0, 4))) << 16 | readTagHalf(it.key().substr(4, 4));
			members.emplace_back(order, it);
		}
		std::stable_sort(members.begin(), members.end(),
			[](auto const& a, auto const& b) { return a.first < b.first; });
		for (auto const& member : members)
			convertMember(item, member.second.key(), member.second.value(), problem);
	}
	else if (value.is_array())
	{
		for (std::size_t i = 0; i < value.size(); ++i)
			convertMember(item, std::to_string(i), value[i], problem);
	}
	else if (!value.is_null())
		convertMember(item, std::string(), value, problem);
	// The JSON model is UTF-8 by definition; a Specific Character Set in the answer describes the stored
	// object, not this text. Declaring UTF-8 keeps the text from being decoded a second time; a sequence item
	// that declared its own set says so too.
	if (item.tagExists(DCM_SpecificCharacterSet) || (!nested && hasNonAsciiText(item)))
		item.putAndInsertOFStringArray(DCM_SpecificCharacterSet, "ISO_IR 192", OFTrue);
}

} // namespace

DcmItem convertJsonToDcmItem(json const& value, std::string* problem)
{
	DcmItem item;
	fillItem(item, value, false, problem);
	if (Log::isAccepted(Log::Level::Trace, logChannel))
	{
		std::ostringstream dump;
		item.print(dump, 0, 0);
		Log::log(Log::Level::Trace, logChannel, dump.str(), __FILE__, __LINE__);
	}
	return item;
}

namespace {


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

namespace {

/// Whether the text is base64 of a whole number of values `valueSize` bytes wide.
bool isBase64(std::string const& text, std::size_t valueSize)
{
	if (text.size() % 4 != 0)
		return false;
	std::size_t const padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
	if (padding > 2)
		return false;
	for (std::size_t i = 0; i < text.size() - padding; ++i)
	{
		unsigned char const c = static_cast<unsigned char>(text[i]);
		if (!std::isalnum(c) && c != '+' && c != '/')
			return false;
	}
	return (text.size() / 4 * 3 - padding) % valueSize == 0;
}

/// The width of one value of a binary VR's bytes.
std::size_t bytesPerValue(std::string const& vr)
{
	if (vr == "OW")
		return 2;
	if (vr == "OF" || vr == "OL")
		return 4;
	if (vr == "OD" || vr == "OV")
		return 8;
	return 1;
}

/// Whether a JSON value is an integer that the VR's type holds (see integerOf).
template <typename T>
bool holdsInteger(json const& element)
{
	return integerOf<T>(element).has_value();
}

bool isNumberText(std::string const& text, bool integer)
{
	return integer ? integerStringText(text).has_value() : decimalText(text).has_value();
}

/// Why one value of the attribute is not one its VR takes; empty when it is.
std::string valueProblem(std::string const& vr, VrKind kind, json const& element)
{
	std::string const is = withArticle(element.type_name());
	switch (kind)
	{
		case VrKind::Text:
			return element.is_null() || element.is_string() ? std::string() : is + ", which " + vr + " does not take";
		case VrKind::PersonName:
			if (element.is_null())
				return {};
			if (!element.is_object())
				return is + ", not an object of name groups";
			for (char const* group : {"Alphabetic", "Ideographic", "Phonetic"})
				if (element.contains(group) && !element[group].is_string())
					return "a name whose \"" + std::string(group) + "\" is " + withArticle(element[group].type_name()) +
						", not a string";
			return {};
		case VrKind::Decimal:
		case VrKind::Integer:
		{
			bool const integer = kind == VrKind::Integer;
			if (element.is_null() || (element.is_string() && isNumberText(element.get<std::string>(), integer)))
				return {};
			if (element.is_number() && (integer ? holdsInteger<Sint32>(element) : std::isfinite(element.get<double>())))
				return {};
			return (element.is_string() ? "\"" + shownName(element.get<std::string>()) + "\"" : element.dump()) +
				", which is not " + (integer ? "an integer" : "a decimal") + " that " + vr + " holds";
		}
		case VrKind::Tag:
			if (element.is_string())
				return isTagName(element.get<std::string>())
					? std::string()
					: "\"" + shownName(element.get<std::string>()) + "\", which is not a tag";
			return is + ", not a tag";
		case VrKind::Binary:
		{
			if (element.is_null())
				return "null (an empty value), which " + vr + " cannot hold";
			bool holds = false;
			if (vr == "FL" || vr == "FD")
				holds = element.is_number();
			else if (vr == "SS")
				holds = holdsInteger<Sint16>(element);
			else if (vr == "US")
				holds = holdsInteger<Uint16>(element);
			else if (vr == "SL")
				holds = holdsInteger<Sint32>(element);
			else if (vr == "UL")
				holds = holdsInteger<Uint32>(element);
			else if (vr == "SV")
				holds = holdsInteger<Sint64>(element);
			else
				holds = holdsInteger<Uint64>(element);
			if (holds && vr == "FL" && std::isfinite(element.get<double>()) &&
				std::fabs(element.get<double>()) > static_cast<double>(std::numeric_limits<float>::max()))
				holds = false;
			return holds ? std::string()
						 : (element.is_number() ? element.dump() : is) + ", which " + vr + " cannot hold";
		}
		default:
			return {};
	}
}

} // namespace

std::string dicomJsonObjectProblem(json const& value)
{
	// Sequences nest objects to any depth: a list of what is still to check, not recursion.
	struct Pending
	{
		json const* object;
		std::size_t depth;
	};
	std::vector<Pending> pending{{&value, 0}};
	while (!pending.empty())
	{
		auto const [object, depth] = pending.back();
		pending.pop_back();
		std::string const where = depth > 0 ? "has a sequence item that " : "";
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
			auto const vrMember = attribute.find("vr");
			if (vrMember == attribute.end() || !isVrName(*vrMember))
				return where + "has " + name + " without a value representation";
			std::string const vr = String::toUpperCopy(vrMember->get<std::string>());
			VrKind const kind = vrKind(vr);
			if (kind == VrKind::Unknown)
				return where + "has " + name + " with the value representation \"" + shownName(vr) +
					"\", which is not one";
			auto const values = attribute.find("Value");
			auto const inlineBinary = attribute.find("InlineBinary");
			auto const bulkData = attribute.find("BulkDataURI");
			int const forms = int(values != attribute.end()) + int(inlineBinary != attribute.end()) +
				int(bulkData != attribute.end());
			if (forms > 1)
				return where + "has " + name + " with more than one of \"Value\", \"InlineBinary\" and \"BulkDataURI\"";
			if (inlineBinary != attribute.end() &&
				(kind != VrKind::Bytes || !inlineBinary->is_string() ||
					!isBase64(inlineBinary->get<std::string>(), bytesPerValue(vr))))
				return where + "has " + name + " with an \"InlineBinary\" that is not base64 bytes of " + vr;
			if (bulkData != attribute.end() && (kind == VrKind::Sequence || !bulkData->is_string()))
				return where + "has " + name + " with a \"BulkDataURI\" that is not a link to " + vr + " values";
			if (values == attribute.end())
				continue;
			if (!values->is_array())
				return where + "has " + name + " with a \"Value\" that is " + withArticle(values->type_name()) +
					", not a list";
			if (kind == VrKind::Bytes)
				return where + "has " + name + " with a \"Value\", which " + vr + " does not take";
			if (kind == VrKind::Sequence)
			{
				if (depth + 1 > maxSequenceDepth)
					return where + "has " + name + " with sequences nested deeper than " +
						std::to_string(maxSequenceDepth);
				for (auto const& item : *values)
					pending.push_back({&item, depth + 1});
				continue;
			}
			for (std::size_t i = 0; i < values->size(); ++i)
			{
				std::string const problem = valueProblem(vr, kind, (*values)[i]);
				if (!problem.empty())
					return where + "has " + name + " whose value " + std::to_string(i + 1) + " is " + problem;
			}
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
	Charset::convertToUtf8(copy);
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
