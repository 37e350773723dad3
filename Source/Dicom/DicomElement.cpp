#include "Dicom/DicomElement.h"
#include "Dicom/DicomElement_Support.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomUtils_Values.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace Vexaluma::Dicom {

using namespace ElementSupport;

// ---- value_error -----------------------------------------------------------------------------------------

value_error::value_error(DcmTag const& tag)
	: std::runtime_error(tagName(tag) + " does not exist")
	, m_tag(tag)
{}

value_error::value_error(DcmTag const& tag, OFCondition const& condition)
	: std::runtime_error("Failed to retrieve value for " + tagName(tag) + " " + tagText(tag) + ": " + condition.text())
	, m_tag(tag)
{}

value_error::value_error(DcmTag const& tag, std::string const& text)
	: std::runtime_error(tagName(tag) + " " + tagText(tag) + ": " + text)
	, m_tag(tag)
{}

// ---- ElementBase and ElementList ---------------------------------------------------------------------------

ElementTag::ElementTag(DcmTagKey const& key)
	: m_tag(key, DcmVR(EVR_UNKNOWN))
{
	// Only public tags that the dictionary knows are kept: entries added to it later (private ones, or public
	// ones the toolkit's dictionary lacks) are then never hidden by an earlier lookup.
	thread_local std::unordered_map<Uint32, DcmTag> known;
	Uint32 const id = (Uint32(key.getGroup()) << 16) | key.getElement();
	auto const it = known.find(id);
	if (it != known.end())
	{
		m_tag = it->second;
		return;
	}
	m_tag = DcmTag(key);
	if (key.getGroup() % 2 == 0 && m_tag.error().good() && m_tag.getEVR() != EVR_UNKNOWN)
		known.emplace(id, m_tag);
}

ElementBase::ElementBase(ElementList& list, ElementTag const& tag, Type type, bool searchIntoSubSequences)
	: m_item(&list.dataset())
	, m_tag(tag)
	, m_type(type)
	, m_searchIntoSub(searchIntoSubSequences)
{
	list.addElement(*this);
}

ElementBase::ElementBase(DcmItem& item, ElementTag const& tag, Type type, bool searchIntoSubSequences)
	: m_item(&item)
	, m_tag(tag)
	, m_type(type)
	, m_searchIntoSub(searchIntoSubSequences)
{}

ElementBase::~ElementBase() = default;

DcmTag ElementBase::tag() const
{
	return m_tag;
}

bool ElementBase::isMandatory() const
{
	if (m_type == 0)
		return true;
	return m_condition && *m_condition ? (*m_condition)() : false;
}

bool ElementBase::exists() const
{
	return m_item->tagExists(m_tag, m_searchIntoSub);
}

void ElementBase::setCondition(std::function<bool()> condition)
{
	m_condition = condition ? std::make_unique<std::function<bool()>>(std::move(condition)) : nullptr;
}

void ElementBase::remove()
{
	m_item->findAndDeleteElement(m_tag, m_searchIntoSub, m_searchIntoSub);
}

std::string ElementBase::valueString() const
{
	switch (m_tag.getEVR())
	{
		case EVR_SQ:
			return "<Sequence>";
		case EVR_UN:
			return "<Unknown VR>";
		default:
			break;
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
		if (Utils::valuesText(*element, text).bad())
			return std::string();
		return std::string(text.c_str(), text.length());
	}
	if (dynamic_cast<DcmByteString*>(element))
	{
		// Text is read once and cut: the toolkit finds each value of a text from its start.
		OFString all;
		if (Utils::valuesText(*element, all).bad())
			return std::string();
		std::string_view const values(all.c_str(), all.length());
		std::size_t end = 0;
		for (unsigned long i = 0; i < maxValues && end != std::string_view::npos; ++i)
			end = values.find('\\', end + (i > 0 ? 1 : 0));
		return std::string(values.substr(0, end == std::string_view::npos ? values.size() : end + 1)) + "...";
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
Element<T>::Element(ElementList& list, ElementTag const& tag, Type type, bool searchIntoSubSequences)
	: ElementBase(list, tag, type, searchIntoSubSequences)
{}

template <typename T>
Element<T>::Element(DcmItem& item, ElementTag const& tag, Type type, bool searchIntoSubSequences)
	: ElementBase(item, tag, type, searchIntoSubSequences)
{}

template <typename T>
void Element<T>::setValidator(Validator validator)
{
	if (validator)
		m_validator = std::make_unique<Validator>(std::move(validator));
}

template <typename T>
bool Element<T>::isValid() const
{
	try
	{
		if (!exists())
			return false;
		return accepted(value());
	}
	catch (std::exception const&)
	{
		return false;
	}
}

template <typename T>
T Element<T>::value(T const& fallback) const
{
	// Optional attributes are mostly absent: that case is answered without the cost of an exception.
	if (!exists())
		return fallback;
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

} // namespace Vexaluma::Dicom
