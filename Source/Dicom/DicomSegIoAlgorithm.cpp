#include "Dicom/DicomSegIoAlgorithm.h"

#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/ReferencedInstancesExtension.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Components/LabelDataComponent.h>
#include <VexalumaFramework/Components/LabelOverlapEncoder.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* logChannel = "Dicom";

// A refusal: the text goes to the log (where it has one) and, when the caller gave a recorder, becomes a record.
void refuse(ErrorRecorder const* recorder, Error::Code code, std::string const& logText,
	std::string const& recordText = std::string(), char const* channel = logChannel)
{
	if (!logText.empty())
		VEXALUMA_LOG(Log::Level::Error, channel, logText);
	if (recorder)
		recorder->registerError(code, Error::Failure, logText.empty() ? recordText : logText);
}

Eigen::Vector3d unitNormal(FrameDescriptor const& frame)
{
	Eigen::Vector3d n = frame.pose.block<3, 1>(0, 2);
	if (n.squaredNorm() > 0)
		n.normalize();
	return n;
}

Eigen::Vector3d positionOf(FrameDescriptor const& frame)
{
	return frame.pose.block<3, 1>(0, 3);
}

bool isEncapsulated(DcmPixelData& pixelData)
{
	E_TransferSyntax xfer = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData.getCurrentRepresentationKey(xfer, parameter);
	return DcmXfer(xfer).isEncapsulated();
}

DcmPixelData* pixelDataOf(DcmDataset& dataset)
{
	DcmElement* element = nullptr;
	if (dataset.findAndGetElement(DCM_PixelData, element).bad())
		return nullptr;
	return dynamic_cast<DcmPixelData*>(element);
}

// A dataset of the pixel description and a copy of the encapsulated Pixel Data, decoded to uncompressed bits;
// null, with the reason, when that fails or the decoder changed the layout the frames were read for.
std::unique_ptr<DcmDataset> decodedPixelData(DcmDataset& dataset, DcmPixelData& pixelData, std::string& reason)
{
	static DcmTagKey const layout[] = {DCM_SamplesPerPixel, DCM_PhotometricInterpretation, DCM_Rows, DCM_Columns,
		DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_PlanarConfiguration,
		DCM_NumberOfFrames};
	auto copy = std::make_unique<DcmDataset>();
	for (DcmTagKey const& key : layout)
	{
		DcmElement* element = nullptr;
		if (dataset.findAndGetElement(key, element).good() && element)
			copy->insert(static_cast<DcmElement*>(element->clone()));
	}
	// Values left in the file are read into the shared element first, so that the copy holds them.
	if (OFCondition const loaded = pixelData.loadAllDataIntoMemory(); loaded.bad())
	{
		reason = loaded.text();
		return nullptr;
	}
	copy->insert(new DcmPixelData(pixelData));
	OFCondition const status = copy->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
	DcmPixelData* decoded = pixelDataOf(*copy);
	if (status.bad() || !decoded || isEncapsulated(*decoded))
	{
		reason = status.bad() ? status.text() : "no decoder gave uncompressed data";
		return nullptr;
	}
	for (DcmTagKey const& key : {DCM_Rows, DCM_Columns, DCM_BitsAllocated})
	{
		Uint16 before = 0;
		Uint16 after = 0;
		dataset.findAndGetUint16(key, before);
		copy->findAndGetUint16(key, after);
		if (before != after)
		{
			reason = "the decoded pixel data has another layout than the frames were read for";
			return nullptr;
		}
	}
	return copy;
}

// Removes the forwarding of an IOD's records when the import ends.
struct ForwardingGuard
{
	ErrorRecorder& source;
	void* handle;
	~ForwardingGuard()
	{
		if (handle)
			source.unregisterErrorHandler(handle);
	}
};

} // namespace

DicomSegIoAlgorithm::DicomSegIoAlgorithm()
	: IoAlgorithm(IoMode::Read, 1)
{}

DicomSegIoAlgorithm::~DicomSegIoAlgorithm() = default;

bool DicomSegIoAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm)
{
	if (!data.empty())
		return false;
	if (algorithm)
		*algorithm = new DicomSegIoAlgorithm();
	return true;
}

OwningDataList DicomSegIoAlgorithm::takeOutput()
{
	OwningDataList out = std::move(m_output);
	m_output = OwningDataList();
	return out;
}

void DicomSegIoAlgorithm::compute()
{
	m_status = 1;
	m_output.clear();
	if (ioMode() != IoMode::Read)
	{
		m_status = 2;
		return;
	}
	DatasetCache cache(2048);
	std::vector<std::shared_ptr<DcmDataset>> const datasets =
		cache.load(Filesystem::Url::fromLocalFile(location()), nullptr, nullptr, true);
	for (auto const& dataset : datasets)
	{
		if (!dataset)
			continue;
		OFString sopClass;
		dataset->findAndGetOFString(DCM_SOPClassUID, sopClass);
		if (std::string(sopClass.c_str()) != UID_SegmentationStorage)
		{
			VEXALUMA_LOG(Log::Level::Error, "DICOM", "Not a SegmentationStorage: " + location());
			continue;
		}
		try
		{
			if (auto set = loadFromDataset(*dataset, progress()))
				m_output.add(std::move(set));
		}
		catch (std::exception const& e)
		{
			VEXALUMA_LOG(Log::Level::Error, logChannel, std::string("Segmentation could not be read: ") + e.what());
		}
	}
	m_status = m_output.empty() ? 1 : 0;
}

bool DicomSegIoAlgorithm::loadMetaData(SegmentationStorageIOD& iod, SharedImageSet& set)
{
	iod.m_commonModule.load(set);
	return storeSegmentationProperties(iod, set);
}

bool sortFramesBySegment(std::vector<FrameDescriptor> const& frames, SegmentationStorageIOD& iod,
	SegmentFrameMap& segments, ErrorRecorder const* recorder)
{
	(void)iod.m_segmentationType.value();
	if (frames.empty())
		return true;
	auto const& perFrame = iod.m_perFrameFunctionalGroups;
	bool identified = true;
	for (FrameDescriptor const& frame : frames)
	{
		std::size_t const index = std::size_t(frame.frameIndex);
		if (index >= perFrame.size() || perFrame[index].m_segmentIdentificationSequence.size() != 1)
			identified = false;
	}
	if (identified)
	{
		for (FrameDescriptor const& frame : frames)
		{
			int const referenced = perFrame[std::size_t(frame.frameIndex)]
									   .m_segmentIdentificationSequence[0]
									   .m_referencedSegmentNumber.value();
			SegmentItem const* match = nullptr;
			for (auto const& item : iod.m_segmentSequence.m_items)
				if (item->m_segmentNumber.value() == referenced)
				{
					match = item.get();
					break;
				}
			if (!match)
			{
				refuse(recorder, Error::InvalidValue, "ReferencedSegmentNumber does not match any SegmentationItem");
				return false;
			}
			segments[match->labelValue()].push_back(frame);
		}
		return true;
	}
	if (iod.m_segmentSequence.size() != 1)
	{
		refuse(recorder, Error::MissingAttribute,
			"referencedSegmentNumber tag is missing, file is invalid and cannot be restored");
		return false;
	}
	// The one segment's voxels carry its own label value, under which its configuration is kept.
	segments[iod.m_segmentSequence.m_items.front()->labelValue()] = frames;
	return true;
}

bool createOutputVolume(std::vector<FrameDescriptor> const& frames, SegmentFrameMap const& segments,
	SegmentationStorageIOD& iod, SharedImageSet& set, double& dmin, ErrorRecorder const* recorder)
{
	(void)iod;
	if (frames.empty())
	{
		refuse(recorder, Error::MissingAttribute, std::string(), "The segmentation has no frames");
		return false;
	}
	FrameDescriptor const& first = frames.front();
	Eigen::Vector3d const normal = unitNormal(first);

	Eigen::Matrix3d const r0 = first.pose.topLeftCorner<3, 3>();
	for (FrameDescriptor const& frame : frames)
	{
		Eigen::Matrix3d const r = frame.pose.topLeftCorner<3, 3>();
		if ((r - r0).squaredNorm() > 1.0000000000000002e-10 * std::min(r.squaredNorm(), r0.squaredNorm()))
		{
			refuse(recorder, Error::UnsupportedFeature, "Frames with different orientation are not supported",
				std::string(), "");
			return false;
		}
	}

	double const threshold = VolumeReconstruction::sliceVarianceThreshold(frames);
	double spacing = 0.0;
	for (auto const& [label, list] : segments)
	{
		(void)label;
		if (list.size() < 2)
			continue;
		std::vector<FrameDescriptor> sorted = list;
		VolumeReconstruction::sortFramesByPosition(sorted);
		double s = 0.0;
		for (std::size_t i = 1; i < sorted.size(); ++i)
		{
			double const g = (positionOf(sorted[i]) - positionOf(sorted[i - 1])).dot(normal);
			if (i == 1)
				s = g;
			double const ratio = g / s;
			// Whole multiples of the first gap are missing slices; anything else is no stack.
			if (!(std::abs(ratio - std::round(ratio)) <= threshold) || !(s > 0.0))
			{
				refuse(recorder, Error::UnsupportedFeature, "Slices don't form a regular stack", std::string(), "");
				return false;
			}
		}
		if (spacing == 0.0)
			spacing = s;
		else
		{
			double const quotient = std::max(spacing, s) / std::min(spacing, s);
			if (!(std::abs(quotient - std::round(quotient)) <= threshold))
			{
				refuse(recorder, Error::UnsupportedFeature,
					"Individual segments have different slice spacings. This is not supported.");
				return false;
			}
			spacing = std::min(spacing, s);
		}
	}
	if (spacing == 0.0)
		spacing = 1.0;

	for (FrameDescriptor const& frame : frames)
		if (!frame.hasPose)
		{
			refuse(recorder, Error::MissingAttribute, "DicomSeg requires each input frame to have a matrix");
			return false;
		}

	dmin = std::numeric_limits<double>::max();
	double dmax = -std::numeric_limits<double>::max();
	for (FrameDescriptor const& frame : frames)
	{
		double const d = normal.dot(positionOf(frame));
		dmin = std::min(dmin, d);
		dmax = std::max(dmax, d);
	}

	ImageDescriptor descriptor = first.imageDescriptor;
	descriptor.pixelType = PixelType::UInt8;
	descriptor.channels = 1;
	double const slices = std::round((dmax - dmin) / spacing) + 1.0;
	if (std::string const refusal =
			labelVolumeRefusal(slices, descriptor.width, descriptor.height, std::uint64_t(frames.size()));
		!refusal.empty())
	{
		refuse(recorder, Error::InvalidValue, refusal);
		return false;
	}
	descriptor.slices = int(slices);
	descriptor.spacing.z() = spacing;

	Eigen::Matrix4d pose = first.pose;
	Eigen::Vector3d const p0 = positionOf(first);
	pose.block<3, 1>(0, 3) = p0 + (0.5 * (dmax + dmin) - normal.dot(p0)) * normal;

	std::unique_ptr<TypedImage<unsigned char>> volume = TypedImage<unsigned char>::zeros(descriptor);
	if (!volume)
	{
		refuse(recorder, Error::DataNotCreated,
			fmt::format("Allocation of label map with size {} {} {}failed", descriptor.width, descriptor.height,
				descriptor.slices));
		return false;
	}
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(volume))));
	set.setMatrix(set.matrixConvention() == 0 ? Eigen::Matrix4d(pose.inverse()) : pose);
	return true;
}

LabelDataComponent& prepareLabelDataComponent(SegmentationStorageIOD& iod, bool fractional, SharedImageSet& set)
{
	return iod.prepareLabels(set, fractional);
}

std::unique_ptr<SharedImageSet> DicomSegIoAlgorithm::loadFromDataset(
	DcmDataset& dataset, Progress*, ErrorRecorder const* recorder)
{
	SegmentationStorageIOD iod(dataset, UID_SegmentationStorage);
	ForwardingGuard forwarding{iod, recorder ? iod.forwardErrors(recorder) : nullptr};

	if (iod.m_segmentationType.value(std::string()) == "FRACTIONAL")
	{
		refuse(recorder, Error::UnsupportedFeature, "DicomSeg with segmentation type FRACTIONAL is not supported");
		return nullptr;
	}

	auto set = std::make_unique<SharedImageSet>();
	if (!loadMetaData(iod, *set))
	{
		refuse(recorder, Error::DataNotCreated, std::string(), "The segmentation properties could not be stored");
		return nullptr;
	}

	std::vector<FrameDescriptor> frames = iod.loadFrames();
	// Frames are looked up by their index in the Pixel Data below.
	std::stable_sort(frames.begin(), frames.end(),
		[](FrameDescriptor const& a, FrameDescriptor const& b) { return a.frameIndex < b.frameIndex; });
	if (frames.empty())
	{
		refuse(recorder, Error::MissingAttribute, std::string(), "The segmentation has no loadable frames");
		return nullptr;
	}
	ImageDescriptor const& frameDescriptor = frames.front().imageDescriptor;
	for (FrameDescriptor const& frame : frames)
		if (frame.imageDescriptor != frameDescriptor)
		{
			refuse(recorder, Error::InvalidValue, "Slice sizes do not match");
			return nullptr;
		}
	if (frames.size() != iod.m_perFrameFunctionalGroups.size())
	{
		refuse(recorder, Error::InvalidValue, std::string(),
			fmt::format("The segmentation has {} frames but {} per-frame functional groups", frames.size(),
				iod.m_perFrameFunctionalGroups.size()));
		return nullptr;
	}

	SegmentFrameMap segments;
	if (!sortFramesBySegment(frames, iod, segments, recorder))
		return nullptr;
	// A label map holds the values 1 to 255: any other value would alias another label or the background.
	for (auto const& item : iod.m_segmentSequence.m_items)
	{
		int const value = item->labelValue();
		if (value < 1 || value > 255)
		{
			refuse(recorder, Error::InvalidValue,
				fmt::format("Segment label value {} cannot be held by an 8-bit label map", value));
			return nullptr;
		}
	}
	DcmPixelData* pixelData = iod.m_imagePixel.m_pixelData.value(nullptr);
	if (!pixelData)
	{
		refuse(recorder, Error::MissingAttribute, std::string(), "The segmentation has no Pixel Data");
		return nullptr;
	}
	// Bits are read from an uncompressed value. An encapsulated one is decoded in a dataset of its own: the
	// dataset read may be cached and shared by other loads, and is never changed by one.
	std::unique_ptr<DcmDataset> decoded;
	if (isEncapsulated(*pixelData))
	{
		std::string reason;
		decoded = decodedPixelData(dataset, *pixelData, reason);
		pixelData = decoded ? pixelDataOf(*decoded) : nullptr;
		if (!pixelData)
		{
			refuse(recorder, Error::DataNotCreated,
				fmt::format("The compressed Pixel Data of the segmentation could not be decoded: {}", reason));
			return nullptr;
		}
	}
	// The frames' bits must be present before a volume is made for them.
	std::uint64_t const planeSize = std::uint64_t(frameDescriptor.width) * std::uint64_t(frameDescriptor.height);
	std::uint64_t const totalBits = std::uint64_t(frames.size()) * planeSize;
	std::uint64_t const length = pixelData->getLength();
	if (length < (totalBits + 7) / 8)
	{
		refuse(recorder, Error::InvalidValue, std::string(),
			fmt::format("Pixel Data holds {} bytes, fewer than the {} frames need", length, frames.size()));
		return nullptr;
	}
	Uint8* bits = nullptr;
	OFCondition const status = pixelData->getUint8Array(bits);
	if (status.bad() || !bits)
	{
		refuse(recorder, Error::DataNotCreated,
			fmt::format("Could not retrieve pixel data array: {}", status.bad() ? status.text() : "no value"));
		return nullptr;
	}

	double dmin = 0.0;
	if (!createOutputVolume(frames, segments, iod, *set, dmin, recorder))
		return nullptr;

	bool const fractional = iod.m_segmentationType.value() == "FRACTIONAL";
	LabelDataComponent& labels = prepareLabelDataComponent(iod, fractional, *set);
	LabelOverlapEncoder* encoder = labels.overlapEncoder();

	auto* volume = static_cast<TypedImage<unsigned char>*>(set->mem(-1));
	ImageDescriptor const& volumeDescriptor = volume->descriptor();
	unsigned char* voxels = volume->pointer();
	Eigen::Vector3d const normal = unitNormal(frames.front());
	double const dz = volumeDescriptor.spacing.z();
	int const slices = volumeDescriptor.slices;

	for (auto const& [value, list] : segments)
	{
		int const label = value & 0xFF;
		// What the encoder makes of (voxel, label), asked once per voxel value.
		std::array<std::int16_t, 256> encoded;
		encoded.fill(-1);
		for (FrameDescriptor const& frame : list)
		{
			std::uint64_t const j = std::uint64_t(frame.frameIndex);
			double const k = std::round((normal.dot(positionOf(frame)) - dmin) / dz);
			if (!(k >= 0.0 && k < double(slices)))
			{
				refuse(recorder, Error::InvalidValue, std::string(), "A segment frame lies outside the label volume");
				return nullptr;
			}
			unsigned char* target = voxels + std::uint64_t(k) * planeSize;
			std::uint64_t const firstBit = j * planeSize;
			std::uint64_t const endBit = firstBit + planeSize;
			for (std::uint64_t byte = firstBit / 8; byte * 8 < endBit; ++byte)
			{
				unsigned const packed = bits[byte];
				if (packed == 0)
					continue;
				for (unsigned bit = 0; bit < 8; ++bit)
				{
					std::uint64_t const b = byte * 8 + bit;
					if (!(packed & (1u << bit)) || b < firstBit || b >= endBit)
						continue;
					unsigned char& voxel = target[b - firstBit];
					std::int16_t& result = encoded[voxel];
					if (result < 0)
						result = encoder ? encoder->addLabel(voxel, label) : std::int16_t(label);
					if (result == 0)
					{
						refuse(recorder, Error::UnsupportedFeature, std::string(),
							"Too many overlapping segments for an 8-bit label map");
						return nullptr;
					}
					voxel = static_cast<unsigned char>(result);
				}
			}
		}
	}
	if (encoder && !encoder->containsOverlaps())
		labels.setOverlapEncoder(nullptr);
	set->setModality(Data::Modality::Label);

	// Every frame of the dataset carries the same references: reading them for the first frame reads them all.
	ReferencedInstancesExtension references;
	try
	{
		references.load(frames.front(), *set);
	}
	catch (std::exception const& e)
	{
		VEXALUMA_LOG(
			Log::Level::Error, "", std::string("Could not load referenced datasets into data component: ") + e.what());
	}
	return set;
}

} // namespace Vexaluma::Dicom
