// Dataset utilities: the Part 10 marker, datasets from memory, extra attributes from Properties, one
// attribute as text, previews through the toolkit's renderer, the toolkit's log level, the read-only tag
// set, and the pair in which loaders and writers keep a dataset with its IOD.
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomArrivedDataset.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomElement.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomIOD.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>

#include <fmt/format.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>
#include <dcmtk/dcmimage/diregist.h> // registers colour support with the renderer when the library loads
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>

namespace Vexaluma::Dicom {

DatasetIodPair::DatasetIodPair(std::shared_ptr<DcmDataset> dataset, std::unique_ptr<IOD>&& iod)
	: dataset(std::move(dataset))
	, iod(std::move(iod))
{}

DatasetIodPair::DatasetIodPair(DatasetIodPair&& other) noexcept = default;

DatasetIodPair& DatasetIodPair::operator=(DatasetIodPair&& other) noexcept
{
	if (this != &other)
	{
		// The IOD binds to its dataset: it goes before the dataset can.
		iod = std::move(other.iod);
		dataset = std::move(other.dataset);
	}
	return *this;
}

DatasetIodPair::~DatasetIodPair()
{
	iod.reset();
	dataset.reset();
}

namespace Utils {

namespace {

constexpr char marker[4] = {'D', 'I', 'C', 'M'};
constexpr std::size_t preambleLength = 128;

template <typename... Args>
void logDicom(Log::Level level, Args&&... args)
{
	VEXALUMA_LOG(level, "DICOM", std::forward<Args>(args)...);
}

// Why an entry of a block of extra attributes cannot be written, or none (then `tag` is the attribute): a
// sub-block names a sequence, a parameter an attribute of another kind (with a value that its VR takes) or a
// sequence left empty.
std::optional<std::string> refusedExtraTag(std::string const& name, bool block, std::string const& value, DcmTag& tag)
{
	OFCondition const found = DcmTag::findTagFromName(name.c_str(), tag);
	if (found.bad())
		return fmt::format("Cannot write extra tag {} to DICOM: {}", name, found.text());
	if (block && tag.getEVR() != EVR_SQ)
		return fmt::format("Non-sequence tags such as {} should be simple params", name);
	if (!block && tag.getEVR() == EVR_SQ && !value.empty())
		return fmt::format("Sequence tag {} must be in a property, holding each value as a param", name);
	if (!block && tag.getEVR() != EVR_SQ)
		if (std::optional<std::string> const why = refusedTextValue(tag, value))
			return fmt::format("Cannot write extra tag {}={} to DICOM: {}", name, value, *why);
	return std::nullopt;
}

// Writes one block of Properties into the item: sub-blocks become sequence items, parameters text values.
void writeProperties(Properties const& properties, DcmItem& item)
{
	for (Properties const* block : properties.subProperties())
	{
		DcmTag tag;
		if (std::optional<std::string> const refusal = refusedExtraTag(block->name(), true, {}, tag))
		{
			logDicom(Log::Level::Error, "{}", *refusal);
			continue;
		}
		DcmItem* newItem = nullptr;
		// Item number -2 appends a new item (creating the sequence when it is missing).
		if (item.findOrCreateSequenceItem(tag, newItem, -2).good() && newItem)
			writeProperties(*block, *newItem);
	}

	for (std::string const& name : properties.paramNames())
	{
		std::string const value = properties.paramText(name).value_or(std::string());
		DcmTag tag;
		if (std::optional<std::string> const refusal = refusedExtraTag(name, false, value, tag))
		{
			logDicom(Log::Level::Error, "{}", *refusal);
			continue;
		}
		if (tag.getEVR() != EVR_SQ)
		{
			Element<std::string>(item, tag, ElementBase::Optional, false).setValue(value);
		}
		else
		{
			logDicom(Log::Level::Warning,
				"Sequence tag {} was specified as a param, which is deprecated; use a property", name);
			Element<std::vector<std::string>>(item, tag, ElementBase::Mandatory, false).insertEmptyElement();
		}
	}
}

void collectRefusedExtraTags(Properties const& properties, std::vector<std::string>& out)
{
	DcmTag tag;
	for (Properties const* block : properties.subProperties())
	{
		if (std::optional<std::string> refusal = refusedExtraTag(block->name(), true, {}, tag))
			out.push_back(std::move(*refusal));
		else
			collectRefusedExtraTags(*block, out);
	}
	for (std::string const& name : properties.paramNames())
		if (std::optional<std::string> refusal =
				refusedExtraTag(name, false, properties.paramText(name).value_or(std::string()), tag))
			out.push_back(std::move(*refusal));
}

} // namespace

bool hasDicomHeader(char const* data, std::size_t size)
{
	if (!data)
		return false;
	if (size > 3 && std::memcmp(data, marker, 4) == 0)
		return true;
	return size > preambleLength + 3 && std::memcmp(data + preambleLength, marker, 4) == 0;
}

bool hasDicomHeader(std::vector<char> const& bytes)
{
	return hasDicomHeader(bytes.data(), bytes.size());
}

bool hasDicomHeader(std::string const& path)
{
	try
	{
		std::ifstream file;
		file.exceptions(std::ifstream::failbit | std::ifstream::badbit);
		file.open(path, std::ios::binary);
		char bytes[4];
		file.read(bytes, 4);
		if (std::memcmp(bytes, marker, 4) == 0)
			return true;
		file.seekg(std::streamoff(preambleLength));
		file.read(bytes, 4);
		return std::memcmp(bytes, marker, 4) == 0;
	}
	catch (std::exception const&)
	{
		return false;
	}
}

std::shared_ptr<DcmDataset> datasetFromBuffer(void const* data, std::size_t size)
{
	if (!data && size > 0)
		return nullptr;
	try
	{
		ArrivingFileFormat fileFormat;
		OFCondition const read = readFromBuffer(fileFormat, data, size);
		if (read.bad())
			return nullptr;

		if (DcmDataset* dataset = fileFormat.getDataset())
			Charset::convertToUtf8(*dataset);
		return std::shared_ptr<DcmDataset>(fileFormat.getAndRemoveDataset());
	}
	catch (std::exception const&)
	{
		return nullptr;
	}
}

void convertPropertiesToDataset(Properties const& properties, DcmItem& item)
{
	writeProperties(properties, item);
}

std::vector<std::string> refusedExtraTags(Properties const& properties)
{
	std::vector<std::string> out;
	collectRefusedExtraTags(properties, out);
	return out;
}

std::optional<std::string> queryElement(DcmItem& item, TagProxy tag)
{
	try
	{
		return Element<std::string>(item, DcmTag(DcmTagKey(tag.group, tag.element)), ElementBase::Optional, false)
			.value();
	}
	catch (std::exception const&)
	{
		return std::nullopt;
	}
}

std::optional<std::string> queryElement(DcmDataset& dataset, TagProxy tag)
{
	return queryElement(static_cast<DcmItem&>(dataset), tag);
}

std::unique_ptr<TypedImage<unsigned char>> generatePreview(
	DcmDataset& dataset, bool cloneDataset, std::optional<int> frame)
{
	std::unique_ptr<DcmObject> copy;
	DcmDataset* work = &dataset;
	if (cloneDataset)
	{
		try
		{
			copy.reset(dataset.clone());
		}
		catch (std::bad_alloc const&)
		{}
		work = dynamic_cast<DcmDataset*>(copy.get());
		if (!work)
		{
			logDicom(Log::Level::Error, "DcmDataset could not be cloned for thumbnail generation.");
			return nullptr;
		}
	}

	// A dataset that claims no frames still has the one the renderer can find; with 0 the index below
	// would become -1, which the renderer reads as a huge unsigned frame number.
	int const frameCount = std::max(1, Element<int>(*work, DCM_NumberOfFrames, ElementBase::Optional).value(1));
	int index = 0;
	if (frame)
		index = *frame;
	else
	{
		int const representative = Element<int>(*work, DCM_RepresentativeFrameNumber, ElementBase::Optional).value(0);
		index = representative != 0 ? representative - 1 : frameCount / 2;
	}
	index = std::clamp(index, 0, frameCount - 1);

	std::unique_ptr<DicomImage> image;
	try
	{
		image = std::make_unique<DicomImage>(
			work, dataset.getOriginalXfer(), CIF_UsePartialAccessToPixelData, static_cast<unsigned long>(index), 0UL);
	}
	catch (std::bad_alloc const&)
	{}
	if (!image || image->getStatus() != EIS_Normal)
	{
		logDicom(Log::Level::Debug, "Dicom thumbnail rendering failed");
		return nullptr;
	}

	if (image->isMonochrome())
	{
		if (image->getWindowCount() > 0)
			image->setWindow(0);
		else
			image->setMinMaxWindow(0);
	}

	void const* output = image->getOutputData(8, 0, 0);
	unsigned long const outputSize = image->getOutputDataSize(8);
	if (!output)
	{
		logDicom(Log::Level::Debug, "Dicom thumbnail rendering failed");
		return nullptr;
	}

	int channels = 0;
	EP_Interpretation const interpretation = image->getPhotometricInterpretation();
	switch (interpretation)
	{
		case EPI_Monochrome1:
		case EPI_Monochrome2:
			channels = 1;
			break;
		case EPI_RGB:
		case EPI_YBR_Full:
		case EPI_YBR_Full_422:
		case EPI_YBR_Partial_422:
			channels = 3;
			break;
		default:
			logDicom(Log::Level::Debug, "Invalid photometric interpetation: {}", int(interpretation));
			return nullptr;
	}

	ImageDescriptor descriptor(PixelType::UInt8, int(image->getWidth()), int(image->getHeight()), 1, channels);
	descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), false);
	descriptor.shift = 0.0;
	descriptor.scale = 1.0;
	auto preview = std::make_unique<TypedImage<unsigned char>>(descriptor);
	if (std::uint64_t(outputSize) != descriptor.byteSize())
	{
		logDicom(Log::Level::Error, "Dicom image has unexpected size");
		return nullptr;
	}
	std::memcpy(preview->data(), output, outputSize);
	return preview;
}

void setDcmLogLevel(Log::Level level)
{
	int const n = static_cast<int>(level);
	int const toolkitLevel = (n >= 0 && n <= 6) ? n * 10000 : OFLogger::INFO_LOG_LEVEL;
	OFLog::configure(static_cast<OFLogger::LogLevel>(toolkitLevel));
}

bool DcmTagKeyStlComp::operator()(DcmTagKey const& a, DcmTagKey const& b) const
{
	if (a.getGroup() != b.getGroup())
		return a.getGroup() < b.getGroup();
	return a.getElement() < b.getElement();
}

std::set<DcmTagKey, DcmTagKeyStlComp> const readOnlyTags = {
	DCM_TransferSyntaxUID,
	DCM_SpecificCharacterSet,
	DCM_SOPClassUID,
	DCM_InstanceNumber,
	DCM_ImagePositionPatient,
	DCM_ImageOrientationPatient,
	DCM_SamplesPerPixel,
	DCM_PhotometricInterpretation,
	DCM_NumberOfFrames,
	DCM_Rows,
	DCM_Columns,
	DCM_BitsAllocated,
	DCM_BitsStored,
	DCM_HighBit,
	DCM_PixelRepresentation,
	DCM_PixelData,
	DCM_DataSetTrailingPadding,
};

// The UN conversion gives attributes whose VR depends on Pixel Representation (US or SS) the dictionary's
// undecided VR, and their values would read as unsigned. They are settled as a reader of implicit VR settles
// them: signed when the Pixel Representation in force is 1.
void settleAmbiguousVrs(DcmItem& item, std::optional<Uint16> pixelRepresentation)
{
	Uint16 own = 0;
	if (item.findAndGetUint16(DCM_PixelRepresentation, own, 0, OFFalse).good())
		pixelRepresentation = own;
	for (DcmElement* element : elementsOf(item))
	{
		DcmEVR const vr = element->getTag().getEVR();
		if (isHeld(element))
			continue; // settled when held
		if (vr == EVR_SQ)
		{
			for (DcmItem* child : itemsOf(*static_cast<DcmSequenceOfItems*>(element)))
				settleAmbiguousVrs(*child, pixelRepresentation);
			continue;
		}
		if (vr != EVR_xs)
			continue;
		Uint16* data = nullptr;
		std::vector<Uint16> values;
		if (element->getUint16Array(data).good() && data)
			values.assign(data, data + element->getLength() / sizeof(Uint16));
		bool const isSigned = pixelRepresentation && *pixelRepresentation == 1;
		DcmTag tag(element->getTag());
		tag.setVR(DcmVR(isSigned ? EVR_SS : EVR_US));
		DcmElement* settled = nullptr;
		if (isSigned)
		{
			auto* signedShort = new DcmSignedShort(tag);
			signedShort->putSint16Array(reinterpret_cast<Sint16 const*>(values.data()), values.size());
			settled = signedShort;
		}
		else
		{
			auto* unsignedShort = new DcmUnsignedShort(tag);
			unsignedShort->putUint16Array(values.data(), values.size());
			settled = unsignedShort;
		}
		if (item.insert(settled, OFTrue).bad())
			delete settled;
	}
}

} // namespace Utils
} // namespace Vexaluma::Dicom
