// The most memory a save through write mode holds, in every transfer syntax, into a folder and into one file: the
// image the save starts from and what the save adds at its peak stay within a bound of the pixel bytes, so that
// a save never holds several copies of a set at once.
#include "Common/ScratchDir.h"

#include <Dicom/DicomIOAlgorithm.h>

#include <VexalumaFramework/Config/GlobalSettings.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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

// A body-like phantom of `slices` slices: air around an ellipse of soft tissue with a bright ring and mild noise,
// so that the compressors see data of a real image's entropy. The CT is signed; the MR-like set is unsigned and
// stays within 12 bits.
std::unique_ptr<SharedImageSet> phantom(int slices, bool mr)
{
	constexpr int side = 512;
	std::unique_ptr<MemImage> image;
	auto fill = [&](auto* data, float air, float ring, float tissue, float spread) {
		std::mt19937 random(7);
		std::normal_distribution<float> noise(0.0f, spread);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < side; ++y)
				for (int x = 0; x < side; ++x)
				{
					double const dx = (x - side / 2) / 200.0;
					double const dy = (y - side / 2) / 150.0;
					double const r = std::sqrt(dx * dx + dy * dy);
					float value =
						r > 1.0 ? air : (r > 0.93 ? ring : tissue + 30.0f * float(std::sin(z * 0.05 + x * 0.02)));
					value = std::max(air, value + noise(random));
					data[(std::size_t(z) * side + y) * side + x] = static_cast<std::decay_t<decltype(*data)>>(value);
				}
	};
	if (mr)
	{
		auto typed = TypedImage<unsigned short>::create(side, side, slices);
		fill(typed->pointer(), 0.0f, 3000.0f, 800.0f, 20.0f);
		image = std::move(typed);
	}
	else
	{
		auto typed = TypedImage<short>::create(side, side, slices);
		fill(typed->pointer(), -1000.0f, 700.0f, 40.0f, 12.0f);
		image = std::move(typed);
	}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
	set->setModality(mr ? Data::Modality::MRI : Data::Modality::CT);
	return set;
}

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

// Each save's peak is the process's resident high-water mark above what was resident when the save started (the
// freed heap given back first), so that the codecs' own buffers count as much as ours. A small save of the same
// kind before each measured one maps the codec's code and starts the threads' heaps, which the measured save
// would otherwise count as its own.
TEST_F(DicomIoWritePeak, ImageAndSaveWithinBoundOfThePixelsInEveryCode)
{
	constexpr double bound = 2.3;
	struct Set
	{
		char const* name;
		bool mr;
	};
	for (Set const kind : {Set{"CT", false}, Set{"MR", true}})
	{
		std::unique_ptr<SharedImageSet> const set = phantom(40, kind.mr);
		std::unique_ptr<SharedImageSet> const small = phantom(2, kind.mr);
		double const pixels = double(set->get(0)->descriptor().byteSize());
		for (bool const folder : {true, false})
			for (int code = 0; code <= 9; ++code)
			{
				std::string const row =
					std::string(kind.name) + (folder ? " folder" : " file") + " code " + std::to_string(code);
				SCOPED_TRACE(row);
				std::string const target = m_dir.file("out");
				std::string const warm = m_dir.file("warm");
				ASSERT_EQ(save(small.get(), warm, folder, code), 0);
				std::filesystem::remove_all(warm);
				::malloc_trim(0);
				std::int64_t const before = statusBytes("VmRSS:");
				if (!resetResidentPeak())
					GTEST_SKIP() << "the resident peak of this process cannot be reset here";
				ASSERT_EQ(save(set.get(), target, folder, code), 0);
				double const peak = double(statusBytes("VmHWM:") - before);
				std::filesystem::remove_all(target);
				double const ratio = (pixels + peak) / pixels;
				std::printf("%-20s %.2f x pixels\n", row.c_str(), ratio);
#if !defined(__SANITIZE_ADDRESS__)
				EXPECT_LE(ratio, bound);
#endif
			}
	}
#if defined(__SANITIZE_ADDRESS__)
	// The address sanitizer keeps freed blocks in its quarantine (256 MiB) and pads every block: the resident size
	// then tells nothing about what the save holds.
	GTEST_SKIP() << "saves ran; their peaks are not bounded under the address sanitizer";
#endif
}
