#pragma once
// Reading and writing whole files.
#include <VexalumaFramework/Core/ByteBuffer.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Vexaluma::Filesystem {

class File
{
public:
	explicit File(Path path)
		: m_path(std::move(path))
	{}
	Path const& path() const { return m_path; }
	bool exists() const;
	/// The size in bytes, or -1 when the file cannot be examined.
	std::int64_t size() const;
	/// The whole file: size() is the file's size; data() is null when it could not be read or mapped (missing,
	/// a folder, unreadable). An empty file gives size 0 and a non-null data(). Regular files are memory-mapped.
	ByteBuffer readBinary() const;
	std::optional<std::string> readText() const;
	/// Replaces the file's content; false when it could not be written completely.
	bool writeBinary(void const* data, std::size_t size) const;
	bool writeText(std::string_view text) const;

private:
	Path m_path;
};

} // namespace Vexaluma::Filesystem
