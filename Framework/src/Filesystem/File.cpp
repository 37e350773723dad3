/*
 * Reads and writes a whole file named by a Path. Text is read in binary mode so the bytes come
 * back unchanged, and binary reading is handed to ByteBuffer::mapFile. A write replaces the file's
 * contents, and size gives -1 when the size cannot be found.
 */
#include <VexalumaFramework/Filesystem/File.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace Vexaluma::Filesystem {

bool File::exists() const
{
	return m_path.isFile();
}

std::int64_t File::size() const
{
	std::error_code ec;
	auto const s = fs::file_size(m_path.toStd(), ec);
	return ec ? -1 : static_cast<std::int64_t>(s);
}

ByteBuffer File::readBinary() const
{
	return ByteBuffer::mapFile(m_path.string());
}

std::optional<std::string> File::readText() const
{
	if (!m_path.isFile())
		return std::nullopt;
	std::ifstream in(m_path.string(), std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream text;
	text << in.rdbuf();
	// Only badbit on the input stream counts as failure, so an empty file still yields an empty
	// string.
	if (in.bad())
		return std::nullopt;
	return text.str();
}

bool File::writeBinary(void const* data, std::size_t size) const
{
	std::FILE* f = std::fopen(m_path.string().c_str(), "wb");
	if (!f)
		return false;
	// An empty write skips fwrite, so data may be null when size is zero.
	bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
	// fclose is called even after a failed fwrite, and a failing close also fails the write
	// because buffered bytes reach the file only on close.
	ok = (std::fclose(f) == 0) && ok;
	return ok;
}

bool File::writeText(std::string_view text) const
{
	return writeBinary(text.data(), text.size());
}

} // namespace Vexaluma::Filesystem
