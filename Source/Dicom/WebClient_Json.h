#pragma once
// The DICOM JSON model (the form in which DICOMweb searches answer) and toolkit items, both ways.
#include <nlohmann/json_fwd.hpp>

class DcmItem;

namespace Vexaluma::Dicom {

/// Converts one object of the DICOM JSON model into a new item, attribute by attribute: an attribute that
/// cannot be read is reported on the log channel "DicomWeb" and left out; nothing throws. Sequences, binary
/// values, "InlineBinary" and "BulkDataURI" are not read. The text in the answer is UTF-8, so the item says so
/// in its Specific Character Set whatever the answer declared.
DcmItem convertJsonToDcmItem(nlohmann::json const& json);

/// The item in the DICOM JSON model (sequences included, binary values as "InlineBinary"), as the toolkit
/// writes it; text is converted to UTF-8 first. A null value when the toolkit cannot write the item.
nlohmann::json convertDcmItemToJson(DcmItem const& item);

} // namespace Vexaluma::Dicom
