/*
 * Checks, creates and lists a folder through std::filesystem, and reports every failure through
 * the return value instead of throwing, since each filesystem call takes an error_code. scan lists
 * one level, keeps the entries the optional filter accepts and can sort them by file name.
 * scanRecursive walks the whole tree and sorts the full paths it finds.
 */
#include <VexalumaFramework/Filesystem/Directory.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace Vexaluma::Filesystem {

bool Directory::exists() const
{
	return m_path.isDirectory();
}

bool Directory::createRecursive() const
{
	if (m_path.isEmpty())
		return false;
	std::error_code ec;
	fs::create_directories(m_path.toStd(), ec);
	// Success means the folder is there afterwards, so a folder that already existed counts as
	// success and the error code is not consulted.
	return m_path.isDirectory();
}

std::vector<Path> Directory::scan(std::function<bool(Path const&)> const& filter, int sortOption) const
{
	std::vector<Path> result;
	std::error_code ec;
	fs::directory_iterator it(m_path.toStd(), fs::directory_options::skip_permission_denied, ec);
	// An error while iterating ends the loop quietly, and the entries gathered so far are
	// returned.
	for (; !ec && it != fs::directory_iterator(); it.increment(ec))
	{
		Path p(it->path().string());
		if (!filter || filter(p))
			result.push_back(std::move(p));
	}
	if (sortOption == SortByName)
	{
		// Each name is taken once, not once per comparison.
		std::vector<std::pair<std::string, std::size_t>> names;
		names.reserve(result.size());
		for (std::size_t i = 0; i < result.size(); ++i)
			names.emplace_back(result[i].filename(), i);
		// Pairs compare by name and then by original index, so entries with equal names keep their
		// scan order.
		std::sort(names.begin(), names.end());
		std::vector<Path> sorted;
		sorted.reserve(result.size());
		for (auto const& name : names)
			sorted.push_back(std::move(result[name.second]));
		return sorted;
	}
	return result;
}

std::vector<Path> Directory::scanRecursive(std::function<bool(Path const&)> const& filter) const
{
	std::vector<Path> result;
	std::error_code ec;
	fs::recursive_directory_iterator it(m_path.toStd(), fs::directory_options::skip_permission_denied, ec);
	for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
	{
		Path p(it->path().string());
		if (!filter || filter(p))
			result.push_back(std::move(p));
	}
	std::sort(result.begin(), result.end());
	return result;
}

} // namespace Vexaluma::Filesystem
