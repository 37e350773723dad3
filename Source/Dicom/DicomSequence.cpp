/*
 * Walks toolkit containers once to list their entries, and holds the checks and toolkit lookups
 * that the typed sequence templates share. The list helpers feed reload and unhold. The item
 * checks serve checkErrors and isValid, and the last two methods bind a sequence to its attribute
 * in the bound item.
 */
#include "Dicom/DicomSequence.h"

#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

namespace Vexaluma::Dicom {

namespace {

// nextInContainer continues from the list's current entry when it is the one given, so a walk that touches
// nothing else in between is one pass.
template <typename Entry, typename Container>
std::vector<Entry*> entriesOf(Container& container)
{
	std::vector<Entry*> entries;
	// card() gives the count up front, so the vector grows only once.
	entries.reserve(container.card());
	// Passing the previous entry lets each step continue from it; a null start gives the first
	// entry, and the walk ends when null comes back.
	for (DcmObject* object = container.nextInContainer(nullptr); object; object = container.nextInContainer(object))
		entries.push_back(static_cast<Entry*>(object));
	return entries;
}

} // namespace

std::vector<DcmItem*> itemsOf(DcmSequenceOfItems& sequence)
{
	return entriesOf<DcmItem>(sequence);
}

std::vector<DcmPixelItem*> fragmentsOf(DcmPixelSequence& sequence)
{
	return entriesOf<DcmPixelItem>(sequence);
}

std::vector<DcmElement*> elementsOf(DcmItem& item)
{
	return entriesOf<DcmElement>(item);
}

SequenceItem::~SequenceItem() = default;

SequenceBase::~SequenceBase() = default;

void SequenceBase::checkItemErrors(ElementList const& item, bool skipMandatory) const
{
	// The sequence's name is looked up once per item rather than once per message.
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
		// Absent elements are never value-checked, so a missing optional element adds no record.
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
	// Position -2 asks the toolkit to append a new item at the end, creating the sequence
	// attribute first when it is absent.
	OFCondition const condition = m_item->findOrCreateSequenceItem(m_tag, item, -2);
	if (condition.bad() || !item)
		throw value_error(m_tag, condition);
	return *item;
}

DcmSequenceOfItems* SequenceBase::toolkitSequence() const
{
	DcmSequenceOfItems* sequence = nullptr;
	// With no search into nested items and no copy, the returned pointer belongs to the bound
	// item.
	if (m_item->findAndGetSequence(m_tag, sequence, OFFalse, OFFalse).bad())
		return nullptr;
	return sequence;
}

} // namespace Vexaluma::Dicom
