// Rasterising an RT Structure Set made by plastimatch (10 overlapping ellipsoids over a 512 x 512 x 200 grid
// of 0.9 x 0.9 x 1.5 mm): our reading plus RTStructureToLabelMap (one label map per structure) against
// `plastimatch convert --output-ss-img` on the same file and grid, in one run. The agreement of the two
// rasterisations (Dice per structure) is reported as counters. The structure set is made once and kept in
// $VEXALUMA_BENCH_DIR (default: /dev/shm/vexaluma-bench-rt).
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

std::unique_ptr<SharedImageSet> referenceVolume()
{
	auto image = TypedImage<short>::zeros(W, H, S, 1);
	image->setSpacing(Eigen::Vector3d(SX, SX, SZ), true);
	auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
	Eigen::Vector3d const centre(OX + (W - 1) / 2.0 * SX, OY + (H - 1) / 2.0 * SX, OZ + (S - 1) / 2.0 * SZ);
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

} // namespace

BENCHMARK_MAIN();
