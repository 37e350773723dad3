// What a save through the host writes of what was loaded: every loaded series into a folder (a file takes one,
// so several are a usage error), each with its pixels, and the slices of one series numbered distinctly in slice
// order, also when they were loaded as single images.
#include "Common/HostRun.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

using Json = nlohmann::json;
using Vexaluma::Test::HostRun;
using Vexaluma::Test::shellQuote;

HostRun runHost(std::string const& arguments, std::string const& settingsFile)
{
	return Vexaluma::Test::runHost(VEXALUMA_HOST_EXECUTABLE, VEXALUMA_PLUGIN_LIBRARY, arguments, settingsFile);
}

// Writes series of single-frame files into one folder; arguments, four for each series: modality, slices, the
// slope of slice k as a Python expression in k, and the tilt of the gantry in degrees (the slices then step
// along the table, off their normal). Values are a smooth ramp with noise.
std::string const seriesScript = R"(
import os, sys, math, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
classes = {'CT': '1.2.840.10008.5.1.4.1.1.2', 'MR': '1.2.840.10008.5.1.4.1.1.4', 'PT': '1.2.840.10008.5.1.4.1.1.128'}
rng = np.random.default_rng(3)
study = generate_uid()
for s in range(2, len(sys.argv), 4):
    modality, slices, slope, tilt = sys.argv[s], int(sys.argv[s + 1]), sys.argv[s + 2], math.radians(float(sys.argv[s + 3]))
    series, frame = generate_uid(), generate_uid()
    y, x = np.mgrid[0:16, 0:16]
    for k in range(slices):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID = classes[modality], generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        d = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
        d.SOPClassUID, d.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
        d.StudyInstanceUID, d.SeriesInstanceUID, d.FrameOfReferenceUID = study, series, frame
        d.Modality, d.PatientName, d.PatientID, d.InstanceNumber = modality, 'Sets^Phantom', 'SETS', k + 1
        d.SeriesNumber = s
        d.ImagePositionPatient = [0, 4.0 * k * math.sin(tilt), 4.0 * k * math.cos(tilt)]
        d.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        if tilt:
            d.GantryDetectorTilt = math.degrees(tilt)
        d.PixelSpacing, d.SliceThickness = [1, 1], 4
        d.Rows = d.Columns = 16
        d.SamplesPerPixel, d.PhotometricInterpretation = 1, 'MONOCHROME2'
        d.BitsAllocated, d.BitsStored, d.HighBit, d.PixelRepresentation = 16, 16, 15, 0
        d.RescaleSlope, d.RescaleIntercept = '%.8g' % eval(slope), 0
        d.PixelData = np.clip(100 * k + 40 * x + 20 * y + rng.normal(0, 3, x.shape), 0, 65535).astype(np.uint16).tobytes()
        d.save_as(os.path.join(folder, '%s%02d.dcm' % (modality, k)), write_like_original=False)
)";

// Per file of a folder: Modality, Series Instance UID, Instance Number, the slice's position along the table,
// and whether it has pixels.
std::string const listScript = R"(
import os, sys, pydicom
for name in sorted(os.listdir(sys.argv[1])):
    d = pydicom.dcmread(os.path.join(sys.argv[1], name))
    print(d.Modality, d.SeriesInstanceUID, d.InstanceNumber, float(d.ImagePositionPatient[2]), int('PixelData' in d))
)";

struct Written
{
	std::string modality;
	std::string series;
	int instance = -1;
	double z = 0;
	bool pixels = false;
};

std::vector<Written> listFolder(std::string const& folder)
{
	std::vector<Written> files;
	std::istringstream lines(Vexaluma::Test::runPython(listScript, {folder}));
	for (Written w; lines >> w.modality >> w.series >> w.instance >> w.z >> w.pixels;)
		files.push_back(w);
	return files;
}

// A folder of a CT series and a PET series with a slope per slice loads as two sets. A save into a folder writes
// both, each file with its pixels and under a name of its own, and they load again as the same two series; a
// save into one file is refused before anything is written.
TEST(HostSaveSets, EveryLoadedSeriesIsWrittenIntoAFolderAndAFileTakesOnlyOne)
{
	Vexaluma::Test::ScratchDir dir("host-save-sets");
	std::string const settings = dir.file("settings.json");
	std::string const source = dir.file("source");
	int exitCode = -1;
	std::string const made = Vexaluma::Test::runPython(
		seriesScript, {source, "CT", "3", "1", "0", "PT", "4", "0.0001 * (1 + k)", "0"}, &exitCode);
	ASSERT_EQ(exitCode, 0) << made;

	std::string const folder = dir.file("out");
	HostRun const saved =
		runHost("--load " + shellQuote(source) + " --save " + shellQuote(folder) + " --save-folder", settings);
	ASSERT_FALSE(saved.json.is_discarded()) << saved.out << saved.err;
	ASSERT_EQ(saved.json["data"].size(), 2u);
	EXPECT_EQ(saved.exitCode, 0) << saved.err;
	EXPECT_EQ(saved.json["save"]["status"], 0) << saved.json["save"].dump();
	EXPECT_EQ(saved.json["save"]["written"], 2);
	std::vector<Written> const files = listFolder(folder);
	ASSERT_EQ(files.size(), 7u);
	std::map<std::string, int> perModality;
	for (Written const& file : files)
	{
		++perModality[file.modality];
		EXPECT_TRUE(file.pixels) << file.modality << " " << file.instance;
	}
	// The PET series is written as secondary captures, which keep the source's modality.
	EXPECT_EQ(perModality, (std::map<std::string, int>{{"CT", 3}, {"PT", 4}}));

	// Read again, each series is one volume again (the secondary captures carry their plane), with the same
	// voxels and the same real values (within the 16-bit steps of the PET's values).
	HostRun const back = runHost("--load " + shellQuote(folder), settings);
	ASSERT_FALSE(back.json.is_discarded()) << back.out;
	ASSERT_EQ(back.json["data"].size(), 2u);
	for (Json const& set : back.json["data"])
		EXPECT_EQ(set["numImages"], 1) << set["modality"];
	auto const totals = [](Json const& data) {
		std::map<std::string, std::pair<double, double>> voxelsAndSum;
		for (Json const& set : data)
			for (Json const& image : set["images"])
			{
				double const count =
					image["size"][0].get<double>() * image["size"][1].get<double>() * image["size"][2].get<double>();
				auto& total = voxelsAndSum[set["modality"].get<std::string>()];
				total.first += count;
				total.second += image["pixelSum"].get<double>() / image["scale"].get<double>() -
					image["shift"].get<double>() * count;
			}
		return voxelsAndSum;
	};
	auto const before = totals(saved.json["data"]);
	auto const after = totals(back.json["data"]);
	ASSERT_EQ(after.size(), 2u);
	for (auto const& [modality, total] : before)
	{
		SCOPED_TRACE(modality);
		ASSERT_EQ(after.count(modality), 1u);
		EXPECT_EQ(after.at(modality).first, total.first);
		EXPECT_NEAR(after.at(modality).second, total.second, std::abs(total.second) * 1e-4);
	}

	std::string const file = dir.file("out.dcm");
	HostRun const refused = runHost("--load " + shellQuote(source) + " --save " + shellQuote(file), settings);
	EXPECT_EQ(refused.exitCode, 1) << refused.out;
	EXPECT_NE(refused.err.find("2 image sets were loaded and one file holds one; --save-folder writes each set"),
		std::string::npos)
		<< refused.err;
	EXPECT_FALSE(std::filesystem::exists(file));
}

// A series acquired with gantry tilt loads as single images of one set; saved to a folder, its files are one
// series whose Instance Numbers are distinct and rise with the slices' positions.
TEST(HostSaveSets, SlicesLoadedAsSingleImagesAreNumberedInSliceOrder)
{
	Vexaluma::Test::ScratchDir dir("host-save-tilt");
	std::string const settings = dir.file("settings.json");
	std::string const source = dir.file("source");
	int exitCode = -1;
	std::string const made = Vexaluma::Test::runPython(seriesScript, {source, "CT", "5", "1", "20"}, &exitCode);
	ASSERT_EQ(exitCode, 0) << made;

	std::string const folder = dir.file("out");
	HostRun const saved =
		runHost("--load " + shellQuote(source) + " --save " + shellQuote(folder) + " --save-folder", settings);
	ASSERT_FALSE(saved.json.is_discarded()) << saved.out << saved.err;
	ASSERT_EQ(saved.json["data"].size(), 1u);
	ASSERT_EQ(saved.json["data"][0]["numImages"], 5) << "the tilted series loads as single images";
	EXPECT_EQ(saved.exitCode, 0) << saved.err;
	std::vector<Written> files = listFolder(folder);
	ASSERT_EQ(files.size(), 5u);
	std::sort(files.begin(), files.end(), [](Written const& a, Written const& b) { return a.z < b.z; });
	for (std::size_t k = 0; k < files.size(); ++k)
	{
		EXPECT_EQ(files[k].series, files[0].series);
		if (k > 0)
		{
			EXPECT_GT(files[k].instance, files[k - 1].instance) << "slice " << k;
		}
	}
}

} // namespace
