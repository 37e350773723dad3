#include "FuzzSupport.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomPluginSettings.h>

#include <VexalumaFramework/Config/GlobalSettings.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace Vexaluma::Fuzz {

namespace {

constexpr char const* memoryFolder = "/dev/shm";

// Below this many samples an image is also scanned on the calling thread alone; above it the framework starts
// threads for every image.
constexpr std::uint64_t maxDecodedSamples = std::uint64_t(1) << 22;
constexpr std::uint64_t maxDecodedBytes = std::uint64_t(16) << 20;
constexpr std::uint64_t bitsPerByte = 8;
// From this many pixels on, the JPEG 2000 decoder starts threads of its own for a frame; what they do is the
// library's, and starting them would be most of a run's time.
constexpr std::uint64_t threadedJpeg2000FramePixels = 256 * 256;
// Below this many decoded bytes the loader decodes compressed frames one after the other on the calling thread.
constexpr std::uint64_t serialFrameBytes = std::uint64_t(1) << 20;

std::uint64_t unsignedValue(DcmDataset& dataset, DcmTagKey const& tag, std::uint64_t absent)
{
	Uint16 value = 0;
	return dataset.findAndGetUint16(tag, value).good() ? value : absent;
}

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
	// The IO algorithms apply the plug-in's toolkit log level when they are made: it is stored as the
	// quietest level, so that no target's inputs fill the output with the toolkit's complaints.
	{
		DicomPluginSettings settings;
		settings.p_dcmtkLogLevel = Log::Level::Fatal;
		GlobalSettings::store(DicomPluginSettings::settingsName(), settings);
	}
	Dicom::registerCodecs();
}

bool claimsCheapPixels(DcmDataset& dataset)
{
	Sint32 frames = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
		frames = 1;
	// Checked factor by factor, so that no product of claimed values can wrap around; absent values count as
	// the least they could be.
	std::uint64_t const pixels = unsignedValue(dataset, DCM_Rows, 0) * unsignedValue(dataset, DCM_Columns, 0);
	if (pixels > maxDecodedSamples || pixels * std::uint64_t(frames) > maxDecodedSamples)
		return false;
	std::uint64_t const samples =
		pixels * std::uint64_t(frames) * std::max<std::uint64_t>(1, unsignedValue(dataset, DCM_SamplesPerPixel, 1));
	std::uint64_t const bytesPerSample =
		std::max<std::uint64_t>(1, (unsignedValue(dataset, DCM_BitsAllocated, 0) + bitsPerByte - 1) / bitsPerByte);
	if (samples > maxDecodedSamples || samples * bytesPerSample > maxDecodedBytes)
		return false;
	E_TransferSyntax const syntax = dataset.getOriginalXfer();
	bool const jpeg2000 = syntax == EXS_JPEG2000LosslessOnly || syntax == EXS_JPEG2000;
	// Several small JPEG 2000 frames are decoded one by one on the calling thread.
	return !jpeg2000 || (pixels < threadedJpeg2000FramePixels && (frames == 1 || samples * bytesPerSample < serialFrameBytes));
}

} // namespace Vexaluma::Fuzz
