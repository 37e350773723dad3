#include "Dicom/DicomLoader_Frames.h"
#include "Dicom/DicomPixelLoops.h"

#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Enhanced.h"
#include "Dicom/DicomIOD_GE.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomRleDecoder.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/NuclearMedicineImageIOD.h"
#include "Dicom/PhilipsQLabIOD.h"

#include <dcmjp2k/dj2k.h>
#include <dcmjp2k/djcparam.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <typeindex>

namespace Vexaluma::Dicom {

namespace {

using u64 = std::uint64_t;

bool readUint16(DcmDataset& dataset, DcmTagKey const& tag, int& value)
{
	Uint16 read = 0;
	if (dataset.findAndGetUint16(tag, read).bad())
		return false;
	value = read;
	return true;
}

// The decoder options the plug-in registers its JPEG 2000 decoders with: the colour space of the codestream
// decides the colour model of the samples.
DJ2KCodecParameter const& jpeg2000Parameter()
{
	static DJ2KCodecParameter const parameter(EJ2KUC_default, EJ2KPC_restore, EJ2KPI_codestreamColorSpace, false);
	return parameter;
}

// The plug-in's IODs whose frames are their samples as the image pixel module lays them out, with at most a
// Modality LUT Sequence applied (datasets with one are decoded whole). An IOD of any other class, a caller's
// own among them, may load its frames its own way: its datasets are decoded whole and handed to it.
bool loadsPlainFrames(IOD const& iod)
{
	static std::type_index const plain[] = {typeid(MultiFrameImageIOD), typeid(VolumetricImageIOD),
		typeid(EnhancedMultiFrameImageIOD), typeid(SegmentationStorageIOD), typeid(DicomGeSignaExciteIOD),
		typeid(NuclearMedicineImageIOD), typeid(PhilipsQLabIOD)};
	std::type_index const type(typeid(iod));
	return std::find(std::begin(plain), std::end(plain), type) != std::end(plain);
}

} // namespace

bool PixelItemReader::readFromStream(DcmPixelItem& item, std::uint8_t* target)
{
	// The stream the toolkit itself would load the value through: it checks that the source is still the one
	// parsed, but the value goes into the caller's memory, not into the dataset.
	DcmInputStreamFactory const* factory = item.getInputStream();
	if (!factory)
		return false;
	std::unique_ptr<DcmInputStream> const stream(factory->create());
	if (!stream || !stream->good())
		return false;
	std::size_t const length = item.getLength();
	for (std::size_t done = 0; done < length;)
	{
		offile_off_t const got = stream->read(target + done, offile_off_t(length - done));
		if (got <= 0)
			return false; // the source holds fewer bytes than when it was parsed
		done += std::size_t(got);
	}
	return true;
}

bool PixelItemReader::read(DcmPixelItem& item, std::vector<std::uint8_t>& buffer, std::uint8_t const*& bytes)
{
	bytes = nullptr;
	std::size_t const length = item.getLength();
	if (length == 0)
		return true;
	if (!item.valueLoaded())
	{
		buffer.resize(length);
		if (readFromStream(item, buffer.data()))
		{
			bytes = buffer.data();
			return true;
		}
	}
	// In memory, or only the toolkit knows how to read it.
	Uint8* value = nullptr;
	if (item.getUint8Array(value).bad() || !value)
		return false;
	bytes = value;
	return true;
}

std::uint8_t const* PixelItemReader::inPlace(DcmPixelItem& item)
{
	Uint8* value = nullptr;
	if (item.getLength() == 0 || !item.valueLoaded() || item.getUint8Array(value).bad())
		return nullptr;
	return value;
}

bool PixelItemReader::copy(DcmPixelItem& item, std::uint8_t* target)
{
	std::size_t const length = item.getLength();
	if (length == 0)
		return true;
	if (!item.valueLoaded() && readFromStream(item, target))
		return true;
	Uint8* value = nullptr;
	if (item.getUint8Array(value).bad() || !value)
		return false;
	std::memcpy(target, value, length);
	return true;
}

CompressedFrames::~CompressedFrames() = default;

std::unique_ptr<CompressedFrames> CompressedFrames::create(IOD& iod)
{
	DcmDataset& dataset = iod.dataset();
	E_TransferSyntax const xfer = dataset.getCurrentXfer();
	bool const rle = xfer == EXS_RLELossless;
	bool const jpeg2000 = xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000;
	if (!rle && !jpeg2000)
		return nullptr;
	// The IOD's own conversion applies the Modality LUT Sequence; such datasets keep it.
	if (!loadsPlainFrames(iod) || dataset.tagExists(DCM_ModalityLUTSequence))
		return nullptr;

	std::unique_ptr<CompressedFrames> frames(new CompressedFrames);
	frames->m_xfer = xfer;
	int highBit = 0;
	// What the toolkit's decoders need to read; a dataset that lacks any of it is left to them and their record.
	if (!readUint16(dataset, DCM_Rows, frames->m_rows) || !readUint16(dataset, DCM_Columns, frames->m_columns) ||
		!readUint16(dataset, DCM_SamplesPerPixel, frames->m_samples) ||
		!readUint16(dataset, DCM_BitsAllocated, frames->m_bitsAllocated) ||
		!readUint16(dataset, DCM_BitsStored, frames->m_bitsStored) || !readUint16(dataset, DCM_HighBit, highBit))
		return nullptr;
	if (frames->m_rows == 0 || frames->m_columns == 0 || frames->m_bitsStored == 0 ||
		frames->m_bitsStored > frames->m_bitsAllocated)
		return nullptr;
	bool const bitsFit =
		frames->m_bitsAllocated == 8 || frames->m_bitsAllocated == 16 || (rle && frames->m_bitsAllocated == 32);
	if (!bitsFit)
		return nullptr;

	PhotometricInterpretation interpretation = PhotometricOther;
	try
	{
		PixelLayout const& layout = iod.pixelLayout();
		if (!layout.photometricInterpretationValid || layout.bitsAllocated != frames->m_bitsAllocated ||
			layout.bitsStored != frames->m_bitsStored)
			return nullptr;
		interpretation = layout.photometricInterpretation;
	}
	catch (std::exception const&)
	{
		return nullptr;
	}
	// Grey samples, and colour whose samples reach the image as they are decoded: RGB, and the JPEG 2000
	// colour transforms, which the decoder undoes. YBR samples of RLE are converted by the IOD and palettes
	// looked up by it: those datasets are decoded whole.
	bool const grey = frames->m_samples == 1 && (interpretation == Monochrome1 || interpretation == Monochrome2);
	bool const colour = frames->m_samples == 3 &&
		(interpretation == RGB || (jpeg2000 && (interpretation == YBRRct || interpretation == YBRIct)));
	if (!grey && !colour)
		return nullptr;
	int planar = 0;
	if (jpeg2000 && colour && !readUint16(dataset, DCM_PlanarConfiguration, planar))
		return nullptr;

	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	DcmPixelSequence* sequence = nullptr;
	if (!pixelData || pixelData->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence)
		return nullptr;
	std::vector<DcmPixelItem*> pieces = fragmentsOf(*sequence);
	if (pieces.size() < 2)
		return nullptr;
	pieces.erase(pieces.begin()); // the offset table

	Sint32 declared = 1;
	if (dataset.findAndGetSint32(DCM_NumberOfFrames, declared).bad())
		declared = 1;
	u64 const fragments = pieces.size();
	if (rle)
	{
		// One fragment per frame, as many as the dataset says, or one frame in all of them (its segment offsets
		// count from its first byte). Several frames spread over more fragments are left to the toolkit's
		// decoder, which finds where each ends by decoding it.
		if (declared == 1)
			frames->m_frames.push_back(std::move(pieces));
		else if (declared > 1 && u64(declared) == fragments)
			for (DcmPixelItem* piece : pieces)
				frames->m_frames.push_back({piece});
		else
			return nullptr;
		return frames;
	}
	// JPEG 2000 decodes at most one frame per fragment: one fragment per frame, or one frame in all of them.
	u64 const count = std::max<u64>(1, std::min<u64>(declared > 0 ? u64(declared) : 0, fragments));
	if (count == 1)
		frames->m_frames.push_back(std::move(pieces));
	else if (count == fragments)
		for (DcmPixelItem* piece : pieces)
			frames->m_frames.push_back({piece});
	else
		return nullptr;
	return frames;
}

bool CompressedFrames::fits(ImageDescriptor const& image) const
{
	switch (image.pixelType)
	{
		case PixelType::Int8:
		case PixelType::UInt8:
		case PixelType::Int16:
		case PixelType::UInt16:
		case PixelType::UInt32:
			break;
		default:
			return false;
	}
	return image.width == m_columns && image.height == m_rows && image.channels == m_samples &&
		image.typeSize() * 8 == m_bitsAllocated;
}

u64 CompressedFrames::frameBytes() const
{
	return u64(m_rows) * u64(m_columns) * u64(m_samples) * u64(m_bitsAllocated / 8);
}

u64 CompressedFrames::compressedBytes(int frame) const
{
	u64 bytes = 0;
	if (holds(frame))
		for (DcmPixelItem* item : m_frames[std::size_t(frame)])
			bytes += item->getLength();
	return bytes;
}

std::uint8_t const* CompressedFrames::inPlace(int frame) const
{
	if (!holds(frame) || m_frames[std::size_t(frame)].size() != 1)
		return nullptr;
	return PixelItemReader::inPlace(*m_frames[std::size_t(frame)].front());
}

bool CompressedFrames::fetch(int frame, PixelItemReader& reader, std::uint8_t* target) const
{
	if (!holds(frame))
		return false;
	for (DcmPixelItem* item : m_frames[std::size_t(frame)])
	{
		if (!reader.copy(*item, target))
			return false;
		target += item->getLength();
	}
	return true;
}

std::string CompressedFrames::decode(
	std::uint8_t const* bytes, u64 length, ImageDescriptor const& image, std::uint8_t* target) const
{
	u64 const pixels = u64(m_rows) * u64(m_columns);
	int const bytesPerSample = m_bitsAllocated / 8;
	if (m_xfer == EXS_RLELossless)
	{
		Rle::FrameShape const shape{pixels, m_samples, bytesPerSample};
		std::string problem = Rle::decodeFrame(bytes, std::size_t(length), shape, target);
		if (!problem.empty())
			return problem;
	}
	else
	{
		if (!bytes)
			return "the frame is empty";
		std::string model;
		// One frame per thread: the decoder starts no threads of its own.
		OFCondition const condition =
			decompressJ2K(jpeg2000Parameter(), bytes, length, target, frameBytes(), model, Uint16(m_columns),
				Uint16(m_rows), Uint16(m_samples), Uint16(bytesPerSample), 0, Uint16(m_bitsStored), false);
		if (condition.bad())
			return condition.text();
	}

	u64 const samples = pixels * u64(m_samples);
	bool const isSigned = image.pixelType == PixelType::Int8 || image.pixelType == PixelType::Int16;
	if (bytesPerSample == 1)
		PixelLoops::maskAndSignExtend<false>(target, PixelLoops::i64(samples), m_bitsAllocated, m_bitsStored, isSigned);
	else if (bytesPerSample == 2)
		PixelLoops::maskAndSignExtend<false>(reinterpret_cast<std::uint16_t*>(target), PixelLoops::i64(samples),
			m_bitsAllocated, m_bitsStored, isSigned);
	else
		PixelLoops::maskAndSignExtend<false>(reinterpret_cast<std::uint32_t*>(target), PixelLoops::i64(samples),
			m_bitsAllocated, m_bitsStored, isSigned);
	return {};
}

} // namespace Vexaluma::Dicom
