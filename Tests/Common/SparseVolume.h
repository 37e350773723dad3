#pragma once
// A sparse volume in one object, as a label map or a mask is: 320 frames of 512 x 512 samples of 16 bits (160 MiB),
// zero but for a small labelled block in sixteen of them. Deflated, its bytes shrink a thousandfold.
#include "Common/NewInstance.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace Vexaluma::Test {

struct SparseVolume
{
	static constexpr std::size_t rows = 512;
	static constexpr std::size_t columns = 512;
	static constexpr std::size_t frames = 320;
	static constexpr std::size_t samples = rows * columns * frames;

	/// Writes the volume to `path` in `syntax`; false where the toolkit could not.
	static bool write(std::string const& path, E_TransferSyntax syntax)
	{
		DcmFileFormat file;
		DcmDataset& dataset = *file.getDataset();
		putNewInstance(dataset, UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage, "OT");
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
		dataset.putAndInsertUint16(DCM_Rows, Uint16(rows));
		dataset.putAndInsertUint16(DCM_Columns, Uint16(columns));
		dataset.putAndInsertUint16(DCM_BitsAllocated, 16);
		dataset.putAndInsertUint16(DCM_BitsStored, 16);
		dataset.putAndInsertUint16(DCM_HighBit, 15);
		dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
		auto* pixelData = new DcmPixelData(DCM_PixelData);
		if (dataset.insert(pixelData).bad())
		{
			delete pixelData;
			return false;
		}
		Uint16* values = nullptr;
		if (pixelData->createUint16Array(Uint32(samples), values).bad())
			return false;
		std::fill(values, values + samples, Uint16(0));
		for (std::size_t frame = frames / 2 - 8; frame < frames / 2 + 8; ++frame)
			for (std::size_t y = 200; y < 232; ++y)
				for (std::size_t x = 200; x < 232; ++x)
					values[(frame * rows + y) * columns + x] = Uint16(1 + frame % 3);
		return file.saveFile(path.c_str(), syntax).good();
	}
};

} // namespace Vexaluma::Test
