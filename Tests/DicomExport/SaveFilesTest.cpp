// What a save may put its files over, and what a save that fails part-way leaves behind: targets that are not
// regular files or may not be written are refused before anything is written; a full disk or a file-size limit
// ends the save with the file and the system's reason named, and the targets as they were.
#include "ExportSupport.h"

#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomExport.h"

#include <VexalumaFramework/Core/Platform.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Every file or folder that the process syncs while a test listens: the system's call is made all the same.
namespace SyncLog {
std::mutex mutex;
bool listening = false;
std::vector<std::string> synced;
} // namespace SyncLog

// The steps of a commit, seen from its system calls: a test may make them fail as a file system that cannot swap
// names or make hard links does, and a child process may kill itself before a given step.
namespace CommitSteps {
std::atomic<bool> noSwap{false};
std::atomic<bool> noHardLinks{false};
std::atomic<int> killBefore{0}; // the step before which the process kills itself; 0: none
std::atomic<int> taken{0};
std::atomic<bool> skipSync{false};
std::mutex mutex;
bool tracing = false;
std::vector<std::string> trace; // the calls of the last commit, in order
// A latch inside a commit: before step `holdBefore` the process writes a byte to `heldPipe` and waits for one
// from `releasePipe`.
std::atomic<int> holdBefore{0};
int heldPipe = -1;
int releasePipe = -1;
// A latch on the folder lock: the first try that finds the lock taken writes a byte to `waitingPipe`.
int waitingPipe = -1;

void step(char const* call)
{
	int const number = ++taken;
	if (number == killBefore.load())
		::kill(::getpid(), SIGKILL);
	if (number == holdBefore.load())
	{
		char byte = 'h';
		if (::write(heldPipe, &byte, 1) != 1 || ::read(releasePipe, &byte, 1) != 1)
			::_exit(3);
	}
	std::lock_guard<std::mutex> const lock(mutex);
	if (tracing)
		trace.push_back(call);
}
} // namespace CommitSteps

extern "C" int renameat2(int fromFolder, char const* from, int toFolder, char const* to, unsigned flags) noexcept
{
	CommitSteps::step((flags & RENAME_EXCHANGE) ? "swap" : "rename");
	if ((flags & RENAME_EXCHANGE) && CommitSteps::noSwap)
	{
		errno = EINVAL;
		return -1;
	}
	return int(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

extern "C" int rename(char const* from, char const* to) noexcept
{
	CommitSteps::step("rename");
	return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int link(char const* from, char const* to) noexcept
{
	CommitSteps::step("link");
	if (CommitSteps::noHardLinks)
	{
		errno = EPERM;
		return -1;
	}
	return int(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int unlink(char const* path) noexcept
{
	CommitSteps::step("unlink");
	return int(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

extern "C" int flock(int fd, int operation) noexcept
{
	int const result = int(::syscall(SYS_flock, fd, operation));
	if (result != 0 && errno == EWOULDBLOCK && CommitSteps::waitingPipe >= 0)
	{
		int const error = errno;
		char byte = 'w';
		if (::write(CommitSteps::waitingPipe, &byte, 1) == 1)
			::close(CommitSteps::waitingPipe);
		CommitSteps::waitingPipe = -1;
		errno = error;
	}
	return result;
}

extern "C" int fsync(int fd)
{
	CommitSteps::step("fsync");
	{
		std::lock_guard<std::mutex> const lock(SyncLog::mutex);
		if (SyncLog::listening)
			SyncLog::synced.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
	}
	// A test that counts steps and kills processes has no use for the disk's own time.
	if (CommitSteps::skipSync)
		return 0;
	return int(::syscall(SYS_fsync, fd));
}

namespace Vexaluma::Dicom::Test {
namespace {

namespace fs = std::filesystem;

std::string contentOf(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Every entry of a folder tree (relative paths, sorted), links and pipes included, without following links.
std::vector<std::string> treeOf(std::string const& folder)
{
	std::vector<std::string> out;
	for (auto const& entry : fs::recursive_directory_iterator(folder))
		out.push_back(fs::relative(entry.path(), folder).string());
	std::sort(out.begin(), out.end());
	return out;
}

mode_t typeOf(std::string const& path)
{
	struct stat info
	{};
	EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
	return info.st_mode & S_IFMT;
}

mode_t permissionsOf(std::string const& path)
{
	struct stat info
	{};
	EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
	return info.st_mode & 07777;
}

bool save(std::vector<std::unique_ptr<DcmDataset>> const& datasets, std::string const& target, Records& records)
{
	return saveDatasets(pointers(datasets), Filesystem::Url::fromLocalFile(target), records.recorder,
		Compression::LittleEndianExplicit, 90, "", nullptr);
}

// The superuser may write any file, so the test of a file the caller may not write runs as the unprivileged
// user "nobody" (effective ids only, given back at the end); an ordinary user stays as it is.
class UnprivilegedCaller
{
public:
	UnprivilegedCaller()
	{
		if (::geteuid() != 0)
			return;
		passwd const* nobody = ::getpwnam("nobody");
		if (!nobody || ::setegid(nobody->pw_gid) != 0)
			return;
		if (::seteuid(nobody->pw_uid) != 0)
		{
			::setegid(0);
			return;
		}
		m_switched = true;
	}
	~UnprivilegedCaller()
	{
		if (m_switched)
		{
			EXPECT_EQ(::seteuid(0), 0);
			EXPECT_EQ(::setegid(0), 0);
		}
	}
	UnprivilegedCaller(UnprivilegedCaller const&) = delete;
	UnprivilegedCaller& operator=(UnprivilegedCaller const&) = delete;
	bool ready() const { return m_switched || ::geteuid() != 0; }

private:
	bool m_switched = false;
};

TEST(SaveTargets, WhatIsNotARegularFileIsLeftAsItIs)
{
	struct Case
	{
		char const* what;
		int count; // one dataset to the path, several into the folder
		char const* target; // relative to the scratch folder
		char const* blocker; // what is made at that path before the save
	};
	std::vector<Case> const cases = {
		{"link to a file", 1, "link.dcm", "link"},
		{"dangling link", 1, "link.dcm", "dangling"},
		{"pipe", 1, "pipe.dcm", "pipe"},
		{"device", 1, "device.dcm", "device"},
		{"link among the numbered files", 3, "out", "out/IMG_1 link"},
		{"pipe among the numbered files", 3, "out", "out/IMG_2 pipe"},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		ScratchDir scratch("save-targets");
		std::string const other = scratch.path + "/other.dcm";
		std::ofstream(other) << "keep";
		std::string blocked = scratch.path + "/" + c.target;
		std::string const blocker = c.blocker;
		if (c.count > 1)
		{
			fs::create_directory(blocked);
			blocked = scratch.path + "/" + blocker.substr(0, blocker.find(' '));
		}
		std::string const kind = blocker.substr(blocker.find(' ') + 1);
		if (kind == "link")
			fs::create_symlink(other, blocked);
		else if (kind == "dangling")
			fs::create_symlink(scratch.path + "/nowhere", blocked);
		else if (kind == "pipe")
			ASSERT_EQ(::mkfifo(blocked.c_str(), 0666), 0);
		else if (::mknod(blocked.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
		{
			std::cout << "(no device node: making one needs the right to, which this process has not)\n";
			continue;
		}
		mode_t const type = typeOf(blocked);
		std::vector<std::string> const before = treeOf(scratch.path);

		std::vector<std::unique_ptr<DcmDataset>> datasets;
		for (int i = 0; i < c.count; ++i)
			datasets.push_back(tinyDataset(i));
		Records records;
		EXPECT_FALSE(save(datasets, scratch.path + "/" + c.target, records));
		ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
		EXPECT_EQ(records.all()[0].code, 8);
		EXPECT_EQ(records.all()[0].type, 2);
		EXPECT_NE(records.all()[0].message.find("'" + blocked + "'"), std::string::npos) << records.all()[0].message;
		// Nothing was written, not even the numbered files before the refused one; the link still links.
		EXPECT_EQ(treeOf(scratch.path), before);
		EXPECT_EQ(typeOf(blocked), type);
		EXPECT_EQ(contentOf(other), "keep");
	}
}

TEST(SaveTargets, AFileTheCallerMayNotWriteIsRefusedOneItMayIsReplaced)
{
	ScratchDir scratch("save-permissions");
	ASSERT_EQ(::chmod(scratch.path.c_str(), 0777), 0);
	std::string const readOnly = scratch.path + "/read-only.dcm";
	std::string const shared = scratch.path + "/shared.dcm";
	std::ofstream(readOnly) << "keep";
	std::ofstream(shared) << "replace me";
	ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
	ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);

	auto one = std::vector<std::unique_ptr<DcmDataset>>();
	one.push_back(tinyDataset(0));
	Records refused, replaced;
	bool savedReadOnly = true;
	bool savedShared = false;
	{
		UnprivilegedCaller caller;
		ASSERT_TRUE(caller.ready()) << "cannot act as the user nobody";
		savedReadOnly = save(one, readOnly, refused);
		savedShared = save(one, shared, replaced);
	}
	EXPECT_FALSE(savedReadOnly);
	ASSERT_EQ(refused.all().size(), 1u) << refused.log.describe();
	EXPECT_EQ(refused.all()[0].code, 8);
	EXPECT_NE(
		refused.all()[0].message.find("'" + readOnly + "': the existing file may not be written"), std::string::npos)
		<< refused.all()[0].message;
	EXPECT_EQ(contentOf(readOnly), "keep");
	EXPECT_EQ(permissionsOf(readOnly), mode_t(0444));

	// A file the caller may write is replaced as before, and keeps its permissions (not the umask's).
	EXPECT_TRUE(savedShared) << replaced.log.describe();
	EXPECT_EQ(transferSyntaxOf(shared), "1.2.840.10008.1.2.1");
	EXPECT_EQ(permissionsOf(shared), mode_t(0666));
	EXPECT_EQ(treeOf(scratch.path), (std::vector<std::string>{"read-only.dcm", "shared.dcm"}));
}

// Three datasets, the last one far larger than the others: a limit between the two sizes fails the last file.
std::vector<std::unique_ptr<DcmDataset>> smallSmallLarge()
{
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	datasets.push_back(tinyDataset(0));
	datasets.push_back(tinyDataset(1));
	datasets.push_back(noiseDataset(256, 2, 7)); // 256 KiB of pixels
	return datasets;
}
constexpr std::size_t limitBetween = std::size_t(64) << 10;

// The file that one failure record of a save names, with the reason: the third file, or (`anyFile`) whichever
// of the three ran into the failure first.
bool namesFailedFile(std::string const& message, std::string const& folder, std::string const& reason, bool anyFile)
{
	for (char const* name : {"IMG_2", "IMG_1", "IMG_0"})
	{
		if (message.find("'" + folder + "/" + name + "': " + reason) != std::string::npos)
			return true;
		if (!anyFile)
			return false;
	}
	return false;
}

// The save into a new folder and into a folder that holds a file of the same name as one of the new ones
// and another file: after the failure the new folder is gone and the old files are as they were.
void expectNothingLeft(
	std::string const& scratch, Records const& records, std::string const& reason, bool anyFile = false)
{
	ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
	EXPECT_EQ(records.all()[0].code, 99);
	EXPECT_TRUE(namesFailedFile(records.all()[0].message, scratch + "/kept", reason, anyFile))
		<< records.all()[0].message;
	EXPECT_FALSE(fs::exists(scratch + "/new"));
	EXPECT_EQ(treeOf(scratch + "/kept"), (std::vector<std::string>{"IMG_1", "notes.txt"}));
	EXPECT_EQ(contentOf(scratch + "/kept/IMG_1"), "old");
	EXPECT_EQ(contentOf(scratch + "/kept/notes.txt"), "notes");
}

void prepareKeptFolder(std::string const& scratch)
{
	fs::create_directory(scratch + "/kept");
	std::ofstream(scratch + "/kept/IMG_1") << "old";
	std::ofstream(scratch + "/kept/notes.txt") << "notes";
}

// A file-size limit of the process: writes past it fail with "File too large" (its signal ignored).
class FileSizeLimit
{
public:
	explicit FileSizeLimit(std::size_t bytes)
	{
		m_signal = std::signal(SIGXFSZ, SIG_IGN);
		::getrlimit(RLIMIT_FSIZE, &m_old);
		rlimit limit = m_old;
		limit.rlim_cur = rlim_t(bytes);
		m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
	}
	~FileSizeLimit()
	{
		::setrlimit(RLIMIT_FSIZE, &m_old);
		std::signal(SIGXFSZ, m_signal);
	}
	FileSizeLimit(FileSizeLimit const&) = delete;
	FileSizeLimit& operator=(FileSizeLimit const&) = delete;
	bool set() const { return m_set; }

private:
	rlimit m_old{};
	void (*m_signal)(int) = nullptr;
	bool m_set = false;
};

TEST(SaveFailure, AFileLargerThanAllowedLeavesTheTargetsAsTheyWere)
{
	ScratchDir scratch("save-limit");
	prepareKeptFolder(scratch.path);
	auto const datasets = smallSmallLarge();
	Records intoNew, intoKept;
	bool savedNew = true;
	bool savedKept = true;
	{
		FileSizeLimit limit(limitBetween);
		ASSERT_TRUE(limit.set());
		savedNew = save(datasets, scratch.path + "/new/out", intoNew);
		savedKept = save(datasets, scratch.path + "/kept", intoKept);
	}
	EXPECT_FALSE(savedNew);
	EXPECT_FALSE(savedKept);
	EXPECT_EQ(intoNew.count(99, "/new/out/IMG_2': File too large"), 1u) << intoNew.log.describe();
	expectNothingLeft(scratch.path, intoKept, "File too large");
}

// A small file system of its own, unmounted at the end.
class SmallDisk
{
public:
	SmallDisk(std::string const& folder, std::size_t bytes)
		: m_folder(folder)
	{
		fs::create_directory(folder);
		std::string const options = "size=" + std::to_string(bytes);
		if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0)
			m_mounted = true;
		else
			m_reason = std::strerror(errno);
	}
	~SmallDisk()
	{
		if (m_mounted)
			::umount2(m_folder.c_str(), MNT_DETACH);
	}
	SmallDisk(SmallDisk const&) = delete;
	SmallDisk& operator=(SmallDisk const&) = delete;
	bool mounted() const { return m_mounted; }
	std::string const& reason() const { return m_reason; }

private:
	std::string m_folder;
	bool m_mounted = false;
	std::string m_reason;
};

TEST(SaveFailure, AFullDiskLeavesTheTargetsAsTheyWere)
{
	ScratchDir scratch("save-full");
	SmallDisk disk(scratch.path + "/disk", limitBetween * 2);
	if (!disk.mounted())
		GTEST_SKIP() << "a small tmpfs could not be mounted (" << disk.reason()
					 << "; it needs CAP_SYS_ADMIN); the file-size limit test covers the same road";
	std::string const root = scratch.path + "/disk";
	prepareKeptFolder(root);
	auto const datasets = smallSmallLarge();
	// The files are written side by side, so the large one may take the space that a small one needed: the
	// record names whichever file the disk refused first.
	Records intoNew, intoKept;
	EXPECT_FALSE(save(datasets, root + "/new/out", intoNew));
	ASSERT_EQ(intoNew.all().size(), 1u) << intoNew.log.describe();
	EXPECT_TRUE(namesFailedFile(intoNew.all()[0].message, root + "/new/out", "No space left on device", true))
		<< intoNew.log.describe();
	EXPECT_FALSE(save(datasets, root + "/kept", intoKept));
	expectNothingLeft(root, intoKept, "No space left on device", true);
}

TEST(SaveFailure, AFileNotWrittenWholeIsNeverPutInPlace)
{
	// A save that stops keeps the files written before the stop: a commit then must not place a file whose
	// writing failed or threw, next to one written whole.
	ScratchDir scratch("save-unfinished");
	Records records;
	ExportDetail::SaveTransaction save(records.recorder);
	auto const someBytes = [](DcmOutputStream& stream) {
		static char const bytes[] = "written whole";
		stream.write(bytes, sizeof bytes);
		return EC_Normal;
	};
	auto const failsHalfWay = [](DcmOutputStream& stream) {
		static char const bytes[] = "half";
		stream.write(bytes, sizeof bytes);
		return EC_IllegalCall;
	};
	EXPECT_TRUE(save.addFile(scratch.path + "/a.dcm", records.recorder, someBytes));
	EXPECT_FALSE(save.addFile(scratch.path + "/b.dcm", records.recorder, failsHalfWay));
	EXPECT_THROW(save.addFile(scratch.path + "/c.dcm", records.recorder,
					 [](DcmOutputStream&) -> OFCondition { throw std::runtime_error("no memory"); }),
		std::runtime_error);
	EXPECT_TRUE(save.commit());
	EXPECT_EQ(treeOf(scratch.path), std::vector<std::string>{"a.dcm"});
	EXPECT_EQ(records.count(Error::UnexpectedFailure), 1u);
}

// A dataset that a worker took just before a later one failed is still written, so that the save reports the
// failure's record (it is passed on after the records of the datasets before it) and leaves nothing behind.
TEST(SaveFailure, TheFailingDatasetsRecordArrivesWhateverTheWorkersTook)
{
	if (Platform::hardwareThreads() < 2)
		GTEST_SKIP() << "one hardware thread";
	ScratchDir scratch("save-held");
	std::string const plain = scratch.path + "/plain";
	std::ofstream(plain) << "a file, not a folder";
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (int i = 0; i < 4; ++i)
		datasets.push_back(tinyDataset(i));
	// The second file cannot be made: its folder is a file.
	auto const name = [&](std::size_t i) {
		return (i == 1 ? plain : scratch.path) + "/IMG_" + std::to_string(i);
	};
	auto const choice = ExportDetail::chooseTransferSyntax(Compression::LittleEndianExplicit, 90, 16, "test");
	HoldTakenIndex hold(0);
	Records records;
	EXPECT_FALSE(ExportDetail::writeDatasetFiles(pointers(datasets), name, choice, nullptr, records.recorder, "test"));
	ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
	EXPECT_EQ(records.all()[0].message, "Could not save '" + plain + "/IMG_1': Not a directory");
	EXPECT_EQ(treeOf(scratch.path), std::vector<std::string>{"plain"});
}

// Writes a dataset as a Part 10 file into the stream that a save hands over.
std::function<OFCondition(DcmOutputStream&)> part10(DcmDataset& dataset)
{
	return [&dataset](DcmOutputStream& stream) {
		DcmFileFormat file(&dataset);
		file.transferInit();
		OFCondition const written = file.write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr,
			EGL_recalcGL, EPD_noChange, 0, 0, 0, EWM_createNewMeta);
		file.transferEnd();
		return written;
	};
}

// What a save that is killed before its commit leaves (its files written whole, none in place yet) is hidden
// from a folder load, recursive or not; once committed, the files load.
TEST(SaveKilled, WhatItLeavesIsNeverLoadedAsData)
{
	ScratchDir scratch("save-killed");
	std::string const folder = scratch.path + "/series";
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (int i = 0; i < 3; ++i)
		datasets.push_back(noiseDataset(16, 1, unsigned(i)));
	Records records;
	ExportDetail::SaveTransaction save(records.recorder);
	for (std::size_t i = 0; i < datasets.size(); ++i)
		ASSERT_TRUE(save.addFile(folder + "/IMG_" + std::to_string(i), records.recorder, part10(*datasets[i])))
			<< records.log.describe();
	std::vector<std::string> const left = fileNames(folder);
	ASSERT_EQ(left.size(), 3u);
	for (std::string const& name : left)
		EXPECT_EQ(name.front(), '.') << name;
	for (bool const recursive : {false, true})
	{
		DatasetCache cache(0);
		EXPECT_TRUE(cache.loadFromFolder(folder, recursive).empty()) << "recursive " << recursive;
		DatasetCache parent(0);
		EXPECT_TRUE(parent.loadFromFolder(scratch.path, true).empty());
	}
	ASSERT_TRUE(save.commit());
	EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2"}));
	DatasetCache cache(0);
	EXPECT_EQ(cache.loadFromFolder(folder, false).size(), 3u);
}

// The roads of a commit: names swapped in one step; where the file system cannot, a hard link keeps the previous
// file and one rename puts the new one in; where it has no hard links either, a copy keeps it.
struct CommitRoad
{
	char const* name;
	bool noSwap;
	bool noHardLinks;
	char const* keptBy; // the call that keeps the previous file
};
CommitRoad const commitRoads[] = {
	{"names swapped", false, false, "swap"},
	{"no swap: hard link", true, false, "link"},
	{"no swap, no hard links: copy", true, true, "fsync"},
};

// A commit that cannot place one file (its target became a folder after the files were written) puts back every
// file it had replaced before it, removes the new ones and leaves nothing hidden behind, on every road. What comes
// back is the file itself (its inode, so its other names too) where the file system swaps names or makes hard
// links; where it does neither, a copy with the file's content, permissions, times and owner.
TEST(SaveFailure, ACommitThatFailsPartWayPutsBackWhatItReplaced)
{
	passwd const* nobody = ::getpwnam("nobody");
	bool const giveAway = ::geteuid() == 0 && nobody;
	for (CommitRoad const& road : commitRoads)
	{
		SCOPED_TRACE(road.name);
		ScratchDir scratch("save-commit");
		std::string const folder = scratch.path + "/series";
		fs::create_directory(folder);
		std::vector<struct stat> before(3);
		for (int i = 0; i < 4; ++i)
		{
			std::string const path = folder + "/IMG_" + std::to_string(i);
			std::ofstream(path) << "old " << i;
			// A day ago, so that a copy made now would show.
			timespec const dayAgo[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
			ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), dayAgo, 0), 0);
		}
		ASSERT_EQ(::chmod((folder + "/IMG_1").c_str(), 0600), 0);
		if (giveAway)
		{
			ASSERT_EQ(::chown((folder + "/IMG_2").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
			ASSERT_EQ(::chmod((folder + "/IMG_2").c_str(), 0666), 0);
		}
		for (int i : {0, 1, 2})
			ASSERT_EQ(::stat((folder + "/IMG_" + std::to_string(i)).c_str(), &before[std::size_t(i)]), 0);
		std::vector<std::unique_ptr<DcmDataset>> datasets;
		for (int i = 0; i < 6; ++i)
			datasets.push_back(tinyDataset(i));
		Records records;
		{
			ExportDetail::SaveTransaction save(records.recorder);
			for (std::size_t i = 0; i < datasets.size(); ++i)
				ASSERT_TRUE(save.addFile(folder + "/IMG_" + std::to_string(i), records.recorder, part10(*datasets[i])));
			fs::remove(folder + "/IMG_3");
			fs::create_directory(folder + "/IMG_3");
			CommitSteps::noSwap = road.noSwap;
			CommitSteps::noHardLinks = road.noHardLinks;
			EXPECT_FALSE(save.commit());
			CommitSteps::noSwap = false;
			CommitSteps::noHardLinks = false;
		}
		ASSERT_EQ(records.all().size(), 1u) << records.log.describe();
		EXPECT_NE(records.all()[0].message.find("'" + folder + "/IMG_3': it exists and is not a regular file"),
			std::string::npos)
			<< records.all()[0].message;
		EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"IMG_0", "IMG_1", "IMG_2", "IMG_3"}));
		for (int i : {0, 1, 2})
		{
			std::string const path = folder + "/IMG_" + std::to_string(i);
			SCOPED_TRACE(path);
			EXPECT_EQ(contentOf(path), "old " + std::to_string(i));
			struct stat after
			{};
			ASSERT_EQ(::stat(path.c_str(), &after), 0);
			struct stat const& was = before[std::size_t(i)];
			EXPECT_EQ(after.st_mode, was.st_mode);
			EXPECT_EQ(after.st_uid, was.st_uid);
			EXPECT_EQ(after.st_gid, was.st_gid);
			EXPECT_EQ(after.st_mtim.tv_sec, was.st_mtim.tv_sec);
			EXPECT_EQ(after.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
			if (!road.noHardLinks)
			{
				EXPECT_EQ(after.st_ino, was.st_ino);
			}
		}
		EXPECT_EQ(permissionsOf(folder + "/IMG_1"), mode_t(0600));
		EXPECT_EQ(typeOf(folder + "/IMG_3"), mode_t(S_IFDIR));
	}
}

// A folder of three old files; the save replaces them and adds a fourth.
constexpr int replacedFiles = 3;
constexpr int savedFiles = 4;

std::string imageName(std::string const& folder, int i)
{
	return folder + "/IMG_" + std::to_string(i);
}

void makeOldFiles(std::string const& folder)
{
	fs::remove_all(folder);
	fs::create_directory(folder);
	for (int i = 0; i < replacedFiles; ++i)
		std::ofstream(imageName(folder, i)) << "old " << i;
	::chmod(imageName(folder, 1).c_str(), 0600);
}

std::function<OFCondition(DcmOutputStream&)> textFile(std::string text)
{
	return [text](DcmOutputStream& stream) {
		stream.write(text.data(), offile_off_t(text.size()));
		return EC_Normal;
	};
}

// Writes the new files and commits them, the given road forced; kills the process before the given step of the
// commit (0: none) and says whether the commit succeeded.
bool commitNewFiles(std::string const& folder, CommitRoad const& road, int killBefore)
{
	Records records;
	ExportDetail::SaveTransaction save(records.recorder);
	for (int i = 0; i < savedFiles; ++i)
		if (!save.addFile(imageName(folder, i), records.recorder, textFile("new " + std::to_string(i))))
			return false;
	CommitSteps::noSwap = road.noSwap;
	CommitSteps::noHardLinks = road.noHardLinks;
	{
		std::lock_guard<std::mutex> const lock(CommitSteps::mutex);
		CommitSteps::trace.clear();
		CommitSteps::tracing = true;
	}
	CommitSteps::taken = 0;
	CommitSteps::killBefore = killBefore;
	bool const committed = save.commit();
	CommitSteps::killBefore = 0;
	{
		std::lock_guard<std::mutex> const lock(CommitSteps::mutex);
		CommitSteps::tracing = false;
	}
	CommitSteps::noSwap = false;
	CommitSteps::noHardLinks = false;
	return committed;
}

// Every name of the folder is whole: an old file as it was or a new one as written (a name that had no file
// before may still be missing).
void expectEveryNameWhole(std::string const& folder, bool committed)
{
	for (int i = 0; i < savedFiles; ++i)
	{
		std::string const path = imageName(folder, i);
		std::string const newText = "new " + std::to_string(i);
		if (committed)
		{
			EXPECT_EQ(contentOf(path), newText) << path;
		}
		else if (i >= replacedFiles && !fs::exists(path))
			continue;
		else
		{
			EXPECT_THAT(contentOf(path), ::testing::AnyOf(newText, "old " + std::to_string(i))) << path;
		}
		EXPECT_TRUE(fs::is_regular_file(path)) << path;
	}
	if (committed)
	{
		EXPECT_EQ(permissionsOf(imageName(folder, 1)), mode_t(0600));
	}
}

std::vector<std::string> hiddenNames(std::string const& folder)
{
	std::vector<std::string> hidden;
	for (std::string const& name : fileNames(folder))
		if (name.front() == '.')
			hidden.push_back(name);
	return hidden;
}

// A process that is certainly gone: a child that ended and was reaped.
pid_t endedProcess()
{
	pid_t const pid = ::fork();
	if (pid == 0)
		::_exit(0);
	int status = 0;
	::waitpid(pid, &status, 0);
	return pid;
}

// While it lives, syncs skip the disk: a test that counts steps or holds processes has no use for the disk's time.
struct SkipSyncs
{
	SkipSyncs() { CommitSteps::skipSync = true; }
	~SkipSyncs() { CommitSteps::skipSync = false; }
	SkipSyncs(SkipSyncs const&) = delete;
	SkipSyncs& operator=(SkipSyncs const&) = delete;
};

// A save killed before any step of its commit, on any road, leaves every name whole; what it left hidden goes with
// the next save into the folder.
TEST(SaveKilled, AKillAtAnyStepOfTheCommitLeavesEveryNameWhole)
{
	ScratchDir scratch("save-kill-steps");
	std::string const folder = scratch.path + "/series";
	SkipSyncs const skipSyncs;
	for (CommitRoad const& road : commitRoads)
	{
		SCOPED_TRACE(road.name);
		// The road as the commit takes it, undisturbed: its steps, and which of them keeps the previous files.
		makeOldFiles(folder);
		bool const committed = commitNewFiles(folder, road, 0);
		std::vector<std::string> steps;
		{
			std::lock_guard<std::mutex> const lock(CommitSteps::mutex);
			steps.swap(CommitSteps::trace);
		}
		ASSERT_TRUE(committed);
		expectEveryNameWhole(folder, true);
		EXPECT_TRUE(hiddenNames(folder).empty());
		EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string(road.keptBy)), replacedFiles + (road.noHardLinks ? 1 : 0))
			<< ::testing::PrintToString(steps);

		for (int kill = 1; kill <= int(steps.size()); ++kill)
		{
			SCOPED_TRACE("killed before step " + std::to_string(kill) + " of " + ::testing::PrintToString(steps));
			makeOldFiles(folder);
			pid_t const child = ::fork();
			ASSERT_GE(child, 0);
			if (child == 0)
				::_exit(commitNewFiles(folder, road, kill) ? 0 : 1);
			int status = 0;
			ASSERT_EQ(::waitpid(child, &status, 0), child);
			ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
			expectEveryNameWhole(folder, false);

			// The next save into the folder removes what the killed one left hidden, and only that.
			std::ofstream(folder + "/.notes") << "kept";
			Records records;
			ExportDetail::SaveTransaction later(records.recorder);
			ASSERT_TRUE(later.addFile(folder + "/LATER", records.recorder, textFile("later")));
			ASSERT_TRUE(later.commit()) << records.log.describe();
			EXPECT_EQ(hiddenNames(folder), std::vector<std::string>{".notes"});
			expectEveryNameWhole(folder, false);
		}
	}
}

// Waits for one byte on the latch's pipe: true when it came, false when every writer closed the pipe first (the
// other process ended without reaching the latch). The bound only ends a test that already failed.
bool latched(int fd)
{
	pollfd ready{fd, POLLIN, 0};
	if (::poll(&ready, 1, 120000) != 1)
		return false;
	char byte = 0;
	return ::read(fd, &byte, 1) == 1;
}

// A save of its own series in a child process: the four files "<prefix> <i>" into the folder, committed on the
// given road; its records go to `recordsFile`; exits 0 when the commit succeeded.
[[noreturn]] void saveSeriesAndExit(std::string const& folder, CommitRoad const& road, std::string const& prefix,
	std::chrono::milliseconds waitLimit, std::string const& recordsFile)
{
	Records records;
	bool committed = false;
	{
		ExportDetail::SaveTransaction save(records.recorder);
		save.setFolderWaitLimit(waitLimit);
		bool written = true;
		for (int i = 0; i < savedFiles; ++i)
			written = written &&
				save.addFile(imageName(folder, i), records.recorder, textFile(prefix + " " + std::to_string(i)));
		CommitSteps::noSwap = road.noSwap;
		CommitSteps::noHardLinks = road.noHardLinks;
		CommitSteps::taken = 0;
		committed = written && save.commit();
	}
	std::ofstream(recordsFile) << records.log.describe();
	::_exit(committed ? 0 : 1);
}

// Two processes save different series into one folder at once, the first held inside its commit (after it has
// put its first file in place) until the second has found the folder taken. The second waits for the first to
// end and then replaces its series whole; or, when it may not wait that long, fails with a record and leaves the
// first series whole. Either way the folder holds whole series only, on every road.
TEST(SaveTogether, ASaveOwnsItsFolderWhileItCommits)
{
	ScratchDir scratch("save-together");
	std::string const folder = scratch.path + "/series";
	SkipSyncs const skipSyncs;
	struct Case
	{
		char const* name;
		std::chrono::milliseconds waitLimit; // the second save's
		char const* winner; // whose files the folder holds at the end
	};
	std::vector<Case> const cases = {
		{"the second save waits", ExportDetail::SaveTransaction::defaultFolderWaitLimit, "second"},
		{"the second save may not wait", std::chrono::milliseconds(0), "first"},
	};
	for (CommitRoad const& road : commitRoads)
		for (Case const& c : cases)
		{
			SCOPED_TRACE(std::string(road.name) + ", " + c.name);
			makeOldFiles(folder);
			int held[2];
			int release[2];
			ASSERT_EQ(::pipe(held), 0);
			ASSERT_EQ(::pipe(release), 0);
			pid_t const first = ::fork();
			ASSERT_GE(first, 0);
			if (first == 0)
			{
				::close(held[0]);
				::close(release[1]);
				CommitSteps::heldPipe = held[1];
				CommitSteps::releasePipe = release[0];
				// Before the sixth step of its commit (a system call that may change a name), the first file
				// is in place on every road and the commit is not over.
				CommitSteps::holdBefore = 6;
				saveSeriesAndExit(folder, road, "first", ExportDetail::SaveTransaction::defaultFolderWaitLimit,
					scratch.path + "/first.records");
			}
			::close(held[1]);
			::close(release[0]);
			ASSERT_TRUE(latched(held[0])) << "the first save never reached its commit";

			int waiting[2];
			ASSERT_EQ(::pipe(waiting), 0);
			pid_t const second = ::fork();
			ASSERT_GE(second, 0);
			if (second == 0)
			{
				::close(waiting[0]);
				::close(held[0]);
				::close(release[1]);
				CommitSteps::waitingPipe = waiting[1];
				saveSeriesAndExit(folder, road, "second", c.waitLimit, scratch.path + "/second.records");
			}
			::close(waiting[1]);
			bool const secondWaited = latched(waiting[0]);
			::close(waiting[0]);
			// The second save has found the folder taken (or has ended without looking): the first goes on.
			char const go = 'g';
			EXPECT_EQ(::write(release[1], &go, 1), 1);
			::close(release[1]);
			::close(held[0]);
			int firstStatus = 0;
			int secondStatus = 0;
			ASSERT_EQ(::waitpid(first, &firstStatus, 0), first);
			ASSERT_EQ(::waitpid(second, &secondStatus, 0), second);
			EXPECT_TRUE(secondWaited) << "the second save committed while the first one was committing";
			EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0)
				<< firstStatus << ": " << contentOf(scratch.path + "/first.records");
			bool const secondSaved = WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0;
			std::string const secondRecords = contentOf(scratch.path + "/second.records");
			EXPECT_EQ(secondSaved, std::string(c.winner) == "second") << secondStatus << ": " << secondRecords;
			if (!secondSaved)
			{
				EXPECT_NE(secondRecords.find("Could not save into '" + folder +
							  "': the target folder is being written by another save"),
					std::string::npos)
					<< secondRecords;
			}
			for (int i = 0; i < savedFiles; ++i)
				EXPECT_EQ(contentOf(imageName(folder, i)), std::string(c.winner) + " " + std::to_string(i)) << i;
			EXPECT_TRUE(hiddenNames(folder).empty()) << ::testing::PrintToString(hiddenNames(folder));
		}
}

// A save whose files name one folder in two spellings holds that folder once: it never waits for itself.
TEST(SaveTogether, OneFolderUnderTwoSpellingsIsLockedOnce)
{
	ScratchDir scratch("save-spellings");
	Records records;
	ExportDetail::SaveTransaction save(records.recorder);
	save.setFolderWaitLimit(std::chrono::milliseconds(0));
	ASSERT_TRUE(save.addFile(scratch.path + "/A", records.recorder, textFile("a")));
	ASSERT_TRUE(save.addFile(scratch.path + "/./B", records.recorder, textFile("b")));
	EXPECT_TRUE(save.commit()) << records.log.describe();
	EXPECT_TRUE(records.all().empty()) << records.log.describe();
	EXPECT_EQ(treeOf(scratch.path), (std::vector<std::string>{"A", "B"}));
}

// What a save removes as left by killed saves: only regular files of this user named as a save names its hidden
// files, whose process is gone; nothing in other folders.
TEST(SaveKilled, OnlyHiddenFilesOfEndedSavesAreRemoved)
{
	ScratchDir scratch("save-leftovers");
	std::string const folder = scratch.path + "/series";
	fs::create_directories(folder + "/sub");
	std::string const ended = std::to_string(endedProcess());
	std::string const alive = std::to_string(::getpid());
	struct Case
	{
		std::string name;
		char const* kind; // "file", "folder" or "link"
		bool removed;
	};
	std::vector<Case> const cases = {
		{".IMG_0.tmp" + ended + "_3_44", "file", true},
		{".a b.dcm.tmp" + ended + "_0_1", "file", true},
		{".IMG_0.tmp" + ended + "_0_0.tmp" + ended + "_1_2", "file", true},
		{".IMG_0.tmp" + alive + "_0_0", "file", false}, // a save of this process
		{".IMG_0.tmp1_0_0", "file", false}, // process 1 always exists
		{".IMG_0.tmpabc_1_2", "file", false},
		{".IMG_0.tmp" + ended + "_1_2x", "file", false},
		{".IMG_0.tmp" + ended + "_1", "file", false},
		{".IMG_0.tmp_1_2", "file", false},
		{".tmp" + ended + "_0_0", "file", false},
		{"IMG_0.tmp" + ended + "_0_0", "file", false},
		{".IMG_0.TMP" + ended + "_0_0", "file", false},
		{".notes", "file", false},
		{".DIR.tmp" + ended + "_0_0", "folder", false},
		{".LNK.tmp" + ended + "_0_0", "link", false},
		{"sub/.IMG_0.tmp" + ended + "_0_0", "file", false},
	};
	for (Case const& c : cases)
	{
		std::string const path = folder + "/" + c.name;
		if (std::string(c.kind) == "folder")
			fs::create_directory(path);
		else if (std::string(c.kind) == "link")
			fs::create_symlink(scratch.path + "/elsewhere", path);
		else
			std::ofstream(path) << "left";
	}
	std::ofstream(scratch.path + "/elsewhere") << "target of a link";
	std::string const foreign = folder + "/.FOREIGN.tmp" + ended + "_0_0";
	bool const asOtherUser = ::geteuid() == 0;
	if (asOtherUser)
	{
		std::ofstream(foreign) << "another user's";
		passwd const* nobody = ::getpwnam("nobody");
		ASSERT_NE(nobody, nullptr);
		ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
	}

	Records records;
	ExportDetail::SaveTransaction save(records.recorder);
	ASSERT_TRUE(save.addFile(folder + "/IMG_0", records.recorder, textFile("new")));
	ASSERT_TRUE(save.commit()) << records.log.describe();
	for (Case const& c : cases)
		EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/" + c.name)), !c.removed) << c.name;
	if (asOtherUser)
	{
		EXPECT_TRUE(fs::exists(foreign));
	}
	EXPECT_EQ(contentOf(folder + "/IMG_0"), "new");
	EXPECT_EQ(contentOf(scratch.path + "/elsewhere"), "target of a link");
}

// Each file is synced under its hidden name, before any rename can give it its final name, and the folder is
// synced once the files are in place: a power cut never leaves a final name over a file not yet on the disk.
TEST(SaveFiles, EveryFileIsSyncedBeforeItsRenameAndTheFolderAfter)
{
	ScratchDir scratch("save-sync");
	std::string const folder = scratch.path + "/series";
	std::vector<std::unique_ptr<DcmDataset>> datasets;
	for (int i = 0; i < 3; ++i)
		datasets.push_back(tinyDataset(i));
	std::vector<std::string> synced;
	Records records;
	{
		std::lock_guard<std::mutex> const lock(SyncLog::mutex);
		SyncLog::synced.clear();
		SyncLog::listening = true;
	}
	bool const saved = save(datasets, folder, records);
	{
		std::lock_guard<std::mutex> const lock(SyncLog::mutex);
		SyncLog::listening = false;
		synced.swap(SyncLog::synced);
	}
	ASSERT_TRUE(saved) << records.log.describe();
	std::string const realFolder = fs::canonical(folder).string();
	ASSERT_FALSE(synced.empty());
	EXPECT_EQ(synced.back(), realFolder);
	for (int i = 0; i < 3; ++i)
	{
		std::string const hidden = realFolder + "/.IMG_" + std::to_string(i) + ".tmp";
		EXPECT_EQ(std::count_if(synced.begin(), synced.end(),
					  [&](std::string const& path) { return path.rfind(hidden, 0) == 0; }),
			1)
			<< "IMG_" << i;
	}
}

} // namespace
} // namespace Vexaluma::Dicom::Test
