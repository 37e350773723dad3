#pragma once
// Shared by the segmentation tests: fixtures written by the toolkit's segmentation module, what pydicom reads
// from a Segmentation (an unpacker independent of ours), and the label sets that voxels of a label map stand for.
#include "Common/DicomTestSupport.h"

#include "DicomSegmentation/SegWriter.h"

#include "Dicom/DicomIOD_SegmentationStorage.h"

#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <nlohmann/json.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <bitset>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// Writes a fixture ("overlap", "gap", "odd", "fractional") with the toolkit's segmentation module.
inline std::string makeSegFixture(ScratchDir const& dir, std::string const& kind)
{
	std::string const path = dir.file(kind + ".dcm");
	int code = -1;
	std::string const output =
		runCommand(shellQuote(VEXALUMA_SEG_FIXTURE) + " " + kind + " " + shellQuote(path) + " 2>&1", &code);
	if (code != 0)
		throw std::runtime_error("seg_fixture " + kind + " failed: " + output);
	return path;
}

/// One frame of a Segmentation as pydicom reads it.
struct ReferenceFrame
{
	int segment = 0;
	Eigen::Vector3d position = Eigen::Vector3d::Zero();
	std::vector<int> mask; ///< rows * columns, row-major, 0 or 1
};

struct ReferenceSegmentation
{
	int rows = 0;
	int columns = 0;
	Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
	std::vector<ReferenceFrame> frames;
};

inline ReferenceSegmentation readWithPydicom(std::string const& path)
{
	static char const* const script = R"(
import sys, json
import numpy as np
import pydicom
ds = pydicom.dcmread(sys.argv[1])
n = int(ds.get('NumberOfFrames', 1))
arr = np.asarray(ds.pixel_array).reshape((n, ds.Rows, ds.Columns))
o = [float(v) for v in ds.SharedFunctionalGroupsSequence[0].PlaneOrientationSequence[0].ImageOrientationPatient]
out = {'rows': int(ds.Rows), 'columns': int(ds.Columns), 'orientation': o, 'frames': []}
for i in range(n):
    fg = ds.PerFrameFunctionalGroupsSequence[i]
    seg = int(fg.SegmentIdentificationSequence[0].ReferencedSegmentNumber) if 'SegmentIdentificationSequence' in fg else 1
    pos = [float(v) for v in fg.PlanePositionSequence[0].ImagePositionPatient]
    out['frames'].append({'segment': seg, 'position': pos, 'mask': arr[i].astype(int).flatten().tolist()})
print(json.dumps(out))
)";
	int code = -1;
	std::string const text = runPython(script, {path}, &code);
	if (code != 0)
		throw std::runtime_error("pydicom could not read " + path + ": " + text);
	nlohmann::json const json = nlohmann::json::parse(text);
	ReferenceSegmentation result;
	result.rows = json["rows"];
	result.columns = json["columns"];
	std::vector<double> const o = json["orientation"];
	result.normal = Eigen::Vector3d(o[0], o[1], o[2]).cross(Eigen::Vector3d(o[3], o[4], o[5])).normalized();
	for (auto const& f : json["frames"])
	{
		ReferenceFrame frame;
		frame.segment = f["segment"];
		std::vector<double> const p = f["position"];
		frame.position = Eigen::Vector3d(p[0], p[1], p[2]);
		frame.mask = f["mask"].get<std::vector<int>>();
		result.frames.push_back(std::move(frame));
	}
	return result;
}

/// The labels a voxel value stands for, through the component's encoder when it has one.
inline std::bitset<256> labelsOf(LabelDataComponent const& labels, unsigned char value)
{
	if (LabelOverlapEncoder const* encoder = labels.overlapEncoder())
		return encoder->labels(value);
	std::bitset<256> single;
	if (value)
		single.set(value);
	return single;
}

/// Adds the private dictionary entry of the label value, as the plug-in does at start, when it is missing.
inline void ensureSegmentPixelValueEntry()
{
	DcmDataDictionary& dictionary = dcmDataDict.wrlock();
	if (!dictionary.findEntry(DcmTagKey(0x1723, 0x1000), "Vexaluma"))
		dictionary.addEntry(
			new DcmDictEntry(0x1723, 0x1000, EVR_US, "SegmentPixelValue", 1, 1, "private", OFTrue, "Vexaluma"));
	dcmDataDict.wrunlock();
}

/// The frames of the IOD's dataset in frame order, each loaded as a single-slice image of its own, as programs
/// that drive the IOD like an image IOD do; throws when a frame cannot be read.
inline std::vector<Dicom::FrameDescriptor> loadFramesOneByOne(Dicom::SegmentationStorageIOD& iod, SharedImageSet& set)
{
	std::vector<Dicom::FrameDescriptor> frames = iod.loadFrames();
	std::sort(frames.begin(), frames.end(), [](auto const& a, auto const& b) { return a.frameIndex < b.frameIndex; });
	for (std::size_t g = 0; g < frames.size(); ++g)
	{
		Dicom::FrameDescriptor& frame = frames[g];
		frame.imageIndex = int(g);
		frame.sliceIndex = 0;
		auto image = std::make_shared<TypedImage<unsigned char>>(frame.imageDescriptor);
		if (!iod.loadFrameData(frame, *image, 0))
			throw std::runtime_error("frame " + std::to_string(g) + " could not be read");
		auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(image));
		shared->setMatrix(frame.pose.inverse());
		set.add(shared);
	}
	return frames;
}

/// The IOD's own protocol on a dataset: frames loaded one by one, combined by the first frame's properties. Null
/// when the combination is refused; the IOD's records go to `recorder`.
inline std::unique_ptr<SharedImageSet> combineThroughIod(DcmDataset& dataset, Dicom::ErrorRecorder const& recorder)
{
	Dicom::SegmentationStorageIOD iod(dataset, UID_SegmentationStorage);
	void* handle = iod.forwardErrors(&recorder);
	auto set = std::make_unique<SharedImageSet>();
	std::vector<Dicom::FrameDescriptor> const frames = loadFramesOneByOne(iod, *set);
	bool combined = true;
	try
	{
		iod.loadFrameProperties(frames.front(), *set);
	}
	catch (std::runtime_error const&)
	{
		combined = false;
	}
	iod.unregisterErrorHandler(handle);
	return combined ? std::move(set) : nullptr;
}

} // namespace Vexaluma::Test
