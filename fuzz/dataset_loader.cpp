// A file in memory through the whole loading road: parsing, the IOD registry, series grouping, frame
// sorting and pixel conversion with every registered codec, and the metadata extensions.
#include "FuzzSupport.h"

#include <Dicom/DicomLoader.h>
#include <Dicom/DicomUtils.h>

#include <VexalumaFramework/Data/SharedImageSet.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <memory>

namespace {

// What a few bytes may claim is refused by the harness before anything is decoded: a small file that asks
// for gigabytes of pixels spends every run clearing memory. Below this many samples an image is also scanned
// on the calling thread alone; above it the framework starts threads for every image.
constexpr std::uint64_t maxDecodedSamples = std::uint64_t(1) << 22;
constexpr std::uint64_t maxDecodedBytes = std::uint64_t(16) << 20;
constexpr std::uint64_t bitsPerByte = 8;
// From this many pixels on, and for several frames, the JPEG 2000 decoder starts threads of its own for each
// input; what they do is the library's, and starting them would be most of a run's time.
constexpr std::uint64_t threadedJpeg2000FramePixels = 256 * 256;

std::uint64_t unsignedValue(DcmDataset& dataset, DcmTagKey const& tag, std::uint64_t absent)
{
	Uint16 value = 0;
	return dataset.findAndGetUint16(tag, value).good() ? value : absent;
}

// Whether the pixels the dataset claims stay within the harness's limits (absent values count as the least
// they could be).
bool claimsCheapPixels(DcmDataset& dataset)
{
	Sint32 frames = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1)
		frames = 1;
	// Checked factor by factor, so that no product of claimed values can wrap around.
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
	return !jpeg2000 || (frames == 1 && pixels < threadedJpeg2000FramePixels);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using Vexaluma::DicomLoader;
	// Parsed once here, the way the loader parses a buffer, so that the claimed size is known before loading.
	std::shared_ptr<DcmDataset> dataset = Vexaluma::Dicom::Utils::datasetFromBuffer(data, size);
	if (!dataset || !claimsCheapPixels(*dataset))
		return 0;
	DicomLoader loader(std::vector<std::shared_ptr<DcmDataset>>{std::move(dataset)}, nullptr, {"input"});
	loader.registerErrorHandler([](Vexaluma::Dicom::Error const&) {});
	loader.loadDescriptors();
	auto const sets = loader.loadImagesWithAdditionalData();
	return 0;
}
