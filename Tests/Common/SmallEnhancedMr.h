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

} // namespace Vexaluma::Test
