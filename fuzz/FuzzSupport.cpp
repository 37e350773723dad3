#include "FuzzSupport.h"

#include <Dicom/DicomCodecs.h>

#include <VexalumaFramework/Config/GlobalSettings.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace Vexaluma::Fuzz {

namespace {

constexpr char const* memoryFolder = "/dev/shm";

struct Scratch
{
	std::string path;
	Scratch()
	{
		std::error_code ec;
		// Memory-backed when the system has such a folder: a target that writes its input to a file per run
		// would otherwise pay for the disk's journal and discards on every input.
		std::filesystem::path base = memoryFolder;
		if (!std::filesystem::is_directory(base, ec) || ::access(memoryFolder, W_OK) != 0)
			base = std::filesystem::temp_directory_path(ec);
		if (ec)
			base = "/tmp";
		path = (base / ("vexaluma-fuzz-" + std::to_string(::getpid()))).string();
		std::filesystem::create_directories(path, ec);
	}
	~Scratch()
	{
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
};

} // namespace

std::string const& scratchFolder()
{
	static Scratch scratch;
	return scratch.path;
}

std::string writeScratchFile(std::string const& name, std::uint8_t const* data, std::size_t size)
{
	std::string const path = scratchFolder() + "/" + name;
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
	return path;
}

void initialise()
{
	// Both are read when first used, so they are set before anything of the libraries runs.
	::setenv("VEXALUMA_LOG_CONSOLE", "0", 1);
	::setenv("OMP_NUM_THREADS", "1", 1);
	OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
	GlobalSettings::setStorageFile(Filesystem::Path(scratchFolder() + "/settings.json"));
	Dicom::registerCodecs();
}

} // namespace Vexaluma::Fuzz
