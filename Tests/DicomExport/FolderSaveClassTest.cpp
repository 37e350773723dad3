// Which class a save into a folder writes each kind of image set as, and what it carries over: every kind is
// writable, reloads as the same set (size, spacing, origin, orientation and real values) and passes the
// reference validator with no error that its source did not have. Volumes keep their plane, images without
// one get none, and an MR image carries what its carried attributes make required.
#include "ExportSupport.h"

#include "Common/ScratchDir.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

namespace Vexaluma::Dicom::Test {
namespace {

using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

// Small sources made from the toolkit's CT and MR samples, each valid where its class can be (its argument: the
// folder of those samples, and the output folder).
std::string const fixtureScript = R"(
import copy, os, sys, numpy as np, pydicom
from pydicom.dataset import Dataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
files, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
ct = pydicom.dcmread(os.path.join(files, 'CT_small.dcm'))
mr = pydicom.dcmread(os.path.join(files, 'MR_small.dcm'))
def renewed(d, sop_class):
    d = copy.deepcopy(d)
    d.file_meta.MediaStorageSOPClassUID = d.SOPClassUID = sop_class
    d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID = generate_uid()
    d.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    return d
def without(d, *keywords):
    for k in keywords:
        if k in d:
            delattr(d, k)
    return d
ramp = np.arange(128 * 128, dtype=np.uint16).reshape(128, 128) % 4000
# PET slices: the CT's plane, four slices 5 mm apart, a slope per slice.
def pet(k, series):
    d = without(renewed(ct, '1.2.840.10008.5.1.4.1.1.128'), 'PatientPosition', 'KVP')
    d.Modality, d.SeriesInstanceUID, d.InstanceNumber = 'PT', series, k + 1
    d.ImagePositionPatient = [-158.0, -179.0, -75.0 + 5.0 * k]
    d.PixelRepresentation, d.BitsStored, d.HighBit = 0, 16, 15
    d.RescaleSlope, d.RescaleIntercept = '%g' % (0.5 + 0.25 * k), '0'
    d.PixelData = (ramp + 100 * k).astype(np.uint16).tobytes()
    d.Units, d.CountsSource, d.SeriesType, d.DecayCorrection = 'BQML', 'EMISSION', ['STATIC', 'IMAGE'], 'START'
    d.CorrectedImage, d.ImageIndex, d.FrameReferenceTime, d.DecayFactor = ['DECY', 'ATTN'], k + 1, 0, 1
    d.NumberOfSlices, d.CollimatorType, d.ActualFrameDuration = 4, None, None
    d.RadiopharmaceuticalInformationSequence, d.PatientOrientationCodeSequence = [], []
    d.PatientGantryRelationshipCodeSequence = []
    return d
series = generate_uid()
os.makedirs(os.path.join(out, 'pet-volume'), exist_ok=True)
for k in range(4):
    pet(k, series).save_as(os.path.join(out, 'pet-volume', '%d.dcm' % k), write_like_original=False)
pet(2, generate_uid()).save_as(os.path.join(out, 'pet-single.dcm'), write_like_original=False)
# Screens of a scanner: secondary captures with the scanner's modality and no plane.
for modality, unit in (('CT', 'HU'), ('MR', 'US')):
    d = without(renewed(ct, '1.2.840.10008.5.1.4.1.1.7'), 'ImagePositionPatient', 'ImageOrientationPatient',
        'PixelSpacing', 'SliceThickness', 'SliceLocation', 'FrameOfReferenceUID', 'PositionReferenceIndicator',
        'KVP', 'PatientPosition')
    d.Modality, d.ConversionType, d.PatientOrientation, d.RescaleType = modality, 'WSD', None, unit
    d.save_as(os.path.join(out, 'sc-%s.dcm' % modality.lower()), write_like_original=False)
    # Calibrated, yet still without a position.
    d.PixelSpacing = [0.5, 0.5]
    d.save_as(os.path.join(out, 'sc-%s-spacing.dcm' % modality.lower()), write_like_original=False)
# An inversion-recovery MR slice.
d = renewed(mr, mr.SOPClassUID)
d.ScanningSequence, d.InversionTime = ['SE', 'IR'], 800
d.save_as(os.path.join(out, 'mr-ir.dcm'), write_like_original=False)
# Radiographs without a plane, 12-bit: one for presentation with its imager spacing, and a CR with a non-linear
# Modality LUT.
def radiograph(sop_class, modality):
    d = without(renewed(ct, sop_class), 'ImagePositionPatient', 'ImageOrientationPatient', 'PixelSpacing',
        'SliceThickness', 'SliceLocation', 'FrameOfReferenceUID', 'PositionReferenceIndicator', 'KVP',
        'RescaleSlope', 'RescaleIntercept', 'PatientPosition', 'Laterality')
    d.Modality, d.PatientOrientation, d.ImagerPixelSpacing = modality, ['L', 'F'], [0.2, 0.2]
    d.PixelRepresentation, d.BitsStored, d.HighBit = 0, 12, 11
    d.PixelData = ramp.astype(np.uint16).tobytes()
    return d
d = radiograph('1.2.840.10008.5.1.4.1.1.1.1', 'DX')
d.ImageType, d.PresentationIntentType, d.BurnedInAnnotation = ['ORIGINAL', 'PRIMARY'], 'FOR PRESENTATION', 'NO'
d.PixelIntensityRelationship, d.PixelIntensityRelationshipSign, d.PresentationLUTShape = 'LIN', 1, 'IDENTITY'
d.RescaleSlope, d.RescaleIntercept, d.RescaleType = '1', '0', 'US'
d.DetectorType, d.ImageLaterality, d.WindowCenter, d.WindowWidth = 'DIRECT', 'U', 2000, 4000
d.AnatomicRegionSequence, d.AcquisitionContextSequence, d.LossyImageCompression = [], [], '00'
d.save_as(os.path.join(out, 'dx.dcm'), write_like_original=False)
d = radiograph('1.2.840.10008.5.1.4.1.1.1', 'CR')
d.ViewPosition, d.BodyPartExamined, d.Laterality = None, None, None
lut = Dataset()
lut.LUTDescriptor, lut.ModalityLUTType = [4096, 0, 16], 'US'
lut.LUTData = np.round(60000 * (np.arange(4096) / 4095.0) ** 2).astype('<u2').tobytes()
d.ModalityLUTSequence = [lut]
d.save_as(os.path.join(out, 'cr-lut.dcm'), write_like_original=False)
)";

class FolderSaveClass : public WriteFixture
{
protected:
	FolderSaveClass()
		: WriteFixture("folder-save-class")
	{}
};

std::string dumpValue(std::string const& file, char const* keyword)
{
	std::string const out = runCommand("dcmdump -q -Un +P " + std::string(keyword) + " " + shellQuote(file));
	if (out.find("(no value available)") != std::string::npos)
		return "(empty)";
	auto const open = out.find('[');
	auto const close = out.find(']', open);
	if (open != std::string::npos && close != std::string::npos)
		return out.substr(open + 1, close - open - 1);
	return out.empty() ? "(absent)" : out;
}

// Every error line of the files of a source (one file, or the files of a folder).
std::set<std::string> errorsOf(std::string const& source)
{
	std::vector<std::string> files{source};
	if (std::filesystem::is_directory(source))
	{
		files.clear();
		for (auto const& name : fileNames(source))
			files.push_back(source + "/" + name);
	}
	std::set<std::string> errors;
	for (std::string const& file : files)
		for (std::string const& error : dciodvfyErrors(file))
			errors.insert(error);
	return errors;
}

// The two sets hold the same images: size, channels, spacing and its kind, matrix, and real values (within the
// step of the coarser of the two stored scales).
void expectSameSet(SharedImageSet const& back, SharedImageSet const& source)
{
	ASSERT_EQ(back.size(), source.size());
	for (int i = 0; i < source.size(); ++i)
	{
		SCOPED_TRACE("image " + std::to_string(i));
		ImageDescriptor const& a = source.get(i)->descriptor();
		ImageDescriptor const& b = back.get(i)->descriptor();
		ASSERT_EQ(std::vector<int>({b.width, b.height, b.slices, b.channels}),
			std::vector<int>({a.width, a.height, a.slices, a.channels}));
		EXPECT_EQ(b.isMetric, a.isMetric);
		EXPECT_TRUE(b.spacing.isApprox(a.spacing, 1e-5)) << b.spacing.transpose() << " / " << a.spacing.transpose();
		EXPECT_TRUE(back.matrix(i).isApprox(source.matrix(i), 1e-5)) << back.matrix(i) << "\n\n" << source.matrix(i);
		MemImage const* was = source.get(i)->mem();
		MemImage const* is = back.get(i)->mem();
		ASSERT_TRUE(was && is);
		double const step = std::max(1.0 / std::abs(a.scale), 1.0 / std::abs(b.scale));
		std::size_t wrong = 0;
		for (std::size_t k = 0; k < a.numElements(); ++k)
			if (std::abs(b.storageToReal(is->valueDouble(k)) - a.storageToReal(was->valueDouble(k))) > step)
				++wrong;
		EXPECT_EQ(wrong, 0u) << "samples whose real value changed";
	}
}

TEST_F(FolderSaveClass, EveryKindReloadsAsItWasAndValidatesAsItsSource)
{
	std::string const fixtures = m_dir.file("sources");
	int exitCode = -1;
	std::string const made =
		Vexaluma::Test::runPython(fixtureScript, {Vexaluma::Test::dataPath("pydicom/test_files"), fixtures}, &exitCode);
	ASSERT_EQ(exitCode, 0) << made;

	struct Case
	{
		char const* name;
		std::string source;
		bool folder; ///< the source is a folder
		char const* sopClass; ///< of every written file
		bool plane; ///< the written files carry Image Position (Patient)
	};
	char const* const sc = "1.2.840.10008.5.1.4.1.1.7";
	char const* const cr = "1.2.840.10008.5.1.4.1.1.1";
	std::vector<Case> const cases = {
		// A PET series: secondary captures with their plane, which load again as the volume.
		{"pet-volume", fixtures + "/pet-volume", true, sc, true},
		{"pet-single", fixtures + "/pet-single.dcm", false, sc, true},
		// Screens without a plane stay secondary captures without one, whatever modality they show.
		{"sc-ct", fixtures + "/sc-ct.dcm", false, sc, false},
		{"sc-mr", fixtures + "/sc-mr.dcm", false, sc, false},
		{"sc-ct-spacing", fixtures + "/sc-ct-spacing.dcm", false, sc, false},
		{"sc-mr-spacing", fixtures + "/sc-mr-spacing.dcm", false, sc, false},
		{"mr-inversion-recovery", fixtures + "/mr-ir.dcm", false, "1.2.840.10008.5.1.4.1.1.4", true},
		{"colour-sc", Vexaluma::Test::pydicomFile("SC_rgb_small_odd.dcm"), false, sc, false},
		{"colour-sc-rle", Vexaluma::Test::pydicomFile("SC_rgb_rle.dcm"), false, sc, false},
		{"dx", fixtures + "/dx.dcm", false, cr, false},
		{"cr-modality-lut", fixtures + "/cr-lut.dcm", false, cr, false},
		{"ct-slice", Vexaluma::Test::pydicomFile("CT_small.dcm"), false, "1.2.840.10008.5.1.4.1.1.2", true},
		{"mr-slice", Vexaluma::Test::pydicomFile("MR_small.dcm"), false, "1.2.840.10008.5.1.4.1.1.4", true},
		{"ct-series", ct5nFolder(), true, "1.2.840.10008.5.1.4.1.1.2", true},
	};
	// One row at a time: a row that cannot go on ends only itself.
	auto const check = [&](Case const& c) {
		std::vector<SharedImageSet*> const source = read(c.source, c.folder);
		ASSERT_EQ(source.size(), 1u);
		std::vector<std::string> const files = write(source.front(), c.name, true);
		ASSERT_FALSE(files.empty());
		std::set<std::string> const before = errorsOf(c.source);
		for (std::string const& file : files)
		{
			EXPECT_EQ(dumpValue(file, "SOPClassUID"), c.sopClass) << file;
			EXPECT_EQ(dumpValue(file, "ImagePositionPatient") != "(absent)", c.plane) << file;
			for (std::string const& error : dciodvfyErrors(file))
				EXPECT_TRUE(before.count(error)) << file << ": " << error;
		}
		std::string const written = files.size() == 1 ? files.front() : m_dir.file(c.name);
		std::vector<SharedImageSet*> const back = read(written, files.size() > 1);
		ASSERT_EQ(back.size(), 1u);
		expectSameSet(*back.front(), *source.front());
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		check(c);
	}
}

// Inversion Time goes with an inversion-recovery sequence: the source's value where it has one, empty where it
// has none, and never on an MR image of another sequence (where it may not be present).
TEST_F(FolderSaveClass, InversionTimeFollowsTheScanningSequence)
{
	std::string const script = R"(
import sys, pydicom
d = pydicom.dcmread(sys.argv[1])
d.ScanningSequence = sys.argv[3].split('/')
if sys.argv[4] == '-':
    d.pop('InversionTime', None)
else:
    d.InversionTime = sys.argv[4]
d.save_as(sys.argv[2])
)";
	struct Case
	{
		char const* name;
		char const* scanning; ///< values joined by '/'
		char const* inversion; ///< in the source; "-": none
		char const* written; ///< what the written image holds
	};
	std::vector<Case> const cases = {
		{"ir-with-time", "IR", "650", "650"},
		{"se-ir-without-time", "SE/IR", "-", "(empty)"},
		{"se-with-stray-time", "SE", "300", "(absent)"},
		{"gr-without-time", "GR", "-", "(absent)"},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::string const source = m_dir.file(std::string(c.name) + ".dcm");
		int exitCode = -1;
		std::string const made = Vexaluma::Test::runPython(
			script, {Vexaluma::Test::pydicomFile("MR_small.dcm"), source, c.scanning, c.inversion}, &exitCode);
		ASSERT_EQ(exitCode, 0) << made;
		std::vector<SharedImageSet*> const loaded = read(source);
		ASSERT_EQ(loaded.size(), 1u);
		std::vector<std::string> const files = write(loaded.front(), std::string(c.name) + "-out", true);
		ASSERT_EQ(files.size(), 1u);
		EXPECT_EQ(dumpValue(files.front(), "InversionTime"), c.written);
		for (std::string const& error : dciodvfyErrors(files.front()))
			EXPECT_EQ(error.find("InversionTime"), std::string::npos) << error;
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
