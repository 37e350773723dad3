// Import and export of a binary Segmentation of 512 x 512 x 300 voxels with 10 segments (3000 frames of one
// bit per pixel), beside the reference point on the same file in the same run:
//
//   import:        the DICOM IO algorithm's read of the file into one label map (file read, parse, unpack)
//   dcmseg/read:   the toolkit's segmentation module reading the same file (DcmSegmentation::loadFile) and
//                  handing out every frame
//   export:        the label map into one Segmentation dataset (bit packing on all cores)
//
// VEXALUMA_BENCH_SLICES changes the slice count (for a quick run).
#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomSegIoAlgorithm.h"
#include "Dicom/DicomExport.h"

#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmseg/segdoc.h>
#include <dcmtk/oflog/oflog.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

constexpr int side = 512;
constexpr int segmentCount = 10;

int sliceCount()
{
	char const* text = std::getenv("VEXALUMA_BENCH_SLICES");
	int const value = text ? std::atoi(text) : 0;
	return value > 0 ? value : 300;
}

// Ten nested and side-by-side blobs, each present on every slice, so that every segment has a frame per slice.
std::unique_ptr<SharedImageSet> makeLabelMap()
{
	int const slices = sliceCount();
	ImageDescriptor descriptor(PixelType::UInt8, side, side, slices, 1);
	descriptor.setSpacing(Eigen::Vector3d(0.7, 0.7, 1.25), true);
	auto image = std::make_shared<TypedImage<unsigned char>>(descriptor);
	unsigned char* data = image->pointer();
	for (int z = 0; z < slices; ++z)
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				int const column = x * 5 / side;
				int const row = y * 2 / side;
				int const cx = column * side / 5 + side / 10;
				int const cy = row * side / 2 + side / 4;
				int const r = 30 + (z * 7 + column * 13) % 20;
				bool const inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r;
				data[(std::size_t(z) * side + std::size_t(y)) * side + std::size_t(x)] =
					inside ? static_cast<unsigned char>(1 + row * 5 + column) : 0;
			}
	auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(image));
	set->setModality(Data::Modality::Label);
	LabelDataComponent& labels = set->components().getOrCreate<LabelDataComponent>();
	for (int v = 1; v <= segmentCount; ++v)
		labels.setLabelConfig(v, LabelDataComponent::defaultLabelConfig(v));
	return set;
}

struct Fixture
{
	std::unique_ptr<SharedImageSet> labelMap = makeLabelMap();
	std::string file = (std::filesystem::temp_directory_path() / "vexaluma_bench_segmentation.dcm").string();

	Fixture()
	{
		ErrorRecorder recorder;
		auto dataset = exportSegmentationsToDataset({labelMap.get()}, recorder, false, nullptr);
		saveDatasets(
			{dataset.get()}, Filesystem::Url::fromLocalFile(file), recorder, Compression::LittleEndianExplicit, 90, "");
	}
	~Fixture() { std::filesystem::remove(file); }
};

Fixture& fixture()
{
	static Fixture instance;
	return instance;
}

void BM_Import(benchmark::State& state)
{
	Fixture& f = fixture();
	for (auto _ : state)
	{
		DicomIoAlgorithm algorithm;
		algorithm.setLocation(f.file);
		algorithm.compute();
		OwningDataList output = algorithm.takeOutput();
		if (output.size() != 1)
			state.SkipWithError("import failed");
		benchmark::DoNotOptimize(output);
	}
}

void BM_DcmsegRead(benchmark::State& state)
{
	Fixture& f = fixture();
	for (auto _ : state)
	{
		DcmSegmentation* raw = nullptr;
		if (DcmSegmentation::loadFile(f.file.c_str(), raw).bad() || !raw)
		{
			state.SkipWithError("dcmseg could not read the file");
			break;
		}
		std::unique_ptr<DcmSegmentation> segmentation(raw);
		std::size_t bytes = 0;
		for (std::size_t i = 0; i < segmentation->getNumberOfFrames(); ++i)
			if (DcmIODTypes::Frame const* frame = segmentation->getFrame(i))
				bytes += frame->length;
		benchmark::DoNotOptimize(bytes);
	}
}

void BM_Export(benchmark::State& state)
{
	Fixture& f = fixture();
	for (auto _ : state)
	{
		ErrorRecorder recorder;
		auto dataset = exportSegmentationsToDataset({f.labelMap.get()}, recorder, false, nullptr);
		benchmark::DoNotOptimize(dataset);
	}
}

} // namespace

BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DcmsegRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
	OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
