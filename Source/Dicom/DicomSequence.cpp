#include "Dicom/DicomSequence.h"

namespace Vexaluma::Dicom {

SequenceItem::~SequenceItem() = default;

SequenceBase::~SequenceBase() = default;

void SequenceBase::checkItemErrors(ElementList const& item, bool skipMandatory) const
{
	TagProxy const sequenceTag(m_tag);
	std::string const sequenceName = sequenceTag.tagName();
	for (ElementBase const* element : item.elements())
	{
		TagProxy const tag(element->tag());
		bool const exists = element->exists();
		if (!skipMandatory && element->isMandatory() && !exists)
			registerError(Error::MissingAttribute, Error::MinorWarning,
				"Missing mandatory element: " + tag.toString() + " " + tag.tagName() + " in sequence " + sequenceName,
				tag);
		if (exists && !element->isValid())
			registerError(Error::InvalidValue, Error::MinorWarning,
				"Element has invalid value: " + tag.toString() + " " + tag.tagName() + " (" + element->valueString() +
					")" + " in sequence " + sequenceName,
				tag);
	}
}

bool SequenceBase::itemElementsValid(ElementList const& item)
{
	for (ElementBase const* element : item.elements())
		if (element->exists() && !element->isValid())
			return false;
	return true;
}

DcmItem& SequenceBase::appendToolkitItem()
{
	DcmItem* item = nullptr;
	OFCondition const condition = m_item->findOrCreateSequenceItem(m_tag, item, -2);
	if (condition.bad() || !item)
		throw value_error(m_tag, condition);
	return *item;
}

DcmSequenceOfItems* SequenceBase::toolkitSequence() const
{
	DcmSequenceOfItems* sequence = nullptr;
	if (m_item->findAndGetSequence(m_tag, sequence, OFFalse, OFFalse).bad())
		return nullptr;
	return sequence;
}

void SequenceBase::logMissingItem()
{
	VEXALUMA_LOG(Log::Level::Error, "", "Failed to retrieve item from sequence");
}

} // namespace Vexaluma::Dicom
