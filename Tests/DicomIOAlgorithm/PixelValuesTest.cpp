// What a load delivers on the file, the folder and the DICOMDIR road: the values the file's lookup tables give, whichever VR
// holds their descriptors, and no image at all, with a record, where a frame cannot be converted.
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace Vexaluma;
using Vexaluma::Test::ScratchDir;

namespace {

// Fixture that gives each test its own scratch folder, named "pixelvalues" below the scratch root,
// and points the global settings storage into it for the duration of the test.
class DicomPixelValues : public ::testing::Test
{
protected:
	// Loads may read or write global settings, so the storage file is moved into the scratch
	// folder before anything runs.
	void SetUp() override { GlobalSettings::setStorageFile(m_dir.file("settings.json")); }
	// An empty path unsets the storage file again, so settings no longer point into a scratch
	// folder that is about to be removed.
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"pixelvalues"};
};

// Each case is one file in a folder of its own. Stored values of the grey images: -2048, -2047, ..., in
// steps of 273 (16 pixels); palette indices 0, 17, ..., 255.
constexpr char const* makeCases = R"PY(
import os, sys, numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid

root = sys.argv[1]

def base(name, sop='1.2.840.10008.5.1.4.1.1.7', implicit=False):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian if implicit else ExplicitVRLittleEndian
    ds.file_meta.MediaStorageSOPClassUID = sop
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID, ds.SOPInstanceUID = sop, ds.file_meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.PatientName, ds.PatientID, ds.Modality, ds.ConversionType = name, name, 'OT', 'WSD'
    ds.InstanceNumber = 1
    ds.Rows, ds.Columns, ds.SamplesPerPixel = 4, 4, 1
    return ds

def save(ds, name):
    os.makedirs(os.path.join(root, name))
    ds.save_as(os.path.join(root, name, 'image.dcm'), write_like_original=False)

def signed12(name, vr, descriptor, entries, implicit=False):
    ds = base(name, implicit=implicit)
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.PixelData = (np.arange(16, dtype='<i2') * 273 - 2048).tobytes()
    item = Dataset()
    item.LUTDescriptor = descriptor
    item['LUTDescriptor'].VR = vr
    item.LUTData = [16 * k for k in range(entries)]
    item['LUTData'].VR = 'US'
    item.ModalityLUTType = 'US'
    ds.ModalityLUTSequence = [item]
    save(ds, name)

signed12('lut-us', 'US', [4096, 63488, 16], 4096)
signed12('lut-ss', 'SS', [4096, -2048, 16], 4096)
signed12('lut-ss-implicit', 'SS', [4096, -2048, 16], 4096, implicit=True)
signed12('lut-short', 'SS', [4096, -2048, 16], 4000)

# Modality LUT items that hold only part of a table, or none of it.
def lut_item(name, descriptor=None, data=None):
    ds = base(name)
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.PixelData = (np.arange(16, dtype='<i2') * 273 - 2048).tobytes()
    item = Dataset()
    if descriptor is not None:
        item.LUTDescriptor = descriptor
        item['LUTDescriptor'].VR = 'US'
    if data is not None:
        item.LUTData = data
        item['LUTData'].VR = 'US'
    item.ModalityLUTType = 'US'
    ds.ModalityLUTSequence = [item]
    save(ds, name)

lut_item('lut-empty-item', [], [])
lut_item('lut-empty-descriptor', [])
lut_item('lut-item-without-table')
lut_item('lut-descriptor-without-data', [4096, 63488, 16])
lut_item('lut-data-without-descriptor', None, [16 * k for k in range(4096)])

def palette(name, vr, descriptor, tables, segmented=False):
    ds = base(name)
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.PhotometricInterpretation = 'PALETTE COLOR'
    for colour in ('Red', 'Green', 'Blue'):
        keyword = colour + 'PaletteColorLookupTableDescriptor'
        setattr(ds, keyword, descriptor)
        ds[keyword].VR = vr
        keyword = ('Segmented' if segmented else '') + colour + 'PaletteColorLookupTableData'
        setattr(ds, keyword, np.array(tables, dtype='<u2').tobytes())
        ds[keyword].VR = 'OW'
    ds.PixelData = (np.arange(16, dtype='<u2') * 17).tobytes()
    save(ds, name)

ramp = [257 * i for i in range(256)]
palette('palette-us', 'US', [256, 0, 16], ramp)
palette('palette-ss', 'SS', [256, 0, 16], ramp)
palette('palette-segmented', 'US', [256, 0, 16], [0, 1, 0, 1, 255, 65535], segmented=True)
palette('palette-short', 'US', [256, 0, 16], ramp[:200])
palette('palette-segments-short', 'US', [256, 0, 16], [0, 1, 0, 1, 200, 65535], segmented=True)
palette('palette-segments-beyond', 'US', [256, 0, 16], [0, 1, 0, 1, 255, 65535, 0, 2, 7, 7], segmented=True)
palette('palette-segments-copied-beyond', 'US', [256, 0, 16], [0, 1, 0, 1, 255, 65535, 2, 1, 0, 0],
        segmented=True)
palette('palette-segments-empty-tail', 'US', [256, 0, 16], [0, 1, 0, 1, 255, 65535, 0, 0], segmented=True)

ds = base('ybr422-planar')
ds.SamplesPerPixel, ds.PlanarConfiguration = 3, 1
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
ds.PhotometricInterpretation = 'YBR_FULL_422'
ds.PixelData = bytes(range(32))
ds['PixelData'].VR = 'OB'
save(ds, 'ybr422-planar')

ds = base('float', sop='1.2.840.10008.5.1.4.1.1.30')
ds.BitsAllocated, ds.PhotometricInterpretation = 32, 'MONOCHROME2'
ds.FloatPixelData = np.linspace(-1, 1, 16, dtype='<f4').tobytes()
save(ds, 'float')
print('ok')
)PY";

// The outcome of one load, reduced to plain values that the cases can compare: status, the real
// pixel values and the texts of the caught errors.
struct Loaded
{
	// Stays -1 until load() copies algorithm.status(); the checks only distinguish 0 from
	// non-zero.
	int status = -1;
	std::vector<double> values; ///< real values of the first image, empty when none was delivered
	std::vector<std::string> records;
	// Matches substrings, so a case can name just the distinctive part of a longer message that
	// also holds paths or counts.
	bool hasRecord(std::string const& text) const
	{
		for (auto const& record : records)
			if (record.find(text) != std::string::npos)
				return true;
		return false;
	}
	// Lists every record, one per line, as the failure message of a check, so a failing road shows
	// everything the algorithm reported.
	std::string describe() const
	{
		std::ostringstream out;
		for (auto const& record : records)
			out << record << "\n";
		return out.str();
	}
};

// Runs one read of the location on the given algorithm and gathers status, error messages and, if
// an image came out, the values of the first frame of the first image set, in element order.
Loaded load(DicomIoAlgorithm& algorithm, std::string const& location)
{
	algorithm.setLocation(location);
	algorithm.compute();
	Loaded loaded;
	loaded.status = algorithm.status();
	for (auto const& e : algorithm.caughtErrors())
		loaded.records.push_back(e.message);
	// The owning list keeps the images alive while their values are read below.
	OwningDataList const output = algorithm.takeOutput();
	std::vector<SharedImageSet*> const sets = output.dataListView().getImages();
	// Either no image set or a set without a memory image counts as no image delivered, and values
	// stays empty.
	if (sets.empty() || !sets[0]->mem(0))
		return loaded;
	MemImage const& image = *sets[0]->mem(0);
	for (std::size_t i = 0; i < image.numElements(); ++i)
		loaded.values.push_back(image.descriptor().storageToReal(image.valueDouble(i)));
	return loaded;
}

// Writes every case file with the Python script, then reads each one through a single file, a
// folder and, except for the implicit VR case, a DICOMDIR. Each road must give the same result.
TEST_F(DicomPixelValues, LookupTablesOfEitherVrApplyAndFramesThatCannotBeConvertedAreNeverDelivered)
{
	int rc = -1;
	// The scratch folder becomes sys.argv[1] of the script. A non-zero exit stops the test and
	// prints the script's output.
	std::string const out = Vexaluma::Test::runPython(makeCases, {m_dir.path()}, &rc);
	ASSERT_EQ(rc, 0) << out;

	// The LUT's first mapped value is -2048 and entry k holds 16 * k, so stored value v maps to 16
	// * (v + 2048). For example, i = 1 gives v = -1775, entry 273 and value 4368. The US and SS
	// descriptor cases expect this same list.
	std::vector<double> lutValues;
	for (int i = 0; i < 16; ++i)
		lutValues.push_back(16.0 * (i * 273 - 2048 + 2048));
	// Values expected when the Modality LUT item is ignored: the stored values, unmapped.
	std::vector<double> storedValues;
	for (int i = 0; i < 16; ++i)
		storedValues.push_back(i * 273 - 2048);
	// Pixel i holds palette index 17 * i, and every table is the ramp 257 * index. So each pixel
	// gives three equal channel values; for example, i = 2 gives index 34 and 8738 on red, green
	// and blue.
	std::vector<double> rgb;
	for (int i = 0; i < 16; ++i)
		rgb.insert(rgb.end(), 3, 257.0 * 17 * i);

	// One case file: its folder name, the values it must give, and the record text that must
	// appear.
	struct Case
	{
		char const* name;
		std::vector<double> values; ///< empty: refused
		char const* record; ///< the record that says why a load was refused, or what a load ignored
	};
	// Shared by the three items that carry neither descriptor nor data; each of them still loads
	// its stored values.
	char const* const noTable = "The Modality LUT Sequence item holds no LUT Descriptor and no LUT Data: it is ignored";
	Case const cases[] = {
		{"lut-us", lutValues, nullptr},
		{"lut-ss", lutValues, nullptr},
		{"lut-ss-implicit", lutValues, nullptr},
		{"lut-short", {}, "its LUT Data holds 4000 entries where the descriptor gives 4096"},
		// An item without any table maps nothing: the stored values load, and the record says the item was
		// ignored. Half a table cannot be applied.
		{"lut-empty-item", storedValues, noTable},
		{"lut-empty-descriptor", storedValues, noTable},
		{"lut-item-without-table", storedValues, noTable},
		{"lut-descriptor-without-data", {}, "its LUT Data is empty or cannot be read"},
		{"lut-data-without-descriptor", {}, "the LUT Descriptor holds 0 values where 3 are needed"},
		{"palette-us", rgb, nullptr},
		{"palette-ss", rgb, nullptr},
		{"palette-segmented", rgb, nullptr},
		{"palette-short", {}, "Palettes have wrong number of entries"},
		{"palette-segments-short", {}, "The palette cannot be used"},
		{"palette-segments-beyond", {}, "the segments give more than the descriptor's 256 entries"},
		{"palette-segments-copied-beyond", {}, "the segments give more than the descriptor's 256 entries"},
		{"palette-segments-empty-tail", rgb, nullptr},
		{"ybr422-planar", {}, "Planar configuration is 1 despite YBR_FULL_422"},
		{"float", {}, "Float Pixel Data is not supported"},
	};
	for (Case const& c : cases)
	{
		// The script wrote each case as image.dcm in a folder named after the case.
		std::string const folder = m_dir.path() + "/" + c.name;
		DicomIOAlgorithmFile file(nullptr, IoAlgorithm::Read);
		DicomIOAlgorithmFolder folderRoad(nullptr, IoAlgorithm::Read);
		// The file road and the folder road always run; the DICOMDIR road is appended below when
		// it applies.
		std::vector<std::pair<std::string, Loaded>> roads = {
			{"file", load(file, folder + "/image.dcm")}, {"folder", load(folderRoad, folder)}};
		// The toolkit makes DICOMDIRs of explicit VR files only.
		if (std::string(c.name) != "lut-ss-implicit")
		{
			// The DICOMDIR folder sits beside the case folder, not inside it, so the folder road
			// still sees a single file. The copy is named IMAGE so that dcmmkdir can list it as a
			// file ID.
			std::string const dicomdir = folder + "-dicomdir";
			std::filesystem::create_directory(dicomdir);
			std::filesystem::copy_file(folder + "/image.dcm", dicomdir + "/IMAGE");
			int made = -1;
			std::string const output = Vexaluma::Test::runCommand(
				"cd " + Vexaluma::Test::shellQuote(dicomdir) + " && dcmmkdir -q +I +r IMAGE 2>&1", &made);
			// A failed dcmmkdir ends the whole test, because later cases would rely on the same
			// tool.
			ASSERT_EQ(made, 0) << output;
			DicomIOAlgorithmFile directory(nullptr, IoAlgorithm::Read);
			roads.emplace_back("DICOMDIR", load(directory, dicomdir + "/DICOMDIR"));
		}
		for (auto const& [road, loaded] : roads)
		{
			// Labels every failure below with the case and the road, since all roads share the
			// same expectations.
			SCOPED_TRACE(std::string(c.name) + " on the " + road + " road");
			// A case with expected values must load with status 0, give exactly those values and,
			// where a record is named, also report it; for example, the ignored LUT items.
			if (!c.values.empty())
			{
				EXPECT_EQ(loaded.status, 0) << loaded.describe();
				EXPECT_EQ(loaded.values, c.values) << loaded.describe();
				if (c.record)
				{
					EXPECT_TRUE(loaded.hasRecord(c.record)) << loaded.describe();
				}
				// Skips the refusal checks, which apply only to cases with an empty value list.
				continue;
			}
			// A refused case must fail, deliver no image and give the record that explains why.
			EXPECT_NE(loaded.status, 0) << loaded.describe();
			EXPECT_TRUE(loaded.values.empty()) << "an image was delivered";
			EXPECT_TRUE(loaded.hasRecord(c.record)) << loaded.describe();
			// Every refused case except the float one must also report that frame 1 could not be
			// read.
			if (std::string(c.name) != "float")
			{
				EXPECT_TRUE(loaded.hasRecord("frame 1 could not be read")) << loaded.describe();
			}
		}
	}
}

} // namespace
