// Sorting and grouping the frames of a synthetic axial CT series of n single-frame datasets, given in shuffled
// order: the volume reconstruction alone, and the volumetric IOD's whole sortAndGroupFrames (Instance Number
// order, modality, grouping). Growth is measured from 500 to 4000 slices and fitted against n log n.
#include "Dicom/DicomIOD.h"
#include "Dicom/VolumeReconstruction.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Keeps the datasets and IODs for as long as the series lives, next to the frames that their
// loadFrames returned, so that the benchmark loops time only the grouping and never this setup.
struct Series
{
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	std::vector<std::unique_ptr<VolumetricImageIOD>> iods;
	std::vector<FrameDescriptor> frames;

	explicit Series(int slices)
	{
		std::vector<int> order(static_cast<std::size_t>(slices));
		for (int i = 0; i < slices; ++i)
			order[static_cast<std::size_t>(i)] = i;
		// The fixed seed gives the same shuffled order on every run, so timings can be compared
		// between runs. The frames never arrive in Instance Number or position order, so the
		// grouping has real sorting to do.
		std::shuffle(order.begin(), order.end(), std::mt19937(42));
		// Rows and Columns are both 2 and BitsAllocated is 16, so each dataset needs exactly these
		// four 16-bit samples. The tiny image keeps construction cheap for 4000 slices.
		Uint16 const pixels[4] = {0, 1, 2, 3};
		for (int slice : order)
		{
			auto dataset = std::make_unique<DcmDataset>();
			dataset->putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
			dataset->putAndInsertString(DCM_Modality, "CT");
			// Instance Numbers run from 1 to n, so Instance Number order matches position order.
			dataset->putAndInsertString(DCM_InstanceNumber, std::to_string(slice + 1).c_str());
			dataset->putAndInsertString(DCM_AcquisitionNumber, "1");
			dataset->putAndInsertUint16(DCM_Rows, 2);
			dataset->putAndInsertUint16(DCM_Columns, 2);
			dataset->putAndInsertUint16(DCM_SamplesPerPixel, 1);
			dataset->putAndInsertUint16(DCM_BitsAllocated, 16);
			dataset->putAndInsertUint16(DCM_BitsStored, 16);
			dataset->putAndInsertUint16(DCM_HighBit, 15);
			dataset->putAndInsertUint16(DCM_PixelRepresentation, 0);
			dataset->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
			dataset->putAndInsertString(DCM_RescaleIntercept, "-1024");
			dataset->putAndInsertString(DCM_RescaleSlope, "1");
			dataset->putAndInsertString(DCM_PixelSpacing, "0.488281\\0.488281");
			dataset->putAndInsertString(DCM_SliceThickness, "1.25");
			dataset->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
			// The z coordinate steps by 1.25, the same as SliceThickness. For example, slice 0
			// gives "-99.480000" and slice 2 gives "-96.980000", because std::to_string prints six
			// decimals.
			std::string const position = "-125.000000\\-128.100006\\" + std::to_string(-99.48 + 1.25 * slice);
			dataset->putAndInsertString(DCM_ImagePositionPatient, position.c_str());
			dataset->putAndInsertUint16Array(DCM_PixelData, pixels, 4);
			// Uses the same SOP Class UID as the dataset.
			auto iod = std::make_unique<VolumetricImageIOD>(*dataset, "1.2.840.10008.5.1.4.1.1.2");
			for (auto const& frame : iod->loadFrames())
				frames.push_back(frame);
			datasets.push_back(std::move(dataset));
			iods.push_back(std::move(iod));
		}
	}
};

void groupVolumes(benchmark::State& state)
{
	// The series is built once per argument, outside the timed loop. state.range(0) is the slice
	// count, from 500 to 4000.
	Series const series(static_cast<int>(state.range(0)));
	for (auto _ : state)
	{
		FrameGroups groups = VolumeReconstruction::groupVolumes(series.frames, nullptr);
		// A correct result is one group holding every frame. Anything else reports an error for
		// this run.
		if (groups.size() != 1 || groups.front().size() != series.frames.size())
			state.SkipWithError("the series did not form one volume");
		benchmark::DoNotOptimize(groups);
	}
	// SetComplexityN supplies the n that the oNLogN fit of the registration uses.
	state.SetComplexityN(state.range(0));
	// Reported as slices per second: iterations times slices.
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sortAndGroupFrames(benchmark::State& state)
{
	Series const series(static_cast<int>(state.range(0)));
	for (auto _ : state)
	{
		// The first IOD is whichever slice the shuffle put first. It sorts and groups the frames
		// of the whole series, not only its own.
		FrameGroups groups = series.iods.front()->sortAndGroupFrames(series.frames);
		if (groups.size() != 1 || groups.front().size() != series.frames.size())
			state.SkipWithError("the series did not form one volume");
		benchmark::DoNotOptimize(groups);
	}
	state.SetComplexityN(state.range(0));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Four sizes, each double the last. The library fits the mean times against n log n and reports
// the coefficient.
BENCHMARK(groupVolumes)
	->Arg(500)
	->Arg(1000)
	->Arg(2000)
	->Arg(4000)
	->Unit(benchmark::kMillisecond)
	->Complexity(benchmark::oNLogN);
BENCHMARK(sortAndGroupFrames)
	->Arg(500)
	->Arg(1000)
	->Arg(2000)
	->Arg(4000)
	->Unit(benchmark::kMillisecond)
	->Complexity(benchmark::oNLogN);

// Supplies main, which runs every registered benchmark with the command-line filters.
BENCHMARK_MAIN();
