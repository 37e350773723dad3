#include "Dicom/DicomExtension.h"

namespace Vexaluma::Dicom {

Extension::~Extension() = default;

bool Extension::showInWriterUI() const
{
	return true;
}

} // namespace Vexaluma::Dicom
