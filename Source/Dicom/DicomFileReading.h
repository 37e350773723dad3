#pragma once
// Whole regular files, and their heads, read into memory.
#include <cstddef>
#include <string>
#include <vector>

namespace Vexaluma::Dicom {

/// The first `capacity` bytes of the regular file at `path` (fewer when it is shorter) into `head`; false when it
/// cannot be opened or is no regular file.
bool readFileHead(std::string const& path, char* head, std::size_t capacity, std::size_t& size);

/// The whole content of the regular file at `path`, read into `buffer` (whose memory is reused when it is large
/// enough); false when it cannot be read or is empty.
bool readWholeFile(std::string const& path, std::vector<char>& buffer);

} // namespace Vexaluma::Dicom
