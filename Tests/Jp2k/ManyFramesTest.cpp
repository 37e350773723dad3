// JPEG 2000 data of many frames: the fragments are walked once, so the judgement of its values and the load grow
// with the number of frames, never with its square. The work is measured as the processor time of this process
// against a bound per frame far above what one pass costs (also under the sanitizers) and far below what
// seeking every fragment from the first costs at tens of thousands of frames.
#include "Jp2kSupport.h"

#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomLossyCompression.h"

#include <VexalumaFramework/Data/SharedImageSet.h>

#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace Jp2kTest;
using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

double processorSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double processorSecondsOf(const std::function<void()>& work)
{
	const double start = processorSeconds();
	work();
	return processorSeconds() - start;
}

constexpr Uint16 side = 2;

// The 8-bit grey samples of every frame.
const Bytes samples = {3, 40, 200, 255};

// The codestream our encoder writes for the samples, without loss.
Bytes losslessCodestream()
{
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_Rows, side);
	dataset.putAndInsertUint16(DCM_Columns, side);
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
	dataset.putAndInsertUint16(DCM_BitsStored, 8);
	dataset.putAndInsertUint16(DCM_HighBit, 7);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	dataset.putAndInsertUint8Array(DCM_PixelData, samples.data(), unsigned(samples.size()));
	if (dataset.chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).bad())
		return {};
	const std::vector<Bytes> items = pixelItems(dataset);
	return items.size() == 2 ? items[1] : Bytes();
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
	dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
	dataset.putAndInsertUint16(DCM_Rows, side);
	dataset.putAndInsertUint16(DCM_Columns, side);
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
	dataset.putAndInsertUint16(DCM_BitsStored, 8);
	dataset.putAndInsertUint16(DCM_HighBit, 7);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());

	const std::vector<Bytes> fragments = splitFragments(codestream, layout.fragmentsPerFrame);
	Uint32 frameLength = 0;
	for (const Bytes& fragment : fragments)
		frameLength += Uint32(fragment.size() + 8);
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	auto* table = new DcmPixelItem(DCM_PixelItemTag);
	if (layout.offsetTable)
	{
		std::vector<Uint32> offsets(std::size_t(frames), 0);
		for (std::size_t f = 0; f < offsets.size(); ++f)
			offsets[f] = Uint32(f) * frameLength;
		table->putUint8Array(reinterpret_cast<const Uint8*>(offsets.data()), Uint32(offsets.size() * 4));
	}
	sequence->insert(table);
	for (int f = 0; f < frames; ++f)
		for (const Bytes& fragment : fragments)
		{
			auto* item = new DcmPixelItem(DCM_PixelItemTag);
			item->putUint8Array(fragment.data(), Uint32(fragment.size()));
			sequence->insert(item);
		}
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	pixelData->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
	dataset.insert(pixelData);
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
constexpr double judgementSecondsPerFrame = 40e-6;
constexpr double loadSecondsPerFrame = 200e-6;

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
			bool lossy = true;
			const double judged =
				processorSecondsOf([&] { lossy = LossyCompressionHistory::of(*file->getDataset()).has_value(); });
			EXPECT_FALSE(lossy);
			ASSERT_LT(judged, judgementSecondsPerFrame * frames);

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
			EXPECT_EQ(slices, frames);
			ASSERT_LT(loaded, loadSecondsPerFrame * frames);
		}
	}
}
