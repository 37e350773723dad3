// The attributes that the multi-frame secondary capture classes require beyond the enhanced modules.
#include "Dicom/DicomIOD_SecondaryCapture.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomUtils.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include <string>

namespace Vexaluma::Dicom {

namespace {

// The frames are images of this system's own data: nothing was burnt into them.
constexpr char const* noBurnedInAnnotation = "NO";

void putUnlessPresent(DcmDataset& dataset, DcmTagKey const& tag, std::string const& value)
{
	if (!dataset.tagExists(tag))
		dataset.putAndInsertString(tag, value.c_str());
}

} // namespace

bool isMultiFrameSecondaryCapture(std::string const& sopClassUid)
{
	return sopClassUid == UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage ||
		sopClassUid == UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage ||
		sopClassUid == UID_MultiframeTrueColorSecondaryCaptureImageStorage;
}

void EnhancedMultiFrameImageIOD::saveSecondaryCapture(ImageDescriptor const& descriptor, int frames)
{
	if (!isMultiFrameSecondaryCapture(m_sopClassUid))
		return;
	DcmDataset& dataset = m_dataset;
	putUnlessPresent(dataset, DCM_ConversionType, SecondaryCapture::workstationConversion);
	putUnlessPresent(dataset, DCM_BurnedInAnnotation, noBurnedInAnnotation);
	putUnlessPresent(dataset, DCM_ImageType,
		std::string(SecondaryCapture::derivedImage) + "\\" + SecondaryCapture::secondaryImage);
	OFString date;
	OFString time;
	DcmDate::getCurrentDate(date);
	DcmTime::getCurrentTime(time);
	putUnlessPresent(dataset, DCM_ContentDate, date.c_str());
	putUnlessPresent(dataset, DCM_ContentTime, time.c_str());

	// The frames carry plane positions, which need a frame of reference: the set's, else one of their own.
	if (!m_commonModule.m_frameOfReferenceUid.isValid())
		m_commonModule.m_frameOfReferenceUid.setValue(Utils::generateUID(Utils::instanceUidRoot));
	saveEmptyUnlessPresent({DCM_PositionReferenceIndicator, DCM_PatientOrientation, DCM_Manufacturer});

	// Each frame is labelled by its number, and the frames advance by that label.
	if (frames > 1)
	{
		std::string labels;
		for (int i = 1; i <= frames; ++i)
			labels += (i > 1 ? "\\" : "") + std::to_string(i);
		putUnlessPresent(dataset, DCM_FrameLabelVector, labels);
		if (!dataset.tagExists(DCM_FrameIncrementPointer))
			dataset.putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameLabelVector);
	}

	// Grayscale frames state their rescale and presentation at the top level as well; the byte class admits
	// only the identity rescale, so a byte set with another one is left for the validator to name.
	if (descriptor.channels == 1 && descriptor.scale != 0.0)
	{
		if (!dataset.tagExists(DCM_RescaleIntercept))
			Element<double>(dataset, DcmTag(DCM_RescaleIntercept), ElementBase::Optional, false)
				.setValue(-descriptor.shift);
		if (!dataset.tagExists(DCM_RescaleSlope))
			Element<double>(dataset, DcmTag(DCM_RescaleSlope), ElementBase::Optional, false)
				.setValue(1.0 / descriptor.scale);
		putUnlessPresent(dataset, DCM_RescaleType, SecondaryCapture::unspecifiedUnits);
		putUnlessPresent(dataset, DCM_PresentationLUTShape, SecondaryCapture::identityPresentation);
	}
}

} // namespace Vexaluma::Dicom
