#pragma once
// Helpers shared by the tests that read the test data: file lists, dataset bytes; with the common log
// capture and scratch folders.
#include "Common/DatasetFile.h"
#include "Common/LogCapture.h"
#include "Common/ScratchDir.h"
#include "Common/TestData.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// Every regular file below a data folder (sorted), e.g. "pydicom".
inline std::vector<std::string> filesBelow(std::string const& relativeFolder)
{
	std::vector<std::string> files;
	for (auto const& entry : std::filesystem::recursive_directory_iterator(
			 dataPath(relativeFolder), std::filesystem::directory_options::follow_directory_symlink))
		if (entry.is_regular_file())
			files.push_back(entry.path().string());
	std::sort(files.begin(), files.end());
	return files;
}

/// The dataset's bytes in explicit little endian (or, for encapsulated pixel data, its own syntax), to tell
/// whether anything changed it.
inline std::string serialise(DcmDataset& dataset, E_TransferSyntax xfer = EXS_LittleEndianExplicit)
{
	dataset.transferInit();
	std::uint32_t const length = dataset.calcElementLength(xfer, EET_ExplicitLength);
	std::string bytes(std::size_t(length) + 1024, '\0');
	DcmOutputBufferStream out(bytes.data(), offile_off_t(bytes.size()));
	bool const good = dataset.write(out, xfer, EET_ExplicitLength, nullptr).good();
	dataset.transferEnd();
	if (!good)
		throw std::runtime_error("cannot serialise the dataset");
	void* written = nullptr;
	offile_off_t size = 0;
	out.flushBuffer(written, size);
	return std::string(static_cast<char const*>(written), std::size_t(size));
}

} // namespace Vexaluma::Test
