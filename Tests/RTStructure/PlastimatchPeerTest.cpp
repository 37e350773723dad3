// plastimatch as the independent peer: it turns label volumes over a CT series made by a script into an RT
// Structure Set and back; our reader and rasterisation must agree with it, and it must read what we write.
#include "RTTestSupport.h"

#include <Common/TestData.h>
#include <Dicom/LabelMapToRTStructure.h>
#include <Dicom/RTStructureDatasetHandler.h>
#include <Dicom/RTStructureToLabelMap.h>

#include <VexalumaFramework/Components/ImageInfoDataComponent.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace Vexaluma;
using Dicom::RTStructureDataComponent;

namespace {

// A CT series (64 x 64 x 20, 1 mm, identity orientation) and binary masks of two overlapping spheres and a torus
// (a structure with a hole), as MetaImage files.
constexpr char const* makeSeries = R"(
import sys, os, numpy as np, pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import generate_uid, ExplicitVRLittleEndian
out = sys.argv[1]; W, H, S = 64, 64, 20
origin = (-31.5, -20.0, 10.0)
os.makedirs(out + '/ct'); os.makedirs(out + '/masks')
study, series, frame = generate_uid(), generate_uid(), generate_uid()
for k in range(S):
    ds = Dataset(); fm = FileMetaDataset()
    fm.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'; fm.MediaStorageSOPInstanceUID = generate_uid()
    fm.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.file_meta = fm; ds.SOPClassUID = fm.MediaStorageSOPClassUID; ds.SOPInstanceUID = fm.MediaStorageSOPInstanceUID
    ds.PatientName = 'Peer^Phantom'; ds.PatientID = 'PEER1'; ds.StudyInstanceUID = study; ds.SeriesInstanceUID = series
    ds.FrameOfReferenceUID = frame; ds.Modality = 'CT'; ds.InstanceNumber = k + 1
    ds.ImagePositionPatient = [origin[0], origin[1], origin[2] + k]; ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.PixelSpacing = [1, 1]; ds.SliceThickness = 1
    ds.Rows = H; ds.Columns = W; ds.SamplesPerPixel = 1; ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.BitsAllocated = 16; ds.BitsStored = 16; ds.HighBit = 15; ds.PixelRepresentation = 1
    ds.RescaleIntercept = 0; ds.RescaleSlope = 1
    ds.PixelData = np.zeros((H, W), np.int16).tobytes()
    ds.is_little_endian = True; ds.is_implicit_VR = False
    ds.save_as(f'{out}/ct/ct{k:03d}.dcm', write_like_original=False)
z, y, x = np.mgrid[0:S, 0:H, 0:W].astype(float)
sphere = lambda c, r: ((x - c[0])**2 + (y - c[1])**2 + (z - c[2])**2) <= r * r
masks = {'SphereA': sphere((26, 32, 10), 8), 'SphereB': sphere((38, 34, 10), 6.5),
         'Torus': (np.sqrt((x - 32)**2 + (y - 32)**2) - 16)**2 + ((z - 10) * 2)**2 <= 6.4**2}
for name, m in masks.items():
    with open(f'{out}/masks/{name}.mha', 'wb') as f:
        f.write(('ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n'
                 'TransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = %g %g %g\nElementSpacing = 1 1 1\nDimSize = %d %d %d\n'
                 'ElementType = MET_UCHAR\nElementDataFile = LOCAL\n' % (origin + (W, H, S))).encode())
        f.write(m.astype(np.uint8).tobytes())
print(frame + ' ' + study)
)";

// Must match the grid the script writes (W, H, S = 64, 64, 20, with x varying fastest), because
// readMask, fillHoles and makeVolume all index voxels with it; 64 * 64 * 20 = 81920 voxels.
Eigen::Vector3i const size(64, 64, 20);
// The script's origin, so that voxel (i, j, k) of our volume sits at the same patient position as
// the CT slice with ImagePositionPatient z = 10 + k and as the MetaImage masks.
Eigen::Vector3d const origin(-31.5, -20.0, 10.0);

/// The voxels of an uncompressed 8-bit MetaImage of the peer's grid.
std::vector<unsigned char> readMask(std::string const& path)
{
	// Collects header lines up to and including the ElementDataFile line; the raw voxels start
	// right after that line, so the stream is left at the first voxel byte.
	std::ifstream in(path, std::ios::binary);
	std::string line, header;
	while (std::getline(in, line))
	{
		header += line + "\n";
		// rfind with position 0 only tests whether the line starts with the key.
		if (line.rfind("ElementDataFile", 0) == 0)
			break;
	}
	// The masks written by the script and the masks plastimatch writes back are read alike, so
	// both must carry these exact header substrings; any other grid, element type or spelling of
	// the offset throws with the whole header in the message.
	if (header.find("DimSize = 64 64 20") == std::string::npos || header.find("MET_UCHAR") == std::string::npos ||
		header.find("Offset = -31.5 -20 10") == std::string::npos)
		throw std::runtime_error("unexpected MetaImage header in " + path + ":\n" + header);
	// One byte per voxel, in the same x-fastest order as the script's tobytes().
	std::vector<unsigned char> voxels(std::size_t(size.prod()));
	in.read(reinterpret_cast<char*>(voxels.data()), std::streamsize(voxels.size()));
	// gcount reports how many bytes were actually read, so a truncated file throws instead of
	// leaving zero voxels at the end.
	if (in.gcount() != std::streamsize(voxels.size()))
		throw std::runtime_error("short MetaImage " + path);
	return voxels;
}

/// The mask with the holes of every slice filled: what is not reachable from the slice border through
/// background becomes inside.
std::vector<unsigned char> fillHoles(unsigned char const* mask)
{
	// Fills each z slice on its own with a 4-connected flood from the slice border; nothing
	// connects slices.
	int const w = size.x(), h = size.y();
	std::vector<unsigned char> out(mask, mask + size.prod());
	for (int z = 0; z < size.z(); ++z)
	{
		// Slice z starts at z * w * h, e.g. 4096 for z = 1.
		unsigned char* slice = out.data() + std::size_t(z) * w * h;
		std::vector<char> outside(std::size_t(w) * h, 0);
		std::vector<int> stack;
		// Seeds every border pixel: the top row (x) and bottom row ((h - 1) * w + x) here, the
		// left and right columns below; corners go in twice, and the visited check drops the
		// repeat.
		for (int x = 0; x < w; ++x)
			stack.insert(stack.end(), {x, (h - 1) * w + x});
		for (int y = 0; y < h; ++y)
			stack.insert(stack.end(), {y * w, y * w + w - 1});
		while (!stack.empty())
		{
			int const i = stack.back();
			stack.pop_back();
			// Foreground stops the flood, so background enclosed by foreground is never marked
			// outside.
			if (outside[std::size_t(i)] || slice[i])
				continue;
			outside[std::size_t(i)] = 1;
			// Index back to coordinates, e.g. i = 130 gives x = 2, y = 2 for w = 64.
			int const x = i % w, y = i / w;
			if (x > 0)
				stack.push_back(i - 1);
			if (x + 1 < w)
				stack.push_back(i + 1);
			if (y > 0)
				stack.push_back(i - w);
			if (y + 1 < h)
				stack.push_back(i + w);
		}
		// Everything not reached is set to 1, so the output holds only 0 and 1: the foreground
		// plus its enclosed holes, which turns a torus slice's ring into a disc.
		for (int i = 0; i < w * h; ++i)
			slice[i] = outside[std::size_t(i)] ? 0 : 1;
	}
	return out;
}

// Gives whichever entry the directory iterator yields first; since that order is unspecified, the
// result is meaningful only for a directory with a single file.
std::string firstFile(std::string const& dir)
{
	for (auto const& entry : std::filesystem::directory_iterator(dir))
		return entry.path().string();
	throw std::runtime_error("no file in " + dir);
}

/// ROI names in Structure Set ROI order and the number of contours per referenced ROI, as dcmdump lists them.
std::pair<std::map<int, std::string>, std::map<int, int>> dumpStructureSet(std::string const& file)
{
	std::string const dump = Vexaluma::Test::runCommand("dcmdump +L " + Vexaluma::Test::shellQuote(file));
	std::map<int, std::string> names;
	std::map<int, int> contours;
	// Matches only group 3006 elements: capture 2 is the element number and capture 3 the
	// bracketed value, when one is printed.
	std::regex const tag(R"(^\s*\((3006),(\w{4})\) \w\w (?:\[([^\]]*)\])?)");
	// lastNumber holds the ROI Number (3006,0022) last seen, which names the following ROI Name
	// (3006,0026); pendingContours counts Contour Geometric Type (3006,0042) entries, one per
	// contour item.
	int lastNumber = -1, pendingContours = 0;
	bool inContours = false;
	std::istringstream lines(dump);
	std::string line;
	while (std::getline(lines, line))
	{
		std::smatch m;
		if (!std::regex_search(line, m, tag))
			continue;
		// dcmdump lists elements in tag order, so inside an ROI Contour item the Contour Sequence
		// (3006,0040) comes before the Referenced ROI Number (3006,0084); the count gathered so
		// far therefore belongs to that number.
		std::string const element = m[2];
		// Switching off at RT ROI Observations (3006,0080) stops its own Referenced ROI Number
		// entries from overwriting the contour counts.
		if (element == "0022")
			lastNumber = std::stoi(m[3]);
		else if (element == "0026")
			names[lastNumber] = m[3];
		else if (element == "0039")
			inContours = true;
		else if (element == "0080")
			inContours = false;
		else if (element == "0042" && inContours)
			++pendingContours;
		else if (element == "0084" && inContours)
		{
			contours[std::stoi(m[3])] = pendingContours;
			pendingContours = 0;
		}
	}
	return {names, contours};
}

} // namespace

class PlastimatchPeer : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The script writes the CT series and the masks into the scratch directory and prints the
		// frame of reference UID and the study UID, in that order; plastimatch then turns the
		// masks into an RT Structure Set in rs.
		dir = Vexaluma::Test::makeScratchDir("plastimatch");
		std::istringstream uids(Vexaluma::Test::runPython(makeSeries, {dir}));
		uids >> frameOfReference >> study;
		ASSERT_FALSE(frameOfReference.empty());
		int code = 0;
		// stderr is merged into out, so a failing conversion shows the tool's messages in the
		// assertion.
		std::string out = Vexaluma::Test::runCommand("plastimatch convert --input-prefix " +
				Vexaluma::Test::shellQuote(dir + "/masks") + " --referenced-ct " +
				Vexaluma::Test::shellQuote(dir + "/ct") + " --output-dicom " + Vexaluma::Test::shellQuote(dir + "/rs") +
				" 2>&1",
			&code);
		ASSERT_EQ(code, 0) << out;
		// Built on the same grid (1 mm spacing, the script's origin), so rasterising onto it lands
		// on the same voxels as the peer's MetaImages.
		volume = Vexaluma::Test::makeVolume(size, {1, 1, 1}, origin);
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string dir, frameOfReference, study;
	std::unique_ptr<SharedImageSet> volume;
	// The stems of the mask files the script writes; the peer's output files are looked up under
	// these names.
	std::vector<std::string> const names{"SphereA", "SphereB", "Torus"};
};

TEST_F(PlastimatchPeer, ItsStructureSetReadsAndRasterisesLikeItsOwnRasterisation)
{
	// plastimatch converts its own structure set back to MetaImages in back, named after the
	// structures.
	std::string const rs = firstFile(dir + "/rs");
	int code = 0;
	std::string out = Vexaluma::Test::runCommand("plastimatch convert --input " + Vexaluma::Test::shellQuote(rs) +
			" --referenced-ct " + Vexaluma::Test::shellQuote(dir + "/ct") + " --output-prefix " +
			Vexaluma::Test::shellQuote(dir + "/back") + " --prefix-format mha 2>&1",
		&code);
	ASSERT_EQ(code, 0) << out;

	auto dataset = Vexaluma::Test::readDataset(rs);
	OwningDataList list = Dicom::RTStructureDatasetHandler().loadFromDataset(*dataset, nullptr, nullptr);
	auto structures = Vexaluma::Test::clouds(list);
	auto const [dumpedNames, dumpedContours] = dumpStructureSet(rs);
	ASSERT_EQ(structures.size(), dumpedNames.size());
	int k = 0;
	// k walks the loaded structures in order while the map runs in ascending ROI Number, so names
	// and counts agree only if the loader keeps that order.
	for (auto const& [number, name] : dumpedNames)
	{
		EXPECT_EQ(structures[std::size_t(k)]->name(), name);
		EXPECT_EQ(int(structures[std::size_t(k)]->components().get<RTStructureDataComponent>()->contours.size()),
			dumpedContours.at(number))
			<< name;
		++k;
	}

	RTStructureToLabelMap algorithm(structures, volume.get());
	// One label map per structure, hence three outputs.
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	OwningDataList maps = algorithm.takeOutput();
	ASSERT_EQ(maps.size(), 3);
	for (int i = 0; i < maps.size(); ++i)
	{
		auto* map = static_cast<SharedImageSet*>(maps[i]);
		auto const* ours = static_cast<unsigned char const*>(map->mem(-1)->data());
		std::vector<unsigned char> const peer = readMask(dir + "/back/" + map->name() + ".mha");
		std::vector<unsigned char> const original = readMask(dir + "/masks/" + map->name() + ".mha");
		// The peer fills the holes of a structure (the torus comes back as a disc), while we keep them, as
		// the original labels do: the outlines must agree, and inside them every voxel of ours is the peer's.
		std::vector<unsigned char> const filled = fillHoles(ours);
		// Against the peer the hole-filled version of ours is compared, since the peer's
		// rasterisation fills holes.
		EXPECT_GE(Vexaluma::Test::dice(filled.data(), peer.data(), peer.size()), 0.99) << map->name();
		for (std::size_t v = 0; v < peer.size(); ++v)
			ASSERT_TRUE(!ours[v] || peer[v]) << map->name() << " voxel " << v;
		// Ours, holes kept, must still match the script's original masks.
		EXPECT_GE(Vexaluma::Test::dice(ours, original.data(), original.size()), 0.95) << map->name();
	}
}

TEST_F(PlastimatchPeer, ItReadsOurStructuresOfItsLabels)
{
	std::vector<std::unique_ptr<PointCloud>> structures;
	for (auto const& name : names)
	{
		std::vector<unsigned char> const mask = readMask(dir + "/masks/" + name + ".mha");
		// A label volume on the peer's grid, filled with the original mask.
		auto map = Vexaluma::Test::makeVolume(size, {1, 1, 1}, origin, Data::Modality::Label, true);
		std::copy(mask.begin(), mask.end(), static_cast<unsigned char*>(map->mem(-1)->data()));
		// Carries the generated series' patient, study and frame of reference UIDs into the
		// export, so the structure set refers to the same frame as the CT.
		auto& info = map->components().getOrCreate<ImageInfoDataComponent>();
		info.patientName = "Peer^Phantom";
		info.patientID = "PEER1";
		info.studyInstanceUID = study;
		info.frameOfReferenceUID = frameOfReference;
		LabelMapToRTStructure algorithm(map.get());
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), 0);
		// Ownership moves out of the algorithm's list and into structures; after that, raw only
		// borrows the pointers.
		auto out = algorithm.takeOutput().release();
		ASSERT_EQ(out.size(), 1u);
		structures.emplace_back(static_cast<PointCloud*>(out[0].release()));
		// The ROI names become the peer's output file names, which are read back below.
		structures.back()->setName(name);
	}
	std::vector<PointCloud*> raw;
	for (auto const& s : structures)
		raw.push_back(s.get());
	Vexaluma::Test::ErrorCollector collector;
	auto dataset = Dicom::exportRTStructToDataset(raw, collector.recorder, nullptr);
	EXPECT_TRUE(collector.errors.empty());
	std::string const ours = dir + "/ours.dcm";
	Vexaluma::Test::writeDataset(*dataset, ours);

	int code = 0;
	// Only a report line containing "Error" fails the test; warnings are allowed.
	std::string const report = Vexaluma::Test::runCommand("dciodvfy " + Vexaluma::Test::shellQuote(ours) + " 2>&1");
	EXPECT_EQ(report.find("Error"), std::string::npos) << report;
	std::string out = Vexaluma::Test::runCommand("plastimatch convert --input " + Vexaluma::Test::shellQuote(ours) +
			" --referenced-ct " + Vexaluma::Test::shellQuote(dir + "/ct") + " --output-prefix " +
			Vexaluma::Test::shellQuote(dir + "/peer") + " --prefix-format mha 2>&1",
		&code);
	ASSERT_EQ(code, 0) << out;
	// One MetaImage per exported ROI is expected, so the count has to be three.
	std::size_t files = 0;
	for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator(dir + "/peer"))
		++files;
	EXPECT_EQ(files, names.size());
	for (auto const& name : names)
	{
		std::vector<unsigned char> const peer = readMask(dir + "/peer/" + name + ".mha");
		std::vector<unsigned char> const original = readMask(dir + "/masks/" + name + ".mha");
		// The peer fills holes, so the main comparison is against the hole-filled original; the
		// raw original is only checked loosely for the torus, whose hole the peer's disc covers.
		std::vector<unsigned char> const filled = fillHoles(original.data());
		EXPECT_GE(Vexaluma::Test::dice(peer.data(), filled.data(), filled.size()), 0.95) << name;
		EXPECT_GE(Vexaluma::Test::dice(peer.data(), original.data(), original.size()), name == "Torus" ? 0.8 : 0.95)
			<< name;
	}
}
