#pragma once
// A small real Enhanced MR, cut from nibabel's philips_mprage by pydicom, for tests that need one in many copies
// or in other classes.
#include "Common/TestData.h"

#include <stdexcept>
#include <string>

namespace Vexaluma::Test {

/// A small Enhanced MR of three 32 x 32 frames cut from nibabel's philips_mprage by pydicom, with every attribute
/// of the original (its private sequences too), written to `path`.
inline void writeSmallEnhancedMr(std::string const& path)
{
	static char const* const script = R"(
import sys
import pydicom
from pydicom.sequence import Sequence
ds = pydicom.dcmread(sys.argv[1])
frames = ds.pixel_array[:3, 100:132, 100:132].copy()
ds.PerFrameFunctionalGroupsSequence = Sequence(list(ds.PerFrameFunctionalGroupsSequence)[:3])
ds.NumberOfFrames = 3
ds.Rows, ds.Columns = 32, 32
ds.PixelData = frames.tobytes()
ds.save_as(sys.argv[2], write_like_original=False)
print('ok')
)";
	int status = -1;
	std::string const output = runPython(script, {nibabelFile("philips_mprage.dcm"), path}, &status);
	if (status != 0 || output != "ok\n")
		throw std::runtime_error("pydicom could not write the Enhanced MR: " + output);
}

/// `source`, an Enhanced MR, again as an Enhanced MR Color Image by pydicom: its samples as RGB bytes (red the
/// grey value scaled to a byte, green its inverse, blue its half), without the grey value transformations.
inline void writeEnhancedMrColor(std::string const& source, std::string const& path)
{
	static char const* const script = R"(
import sys
import numpy as np
import pydicom
ds = pydicom.dcmread(sys.argv[1])
grey = ds.pixel_array.astype(np.float64)
scaled = (grey * 255.0 / max(grey.max(), 1)).astype(np.uint8)
ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, 'RGB', 0
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
for item in [ds.SharedFunctionalGroupsSequence[0]] + list(ds.PerFrameFunctionalGroupsSequence):
    for keyword in ('PixelValueTransformationSequence', 'FrameVOILUTSequence', 'RealWorldValueMappingSequence'):
        if keyword in item:
            delattr(item, keyword)
for keyword in ('WindowCenter', 'WindowWidth', 'RescaleIntercept', 'RescaleSlope'):
    if keyword in ds:
        delattr(ds, keyword)
ds.PixelData = np.stack([scaled, 255 - scaled, scaled // 2], axis=-1).tobytes()
ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.4.3'
ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
ds.save_as(sys.argv[2], write_like_original=False)
print('ok')
)";
	int status = -1;
	std::string const output = runPython(script, {source, path}, &status);
	if (status != 0 || output != "ok\n")
		throw std::runtime_error("pydicom could not write the Enhanced MR Color Image: " + output);
}

} // namespace Vexaluma::Test
