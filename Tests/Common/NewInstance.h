#pragma once
// The identity every fixture object needs: its class, new instance, study and series UIDs, and its modality.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace Vexaluma::Test {

inline void putNewInstance(DcmItem& dataset, char const* sopClass, char const* modality)
{
	char uid[100];
	dataset.putAndInsertString(DCM_SOPClassUID, sopClass);
	dataset.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
	dataset.putAndInsertString(DCM_StudyInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_STUDY_UID_ROOT));
	dataset.putAndInsertString(DCM_SeriesInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_SERIES_UID_ROOT));
	dataset.putAndInsertString(DCM_Modality, modality);
}

} // namespace Vexaluma::Test
