#pragma once
// A small series whose middle slice comes twice, for the roads that load what a folder, a DICOMDIR or a server
// holds: the second copy is the same file again, the same values in another encoding, or other values. And real
// objects of every kind written again by every lossless encoder at hand.
#include "Common/SmallEnhancedMr.h"
#include "Common/TestData.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexaluma::Test {

struct SecondCopyKind
{
	char const* name;
	E_TransferSyntax syntax; // the copy's encoding (the series is in explicit little endian)
	bool otherValues; // one sample of the copy differs
};

inline std::vector<SecondCopyKind> const& secondCopyKinds()
{
	static std::vector<SecondCopyKind> const kinds{
		{"the same file again", EXS_LittleEndianExplicit, false},
		{"the same values in another encoding", EXS_LittleEndianImplicit, false},
		{"one sample changed", EXS_LittleEndianExplicit, true},
	};
	return kinds;
}

/// The SOP Instance UID of the slice that comes twice.
inline std::string repeatedInstanceUid()
{
	return "1.2.826.0.1.3680043.9.7793.61.1";
}

/// Slice `index` (0 to 2) of a CT series of grey 16-bit slices of 4 x 4, one millimetre apart; samples
/// 100 * index + position, one more at position 5 when `changed`.
inline void describeRepeatedSeriesSlice(DcmDataset& dataset, int index, bool changed)
{
	std::string const uid = "1.2.826.0.1.3680043.9.7793.61." + std::to_string(index);
	dataset.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
	dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.9.7793.62");
	dataset.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.9.7793.63");
	dataset.putAndInsertString(DCM_Modality, "CT");
	dataset.putAndInsertString(DCM_PatientID, "repeated");
	dataset.putAndInsertString(DCM_PatientName, "Repeated^Slice");
	dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(index + 1).c_str());
	dataset.putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
	dataset.putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(index)).c_str());
	dataset.putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
	dataset.putAndInsertString(DCM_PixelSpacing, "1\\1");
	dataset.putAndInsertString(DCM_SliceThickness, "1");
	dataset.putAndInsertString(DCM_RescaleIntercept, "0");
	dataset.putAndInsertString(DCM_RescaleSlope, "1");
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertUint16(DCM_Rows, 4);
	dataset.putAndInsertUint16(DCM_Columns, 4);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
	dataset.putAndInsertUint16(DCM_BitsStored, 16);
	dataset.putAndInsertUint16(DCM_HighBit, 15);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	std::vector<Uint16> samples(16);
	for (std::size_t i = 0; i < samples.size(); ++i)
		samples[i] = Uint16(100 * index + int(i) + (changed && i == 5 ? 1 : 0));
	dataset.putAndInsertUint16Array(DCM_PixelData, samples.data(), unsigned(samples.size()));
}

/// Writes the three slices and a second copy of the middle one of `kind` into `folder` as IMG0 to IMG3, in the
/// order a load meets them: the copy first or last. The names, in that order; empty when a file could not be
/// written.
inline std::vector<std::string> writeSeriesWithASecondCopy(
	std::string const& folder, SecondCopyKind const& kind, bool copyFirst)
{
	std::vector<std::string> names;
	auto const write = [&](int index, bool changed, E_TransferSyntax syntax) {
		DcmFileFormat file;
		describeRepeatedSeriesSlice(*file.getDataset(), index, changed);
		std::string const name = "IMG" + std::to_string(names.size());
		if (file.saveFile((folder + "/" + name).c_str(), syntax).bad())
			return false;
		names.push_back(name);
		return true;
	};
	bool written = true;
	if (copyFirst)
		written = write(1, kind.otherValues, kind.syntax);
	for (int index = 0; index < 3 && written; ++index)
		written = write(index, false, EXS_LittleEndianExplicit);
	if (!copyFirst && written)
		written = write(1, kind.otherValues, kind.syntax);
	return written ? names : std::vector<std::string>();
}

} // namespace Vexaluma::Test

namespace Vexaluma::Test {

/// A lossless encoder at hand: the toolkit's converters and encoders, and GDCM's. Each writes what it writes
/// about its encoding (the toolkit's JPEG encoder a Derivation Description, for one).
struct LosslessEncoder
{
	char const* name;
	char const* command; // given the input and the output file
};

inline std::vector<LosslessEncoder> const& losslessEncoders()
{
	static std::vector<LosslessEncoder> const encoders{
		// A compressed copy first: a load keeps the first copy and reads it after it was compared.
		{"JPEG lossless, first-order prediction (dcmcjpeg)", "dcmcjpeg +e1"},
		{"implicit little endian (dcmconv)", "dcmconv +ti"},
		{"big endian (dcmconv)", "dcmconv +tb"},
		{"deflated (dcmconv)", "dcmconv +td"},
		{"JPEG lossless, selection value 6 (dcmcjpeg)", "dcmcjpeg +el"},
		{"JPEG-LS lossless (dcmcjpls)", "dcmcjpls"},
		{"RLE (dcmcrle)", "dcmcrle"},
		{"JPEG 2000 lossless (gdcmconv)", "gdcmconv --j2k"},
		{"JPEG-LS lossless (gdcmconv)", "gdcmconv --jpegls"},
		{"JPEG lossless (gdcmconv)", "gdcmconv --jpeg"},
		{"RLE (gdcmconv)", "gdcmconv --rle"},
	};
	return encoders;
}

/// Writes `source` again by every lossless encoder into `folder` (GDCM's only `withGdcm`: GDCM 3.0 knows no
/// Label Map Segmentation), as `prefix`01.dcm and on; the paths, or the first encoder's failure as an exception.
inline std::vector<std::string> writeLosslessCopies(
	std::string const& source, std::string const& folder, std::string const& prefix, bool withGdcm = true)
{
	std::vector<std::string> paths;
	for (LosslessEncoder const& encoder : losslessEncoders())
	{
		if (!withGdcm && std::string(encoder.command).rfind("gdcm", 0) == 0)
			continue;
		char number[8];
		std::snprintf(number, sizeof(number), "%02zu", paths.size() + 1);
		std::string const path = folder + "/" + prefix + number + ".dcm";
		int status = -1;
		std::string const output =
			runCommand(std::string(encoder.command) + " " + shellQuote(source) + " " + shellQuote(path) + " 2>&1", &status);
		if (status != 0)
			throw std::runtime_error(std::string(encoder.name) + " failed: " + output);
		paths.push_back(path);
	}
	return paths;
}

} // namespace Vexaluma::Test
