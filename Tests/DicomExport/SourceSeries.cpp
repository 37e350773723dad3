/*
 * Builds DICOM source series for the export tests by handing embedded Python scripts to runPython,
 * one argument list per series built from SeriesSource or RescaledSeriesSource entries. Each
 * script writes the DICOM files and a float64 file of the real values the stored samples stand
 * for, which tests compare against what they load. The write functions return an empty string when
 * the script exits with 0, and otherwise its output or a fixed message. dciodvfyErrorsOf runs the
 * validator on several files at once and sorts the error lines back to their files by an index
 * prefix.
 */
#include "SourceSeries.h"

#include "Common/TestData.h"

#include "Dicom/DicomElement.h"

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

namespace Vexaluma::Dicom::Test {

namespace {

// Arguments, one for each series: FOLDER,KIND,BITS_ALLOCATED,BITS_STORED,SIGNED,SLOPE,INTERCEPT,SLICES,LUT
std::string const seriesScript = R"(
import pydicom, numpy as np, sys, os
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
from pydicom.sequence import Sequence
classes = {'CT': '1.2.840.10008.5.1.4.1.1.2', 'MR': '1.2.840.10008.5.1.4.1.1.4', 'SC': '1.2.840.10008.5.1.4.1.1.7',
    'CR': '1.2.840.10008.5.1.4.1.1.1'}
for spec in sys.argv[1:]:
    folder, kind, allocated, stored, signed, slope, intercept, slices, lut = spec.split(',')
    allocated, stored, signed, slices, lut = int(allocated), int(stored), signed == '1', int(slices), lut == '1'
    entries = np.round(4000 * np.sqrt(np.arange(1 << stored) / ((1 << stored) - 1))).astype(int)
    os.makedirs(folder)
    lo, hi = (-(1 << (stored - 1)), (1 << (stored - 1)) - 1) if signed else (0, (1 << stored) - 1)
    noise = np.random.default_rng(stored)
    study, series, frame = generate_uid(), generate_uid(), generate_uid()
    y, x = np.mgrid[0:32, 0:32]
    real = []
    for z in range(slices):
        smooth = lo + (hi - lo) * (0.5 + 0.6 * np.sin(x / 8.0 + z) * np.cos(y / 10.0))
        v = np.clip(np.round(smooth + noise.normal(0, (hi - lo) / 500, smooth.shape)), lo, hi)
        d = Dataset()
        d.file_meta = FileMetaDataset()
        d.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
        d.SOPClassUID = d.file_meta.MediaStorageSOPClassUID = classes[kind]
        d.SOPInstanceUID = d.file_meta.MediaStorageSOPInstanceUID = generate_uid()
        d.Modality = 'OT' if kind == 'SC' else kind
        d.PatientName, d.PatientID = 'Phantom', 'P1'
        d.StudyInstanceUID, d.SeriesInstanceUID, d.FrameOfReferenceUID = study, series, frame
        d.SeriesNumber, d.InstanceNumber = 1, z + 1
        d.ImagePositionPatient, d.ImageOrientationPatient = [0, 0, 2.5 * z], [1, 0, 0, 0, 1, 0]
        d.PixelSpacing, d.SliceThickness = [0.7, 0.7], 2.5
        if kind == 'MR':
            d.ScanningSequence, d.SequenceVariant = 'SE', 'NONE'
        d.Rows = d.Columns = 32
        d.SamplesPerPixel, d.PhotometricInterpretation = 1, 'MONOCHROME2'
        d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = allocated, stored, stored - 1, int(signed)
        if lut:
            item = Dataset()
            item.add_new(0x00283002, 'US', [len(entries) & 0xffff, 0, 16])
            item.ModalityLUTType = 'US'
            item.add_new(0x00283006, 'US', entries.tolist())
            d.ModalityLUTSequence = Sequence([item])
        elif float(slope) != 1 or float(intercept) != 0 or kind == 'CT':
            d.RescaleSlope, d.RescaleIntercept = slope, intercept
        d.PixelData = v.astype(('<i%d' if signed else '<u%d') % (allocated // 8)).tobytes()
        d.is_little_endian, d.is_implicit_VR = True, False
        d.save_as(os.path.join(folder, 'S%02d.dcm' % z), write_like_original=False)
        real.append(entries[v.astype(int)].astype(float) if lut else v * float(slope) + float(intercept))
    np.stack(real).astype('<f8').tofile(folder + '.f64')
)";

// Arguments, nine for each series: target reference form modality signed lowest highest slopes intercepts
std::string const rescaledSeriesScript = R"(
import pydicom, numpy as np, sys, os
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import generate_uid, ExplicitVRLittleEndian
def series(out, reference, form, modality, signed, lowest, highest, slopes, intercepts):
  signed, lowest, highest = signed == '1', float(lowest), float(highest)
  slopes = [float(v) for v in slopes.split(',')]
  intercepts = [float(v) for v in intercepts.split(',')]
  n, rows, cols = len(slopes), 24, 20
  rng = np.random.default_rng(7)
  os.makedirs(out, exist_ok=True)
  z, y, x = np.mgrid[0:n, 0:rows, 0:cols]
  smooth = np.exp(-(((x - 10) / 7.0) ** 2 + ((y - 12) / 8.0) ** 2)) * (0.6 + 0.4 * z / max(n - 1, 1))
  real = lowest + (highest - lowest) * np.clip(smooth + rng.normal(0, 0.02, smooth.shape), 0, 1)
  real[0, 0, 0], real[-1, 0, 1] = lowest, highest
  limit = (-32768, 32767) if signed else (0, 65535)
  stored = np.stack([np.clip(np.round((real[k] - intercepts[k]) / slopes[k]), *limit) for k in range(n)])
  stored = stored.astype(np.int16 if signed else np.uint16)
  np.stack([stored[k] * slopes[k] + intercepts[k] for k in range(n)]).astype('<f8').tofile(reference)
  single = {'PT': '1.2.840.10008.5.1.4.1.1.128', 'CT': '1.2.840.10008.5.1.4.1.1.2', 'MR': '1.2.840.10008.5.1.4.1.1.4'}
  enhanced = {'PT': '1.2.840.10008.5.1.4.1.1.130', 'CT': '1.2.840.10008.5.1.4.1.1.2.1', 'MR': '1.2.840.10008.5.1.4.1.1.4.1'}
  study, seriesUid, frame = generate_uid(), generate_uid(), generate_uid()
  def dataset(sop):
      meta = FileMetaDataset()
      meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = sop, generate_uid()
      meta.TransferSyntaxUID = ExplicitVRLittleEndian
      d = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
      d.SOPClassUID, d.SOPInstanceUID = sop, meta.MediaStorageSOPInstanceUID
      d.StudyInstanceUID, d.SeriesInstanceUID, d.FrameOfReferenceUID = study, seriesUid, frame
      d.Modality, d.PatientName, d.PatientID = modality, 'Float^Phantom', 'F1'
      d.Rows, d.Columns, d.SamplesPerPixel, d.PhotometricInterpretation = rows, cols, 1, 'MONOCHROME2'
      d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = 16, 16, 15, int(signed)
      if modality == 'PT':
          d.Units = 'BQML'
      return d
  def decimal(v):
      return ('%.10g' % v)[:16]
  if form == 'folder':
      for k in range(n):
          d = dataset(single[modality])
          d.InstanceNumber = k + 1
          d.ImagePositionPatient, d.ImageOrientationPatient = [0, 0, 3.0 * k], [1, 0, 0, 0, 1, 0]
          d.PixelSpacing, d.SliceThickness = [2, 2], 3
          d.RescaleSlope, d.RescaleIntercept = decimal(slopes[k]), decimal(intercepts[k])
          d.PixelData = stored[k].tobytes()
          d.save_as(os.path.join(out, 's%02d.dcm' % k), write_like_original=False)
  else:
      d = dataset(enhanced[modality])
      d.InstanceNumber, d.NumberOfFrames = 1, n
      shared = Dataset()
      measures, orientation = Dataset(), Dataset()
      measures.PixelSpacing, measures.SliceThickness = [2, 2], 3
      orientation.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
      shared.PixelMeasuresSequence, shared.PlaneOrientationSequence = Sequence([measures]), Sequence([orientation])
      d.SharedFunctionalGroupsSequence = Sequence([shared])
      frames = []
      for k in range(n):
          f, position, transformation = Dataset(), Dataset(), Dataset()
          position.ImagePositionPatient = [0, 0, 3.0 * k]
          transformation.RescaleSlope, transformation.RescaleIntercept = decimal(slopes[k]), decimal(intercepts[k])
          transformation.RescaleType = 'US'
          f.PlanePositionSequence, f.PixelValueTransformationSequence = Sequence([position]), Sequence([transformation])
          frames.append(f)
      d.PerFrameFunctionalGroupsSequence = Sequence(frames)
      d.PixelData = stored.tobytes()
      d.save_as(os.path.join(out, 'enhanced.dcm'), write_like_original=False)
for k in range(1, len(sys.argv), 9):
    series(*sys.argv[k:k + 9])
)";

} // namespace

// The table is built once on first call and lives for the whole program, so references from
// lossySeriesSource stay valid. No entry sets the ninth field, so none uses a lookup table. The
// script clips stored values to the signed or unsigned range of Bits Stored. For example,
// "ct-12-half" stores -2048..2047, which gives reals from -2048 x 0.5 - 1024 = -2048 up to -0.5.
std::vector<SeriesSource> const& lossySeriesSources()
{
	static std::vector<SeriesSource> const sources = {
		{"mr-8-in-words", "MR", 16, 8, false, 1, 0, 3},
		{"mr-10", "MR", 16, 10, false, 1, 0, 3},
		{"mr-11", "MR", 16, 11, false, 1, 0, 3},
		{"ct-10", "CT", 16, 10, false, 1, -512, 3},
		{"sc-10", "SC", 16, 10, false, 1, 0, 3},
		{"mr-12-signed", "MR", 16, 12, true, 2, -100, 3},
		{"ct-12-half", "CT", 16, 12, true, 0.5, -1024, 3},
		{"mr-14-fine", "MR", 16, 14, false, 0.0001, 0, 3},
		{"sc-14-signed", "SC", 16, 14, true, 2, 10, 3},
		{"ct-16-signed", "CT", 16, 16, true, 1, 0, 3},
		{"mr-16-fine", "MR", 16, 16, false, 0.0001, 0.5, 3},
		{"sc-8", "SC", 8, 8, false, 1, 0, 3},
		{"sc-8-offset", "SC", 8, 8, false, 1, -128, 3},
		{"sc-8-signed", "SC", 8, 8, true, 1, 0, 3},
		{"mr-10-single", "MR", 16, 10, false, 1, 0, 1},
		{"ct-12-signed-single", "CT", 16, 12, true, 2, -1000, 1},
	};
	return sources;
}

// Linear search by exact name. An unknown name throws std::invalid_argument rather than returning
// a default.
SeriesSource const& lossySeriesSource(std::string const& name)
{
	for (SeriesSource const& source : lossySeriesSources())
		if (name == source.name)
			return source;
	throw std::invalid_argument("no series source " + name);
}

// Each source becomes one comma-separated spec, so neither `dir` nor a name may contain a comma,
// or the script's nine-field unpack fails. The script makes the folder with os.makedirs without
// exist_ok, so writing into an existing series folder fails. Noise is seeded with Bits Stored, so
// equal sources give equal pixels on every run. Rescale attributes are written only when slope is
// not 1, intercept is not 0, or the kind is CT. So "mr-10" gets none, while "ct-16-signed" with 1
// and 0 does.
std::string writeSeriesSources(std::string const& dir, std::vector<SeriesSource> const& sources)
{
	std::vector<std::string> specs;
	// The script writes slope and intercept into the files as the very text given here, and also
	// parses that text for the .f64 reference, so the files and the reference agree through the
	// same string. With a lookup table, the script writes 2^BitsStored entries of round(4000 x
	// sqrt(i / (2^BitsStored - 1))), and the count is masked to 16 bits, so 16 bits stored gives a
	// count of 0.
	for (SeriesSource const& source : sources)
		specs.push_back(fmt::format("{}/{},{},{},{},{},{},{},{},{}", dir, source.name, source.kind,
			source.bitsAllocated, source.bitsStored, source.isSigned ? 1 : 0, toDecimalString(source.slope, 16),
			toDecimalString(source.intercept, 16), source.slices, source.lookupTable ? 1 : 0));
	int exitCode = -1;
	// exitCode starts at -1, so any outcome that leaves it unset counts as a failure.
	std::string const said = Vexaluma::Test::runPython(seriesScript, specs, &exitCode);
	return exitCode == 0 ? std::string() : said.empty() ? std::string("the series writer failed") : said;
}

// Each series takes nine arguments in a fixed order, and the script steps through them nine at a
// time. The number of comma-separated slopes sets the slice count, and intercepts is read per
// slice by the same index. The script stores round((real - intercept) / slope), clipped to 16
// bits, and writes stored x slope + intercept as the reference. The reference therefore holds what
// the samples stand for, not the unquantized values. Any form other than "folder" gives one
// enhanced file.
std::string writeRescaledSeries(std::string const& dir, std::vector<RescaledSeriesSource> const& sources)
{
	std::vector<std::string> args;
	// lowest and highest pass through std::to_string, which prints fixed six decimals, so 0.25
	// goes as "0.250000" and values below 0.000001 become 0.
	for (RescaledSeriesSource const& source : sources)
		args.insert(args.end(),
			{dir + "/" + source.name, dir + "/" + source.name + ".f64", source.form, source.modality,
				source.isSigned ? "1" : "0", std::to_string(source.lowest), std::to_string(source.highest),
				source.slopes, source.intercepts});
	int exitCode = -1;
	std::string const said = Vexaluma::Test::runPython(rescaledSeriesScript, args, &exitCode);
	return exitCode == 0 ? std::string() : said.empty() ? std::string("the series writer failed") : said;
}

// dciodvfy's lines that start with "Error", for each of the files, which are checked side by side.
std::vector<std::vector<std::string>> dciodvfyErrorsOf(std::vector<std::string> const& files)
{
	// Each file gets a background subshell whose error lines are prefixed with the file's index.
	// For two files: "(dciodvfy 'a' ... | sed 's/^/0 /') & (dciodvfy 'b' ... | sed 's/^/1 /') &
	// wait". The lines of different files may interleave, but each file's own lines keep their
	// order.
	std::string command;
	for (std::size_t i = 0; i < files.size(); ++i)
		command += fmt::format(
			"(dciodvfy {} 2>&1 | grep '^Error' | sed 's/^/{} /') & ", Vexaluma::Test::shellQuote(files[i]), i);
	// The trailing wait makes the command return only once every validator has finished. With no
	// files the command is just "wait" and the result is empty.
	std::istringstream lines(Vexaluma::Test::runCommand(command + "wait"));
	std::vector<std::vector<std::string>> errors(files.size());
	for (std::string line; std::getline(lines, line);)
	{
		std::size_t const space = line.find(' ');
		// For the line "1 Error - Missing ...", the index is 1 and errors[1] receives "Error -
		// Missing ...".
		std::size_t const index = std::stoul(line.substr(0, space));
		if (index < files.size())
			errors[index].push_back(line.substr(space + 1));
	}
	return errors;
}

} // namespace Vexaluma::Dicom::Test
