// Pixel conversion speed: DICOM frames into framework images, in bytes per second, beside a plain memcpy of
// the same bytes.
//
//   volume: 512 x 512 x 300 signed 16-bit frames with a rescale (all 16 bits stored, and 12 of 16 stored,
//           which adds masking and sign extension)
//   colour: 100 frames of 512 x 512 RGB (interleaved, planar, and YBR_FULL converted to RGB)
//   large:  8 frames of 2048 x 2048 YBR_FULL, large enough for the conversion to use several threads
//   fresh:  the volume and colour cases converted into a newly allocated image each time, as a loader does
#include "Dicom/DicomModule.h"

#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

constexpr int size = 512;
constexpr int volumeFrames = 300;
constexpr int colourFrames = 100;

class BenchModuleList : public ModuleList
{
public:
	explicit BenchModuleList(DcmItem& item)
		: m_item(&item)
	{}
	DcmItem& dataset() override { return *m_item; }

private:
	DcmItem* m_item;
};

// A dataset holding `frames` frames of random samples, with its module list and modules.
struct Source
{
	Source(int frames, int samplesPerPixel, int bitsAllocated, int bitsStored, char const* photometric, int planar,
		int side = size)
	{
		std::size_t const bytes = std::size_t(side) * side * samplesPerPixel * (bitsAllocated / 8) * frames;
		std::vector<std::uint8_t> data(bytes);
		std::mt19937 random(1);
		for (auto& b : data)
			b = std::uint8_t(random());
		dataset.putAndInsertUint16(DCM_Rows, Uint16(side));
		dataset.putAndInsertUint16(DCM_Columns, Uint16(side));
		dataset.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(samplesPerPixel));
		dataset.putAndInsertUint16(DCM_BitsAllocated, Uint16(bitsAllocated));
		dataset.putAndInsertUint16(DCM_BitsStored, Uint16(bitsStored));
		dataset.putAndInsertUint16(DCM_HighBit, Uint16(bitsStored - 1));
		dataset.putAndInsertUint16(DCM_PixelRepresentation, bitsAllocated == 16 ? 1 : 0);
		dataset.putAndInsertString(DCM_PhotometricInterpretation, photometric);
		if (samplesPerPixel > 1)
			dataset.putAndInsertUint16(DCM_PlanarConfiguration, Uint16(planar));
		dataset.putAndInsertString(DCM_RescaleIntercept, "-1024");
		dataset.putAndInsertString(DCM_RescaleSlope, "1");
		dataset.putAndInsertUint8Array(DCM_PixelData, data.data(), Uint32(data.size()));
		list = std::make_unique<BenchModuleList>(dataset);
		pixel = std::make_unique<ImagePixel>(*list, Module::Mandatory);
		lut = std::make_unique<ModalityLUT>(*list, Module::Conditional, false);
		descriptor = pixel->loadDescriptor();
		descriptor.slices = frames;
		image = MemImage::create(descriptor);
		this->frames = frames;
	}
	~Source()
	{
		lut.reset();
		pixel.reset();
	}

	DcmDataset dataset;
	std::unique_ptr<BenchModuleList> list;
	std::unique_ptr<ImagePixel> pixel;
	std::unique_ptr<ModalityLUT> lut;
	ImageDescriptor descriptor;
	std::unique_ptr<MemImage> image;
	int frames = 0;
};

void convert(benchmark::State& state, Source& source)
{
	for (auto _ : state)
	{
		ImageDescriptor d = source.descriptor;
		source.lut->load(d);
		// As a loader does: the layout once per dataset, then every frame.
		PixelLayout const layout = source.pixel->loadLayout();
		for (int frame = 0; frame < source.frames; ++frame)
			source.pixel->copyAndConvertPixelData(*source.image, frame, frame, layout);
		benchmark::DoNotOptimize(source.image->data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(source.descriptor.byteSize()));
}

// As the loader does for a new image set: the image is allocated afresh, so its memory is touched for the first
// time by the conversion (a warm image reused every iteration hides that cost).
void convertIntoFreshImage(benchmark::State& state, Source& source)
{
	for (auto _ : state)
	{
		ImageDescriptor d = source.descriptor;
		source.lut->load(d);
		std::unique_ptr<MemImage> image = MemImage::create(source.descriptor);
		PixelLayout const layout = source.pixel->loadLayout();
		for (int frame = 0; frame < source.frames; ++frame)
			source.pixel->copyAndConvertPixelData(*image, frame, frame, layout);
		benchmark::DoNotOptimize(image->data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(source.descriptor.byteSize()));
}

void copyBytes(benchmark::State& state, std::size_t bytes)
{
	std::vector<std::uint8_t> from(bytes, 1);
	std::vector<std::uint8_t> to(bytes);
	for (auto _ : state)
	{
		std::memcpy(to.data(), from.data(), bytes);
		benchmark::DoNotOptimize(to.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_VolumeMemcpy(benchmark::State& state)
{
	copyBytes(state, std::size_t(size) * size * 2 * volumeFrames);
}

void BM_VolumeSigned16Rescale(benchmark::State& state)
{
	static Source source(volumeFrames, 1, 16, 16, "MONOCHROME2", 0);
	convert(state, source);
}

void BM_VolumeSigned12of16Rescale(benchmark::State& state)
{
	static Source source(volumeFrames, 1, 16, 12, "MONOCHROME2", 0);
	convert(state, source);
}

void BM_VolumeMemcpyFreshTarget(benchmark::State& state)
{
	std::size_t const bytes = std::size_t(size) * size * 2 * volumeFrames;
	std::vector<std::uint8_t> from(bytes, 1);
	for (auto _ : state)
	{
		std::unique_ptr<MemImage> image =
			MemImage::create(ImageDescriptor(PixelType::Int16, size, size, volumeFrames, 1));
		std::memcpy(image->data(), from.data(), bytes);
		benchmark::DoNotOptimize(image->data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_VolumeSigned16RescaleFreshImage(benchmark::State& state)
{
	static Source source(volumeFrames, 1, 16, 16, "MONOCHROME2", 0);
	convertIntoFreshImage(state, source);
}

void BM_VolumeSigned12of16RescaleFreshImage(benchmark::State& state)
{
	static Source source(volumeFrames, 1, 16, 12, "MONOCHROME2", 0);
	convertIntoFreshImage(state, source);
}

void BM_YbrFullToRgbFreshImage(benchmark::State& state)
{
	static Source source(colourFrames, 3, 8, 8, "YBR_FULL", 0);
	convertIntoFreshImage(state, source);
}

void BM_RgbMemcpy(benchmark::State& state)
{
	copyBytes(state, std::size_t(size) * size * 3 * colourFrames);
}

void BM_RgbInterleaved(benchmark::State& state)
{
	static Source source(colourFrames, 3, 8, 8, "RGB", 0);
	convert(state, source);
}

void BM_RgbPlanar(benchmark::State& state)
{
	static Source source(colourFrames, 3, 8, 8, "RGB", 1);
	convert(state, source);
}

void BM_YbrFullToRgb(benchmark::State& state)
{
	static Source source(colourFrames, 3, 8, 8, "YBR_FULL", 0);
	convert(state, source);
}

void BM_LargeYbrFullToRgb(benchmark::State& state)
{
	static Source source(8, 3, 8, 8, "YBR_FULL", 0, 2048);
	convert(state, source);
}

BENCHMARK(BM_VolumeMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeSigned16Rescale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeSigned12of16Rescale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeMemcpyFreshTarget)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeSigned16RescaleFreshImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VolumeSigned12of16RescaleFreshImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YbrFullToRgbFreshImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbInterleaved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RgbPlanar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YbrFullToRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeYbrFullToRgb)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
