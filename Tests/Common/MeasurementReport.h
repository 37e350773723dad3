#pragma once
// A measurement report of the shape real ones have, made with the toolkit: a structured report whose content is a
// great many small items (each measurement a few codes and a value), the densest content real files hold.
#include "Common/NewInstance.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <fmt/format.h>

#include <cstddef>

namespace Vexaluma::Test {

namespace report_detail {

// A code sequence item.
inline void putCode(
	DcmItem& parent, DcmTagKey const& sequence, char const* value, char const* scheme, char const* meaning)
{
	DcmItem* code = nullptr;
	parent.findOrCreateSequenceItem(sequence, code, -2);
	code->putAndInsertString(DCM_CodeValue, value);
	code->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
	code->putAndInsertString(DCM_CodeMeaning, meaning);
}

// A content item of `parent`'s Content Sequence.
inline DcmItem& contentItem(DcmItem& parent, char const* relationship, char const* valueType, char const* value,
	char const* scheme, char const* meaning)
{
	DcmItem* item = nullptr;
	parent.findOrCreateSequenceItem(DCM_ContentSequence, item, -2);
	item->putAndInsertString(DCM_RelationshipType, relationship);
	item->putAndInsertString(DCM_ValueType, valueType);
	putCode(*item, DCM_ConceptNameCodeSequence, value, scheme, meaning);
	return *item;
}

} // namespace report_detail

// A measurement report of the shape real ones have: `groups` measurement groups of a tracking identifier and UID, a
// finding and its site, and four measurements, each group with values of its own.
inline DcmFileFormat measurementReport(std::size_t groups)
{
	using namespace report_detail;
	DcmFileFormat file;
	DcmDataset& d = *file.getDataset();
	char uid[100];
	putNewInstance(d, UID_ComprehensiveSRStorage, "SR");
	d.putAndInsertString(DCM_PatientName, "Report^Measurement");
	d.putAndInsertString(DCM_PatientID, "SR1500");
	d.putAndInsertString(DCM_ValueType, "CONTAINER");
	d.putAndInsertString(DCM_ContinuityOfContent, "SEPARATE");
	putCode(d, DCM_ConceptNameCodeSequence, "126000", "DCM", "Imaging Measurement Report");
	d.putAndInsertString(DCM_CompletionFlag, "COMPLETE");
	d.putAndInsertString(DCM_VerificationFlag, "UNVERIFIED");
	putCode(contentItem(d, "HAS CONCEPT MOD", "CODE", "121049", "DCM", "Language of Content Item and Descendants"),
		DCM_ConceptCodeSequence, "eng", "RFC5646", "English");
	contentItem(d, "HAS OBS CONTEXT", "PNAME", "121008", "DCM", "Person Observer Name")
		.putAndInsertString(DCM_PersonName, "Observer^A");
	DcmItem& measurements = contentItem(d, "CONTAINS", "CONTAINER", "126010", "DCM", "Imaging Measurements");
	measurements.putAndInsertString(DCM_ContinuityOfContent, "SEPARATE");
	for (std::size_t k = 0; k < groups; ++k)
	{
		DcmItem& group = contentItem(measurements, "CONTAINS", "CONTAINER", "125007", "DCM", "Measurement Group");
		group.putAndInsertString(DCM_ContinuityOfContent, "SEPARATE");
		contentItem(group, "HAS OBS CONTEXT", "TEXT", "112039", "DCM", "Tracking Identifier")
			.putAndInsertString(DCM_TextValue, fmt::format("Lesion {}", k).c_str());
		contentItem(group, "HAS OBS CONTEXT", "UIDREF", "112040", "DCM", "Tracking Unique Identifier")
			.putAndInsertString(DCM_UID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
		putCode(contentItem(group, "CONTAINS", "CODE", "121071", "DCM", "Finding"), DCM_ConceptCodeSequence, "52988006",
			"SCT", "Lesion");
		putCode(contentItem(group, "HAS CONCEPT MOD", "CODE", "363698007", "SCT", "Finding Site"),
			DCM_ConceptCodeSequence, "39607008", "SCT", "Lung");
		char const* const names[][2] = {
			{"410668003", "Length"}, {"103339001", "Long Axis"}, {"103340004", "Short Axis"}, {"118565006", "Volume"}};
		for (std::size_t m = 0; m < 4; ++m)
		{
			DcmItem& num = contentItem(group, "CONTAINS", "NUM", names[m][0], "SCT", names[m][1]);
			DcmItem* value = nullptr;
			num.findOrCreateSequenceItem(DCM_MeasuredValueSequence, value, -2);
			value->putAndInsertString(DCM_NumericValue, fmt::format("{}.{}", (k * 7 + m) % 97, k % 10).c_str());
			putCode(*value, DCM_MeasurementUnitsCodeSequence, m == 3 ? "mm3" : "mm", "UCUM",
				m == 3 ? "cubic millimeter" : "millimeter");
		}
	}
	return file;
}

} // namespace Vexaluma::Test
