/*
 * Answers questions about a path held as a string by building a std::filesystem::path on each
 * call. The existence and type checks treat an empty path as absent and turn filesystem errors
 * into false. asFile hands the path to File.
 */
#include <VexalumaFramework/Filesystem/File.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <system_error>

namespace fs = std::filesystem;

namespace Vexaluma::Filesystem {

bool Path::exists() const
{
	std::error_code ec;
	return !m_path.empty() && fs::exists(fs::path(m_path), ec);
}

bool Path::isDirectory() const
{
	std::error_code ec;
	return !m_path.empty() && fs::is_directory(fs::path(m_path), ec);
}

bool Path::isFile() const
{
	std::error_code ec;
	return !m_path.empty() && fs::is_regular_file(fs::path(m_path), ec);
}

std::string Path::extension() const
{
	std::string ext = fs::path(m_path).extension().string();
	// Only the last extension is kept, without its dot: "a/b.tar.gz" gives "gz", and "a/b" gives
	// "".
	if (!ext.empty() && ext[0] == '.')
		ext.erase(0, 1);
	return ext;
}

std::string Path::filename() const
{
	return fs::path(m_path).filename().string();
}

Path Path::parentPath() const
{
	std::string text = m_path;
	// "a/b/" names the folder b: its parent is "a".
	while (text.size() > 1 && text.back() == '/')
		text.pop_back();
	// "a/b/" is trimmed to "a/b", whose parent is "a"; the loop keeps one character, so "/" stays
	// "/".
	return Path(fs::path(text).parent_path().string());
}

Path Path::makeAbsolute() const
{
	std::error_code ec;
	fs::path p = fs::absolute(fs::path(m_path), ec);
	// On failure the path comes back unchanged rather than empty.
	if (ec)
		return *this;
	// lexically_normal folds "." and ".." without touching the disk, so symlinks are not resolved.
	return Path(p.lexically_normal().string());
}

bool Path::isAbsolute() const
{
	return fs::path(m_path).is_absolute();
}

Path Path::operator/(std::string_view child) const
{
	return Path((fs::path(m_path) / fs::path(std::string(child))).string());
}

File Path::asFile() const
{
	return File(*this);
}

} // namespace Vexaluma::Filesystem
