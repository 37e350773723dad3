// JPEG 2000 data of many frames: the fragments are walked once, so the judgement of its values and the load grow
// with the number of frames, never with its square. The work is measured as the processor time of this process
// against a bound per frame far above what one pass costs and far below what seeking every fragment from the
// first costs at tens of thousands of frames.
#include "Jp2kSupport.h"

#include "Common/EncapsulatedPixels.h"
#include "Common/ProcessorTime.h"

#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomLossyCompression.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace Jp2kTest;
using namespace Vexaluma;
using namespace Vexaluma::Dicom;
using Vexaluma::Test::processorSecondsOf;

namespace {

constexpr int side = 2;

// The 8-bit grey samples of every frame.
const Bytes samples = {3, 40, 200, 255};

// The codestream our encoder writes for the samples, without loss.
Bytes losslessCodestream()
{
	DcmDataset dataset;
	Vexaluma::Test::describeGreyBytes(dataset, side, side, 1);
	dataset.putAndInsertUint8Array(DCM_PixelData, samples.data(), unsigned(samples.size()));
	const std::vector<Bytes> fragments = Vexaluma::Test::encodedFragments(dataset, EXS_JPEG2000LosslessOnly);
	return fragments.size() == 1 ? fragments.front() : Bytes();
}

struct Layout
{
	const char* name;
	std::size_t fragmentsPerFrame;
	bool offsetTable;
};

// A file of `frames` frames of the same codestream, each in `layout.fragmentsPerFrame` fragments.
void writeManyFrames(const std::string& path, const Bytes& codestream, int frames, const Layout& layout)
{
	DcmFileFormat file;
	DcmDataset& dataset = *file.getDataset();
	const std::string uid = "1.2.826.0.1.3680043.9.7793." + std::to_string(frames);
	dataset.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	dataset.putAndInsertString(DCM_SOPInstanceUID, (uid + ".1").c_str());
	dataset.putAndInsertString(DCM_StudyInstanceUID, (uid + ".2").c_str());
	dataset.putAndInsertString(DCM_SeriesInstanceUID, (uid + ".3").c_str());
	dataset.putAndInsertString(DCM_Modality, "OT");
	dataset.putAndInsertString(DCM_PatientID, "many-frames");
	Vexaluma::Test::describeGreyBytes(dataset, side, side, frames);

	const std::vector<Bytes> pieces = splitFragments(codestream, layout.fragmentsPerFrame);
	Uint32 frameLength = 0;
	for (const Bytes& piece : pieces)
		frameLength += Uint32(piece.size() + 8);
	std::vector<Bytes> fragments;
	fragments.reserve(std::size_t(frames) * pieces.size());
	std::vector<Uint32> offsets;
	for (int f = 0; f < frames; ++f)
	{
		fragments.insert(fragments.end(), pieces.begin(), pieces.end());
		if (layout.offsetTable)
			offsets.push_back(Uint32(f) * frameLength);
	}
	Vexaluma::Test::putEncapsulatedFragments(dataset, EXS_JPEG2000LosslessOnly, std::move(fragments), offsets);
	ASSERT_TRUE(file.saveFile(path.c_str(), EXS_JPEG2000LosslessOnly).good());
}

class ManyJpeg2000Frames : public ::testing::Test
{
protected:
	void SetUp() override { registerDefaultCodecs(); }
	ScratchDir m_scratch{"j2k-many-frames"};
};

// In one pass, judging a tiny frame costs a few microseconds and loading it some tens; seeking each fragment from
// the first costs some hundreds of microseconds a fragment at 100,000 fragments.
constexpr double judgementSecondsPerFrame = 20e-6 * Vexaluma::Test::sanitizerSlowdown;
constexpr double loadSecondsPerFrame = 150e-6 * Vexaluma::Test::sanitizerSlowdown;
// What a road costs once (the judgement's, the loader's and the codec's start, on a busy machine), apart from the
// frames.
constexpr double secondsOnce = 0.5 * Vexaluma::Test::sanitizerSlowdown;

} // namespace

// One fragment per frame, and two with and without an offset table (the end of a frame is then found by the
// table's offsets or by the next codestream's start).
TEST_F(ManyJpeg2000Frames, AreJudgedAndLoadedInWorkThatGrowsWithTheFrames)
{
	const Bytes codestream = losslessCodestream();
	ASSERT_FALSE(codestream.empty());
	const Layout layouts[] = {
		{"one fragment per frame", 1, false},
		{"two fragments per frame", 2, false},
		{"two fragments per frame and an offset table", 2, true},
	};
	for (const Layout& layout : layouts)
	{
		// A second fragment that began like a codestream would be taken for the next frame.
		ASSERT_FALSE(layout.fragmentsPerFrame == 2 && splitFragments(codestream, 2)[1][0] == 0xFF);
		for (const int frames : {1000, 20000, 100000})
		{
			SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(frames) + " frames");
			const std::string path = m_scratch.path + "/frames" + std::to_string(frames) + ".dcm";
			ASSERT_NO_FATAL_FAILURE(writeManyFrames(path, codestream, frames, layout));

			const std::unique_ptr<DcmFileFormat> file = loadDicom(path);
			// Each frame is an image of its own, and a dataset gives no more such images than its bytes allow:
			// frames of some hundred bytes pass that bound at the most frames here.
			const int expected =
				int(std::min<std::uint64_t>(frames, IOD::framesApartFor(IOD::datasetBytes(*file->getDataset()))));
			bool lossy = true;
			const double judged =
				processorSecondsOf([&] { lossy = LossyCompressionHistory::of(*file->getDataset()).has_value(); });
			EXPECT_FALSE(lossy);
			ASSERT_LT(judged, secondsOnce + judgementSecondsPerFrame * frames);

			DicomIoAlgorithm algorithm;
			OwningDataList output;
			const double loaded = processorSecondsOf([&] {
				algorithm.setLocation(path);
				algorithm.compute();
				output = algorithm.takeOutput();
			});
			const std::vector<SharedImageSet*> images = output.dataListView().getImages();
			ASSERT_EQ(images.size(), 1u);
			// The frames may come as one image each.
			int slices = 0;
			for (int i = 0; i < images.front()->size(); ++i)
			{
				ASSERT_TRUE(images.front()->get(i)->mem());
				slices += images.front()->get(i)->mem()->slices();
			}
			EXPECT_EQ(slices, expected);
			if (frames <= 20000)
			{
				EXPECT_EQ(slices, frames);
			}
			// The last frame holds the samples: its fragments were told apart from its neighbours'.
			const auto* last = images.front()->get(images.front()->size() - 1)->mem();
			const std::size_t elements = std::size_t(last->numElements());
			ASSERT_GE(elements, samples.size());
			for (std::size_t i = 0; i < samples.size(); ++i)
				EXPECT_EQ(last->valueDouble(elements - samples.size() + i), samples[i]);
			ASSERT_LT(loaded, secondsOnce + loadSecondsPerFrame * frames);
		}
	}
}
