#pragma once
// The bytes of a file, read and written whole.
#include <fstream>
#include <iterator>
#include <string>

namespace Vexaluma::Test {

inline std::string readFileBytes(std::string const& path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFileBytes(std::string const& path, std::string const& bytes)
{
	std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace Vexaluma::Test
