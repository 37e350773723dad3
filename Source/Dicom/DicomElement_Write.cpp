// Writes of the element types: range and finiteness checks of numbers, then the toolkit's put by VR.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomElement_Support.h"

#include "Dicom/DicomCharset.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcvrae.h>
#include <dcmtk/dcmdata/dcvras.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvris.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcvrur.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace Vexaluma::Dicom {

using namespace ElementSupport;

namespace {

// ---- value ranges of the integer VRs ----------------------------------------------------------------------

// The range of int values that a 16-bit integer VR holds. US holds only unsigned values; the word VRs (OW and
// the toolkit's combined VRs "ox" and "xs", which stand for a signed or unsigned 16-bit value) take either
// reading of the 16 bits.
bool fitsVR(DcmEVR vr, long long value, std::string& reason, char const* name)
{
	// VRs left out of the switch are not held to a range here: the default returns true, so the
	// caller checks UL and SL on its own (refusedSingleValue does).
	long long low = 0, high = 0;
	switch (vr)
	{
		case EVR_US:
			low = 0;
			high = 65535;
			break;
		case EVR_SS:
			low = -32768;
			high = 32767;
			break;
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
		case EVR_AT:
			// AT takes only the unsigned reading, while OW and the combined VRs also take negative
			// numbers, which the writes store as their 16-bit pattern (-1 fits OW and is written
			// as 0xFFFF; -1 for AT is refused).
			low = vr == EVR_AT ? 0 : -32768;
			high = 65535;
			break;
		default:
			return true;
	}
	if (value >= low && value <= high)
		return true;
	// Written only on refusal, so a caller's reason string keeps its text when the value fits.
	// Example: 70000 for US gives "Value 70000 is out of range for VR US (0 to 65535)".
	reason = fmt::format("Value {} is out of range for VR {} ({} to {})", value, name, low, high);
	return false;
}

// Stops at the first value out of range and logs that one reason. An empty list, or a VR without a
// range in fitsVR, gives true.
bool allFit(DcmTag const& tag, std::vector<int> const& values)
{
	std::string reason;
	for (int v : values)
	{
		if (!fitsVR(tag.getEVR(), v, reason, tag.getVRName()))
		{
			logFailedWrite(tag, reason);
			return false;
		}
	}
	return true;
}

// NaN and the infinities have no decimal string, so one such value refuses the whole write. A
// count of zero gives true.
bool allFinite(DcmTag const& tag, double const* values, std::size_t count)
{
	for (std::size_t i = 0; i < count; ++i)
	{
		if (!std::isfinite(values[i]))
		{
			logFailedWrite(tag, fmt::format("{} cannot be written as {}", values[i], tag.getVRName()));
			return false;
		}
	}
	return true;
}

// Stores a list of tags, given as group and element numbers in turn, in an AT attribute.
void putTagList(DcmItem& destination, DcmTag const& tag, std::vector<Uint16> const& words)
{
	// An odd count is refused before anything is stored, so the destination keeps its old value.
	if (words.size() % 2 != 0)
	{
		logFailedWrite(tag, fmt::format("An AT value needs an even number of 16-bit numbers, got {}", words.size()));
		return;
	}
	// Exactly two words make one tag, put at position 0 and replacing any element already there.
	if (words.size() == 2)
	{
		checkPut(tag, destination.putAndInsertTagKey(tag, DcmTagKey(words[0], words[1]), 0, OFTrue));
		return;
	}
	// Longer lists fill a new element, with value k/2 from words k and k+1: {0x0010, 0x0010,
	// 0x0008, 0x0020} becomes two tags, at positions 0 and 1. An empty list reaches this point and
	// inserts an element with no values.
	auto* element = new DcmAttributeTag(tag);
	OFCondition condition = EC_Normal;
	for (std::size_t k = 0; k + 1 < words.size() && condition.good(); k += 2)
		condition = element->putTagVal(DcmTagKey(words[k], words[k + 1]), k / 2);
	if (condition.good())
		condition = destination.insert(element, OFTrue);
	// The item owns the element only after a successful insert; after any failure it is still ours
	// and is deleted here.
	if (condition.bad())
		delete element;
	checkPut(tag, condition);
}

// Each value takes at most 16 characters, the DS limit, and reserve counts one more for its
// separator. Example: {0.5, 1.25} gives "0.5\1.25".
std::string joinDecimal(std::vector<double> const& values)
{
	std::string text;
	text.reserve(values.size() * 17);
	for (std::size_t i = 0; i < values.size(); ++i)
	{
		if (i)
			text += '\\';
		text += toDecimalString(values[i], 16);
	}
	return text;
}

char const* photometricTerm(PhotometricInterpretation value)
{
	switch (value)
	{
		// PhotometricOther is written as MONOCHROME2, and any other enum value outside the cases
		// is written as an empty string.
		case PhotometricOther:
			return "MONOCHROME2";
		case Monochrome1:
			return "MONOCHROME1";
		case Monochrome2:
			return "MONOCHROME2";
		case PaletteColor:
			return "PALETTE COLOR";
		case RGB:
			return "RGB";
		case YBRFull:
			return "YBR_FULL";
		case YBRFull422:
			return "YBR_FULL_422";
		case YBRRct:
			return "YBR_RCT";
		case YBRIct:
			return "YBR_ICT";
		default:
			return "";
	}
}

// Each number is written as one term: a number 1 read from "CR" or "DX" is written back as "XA",
// and a number outside the cases (5, for one) as "OT".
char const* modalityTerm(Data::Modality value)
{
	switch (int(value))
	{
		case 1:
			return "XA";
		case 2:
			return "CT";
		case 3:
			return "MR";
		case 4:
			return "US";
		case 6:
			return "NM";
		case 7:
			return "OCT";
		case 8:
			return "SEG";
		default:
			return "OT";
	}
}

} // namespace

// ---- writes ----------------------------------------------------------------------------------------------

template <>
void Element<std::string>::setValue(std::string value)
{
	// The bytes go to the toolkit as they are, and the insert replaces an element already present.
	checkPut(m_tag, destinationItem().putAndInsertString(m_tag, value.c_str(), OFTrue));
}

template <>
void Element<QString>::setValue(QString value)
{
	// The UTF-8 bytes of the text are the value; constData ends them with a zero, as the put
	// needs.
	QByteArray const bytes = value.toUtf8();
	checkPut(m_tag, destinationItem().putAndInsertString(m_tag, bytes.constData(), OFTrue));
}

template <>
void Element<PhotometricInterpretation>::setValue(PhotometricInterpretation value)
{
	checkPut(m_tag, destinationItem().putAndInsertString(m_tag, photometricTerm(value), OFTrue));
}

template <>
void Element<Data::Modality>::setValue(Data::Modality value)
{
	checkPut(m_tag, destinationItem().putAndInsertString(m_tag, modalityTerm(value), OFTrue));
}

template <>
void Element<bool>::setValue(bool value)
{
	// Stored as a US value of 1 or 0 whatever the tag's VR. The read takes any nonzero number as
	// true.
	checkPut(m_tag, destinationItem().putAndInsertUint16(m_tag, value ? 1 : 0, 0, OFTrue));
}

template <>
void Element<int>::setValue(int value)
{
	DcmItem& destination = destinationItem();
	DcmEVR const vr = m_tag.getEVR();
	std::string reason;
	switch (vr)
	{
		case EVR_IS:
			// to_string gives at most 11 characters, within the 12 an IS value may hold.
			checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, std::to_string(value).c_str(), OFTrue));
			return;
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
			// The range check comes before the mask, so the mask never cuts a value: 65535 and -1
			// both end as 0xFFFF, and 65536 is refused.
			if (!fitsVR(vr, value, reason, m_tag.getVRName()))
				return logFailedWrite(m_tag, reason);
			checkPut(m_tag, destination.putAndInsertUint16(m_tag, Uint16(value & 0xffff), 0, OFTrue));
			return;
		case EVR_SL:
			checkPut(m_tag, destination.putAndInsertSint32(m_tag, value, 0, OFTrue));
			return;
		case EVR_SS:
			if (!fitsVR(vr, value, reason, m_tag.getVRName()))
				return logFailedWrite(m_tag, reason);
			// After the range check the conversion to Sint16 is exact.
			checkPut(m_tag, destination.putAndInsertSint16(m_tag, Sint16(value), 0, OFTrue));
			return;
		case EVR_UL:
			// The 32-bit pattern: reads take UL values as signed, so every value round-trips.
			checkPut(m_tag, destination.putAndInsertUint32(m_tag, static_cast<Uint32>(value), 0, OFTrue));
			return;
		default:
			// Unlike the pair and list writes, which only log, an unaccepted VR throws here.
			throwInvalidVR(m_tag);
	}
}

template <>
void Element<double>::setValue(double value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_DS:
			// Example with width 16: 1.0/3.0 first prints as "0.333333333333333" (17 characters);
			// "0." is its overhead, so precision 14 gives "0.33333333333333", exactly 16.
			if (allFinite(m_tag, &value, 1))
				checkPut(m_tag, destination.putAndInsertString(m_tag, toDecimalString(value, 16).c_str(), OFTrue));
			return;
		case EVR_FL:
		case EVR_OF:
			// The value is narrowed to single precision, so 0.1 is stored as the nearest float.
			checkPut(m_tag, destination.putAndInsertFloat32(m_tag, Float32(value), 0, OFTrue));
			return;
		case EVR_FD:
		case EVR_OD:
			checkPut(m_tag, destination.putAndInsertFloat64(m_tag, value, 0, OFTrue));
			return;
		default:
			throwInvalidVR(m_tag);
	}
}

template <>
void Element<Eigen::Vector2d>::setValue(Eigen::Vector2d value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_FL:
		case EVR_OF:
		{
			// Both coordinates are narrowed to single precision before the array put.
			Float32 const values[2] = {Float32(value.x()), Float32(value.y())};
			checkPut(m_tag, destination.putAndInsertFloat32Array(m_tag, values, 2, OFTrue));
			return;
		}
		case EVR_FD:
		{
			Float64 const values[2] = {value.x(), value.y()};
			checkPut(m_tag, destination.putAndInsertFloat64Array(m_tag, values, 2, OFTrue));
			return;
		}
		case EVR_DS:
		case EVR_IS:
			// A non-finite coordinate refuses both, so the attribute is never left with one value
			// only.
			if (allFinite(m_tag, value.data(), 2))
				checkPut(m_tag,
					destination.putAndInsertOFStringArray(m_tag, joinDecimal({value.x(), value.y()}).c_str(), OFTrue));
			return;
		default:
			// The VR is logged, not thrown, and nothing is stored.
			logInvalidVR(m_tag);
	}
}

template <>
void Element<DcmPixelData*>::setValue(DcmPixelData*)
{
	// Only logs; the item is left unchanged.
	VEXALUMA_LOG(
		Log::Level::Error, "", "Element<DcmPixelData*>::setValue is not implemented. Use DcmData::insert instead.");
}

template <>
void Element<std::vector<int>>::setValue(std::vector<int> value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_AT:
			// allFit holds each number to 0..65535 under AT, so the conversion to Uint16 below
			// keeps every value, and putTagList then pairs them.
			if (allFit(m_tag, value))
				putTagList(destination, m_tag, std::vector<Uint16>(value.begin(), value.end()));
			return;
		case EVR_IS:
		{
			// Twelve per value covers the 11 characters of the longest int and a separator. An
			// empty list writes an empty string.
			std::string text;
			text.reserve(value.size() * 12);
			for (std::size_t i = 0; i < value.size(); ++i)
			{
				if (i)
					text += '\\';
				text += std::to_string(value[i]);
			}
			checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, text.c_str(), OFTrue));
			return;
		}
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
		{
			// One value out of range refuses the whole list, before any put.
			if (!allFit(m_tag, value))
				return;
			std::vector<Uint16> words;
			words.reserve(value.size());
			for (int v : value)
				words.push_back(Uint16(v & 0xffff));
			checkPut(m_tag, destination.putAndInsertUint16Array(m_tag, words.data(), words.size(), OFTrue));
			return;
		}
		case EVR_UL:
		{
			// Each int keeps its 32-bit pattern as in the single write, so negative values become
			// numbers above 2^31 and read back as they were.
			std::vector<Uint32> words(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertUint32Array(m_tag, words.data(), words.size(), OFTrue));
			return;
		}
		case EVR_SS:
		{
			if (!allFit(m_tag, value))
				return;
			// Every value has passed the SS range, so each conversion is exact.
			std::vector<Sint16> words(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertSint16Array(m_tag, words.data(), words.size(), OFTrue));
			return;
		}
		default:
			logInvalidVR(m_tag);
	}
}

template <>
void Element<std::vector<double>>::setValue(std::vector<double> value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_DS:
		case EVR_IS:
			// One non-finite value refuses the whole list.
			if (allFinite(m_tag, value.data(), value.size()))
				checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, joinDecimal(value).c_str(), OFTrue));
			return;
		case EVR_FL:
		case EVR_OF:
		{
			// Each value is narrowed to single precision.
			std::vector<Float32> values(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertFloat32Array(m_tag, values.data(), values.size(), OFTrue));
			return;
		}
		case EVR_FD:
		case EVR_OD:
			checkPut(m_tag, destination.putAndInsertFloat64Array(m_tag, value.data(), value.size(), OFTrue));
			return;
		default:
			logInvalidVR(m_tag);
	}
}

template <>
void Element<std::vector<unsigned short>>::setValue(std::vector<unsigned short> value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
		// The combined VRs and lt are written as US words, the storage the reads take for them.
		case EVR_lt:
			checkPut(m_tag, destination.putAndInsertUint16Array(m_tag, value.data(), value.size(), OFTrue));
			return;
		case EVR_AT:
			// Each value is already 16 bits wide, so no range check is needed before the pairing.
			putTagList(destination, m_tag, std::vector<Uint16>(value.begin(), value.end()));
			return;
		default:
			logInvalidVR(m_tag);
	}
}

template <>
void Element<std::vector<unsigned char>>::setValue(std::vector<unsigned char> value)
{
	// Only OB takes bytes; other VRs are logged and nothing is stored.
	if (m_tag.getEVR() != EVR_OB)
		return logInvalidVR(m_tag);
	checkPut(m_tag, destinationItem().putAndInsertUint8Array(m_tag, value.data(), value.size(), OFTrue));
}

template <>
void Element<std::vector<std::string>>::setValue(std::vector<std::string> value)
{
	std::size_t length = 0;
	// Two extra per value covers the separator, with room to spare.
	for (std::string const& text : value)
		length += text.size() + 2;
	std::string joined;
	joined.reserve(length);
	for (std::size_t i = 0; i < value.size(); ++i)
	{
		if (i)
			joined += '\\';
		joined += value[i];
	}
	// A value that contains a backslash becomes several values once stored. An empty list writes
	// an empty string.
	checkPut(m_tag, destinationItem().putAndInsertOFStringArray(m_tag, joined.c_str(), OFTrue));
}

// ---- text values given by callers -------------------------------------------------------------------------

namespace {

// The characters of a UTF-8 text, or nothing when the bytes are not UTF-8. `control` receives the first control
// character (C0 or DEL) that `allowed` does not name, 0 when there is none.
std::optional<std::size_t> countCharacters(std::string const& text, char const* allowed, unsigned char& control)
{
	std::size_t count = 0;
	control = 0;
	for (std::size_t i = 0; i < text.size(); ++count)
	{
		auto const byte = static_cast<unsigned char>(text[i]);
		std::size_t length = 1;
		// The lead byte gives the length: F0-F4 four bytes, E0-EF three, C2-DF two, below 80 one.
		// F5-FF and 80-C1 (a continuation byte, or a two-byte lead that would be overlong) give 0,
		// which ends as nullopt.
		if (byte >= 0xf0 && byte <= 0xf4)
			length = 4;
		else if (byte >= 0xe0)
			length = byte <= 0xef ? 3 : 0;
		else if (byte >= 0xc2)
			length = 2;
		else if (byte >= 0x80)
			length = 0;
		// A sequence cut off by the end of the text is not UTF-8.
		if (length == 0 || i + length > text.size())
			return std::nullopt;
		// Every byte after the lead must have the form 10xxxxxx.
		for (std::size_t k = 1; k < length; ++k)
			if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
				return std::nullopt;
		// Only the first refused control character is kept, but the walk goes on so that the whole
		// text is still checked as UTF-8.
		if (length == 1 && (byte < 0x20 || byte == 0x7f) && !std::strchr(allowed, char(byte)) && control == 0)
			control = byte;
		i += length;
	}
	return count;
}

// Why a value of a text VR cannot be written: bytes that are not UTF-8, a control character the VR does not
// take, or more characters than it holds (0: no limit).
std::optional<std::string> refusedText(
	std::string const& value, char const* vr, std::size_t maxCharacters, char const* allowedControls)
{
	unsigned char control = 0;
	std::optional<std::size_t> const characters = countCharacters(value, allowedControls, control);
	// The order of the checks sets the message: bytes first, then controls, then length. The limit
	// counts characters, not bytes: sixteen "é" (32 bytes) fit SH.
	if (!characters)
		return fmt::format("'{}' is not UTF-8 text", value);
	if (control != 0)
		return fmt::format("{} takes no control character 0x{:02x}", vr, control);
	if (maxCharacters > 0 && *characters > maxCharacters)
		return fmt::format("{} characters are more than the {} of a {} value", *characters, maxCharacters, vr);
	return std::nullopt;
}

// Person names: at most three component groups of at most five components, each group of at most 64 characters.
std::optional<std::string> refusedPersonName(std::string const& value)
{
	// '=' separates the groups: four groups are refused. Within each group four '^' make five
	// components, the most taken.
	std::vector<std::string> const groups = String::split(value, "=");
	if (groups.size() > 3)
		return fmt::format("'{}' has more than the three component groups of a PN value", value);
	for (std::string const& group : groups)
	{
		if (std::count(group.begin(), group.end(), '^') > 4)
			return fmt::format("'{}' has more than the five components of a PN value", value);
		// Each group is held to the 64 characters on its own, with ESC allowed for character set
		// switches.
		if (std::optional<std::string> refusal = refusedText(group, "PN", 64, "\x1b"))
			return refusal;
	}
	return std::nullopt;
}

std::string_view trimmedSpaces(std::string_view text)
{
	while (!text.empty() && text.front() == ' ')
		text.remove_prefix(1);
	while (!text.empty() && text.back() == ' ')
		text.remove_suffix(1);
	return text;
}

// The whole (space-trimmed) text as a number of type T; nothing when it is not one or does not fit T.
template <typename T>
std::optional<T> wholeNumber(std::string_view text)
{
	text = trimmedSpaces(text);
	// from_chars takes no leading '+', so it is removed here: " +12 " gives 12.
	if (!text.empty() && text.front() == '+')
		text.remove_prefix(1);
	T number{};
	auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
	// Trailing characters, an empty text, or a number out of T's range (from_chars reports
	// result_out_of_range) give nothing. "12a" is refused.
	if (text.empty() || error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return number;
}

// Whether a DA value (already of the form YYYYMMDD) names a day of the calendar.
bool isCalendarDay(std::string_view date)
{
	// Values shorter than eight characters are not checked here and count as days.
	if (date.size() < 8)
		return true;
	// A field that is not a number becomes 0, which the month and day checks refuse. Year 0 counts
	// as leap under the 400 rule.
	int const year = wholeNumber<int>(date.substr(0, 4)).value_or(0);
	int const month = wholeNumber<int>(date.substr(4, 2)).value_or(0);
	int const day = wholeNumber<int>(date.substr(6, 2)).value_or(0);
	static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	if (month < 1 || month > 12 || day < 1)
		return false;
	// Gregorian rule: a year divisible by 100 is leap only when it is also divisible by 400, so
	// 1900 gets 28 days in February and 2000 gets 29.
	bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Reads the next `width` digits of `text` at `at` as a number within [low, high]; false (and `at` unmoved) when
// they are not all digits or out of range.
bool takeField(std::string_view text, std::size_t& at, std::size_t width, int low, int high)
{
	// `at` must not exceed text.size(), or the unsigned subtraction wraps.
	if (text.size() - at < width)
		return false;
	int number = 0;
	for (std::size_t i = 0; i < width; ++i)
	{
		char const c = text[at + i];
		if (c < '0' || c > '9')
			return false;
		number = number * 10 + (c - '0');
	}
	// `at` moves only after the digits and the range pass, so a failed field leaves it where it
	// was.
	if (number < low || number > high)
		return false;
	at += width;
	return true;
}

// HH[MM[SS[.F{1,6}]]] from `at` on. Seconds run to 60: a leap second is a valid time.
bool takeTimeOfDay(std::string_view text, std::size_t& at)
{
	if (!takeField(text, at, 2, 0, 23))
		return false;
	// The time may stop after the hours or minutes, at the end or before a '+' or '-'.
	if (at == text.size() || text[at] == '+' || text[at] == '-')
		return true;
	if (!takeField(text, at, 2, 0, 59))
		return false;
	if (at == text.size() || text[at] == '+' || text[at] == '-')
		return true;
	// A fraction is taken only after the seconds: in "2359.5", '.' is not a digit of the seconds
	// field, so the value is refused.
	if (!takeField(text, at, 2, 0, 60))
		return false;
	if (at < text.size() && text[at] == '.')
	{
		std::size_t digits = 0;
		++at;
		while (at < text.size() && text[at] >= '0' && text[at] <= '9')
			++at, ++digits;
		// One to six fraction digits; any characters after them are left for the caller, who
		// checks that `at` reached the end.
		return digits >= 1 && digits <= 6;
	}
	return true;
}

std::string_view withoutTrailingSpaces(std::string_view text)
{
	while (!text.empty() && text.back() == ' ')
		text.remove_suffix(1);
	return text;
}

// TM: HH[MM[SS[.F{1,6}]]], trailing spaces as padding.
bool isTimeValue(std::string_view text)
{
	// Only trailing spaces are padding; a leading space fails the hour field.
	text = withoutTrailingSpaces(text);
	std::size_t at = 0;
	return takeTimeOfDay(text, at) && at == text.size();
}

// DT: YYYY[MM[DD[HH[MM[SS[.F{1,6}]]]]]][&ZZXX], trailing spaces as padding. The offset from UTC lies within
// -1200 and +1400 (+0000 and -0000 included); the date, as far as it is given, is a day of the calendar.
bool isDateTimeValue(std::string_view text)
{
	text = withoutTrailingSpaces(text);
	// The first '+' or '-' starts the offset, since the local part is all digits.
	std::size_t const sign = text.find_first_of("+-");
	std::string_view const local = text.substr(0, sign);
	if (sign != std::string_view::npos)
	{
		std::string_view const offset = text.substr(sign + 1);
		std::size_t at = 0;
		// The offset is exactly four digits, hours 0-14 and minutes 0-59, before the finer limit
		// below.
		if (offset.size() != 4 || !takeField(offset, at, 2, 0, 14) || !takeField(offset, at, 2, 0, 59))
			return false;
		int const minutes =
			((offset[0] - '0') * 10 + (offset[1] - '0')) * 60 + (offset[2] - '0') * 10 + (offset[3] - '0');
		// Example: "+1400" is 840 minutes and passes; "+1401" is 841 and is refused; "-1230" is
		// 750, above the 720 of a negative offset, and is refused.
		if (minutes > (text[sign] == '+' ? 14 * 60 : 12 * 60))
			return false;
	}
	std::size_t at = 0;
	// The year is required; month and day follow only when more text is left.
	if (!takeField(local, at, 4, 0, 9999))
		return false;
	if (at < local.size() && !takeField(local, at, 2, 1, 12))
		return false;
	if (at < local.size() && !takeField(local, at, 2, 1, 31))
		return false;
	// A time is taken only after a full eight-digit date: a year followed directly by six digits
	// is refused.
	if (at < local.size() && (at != 8 || !takeTimeOfDay(local, at)))
		return false;
	return at == local.size();
}

// The toolkit's check of the form of one value of a VR whose values are plain ASCII.
std::optional<std::string> refusedForm(OFCondition const& checked, std::string const& value, char const* what)
{
	// A good condition means no refusal; otherwise the message carries the toolkit's own text of
	// the condition.
	if (checked.good())
		return std::nullopt;
	return fmt::format("'{}' is not {} ({})", value, what, checked.text());
}

std::optional<std::string> refusedSingleValue(DcmTag const& tag, std::string const& value)
{
	DcmEVR const vr = tag.getEVR();
	char const* const vrText = tag.getVRName();
	// The value has already been split, so each toolkit check is asked for a value multiplicity of
	// "1".
	OFString const text(value.c_str());
	switch (vr)
	{
		case EVR_AE:
			return refusedForm(DcmApplicationEntity::checkStringValue(text, "1"), value, "an AE title (AE)");
		case EVR_AS:
			return refusedForm(
				DcmAgeString::checkStringValue(text, "1"), value, "an age (AS: nnnD, nnnW, nnnM or nnnY)");
		case EVR_CS:
			return refusedForm(DcmCodeString::checkStringValue(text, "1"), value,
				"a code string (CS: at most 16 of A-Z, 0-9, space and _)");
		case EVR_DA:
			if (std::optional<std::string> refusal =
					refusedForm(DcmDate::checkStringValue(text, "1"), value, "a date (DA: YYYYMMDD)"))
				return refusal;
			// The form check alone lets a 31st of a 30-day month through; the calendar check then
			// refuses it.
			if (!isCalendarDay(trimmedSpaces(value)))
				return fmt::format("'{}' is not a day of the calendar (DA)", value);
			return std::nullopt;
		// The toolkit's own checks of TM and DT refuse second 60 and the offsets +0000 and -0000, which the
		// standard's forms allow; these two are checked here.
		case EVR_DT:
			if (!isDateTimeValue(value))
				return fmt::format("'{}' is not a date and time (DT: YYYYMMDDHHMMSS.FFFFFF&ZZXX)", value);
			// Only the local part, before the offset, is checked against the calendar, and parts
			// shorter than a full date pass.
			if (!isCalendarDay(
					withoutTrailingSpaces(value).substr(0, withoutTrailingSpaces(value).find_first_of("+-"))))
				return fmt::format("'{}' is not a day of the calendar (DT)", value);
			return std::nullopt;
		case EVR_TM:
			if (!isTimeValue(value))
				return fmt::format("'{}' is not a time (TM: HHMMSS.FFFFFF)", value);
			return std::nullopt;
		case EVR_IS:
			// The toolkit's form check also holds the value to the 32-bit range of IS.
			return refusedForm(DcmIntegerString::checkStringValue(text, "1"), value,
				"an integer string (IS: -2147483648 to 2147483647 in at most 12 characters)");
		case EVR_DS:
		{
			if (std::optional<std::string> refusal = refusedForm(DcmDecimalString::checkStringValue(text, "1"), value,
					"a decimal string (DS: a number in at most 16 characters)"))
				return refusal;
			// An all-space value passes; any other must also parse as a whole finite double.
			std::optional<double> const number = wholeNumber<double>(value);
			if (!trimmedSpaces(value).empty() && !(number && std::isfinite(*number)))
				return fmt::format("'{}' is not a finite number (DS)", value);
			return std::nullopt;
		}
		case EVR_UI:
			return refusedForm(DcmUniqueIdentifier::checkStringValue(text, "1"), value,
				"a UID (UI: at most 64 digits and points, no component with a leading zero)");
		case EVR_UR:
			return refusedForm(DcmUniversalResourceIdentifierOrLocator::checkStringValue(text), value, "a URI (UR)");
		case EVR_SH:
			return refusedText(value, vrText, 16, "\x1b");
		case EVR_LO:
			return refusedText(value, vrText, 64, "\x1b");
		case EVR_UC:
			return refusedText(value, vrText, 0, "\x1b");
		case EVR_ST:
			return refusedText(value, vrText, 1024, "\x1b\r\n\f\t");
		case EVR_LT:
			return refusedText(value, vrText, 10240, "\x1b\r\n\f\t");
		case EVR_UT:
			return refusedText(value, vrText, 0, "\x1b\r\n\f\t");
		case EVR_PN:
			return refusedPersonName(value);
		case EVR_US:
		case EVR_SS:
		case EVR_ox:
		case EVR_xs:
		case EVR_UL:
		case EVR_SL:
		case EVR_SV:
		{
			// The value is parsed as a 64-bit integer first; fitsVR holds the 16-bit VRs, and UL
			// and SL, which it lets through, are bounded below. Example: "70000" is refused for US
			// and accepted for UL.
			std::optional<long long> const number = wholeNumber<long long>(value);
			if (!number)
				return fmt::format("'{}' is not an integer ({})", value, vrText);
			std::string reason;
			if (!fitsVR(vr, *number, reason, vrText))
				return reason;
			if ((vr == EVR_UL && (*number < 0 || *number > 4294967295LL)) ||
				(vr == EVR_SL &&
					(*number < std::numeric_limits<std::int32_t>::min() ||
						*number > std::numeric_limits<std::int32_t>::max())))
				return fmt::format("Value {} is out of range for VR {}", *number, vrText);
			return std::nullopt;
		}
		case EVR_UV:
			// from_chars for an unsigned type takes no '-', so "-5" is refused.
			if (!wholeNumber<unsigned long long>(value))
				return fmt::format("'{}' is not an integer of 0 to 2^64-1 (UV)", value);
			return std::nullopt;
		case EVR_FL:
		case EVR_FD:
		{
			std::optional<double> const number = wholeNumber<double>(value);
			// FL takes any finite number of float magnitude, FD any finite double: "1e39" is
			// refused for FL and accepted for FD.
			bool const fits = number && std::isfinite(*number) &&
				(vr == EVR_FD || std::fabs(*number) <= double(std::numeric_limits<float>::max()));
			if (!fits)
				return fmt::format("'{}' is not a finite number that {} holds", value, vrText);
			return std::nullopt;
		}
		default:
			// Other VRs, binary and sequence VRs among them, get no text check here.
			return std::nullopt;
	}
}

} // namespace

std::optional<std::string> refusedTextValue(DcmTag const& tag, std::string const& text)
{
	// An empty text is accepted at once, before the value multiplicity check.
	if (text.empty())
		return std::nullopt;
	DcmEVR const vr = tag.getEVR();
	// These VRs hold one value in which a backslash is a character like any other.
	bool const single = vr == EVR_ST || vr == EVR_LT || vr == EVR_UT || vr == EVR_UR;
	// Other VRs are split on the backslash, one value per part.
	std::vector<std::string> const values = single ? std::vector<std::string>{text} : String::split(text, "\\");

	// A tag missing from the dictionary keeps these bounds, so any count of values passes.
	int vmMin = 0;
	int vmMax = DcmVariableVM;
	{
		// The dictionary is read under its read lock, and the VM bounds are copied before the
		// unlock.
		DcmDataDictionary const& dictionary = dcmDataDict.rdlock();
		DcmTag copy(tag); // the private creator is looked up through a non-const call
		if (DcmDictEntry const* entry = dictionary.findEntry(copy, copy.getPrivateCreator()))
		{
			vmMin = entry->getVMMin();
			vmMax = entry->getVMMax();
		}
		dcmDataDict.rdunlock();
	}
	int const count = int(values.size());
	// Example: for an attribute of VM 2, "1\2\3" gives "3 value(s) where the attribute takes 2";
	// VM 1-n gives "at least 1".
	if (count < vmMin || (vmMax != DcmVariableVM && count > vmMax))
	{
		std::string const allowed = vmMax == DcmVariableVM ? fmt::format("at least {}", vmMin)
			: vmMin == vmMax                               ? fmt::format("{}", vmMin)
														   : fmt::format("{} to {}", vmMin, vmMax);
		return fmt::format("{} value(s) where the attribute takes {}", count, allowed);
	}
	// The values are checked in order, and the first refusal is the one returned.
	for (std::string const& value : values)
		if (std::optional<std::string> refusal = refusedSingleValue(tag, value))
			return refusal;
	return std::nullopt;
}

} // namespace Vexaluma::Dicom
