#include "Dicom/DicomCodecs.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>

#include <dcmjp2k/djdecode.h>
#include <dcmjp2k/djencode.h>

#include <atomic>
#include <mutex>

namespace Vexaluma::Dicom {

namespace {
std::once_flag s_registerOnce;
std::atomic<bool> s_registered{false};
} // namespace

void registerCodecs()
{
	// The toolkit's registrations are idempotent on their own but not thread-safe: one call does them all.
	std::call_once(s_registerOnce, [] {
		DcmRLEDecoderRegistration::registerCodecs();
		DJDecoderRegistration::registerCodecs();
		// The lossy JPEG encoder maps the range that the stored bits can hold (not the range of the samples
		// found) onto its precision, so that samples that fit it pass unchanged; the export prepares them so.
		DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue,
			OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, /* usePixelValues */ OFFalse);
		DJLSDecoderRegistration::registerCodecs();
		DJLSEncoderRegistration::registerCodecs();
		// Decoders: default UIDs, planar configuration as in the dataset, colour model of the codestream,
		// offset table honoured. Encoders: 64x64 code blocks, default progression, colour transform for colour
		// images, offset table written, default UIDs, SOP class kept.
		DJ2KDecoderRegistration::registerCodecs(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
		DJ2KEncoderRegistration::registerCodecs(
			64, 64, EJ2KPO_default, EJ2KMCT_colorImages, true, EJ2KUC_default, false);
		s_registered = true;
	});
}

bool codecsAreRegistered()
{
	return s_registered.load();
}

void restoreNativeColorModel(DcmDataset& dataset)
{
	if (!DcmXfer(dataset.getCurrentXfer()).isNotEncapsulated())
		return;
	OFString model;
	if (dataset.findAndGetOFString(DCM_PhotometricInterpretation, model).good() &&
		(model == "YBR_RCT" || model == "YBR_ICT"))
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB");
}

} // namespace Vexaluma::Dicom
