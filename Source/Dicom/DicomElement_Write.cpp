// Writes of the element types: range and finiteness checks of numbers, then the toolkit's put by VR.
#include "Dicom/DicomElement.h"
#include "Dicom/DicomElement_Support.h"

#include "Dicom/DicomCharset.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrat.h>

#include <algorithm>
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
			low = vr == EVR_AT ? 0 : -32768;
			high = 65535;
			break;
		default:
			return true;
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

char const* photometricTerm(PhotometricInterpretation value)
{
	switch (value)
	{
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
		case EVR_IS:
			checkPut(m_tag, destination.putAndInsertOFStringArray(m_tag, std::to_string(value).c_str(), OFTrue));
			return;
		case EVR_US:
		case EVR_OW:
		case EVR_ox:
		case EVR_xs:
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
			checkPut(m_tag, destination.putAndInsertSint16(m_tag, Sint16(value), 0, OFTrue));
			return;
		case EVR_UL:
			// The 32-bit pattern: reads take UL values as signed, so every value round-trips.
			checkPut(m_tag, destination.putAndInsertUint32(m_tag, static_cast<Uint32>(value), 0, OFTrue));
			return;
		default:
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
			if (allFinite(m_tag, &value, 1))
				checkPut(m_tag, destination.putAndInsertString(m_tag, toDecimalString(value, 16).c_str(), OFTrue));
			return;
		case EVR_FL:
		case EVR_OF:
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
				checkPut(m_tag,
					destination.putAndInsertOFStringArray(m_tag, joinDecimal({value.x(), value.y()}).c_str(), OFTrue));
			return;
		default:
			logInvalidVR(m_tag);
	}
}

template <>
void Element<DcmPixelData*>::setValue(DcmPixelData*)
{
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
		case EVR_lt:
			checkPut(m_tag, destination.putAndInsertUint16Array(m_tag, value.data(), value.size(), OFTrue));
			return;
		case EVR_AT:
			putTagList(destination, m_tag, std::vector<Uint16>(value.begin(), value.end()));
			return;
		default:
			logInvalidVR(m_tag);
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

} // namespace Vexaluma::Dicom
