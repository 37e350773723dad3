// The files of one save: targets that may be replaced, whole files under temporary names, and a save that either
// puts every file in place or leaves the folder as it found it.
#include "Dicom/DicomExport.h"
#include "Dicom/DicomFileIdentity.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcostrma.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace Vexaluma::Dicom::ExportDetail {

namespace {

// The toolkit hands over its output in small pieces (a tag, a length); they are gathered before each system call.
constexpr std::size_t outputBufferSize = std::size_t(1) << 16;
// What the consumer claims it can take at once: "unlimited" cannot be said, and the toolkit's filters add to
// the claim, so it stays far from the type's limit (the toolkit's own file consumer claims as much).
constexpr offile_off_t availableBytes = offile_off_t(10) << 20;
constexpr int temporaryNameAttempts = 16;
constexpr char const* temporaryMarker = ".tmp";
constexpr unsigned temporaryNameRandomRange = 100000;
constexpr mode_t newFolderMode = 0777; // narrowed by the umask, as for any new folder
constexpr mode_t newFileMode = 0666;
constexpr mode_t permissionBits = 0777;

std::string systemReason(int error)
{
	return std::strerror(error);
}

std::string cannotSave(std::string const& path, std::string const& reason)
{
	return "Could not save '" + path + "': " + reason;
}

// Passes the toolkit's output to a file descriptor and keeps the system's reason when a write fails, which the
// toolkit's own file stream forgets (it reports a premature end of stream at best).
class DescriptorConsumer : public DcmConsumer
{
public:
	explicit DescriptorConsumer(int fd)
		: m_fd(fd)
	{
		m_buffer.reserve(outputBufferSize);
	}

	OFBool good() const override { return m_error == 0; }
	OFCondition status() const override { return m_error == 0 ? EC_Normal : EC_InvalidStream; }
	// As with the toolkit's file consumer (which buffers through stdio), what is gathered counts as handed on:
	// a filter that waits for its consumer to be flushed would otherwise never finish its stream.
	OFBool isFlushed() const override { return OFTrue; }
	offile_off_t avail() const override { return m_error == 0 ? availableBytes : offile_off_t(0); }

	offile_off_t write(void const* buf, offile_off_t buflen) override
	{
		if (m_error != 0 || !buf || buflen <= 0)
			return 0;
		auto const* bytes = static_cast<char const*>(buf);
		std::size_t const length = std::size_t(buflen);
		m_digest.add(bytes, length);
		if (m_buffer.size() + length > outputBufferSize)
		{
			flush();
			if (m_error != 0)
				return 0;
		}
		if (length >= outputBufferSize)
			return writeAll(bytes, length) ? buflen : 0;
		m_buffer.insert(m_buffer.end(), bytes, bytes + length);
		return buflen;
	}

	void flush() override
	{
		if (m_error == 0 && !m_buffer.empty() && writeAll(m_buffer.data(), m_buffer.size()))
			m_buffer.clear();
	}

	/// The errno of the first failed write; 0 when every write went through.
	int error() const { return m_error; }
	/// The digest of every byte handed over.
	std::uint64_t digest() const { return m_digest.value(); }

private:
	bool writeAll(char const* bytes, std::size_t length)
	{
		while (length > 0)
		{
			ssize_t const written = ::write(m_fd, bytes, length);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0)
			{
				m_error = written < 0 ? errno : EIO;
				return false;
			}
			bytes += written;
			length -= std::size_t(written);
		}
		return true;
	}

	int m_fd;
	int m_error = 0;
	std::vector<char> m_buffer;
	ByteDigest m_digest;
};

class DescriptorStream : public DcmOutputStream
{
public:
	explicit DescriptorStream(DescriptorConsumer& consumer)
		: DcmOutputStream(&consumer)
	{}
	// The end of a compressed stream (deflate) leaves its filter only on a flush after the dataset was written.
	~DescriptorStream() override { flush(); }
	DescriptorStream(DescriptorStream const&) = delete;
	DescriptorStream& operator=(DescriptorStream const&) = delete;
};

std::string parentOf(std::string const& path)
{
	std::size_t const slash = path.find_last_of('/');
	if (slash == std::string::npos)
		return {};
	return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A hidden name beside `path` that carries the process ID, so that what a killed save leaves can be told from what
// a running one uses: ".<name>.tmp<pid>_<counter>_<random>". A folder scan skips names that start with a dot, so
// what a killed save leaves is never loaded as data.
std::string temporaryName(std::string const& path)
{
	static std::atomic<unsigned> counter{0};
	std::random_device random;
	std::size_t const slash = path.find_last_of('/');
	std::string const folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
	std::string const base = slash == std::string::npos ? path : path.substr(slash + 1);
	return folder + "." + base + temporaryMarker + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
		std::to_string(random() % temporaryNameRandomRange);
}

// A new, empty file beside `path` that only this save uses; the descriptor, or -1 with errno set.
int createTemporarySibling(std::string const& path, std::string& name)
{
	for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt)
	{
		std::string const candidate = temporaryName(path);
		int const fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode);
		if (fd >= 0)
		{
			name = candidate;
			return fd;
		}
		if (errno != EEXIST)
			return -1;
	}
	errno = EEXIST;
	return -1;
}

// The process that a hidden name of ours names: its ID, or 0 when the name is not one that temporaryName makes
// (digits where digits belong, nothing else after them).
pid_t temporaryOwner(std::string const& name)
{
	if (name.size() < 2 || name[0] != '.')
		return 0;
	// From the end: "_<random>", "_<counter>", then "<pid>" after the marker.
	std::size_t end = name.size();
	auto const digitsBefore = [&](std::size_t stop) {
		std::size_t start = stop;
		while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9')
			--start;
		return start;
	};
	for (int group = 0; group < 2; ++group)
	{
		std::size_t const start = digitsBefore(end);
		if (start == end || start == 0 || name[start - 1] != '_')
			return 0;
		end = start - 1;
	}
	std::size_t const start = digitsBefore(end);
	std::size_t const markerLength = std::strlen(temporaryMarker);
	// At least one character of the target's name between the leading dot and the marker.
	if (start == end || end - start > 9 || start < markerLength + 2 ||
		name.compare(start - markerLength, markerLength, temporaryMarker) != 0)
		return 0;
	return static_cast<pid_t>(std::stol(name.substr(start, end - start)));
}

// Removes from `folder` the hidden files that saves of this user left when they were killed: regular files named
// as ours whose process is gone. Anything else stays, also what a running save (of this process or another) uses.
void removeAbandonedTemporaries(std::string const& folder)
{
	DIR* const dir = ::opendir(folder.empty() ? "." : folder.c_str());
	if (!dir)
		return;
	std::string const prefix = folder.empty() ? std::string() : folder + "/";
	uid_t const user = ::geteuid();
	std::vector<std::string> abandoned;
	while (dirent const* entry = ::readdir(dir))
	{
		std::string const name = entry->d_name;
		pid_t const owner = temporaryOwner(name);
		if (owner <= 0 || owner == ::getpid())
			continue;
		// A process that exists, whoever's it is, may still be saving.
		if (::kill(owner, 0) == 0 || errno != ESRCH)
			continue;
		struct stat info
		{};
		if (::lstat((prefix + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != user)
			continue;
		abandoned.push_back(prefix + name);
	}
	::closedir(dir);
	for (std::string const& path : abandoned)
		::unlink(path.c_str());
}

// Makes what was written to the folder (new names, renames) last through a power cut.
int syncFolder(std::string const& folder)
{
	int const fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	int const error = ::fsync(fd) == 0 ? 0 : errno;
	::close(fd);
	return error;
}

// A copy of the regular file `source` under a new hidden name beside `target`, with its permission bits, its
// times and (where the caller may give it) its owner, synced; false with errno set (and nothing left) when it
// cannot be made. A file system without hard links keeps no other names of the file that a copy could lose.
bool copyAside(std::string const& source, std::string const& target, std::string& copy)
{
	int const in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return false;
	struct stat info
	{};
	int out = ::fstat(in, &info) == 0 ? createTemporarySibling(target, copy) : -1;
	int error = out < 0 ? errno : 0;
	if (out >= 0)
	{
		::fchmod(out, info.st_mode & permissionBits);
		std::vector<char> buffer(outputBufferSize);
		for (;;)
		{
			ssize_t const got = ::read(in, buffer.data(), buffer.size());
			if (got < 0 && errno == EINTR)
				continue;
			if (got <= 0)
			{
				error = got < 0 ? errno : 0;
				break;
			}
			char const* bytes = buffer.data();
			std::size_t left = std::size_t(got);
			while (left > 0 && error == 0)
			{
				ssize_t const written = ::write(out, bytes, left);
				if (written < 0 && errno == EINTR)
					continue;
				if (written <= 0)
					error = written < 0 ? errno : EIO;
				else
				{
					bytes += written;
					left -= std::size_t(written);
				}
			}
			if (error != 0)
				break;
		}
		if (error == 0)
		{
			// Only the superuser may give a file away; another caller's copy stays its own.
			if (::fchown(out, info.st_uid, info.st_gid) != 0)
				errno = 0;
			::fchmod(out, info.st_mode & permissionBits);
			timespec const times[2] = {info.st_atim, info.st_mtim};
			::futimens(out, times);
		}
		if (error == 0 && ::fsync(out) != 0)
			error = errno;
		if (::close(out) != 0 && error == 0)
			error = errno;
		if (error != 0)
			::unlink(copy.c_str());
	}
	::close(in);
	errno = error;
	return error == 0;
}

// Puts `from` at `to`, so that `to` names a whole file at every moment: the old one until the new one is there.
// What was at `to` (a regular file) is kept until the save succeeds: under the name `from` when the system can
// swap the two names in one step; else under a second name of the same file (a hard link) beside `to`; where the
// file system has no hard links either, as a copy beside `to`. `kept` tells where, empty when nothing was there.
// False with errno set when nothing changed.
bool placeKeepingPrevious(std::string const& from, std::string const& to, std::string& kept)
{
	kept.clear();
	struct stat info
	{};
	if (::lstat(to.c_str(), &info) != 0)
		return std::rename(from.c_str(), to.c_str()) == 0;
	if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
	{
		kept = from;
		return true;
	}
	if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EXDEV)
		return false;
	// No swap: the previous file gets a second name first, and the new one then replaces the first name in one
	// rename. Moving the previous file aside instead would leave the name empty in between.
	std::string aside;
	bool linked = false;
	for (int attempt = 0; attempt < temporaryNameAttempts && !linked; ++attempt)
	{
		aside = temporaryName(to);
		linked = ::link(to.c_str(), aside.c_str()) == 0;
		if (!linked && errno != EEXIST)
			break;
	}
	if (!linked)
	{
		if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
			return false;
		// No hard links either: the previous file is kept as a copy, which costs its bytes once.
		if (!copyAside(to, to, aside))
			return false;
	}
	if (std::rename(from.c_str(), to.c_str()) != 0)
	{
		int const error = errno;
		::unlink(aside.c_str());
		errno = error;
		return false;
	}
	kept = aside;
	return true;
}

// The folders of one commit, each locked against the commits of other saves (of this process or another) until
// the commit has ended. The lock is the kernel's lock on the folder itself: nothing is created in the folder
// (no name to race for through a link, no file of another user to open), anybody who may save into a folder
// that they may read may take it, and it goes with the process that held it, also when that process is killed.
class FolderLocks
{
public:
	FolderLocks() = default;
	~FolderLocks()
	{
		for (int fd : m_descriptors)
			::close(fd);
	}
	FolderLocks(FolderLocks const&) = delete;
	FolderLocks& operator=(FolderLocks const&) = delete;

	/// Locks `folder`, waiting at most `limit` while another save holds it: 0, EWOULDBLOCK when the other save
	/// still held it at the end, or the system's reason why the folder could not be locked at all.
	int lock(std::string const& folder, std::chrono::milliseconds limit)
	{
		int const fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return errno;
		// One folder under two spellings is locked once: a second lock would wait for the first.
		struct stat info
		{};
		if (::fstat(fd, &info) == 0)
		{
			for (auto const& held : m_folders)
				if (held.first == info.st_dev && held.second == info.st_ino)
				{
					::close(fd);
					return 0;
				}
		}
		// Polled rather than blocked on, so that the wait has its bound; a commit holds the lock for its
		// renames only, so the pauses stay short.
		constexpr auto pause = std::chrono::milliseconds(5);
		auto const deadline = std::chrono::steady_clock::now() + limit;
		for (;;)
		{
			if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
			{
				m_descriptors.push_back(fd);
				m_folders.emplace_back(info.st_dev, info.st_ino);
				return 0;
			}
			int const error = errno;
			if (error == EINTR)
				continue;
			auto const now = std::chrono::steady_clock::now();
			if (error != EWOULDBLOCK || now >= deadline)
			{
				::close(fd);
				return error;
			}
			auto const wait = std::min<std::chrono::nanoseconds>(pause, deadline - now);
			timespec const interval{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
			::nanosleep(&interval, nullptr);
		}
	}

private:
	std::vector<int> m_descriptors;
	std::vector<std::pair<dev_t, ino_t>> m_folders;
};

} // namespace

std::optional<std::string> refusedTarget(std::string const& path)
{
	struct stat info
	{};
	// A path that cannot even be looked at (a file as a folder, a name too long) fails when it is written, with
	// the system's reason.
	if (::lstat(path.c_str(), &info) != 0)
		return std::nullopt;
	// Renaming over a link, a device or a pipe would silently put a plain file in its place.
	if (S_ISLNK(info.st_mode))
		return cannotSave(path, "it is a symbolic link, which is left as it is");
	if (!S_ISREG(info.st_mode))
		return cannotSave(path, "it exists and is not a regular file");
	// Replacing a file needs only the folder's write permission; the file's own must allow it too. The effective
	// ids decide, as they would for opening the file: the superuser may, others by the mode bits and ACLs.
	if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
		return cannotSave(path, "the existing file may not be written (" + systemReason(errno) + ")");
	return std::nullopt;
}

SaveTransaction::SaveTransaction(ErrorRecorder const& recorder)
	: m_recorder(recorder)
{}

SaveTransaction::~SaveTransaction()
{
	if (!m_finished)
		rollBack();
}

bool SaveTransaction::checkTarget(std::string const& path) const
{
	if (std::optional<std::string> const refusal = refusedTarget(path))
	{
		m_recorder.registerError(Error::BadLocation, Error::Failure, *refusal);
		return false;
	}
	return true;
}

bool SaveTransaction::createFolders(std::string const& folder, ErrorRecorder const& recorder)
{
	if (folder.empty())
		return true;
	struct stat info
	{};
	if (::stat(folder.c_str(), &info) == 0)
		return true;
	if (!createFolders(parentOf(folder), recorder))
		return false;
	if (::mkdir(folder.c_str(), newFolderMode) != 0 && errno != EEXIST)
	{
		recorder.registerError(
			Error::BadLocation, Error::Failure, "Could not create the folder '" + folder + "': " + systemReason(errno));
		return false;
	}
	m_createdFolders.push_back(folder);
	return true;
}

bool SaveTransaction::addFile(std::string const& path, ErrorRecorder const& recorder,
	std::function<OFCondition(DcmOutputStream&)> const& write, WrittenValue* writtenFile)
{
	if (std::optional<std::string> const refusal = refusedTarget(path))
	{
		recorder.registerError(Error::BadLocation, Error::Failure, *refusal);
		return false;
	}
	File file;
	file.path = path;
	int fd = -1;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!createFolders(parentOf(path), recorder))
			return false;
		fd = createTemporarySibling(path, file.temporary);
		if (fd < 0)
		{
			recorder.registerError(Error::UnexpectedFailure, Error::Failure, cannotSave(path, systemReason(errno)));
			return false;
		}
		// A replaced file keeps who may read it: a private file must not come back readable by everybody.
		struct stat existing
		{};
		if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
		{
			::fchmod(fd, existing.st_mode & permissionBits);
		}
		m_files.push_back(file);
	}

	// A file that was not written whole never goes in place, not even by a commit that keeps what a cancelled
	// save wrote: its temporary file goes at once, also when the writing throws.
	struct Unfinished
	{
		SaveTransaction& save;
		std::string const& temporary;
		int fd;
		bool done = false;
		~Unfinished()
		{
			if (fd >= 0)
				::close(fd);
			if (!done)
				save.discardTemporary(temporary);
		}
	} unfinished{*this, file.temporary, fd};

	DescriptorConsumer consumer(fd);
	OFCondition written = EC_Normal;
	{
		DescriptorStream stream(consumer);
		written = write(stream);
	}
	consumer.flush();
	int error = consumer.error();
	// The file is whole on the disk before it may get its final name, also after a power cut.
	if (error == 0 && written.good() && ::fsync(fd) != 0)
		error = errno;
	// What the file is once written: a rename into place keeps it.
	struct stat status
	{};
	if (error == 0 && written.good() && writtenFile)
	{
		if (::fstat(fd, &status) != 0)
			error = errno;
		writtenFile->path = path;
		writtenFile->identity = FileIdentity::of(status);
		writtenFile->digest = consumer.digest();
	}
	unfinished.fd = -1;
	if (::close(fd) != 0 && error == 0)
		error = errno;
	if (error != 0 || written.bad())
	{
		recorder.registerError(Error::UnexpectedFailure, Error::Failure,
			cannotSave(path, error != 0 ? systemReason(error) : std::string(written.text())));
		return false;
	}
	unfinished.done = true;
	return true;
}

void SaveTransaction::discardTemporary(std::string const& temporary)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto file = m_files.begin(); file != m_files.end(); ++file)
		if (file->temporary == temporary)
		{
			m_files.erase(file);
			break;
		}
	::unlink(temporary.c_str());
}

void SaveTransaction::discard(std::string const& path)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (auto file = m_files.begin(); file != m_files.end(); ++file)
		if (file->path == path)
		{
			::unlink(file->temporary.c_str());
			m_files.erase(file);
			return;
		}
}

void SaveTransaction::setFolderWaitLimit(std::chrono::milliseconds limit)
{
	m_folderWaitLimit = limit;
}

bool SaveTransaction::commit()
{
	m_finished = true;
	std::set<std::string> targetFolders;
	for (File const& file : m_files)
		targetFolders.insert(parentOf(file.path));
	// The save owns its folders while it commits: another save's commit into one of them waits for this one to
	// end, or fails when it does not end in time, and never mixes its files with this one's. The folders are
	// locked in the order of their names, so that two saves into the same folders never wait for each other.
	FolderLocks locks;
	for (std::string const& folder : targetFolders)
	{
		int const error = locks.lock(folder, m_folderWaitLimit);
		std::string const shown = folder.empty() ? std::string(".") : folder;
		if (error == EWOULDBLOCK)
		{
			m_recorder.registerError(Error::UnexpectedFailure, Error::Failure,
				"Could not save into '" + shown + "': the target folder is being written by another save (waited " +
					std::to_string(m_folderWaitLimit.count()) + " ms)");
			rollBack();
			return false;
		}
		if (error != 0)
		{
			// A folder that cannot be read, or a file system without locks: the save goes on unguarded.
			m_recorder.registerError(Error::UnexpectedFailure, Error::Warning,
				"Could not lock the folder '" + shown + "' against other saves (" + systemReason(error) +
					"): a save into it at the same time could mix its files with these");
		}
	}
	// What killed saves left in these folders goes first; this save's own files carry a living process's ID.
	for (std::string const& folder : targetFolders)
		removeAbandonedTemporaries(folder);
	for (std::size_t i = 0; i < m_files.size(); ++i)
	{
		File& file = m_files[i];
		// The target may have changed since it was checked.
		if (!checkTarget(file.path))
			return undoCommit(i);
		if (!placeKeepingPrevious(file.temporary, file.path, file.previous))
		{
			m_recorder.registerError(
				Error::UnexpectedFailure, Error::Failure, cannotSave(file.path, systemReason(errno)));
			return undoCommit(i);
		}
	}
	// Every file is in place: what they replaced goes, and the folders keep the new names through a power cut.
	std::set<std::string> folders;
	for (File const& file : m_files)
	{
		if (!file.previous.empty())
			::unlink(file.previous.c_str());
		folders.insert(parentOf(file.path));
	}
	for (std::string const& folder : m_createdFolders)
		folders.insert(parentOf(folder));
	m_files.clear();
	m_createdFolders.clear();
	for (std::string const& folder : folders)
		if (int const error = syncFolder(folder))
		{
			// The files are in place and whole; only their lasting through a power cut is in doubt.
			m_recorder.registerError(Error::UnexpectedFailure, Error::Warning,
				"Could not sync the folder '" + folder + "': " + systemReason(error));
		}
	return true;
}

bool SaveTransaction::undoCommit(std::size_t placed)
{
	// What was put in place goes again: a replaced file comes back from where it was kept, a new one is removed.
	for (std::size_t i = 0; i < placed; ++i)
	{
		File const& file = m_files[i];
		if (!file.previous.empty())
		{
			if (std::rename(file.previous.c_str(), file.path.c_str()) != 0)
				m_recorder.registerError(Error::UnexpectedFailure, Error::Failure,
					"Could not put back '" + file.path + "' (it is kept as '" + file.previous +
						"'): " + systemReason(errno));
		}
		else
			::unlink(file.path.c_str());
	}
	for (std::size_t i = placed; i < m_files.size(); ++i)
		::unlink(m_files[i].temporary.c_str());
	std::set<std::string> folders;
	for (File const& file : m_files)
		folders.insert(parentOf(file.path));
	m_files.clear();
	removeCreatedFolders();
	for (std::string const& folder : folders)
		syncFolder(folder);
	return false;
}

void SaveTransaction::rollBack()
{
	m_finished = true;
	for (File const& file : m_files)
		::unlink(file.temporary.c_str());
	m_files.clear();
	removeCreatedFolders();
}

void SaveTransaction::removeCreatedFolders()
{
	// Only folders this save made, deepest first, and only when empty: anything else put there stays.
	for (auto it = m_createdFolders.rbegin(); it != m_createdFolders.rend(); ++it)
		::rmdir(it->c_str());
	m_createdFolders.clear();
}

} // namespace Vexaluma::Dicom::ExportDetail
