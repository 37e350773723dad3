// The Image Pixel module: its attributes and checks, the image descriptor of a frame, and the creation of an
// empty Pixel Data element.
#include "Dicom/DicomModule.h"
#include "Dicom/DicomUtils_MemoryStream.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace Vexaluma::Dicom {

namespace {

/// A Pixel Data value is at most 2^32 - 2 bytes long (its length is a 32-bit even number, 0xFFFFFFFF
/// meaning "undefined").
constexpr std::uint64_t maxPixelDataBytes = 0xFFFFFFFEull;

} // namespace

ImagePixel::ImagePixel(ModuleList& list, Type type)
	: Module(list, type)
	, m_rows(*this, DCM_Rows, ElementBase::Mandatory)
	, m_columns(*this, DCM_Columns, ElementBase::Mandatory)
	, m_samplesPerPixel(*this, DCM_SamplesPerPixel, ElementBase::Mandatory)
	, m_bitsAllocated(*this, DCM_BitsAllocated, ElementBase::Mandatory)
	, m_bitsStored(*this, DCM_BitsStored, ElementBase::Mandatory)
	, m_highBit(*this, DCM_HighBit, ElementBase::Mandatory)
	, m_pixelRepresentation(*this, DCM_PixelRepresentation, ElementBase::Mandatory)
	, m_planarConfiguration(*this, DCM_PlanarConfiguration, ElementBase::Conditional)
	, m_transferSyntaxUid(*this, DCM_TransferSyntaxUID, ElementBase::Conditional)
	, m_photometricInterpretation(*this, DCM_PhotometricInterpretation, ElementBase::Mandatory)
	, m_redPaletteDescriptor(*this, DCM_RedPaletteColorLookupTableDescriptor, ElementBase::Conditional)
	, m_redPaletteData(*this, DCM_RedPaletteColorLookupTableData, ElementBase::Conditional)
	, m_greenPaletteData(*this, DCM_GreenPaletteColorLookupTableData, ElementBase::Conditional)
	, m_bluePaletteData(*this, DCM_BluePaletteColorLookupTableData, ElementBase::Conditional)
	, m_segmentedRedPaletteData(*this, DCM_SegmentedRedPaletteColorLookupTableData, ElementBase::Optional)
	, m_segmentedGreenPaletteData(*this, DCM_SegmentedGreenPaletteColorLookupTableData, ElementBase::Optional)
	, m_segmentedBluePaletteData(*this, DCM_SegmentedBluePaletteColorLookupTableData, ElementBase::Optional)
	, m_pixelAspectRatio(*this, DCM_PixelAspectRatio, ElementBase::Conditional)
	, m_pixelData(*this, DCM_PixelData, ElementBase::Mandatory)
{
	m_planarConfiguration.setCondition([this] { return m_samplesPerPixel.value(1) > 1; });
	auto const isPalette = [this] { return m_photometricInterpretation.value(PhotometricOther) == PaletteColor; };
	m_redPaletteDescriptor.setCondition(isPalette);
	// A table may be given as segments instead.
	m_redPaletteData.setCondition([this, isPalette] { return isPalette() && !m_segmentedRedPaletteData.exists(); });
	m_greenPaletteData.setCondition([this, isPalette] { return isPalette() && !m_segmentedGreenPaletteData.exists(); });
	m_bluePaletteData.setCondition([this, isPalette] { return isPalette() && !m_segmentedBluePaletteData.exists(); });

	auto const positive = [](int const& value) { return value > 0; };
	m_rows.setValidator(positive);
	m_columns.setValidator(positive);
	m_samplesPerPixel.setValidator(positive);
	m_bitsAllocated.setValidator([](int const& value) { return value == 1 || (value & 7) == 0; });
	m_bitsStored.setValidator([this](int const& value) {
		int allocated = 0;
		try
		{
			allocated = m_bitsAllocated.value();
		}
		catch (value_error const&)
		{
			return false;
		}
		return value > 0 && value <= allocated;
	});
	m_planarConfiguration.setValidator([](int const& value) { return value == 0 || value == 1; });
	m_transferSyntaxUid.setValidator(
		[](std::string const& value) { return DcmXfer(value.c_str()).getXfer() != EXS_Unknown; });
	m_photometricInterpretation.setValidator([this](PhotometricInterpretation const& value) {
		int const samples = m_samplesPerPixel.value(1);
		if (samples == 1)
			return value == Monochrome1 || value == Monochrome2 || value == PaletteColor;
		if (samples == 3)
			return value == RGB || value == YBRFull || value == YBRFull422 || value == YBRRct || value == YBRIct;
		return false;
	});
}

ImagePixel::~ImagePixel() = default;

ImageDescriptor ImagePixel::loadDescriptor() const
{
	// Palette images hold colours, which are unsigned whatever the indices are.
	bool const isPalette =
		m_photometricInterpretation.isValid() && m_photometricInterpretation.value(PhotometricOther) == PaletteColor;
	bool const isSigned = !isPalette && m_pixelRepresentation.isValid() ? m_pixelRepresentation.value() : false;
	int const bitsAllocated = m_bitsAllocated.value();
	int pixelType = 0;
	switch (bitsAllocated)
	{
		case 1:
		case 8:
			pixelType = isSigned ? PixelType::Int8 : PixelType::UInt8;
			break;
		case 16:
			pixelType = isSigned ? PixelType::Int16 : PixelType::UInt16;
			break;
		case 32:
			pixelType = isSigned ? PixelType::Int32 : PixelType::UInt32;
			break;
		case 64:
			pixelType = PixelType::Double;
			break;
		default:
		{
			registerError(Error::UnsupportedFeature, Error::Failure,
				fmt::format(
					"Unsupported value for BitsAllocated: {}. Supported values are 8, 16, 32, 64.", bitsAllocated),
				TagProxy(DCM_BitsAllocated));
			ImageDescriptor fallback(PixelType::UInt8, 0, 0, 1, 1);
			fallback.setSpacing(Eigen::Vector3d(1, 1, 1), false);
			return fallback;
		}
	}

	int channels = m_samplesPerPixel.value(1);
	// Palette images are loaded as RGB.
	if (isPalette)
		channels = 3;
	ImageDescriptor descriptor(pixelType, m_columns.value(), m_rows.value(), 1, channels);
	descriptor.setSpacing(Eigen::Vector3d(1, 1, 1), false);
	descriptor.shift = 0.0;
	descriptor.scale = 1.0;
	return descriptor;
}

void ImagePixel::saveDescriptor(ImageDescriptor const& descriptor, bool bitplane)
{
	int const type = descriptor.pixelType;
	if (bitplane && type == PixelType::UInt8)
	{
		m_bitsAllocated.setValue(1);
		m_bitsStored.setValue(1);
		m_highBit.setValue(0);
		m_pixelRepresentation.setValue(false);
	}
	else
	{
		if (bitplane)
			VEXALUMA_LOG(Log::Level::Error, "", "Dicom bitplane output only supported for unsigned 8bit images");
		int bits = 0;
		bool isSigned = false;
		switch (type)
		{
			case PixelType::Int8:
			case PixelType::UInt8:
				bits = 8;
				isSigned = type == PixelType::Int8;
				break;
			case PixelType::Int16:
			case PixelType::UInt16:
				bits = 16;
				isSigned = type == PixelType::Int16;
				break;
			case PixelType::Int32:
			case PixelType::UInt32:
				bits = 32;
				isSigned = type == PixelType::Int32;
				break;
			case PixelType::Float:
			case PixelType::Double:
			case PixelType::HalfFloat:
				VEXALUMA_LOG(Log::Level::Error, "", "Dicom does not support float pixel data");
				return;
			default:
				break;
		}
		m_bitsAllocated.setValue(bits);
		m_bitsStored.setValue(bits);
		m_highBit.setValue(bits - 1);
		m_pixelRepresentation.setValue(isSigned);
	}

	m_rows.setValue(descriptor.height);
	m_columns.setValue(descriptor.width);
	m_samplesPerPixel.setValue(descriptor.channels);
	if (descriptor.channels <= 1)
	{
		m_photometricInterpretation.setValue(Monochrome2);
	}
	else
	{
		m_photometricInterpretation.setValue(RGB);
		m_planarConfiguration.setValue(0);
	}
}

bool ImagePixel::createPixelData(ImageDescriptor const& descriptor, int frameCount, bool bitplane) const
{
	auto* element = new DcmPixelData(DCM_PixelData);
	// Bytes go out as OB: as OW, a big-endian write would swap every pair of 8-bit samples (or packed bits).
	if (descriptor.typeSize() == 1)
		element->setVR(EVR_OB);
	if (m_dataset->insert(element, true, false).bad())
	{
		delete element;
		return false;
	}

	std::uint64_t const samples = std::uint64_t(std::max(descriptor.width, 0)) *
		std::uint64_t(std::max(descriptor.height, 0)) * std::uint64_t(std::max(descriptor.channels, 0));
	std::uint64_t const frames = std::uint64_t(std::max(frameCount, 0));
	// Bit planes are packed back to back over all frames (a frame starts where the previous one ends), so
	// the value holds frames x samples bits rounded up to whole bytes.
	bool const packed = bitplane && descriptor.pixelType == PixelType::UInt8;
	std::uint64_t total = 0;
	bool tooLarge = false;
	if (packed)
	{
		tooLarge = samples != 0 && frames > (std::numeric_limits<std::uint64_t>::max() - 7) / samples;
		total = tooLarge ? 0 : (frames * samples + 7) / 8;
	}
	else
	{
		std::uint64_t const frameBytes = samples * std::uint64_t(std::max(descriptor.typeSize(), 0));
		tooLarge = frameBytes != 0 && frames > std::numeric_limits<std::uint64_t>::max() / frameBytes;
		total = tooLarge ? 0 : frames * frameBytes;
	}
	if (tooLarge || total > maxPixelDataBytes)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Cannot create pixel data for {} frames of {}x{}x{}: more than a Pixel Data value can hold",
				frameCount, descriptor.width, descriptor.height, descriptor.channels),
			TagProxy(DCM_PixelData));
		return false;
	}

	// The toolkit fills the new value with zeros.
	Uint8* bytes = nullptr;
	return element->createUint8Array(static_cast<Uint32>(total), bytes).good() && (bytes || total == 0);
}

bool ImagePixel::storeSingleFramePixelData(
	MemImage const& image, int imageSlice, std::shared_ptr<MemImage> const& shared) const
{
	ImageDescriptor const& descriptor = image.descriptor();
	if (!descriptor.isInteger())
	{
		registerError(
			Error::UnexpectedFailure, Error::Failure, "Cannot copy pixel data from DICOM file (unsupported data type)");
		return false;
	}
	std::uint64_t const sliceBytes = std::uint64_t(std::max(descriptor.width, 0)) *
		std::uint64_t(std::max(descriptor.height, 0)) * std::uint64_t(std::max(descriptor.channels, 0)) *
		std::uint64_t(std::max(descriptor.typeSize(), 0));
	if (sliceBytes > maxPixelDataBytes)
	{
		registerError(Error::DataNotCreated, Error::Failure,
			fmt::format("Cannot create pixel data for a frame of {}x{}x{}: more than a Pixel Data value can hold",
				descriptor.width, descriptor.height, descriptor.channels),
			TagProxy(DCM_PixelData));
		return false;
	}
	auto const* source = static_cast<std::uint8_t const*>(image.data());
	if (!source && sliceBytes != 0)
		return false;
	std::uint64_t const offset =
		imageSlice >= 0 && imageSlice < descriptor.slices ? std::uint64_t(imageSlice) * sliceBytes : 0;
	source += offset;

	auto element = std::make_unique<DcmPixelData>(DCM_PixelData);
	// Integer samples of 8, 16 and 32 bits in host byte order, as saveDescriptor describes them; bytes go out
	// as OB, which no byte order changes.
	if (descriptor.typeSize() == 1)
		element->setVR(EVR_OB);
	auto* target = shared ? static_cast<std::uint8_t*>(shared->data()) : nullptr;
	if (target && sliceBytes != 0 && sliceBytes % 2 == 0)
	{
		// The image itself where the datasets read the set's own samples.
		if (target + offset != source)
			std::memcpy(target + offset, source, sliceBytes);
		// The value is the slice's bytes inside the image copy that several datasets share; every stream made
		// for it keeps the copy alive. The toolkit reads it as it reads a value left in a file: piece by piece
		// while writing it, whole when asked for its array.
		auto factory = std::make_unique<Utils::SharedSliceFactory>(
			target + offset, offile_off_t(sliceBytes), 0, std::shared_ptr<MemImage const>(shared));
		if (element->createValueFromTempFile(factory.get(), Uint32(sliceBytes), gLocalByteOrder).bad())
			return false;
		factory.release(); // the element owns it now
	}
	else if (sliceBytes != 0 && element->putUint8Array(source, static_cast<unsigned long>(sliceBytes)).bad())
		return false;
	if (m_dataset->insert(element.get(), true, false).bad())
		return false;
	element.release();
	return true;
}

namespace {

// Puts a Pixel Data element into the item, in place of any, whose value of `length` bytes the factory's streams
// read (in the machine's byte order) whenever it is written or read.
bool insertValueReadFrom(DcmItem& item, std::unique_ptr<DcmInputStreamFactory> factory, Uint32 length)
{
	auto element = std::make_unique<DcmPixelData>(DCM_PixelData);
	if (element->createValueFromTempFile(factory.get(), length, gLocalByteOrder).bad())
		return false;
	factory.release(); // the element owns it now
	if (item.insert(element.get(), true, false).bad())
		return false;
	element.release();
	return true;
}

} // namespace

bool ImagePixel::storeSharedFrames(std::shared_ptr<MemImage> const& image) const
{
	if (!image || !image->data())
		return false;
	ImageDescriptor const& descriptor = image->descriptor();
	std::uint64_t const bytes = std::uint64_t(std::max(descriptor.width, 0)) *
		std::uint64_t(std::max(descriptor.height, 0)) * std::uint64_t(std::max(descriptor.channels, 0)) *
		std::uint64_t(std::max(descriptor.slices, 0)) * std::uint64_t(std::max(descriptor.typeSize(), 0));
	if (!descriptor.isInteger() || descriptor.typeSize() < 2 || bytes == 0 || bytes % 2 != 0 ||
		bytes > maxPixelDataBytes)
		return false;
	return insertValueReadFrom(*m_dataset,
		std::make_unique<Utils::SharedSliceFactory>(
			image->data(), offile_off_t(bytes), 0, std::shared_ptr<MemImage const>(image)),
		Uint32(bytes));
}

bool ImagePixel::storeConvertedFrames(
	std::vector<std::shared_ptr<MemImage>> const& images, Utils::WordConversion conversion) const
{
	bool const words =
		conversion == Utils::WordConversion::None || conversion == Utils::WordConversion::SignedWithOffset;
	int const typeSize = words ? 2 : 1;
	std::vector<Utils::ConvertedSamplesFactory::Part> parts;
	std::uint64_t samples = 0;
	for (std::shared_ptr<MemImage> const& image : images)
	{
		if (!image || !image->data() || image->descriptor().typeSize() != typeSize ||
			!image->descriptor().isInteger() || image->pixelType() != images.front()->pixelType())
			return false;
		ImageDescriptor const& descriptor = image->descriptor();
		std::uint64_t const count = std::uint64_t(std::max(descriptor.width, 0)) *
			std::uint64_t(std::max(descriptor.height, 0)) * std::uint64_t(std::max(descriptor.channels, 0)) *
			std::uint64_t(std::max(descriptor.slices, 0));
		parts.push_back({image->data(), count, std::shared_ptr<MemImage const>(image)});
		samples += count;
	}
	if (samples == 0 || 2 * samples > maxPixelDataBytes)
		return false;
	return insertValueReadFrom(*m_dataset,
		std::make_unique<Utils::ConvertedSamplesFactory>(std::move(parts), conversion), Uint32(2 * samples));
}

} // namespace Vexaluma::Dicom
