/*
 * Writes a DICOM Segmentation by saving a SegDescription as a JSON spec in the scratch folder,
 * running an embedded pydicom script on it, and returning the path of the written .dcm. The script
 * builds the file meta, the Segment Sequence, the shared and per-frame functional groups and the
 * pixel data. Pixels are bit-packed for BINARY, one byte each for FRACTIONAL and 8-bit label maps,
 * little-endian words for 16 bits, or one RLE fragment per frame. A nonzero exit of the script
 * throws with its output. Each call writes name.json and name.dcm, so reusing a name overwrites
 * both files.
 */
#pragma once
// Segmentations written by pydicom from a description, for the tests of every road that loads them (files,
// folders, a PACS): nothing of this library takes part in writing them.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// A Segmentation written by pydicom from a description: any frame positions (as written, so their decimals
/// count), segments and pixels. BINARY frames are packed to bits, FRACTIONAL ones are bytes, a LABELMAP (Label Map
/// Segmentation Storage) holds Segment Numbers of 8 or 16 bits, one frame per plane, plain or RLE-compressed.
struct SegDescription
{
	// Frames are written in vector order, and frame i gets DimensionIndexValues i + 1.
	struct Frame
	{
		int segment = 1; ///< not written for a LABELMAP
		// Written verbatim as the third value of Image Position (Patient); x and y are the same
		// for every frame.
		std::string z;
		// The script replaces an empty vector with rows * columns zeros before concatenating all
		// frames into one array.
		std::vector<int> pixels; ///< rows * columns, row-major; empty: every pixel 0
	};
	// "BINARY" gives 1 bit, "FRACTIONAL" 8 bits with PROBABILITY and a maximum of 255, "LABELMAP"
	// gives `bits` and the Label Map SOP class.
	std::string type = "BINARY";
	int bits = 8; ///< LABELMAP only
	int rows = 3;
	int columns = 4;
	// The script splits this on the backslash into the two Pixel Spacing values.
	std::string pixelSpacing = "0.6\\0.8";
	std::string spacingBetweenSlices; ///< none when empty
	// Like the spacing between slices, this is left out of Pixel Measures when empty.
	std::string sliceThickness = "3";
	std::string x = "-10";
	std::string y = "20";
	// Segment items are numbered 1 to segments, or 0 to segments when background is set.
	int segments = 2;
	bool background = false; ///< a LABELMAP also describes the background, as Segment Number 0
	// The script checks this before the type, so it decides the pixel encoding on its own and
	// casts every frame to 8 bits.
	bool rle = false; ///< a LABELMAP of 8 bits in RLE Lossless, each frame a fragment
	std::vector<Frame> frames;
};

inline std::string writeSegWithPydicom(ScratchDir const& dir, std::string const& name, SegDescription const& seg)
{
	// Reads the spec from argv[1] and saves to argv[2]. In rle_frame the header is sixteen 32-bit
	// words declaring one segment at offset 64. Equal bytes go in replicate runs coded 257 - n, so
	// five zeros become 252, 0 and a run of 300 splits into 128, 128 and 44. A single byte is a
	// literal with header 0. Fragments and Pixel Data are padded to even length.
	static char const* const script = R"(
import sys, json, struct
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, RLELossless, generate_uid
from pydicom.pixel_data_handlers.numpy_handler import pack_bits
spec = json.loads(open(sys.argv[1]).read())
kind = spec['type']
sop = '1.2.840.10008.5.1.4.1.1.66.7' if kind == 'LABELMAP' else '1.2.840.10008.5.1.4.1.1.66.4'
uid = generate_uid()
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = sop
meta.MediaStorageSOPInstanceUID = uid
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset()
ds.file_meta = meta
ds.is_little_endian = True
ds.is_implicit_VR = False
ds.SOPClassUID = sop
ds.SOPInstanceUID = uid
ds.StudyInstanceUID = generate_uid()
ds.SeriesInstanceUID = generate_uid()
ds.FrameOfReferenceUID = generate_uid()
ds.Modality = 'SEG'
ds.PatientName = 'Sparse^Segmentation'
ds.PatientID = 'SPARSE1'
ds.SeriesNumber = 1
ds.InstanceNumber = 1
ds.ContentLabel = 'SPARSE'
ds.SegmentationType = kind
if kind == 'FRACTIONAL':
    ds.SegmentationFractionalType = 'PROBABILITY'
    ds.MaximumFractionalValue = 255
bits = 1 if kind == 'BINARY' else (8 if kind == 'FRACTIONAL' else spec['bits'])
ds.Rows = spec['rows']
ds.Columns = spec['columns']
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = 'MONOCHROME2'
ds.PixelRepresentation = 0
ds.BitsAllocated = bits
ds.BitsStored = bits
ds.HighBit = bits - 1
ds.LossyImageCompression = '00'
segments = []
for n in range(0 if spec['background'] else 1, spec['segments'] + 1):
    item = Dataset()
    item.SegmentNumber = n
    item.SegmentLabel = 'Segment %d' % n if n else 'Background'
    item.SegmentAlgorithmType = 'MANUAL'
    for keyword, code, meaning in (('SegmentedPropertyCategoryCodeSequence', '91723000', 'Anatomical structure'),
                                   ('SegmentedPropertyTypeCodeSequence', '10200004', 'Liver')):
        c = Dataset()
        c.CodeValue = code
        c.CodingSchemeDesignator = 'SCT'
        c.CodeMeaning = meaning
        setattr(item, keyword, Sequence([c]))
    segments.append(item)
ds.SegmentSequence = Sequence(segments)
measures = Dataset()
measures.PixelSpacing = spec['pixelSpacing'].split('\\')
if spec['sliceThickness']:
    measures.SliceThickness = spec['sliceThickness']
if spec['spacingBetweenSlices']:
    measures.SpacingBetweenSlices = spec['spacingBetweenSlices']
orientation = Dataset()
orientation.ImageOrientationPatient = ['1', '0', '0', '0', '1', '0']
shared = Dataset()
shared.PixelMeasuresSequence = Sequence([measures])
shared.PlaneOrientationSequence = Sequence([orientation])
ds.SharedFunctionalGroupsSequence = Sequence([shared])
groups = []
for i, f in enumerate(spec['frames']):
    g = Dataset()
    position = Dataset()
    position.ImagePositionPatient = [spec['x'], spec['y'], f['z']]
    g.PlanePositionSequence = Sequence([position])
    content = Dataset()
    content.DimensionIndexValues = [i + 1]
    g.FrameContentSequence = Sequence([content])
    if kind != 'LABELMAP':
        ident = Dataset()
        ident.ReferencedSegmentNumber = f['segment']
        g.SegmentIdentificationSequence = Sequence([ident])
    groups.append(g)
ds.PerFrameFunctionalGroupsSequence = Sequence(groups)
ds.NumberOfFrames = len(spec['frames'])
plane = spec['rows'] * spec['columns']
pixels = np.concatenate([np.array(f['pixels'], dtype=np.uint16) if f['pixels'] else np.zeros(plane, np.uint16)
                         for f in spec['frames']])


def rle_frame(values):
    # One segment of runs: equal bytes in replicate runs of up to 128, a byte alone as a literal run.
    out = bytearray(struct.pack('<16L', 1, 64, *([0] * 14)))
    edges = np.flatnonzero(np.diff(values)) + 1
    starts = np.concatenate(([0], edges))
    ends = np.concatenate((edges, [len(values)]))
    for start, end in zip(starts.tolist(), ends.tolist()):
        value = int(values[start])
        length = end - start
        while length > 0:
            n = min(length, 128)
            out += bytes((0, value)) if n == 1 else bytes((257 - n, value))
            length -= n
    if len(out) % 2:
        out += b'\x00'
    return bytes(out)


if spec['rle']:
    frames = pixels.astype(np.uint8).reshape(len(spec['frames']), plane)
    ds.file_meta.TransferSyntaxUID = RLELossless
    ds.PixelData = encapsulate([rle_frame(frame) for frame in frames])
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = True
elif kind == 'BINARY':
    ds.PixelData = pack_bits(pixels.astype(np.uint8))
elif bits == 16:
    ds.PixelData = pixels.astype('<u2').tobytes()
    ds['PixelData'].VR = 'OW'
else:
    ds.PixelData = pixels.astype(np.uint8).tobytes()
    ds['PixelData'].VR = 'OB'
if len(ds.PixelData) % 2:
    ds.PixelData += b'\x00'
ds.save_as(sys.argv[2], write_like_original=False)
)";
	// The keys must match what the script reads from spec; a missing key makes the script fail.
	nlohmann::json spec;
	spec["type"] = seg.type;
	spec["bits"] = seg.bits;
	spec["rows"] = seg.rows;
	spec["columns"] = seg.columns;
	spec["pixelSpacing"] = seg.pixelSpacing;
	spec["spacingBetweenSlices"] = seg.spacingBetweenSlices;
	spec["sliceThickness"] = seg.sliceThickness;
	spec["x"] = seg.x;
	spec["y"] = seg.y;
	spec["segments"] = seg.segments;
	spec["background"] = seg.background;
	spec["rle"] = seg.rle;
	spec["frames"] = nlohmann::json::array();
	for (auto const& frame : seg.frames)
		spec["frames"].push_back({{"segment", frame.segment}, {"z", frame.z}, {"pixels", frame.pixels}});
	std::string const specPath = dir.file(name + ".json");
	{
		// The inner scope closes the stream so the spec is flushed before Python opens it.
		std::ofstream out(specPath);
		out << spec.dump();
	}
	std::string const path = dir.file(name + ".dcm");
	int code = -1;
	// The spec path and output path become sys.argv[1] and sys.argv[2] in that order.
	std::string const output = runPython(script, {specPath, path}, &code);
	if (code != 0)
		throw std::runtime_error("pydicom could not write " + name + ": " + output);
	return path;
}

} // namespace Vexaluma::Test
