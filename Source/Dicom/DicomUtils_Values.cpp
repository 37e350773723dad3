#include "Dicom/DicomUtils_Values.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <string_view>

namespace Vexaluma::Dicom::Utils {

OFCondition valuesText(DcmElement& element, OFString& text)
{
	auto* const string = dynamic_cast<DcmByteString*>(&element);
	DcmEVR const vr = element.ident();
	// Binary values are found by their index, and texts of one value (LT, ST, UT, UR) are read whole: the toolkit's
	// own reader is linear for them.
	if (!string || vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR)
		return element.getOFStringArray(text);

	// What the toolkit's getOFString of each VR removes from a value.
	bool leading = false;
	bool trailing = false;
	char padding = ' ';
	switch (vr)
	{
		case EVR_AE:
		case EVR_CS:
		case EVR_DS:
		case EVR_IS:
		case EVR_LO:
		case EVR_SH:
			leading = trailing = true;
			break;
		case EVR_DA:
		case EVR_DT:
		case EVR_TM:
		case EVR_PN:
		case EVR_UC:
			trailing = true;
			break;
		case EVR_UI:
			trailing = true;
			padding = '\0';
			break;
		default:
			break;
	}

	char* raw = nullptr;
	Uint32 length = 0;
	text.clear();
	if (OFCondition const condition = string->getString(raw, length); condition.bad())
		return condition;
	if (!raw || length == 0)
		return EC_Normal;
	std::string_view const all(raw, length);
	text.reserve(length);
	for (std::size_t start = 0;;)
	{
		std::size_t const separator = all.find('\\', start);
		std::size_t const end = separator == std::string_view::npos ? all.size() : separator;
		std::string_view value = all.substr(start, end - start);
		if (leading)
			while (!value.empty() && value.front() == padding)
				value.remove_prefix(1);
		if (trailing && !value.empty())
		{
			// As the toolkit's normalizeString does it: its search stops at the value's first character, which goes
			// only when it is a space.
			std::size_t last = value.size() - 1;
			while (last > 0 && value[last] == padding)
				--last;
			if (last != value.size() - 1)
				value = value.substr(0, value[last] == ' ' ? last : last + 1);
		}
		text.append(value.data(), value.size());
		if (end == all.size())
			break;
		text += '\\';
		start = end + 1;
	}
	return EC_Normal;
}

OFCondition findAndGetValuesText(DcmItem& item, DcmTagKey const& tag, OFString& text, bool searchIntoSub)
{
	DcmElement* element = nullptr;
	OFCondition const condition = item.findAndGetElement(tag, element, searchIntoSub);
	if (condition.bad() || !element)
	{
		text.clear();
		return condition.bad() ? condition : EC_TagNotFound;
	}
	return valuesText(*element, text);
}

std::vector<std::string> valuesOf(DcmElement& element)
{
	std::vector<std::string> values;
	OFString text;
	if (valuesText(element, text).bad() || element.getLength() == 0)
		return values;
	std::string_view const all(text.c_str(), text.length());
	for (std::size_t start = 0;;)
	{
		std::size_t const separator = all.find('\\', start);
		std::size_t const end = separator == std::string_view::npos ? all.size() : separator;
		values.emplace_back(all.substr(start, end - start));
		if (end == all.size())
			break;
		start = end + 1;
	}
	return values;
}

std::vector<std::string> findAndGetValues(DcmItem& item, DcmTagKey const& tag)
{
	DcmElement* element = nullptr;
	if (item.findAndGetElement(tag, element).bad() || !element)
		return {};
	return valuesOf(*element);
}

} // namespace Vexaluma::Dicom::Utils
