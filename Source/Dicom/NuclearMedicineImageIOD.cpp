/*
 * Reads Nuclear Medicine images through the volumetric loader, adding warnings, and refuses to
 * save. loadFrames checks the Image Type before it calls the base loader and checks m_imagePlane's
 * detector sequence after that call returns.
 */
#include "Dicom/NuclearMedicineImageIOD.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <stdexcept>

namespace Vexaluma {

NuclearMedicineImageIOD::NuclearMedicineImageIOD(DcmDataset& dataset, std::string const& sopClassUid)
	: VolumetricImageIOD(dataset, sopClassUid)
	, m_imageType(*this, DCM_ImageType, Dicom::ElementBase::Optional, false)
{}

NuclearMedicineImageIOD::~NuclearMedicineImageIOD() = default;

std::vector<Dicom::FrameDescriptor> NuclearMedicineImageIOD::loadFrames()
{
	std::vector<std::string> const imageType = m_imageType.value(std::vector<std::string>());
	// Only the third value is checked, and with fewer than three values no warning is recorded.
	// Example: ORIGINAL\PRIMARY\GATED TOMO is reported.
	if (imageType.size() >= 3 && imageType[2] != "STATIC" && imageType[2] != "TOMO" && imageType[2] != "RECON TOMO")
		registerError(Dicom::Error::PartlySupportedImageType, Dicom::Error::MinorWarning,
			"Images of type '" + imageType[2] + "' are not fully supported yet. The order of frames might be wrong",
			Dicom::TagProxy(DCM_ImageType));

	// The warnings are only recorded, so the frames are loaded and returned either way.
	std::vector<Dicom::FrameDescriptor> frames = VolumetricImageIOD::loadFrames();

	if (m_imagePlane.m_detectorInformationSequence.empty())
		registerError(Dicom::Error::NonStandardData, Dicom::Error::MinorWarning,
			"Detector Information Sequence is missing, transformation might be wrong",
			Dicom::TagProxy(DCM_DetectorInformationSequence));
	return frames;
}

void NuclearMedicineImageIOD::save(SharedImageSet&, int, int)
{
	throw std::runtime_error("Not implemented");
}

void NuclearMedicineImageIOD::savePixelData(SharedImageSet&, int, int)
{
	throw std::runtime_error("Not implemented");
}

} // namespace Vexaluma
