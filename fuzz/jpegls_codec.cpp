// The JPEG-LS codec both ways. The first byte chooses the road:
//   bit 0 clear: the rest describes samples (layout in bytes 1 to 5, samples after) that are encoded as every
//                save encodes them, decoded again whole and frame by frame, and must give back their real values
//                (exactly, or within NEAR steps of the rescale written);
//   bit 0 set:   the rest is a codestream, split into fragments, that is decoded into a dataset described by its
//                own header (or by bytes 1 to 5 where it has none), whole and frame by frame.
// Other bits: 1 signed, 2 by plane, 3 16-bit words, 4 three samples, 5 near-lossless syntax, 6 one frame over all
// fragments.
#include "FuzzSupport.h"

#include <Dicom/DicomCodecs.h>
#include <Dicom/DicomEncoding.h>
#include <Dicom/DicomCompressedPixelData.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Vexaluma::Dicom;

// Larger frames add nothing the codec does differently, only time.
constexpr std::uint64_t maxFrameBytes = 1u << 20;

struct Layout
{
	Uint16 rows = 1;
	Uint16 columns = 1;
	Uint16 samples = 1;
	Uint16 bitsAllocated = 8;
	Uint16 bitsStored = 8;
	bool isSigned = false;
	bool byPlane = false;
	int frames = 1;
};

std::unique_ptr<DcmDataset> describedDataset(Layout const& l)
{
	auto dataset = std::make_unique<DcmDataset>();
	dataset->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
	dataset->putAndInsertUint16(DCM_Rows, l.rows);
	dataset->putAndInsertUint16(DCM_Columns, l.columns);
	dataset->putAndInsertUint16(DCM_SamplesPerPixel, l.samples);
	dataset->putAndInsertString(DCM_PhotometricInterpretation, l.samples == 3 ? "RGB" : "MONOCHROME2");
	if (l.samples == 3)
		dataset->putAndInsertUint16(DCM_PlanarConfiguration, l.byPlane ? 1 : 0);
	dataset->putAndInsertUint16(DCM_BitsAllocated, l.bitsAllocated);
	dataset->putAndInsertUint16(DCM_BitsStored, l.bitsStored);
	dataset->putAndInsertUint16(DCM_HighBit, Uint16(l.bitsStored - 1));
	dataset->putAndInsertUint16(DCM_PixelRepresentation, l.isSigned ? 1 : 0);
	dataset->putAndInsertString(DCM_NumberOfFrames, std::to_string(l.frames).c_str());
	if (l.samples == 1)
	{
		// A rescale that an adjustment of the samples can be stated in.
		dataset->putAndInsertString(DCM_RescaleIntercept, "0");
		dataset->putAndInsertString(DCM_RescaleSlope, "1");
		dataset->putAndInsertString(DCM_RescaleType, "US");
	}
	return dataset;
}

// Real values (stored x slope + intercept) of every sample of a native dataset, pixel after pixel with the
// samples of a pixel together.
std::vector<double> realValues(DcmDataset& dataset)
{
	SampleLayout const l = sampleLayout(dataset);
	Float64 slope = 1, intercept = 0;
	dataset.findAndGetFloat64(DCM_RescaleSlope, slope);
	dataset.findAndGetFloat64(DCM_RescaleIntercept, intercept);
	std::size_t const pixels = std::size_t(l.rows) * l.columns;
	std::size_t const count = pixels * l.samplesPerPixel * std::size_t(l.frames);
	std::vector<double> values;
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return values;
	Uint8* bytes = nullptr;
	Uint16* words = nullptr;
	if (l.bitsAllocated == 8 ? element->getUint8Array(bytes).bad() || !bytes
							 : element->getUint16Array(words).bad() || !words)
		return values;
	if (element->getLength() < count * (l.bitsAllocated / 8))
		return values;
	std::uint32_t const mask = (std::uint32_t(1) << l.bitsStored) - 1u;
	std::size_t const frameSamples = pixels * l.samplesPerPixel;
	for (std::size_t i = 0; i < count; ++i)
	{
		// By plane: sample c of pixel p of a frame is at c x pixels + p.
		std::size_t const frame = i / frameSamples, within = i % frameSamples;
		std::size_t const at = l.byPlane && l.samplesPerPixel > 1
			? frame * frameSamples + (within % l.samplesPerPixel) * pixels + within / l.samplesPerPixel
			: i;
		std::int64_t value = (bytes ? bytes[at] : words[at]) & mask;
		if (l.isSigned && value >= (std::int64_t(1) << (l.bitsStored - 1)))
			value -= std::int64_t(1) << l.bitsStored;
		values.push_back(double(value) * slope + intercept);
	}
	return values;
}

// Decodes every frame on its own; the frames' bytes one after the other, or empty when one fails.
std::vector<Uint8> decodeByFrames(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element)
		return {};
	auto* pixelData = static_cast<DcmPixelData*>(element);
	Uint32 frameSize = 0;
	if (pixelData->getUncompressedFrameSize(&dataset, frameSize).bad() || frameSize > maxFrameBytes)
		return {};
	SampleLayout const l = sampleLayout(dataset);
	std::vector<Uint8> frames;
	// The toolkit asks for a pad byte after a frame of odd length.
	std::vector<Uint8> frame(frameSize + (frameSize & 1u));
	Uint32 fragment = 0;
	for (Sint32 f = 0; f < l.frames; ++f)
	{
		OFString model;
		if (pixelData->getUncompressedFrame(&dataset, Uint32(f), fragment, frame.data(), Uint32(frame.size()), model)
				.bad())
			return {};
		frames.insert(frames.end(), frame.begin(), frame.begin() + frameSize);
	}
	return frames;
}

void roundTrip(std::uint8_t flags, Layout const& l, std::uint8_t near, std::uint8_t const* data, std::size_t size)
{
	std::unique_ptr<DcmDataset> const dataset = describedDataset(l);
	std::size_t const samples = std::size_t(l.rows) * l.columns * l.samples * std::size_t(l.frames);
	std::uint32_t const mask = (std::uint32_t(1) << l.bitsStored) - 1u;
	if (l.bitsAllocated == 8)
	{
		std::vector<Uint8> bytes(samples + (samples & 1u));
		for (std::size_t i = 0; i < samples; ++i)
			bytes[i] = Uint8((size ? data[i % size] : 0) & mask);
		dataset->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size()));
	}
	else
	{
		std::vector<Uint16> words(samples);
		for (std::size_t i = 0; i < samples; ++i)
			words[i] = Uint16(size ? ((data[(2 * i) % size] << 8) | data[(2 * i + 1) % size]) & mask : 0);
		dataset->putAndInsertUint16Array(DCM_PixelData, words.data(), unsigned(words.size()));
	}
	std::vector<double> const before = realValues(*dataset);
	bool const nearLossless = flags & 0x20;
	DJLSRepresentationParameter const parameter(near, OFFalse);
	E_TransferSyntax const syntax = nearLossless ? EXS_JPEGLSLossy : EXS_JPEGLSLossless;
	if (encodeKeepingValues(*dataset, syntax, nearLossless ? &parameter : nullptr).bad())
		return; // a NEAR beyond the precision, a class without a rescale: refused with the reason
	Float64 slope = 1;
	dataset->findAndGetFloat64(DCM_RescaleSlope, slope);
	double const allowed = (nearLossless ? near : 0) * std::abs(slope) + 1e-9;

	// Only what was written is kept: both decodes go through the codec.
	DcmElement* element = nullptr;
	if (dataset->findAndGetElement(DCM_PixelData, element).bad() || !element)
		std::abort();
	static_cast<DcmPixelData*>(element)->removeAllButCurrentRepresentations();
	DcmDataset byFrames(*dataset);
	if (dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad())
		std::abort(); // what the codec wrote, it must read
	std::vector<double> const after = realValues(*dataset);
	if (after.size() != before.size())
		std::abort();
	for (std::size_t i = 0; i < after.size(); ++i)
		if (std::abs(after[i] - before[i]) > allowed)
			std::abort();
	std::vector<Uint8> const frames = decodeByFrames(byFrames);
	Uint8* whole = nullptr;
	if (dataset->findAndGetElement(DCM_PixelData, element).bad() || element->getUint8Array(whole).bad() || !whole ||
		frames.empty() || element->getLength() < frames.size() || !std::equal(frames.begin(), frames.end(), whole))
		std::abort(); // frame by frame as whole
}

void decodeCodestream(std::uint8_t flags, Layout l, std::uint8_t pieces, std::uint8_t const* data, std::size_t size)
{
	CompressedPixelData::CodestreamLayout header;
	if (CompressedPixelData::readLayout(data, size, EXS_JPEGLSLossless, header) && header.rows > 0 &&
		header.columns > 0 && (header.samples == 1 || header.samples == 3) && header.precision >= 2 &&
		header.precision <= 16)
	{
		l.rows = Uint16(header.rows);
		l.columns = Uint16(header.columns);
		l.samples = Uint16(header.samples);
		l.bitsAllocated = header.precision > 8 ? 16 : l.bitsAllocated;
		l.bitsStored = Uint16(std::min<int>(header.precision, l.bitsAllocated));
	}
	if (std::uint64_t(l.rows) * l.columns * l.samples * (l.bitsAllocated / 8u) > maxFrameBytes)
		return;
	int const fragments = 1 + pieces % 3;
	l.frames = (flags & 0x40) ? 1 : fragments;
	std::unique_ptr<DcmDataset> const dataset = describedDataset(l);
	auto* pixelData = new DcmPixelData(DCM_PixelData);
	auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
	sequence->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));
	std::size_t const piece = size / std::size_t(fragments) + 1;
	for (std::size_t at = 0; at < size; at += piece)
	{
		std::vector<Uint8> bytes(data + at, data + std::min(size, at + piece));
		bytes.resize(bytes.size() + (bytes.size() & 1u));
		auto* item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
		item->putUint8Array(bytes.data(), Uint32(bytes.size()));
		sequence->insert(item);
	}
	pixelData->putOriginalRepresentation((flags & 0x20) ? EXS_JPEGLSLossy : EXS_JPEGLSLossless, nullptr, sequence);
	dataset->insert(pixelData);
	DcmDataset byFrames(*dataset);
	decodeByFrames(byFrames);
	dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Vexaluma::Fuzz::initialise();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
	if (size < 6)
		return 0;
	std::uint8_t const flags = data[0];
	Layout l;
	l.isSigned = flags & 0x02;
	l.byPlane = flags & 0x04;
	l.bitsAllocated = (flags & 0x08) ? 16 : 8;
	l.samples = (flags & 0x10) ? 3 : 1;
	l.rows = Uint16(1 + data[1] % 48);
	l.columns = Uint16(1 + data[2] % 48);
	l.bitsStored = Uint16(2 + data[3] % (l.bitsAllocated - 1));
	l.frames = 1 + data[5] % 3;
	if (flags & 0x01)
		decodeCodestream(flags, l, data[5], data + 6, size - 6);
	else
		roundTrip(flags, l, std::uint8_t(data[4] % 8), data + 6, size - 6);
	return 0;
}
