// A raw JPEG 2000 codestream (or JP2 file) through the reading that judges whether it kept every value and
// through the plug-in's decoder, sized from the codestream's own header the way the loader sizes a frame before
// it decodes it.
#include "FuzzSupport.h"

#include <Dicom/DicomJ2kPasses.h>
#include <Dicom/DicomLoader.h>

#include <dcmjp2k/dj2k.h>
#include <dcmjp2k/djcparam.h>

#include <cstdlib>
#include <vector>

namespace {

// Frames larger than this are refused by the harness, not by the decoder: the caller owns the output
// buffer and the loader checks the frame against the dataset before it allocates one.
constexpr std::uint64_t maxFrameBytes = 4ull << 20;
// From this many pixels on the decoder starts threads of its own: starting them for every input would make
// them most of a run's time, and what they do is the library's, not ours.
constexpr std::uint64_t threadedFramePixels = 256 * 256;

DJ2KCodecParameter const& parameters()
{
	static DJ2KCodecParameter const cp(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
	return cp;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	using namespace Vexaluma::Dicom::CompressedPixelData;
	CodestreamLayout layout;
	if (!readLayout(data, size, EXS_JPEG2000LosslessOnly, layout))
		return 0;
	if (layout.rows <= 0 || layout.columns <= 0 || layout.rows > 65535 || layout.columns > 65535 ||
		layout.samples <= 0 || layout.samples > 65535)
		return 0;
	// The judgement of every load: its steps and memory are bounded by the bytes and the frame's samples,
	// whatever the header claims.
	std::uint64_t length = 0;
	if (std::uint8_t const* codestream = findJ2KCodestream(data, size, length))
	{
		namespace J2k = Vexaluma::Dicom::J2k;
		std::uint64_t const samples =
			std::uint64_t(layout.rows) * std::uint64_t(layout.columns) * std::uint64_t(layout.samples);
		J2k::Verdict const verdict = J2k::codingOf(codestream, std::size_t(length), samples);
		if (verdict.steps > J2k::stepBound(std::size_t(length), samples) ||
			verdict.memory > J2k::memoryBound(std::size_t(length), samples))
			std::abort();
	}
	Uint16 const bytesPerSample = layout.precision > 8 ? 2 : 1;
	std::uint64_t const frameBytes =
		std::uint64_t(layout.rows) * std::uint64_t(layout.columns) * std::uint64_t(layout.samples) * bytesPerSample;
	if (frameBytes > maxFrameBytes || std::uint64_t(layout.rows) * std::uint64_t(layout.columns) >= threadedFramePixels)
		return 0;
	std::vector<std::uint8_t> frame(static_cast<std::size_t>(frameBytes));
	for (Uint16 planar : {Uint16(0), Uint16(1)})
	{
		std::string colorModel = "RGB";
		OFCondition const result = decompressJ2K(parameters(), data, size, frame.data(), frame.size(), colorModel,
			Uint16(layout.columns), Uint16(layout.rows), Uint16(layout.samples), bytesPerSample, planar);
		if (result.bad() || layout.samples != 3)
			break;
	}
	return 0;
}
