#pragma once
// Paths on the local file system.
#include <filesystem>
#include <string>
#include <string_view>

namespace Vexaluma::Filesystem {

class File;

/// A local path held as text (UTF-8). Queries do not throw.
class Path
{
public:
	Path() = default;
	Path(std::string path)
		: m_path(std::move(path))
	{}
	Path(char const* path)
		: m_path(path ? path : "")
	{}
	Path(std::filesystem::path const& path)
		: m_path(path.string())
	{}

	std::string const& string() const { return m_path; }
	std::filesystem::path toStd() const { return std::filesystem::path(m_path); }
	bool isEmpty() const { return m_path.empty(); }

	bool exists() const;
	bool isDirectory() const;
	bool isFile() const; ///< a regular file (after following links)
	/// The extension without the dot ("dcm" for "a/b.dcm"); empty when there is none.
	std::string extension() const;
	std::string filename() const;
	Path parentPath() const;
	/// Absolute and lexically normal (no "." or ".." parts); the path itself when that fails.
	Path makeAbsolute() const;
	bool isAbsolute() const;
	Path operator/(std::string_view child) const;
	File asFile() const;

	bool operator==(Path const& o) const { return m_path == o.m_path; }
	bool operator!=(Path const& o) const { return m_path != o.m_path; }
	bool operator<(Path const& o) const { return m_path < o.m_path; }

private:
	std::string m_path;
};

} // namespace Vexaluma::Filesystem
