/*
 * Reads and writes the Clinical Trial Subject module of a dataset and keeps it in the host's
 * configuration. Each component holds thirteen string parameters, each constructed with the
 * component as its owner, plus a list of OtherProtocolID items that carry two parameters each.
 * Loading and saving hand the parameters from params() to DicomParameterHelper, and the sequence
 * items are handled separately. values() lists the thirteen in a fixed order, so copying and
 * comparing can pair them by index. Copies are default-constructed first and then assigned, so the
 * new object owns its own parameters.
 */
#include "Dicom/ClinicalTrialSubjectDataComponent.h"

#include "Dicom/DicomSequence.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <mutex>

namespace Vexaluma::Dicom {

DcmTag const OtherClinicalTrialProtocolIDs(0x0012, 0x0023, EVR_SQ);
DcmTag const IssuerOfProtocolID(0x0012, 0x0022, EVR_LO);
DcmTag const IssuerOfSiteID(0x0012, 0x0032, EVR_LO);
DcmTag const IssuerOfSubjectID(0x0012, 0x0041, EVR_LO);
DcmTag const IssuerOfSubjectReadingID(0x0012, 0x0043, EVR_LO);

void addClinicalTrialDictionaryEntries()
{
	static std::once_flag once;
	// call_once makes the dictionary update run once, even if the first calls come from several
	// threads at the same time.
	std::call_once(once, [] {
		struct Entry
		{
			Uint16 element;
			DcmEVR vr;
			char const* name;
		};
		static Entry const entries[] = {
			{0x0022, EVR_LO, "IssuerOfClinicalTrialProtocolID"},
			{0x0023, EVR_SQ, "OtherClinicalTrialProtocolIDsSequence"},
			{0x0032, EVR_LO, "IssuerOfClinicalTrialSiteID"},
			{0x0041, EVR_LO, "IssuerOfClinicalTrialSubjectID"},
			{0x0043, EVR_LO, "IssuerOfClinicalTrialSubjectReadingID"},
		};
		// The dictionary is locked for writing here, and every path through the loop reaches
		// wrunlock below.
		DcmDataDictionary& dictionary = dcmDataDict.wrlock();
		// An element the dictionary already knows is skipped, so no duplicate entry is added. New
		// entries have value multiplicity 1 to 1, copy their strings and are handed to the
		// dictionary.
		for (Entry const& entry : entries)
			if (!dictionary.findEntry(DcmTagKey(0x0012, entry.element), nullptr))
				dictionary.addEntry(new DcmDictEntry(
					0x0012, entry.element, DcmVR(entry.vr), entry.name, 1, 1, "Vexaluma", OFTrue, nullptr));
		dcmDataDict.wrunlock();
	});
}

namespace {
constexpr WritePolicy AlwaysWrite = WritePolicy(0);
constexpr WritePolicy OnlyWhenSet = WritePolicy(1);
} // namespace

// Both parameters of an item are written even when empty.
ClinicalTrialSubjectDataComponent::OtherProtocolID::OtherProtocolID()
	: protocolID("protocolID", std::string(), this, DcmTag(DCM_ClinicalTrialProtocolID), AlwaysWrite)
	, issuerOfProtocolID("issuerOfprotocolID", std::string(), this, IssuerOfProtocolID, AlwaysWrite)
{}

// Delegating to the default constructor makes this object the owner of its parameters before the
// values are copied in.
ClinicalTrialSubjectDataComponent::OtherProtocolID::OtherProtocolID(OtherProtocolID const& other)
	: OtherProtocolID()
{
	*this = other;
}

ClinicalTrialSubjectDataComponent::OtherProtocolID& ClinicalTrialSubjectDataComponent::OtherProtocolID::operator=(
	OtherProtocolID const& other)
{
	// The base part is assigned first, then the two values.
	Configurable::operator=(other);
	protocolID = other.protocolID;
	issuerOfProtocolID = other.issuerOfProtocolID;
	return *this;
}

ClinicalTrialSubjectDataComponent::OtherProtocolID::~OtherProtocolID() = default;

void ClinicalTrialSubjectDataComponent::OtherProtocolID::loadFromDicom(DcmItem& item)
{
	DicomParameterHelper::loadFromDicom(item, params());
}

void ClinicalTrialSubjectDataComponent::OtherProtocolID::saveToDicom(DcmItem& item) const
{
	DicomParameterHelper::saveToDicom(item, params());
}

// Sponsor, protocol, site and subject IDs and names are always written; the issuers, the reading
// ID and the committee attributes are written only when set.
ClinicalTrialSubjectDataComponent::ClinicalTrialSubjectDataComponent()
	: sponsorName("sponsorName", std::string(), this, DcmTag(DCM_ClinicalTrialSponsorName), AlwaysWrite)
	, protocolID("protocolID", std::string(), this, DcmTag(DCM_ClinicalTrialProtocolID), AlwaysWrite)
	, protocolName("protocolName", std::string(), this, DcmTag(DCM_ClinicalTrialProtocolName), AlwaysWrite)
	, issuerOfProtocolID("issuerOfProtocolID", std::string(), this, IssuerOfProtocolID, OnlyWhenSet)
	, siteID("siteID", std::string(), this, DcmTag(DCM_ClinicalTrialSiteID), AlwaysWrite)
	, siteName("siteName", std::string(), this, DcmTag(DCM_ClinicalTrialSiteName), AlwaysWrite)
	, issuerOfSiteID("issuerOfSiteID", std::string(), this, IssuerOfSiteID, OnlyWhenSet)
	, subjectID("subjectID", std::string(), this, DcmTag(DCM_ClinicalTrialSubjectID), AlwaysWrite)
	, issuerOfSubjectID("issuerOfSubjectID", std::string(), this, IssuerOfSubjectID, OnlyWhenSet)
	, subjectReadingID("subjectReadingID", std::string(), this, DcmTag(DCM_ClinicalTrialSubjectReadingID), OnlyWhenSet)
	, issuerOfSubjectReadingID("issuerOfSubjectReadingID", std::string(), this, IssuerOfSubjectReadingID, OnlyWhenSet)
	, protocolEthicsCommitteeName("protocolEthicsCommitteeName", std::string(), this,
		  DcmTag(DCM_ClinicalTrialProtocolEthicsCommitteeName), OnlyWhenSet)
	, protocolEthicsCommitteeApprovalNumber("protocolEthicsCommitteeApprovalNumber", std::string(), this,
		  DcmTag(DCM_ClinicalTrialProtocolEthicsCommitteeApprovalNumber), OnlyWhenSet)
{}

ClinicalTrialSubjectDataComponent::ClinicalTrialSubjectDataComponent(ClinicalTrialSubjectDataComponent const& other)
	: ClinicalTrialSubjectDataComponent()
{
	// The members of a copy register with the copy itself (the default constructor), then take the values.
	*this = other;
}

ClinicalTrialSubjectDataComponent& ClinicalTrialSubjectDataComponent::operator=(
	ClinicalTrialSubjectDataComponent const& other)
{
	// Both values() lists have the same length and order, so index i names the same attribute on
	// both sides. Copying a value onto itself changes nothing, so only the list copy is guarded.
	DataComponent::operator=(other);
	auto mine = values();
	auto theirs = other.values();
	for (std::size_t i = 0; i < mine.size(); ++i)
		*mine[i] = *theirs[i];
	if (this != &other)
		otherProtocolIDs = other.otherProtocolIDs;
	return *this;
}

ClinicalTrialSubjectDataComponent::~ClinicalTrialSubjectDataComponent() = default;

std::string ClinicalTrialSubjectDataComponent::id() const
{
	return typeId;
}

// Callers pair entries by index across two objects, so the order here must not depend on the
// object.
std::vector<DicomParameter<std::string>*> ClinicalTrialSubjectDataComponent::values()
{
	return {&sponsorName, &protocolID, &protocolName, &issuerOfProtocolID, &siteID, &siteName, &issuerOfSiteID,
		&subjectID, &issuerOfSubjectID, &subjectReadingID, &issuerOfSubjectReadingID, &protocolEthicsCommitteeName,
		&protocolEthicsCommitteeApprovalNumber};
}

std::vector<DicomParameter<std::string> const*> ClinicalTrialSubjectDataComponent::values() const
{
	// Reuses the non-const list; the vector constructor converts each pointer to a const pointer.
	auto mutableValues = const_cast<ClinicalTrialSubjectDataComponent*>(this)->values();
	return {mutableValues.begin(), mutableValues.end()};
}

// otherProtocolIDs take no part, so two components that differ only in that list compare equal.
bool ClinicalTrialSubjectDataComponent::operator==(ClinicalTrialSubjectDataComponent const& other) const
{
	auto mine = values();
	auto theirs = other.values();
	for (std::size_t i = 0; i < mine.size(); ++i)
		if (mine[i]->value() != theirs[i]->value())
			return false;
	return true;
}

void ClinicalTrialSubjectDataComponent::loadFromDicom(DcmItem& item)
{
	DicomParameterHelper::loadFromDicom(item, params());
	// Cleared first so that entries from an earlier load never survive. A missing or unreadable
	// sequence then leaves the list empty.
	otherProtocolIDs.clear();
	DcmSequenceOfItems* sequence = nullptr;
	// Neither a nested search nor a copy is asked for, so the sequence pointer points into the
	// item.
	if (item.findAndGetSequence(OtherClinicalTrialProtocolIDs, sequence, false, false).bad() || !sequence)
		return;
	for (DcmItem* entryItem : itemsOf(*sequence))
	{
		OtherProtocolID entry;
		entry.loadFromDicom(*entryItem);
		otherProtocolIDs.push_back(entry);
	}
}

void ClinicalTrialSubjectDataComponent::saveToDicom(DcmItem& item) const
{
	// A default component has all thirteen values empty. When this one matches it, nothing is
	// written, not even its other protocol IDs.
	if (*this == ClinicalTrialSubjectDataComponent())
		return;
	DicomParameterHelper::saveToDicom(item, params());
	// The committee's name belongs to its approval number: without one it may not be written (a pseudonymising
	// profile removes the number and keeps a dummy of the name).
	if (protocolEthicsCommitteeApprovalNumber.value().empty())
		item.findAndDeleteElement(DCM_ClinicalTrialProtocolEthicsCommitteeName);
	// Entry i goes to item i of the sequence; for two entries, items 0 and 1 are found or created.
	// An item that cannot be made is skipped, and the loop goes on with the next one.
	for (std::size_t i = 0; i < otherProtocolIDs.size(); ++i)
	{
		DcmItem* entryItem = nullptr;
		if (item.findOrCreateSequenceItem(OtherClinicalTrialProtocolIDs, entryItem, static_cast<signed long>(i))
				.bad() ||
			!entryItem)
			continue;
		otherProtocolIDs[i].saveToDicom(*entryItem);
	}
}

// The base class sets the thirteen values by name. A null pointer leaves the list as it was.
void ClinicalTrialSubjectDataComponent::configure(Properties const* properties)
{
	Configurable::configure(properties);
	if (!properties)
		return;
	otherProtocolIDs.clear();
	// The list is rebuilt from the sub-blocks: two "otherProtocolIDs" blocks give two entries, and
	// none gives an empty list.
	for (Properties const* block : properties->subPropertiesAll("otherProtocolIDs"))
	{
		OtherProtocolID entry;
		entry.configure(block);
		otherProtocolIDs.push_back(entry);
	}
}

void ClinicalTrialSubjectDataComponent::configuration(Properties* properties) const
{
	Configurable::configuration(properties);
	if (!properties)
		return;
	// One sub-block per entry, in list order, in the form configure reads back.
	for (OtherProtocolID const& entry : otherProtocolIDs)
		entry.configuration(properties->addSubProperties("otherProtocolIDs"));
}

} // namespace Vexaluma::Dicom
