#pragma once
// Folders: creation and listing.
#include <VexalumaFramework/Filesystem/Path.h>

#include <functional>
#include <vector>

namespace Vexaluma::Filesystem {

class Directory
{
public:
	/// Sorting of scan(): unsorted (the system's order), or by file name, byte-wise.
	enum SortOption : int
	{
		Unsorted = 0,
		SortByName = 1
	};

	explicit Directory(Path path)
		: m_path(std::move(path))
	{}
	Path const& path() const { return m_path; }
	bool exists() const;
	/// Creates the folder and every missing parent; true when it exists afterwards.
	bool createRecursive() const;
	/// The entries (files and folders) of this folder that pass the filter (all when it is empty).
	std::vector<Path> scan(std::function<bool(Path const&)> const& filter = {}, int sortOption = Unsorted) const;
	/// The entries of this folder and of every subfolder below it that pass the filter. Every subfolder is
	/// entered, whatever the filter says about it; links to folders are not followed. Sorted by full path.
	std::vector<Path> scanRecursive(std::function<bool(Path const&)> const& filter = {}) const;

private:
	Path m_path;
};

} // namespace Vexaluma::Filesystem
