#pragma once
// Attributes whose dictionary VR is a choice (US or SS, or US, SS or OW): put in the VR that a file holds.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <vector>

namespace Vexaluma::Test {

/// Replaces the attribute by one held as `vr` (EVR_US, EVR_SS or EVR_OW) with these values, each cut to 16 bits.
inline void putWords(DcmItem& item, DcmTagKey const& key, DcmEVR vr, std::vector<int> const& values)
{
	DcmElement* element = nullptr;
	if (vr == EVR_SS)
		element = new DcmSignedShort(DcmTag(key, EVR_SS));
	else if (vr == EVR_US)
		element = new DcmUnsignedShort(DcmTag(key, EVR_US));
	else
		element = new DcmOtherByteOtherWord(DcmTag(key, EVR_OW));
	std::vector<Uint16> words(values.size());
	for (std::size_t i = 0; i < values.size(); ++i)
		words[i] = Uint16(values[i] & 0xFFFF);
	if (vr == EVR_SS)
		for (std::size_t i = 0; i < values.size(); ++i)
			element->putSint16(Sint16(values[i]), unsigned(i));
	else
		element->putUint16Array(words.data(), unsigned(words.size()));
	item.insert(element, OFTrue);
}

} // namespace Vexaluma::Test
