// Where the first copies of a retrieval are kept: a scratch file that may be missing or fill up, memory within a
// bound past which instances are refused with the reason, and the comparison of a second copy of an instance of
// many frames in work that grows with its frames.
#include "NetworkSupport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomInstanceArrivals.h"

#include <Common/EncapsulatedPixels.h>
#include <Common/ProcessorTime.h>
#include <Common/ScratchDir.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

using namespace Vexaluma;
namespace VT = Vexaluma::Test;
using Arrival = InstanceArrivals::Arrival;

namespace {

/// An instance of 8-bit grey samples, `bytes` of them, whose values follow `seed`.
std::unique_ptr<DcmDataset> instance(std::string const& uid, std::size_t bytes, unsigned seed)
{
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, uid.c_str());
	int const side = 16;
	int const frames = int(bytes / (side * side));
	VT::describeGreyBytes(*dataset, side, side, frames);
	std::vector<Uint8> samples(std::size_t(frames) * side * side);
	for (std::size_t i = 0; i < samples.size(); ++i)
		samples[i] = Uint8((i * 7 + seed * 13) & 0xFF);
	dataset->putAndInsertUint8Array(DCM_PixelData, samples.data(), unsigned(samples.size()));
	return dataset;
}

/// Runs `body` in a child process of its own (set up first by `setUp`, which says why it failed, if it did) and
/// gives what the body wrote: its failures, one a line; or the reason the child could not run it.
struct ChildRun
{
	bool ran = false;
	std::string text;
};
ChildRun inChild(std::function<std::string()> const& setUp, std::function<std::string()> const& body)
{
	int channel[2];
	if (::pipe(channel) != 0)
		return {false, "no pipe"};
	pid_t const pid = ::fork();
	if (pid == 0)
	{
		::close(channel[0]);
		::alarm(300); // a child that hangs ends, and the parent sees it did not finish
		std::string const problem = setUp();
		std::string const text = problem.empty() ? "ran\n" + body() : "setup\n" + problem;
		ssize_t const written = ::write(channel[1], text.data(), text.size());
		::_exit(written == ssize_t(text.size()) ? 0 : 1);
	}
	::close(channel[1]);
	std::string text;
	char buffer[4096];
	for (ssize_t n; (n = ::read(channel[0], buffer, sizeof(buffer))) > 0;)
		text.append(buffer, std::size_t(n));
	::close(channel[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return {false, "the child did not finish: status " + std::to_string(status)};
	if (text.rfind("ran\n", 0) == 0)
		return {true, text.substr(4)};
	return {false, text.substr(std::min<std::size_t>(text.size(), 6))};
}

/// Ways a scratch folder fills up, each set up in a child process for `folder`.
struct FullFolder
{
	char const* name;
	std::function<std::string(std::string const&)> setUp;
};

std::vector<FullFolder> fullFolders()
{
	return {
		{"a small file system of its own",
			[](std::string const& folder) -> std::string {
				// Private to the child: nobody else sees the mount, and it goes with the child.
				if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
					return std::string("no mount namespace: ") + std::strerror(errno);
				if (::mount("scratch", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
					return std::string("no tmpfs: ") + std::strerror(errno);
				return {};
			}},
		{"a file-size limit",
			[](std::string const&) -> std::string {
				std::signal(SIGXFSZ, SIG_IGN);
				rlimit limit{};
				::getrlimit(RLIMIT_FSIZE, &limit);
				limit.rlim_cur = 64 * 1024;
				if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
					return std::string("no file-size limit: ") + std::strerror(errno);
				return {};
			}},
	};
}

std::string arrivalName(Arrival arrival)
{
	switch (arrival)
	{
		case Arrival::First:
			return "first";
		case Arrival::Again:
			return "again";
		case Arrival::NoRoom:
			return "no room";
	}
	return "?";
}

} // namespace

TEST(StorageScp, AFullScratchFolderIsRecordedOnceAndMemoryHoldsFirstCopiesOnlyUpToItsBound)
{
	// Instances of 40 KiB against 64 KiB of scratch and 100 KiB of memory: the first goes to the file, the second
	// no longer fits there and is held in memory with one record, the third is held too, and from the fourth on
	// there is no room: refused, with the reason recorded once. Copies kept either way are compared when they come
	// again; a refused instance is not counted as arrived.
	for (FullFolder const& full : fullFolders())
	{
		SCOPED_TRACE(full.name);
		VT::ScratchDir const scratch("arrivals-full");
		ChildRun const run = inChild([&] { return full.setUp(scratch.path()); }, [&]() -> std::string {
			std::string failures;
			auto const check = [&failures](bool ok, std::string const& what) {
				if (!ok)
					failures += what + "\n";
			};
			std::vector<std::string> records;
			InstanceArrivals arrivals(
				scratch.path(), [] { return false; }, [&](std::string const& text) { records.push_back(text); },
				100 * 1024);
			std::vector<std::string> outcomes;
			for (int i = 0; i < 5; ++i)
			{
				auto copy = instance("1.2.3." + std::to_string(i), 40 * 1024, unsigned(i));
				outcomes.push_back(arrivalName(arrivals.arrive("1.2.3." + std::to_string(i), copy)));
			}
			check(outcomes == std::vector<std::string>{"first", "first", "first", "no room", "no room"},
				"outcomes: " + ::testing::PrintToString(outcomes));
			check(records.size() == 2, "records: " + ::testing::PrintToString(records));
			if (records.size() == 2)
			{
				check(records[0].find("in memory, up to 100 KiB: the scratch file in " + scratch.path() +
							  " takes no more") != std::string::npos,
					"first record: " + records[0]);
				check(records[1].find("refuses instances from now on") != std::string::npos,
					"second record: " + records[1]);
			}
			check(arrivals.instances() == 3, "instances: " + std::to_string(arrivals.instances()));
			check(arrivals.missing({"1.2.3.0", "1.2.3.3"}) == 1, "the refused instance counts as arrived");
			for (int i = 0; i < 2; ++i)
			{
				auto again = instance("1.2.3." + std::to_string(i), 40 * 1024, unsigned(i));
				check(arrivals.arrive("1.2.3." + std::to_string(i), again) == Arrival::Again, "a copy again");
			}
			auto other = instance("1.2.3.2", 40 * 1024, 99);
			check(arrivals.arrive("1.2.3.2", other) == Arrival::Again, "another copy again");
			check(arrivals.sameAgain() == 2, "same again: " + std::to_string(arrivals.sameAgain()));
			check(arrivals.conflicting() == std::vector<std::string>{"1.2.3.2"},
				"conflicts: " + ::testing::PrintToString(arrivals.conflicting()));
			return failures;
		});
		if (!run.ran)
		{
			std::cout << "[ SKIPPED  ] " << full.name << ": " << run.text << "\n";
			continue;
		}
		EXPECT_EQ(run.text, "");
	}
}

TEST(StorageScp, WithoutAScratchFolderFirstCopiesAreHeldInMemoryWithOneRecord)
{
	// No folder at all, and a relative name (which would land in the working folder): nothing is written
	// anywhere, the first copies are held, and that is said once.
	for (std::string const folder : {"", "scratch"})
	{
		SCOPED_TRACE("'" + folder + "'");
		std::vector<std::string> records;
		InstanceArrivals arrivals(folder, [] { return false; }, [&](std::string const& text) { records.push_back(text); });
		for (int i = 0; i < 3; ++i)
		{
			auto copy = instance("1.2.4." + std::to_string(i), 4096, unsigned(i));
			EXPECT_EQ(arrivals.arrive("1.2.4." + std::to_string(i), copy), Arrival::First);
		}
		// No descriptor of the process names a scratch file: none at the root, none in the working folder.
		for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
		{
			std::error_code error;
			std::string const target = std::filesystem::read_symlink(entry.path(), error).string();
			EXPECT_EQ(target.find("arrivals-"), std::string::npos) << target;
		}
		auto again = instance("1.2.4.1", 4096, 1);
		EXPECT_EQ(arrivals.arrive("1.2.4.1", again), Arrival::Again);
		EXPECT_EQ(arrivals.sameAgain(), 1u);
		ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
		EXPECT_NE(records[0].find("keeps the first copy of each instance in memory, up to 256 MiB"), std::string::npos)
			<< records[0];
		EXPECT_EQ(::access("scratch", F_OK), -1) << "a folder of that name was made in the working folder";
	}
}

namespace {

// The 8-bit grey samples of a frame of 2 x 2, and the lossless codestream of them.
std::vector<std::uint8_t> tinyCodestream(std::vector<Uint8> samples)
{
	DcmDataset dataset;
	VT::describeGreyBytes(dataset, 2, 2, 1);
	dataset.putAndInsertUint8Array(DCM_PixelData, samples.data(), unsigned(samples.size()));
	auto const fragments = VT::encodedFragments(dataset, EXS_JPEG2000LosslessOnly);
	return fragments.size() == 1 ? fragments.front() : std::vector<std::uint8_t>();
}

/// An instance of `frames` frames, one fragment each, in lossless JPEG 2000: every frame `same`, but the last
/// `last`.
std::unique_ptr<DcmDataset> manyFrames(
	int frames, std::vector<std::uint8_t> const& same, std::vector<std::uint8_t> const& last)
{
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.5.1");
	VT::describeGreyBytes(*dataset, 2, 2, frames);
	std::vector<std::vector<std::uint8_t>> fragments(std::size_t(frames), same);
	fragments.back() = last;
	VT::putEncapsulatedFragments(*dataset, EXS_JPEG2000LosslessOnly, std::move(fragments));
	dataset->updateOriginalXfer();
	return dataset;
}

} // namespace

TEST(StorageScp, ASecondCopyOfManyFramesIsComparedInWorkThatGrowsWithItsFrames)
{
	// Decoding all frames in one pass costs some microseconds a frame of 2 x 2; finding each frame's fragment
	// from the first fragment on costs as much again for every frame before it. The same values compare as the
	// same, one changed sample of the last frame as other content.
	Dicom::registerCodecs();
	auto const same = tinyCodestream({3, 40, 200, 255});
	auto const changed = tinyCodestream({3, 40, 200, 254});
	ASSERT_FALSE(same.empty());
	ASSERT_FALSE(changed.empty());
	constexpr double secondsPerFrame = 100e-6 * VT::sanitizerSlowdown;
	// What any comparison costs once (the codec's start, the scratch file), apart from the frames.
	constexpr double secondsOnce = 0.5 * VT::sanitizerSlowdown;
	VT::ScratchDir const scratch("arrivals-frames");
	for (int const frames : {1000, 4000, 16000})
		for (bool const differs : {false, true})
		{
			SCOPED_TRACE(std::to_string(frames) + (differs ? " frames, the last changed" : " frames"));
			auto first = manyFrames(frames, same, same);
			auto second = manyFrames(frames, same, differs ? changed : same);
			InstanceArrivals arrivals(scratch.path(), [] { return false; });
			std::vector<std::string> conflicts;
			double const seconds = VT::processorSecondsOf([&] {
				ASSERT_EQ(arrivals.arrive("1.2.5.1", first), Arrival::First);
				ASSERT_EQ(arrivals.arrive("1.2.5.1", second), Arrival::Again);
				conflicts = arrivals.conflicting();
			});
			EXPECT_EQ(conflicts.size(), differs ? 1u : 0u);
			EXPECT_EQ(arrivals.sameAgain(), differs ? 0u : 1u);
			EXPECT_LT(seconds, secondsOnce + secondsPerFrame * frames);
		}
}
