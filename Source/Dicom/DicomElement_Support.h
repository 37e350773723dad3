#pragma once
// What the element's reads and writes share (DicomElement*.cpp only): tag texts for messages, and the
// reports of refused values and writes.
#include "Dicom/DicomElement.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/ofstd/ofcond.h>

#include <string>

namespace Vexaluma::Dicom::ElementSupport {

inline std::string tagText(DcmTagKey const& key)
{
	return key.toString().c_str();
}

inline std::string tagName(DcmTag const& tag)
{
	DcmTag copy(tag); // the toolkit looks the name up lazily, through a non-const call
	char const* name = copy.getTagName();
	return name ? name : "";
}

inline std::string vrName(DcmTag const& tag)
{
	return tag.getVRName();
}

[[noreturn]] inline void throwInvalidVR(DcmTag const& tag)
{
	throw value_error(tag, "Invalid VR " + vrName(tag));
}

inline void logFailedWrite(DcmTag const& tag, std::string const& reason)
{
	VEXALUMA_LOG(Log::Level::Error, "", "Failed to set value for {}: {}", tagText(tag), reason);
}

inline void checkPut(DcmTag const& tag, OFCondition const& condition)
{
	if (condition.bad())
		logFailedWrite(tag, condition.text());
}

inline void logInvalidVR(DcmTag const& tag)
{
	VEXALUMA_LOG(Log::Level::Error, "", "Invalid VR: {} ({})", vrName(tag), tagText(tag));
}

} // namespace Vexaluma::Dicom::ElementSupport
