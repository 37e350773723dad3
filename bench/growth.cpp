// Roads whose work must grow linearly with their input, at sizes where a quadratic or cubic road shows:
//
//   addReference/N:  N exported datasets each given references to the N instances of one series
//   overlays/N:      one dataset with a 256 x 256 overlay of N frames, converted into the set's overlays
#include "Dicom/DicomExport.h"
#include "Dicom/DicomModule.h"
#include "Dicom/DicomOverlayDataComponent.h"
#include "Dicom/DicomOverlayExtension.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

// Reference datasets are built once, outside timing. All share one series UID and one
// frame-of-reference UID, each has its own instance UID, so the call sees count instances of a
// single series.
void BM_AddReference(benchmark::State& state)
{
	auto const count = std::size_t(state.range(0));
	std::string const series = Dicom::Utils::generateUID(Dicom::Utils::instanceUidRoot);
	std::string const frame = Dicom::Utils::generateUID(Dicom::Utils::instanceUidRoot);
	std::vector<std::unique_ptr<DcmDataset>> references;
	std::vector<DcmDataset*> referencePointers;
	for (std::size_t i = 0; i < count; ++i)
	{
		auto dataset = std::make_unique<DcmDataset>();
		dataset->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
		dataset->putAndInsertString(
			DCM_SOPInstanceUID, Dicom::Utils::generateUID(Dicom::Utils::instanceUidRoot).c_str());
		dataset->putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
		dataset->putAndInsertString(DCM_FrameOfReferenceUID, frame.c_str());
		referencePointers.push_back(dataset.get());
		references.push_back(std::move(dataset));
	}
	for (auto _ : state)
	{
		// Targets are built while the timer is paused, so each iteration times addReference alone
		// on count empty datasets made fresh for that round.
		state.PauseTiming();
		std::vector<std::unique_ptr<DcmDataset>> targets;
		std::vector<DcmDataset*> targetPointers;
		for (std::size_t i = 0; i < count; ++i)
		{
			targets.push_back(std::make_unique<DcmDataset>());
			targetPointers.push_back(targets.back().get());
		}
		ErrorRecorder recorder;
		state.ResumeTiming();
		addReference(ReferenceModules::ReferencedSeries, targetPointers, referencePointers, recorder);
		// Targets are destroyed while paused, so freeing count datasets with their added
		// references is not charged to the call. From N = 200 to N = 1000, a linear road grows 5
		// times and a quadratic one 25 times.
		state.PauseTiming();
		targets.clear();
		state.ResumeTiming();
	}
}

// The dataset uses overlay group 6000: rows and columns 256, type G, origin 1\1 and packed overlay
// data. Number of Frames is set to the argument.
void BM_Overlays(benchmark::State& state)
{
	constexpr int side = 256;
	int const frames = int(state.range(0));
	DcmDataset dataset;
	dataset.putAndInsertUint16(DcmTag(0x6000, 0x0010), side);
	dataset.putAndInsertUint16(DcmTag(0x6000, 0x0011), side);
	dataset.putAndInsertString(DcmTag(0x6000, 0x0040), "G");
	dataset.putAndInsertString(DcmTag(0x6000, 0x0050), "1\\1");
	// One bit per pixel, packed into 16-bit words: for 100 frames, 256 * 256 * 100 / 16 = 409,600
	// words.
	std::vector<Uint16> words(std::size_t(side) * side * std::size_t(frames) / 16);
	for (std::size_t i = 0; i < words.size(); ++i)
		words[i] = Uint16(i * 2654435761u >> 7);
	dataset.putAndInsertUint16Array(DcmTag(0x6000, 0x3000, EVR_OW), words.data(), unsigned(words.size()));
	dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
	// The module list is made once. Each iteration builds a fresh set holding one 256 x 256 short
	// image and a fresh OverlayPlane, so no set carries overlays over from the previous round.
	DatasetModuleList modules(dataset);
	for (auto _ : state)
	{
		SharedImageSet set;
		set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(TypedImage<short>::create(side, side, 1))));
		OverlayPlane const plane(modules);
		plane.load(set);
		// Keeping the component lookup stops the compiler from dropping the loaded result.
		benchmark::DoNotOptimize(set.components().get<OverlayDataComponent>());
	}
}

} // namespace

BENCHMARK(BM_AddReference)
	->Name("addReference")
	->Arg(200)
	->Arg(400)
	->Arg(1000)
	->Unit(benchmark::kMillisecond)
	->UseRealTime();
BENCHMARK(BM_Overlays)->Name("overlays")->Arg(100)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
