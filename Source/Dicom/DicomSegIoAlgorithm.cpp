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
#include <numeric>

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
		if (std::string(sopClass.c_str()) != UID_SegmentationStorage &&
			std::string(sopClass.c_str()) != labelMapSegmentationStorageUid)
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
	// Frames are in frame order: the last is the highest.
	std::vector<int> const numbers = iod.referencedSegmentNumbers(std::size_t(frames.back().frameIndex) + 1);
	bool identified = true;
	for (FrameDescriptor const& frame : frames)
	{
		std::size_t const index = std::size_t(frame.frameIndex);
		if (index >= numbers.size() || numbers[index] == SegmentationStorageIOD::noSegmentIdentification)
			identified = false;
	}
	if (identified)
	{
		for (std::size_t k = 0; k < frames.size(); ++k)
		{
			int const referenced = numbers[std::size_t(frames[k].frameIndex)];
			if (referenced == SegmentationStorageIOD::unreadableSegmentNumber)
				throw value_error(DCM_ReferencedSegmentNumber);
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
			segments[match->labelValue()].push_back(k);
		}
		return true;
	}
	if (iod.m_segmentSequence.size() != 1)
	{
		if (iod.framesNamedByOrder())
		{
			refuse(recorder, Error::InvalidValue,
				fmt::format("The {} frames of tiles laid out in full are not the {} tiles of each of the {} segments: "
							"no frame's segment is known",
					iod.m_numberOfFrames.value(0), iod.tilesOfEachSegment(), iod.m_segmentSequence.size()));
			return false;
		}
		refuse(recorder, Error::MissingAttribute,
			"referencedSegmentNumber tag is missing, file is invalid and cannot be restored");
		return false;
	}
	// The one segment's voxels carry its own label value, under which its configuration is kept.
	std::vector<std::size_t>& all = segments[iod.m_segmentSequence.m_items.front()->labelValue()];
	all.resize(frames.size());
	std::iota(all.begin(), all.end(), std::size_t(0));
	return true;
}

bool createOutputVolume(std::vector<FrameDescriptor> const& frames, SegmentFrameMap const& segments,
	SegmentationStorageIOD& iod, SharedImageSet& set, std::vector<int>& sliceOfFrame, ErrorRecorder const* recorder)
{
	if (frames.empty())
	{
		refuse(recorder, Error::MissingAttribute, std::string(), "The segmentation has no frames");
		return false;
	}
	VolumeReconstruction::SliceGrid const grid =
		VolumeReconstruction::placeOnGrid(frames, iod.m_spacingBetweenSlices.value(0.0));
	if (!grid.refusal.empty())
	{
		refuse(recorder, Error::UnsupportedFeature, grid.refusal);
		return false;
	}
	ImageDescriptor descriptor = frames.front().imageDescriptor;
	descriptor.pixelType = PixelType::UInt8;
	descriptor.channels = 1;
	if (std::string const refusal =
			labelVolumeRefusal(grid.span, descriptor.width, descriptor.height, std::uint64_t(frames.size()));
		!refusal.empty())
	{
		refuse(recorder, Error::InvalidValue, refusal);
		return false;
	}

	// The slice of each frame by its index in the Pixel Data; a segment has one frame per slice at most.
	int maxIndex = 0;
	for (FrameDescriptor const& frame : frames)
		maxIndex = std::max(maxIndex, frame.frameIndex);
	sliceOfFrame.assign(std::size_t(maxIndex) + 1, -1);
	for (std::size_t i = 0; i < frames.size(); ++i)
		sliceOfFrame[std::size_t(frames[i].frameIndex)] = grid.sliceOfFrame[i];
	for (auto const& [label, list] : segments)
	{
		std::vector<int> taken;
		taken.reserve(list.size());
		for (std::size_t k : list)
			taken.push_back(sliceOfFrame[std::size_t(frames[k].frameIndex)]);
		std::sort(taken.begin(), taken.end());
		if (std::adjacent_find(taken.begin(), taken.end()) != taken.end())
		{
			refuse(recorder, Error::InvalidValue,
				label == 0 ? std::string("Two frames of the label map lie at one position")
						   : fmt::format("Two frames of the segment of label value {} lie at one position", label));
			return false;
		}
	}

	descriptor.slices = int(grid.span);
	descriptor.spacing.z() = grid.spacing;
	std::unique_ptr<TypedImage<unsigned char>> volume = TypedImage<unsigned char>::zeros(descriptor);
	if (!volume)
	{
		refuse(recorder, Error::DataNotCreated,
			fmt::format("Allocation of label map with size {} {} {}failed", descriptor.width, descriptor.height,
				descriptor.slices));
		return false;
	}
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(volume))));
	set.setMatrix(set.matrixConvention() == 0 ? Eigen::Matrix4d(grid.pose.inverse()) : grid.pose);
	return true;
}

LabelDataComponent& prepareLabelDataComponent(SegmentationStorageIOD& iod, bool fractional, SharedImageSet& set)
{
	return iod.prepareLabels(set, fractional);
}

namespace {

// The label map made: its modality and the instances it refers to. Every frame of the dataset carries the same
// references: reading them for the first frame reads them all.
std::unique_ptr<SharedImageSet> finishedLabelMap(std::unique_ptr<SharedImageSet> set, FrameDescriptor const& frame)
{
	set->setModality(Data::Modality::Label);
	ReferencedInstancesExtension references;
	try
	{
		references.load(frame, *set);
	}
	catch (std::exception const& e)
	{
		VEXALUMA_LOG(
			Log::Level::Error, "", std::string("Could not load referenced datasets into data component: ") + e.what());
	}
	return set;
}

// Frames that state no place in the patient (the tiles of a slide, placed on the slide only) share no volume: each
// is an image of its own, in frame order, as the tiles of their source load, with the records that say so.
// `fill(k, plane)` writes the label values of frames[k] into its zeroed plane; false when it refused the frame.
template <class Fill>
std::unique_ptr<SharedImageSet> framesApart(SegmentationStorageIOD& iod, std::vector<FrameDescriptor> const& frames,
	std::unique_ptr<SharedImageSet> set, ErrorRecorder const* recorder, Fill const& fill)
{
	ImageDescriptor descriptor = frames.front().imageDescriptor;
	descriptor.pixelType = PixelType::UInt8;
	descriptor.channels = 1;
	descriptor.slices = 1;
	// As many images as the dataset's bytes allow, the first frames; the refusal of the rest is recorded.
	std::size_t const kept = iod.framesApartWithinBytes(frames.size());
	FrameGroups apart;
	apart.reserve(kept);
	for (std::size_t k = 0; k < kept; ++k)
	{
		std::unique_ptr<TypedImage<unsigned char>> image = TypedImage<unsigned char>::zeros(descriptor);
		if (!image)
		{
			refuse(recorder, Error::DataNotCreated,
				fmt::format("Allocation of a label image of {} x {} failed", descriptor.width, descriptor.height));
			return nullptr;
		}
		if (!fill(k, image->pointer()))
			return nullptr;
		set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
		apart.push_back({frames[k]});
	}
	// Each image holds one segment's label values (or a label map's): none overlap in a voxel.
	prepareLabelDataComponent(iod, false, *set).setOverlapEncoder(nullptr);
	VolumeReconstruction::recordFramesWithoutPosition(kept, kept, iod);
	VolumeReconstruction::recordMadeUpGeometry(apart, iod);
	return finishedLabelMap(std::move(set), frames.front());
}

bool placedNowhere(std::vector<FrameDescriptor> const& frames)
{
	return std::none_of(frames.begin(), frames.end(), [](FrameDescriptor const& frame) { return frame.hasPose; });
}

// The voxels of a label map segmentation: each pixel holds the Segment Number of its segment (0 none), read as 8 or
// 16 bits and placed by its frame's position on the grid the binary frames use.
std::unique_ptr<SharedImageSet> loadLabelMap(SegmentationStorageIOD& iod, std::vector<FrameDescriptor> const& frames,
	SegmentFrameMap const& segments, DcmPixelData& pixelData, std::unique_ptr<SharedImageSet> set,
	ErrorRecorder const* recorder)
{
	DcmDataset& dataset = iod.dataset();
	Uint16 bitsAllocated = 0;
	Uint16 samples = 1;
	Uint16 representation = 0;
	dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
	dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
	dataset.findAndGetUint16(DCM_PixelRepresentation, representation);
	if ((bitsAllocated != 8 && bitsAllocated != 16) || samples != 1 || representation != 0)
	{
		refuse(recorder, Error::UnsupportedFeature,
			fmt::format("A label map segmentation of {} bits allocated, {} samples and pixel representation {} "
						"cannot be read",
				bitsAllocated, samples, representation));
		return nullptr;
	}
	// Segment Numbers to label values; a pixel value of no segment is no label the map can name.
	std::vector<int> labelOfNumber(std::size_t(1) << bitsAllocated, -1);
	labelOfNumber[0] = 0;
	for (auto const& item : iod.m_segmentSequence.m_items)
	{
		int const number = item->m_segmentNumber.value();
		if (number >= 1 && std::size_t(number) < labelOfNumber.size())
			labelOfNumber[std::size_t(number)] = item->labelValue();
	}

	ImageDescriptor const& frameDescriptor = frames.front().imageDescriptor;
	std::uint64_t const planeSize = std::uint64_t(frameDescriptor.width) * std::uint64_t(frameDescriptor.height);
	std::uint64_t const bytes = std::uint64_t(frames.size()) * planeSize * (bitsAllocated / 8);
	Uint8* bytes8 = nullptr;
	Uint16* words = nullptr;
	OFCondition const status = bitsAllocated == 8 ? pixelData.getUint8Array(bytes8) : pixelData.getUint16Array(words);
	if (status.bad() || (!bytes8 && !words))
	{
		refuse(recorder, Error::DataNotCreated,
			fmt::format("Could not retrieve pixel data array: {}", status.bad() ? status.text() : "no value"));
		return nullptr;
	}
	if (pixelData.getLength() < bytes)
	{
		refuse(recorder, Error::InvalidValue, std::string(),
			fmt::format(
				"Pixel Data holds {} bytes, fewer than the {} frames need", pixelData.getLength(), frames.size()));
		return nullptr;
	}

	auto const labelsOfFrame = [&](FrameDescriptor const& frame, unsigned char* target) {
		std::uint64_t const first = std::uint64_t(frame.frameIndex) * planeSize;
		for (std::uint64_t j = 0; j < planeSize; ++j)
		{
			unsigned const value = bytes8 ? bytes8[first + j] : words[first + j];
			int const label = labelOfNumber[value];
			if (label < 0)
			{
				refuse(recorder, Error::InvalidValue,
					fmt::format("Pixel value {} of the label map names no segment", value));
				return false;
			}
			target[j] = static_cast<unsigned char>(label);
		}
		return true;
	};
	if (placedNowhere(frames))
		return framesApart(iod, frames, std::move(set), recorder,
			[&](std::size_t k, unsigned char* plane) { return labelsOfFrame(frames[k], plane); });

	std::vector<int> sliceOfFrame;
	if (!createOutputVolume(frames, segments, iod, *set, sliceOfFrame, recorder))
		return nullptr;
	LabelDataComponent& labels = prepareLabelDataComponent(iod, false, *set);
	auto* volume = static_cast<TypedImage<unsigned char>*>(set->mem(-1));
	unsigned char* voxels = volume->pointer();
	int const slices = volume->descriptor().slices;
	for (FrameDescriptor const& frame : frames)
	{
		int const k = sliceOfFrame[std::size_t(frame.frameIndex)];
		if (!(k >= 0 && k < slices))
		{
			refuse(recorder, Error::InvalidValue, std::string(), "A segment frame lies outside the label volume");
			return nullptr;
		}
		if (!labelsOfFrame(frame, voxels + std::uint64_t(k) * planeSize))
			return nullptr;
	}
	// Segments of a label map never overlap.
	labels.setOverlapEncoder(nullptr);
	return finishedLabelMap(std::move(set), frames.front());
}

} // namespace

std::unique_ptr<SharedImageSet> DicomSegIoAlgorithm::loadFromDataset(
	DcmDataset& dataset, Progress*, ErrorRecorder const* recorder)
{
	SegmentationStorageIOD iod(dataset, UID_SegmentationStorage);
	ForwardingGuard forwarding{iod, recorder ? iod.forwardErrors(recorder) : nullptr};
	iod.takeFrameSlack(m_frameSlackLeft);

	if (iod.m_segmentationType.value(std::string()) == "FRACTIONAL")
	{
		refuse(recorder, Error::UnsupportedFeature, "DicomSeg with segmentation type FRACTIONAL is not supported");
		return nullptr;
	}
	// A label map segmentation stores the Segment Number of each pixel, 8 or 16 bits, in one frame per plane; its
	// class and its Segmentation Type must agree, since they decide how every pixel is read.
	OFString sopClass;
	dataset.findAndGetOFString(DCM_SOPClassUID, sopClass);
	bool const labelMap = std::string(sopClass.c_str()) == labelMapSegmentationStorageUid;
	if (labelMap != (iod.m_segmentationType.value(std::string()) == "LABELMAP"))
	{
		refuse(recorder, Error::InvalidValue,
			fmt::format("Segmentation Type {} does not belong to SOP Class {}",
				iod.m_segmentationType.value(std::string()), sopClass.c_str()));
		return nullptr;
	}

	auto set = std::make_unique<SharedImageSet>();
	if (!loadMetaData(iod, *set))
	{
		refuse(recorder, Error::DataNotCreated, std::string(), "The segmentation properties could not be stored");
		return nullptr;
	}

	std::vector<FrameDescriptor> frames = iod.loadFrames();
	// Frames are looked up by their index in the Pixel Data below; no two frames have one index.
	std::sort(frames.begin(), frames.end(),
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
	// Tiles laid out in full may leave out the per-frame groups: the frames' order names them.
	if (frames.size() != iod.m_perFrameFunctionalGroups.size() && !iod.framesNamedByOrder())
	{
		refuse(recorder, Error::InvalidValue, std::string(),
			fmt::format("The segmentation has {} frames but {} per-frame functional groups", frames.size(),
				iod.m_perFrameFunctionalGroups.size()));
		return nullptr;
	}

	SegmentFrameMap segments;
	if (labelMap)
	{
		// A label map's tiles laid out in full are one frame per tile: any other count places no frame.
		if (iod.framesNamedByOrder() && std::uint64_t(iod.m_numberOfFrames.value(0)) != iod.tilesOfEachSegment())
		{
			refuse(recorder, Error::InvalidValue,
				fmt::format("The {} frames of tiles laid out in full are not the {} tiles of the label map: no frame's "
							"tile is known",
					iod.m_numberOfFrames.value(0), iod.tilesOfEachSegment()));
			return nullptr;
		}
		segments[0].resize(frames.size());
		std::iota(segments[0].begin(), segments[0].end(), std::size_t(0));
	}
	else if (!sortFramesBySegment(frames, iod, segments, recorder))
		return nullptr;
	// A label map holds the values 1 to 255: any other value would alias another label or the background. A label
	// map segmentation may describe its background as Segment Number 0, which is the background's value.
	for (auto const& item : iod.m_segmentSequence.m_items)
	{
		if (labelMap && item->describesBackground())
			continue;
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
	if (labelMap)
		return loadLabelMap(iod, frames, segments, *pixelData, std::move(set), recorder);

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

	if (placedNowhere(frames))
	{
		std::vector<int> labelOfFrame(frames.size(), 0);
		for (auto const& [value, list] : segments)
			for (std::size_t position : list)
				labelOfFrame[position] = value & 0xFF;
		return framesApart(iod, frames, std::move(set), recorder, [&](std::size_t k, unsigned char* plane) {
			std::uint64_t const firstBit = std::uint64_t(frames[k].frameIndex) * planeSize;
			auto const label = static_cast<unsigned char>(labelOfFrame[k]);
			for (std::uint64_t j = 0; j < planeSize; ++j)
			{
				std::uint64_t const b = firstBit + j;
				if (bits[b / 8] & (1u << (b % 8)))
					plane[j] = label;
			}
			return true;
		});
	}

	std::vector<int> sliceOfFrame;
	if (!createOutputVolume(frames, segments, iod, *set, sliceOfFrame, recorder))
		return nullptr;

	bool const fractional = iod.m_segmentationType.value() == "FRACTIONAL";
	LabelDataComponent& labels = prepareLabelDataComponent(iod, fractional, *set);
	LabelOverlapEncoder* encoder = labels.overlapEncoder();

	auto* volume = static_cast<TypedImage<unsigned char>*>(set->mem(-1));
	ImageDescriptor const& volumeDescriptor = volume->descriptor();
	unsigned char* voxels = volume->pointer();
	int const slices = volumeDescriptor.slices;

	for (auto const& [value, list] : segments)
	{
		int const label = value & 0xFF;
		// What the encoder makes of (voxel, label), asked once per voxel value.
		std::array<std::int16_t, 256> encoded;
		encoded.fill(-1);
		for (std::size_t position : list)
		{
			FrameDescriptor const& frame = frames[position];
			std::uint64_t const j = std::uint64_t(frame.frameIndex);
			int const k = sliceOfFrame[std::size_t(frame.frameIndex)];
			if (!(k >= 0 && k < slices))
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
	return finishedLabelMap(std::move(set), frames.front());
}

} // namespace Vexaluma::Dicom
