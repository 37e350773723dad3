#include "DisplaySupport.h"

#include "Common/DatasetFile.h"
#include "Common/TestData.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Vexaluma::Dicom::Test {

using Vexaluma::Test::makeScratchDir;
using Vexaluma::Test::runCommand;
using Vexaluma::Test::shellQuote;

namespace {
// The fixtures include compressed files: the toolkit's codecs are registered once for the program.
struct Codecs : ::testing::Environment
{
	void SetUp() override { registerCodecs(); }
};
::testing::Environment* const codecs = ::testing::AddGlobalTestEnvironment(new Codecs);
} // namespace

std::unique_ptr<SharedImageSet> loadLocation(std::string const& location, Records& records)
{
	std::unique_ptr<DicomLoader> loader;
	if (std::filesystem::is_directory(location))
		loader = std::make_unique<DicomLoader>(location, nullptr, nullptr);
	else
		loader = std::make_unique<DicomLoader>(Vexaluma::Test::loadDataset(location), nullptr);
	loader->registerErrorHandler(records.log.handler());
	auto sets = loader->loadImages();
	if (sets.size() != 1)
		return nullptr;
	return std::move(sets.front());
}

std::string copyToScratch(std::string const& source, std::string const& tag)
{
	std::string const target = makeScratchDir(tag) + "/" + std::filesystem::path(source).filename().string();
	std::filesystem::copy_file(source, target);
	return target;
}

void modify(std::string const& file, std::string const& arguments)
{
	int code = 0;
	std::string const output = runCommand("dcmodify -nb " + arguments + " " + shellQuote(file) + " 2>&1", &code);
	if (code != 0)
		throw std::runtime_error("dcmodify failed: " + output);
}

std::string writeWords(std::string const& path, std::vector<unsigned short> const& words)
{
	std::ofstream out(path, std::ios::binary);
	for (unsigned short const word : words)
	{
		char const bytes[2] = {char(word & 0xFF), char(word >> 8)};
		out.write(bytes, 2);
	}
	return path;
}

std::vector<std::string> exportToFiles(
	SharedImageSet& set, Records& records, std::string const& tag, ExportFileType type)
{
	auto datasets = exportToDataset(set, records.recorder, type);
	std::string const folder = makeScratchDir(tag);
	std::vector<std::string> files;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		files.push_back(folder + "/IMG_" + std::to_string(i) + ".dcm");
		Vexaluma::Test::saveDataset(*datasets[i], files.back());
	}
	return files;
}

} // namespace Vexaluma::Dicom::Test
