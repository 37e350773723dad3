#pragma once
// Reading and writing Part 10 files with the toolkit alone, for expected values and fixtures.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// The dataset of a Part 10 file; throws when the file cannot be read.
inline std::shared_ptr<DcmDataset> loadDataset(std::string const& path)
{
	DcmFileFormat file;
	OFCondition const status = file.loadFile(path.c_str());
	if (status.bad())
		throw std::runtime_error("cannot read " + path + ": " + status.text());
	file.loadAllDataIntoMemory();
	return std::shared_ptr<DcmDataset>(file.getAndRemoveDataset());
}

/// Writes a dataset as a Part 10 file in its current transfer syntax.
inline void saveDataset(DcmDataset& dataset, std::string const& path)
{
	DcmFileFormat file(&dataset);
	OFCondition const status = file.saveFile(
		path.c_str(), dataset.getCurrentXfer() == EXS_Unknown ? EXS_LittleEndianExplicit : dataset.getCurrentXfer());
	if (status.bad())
		throw std::runtime_error("cannot write " + path + ": " + status.text());
}

/// The pixels of a CT slice of `sliceSide` x `sliceSide` 16-bit values (8 KB, which a read of the header leaves
/// in the file): pixel i holds first + i % 16.
constexpr int sliceSide = 64;
inline std::vector<Uint16> slicePixels(Uint16 first)
{
	std::vector<Uint16> pixels(sliceSide * sliceSide);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = Uint16(first + i % 16);
	return pixels;
}

/// Writes a CT slice with the pixels of slicePixels(first) and the given patient's name.
inline void saveCtSlice(std::string const& path, std::string const& patientName, Uint16 first)
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1125.8.1");
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1125.8.2");
	dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.8.3");
	dataset.putAndInsertString(DCM_Modality, "CT");
	dataset.putAndInsertString(DCM_PatientName, patientName.c_str());
	dataset.putAndInsertString(DCM_ImagePositionPatient, "0\\0\\0");
	dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	dataset.putAndInsertString(DCM_PixelSpacing, "1\\1");
	dataset.putAndInsertString(DCM_SliceThickness, "1");
	dataset.putAndInsertString(DCM_RescaleIntercept, "0");
	dataset.putAndInsertString(DCM_RescaleSlope, "1");
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_Rows, sliceSide);
	dataset.putAndInsertUint16(DCM_Columns, sliceSide);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
	dataset.putAndInsertUint16(DCM_BitsStored, 16);
	dataset.putAndInsertUint16(DCM_HighBit, 15);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	std::vector<Uint16> const pixels = slicePixels(first);
	dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
	saveDataset(dataset, path);
}

} // namespace Vexaluma::Test
