#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include <cstdlib>
#include <random>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Vexaluma::Filesystem {

Path tempDirectory()
{
	Path const fromEnv(Platform::getEnvironmentVariable("TMPDIR"));
	if (!fromEnv.isEmpty() && fromEnv.isDirectory())
		return fromEnv;
	return Path("/tmp");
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

bool remove(Path const& path)
{
	if (path.isEmpty())
		return false;
	std::error_code ec;
	fs::remove_all(path.toStd(), ec);
	return !fs::exists(fs::symlink_status(path.toStd(), ec));
}

} // namespace Vexaluma::Filesystem
