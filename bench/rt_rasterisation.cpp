// Rasterising an RT Structure Set made by plastimatch (10 overlapping ellipsoids over a 512 x 512 x 200 grid
// of 0.9 x 0.9 x 1.5 mm): our reading plus RTStructureToLabelMap (one label map per structure) against
// `plastimatch convert --output-ss-img` on the same file and grid, in one run. The agreement of the two
// rasterisations (Dice per structure) is reported as counters. The structure set is made once and kept in
// $VEXALUMA_BENCH_DIR (default: /dev/shm/vexaluma-bench-rt).
// The combined label map (one map whose values stand for the sets of overlapping structures) against separate
// maps of the same structures: the same file on a coarser grid of the same extent, and 200 overlapping boxes
// on a grid of a few thousand voxels, as a fuzzed structure set gives.
#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureDatasetHandler.h"
#include "Dicom/RTStructureToLabelMap.h"

#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Vexaluma;

namespace {

constexpr int W = 512, H = 512, S = 200;
constexpr double SX = 0.9, SZ = 1.5;
constexpr double OX = -230.0, OY = -200.0, OZ = -150.0;

constexpr char const* makeLabels = R"(
import sys, numpy as np
out = sys.argv[1]; W, H, S = 512, 512, 200
z, y, x = np.ogrid[0:S, 0:H, 0:W]
ss = np.zeros((S, H, W), np.uint32)
rng = np.random.default_rng(3)
names = []
for k in range(10):
    c = rng.uniform([120, 120, 40], [392, 392, 160]); r = rng.uniform([40, 40, 20], [110, 110, 60])
    m = ((x - c[0]) / r[0])**2 + ((y - c[1]) / r[1])**2 + ((z - c[2]) / r[2])**2 <= 1
    ss[m] |= np.uint32(1 << k); names.append('Structure%d' % (k + 1))
with open(out + '/ss.mha', 'wb') as f:
    f.write(('ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n'
             'TransformMatrix = 1 0 0 0 1 0 0 0 1\nOffset = -230 -200 -150\nElementSpacing = 0.9 0.9 1.5\n'
             'DimSize = 512 512 200\nElementType = MET_UINT\nElementDataFile = LOCAL\n').encode())
    f.write(ss.tobytes())
with open(out + '/ss.txt', 'w') as f:
    for k, n in enumerate(names):
        f.write('%d|%d %d %d|%s\n' % (k, 25 * k, 255 - 25 * k, 128, n))
)";

std::string run(std::string const& command)
{
	if (std::system(command.c_str()) != 0)
		throw std::runtime_error("failed: " + command);
	return command;
}

std::string const& benchDir()
{
	static std::string const dir = [] {
		char const* env = std::getenv("VEXALUMA_BENCH_DIR");
		std::string d = env && *env ? env : "/dev/shm/vexaluma-bench-rt";
		if (!std::filesystem::exists(d + "/rs.dcm"))
		{
			std::filesystem::create_directories(d);
			{
				std::ofstream script(d + "/labels.py");
				script << makeLabels;
			}
			run("/usr/bin/python3 " + d + "/labels.py " + d);
			run("plastimatch convert --input-ss-img " + d + "/ss.mha --input-ss-list " + d + "/ss.txt --output-dicom " +
				d + "/rs > /dev/null 2>&1");
			for (auto const& e : std::filesystem::directory_iterator(d + "/rs"))
				std::filesystem::rename(e.path(), d + "/rs.dcm");
		}
		return d;
	}();
	return dir;
}

/// The grid of the file, or one `coarser` times coarser in each direction over the same extent.
std::unique_ptr<SharedImageSet> referenceVolume(int coarser = 1)
{
	int const w = W / coarser, h = H / coarser, s = S / coarser;
	double const sx = SX * coarser, sz = SZ * coarser;
	auto image = TypedImage<short>::zeros(w, h, s, 1);
	image->setSpacing(Eigen::Vector3d(sx, sx, sz), true);
	auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
	Eigen::Vector3d const centre(OX - SX / 2 + w / 2.0 * sx, OY - SX / 2 + h / 2.0 * sx, OZ - SZ / 2 + s / 2.0 * sz);
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix.block<3, 1>(0, 3) = -centre;
	set->setMatrix(matrix);
	return set;
}

/// Reads the structure set and rasterises every structure into its own label map.
OwningDataList rasterise(SharedImageSet const& volume, OwningDataList& clouds)
{
	DcmFileFormat file;
	if (file.loadFile((benchDir() + "/rs.dcm").c_str()).bad())
		throw std::runtime_error("cannot read rs.dcm");
	clouds = Dicom::RTStructureDatasetHandler().loadFromDataset(*file.getDataset(), nullptr, nullptr);
	std::vector<PointCloud*> structures;
	for (int i = 0; i < clouds.size(); ++i)
		structures.push_back(static_cast<PointCloud*>(clouds[i]));
	RTStructureToLabelMap algorithm(structures, &volume);
	algorithm.outputType = RTStructureToLabelMap::SeparateLabelMaps;
	algorithm.compute();
	return algorithm.takeOutput();
}

std::string plastimatchCommand()
{
	return "plastimatch convert --input " + benchDir() + "/rs.dcm --output-ss-img " + benchDir() +
		"/peer.mha --dim \"512 512 200\" --spacing \"0.9 0.9 1.5\" --origin \"-230 -200 -150\" > /dev/null 2>&1";
}

void BM_OursReadAndRasterise(benchmark::State& state)
{
	auto volume = referenceVolume();
	for (auto _ : state)
	{
		OwningDataList clouds;
		OwningDataList maps = rasterise(*volume, clouds);
		benchmark::DoNotOptimize(maps.size());
	}

	// Agreement with the peer's rasterisation of the same file: bit k of its image is structure k.
	run(plastimatchCommand());
	std::ifstream in(benchDir() + "/peer.mha", std::ios::binary);
	std::string line;
	while (std::getline(in, line) && line.rfind("ElementDataFile", 0) != 0)
	{}
	std::vector<std::uint32_t> peer(std::size_t(W) * H * S);
	{
		std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::size_t const bytes = raw.size() / peer.size();
		for (std::size_t i = 0; i < peer.size(); ++i)
		{
			std::uint32_t v = 0;
			for (std::size_t b = 0; b < bytes; ++b)
				v |= std::uint32_t(static_cast<unsigned char>(raw[i * bytes + b])) << (8 * b);
			peer[i] = v;
		}
	}
	OwningDataList clouds;
	OwningDataList maps = rasterise(*volume, clouds);
	double worst = 1.0;
	for (int k = 0; k < maps.size(); ++k)
	{
		auto const* ours = static_cast<unsigned char const*>(static_cast<SharedImageSet*>(maps[k])->mem(-1)->data());
		std::size_t both = 0, a = 0, b = 0;
		for (std::size_t i = 0; i < peer.size(); ++i)
		{
			bool const x = ours[i] != 0, y = (peer[i] >> k) & 1u;
			both += x && y;
			a += x;
			b += y;
		}
		double const dice = a + b ? 2.0 * double(both) / double(a + b) : 1.0;
		state.counters["dice" + std::to_string(k + 1)] = dice;
		worst = std::min(worst, dice);
	}
	state.counters["diceMin"] = worst;
}
BENCHMARK(BM_OursReadAndRasterise)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlastimatchConvertOutputSsImg(benchmark::State& state)
{
	std::string const command = plastimatchCommand();
	benchDir();
	for (auto _ : state)
		run(command);
}
BENCHMARK(BM_PlastimatchConvertOutputSsImg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// The label maps of the structures on the volume, combined or one per structure.
OwningDataList labelMaps(
	std::vector<PointCloud*> const& structures, SharedImageSet const& volume, RTStructureToLabelMap::OutputType type)
{
	RTStructureToLabelMap algorithm(structures, &volume);
	algorithm.outputType = type;
	algorithm.compute();
	return algorithm.takeOutput();
}

void fileOnCoarseGrid(benchmark::State& state, RTStructureToLabelMap::OutputType type)
{
	auto volume = referenceVolume(4);
	DcmFileFormat file;
	if (file.loadFile((benchDir() + "/rs.dcm").c_str()).bad())
		throw std::runtime_error("cannot read rs.dcm");
	OwningDataList clouds = Dicom::RTStructureDatasetHandler().loadFromDataset(*file.getDataset(), nullptr, nullptr);
	std::vector<PointCloud*> structures;
	for (int i = 0; i < clouds.size(); ++i)
		structures.push_back(static_cast<PointCloud*>(clouds[i]));
	for (auto _ : state)
		benchmark::DoNotOptimize(labelMaps(structures, *volume, type).size());
	state.counters["voxels"] = double(volume->get(-1)->descriptor().width) * volume->get(-1)->descriptor().height *
		volume->get(-1)->descriptor().slices;
}

void BM_TenStructures128x128x50Separate(benchmark::State& state)
{
	fileOnCoarseGrid(state, RTStructureToLabelMap::SeparateLabelMaps);
}
BENCHMARK(BM_TenStructures128x128x50Separate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TenStructures128x128x50Combined(benchmark::State& state)
{
	fileOnCoarseGrid(state, RTStructureToLabelMap::CombinedLabelMap);
}
BENCHMARK(BM_TenStructures128x128x50Combined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

/// Boxes of random extent on every slice of a 24 x 24 x 12 grid of 1 mm: most voxels lie in several.
void manyBoxes(benchmark::State& state, RTStructureToLabelMap::OutputType type)
{
	constexpr int columns = 24, rows = 24, slices = 12, boxes = 200;
	auto image = TypedImage<short>::zeros(columns, rows, slices, 1);
	image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
	SharedImageSet volume(std::shared_ptr<Image>(std::move(image)));
	std::mt19937 random(5);
	std::uniform_real_distribution<double> x(-columns / 2.0, columns / 2.0), y(-rows / 2.0, rows / 2.0);
	std::vector<std::unique_ptr<PointCloud>> clouds;
	std::vector<PointCloud*> structures;
	for (int b = 0; b < boxes; ++b)
	{
		auto cloud = std::make_unique<PointCloud>(0, 0, "Box" + std::to_string(b + 1));
		auto& component = cloud->components().getOrCreate<Dicom::RTStructureDataComponent>();
		double const x0 = x(random), x1 = x(random), y0 = y(random), y1 = y(random);
		std::vector<Eigen::Vector3d> points;
		for (int z = 0; z < slices; ++z)
		{
			double const wz = z - (slices - 1) / 2.0;
			component.contours.push_back({points.size(), 4, Dicom::RTStructureDataComponent::Contour::CLOSED_PLANAR});
			for (auto const& [px, py] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}})
				points.emplace_back(px, py, wz);
		}
		cloud->setPoints(points);
		structures.push_back(cloud.get());
		clouds.push_back(std::move(cloud));
	}
	for (auto _ : state)
		benchmark::DoNotOptimize(labelMaps(structures, volume, type).size());
}

void BM_TwoHundredBoxes24x24x12Separate(benchmark::State& state)
{
	manyBoxes(state, RTStructureToLabelMap::SeparateLabelMaps);
}
BENCHMARK(BM_TwoHundredBoxes24x24x12Separate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TwoHundredBoxes24x24x12Combined(benchmark::State& state)
{
	manyBoxes(state, RTStructureToLabelMap::CombinedLabelMap);
}
BENCHMARK(BM_TwoHundredBoxes24x24x12Combined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();