#pragma once
// Nuclear Medicine images: volumetric loading with warnings for image types whose frame order is not known
// and for missing detector geometry. Cannot write.
#include "Dicom/DicomIOD.h"

#include <string>
#include <vector>

namespace Vexaluma {

class NuclearMedicineImageIOD : public Dicom::VolumetricImageIOD
{
public:
	NuclearMedicineImageIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~NuclearMedicineImageIOD() override;

	/// The volumetric frames; records a warning for image types other than STATIC, TOMO and RECON TOMO and
	/// one when the Detector Information Sequence has no item.
	std::vector<Dicom::FrameDescriptor> loadFrames() override;
	/// Both throw std::runtime_error("Not implemented").
	void save(SharedImageSet& set, int image, int slice) override;
	void savePixelData(SharedImageSet& set, int image, int slice) override;

	Dicom::Element<std::vector<std::string>> m_imageType;
};

} // namespace Vexaluma
