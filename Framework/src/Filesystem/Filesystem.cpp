#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include "OwnerOnly.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Vexaluma::Filesystem {

namespace {

/// `folder` made absolute when it is a folder this process may create files in; else the reason it is not.
std::optional<Path> usableFolder(std::string const& folder, std::string& reason)
{
	char resolved[PATH_MAX];
	if (!::realpath(folder.c_str(), resolved))
	{
		reason = std::strerror(errno);
		return std::nullopt;
	}
	struct stat status
	{};
	if (::stat(resolved, &status) != 0 || !S_ISDIR(status.st_mode))
	{
		reason = "not a folder";
		return std::nullopt;
	}
	// The kernel's own judgement, also for root: a read-only mount or an immutable folder refuses writes.
	if (::access(resolved, W_OK | X_OK) != 0)
	{
		reason = std::strerror(errno);
		return std::nullopt;
	}
	return Path(std::string(resolved));
}

} // namespace

std::optional<Path> tempDirectory()
{
	constexpr char const* channel = "Filesystem";
	constexpr char const* fallback = "/tmp";
	std::string const fromEnv = Platform::getEnvironmentVariable("TMPDIR");
	std::string reason;
	if (!fromEnv.empty())
	{
		if (auto folder = usableFolder(fromEnv, reason))
			return folder;
		VEXALUMA_LOG(Log::Level::Warning, channel,
			"The temporary folder named by TMPDIR, {}, cannot take files ({}); {} is used instead.", fromEnv, reason,
			fallback);
	}
	if (auto folder = usableFolder(fallback, reason))
		return folder;
	VEXALUMA_LOG(Log::Level::Error, channel, "There is no temporary folder: {} cannot take files ({}).", fallback,
		reason);
	return std::nullopt;
}

std::string randomPath(std::string_view model)
{
	static thread_local std::mt19937_64 engine{std::random_device{}()};
	std::uniform_int_distribution<int> digit(0, 15);
	std::string out(model);
	for (char& c : out)
		if (c == '%')
			c = "0123456789abcdef"[digit(engine)];
	return out;
}

std::optional<Path> createTemporaryFile(Path const& folder, std::string_view prefix, std::string_view suffix)
{
	std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
	int const fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size())); // creates it 0600, O_EXCL
	if (fd < 0)
		return std::nullopt;
	::close(fd);
	return Path(pattern);
}

std::optional<Path> createTemporaryDirectory(Path const& folder, std::string_view prefix)
{
	std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
	if (!::mkdtemp(pattern.data())) // creates it 0700
		return std::nullopt;
	return Path(pattern);
}

int openOwnerOnly(Path const& path, bool truncate)
{
	constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;
	int const fd = ::open(
		path.string().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (truncate ? O_TRUNC : O_APPEND), ownerOnly);
	if (fd < 0)
		return -1;
	// A file that existed keeps its mode through open(): it is narrowed before anything is written. One of
	// another owner cannot be changed; its owner chose who reads it.
	struct stat status
	{};
	if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) != ownerOnly)
		static_cast<void>(::fchmod(fd, ownerOnly));
	return fd;
}

bool remove(Path const& path)
{
	if (path.isEmpty())
		return false;
	std::error_code ec;
	fs::remove_all(path.toStd(), ec);
	return !fs::exists(fs::symlink_status(path.toStd(), ec));
}

} // namespace Vexaluma::Filesystem
