// The most memory a save through write mode holds, in every transfer syntax, into a folder and into one file: the
// image the save starts from and what the save adds at its peak for each slice stay within a bound of the pixel
// bytes, so that a save holds no copy of a set beyond the one that the datasets it keeps for a later run own.
#include "Common/ScratchDir.h"
#include "CtPhantom.h"

#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using namespace Vexaluma;
using Vexaluma::Test::ScratchDir;

namespace {

// One heap for every thread, and every block from 64 KiB up mapped on its own and given back when freed: the
// resident size then follows what is held rather than which thread's heap happened to keep freed memory. Set
// before any thread allocates.
bool const heapFollowsWhatIsHeld = [] {
	::mallopt(M_ARENA_MAX, 1);
	::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
	return true;
}();

// A size in bytes from /proc/self/status: "VmRSS:" (resident now) or "VmHWM:" (the most resident since the peak
// was last reset).
std::int64_t statusBytes(std::string const& field)
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind(field, 0) == 0)
			return std::int64_t(std::atoll(line.c_str() + field.size())) * 1024;
	return -1;
}

// Starts the resident peak again from what is resident now; false where the system does not let the process do
// that (then the peak would be the process's whole past).
bool resetResidentPeak()
{
	{
		std::ofstream clear("/proc/self/clear_refs");
		clear << "5";
		if (!clear.flush())
			return false;
	}
	std::int64_t const peak = statusBytes("VmHWM:");
	return peak >= 0 && peak <= statusBytes("VmRSS:") + (std::int64_t(1) << 20);
}

// The most the process held while `work` ran, above what it held before: the resident high-water mark, with the
// freed heap given back first; -1 where the peak cannot be started again.
template <class Work>
double residentPeakOf(Work const& work)
{
	::malloc_trim(0);
	std::int64_t const before = statusBytes("VmRSS:");
	if (!resetResidentPeak())
		return -1.0;
	work();
	return double(statusBytes("VmHWM:") - before);
}

constexpr int side = 512;

// The address sanitizer keeps freed blocks in its quarantine (256 MiB) and pads every block: there the resident
// size tells nothing about what a save holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool residentSizeTells = false;
#else
constexpr bool residentSizeTells = true;
#endif

// A save as the host runs it: write mode of the IO algorithm for folders or files, with a progress object.
int save(SharedImageSet* set, std::string const& location, bool folder, int compression)
{
	std::unique_ptr<DicomIoAlgorithm> writer;
	if (folder)
		writer = std::make_unique<DicomIOAlgorithmFolder>(set, IoAlgorithm::Write);
	else
		writer = std::make_unique<DicomIOAlgorithmFile>(set, IoAlgorithm::Write);
	Properties config;
	config.setParam("compression", compression);
	writer->configure(&config);
	writer->setLocation(location);
	Progress progress;
	writer->setProgress(&progress);
	writer->compute();
	writer->setProgress(nullptr);
	return writer->status();
}

class DicomIoWritePeak : public ::testing::Test
{
protected:
	void SetUp() override
	{
		OFLog::configure(OFLogger::WARN_LOG_LEVEL);
		GlobalSettings::setStorageFile(m_dir.file("settings.json"));
	}
	void TearDown() override { GlobalSettings::setStorageFile({}); }
	ScratchDir m_dir{"iowritepeak"};
};

} // namespace

// A save's peak has a part that grows with the set (what it holds of every slice) and a part its workers hold
// once each (every worker's frame in the codec): the first is bounded, so that a set of any size saves within
// 2.3 times its pixels, image included (1.3 uncompressed, where the kept datasets read the files written), plus the
// one copy that the kept datasets own where they need one; the workers' part is shown. Both come from the peaks of two saves, one
// of a slice per worker (all of them in flight at once) and one of several slices per worker. A one-slice save
// before them maps the codec's code, which the measured saves would otherwise count.
TEST_F(DicomIoWritePeak, ImageAndSaveWithinBoundOfThePixelsInEveryCode)
{
	constexpr double bound = 2.3;
	constexpr double uncompressedBound = 1.3;
	int const workers = Platform::hardwareThreads();
	double const frame = double(side) * side * sizeof(short);
	std::unique_ptr<SharedImageSet> const set = Vexaluma::Bench::ctPhantom(side, std::max(64, 8 * workers));
	std::unique_ptr<SharedImageSet> const few = Vexaluma::Bench::ctPhantom(side, workers);
	std::unique_ptr<SharedImageSet> const one = Vexaluma::Bench::ctPhantom(side, 1);
	double const pixels = double(set->get(0)->descriptor().byteSize());
	for (bool const folder : {true, false})
		for (int code = 0; code <= 9; ++code)
		{
			std::string const row = std::string(folder ? "folder" : "file") + " code " + std::to_string(code);
			SCOPED_TRACE(row);
			std::string const target = m_dir.file("out");
			auto const peakOfSave = [&](SharedImageSet* saved) {
				int status = -1;
				double const peak = residentPeakOf([&] { status = save(saved, target, folder, code); });
				std::filesystem::remove_all(target);
				EXPECT_EQ(status, 0);
				return peak;
			};
			peakOfSave(one.get());
			double const peakFew = peakOfSave(few.get());
			double const peak = peakOfSave(set.get());
			if (peak < 0 || peakFew < 0)
				GTEST_SKIP() << "the resident peak of this process cannot be started again here";
			double const perPixel = (peak - peakFew) / (pixels - workers * frame);
			double const once = peakFew - perPixel * workers * frame;
			std::printf("%-14s %.2f x pixels here; %.2f x pixels and %.1f frames per worker\n", row.c_str(),
				(pixels + peak) / pixels, 1.0 + perPixel, once / frame / workers);
			// The toolkit's lossy JPEG encoder renders every frame of a value through its image class at once:
			// one file holds the rendered frames of the whole set beside its samples while it is encoded. An
			// uncompressed save holds nothing of a slice beyond the image, which its datasets read where it is.
			// The datasets that the run keeps for a later run read their samples from the files it wrote where
			// those hold them as they are (the uncompressed codes), and one copy of the samples of their own where
			// they set them aside as what a save in another code starts from (the codes whose encoder changes the
			// samples: 4, 7, and 8 below quality 100): one more time the pixels there, and never more.
			bool const keptCopy = code == 4 || code == 7 || code == 8;
			double const saveBound = code <= 3 ? uncompressedBound : !folder && code == 4 ? 3.3 : bound;
			double const rowBound = saveBound + (keptCopy ? 1.0 : 0.0);
			if (residentSizeTells)
			{
				EXPECT_LE(1.0 + perPixel, rowBound);
			}
		}
	if (!residentSizeTells)
		GTEST_SKIP() << "saves ran; their peaks are not bounded under the address sanitizer";
}
