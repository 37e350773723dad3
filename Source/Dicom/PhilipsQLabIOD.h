#pragma once
// One vendor's private 3D ultrasound storage class: a series of volumes in one multi-frame Pixel Data,
// Number of Frames counting the volumes and a private attribute the slices of each volume. Cannot write.
#include "Dicom/DicomIOD.h"

#include <string>
#include <vector>

namespace Vexaluma {

class PhilipsQLabIOD : public Dicom::IOD
{
public:
	PhilipsQLabIOD(DcmDataset& dataset, std::string const& sopClassUid);
	~PhilipsQLabIOD() override;

	/// The slices of every volume, volume by volume, placed along z by the slice distance. Only complete
	/// volumes that the Pixel Data holds are described.
	std::vector<Dicom::FrameDescriptor> loadFrames() override;
	/// Consecutive runs of slices-per-volume frames; a shorter last run is dropped.
	Dicom::FrameGroups sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> const& frames) const override;
	bool loadFrameData(Dicom::FrameDescriptor const& frame, MemImage& image, int slice) override;
	/// Stamps image t with t times Frame Time (in seconds).
	void loadFrameProperties(Dicom::FrameDescriptor const& frame, SharedImageSet& set) override;
	/// Both throw std::runtime_error("Not implemented").
	void save(SharedImageSet& set, int image, int slice) override;
	void savePixelData(SharedImageSet& set, int image, int slice) override;

	Dicom::Element<int> m_slicesPerVolume;
	Dicom::Element<int> m_numberOfVolumes;
	Dicom::Element<int> m_physicalUnitsXDirection;
	Dicom::Element<int> m_physicalUnitsYDirection;
	Dicom::Element<int> m_physicalUnitsZDirection;
	Dicom::Element<double> m_physicalDeltaX;
	Dicom::Element<double> m_physicalDeltaY;
	Dicom::Element<double> m_physicalDeltaZ;
	Dicom::Element<double> m_frameTime;

private:
	/// Slices per volume, 1 when missing or unreadable.
	int slicesPerVolume() const;
};

} // namespace Vexaluma
