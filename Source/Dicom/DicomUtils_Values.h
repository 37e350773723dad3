#pragma once
// The values of a text element read once. The toolkit finds the n-th value of a text by reading its text from the
// start (and counts the values again for each): a loop over the values, or its own reader of all of them, costs
// time quadratic in their number.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/ofstd/ofstring.h>

#include <string>
#include <vector>

class DcmElement;
class DcmItem;
class OFCondition;

namespace Vexaluma::Dicom::Utils {

/// Every value of `element`, separated by backslashes, each as the toolkit's getOFString gives it with
/// normalisation (the spaces that its VR pads with removed): what getOFStringArray gives, in time linear in the
/// text. Elements that are not text give what the toolkit gives.
OFCondition valuesText(DcmElement& element, OFString& text);

/// valuesText of the element `tag` of `item` (searched in sequences when asked): findAndGetOFStringArray read once.
OFCondition findAndGetValuesText(DcmItem& item, DcmTagKey const& tag, OFString& text, bool searchIntoSub = false);

/// Each value of `element` (as valuesText gives them); none when it has none or cannot be read.
std::vector<std::string> valuesOf(DcmElement& element);
/// Each value of the element `tag` of `item`; none when it is absent.
std::vector<std::string> findAndGetValues(DcmItem& item, DcmTagKey const& tag);

} // namespace Vexaluma::Dicom::Utils
