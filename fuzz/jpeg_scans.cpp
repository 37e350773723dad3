// A JPEG frame through the walk of its scans and, where the walk lets it through, through the toolkit's decoder
// behind the plug-in's gate. The first byte splits the frame into that many fragments (1 to 4); the rest is the
// frame. The walk must hold to its own bound on every input: what it lets through visits no more blocks than it
// allows, and it reads no byte twice. A frame whose header describes a small image is then decoded whole, in a
// dataset described by that header, and what the walk refused must not be decoded.
#include "FuzzSupport.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomJpegScans.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace Vexaluma::Dicom;

// Images larger than this add nothing the walk does differently, only the decoder's time.
constexpr unsigned maxSide = 256;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 1)
		return 0;
	std::size_t const count = 1 + data[0] % 4;
	std::uint8_t const* frame = data + 1;
	std::size_t const length = size - 1;
	// Fragments of even length, as items hold them, the last one padded.
	std::vector<std::vector<std::uint8_t>> fragments;
	std::size_t const step = std::max<std::size_t>(2, (length / count + 1) & ~std::size_t(1));
	for (std::size_t at = 0; at < length; at += step)
	{
		fragments.emplace_back(frame + at, frame + std::min(length, at + step));
		if (fragments.back().size() & 1u)
			fragments.back().push_back(0);
	}

	JpegScans::Frame const walked = JpegScans::walk([&](std::size_t index, JpegScans::Piece& piece) {
		if (index >= fragments.size())
			return false;
		piece = JpegScans::Piece{fragments[index].data(), fragments[index].size()};
		return true;
	});
	std::size_t total = 0;
	for (auto const& bytes : fragments)
		total += bytes.size();
	if (walked.bytes > total || walked.pieces > fragments.size())
		std::abort();
	if (walked.problem.empty() && walked.visits > walked.allowed)
		std::abort();

	if (walked.components != 1 && walked.components != 3)
		return 0;
	if (walked.rows == 0 || walked.columns == 0 || walked.rows > maxSide || walked.columns > maxSide)
		return 0;
	DcmDataset dataset;
	dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset.putAndInsertUint16(DCM_Rows, Uint16(walked.rows));
	dataset.putAndInsertUint16(DCM_Columns, Uint16(walked.columns));
	dataset.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(walked.components));
	dataset.putAndInsertString(DCM_PhotometricInterpretation, walked.components == 3 ? "RGB" : "MONOCHROME2");
	if (walked.components == 3)
		dataset.putAndInsertUint16(DCM_PlanarConfiguration, 0);
	dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
	dataset.putAndInsertUint16(DCM_BitsStored, 8);
	dataset.putAndInsertUint16(DCM_HighBit, 7);
	dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
	for (auto const& bytes : fragments)
	{
		auto* item = new DcmPixelItem(DCM_PixelItemTag);
		item->putUint8Array(bytes.data(), Uint32(bytes.size()));
		sequence->insert(item);
	}
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	pixelData->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence);
	dataset.insert(pixelData, true);
	dataset.updateOriginalXfer();
	OFCondition const decoded = dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	// What the walk refused never reaches the decoder.
	if (!walked.problem.empty() && decoded.good())
		std::abort();
	return 0;
}
