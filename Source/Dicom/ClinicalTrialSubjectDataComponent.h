#pragma once
// The Clinical Trial Subject module (group 0012) carried with an image set. Every value is a DICOM-bound
// parameter, so the same members serve the host's configuration and the load from and save to datasets.
#include "Dicom/DicomParameter.h"

#include <VexalumaFramework/Data/DataComponent.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <string>
#include <vector>

class DcmItem;

namespace Vexaluma::Dicom {

// Attributes of the module that the toolkit's data dictionary does not know; declared with their VR so that
// they are written with the right one.
extern DcmTag const OtherClinicalTrialProtocolIDs; ///< (0012,0023) SQ
extern DcmTag const IssuerOfProtocolID; ///< (0012,0022) LO
extern DcmTag const IssuerOfSiteID; ///< (0012,0032) LO
extern DcmTag const IssuerOfSubjectID; ///< (0012,0041) LO
extern DcmTag const IssuerOfSubjectReadingID; ///< (0012,0043) LO

/// Enters the attributes above into the toolkit's data dictionary (once; later calls change nothing), so that
/// implicit-VR datasets read them with their VR instead of as unknown bytes. Call before such datasets are
/// parsed.
void addClinicalTrialDictionaryEntries();

class ClinicalTrialSubjectDataComponent : public DataComponent<ClinicalTrialSubjectDataComponent>
{
public:
	/// One item of the Other Clinical Trial Protocol IDs Sequence (0012,0023).
	class OtherProtocolID : public Configurable
	{
	public:
		OtherProtocolID();
		OtherProtocolID(OtherProtocolID const& other);
		OtherProtocolID& operator=(OtherProtocolID const& other);
		~OtherProtocolID() override;

		void loadFromDicom(DcmItem& item);
		void saveToDicom(DcmItem& item) const;

		DicomParameter<std::string> protocolID;
		/// Its key is "issuerOfprotocolID", spelled so in stored configurations.
		DicomParameter<std::string> issuerOfProtocolID;
	};

	ClinicalTrialSubjectDataComponent();
	ClinicalTrialSubjectDataComponent(ClinicalTrialSubjectDataComponent const& other);
	ClinicalTrialSubjectDataComponent& operator=(ClinicalTrialSubjectDataComponent const& other);
	~ClinicalTrialSubjectDataComponent() override;

	/// The id, known without making a component (making one looks attributes up in the toolkit's dictionary).
	static constexpr char const* typeId = "Dicom::ClinicalTrialSubjectDataComponent";
	/// typeId
	std::string id() const override;

	/// The thirteen values (not the other protocol IDs), in declaration order.
	bool operator==(ClinicalTrialSubjectDataComponent const& other) const;
	bool operator!=(ClinicalTrialSubjectDataComponent const& other) const { return !(*this == other); }

	/// Every value from the item (an absent attribute empties its value), then the other protocol IDs.
	void loadFromDicom(DcmItem& item);
	/// Nothing when all thirteen values are empty; otherwise the values (see the write policies) and the
	/// other protocol IDs into items 0, 1, ... of (0012,0023).
	void saveToDicom(DcmItem& item) const;

	/// The values by name, and one sub-block "otherProtocolIDs" per list entry.
	void configure(Properties const* properties) override;
	void configuration(Properties* properties) const override;

	DicomParameter<std::string> sponsorName;
	DicomParameter<std::string> protocolID;
	DicomParameter<std::string> protocolName;
	DicomParameter<std::string> issuerOfProtocolID;
	DicomParameter<std::string> siteID;
	DicomParameter<std::string> siteName;
	DicomParameter<std::string> issuerOfSiteID;
	DicomParameter<std::string> subjectID;
	DicomParameter<std::string> issuerOfSubjectID;
	DicomParameter<std::string> subjectReadingID;
	DicomParameter<std::string> issuerOfSubjectReadingID;
	DicomParameter<std::string> protocolEthicsCommitteeName;
	DicomParameter<std::string> protocolEthicsCommitteeApprovalNumber;

	std::vector<OtherProtocolID> otherProtocolIDs;

private:
	std::vector<DicomParameter<std::string>*> values();
	std::vector<DicomParameter<std::string> const*> values() const;
};

} // namespace Vexaluma::Dicom
