#include "Dicom/DicomElement.h"

#include "Dicom/DicomCharset.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <boost/locale/encoding.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace Vexaluma::Dicom {

namespace {

std::string tagText(DcmTagKey const& key)
{
	return key.toString().c_str();
}

std::string tagName(DcmTag const& tag)
{
	DcmTag copy(tag);  // the toolkit looks the name up lazily, through a non-const call
	char const* name = copy.getTagName();
	return name ? name : "";
}

std::string vrName(DcmTag const& tag)
{
	return tag.getVRName();
}

[[noreturn]] void throwInvalidVR(DcmTag const& tag)
{
	throw value_error(tag, "Invalid VR " + vrName(tag));
}

void logFailedWrite(DcmTag const& tag, std::string const& reason)
{
	VEXALUMA_LOG(Log::Level::Error, "", "Failed to set value for {}: {}", tagText(tag), reason);
}

void checkPut(DcmTag const& tag, OFCondition const& condition)
{
	if (condition.bad())
		logFailedWrite(tag, condition.text());
}

void logInvalidVR(DcmTag const& tag)
{
	VEXALUMA_LOG(Log::Level::Error, "", "Invalid VR: {} ({})", vrName(tag), tagText(tag));
}

// ---- value ranges of the integer VRs ----------------------------------------------------------------------

// The range of int values that a 16-bit integer VR holds. US holds only unsigned values; the word VRs (OW and
// the toolkit's combined VRs "ox" and "xs", which stand for a signed or unsigned 16-bit value) take either
// reading of the 16 bits.
bool fitsVR(DcmEVR vr, long long value, std::string& reason, char const* name)
{
	long long low = 0, high = 0;
	switch (vr)
	{
		case EVR_US: low = 0; high = 65535; break;
		case EVR_SS: low = -32768; high = 32767; break;
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
		case EVR_AT: low = vr == EVR_AT ? 0 : -32768; high = 65535; break;
		default: return true;
	}
	if (value >= low && value <= high)
		return true;
	reason = fmt::format("Value {} is out of range for VR {} ({} to {})", value, name, low, high);
	return false;
}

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
	if (words.size() % 2 != 0)
	{
		logFailedWrite(tag, fmt::format("An AT value needs an even number of 16-bit numbers, got {}", words.size()));
		return;
	}
	if (words.size() == 2)
	{
		checkPut(tag, destination.putAndInsertTagKey(tag, DcmTagKey(words[0], words[1]), 0, OFTrue));
		return;
	}
	auto* element = new DcmAttributeTag(tag);
	OFCondition condition = EC_Normal;
	for (std::size_t k = 0; k + 1 < words.size() && condition.good(); k += 2)
		condition = element->putTagVal(DcmTagKey(words[k], words[k + 1]), k / 2);
	if (condition.good())
		condition = destination.insert(element, OFTrue);
	if (condition.bad())
		delete element;
	checkPut(tag, condition);
}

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
	// Seven-bit text needs no conversion unless it switches character sets with escape sequences.
	if (!item.containsExtendedCharacters(OFFalse) && value.find('\x1b') == std::string::npos)
		return value;

	Charset::InForce const inForce = Charset::charsetInForce(item);
	if (Charset::isUtf8(inForce.charset))
		return value;

	std::vector<std::string> terms = String::split(inForce.charset, "\\");
	for (std::string& term : terms)
		String::trim(term);
	if (std::find(terms.begin(), terms.end(), "GB18030") != terms.end())
	{
		inForce.owner->convertCharacterSet("GB18030", "ISO_IR 192", 0, OFTrue);
		return readFirstText(item, tag, search);
	}

	// The toolkit converts what its conversion library knows, but ignores the character sets that items
	// below the converted one declare; those, and the sets it cannot convert, are converted here.
	if (Charset::toolkitCanConvert(inForce.charset) && !Charset::declaresCharsetBelow(*inForce.owner))
	{
		if (inForce.owner->convertToUTF8().good())
			return readFirstText(item, tag, search);
	}
	else if (Charset::convertItemToUtf8(*inForce.owner, inForce.charset))
		return readFirstText(item, tag, search);

	return latin1ToUtf8(value);
}

// ---- numbers ---------------------------------------------------------------------------------------------

// The values of a pair element's attribute, read by the tag's VR.
struct PairRead
{
	bool supportedVR = true;
	OFCondition condition = EC_Normal;
	std::vector<double> values;
};

PairRead readPairValues(DcmItem& item, DcmTag const& tag, bool search)
{
	PairRead read;
	switch (tag.getEVR())
	{
		case EVR_FL:
		case EVR_OF:
		{
			Float32 const* data = nullptr;
			unsigned long count = 0;
			read.condition = item.findAndGetFloat32Array(tag, data, &count, search);
			if (read.condition.good() && data)
				read.values.assign(data, data + count);
			break;
		}
		case EVR_FD:
		{
			Float64 const* data = nullptr;
			unsigned long count = 0;
			read.condition = item.findAndGetFloat64Array(tag, data, &count, search);
			if (read.condition.good() && data)
				read.values.assign(data, data + count);
			break;
		}
		case EVR_DS:
		case EVR_IS:
		{
			OFString text;
			read.condition = item.findAndGetOFStringArray(tag, text, search);
			if (read.condition.good())
				read.values = Utils::splitString<double>(text.c_str());
			break;
		}
		default: read.supportedVR = false;
	}
	return read;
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

char const* photometricTerm(PhotometricInterpretation value)
{
	switch (value)
	{
		case PhotometricOther: return "MONOCHROME2";
		case Monochrome1: return "MONOCHROME1";
		case Monochrome2: return "MONOCHROME2";
		case PaletteColor: return "PALETTE COLOR";
		case RGB: return "RGB";
		case YBRFull: return "YBR_FULL";
		case YBRFull422: return "YBR_FULL_422";
		default: return "";
	}
}

char const* modalityTerm(Data::Modality value)
{
	switch (int(value))
	{
		case 1: return "XA";
		case 2: return "CT";
		case 3: return "MR";
		case 4: return "US";
		case 6: return "NM";
		case 7: return "OCT";
		case 8: return "SEG";
		default: return "OT";
	}
}

} // namespace

// ---- value_error -----------------------------------------------------------------------------------------

value_error::value_error(DcmTag const& tag) : std::runtime_error(tagName(tag) + " does not exist"), m_tag(tag) {}

value_error::value_error(DcmTag const& tag, OFCondition const& condition)
	: std::runtime_error("Failed to retrieve value for " + tagName(tag) + " " + tagText(tag) + ": " + condition.text())
	, m_tag(tag)
{
}

value_error::value_error(DcmTag const& tag, std::string const& text)
	: std::runtime_error(tagName(tag) + " " + tagText(tag) + ": " + text), m_tag(tag)
{
}

// ---- ElementBase and ElementList ---------------------------------------------------------------------------

ElementBase::ElementBase(ElementList& list, DcmTag const& tag, Type type, bool searchIntoSubSequences)
	: m_item(&list.dataset()), m_tag(tag), m_type(type), m_searchIntoSub(searchIntoSubSequences)
{
	list.addElement(*this);
}

ElementBase::ElementBase(DcmItem& item, DcmTag const& tag, Type type, bool searchIntoSubSequences)
	: m_item(&item), m_tag(tag), m_type(type), m_searchIntoSub(searchIntoSubSequences)
{
}

ElementBase::~ElementBase() = default;

DcmTag ElementBase::tag() const
{
	return m_tag;
}

bool ElementBase::isMandatory() const
{
	if (m_type == 0)
		return true;
	return m_condition ? m_condition() : false;
}

bool ElementBase::exists() const
{
	return m_item->tagExists(m_tag, m_searchIntoSub);
}

void ElementBase::setCondition(std::function<bool()> condition)
{
	m_condition = std::move(condition);
}

void ElementBase::remove()
{
	m_item->findAndDeleteElement(m_tag, m_searchIntoSub, m_searchIntoSub);
}

std::string ElementBase::valueString() const
{
	switch (m_tag.getEVR())
	{
		case EVR_SQ: return "<Sequence>";
		case EVR_UN: return "<Unknown VR>";
		default: break;
	}
	DcmElement* element = nullptr;
	if (m_item->findAndGetElement(m_tag, element, OFFalse, OFFalse).bad() || !element)
		return std::string();
	// The text serves messages: a value of many numbers or bytes (a LUT, pixel data, a length field that
	// claims far more than the file holds) is cut after its first values instead of being spelt out whole.
	constexpr unsigned long maxValues = 64;
	unsigned long const count = element->getNumberOfValues();
	if (count <= maxValues)
	{
		OFString text;
		if (element->getOFStringArray(text).bad())
			return std::string();
		return std::string(text.c_str(), text.length());
	}
	std::string text;
	for (unsigned long i = 0; i < std::min(count, maxValues); ++i)
	{
		OFString value;
		if (element->getOFString(value, i).bad())
			return std::string();
		text += value.c_str();
		text += '\\';
	}
	return text + "...";
}

void ElementBase::setTargetSequence(DcmItem* item)
{
	m_targetItem = item;
}

ElementList::~ElementList() = default;

// ---- Element<T>: the members every type shares -----------------------------------------------------------

template <typename T>
Element<T>::Element(ElementList& list, DcmTag const& tag, Type type, bool searchIntoSubSequences)
	: ElementBase(list, tag, type, searchIntoSubSequences), m_validator([](T const&) { return true; })
{
}

template <typename T>
Element<T>::Element(DcmItem& item, DcmTag const& tag, Type type, bool searchIntoSubSequences)
	: ElementBase(item, tag, type, searchIntoSubSequences), m_validator([](T const&) { return true; })
{
}

template <typename T>
void Element<T>::setValidator(Validator validator)
{
	if (validator)
		m_validator = std::move(validator);
}

template <typename T>
bool Element<T>::isValid() const
{
	try
	{
		if (!exists())
			return false;
		return m_validator(value());
	}
	catch (std::exception const&)
	{
		return false;
	}
}

template <typename T>
T Element<T>::value(T const& fallback) const
{
	try
	{
		return value();
	}
	catch (value_error const&)
	{
		return fallback;
	}
}

template <typename T>
void Element<T>::insertEmptyElement()
{
	checkPut(m_tag, destinationItem().insertEmptyElement(m_tag, OFTrue));
}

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
		{"YBR_FULL", YBRFull}};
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
		{"PX", 1}, {"RF", 1}, {"FL", 1}, {"CT", 2}, {"MR", 3}, {"US", 4}, {"IVUS", 4}, {"NM", 6}, {"PT", 6},
		{"OCT", 7}, {"OPT", 7}, {"SEG", 8}};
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
	OFCondition condition = EC_Normal;
	int result = 0;
	switch (m_tag.getEVR())
	{
		case EVR_IS:
		case EVR_SL:
		{
			Sint32 v = 0;
			condition = m_item->findAndGetSint32(m_tag, v, 0, m_searchIntoSub);
			result = v;
			break;
		}
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
		{
			Uint16 v = 0;
			condition = m_item->findAndGetUint16(m_tag, v, 0, m_searchIntoSub);
			result = v;
			break;
		}
		case EVR_SS:
		{
			Sint16 v = 0;
			condition = m_item->findAndGetSint16(m_tag, v, 0, m_searchIntoSub);
			result = v;
			break;
		}
		case EVR_UL:
		{
			Uint32 v = 0;
			condition = m_item->findAndGetUint32(m_tag, v, 0, m_searchIntoSub);
			result = static_cast<std::int32_t>(v);
			break;
		}
		default: throwInvalidVR(m_tag);
	}
	if (condition.bad())
		throw value_error(m_tag, condition);
	return result;
}

template <>
double Element<double>::value() const
{
	OFCondition condition = EC_Normal;
	double result = 0;
	switch (m_tag.getEVR())
	{
		case EVR_FL:
		case EVR_OF:
		{
			Float32 v = 0;
			condition = m_item->findAndGetFloat32(m_tag, v, 0, m_searchIntoSub);
			result = v;
			break;
		}
		case EVR_DS:
		case EVR_FD:
		case EVR_OD:
		{
			Float64 v = 0;
			condition = m_item->findAndGetFloat64(m_tag, v, 0, m_searchIntoSub);
			result = v;
			break;
		}
		default: throwInvalidVR(m_tag);
	}
	if (condition.bad())
		throw value_error(m_tag, condition);
	return result;
}

template <>
Eigen::Vector2d Element<Eigen::Vector2d>::value() const
{
	PairRead const read = readPairValues(*m_item, m_tag, m_searchIntoSub);
	if (!read.supportedVR)
		throwInvalidVR(m_tag);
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
		PairRead const read = readPairValues(*m_item, m_tag, m_searchIntoSub);
		if (!read.supportedVR || read.condition.bad() || read.values.size() != 2)
			return false;
		return m_validator(value());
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
	OFCondition condition = EC_Normal;
	std::vector<int> result;
	unsigned long count = 0;
	switch (m_tag.getEVR())
	{
		case EVR_AT:
		case EVR_OW:
		case EVR_US:
		case EVR_ox:
		case EVR_xs:
		{
			Uint16 const* data = nullptr;
			condition = m_item->findAndGetUint16Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<int>(data, count);
			break;
		}
		case EVR_IS:
		{
			OFString text;
			condition = m_item->findAndGetOFStringArray(m_tag, text, m_searchIntoSub);
			result = Utils::splitString<int>(text.c_str());
			break;
		}
		case EVR_OB:
		{
			Uint8 const* data = nullptr;
			condition = m_item->findAndGetUint8Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<int>(data, count);
			break;
		}
		case EVR_SL:
		{
			Sint32 const* data = nullptr;
			condition = m_item->findAndGetSint32Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<int>(data, count);
			break;
		}
		case EVR_SS:
		{
			Sint16 const* data = nullptr;
			condition = m_item->findAndGetSint16Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<int>(data, count);
			break;
		}
		case EVR_UL:
		{
			Uint32 const* data = nullptr;
			condition = m_item->findAndGetUint32Array(m_tag, data, &count, m_searchIntoSub);
			result.reserve(count);
			for (unsigned long i = 0; data && i < count; ++i)
				result.push_back(static_cast<std::int32_t>(data[i]));
			break;
		}
		default: throwInvalidVR(m_tag);
	}
	if (condition.bad())
		throw value_error(m_tag, condition);
	return result;
}

template <>
std::vector<double> Element<std::vector<double>>::value() const
{
	OFCondition condition = EC_Normal;
	std::vector<double> result;
	unsigned long count = 0;
	switch (m_tag.getEVR())
	{
		case EVR_DS:
		case EVR_IS:
		{
			OFString text;
			condition = m_item->findAndGetOFStringArray(m_tag, text, m_searchIntoSub);
			result = Utils::splitString<double>(text.c_str());
			break;
		}
		case EVR_FL:
		case EVR_OF:
		{
			Float32 const* data = nullptr;
			condition = m_item->findAndGetFloat32Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<double>(data, count);
			break;
		}
		case EVR_FD:
		case EVR_OD:
		{
			Float64 const* data = nullptr;
			condition = m_item->findAndGetFloat64Array(m_tag, data, &count, m_searchIntoSub);
			result = widen<double>(data, count);
			break;
		}
		default: throwInvalidVR(m_tag);
	}
	if (condition.bad())
		throw value_error(m_tag);
	return result;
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
		default: throwInvalidVR(m_tag);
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
	OFCondition const condition = m_item->findAndGetOFStringArray(m_tag, text, m_searchIntoSub);
	if (condition.bad())
		throw value_error(m_tag, condition);
	if (text.empty())
		return {};
	return String::split(std::string_view(text.c_str(), text.length()), "\\");
}

// ---- writes ----------------------------------------------------------------------------------------------

template <>
void Element<std::string>::setValue(std::string value)
{
	checkPut(m_tag, destinationItem().putAndInsertString(m_tag, value.c_str(), OFTrue));
}

template <>
void Element<QString>::setValue(QString value)
{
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
		case EVR_IS: checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, std::to_string(value).c_str(), OFTrue)); return;
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
			if (!fitsVR(vr, value, reason, m_tag.getVRName()))
				return logFailedWrite(m_tag, reason);
			checkPut(m_tag, destination.putAndInsertUint16(m_tag, Uint16(value & 0xffff), 0, OFTrue));
			return;
		case EVR_SL: checkPut(m_tag, destination.putAndInsertSint32(m_tag, value, 0, OFTrue)); return;
		case EVR_SS:
			if (!fitsVR(vr, value, reason, m_tag.getVRName()))
				return logFailedWrite(m_tag, reason);
			checkPut(m_tag, destination.putAndInsertSint16(m_tag, Sint16(value), 0, OFTrue));
			return;
		case EVR_UL:
			// The 32-bit pattern: reads take UL values as signed, so every value round-trips.
			checkPut(m_tag, destination.putAndInsertUint32(m_tag, static_cast<Uint32>(value), 0, OFTrue));
			return;
		default: throwInvalidVR(m_tag);
	}
}

template <>
void Element<double>::setValue(double value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_DS:
			if (allFinite(m_tag, &value, 1))
				checkPut(m_tag, destination.putAndInsertString(m_tag, toDecimalString(value, 16).c_str(), OFTrue));
			return;
		case EVR_FL:
		case EVR_OF: checkPut(m_tag, destination.putAndInsertFloat32(m_tag, Float32(value), 0, OFTrue)); return;
		case EVR_FD:
		case EVR_OD: checkPut(m_tag, destination.putAndInsertFloat64(m_tag, value, 0, OFTrue)); return;
		default: throwInvalidVR(m_tag);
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
			if (allFinite(m_tag, value.data(), 2))
				checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, joinDecimal({value.x(), value.y()}).c_str(), OFTrue));
			return;
		default: logInvalidVR(m_tag);
	}
}

template <>
void Element<DcmPixelData*>::setValue(DcmPixelData*)
{
	VEXALUMA_LOG(Log::Level::Error, "", "Element<DcmPixelData*>::setValue is not implemented. Use DcmData::insert instead.");
}

template <>
void Element<std::vector<int>>::setValue(std::vector<int> value)
{
	DcmItem& destination = destinationItem();
	switch (m_tag.getEVR())
	{
		case EVR_AT:
			if (allFit(m_tag, value))
				putTagList(destination, m_tag, std::vector<Uint16>(value.begin(), value.end()));
			return;
		case EVR_IS:
		{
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
			std::vector<Uint32> words(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertUint32Array(m_tag, words.data(), words.size(), OFTrue));
			return;
		}
		case EVR_SS:
		{
			if (!allFit(m_tag, value))
				return;
			std::vector<Sint16> words(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertSint16Array(m_tag, words.data(), words.size(), OFTrue));
			return;
		}
		default: logInvalidVR(m_tag);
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
			if (allFinite(m_tag, value.data(), value.size()))
				checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, joinDecimal(value).c_str(), OFTrue));
			return;
		case EVR_FL:
		case EVR_OF:
		{
			std::vector<Float32> values(value.begin(), value.end());
			checkPut(m_tag, destination.putAndInsertFloat32Array(m_tag, values.data(), values.size(), OFTrue));
			return;
		}
		case EVR_FD:
		case EVR_OD: checkPut(m_tag, destination.putAndInsertFloat64Array(m_tag, value.data(), value.size(), OFTrue)); return;
		default: logInvalidVR(m_tag);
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
		case EVR_lt: checkPut(m_tag, destination.putAndInsertUint16Array(m_tag, value.data(), value.size(), OFTrue)); return;
		case EVR_AT: putTagList(destination, m_tag, std::vector<Uint16>(value.begin(), value.end())); return;
		default: logInvalidVR(m_tag);
	}
}

template <>
void Element<std::vector<unsigned char>>::setValue(std::vector<unsigned char> value)
{
	if (m_tag.getEVR() != EVR_OB)
		return logInvalidVR(m_tag);
	checkPut(m_tag, destinationItem().putAndInsertUint8Array(m_tag, value.data(), value.size(), OFTrue));
}

template <>
void Element<std::vector<std::string>>::setValue(std::vector<std::string> value)
{
	std::size_t length = 0;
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
	checkPut(m_tag, destinationItem().putAndInsertOFStringArray(m_tag, joined.c_str(), OFTrue));
}

template class Element<std::string>;
template class Element<QString>;
template class Element<PhotometricInterpretation>;
template class Element<Data::Modality>;
template class Element<bool>;
template class Element<int>;
template class Element<double>;
template class Element<Eigen::Vector2d>;
template class Element<DcmPixelData*>;
template class Element<std::vector<int>>;
template class Element<std::vector<double>>;
template class Element<std::vector<unsigned short>>;
template class Element<std::vector<unsigned char>>;
template class Element<std::vector<std::string>>;

// ---- decimal strings and number lists --------------------------------------------------------------------

namespace {

// Characters of a %g text that are not significant digits: a leading '-', the run of '0', '.' and ','
// after it (one more when no point is among them, for the point among or after the digits), and the
// exponent suffix.
int overheadOf(std::string const& text)
{
	int overhead = 0;
	std::size_t i = 0;
	if (!text.empty() && text[0] == '-')
	{
		++overhead;
		++i;
	}
	bool point = false;
	for (; i < text.size() && (text[i] == '0' || text[i] == '.' || text[i] == ','); ++i)
	{
		++overhead;
		point = point || text[i] != '0';
	}
	if (!point)
		++overhead;
	std::size_t const e = text.find('e');
	if (e != std::string::npos)
		overhead += int(text.size() - e);
	return overhead;
}

// Widths too small for the general form: mantissa and a plain exponent ("2e-300"), with as many mantissa
// digits as fit; empty when not even one digit fits.
std::string exponentForm(std::ostringstream& stream, double value, int width)
{
	std::string best;
	for (int digits = 1; digits <= 17; ++digits)
	{
		stream.str(std::string());
		stream.clear();
		stream << std::scientific << std::setprecision(digits - 1) << value;
		std::string const text = stream.str();
		std::size_t const e = text.find('e');
		if (e == std::string::npos)
			return text.size() <= std::size_t(width) ? text : std::string();
		std::string mantissa = text.substr(0, e);
		if (mantissa.find('.') != std::string::npos)
		{
			mantissa.erase(mantissa.find_last_not_of('0') + 1);
			if (mantissa.back() == '.')
				mantissa.pop_back();
		}
		std::string const candidate = mantissa + "e" + std::to_string(std::stoi(text.substr(e + 1)));
		if (candidate.size() > std::size_t(width))
			break;
		best = candidate;
		if (candidate.size() == std::size_t(width))
			break;
	}
	return best;
}

} // namespace

std::string toDecimalString(double value, int width)
{
	static std::locale const recycledLocale = std::locale::classic();
	if (width < 1)
		return std::string();
	std::ostringstream stream;
	stream.imbue(recycledLocale);
	stream << std::setprecision(std::max(width - 1, 1)) << value;
	std::string text = stream.str();
	if (text.size() <= std::size_t(width))
		return text;
	int const overhead = overheadOf(text);
	if (width > overhead)
	{
		stream.str(std::string());
		stream.clear();
		stream << std::setprecision(width - overhead) << value;
		text = stream.str();
		if (text.size() > std::size_t(width))
			text.resize(std::size_t(width));
		return text;
	}
	if (!std::isfinite(value))
		return text.substr(0, std::size_t(width));
	return exponentForm(stream, value, width);
}

namespace Utils {

template <typename T>
std::vector<T> splitString(std::string const& text)
{
	std::istringstream stream(text);
	stream.imbue(std::locale::classic());
	std::vector<T> result;
	while (stream.good())
	{
		T number{};
		if (stream >> number)
			result.push_back(number);
		char separator = 0;
		stream >> separator;
	}
	return result;
}

template std::vector<int> splitString<int>(std::string const&);
template std::vector<double> splitString<double>(std::string const&);

} // namespace Utils

} // namespace Vexaluma::Dicom
