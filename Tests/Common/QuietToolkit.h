#pragma once
// The toolkit warns of each element it reads out of order or empty: crafted inputs of many thousand such elements
// would print more lines than their reads cost. Quiet below errors while it lives.
#include "Dicom/DicomUtils.h"

namespace Vexaluma::Test {

struct QuietToolkit
{
	QuietToolkit() { Dicom::Utils::setDcmLogLevel(Log::Level::Error); }
	~QuietToolkit() { Dicom::Utils::setDcmLogLevel(Log::Level::Warning); }
	QuietToolkit(QuietToolkit const&) = delete;
	QuietToolkit& operator=(QuietToolkit const&) = delete;
};

} // namespace Vexaluma::Test
