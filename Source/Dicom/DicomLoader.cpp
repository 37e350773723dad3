#include "Dicom/DicomLoader.h"

#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomInstanceArrivals.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomLoader_Frames.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/DicomWorkers.h"
#include "Dicom/VolumeReconstruction.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Data/Data.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <random>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <mutex>
#include <new>
#include <omp.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace Vexaluma {

using Dicom::DatasetIodPair;
using Dicom::Error;
using Dicom::FrameDescriptor;
using Dicom::FrameGroups;
using Dicom::IOD;
using Dicom::TagProxy;

namespace {

char const* const canceledMessage = "The loading was canceled. Images might be incomplete.";

// While datasets are loaded side by side, the parallel loops over the samples of a frame run on the thread that
// loads it alone, as loops nested in a parallel region do: a team started from each of those threads would share
// the cores many times over. The calling thread gets its own team size back at the end.
class SerialPixelLoops
{
public:
	explicit SerialPixelLoops(bool active)
		: m_active(active)
		, m_callerThreads(omp_get_max_threads())
	{}
	~SerialPixelLoops()
	{
		if (m_active)
			omp_set_num_threads(m_callerThreads);
	}
	SerialPixelLoops(SerialPixelLoops const&) = delete;
	SerialPixelLoops& operator=(SerialPixelLoops const&) = delete;

	/// On the thread that calls it: its parallel loops from now on take one thread.
	void onThisThread() const
	{
		if (m_active)
			omp_set_num_threads(1);
	}

private:
	bool m_active;
	int m_callerThreads;
};

std::string firstValueText(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	if (dataset.findAndGetOFString(tag, value, 0, false).bad())
		return {};
	return value.c_str();
}

std::vector<std::string> firstThree(std::vector<std::string> values)
{
	if (values.size() > 3)
		values.resize(3);
	return values;
}

// Rescaled values of a group fit a pixel type when lower < minimum and maximum < upper. Half floats hold
// finite values up to 65504 only.
bool rescaledRangeFits(int pixelType, double minimum, double maximum)
{
	double lower = 0, upper = 0;
	switch (pixelType)
	{
		case PixelType::Int8:
			lower = -128, upper = 127;
			break;
		case PixelType::UInt8:
			lower = 0, upper = 255;
			break;
		case PixelType::Int16:
			lower = -32768, upper = 32767;
			break;
		case PixelType::UInt16:
			lower = 0, upper = 65535;
			break;
		case PixelType::Int32:
			lower = -2147483648.0, upper = 2147483647.0;
			break;
		case PixelType::UInt32:
			lower = 0, upper = 4294967295.0;
			break;
		case PixelType::Float:
			lower = -3.4028234663852886e38, upper = 3.4028234663852886e38;
			break;
		case PixelType::HalfFloat:
			lower = -65504.0, upper = 65504.0;
			break;
		case PixelType::Double:
			lower = -1.7976931348623157e308, upper = 1.7976931348623157e308;
			break;
		default:
			return true;
	}
	return lower < minimum && maximum < upper;
}

// The day of a dataset's acquisition: its Acquisition Date, else the date of its Acquisition Date-Time; none
// when neither holds a valid date.
std::optional<date::sys_days> acquisitionDay(IOD& iod)
{
	constexpr std::size_t dateDigits = 8; // YYYYMMDD, also at the start of a date-time
	for (DcmTagKey const& tag : {DCM_AcquisitionDate, DCM_AcquisitionDateTime})
	{
		std::string const text = Dicom::Element<std::string>(iod.dataset(), tag, Dicom::ElementBase::Optional)
									 .value(std::string())
									 .substr(0, dateDigits);
		auto const parsed = Dicom::Utils::parseDICOMDate(text);
		if (parsed.first && parsed.first->ok())
			return date::sys_days(*parsed.first);
	}
	return std::nullopt;
}

bool sameRescale(ImageDescriptor const& a, ImageDescriptor const& b)
{
	// Exact comparison; a NaN never equals anything.
	return a.shift == b.shift && a.scale == b.scale;
}

// The frames of a dataset that one image takes, with their slices.
struct DatasetWork
{
	IOD* iod = nullptr;
	std::vector<std::pair<FrameDescriptor*, int>> frames;
	// The frames were decoded one by one into their slices already.
	bool decoded = false;
};

struct DecompressionState
{
	bool decompressed = false;
	bool failed = false;
	std::string condition;
	std::optional<int> unreadFrame; // a frame whose pixels could not be read (the reason is recorded already)
	std::string reason; // why the frame decoder could not read it
};

// The compressed frames of a set that were decoded one by one, straight into their slices.
struct FrameRoad
{
	std::unordered_map<IOD*, std::unique_ptr<Dicom::CompressedFrames>> sources;
	// Why frames could not be decoded, by dataset and frame number.
	std::map<std::pair<IOD const*, int>, std::string> failures;
	bool canceled = false;

	bool decodes(IOD* iod) const { return sources.count(iod) > 0; }
	std::string const& failure(FrameDescriptor const& frame) const
	{
		static std::string const none;
		auto const it = failures.find({frame.iod, frame.frameIndex});
		return it == failures.end() ? none : it->second;
	}
};

// Decodes the frames of the compressed datasets that the frame decoder reads exactly, each into its slice of the
// images (made for the first images.size() groups), side by side. The caller is asked once per decoded frame,
// on its own thread; when it cancels, no further frame is started and the road says so.
FrameRoad decodeFrames(FrameGroups const& groups, std::vector<std::shared_ptr<MemImage>> const& images,
	std::function<bool()> const& isCanceled)
{
	FrameRoad road;
	std::unordered_map<IOD*, std::unique_ptr<Dicom::CompressedFrames>> candidates;
	std::set<IOD*> refused;
	for (std::size_t g = 0; g < images.size(); ++g)
		for (FrameDescriptor const& frame : groups[g])
		{
			auto [it, inserted] = candidates.try_emplace(frame.iod);
			if (inserted && Dicom::CompressedPixelData::needsDecompression(frame.iod->dataset()))
				it->second = Dicom::CompressedFrames::create(*frame.iod);
			// Every frame of a dataset takes the same road.
			if (it->second && (!it->second->fits(images[g]->descriptor()) || !it->second->holds(frame.frameIndex)))
				refused.insert(frame.iod);
		}
	for (auto& [iod, source] : candidates)
		if (source && !refused.count(iod))
			road.sources.emplace(iod, std::move(source));
	if (road.sources.empty())
		return road;

	struct Task
	{
		FrameDescriptor const* frame = nullptr;
		Dicom::CompressedFrames const* source = nullptr;
		ImageDescriptor const* image = nullptr;
		std::uint8_t* target = nullptr;
		std::uint8_t const* bytes = nullptr;
		std::uint64_t length = 0;
		std::string problem;
	};
	std::vector<Task> tasks;
	for (std::size_t g = 0; g < images.size(); ++g)
		for (FrameDescriptor const& frame : groups[g])
		{
			auto const it = road.sources.find(frame.iod);
			if (it == road.sources.end())
				continue;
			std::uint64_t const bytes = it->second->frameBytes();
			auto* target = static_cast<std::uint8_t*>(images[g]->data()) + std::uint64_t(frame.sliceIndex) * bytes;
			tasks.push_back({&frame, it->second.get(), &images[g]->descriptor(), target, nullptr, 0, {}});
		}

	// Each worker fetches the compressed bytes of its next frame into memory of its own, one worker at a time
	// (the toolkit's objects are read by one thread at a time), and decodes the frame while the others fetch
	// theirs: the compressed data is never all in memory beside the image.
	std::size_t const count = tasks.size();
	std::atomic<bool> stop{false};
	std::atomic<std::size_t> next{0}, finished{0};
	std::size_t asked = 0; // by the calling thread only
	auto const askCaller = [&] {
		while (!stop && asked < finished.load())
		{
			++asked;
			if (isCanceled())
				stop = true;
		}
	};
	std::mutex fetching;
	// One worker per thread, the calling thread among them: it asks the caller between its frames. A few small
	// frames are decoded on the calling thread alone: starting threads would take longer.
	constexpr std::uint64_t parallelBytes = std::uint64_t(1) << 20;
	std::uint64_t decodedBytes = 0;
	for (Task const& task : tasks)
		decodedBytes += task.source->frameBytes();
	std::size_t const threads = decodedBytes < parallelBytes
		? 1
		: std::min<std::size_t>(count, std::size_t(std::max(1, Platform::hardwareThreads())));
	std::thread::id const callingThread = std::this_thread::get_id();
	Dicom::forEachIndex(threads, threads, [&](std::size_t) {
		bool const caller = std::this_thread::get_id() == callingThread;
		Dicom::PixelItemReader reader;
		std::vector<std::uint8_t> buffer;
		while (true)
		{
			if (caller)
				askCaller();
			if (stop)
				break;
			std::size_t const i = next++;
			if (i >= count)
				break;
			Task& task = tasks[i];
			int const frame = task.frame->frameIndex;
			try
			{
				{
					std::lock_guard<std::mutex> const lock(fetching);
					task.length = task.source->compressedBytes(frame);
					task.bytes = task.source->inPlace(frame);
					if (!task.bytes)
					{
						buffer.resize(std::size_t(task.length));
						if (task.source->fetch(frame, reader, buffer.data()))
							task.bytes = buffer.data();
						else
							task.problem = "its compressed bytes cannot be read";
					}
				}
				if (task.problem.empty())
					task.problem = task.source->decode(task.bytes, task.length, *task.image, task.target);
			}
			catch (std::exception const& e)
			{
				task.problem = e.what();
				if (task.problem.empty())
					task.problem = "the frame decoder failed";
			}
			++finished;
		}
	});
	askCaller();
	road.canceled = stop;
	for (Task const& task : tasks)
		if (!task.problem.empty())
			road.failures.emplace(std::make_pair(task.frame->iod, task.frame->frameIndex), task.problem);
	return road;
}

// The attributes a decoder may rewrite when it changes the representation of a dataset; they are put back
// after loading so that a cached dataset is the same before and after.
struct DescriptionSnapshot
{
	std::vector<std::pair<DcmTagKey, std::optional<OFString>>> values;
	// Some decoders drop the compressed representation once they have decoded it: a copy brings it back.
	std::unique_ptr<DcmPixelData> pixelData;

	explicit DescriptionSnapshot(DcmDataset& dataset)
	{
		for (DcmTagKey const& tag : tags())
		{
			OFString value;
			if (Dicom::Utils::findAndGetValuesText(dataset, tag, value, false).good())
				values.emplace_back(tag, value);
			else
				values.emplace_back(tag, std::nullopt);
		}
		if (DcmPixelData* original = pixelDataOf(dataset))
			pixelData = std::make_unique<DcmPixelData>(*original);
	}
	DescriptionSnapshot(DescriptionSnapshot&&) = default;
	DescriptionSnapshot& operator=(DescriptionSnapshot&&) = default;

	void restore(DcmDataset& dataset)
	{
		// Back to the representation the dataset was read in, without the decoded copy.
		E_TransferSyntax const original = dataset.getOriginalXfer();
		if (dataset.getCurrentXfer() != original)
		{
			DcmPixelData* current = pixelDataOf(dataset);
			E_TransferSyntax kept = EXS_Unknown;
			DcmRepresentationParameter const* parameter = nullptr;
			if (current)
				current->getOriginalRepresentationKey(kept, parameter);
			if (kept != original && pixelData)
			{
				dataset.insert(pixelData.release(), true);
				current = pixelDataOf(dataset);
				if (current)
					current->getOriginalRepresentationKey(kept, parameter);
			}
			// The original representation's own parameter finds it again; without it the toolkit may encode anew.
			if (dataset.chooseRepresentation(original, parameter).good())
				dataset.removeAllButCurrentRepresentations();
		}
		for (auto const& [tag, value] : values)
		{
			OFString now;
			bool const present = Dicom::Utils::findAndGetValuesText(dataset, tag, now, false).good();
			if (!value && present)
				dataset.findAndDeleteElement(tag);
			else if (value && (!present || now != *value))
				dataset.putAndInsertOFStringArray(tag, *value);
		}
	}
	static DcmPixelData* pixelDataOf(DcmDataset& dataset)
	{
		DcmElement* element = nullptr;
		if (dataset.findAndGetElement(DCM_PixelData, element).bad())
			return nullptr;
		return dynamic_cast<DcmPixelData*>(element);
	}
	static std::vector<DcmTagKey> const& tags()
	{
		static std::vector<DcmTagKey> const list{DCM_PhotometricInterpretation, DCM_PlanarConfiguration,
			DCM_SamplesPerPixel, DCM_BitsAllocated, DCM_BitsStored, DCM_HighBit, DCM_PixelRepresentation, DCM_Rows,
			DCM_Columns, DCM_NumberOfFrames, DCM_LossyImageCompression, DCM_LossyImageCompressionRatio,
			DCM_LossyImageCompressionMethod, DCM_SOPInstanceUID, DCM_SOPClassUID, DCM_ImageType,
			DCM_DerivationDescription};
		return list;
	}
};

// Appends one non-owning list per owned list: the objects then belong to whoever owns the lists.
void handOver(std::vector<std::vector<std::unique_ptr<Data>>>& owned, std::vector<DataList>* lists)
{
	if (!lists)
		return;
	for (auto& list : owned)
	{
		DataList& view = lists->emplace_back();
		for (auto& object : list)
			view.add(object.release());
	}
}

int uint16Value(DcmDataset& dataset, DcmTagKey const& tag)
{
	Uint16 value = 0;
	return dataset.findAndGetUint16(tag, value).good() ? int(value) : -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and admission

DicomLoader::DicomLoader(std::vector<std::string> const& locations, Progress* progress,
	std::shared_ptr<Dicom::DatasetCache> cache, std::shared_ptr<Dicom::IOD_Registry> registry)
	: m_progress(progress)
	, m_registry(std::move(registry))
{
	construct({}, {});
	// Without a cache of the caller's, one that keeps nothing; its records would reach no one otherwise.
	void* forwarding = nullptr;
	if (!cache)
	{
		cache = std::make_shared<Dicom::DatasetCache>(0);
		forwarding = cache->forwardErrors(this);
	}
	Progress::Task task(progress, static_cast<int>(locations.size()), "Loading file(s)...");
	// The datasets of every location named are one load: what they hold is paid by their bytes together.
	Dicom::HeldTogether::LoadScope const load(Dicom::HeldTogether::forLoad());
	for (std::string const& location : locations)
	{
		Filesystem::Url const url = Dicom::Utils::parseUserInput(location);
		// Headers only: large values (the pixels) stay in the files until they are converted into the image,
		// so that no second copy of them is ever held.
		// Each dataset is named by its own file (a folder yields many), so that what was loaded can be traced
		// back to the file it came from.
		std::vector<std::string> paths;
		std::vector<std::shared_ptr<DcmDataset>> datasets = cache->load(url, &paths, nullptr, false);
		if (paths.size() != datasets.size())
			paths.assign(datasets.size(), url.path());
		cache->selectNamed(url, datasets, paths);
		addDatasets(datasets, paths);
		task.incrementStep(1);
		if (task.wasCanceled())
		{
			registerError(Error::GeneralNotice, Error::MinorWarning, canceledMessage);
			break;
		}
	}
	if (forwarding)
		cache->unregisterErrorHandler(forwarding);
}

DicomLoader::DicomLoader(std::string const& location, Progress* progress, std::shared_ptr<Dicom::DatasetCache> cache,
	std::shared_ptr<Dicom::IOD_Registry> registry)
	: DicomLoader(std::vector<std::string>{location}, progress, std::move(cache), std::move(registry))
{}

DicomLoader::DicomLoader(std::vector<std::shared_ptr<DcmDataset>> const& datasets, Progress* progress,
	std::vector<std::string> const& names, std::shared_ptr<Dicom::IOD_Registry> registry)
	: m_progress(progress)
	, m_registry(std::move(registry))
{
	construct(datasets, names);
}

DicomLoader::DicomLoader(
	std::shared_ptr<DcmDataset> dataset, Progress* progress, std::shared_ptr<Dicom::IOD_Registry> registry)
	: m_progress(progress)
	, m_registry(std::move(registry))
{
	construct({std::move(dataset)}, {});
}

DicomLoader::DicomLoader(std::vector<RawBuffer> const& buffers, Progress* progress,
	std::vector<std::string> const& names, std::shared_ptr<Dicom::IOD_Registry> registry)
	: m_progress(progress)
	, m_registry(std::move(registry))
{
	// A buffer that does not parse gives no dataset; the names stay with the buffers they were given for.
	std::vector<std::shared_ptr<DcmDataset>> datasets;
	datasets.reserve(buffers.size());
	for (std::size_t i = 0; i < buffers.size(); ++i)
	{
		datasets.push_back(Dicom::Utils::datasetFromBuffer(buffers[i].data, static_cast<std::size_t>(buffers[i].size)));
		// The parser says nothing itself: a buffer that gives no dataset is recorded here, once.
		if (!datasets.back())
			registerError(Error::FileNotLoadable, Error::Failure,
				"Could not read DICOM data from " +
					(names.size() == buffers.size() ? names[i] : "buffer " + std::to_string(i + 1)));
	}
	construct(datasets, names);
}

void DicomLoader::construct(
	std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names)
{
	if (!m_registry)
		m_registry = Dicom::IOD_Registry::createDefault();
	setupErrorForwarding();
	addDatasets(datasets, names);
}

DicomLoader::~DicomLoader()
{
	// IODs go before the datasets they read; the extensions' handlers before the recorder they call.
	m_datasets.clear();
	m_extensionForwarding.reset();
}

void DicomLoader::setupErrorForwarding()
{
	// The registry may outlive the loader (a reader shares one registry with every loader it makes): the
	// handlers are removed again when the loader goes.
	m_extensionForwarding.reset();
	m_extensionForwarding = std::make_unique<Dicom::ExtensionErrorForwarding>(m_registry->extensions(), *this);
}

void DicomLoader::addDataset(std::shared_ptr<DcmDataset> dataset, std::string const& name)
{
	if (!dataset)
		return;
	std::unique_ptr<IOD> iod = makeIod(*dataset, name, *this);
	addDataset(std::move(dataset), std::move(iod), name);
}

std::unique_ptr<IOD> DicomLoader::makeIod(
	DcmDataset& dataset, std::string const& name, Dicom::ErrorRecorder const& recorder) const
{
	if (dataset.tagExists(DCM_FileSetID, false))
	{
		recorder.registerError(Error::BadLocation, Error::MinorWarning, "Ignoring DICOMDIR " + name);
		return nullptr;
	}
	if (Dicom::CompressedPixelData::hasUnsupportedEncapsulation(dataset))
	{
		recorder.registerError(Error::UnsupportedFeature, Error::Failure,
			"Pixel data of " + name +
				" not loaded: Pixel Data is encapsulated in a transfer syntax that is not supported.",
			TagProxy(DCM_PixelData));
		return nullptr;
	}
	try
	{
		std::unique_ptr<IOD> iod = m_registry->createLoaderIOD(dataset, &recorder, name);
		if (iod)
			VEXALUMA_LOG(Log::Level::Trace, "DICOM", "Created '{}' for {}",
				Platform::demangleTypeName(typeid(*iod).name()), name);
		return iod;
	}
	catch (Dicom::value_error const& e)
	{
		recorder.registerError(Error::UnsupportedSopClass, Error::Failure, e.what());
		VEXALUMA_LOG(Log::Level::Error, "DICOM", "Failed create IOD: {}", e.what());
		return nullptr;
	}
}

void DicomLoader::addDatasets(
	std::vector<std::shared_ptr<DcmDataset>> const& datasets, std::vector<std::string> const& names)
{
	// Each IOD reads only its own dataset, so they are made side by side; what each records is held in a
	// recorder of its own and passed on afterwards, in the datasets' order, as if they had been made one by one.
	struct Made
	{
		std::unique_ptr<IOD> iod;
		Dicom::ErrorRecorder records;
		std::exception_ptr failure;
	};
	bool const named = names.size() == datasets.size();
	std::vector<Made> made(datasets.size());
	long const count = static_cast<long>(datasets.size());
	// A dataset given twice is never read on two threads at once.
	bool const distinct =
		std::set<std::shared_ptr<DcmDataset>>(datasets.begin(), datasets.end()).size() == datasets.size();
	Dicom::forEachIndex(std::size_t(count), count > 8 && distinct ? Dicom::workerCount(std::size_t(count)) : 1,
		[&](std::size_t k) {
			if (!datasets[k])
				return;
			try
			{
				made[k].iod = makeIod(*datasets[k], named ? names[k] : std::string(), made[k].records);
			}
			catch (...)
			{
				made[k].failure = std::current_exception();
			}
		});
	for (std::size_t k = 0; k < made.size(); ++k)
	{
		for (Error const& error : made[k].records.heldBackErrors())
			registerError(error);
		if (made[k].failure)
			std::rethrow_exception(made[k].failure);
		addDataset(datasets[k], std::move(made[k].iod), named ? names[k] : std::string());
	}
}

void DicomLoader::addDataset(std::shared_ptr<DcmDataset> dataset, std::unique_ptr<IOD> iod, std::string const& name)
{
	if (!dataset || !iod)
		return;
	iod->forwardErrors(this);
	iod->setSourceName(name);
	m_datasets.emplace_back(std::move(dataset), std::move(iod));
	m_frameSlacksShared = false;
}

// ---------------------------------------------------------------------------------------------------------
// Series

DicomLoader::SeriesMap DicomLoader::groupSeries(
	std::vector<DatasetIodPair> const& pairs, Dicom::ErrorRecorder const& recorder)
{
	SeriesMap series;
	// What decides an IOD's entry, read once per IOD: an entry's first IOD is compared with many others.
	struct Key
	{
		std::vector<std::string> imageType;
		bool singleFrame = true;
	};
	std::unordered_map<IOD const*, Key> keys;
	try
	{
		for (DatasetIodPair const& pair : pairs)
		{
			IOD* iod = pair.iod.get();
			if (!iod)
				continue;
			std::string const uid = iod->m_commonModule.m_seriesInstanceUid.value(std::string());
			if (uid.empty())
				recorder.registerError(Error::InvalidValue, Error::Warning,
					"The Series Instance UID is either missing or empty. This will most leads to missing or incorrect ordered frames.",
					TagProxy(DCM_SeriesInstanceUID));
			Key const& key = keys[iod] = {firstThree(iod->m_commonModule.m_imageType.value(std::vector<std::string>())),
				iod->m_numberOfFrames.value(1) <= 1};

			bool joined = false;
			auto const range = series.equal_range(uid);
			for (auto it = range.first; key.singleFrame && it != range.second; ++it)
			{
				IOD* first = it->second.front();
				Key const& firstKey = keys.at(first);
				if (!firstKey.singleFrame || typeid(*first) != typeid(*iod) || firstKey.imageType != key.imageType)
					continue;
				it->second.push_back(iod);
				joined = true;
				break;
			}
			if (!joined)
				series.emplace_hint(range.second, uid, std::vector<IOD*>{iod});
		}
	}
	catch (Dicom::value_error const& e)
	{
		recorder.registerError(Error::InvalidValue, Error::Failure, e.what());
		VEXALUMA_LOG(Log::Level::Error, "", "Failed to retrieve series: {}", e.what());
		return {};
	}
	return series;
}

DicomLoader::SeriesMap DicomLoader::groupSeries()
{
	return groupSeries(m_datasets, *this);
}

std::vector<std::vector<ImageDescriptor>> DicomLoader::loadDescriptors()
{
	std::vector<std::vector<ImageDescriptor>> result;
	for (auto const& [uid, iods] : groupSeries())
	{
		if (!m_seriesUidFilter.empty() && uid.find(m_seriesUidFilter) == std::string::npos)
			continue;
		for (auto& list : loadDescriptors(iods))
			if (!list.empty())
				result.push_back(std::move(list));
	}
	return result;
}

std::vector<std::vector<ImageDescriptor>> DicomLoader::loadDescriptors(std::vector<IOD*> const& iods)
{
	int frameCount = 0;
	std::vector<std::vector<ImageDescriptor>> result;
	for (FrameGroups const& set : sortAndGroupSeries(iods, frameCount))
	{
		std::vector<ImageDescriptor> descriptors;
		for (auto const& image : set)
		{
			if (image.empty())
				continue;
			ImageDescriptor descriptor = image.front().imageDescriptor;
			descriptor.slices = static_cast<int>(image.size());
			descriptor.spacing.z() = Dicom::VolumeReconstruction::computeSliceSpacing(image);
			descriptors.push_back(descriptor);
		}
		result.push_back(std::move(descriptors));
	}
	return result;
}

// ---------------------------------------------------------------------------------------------------------
// Duplicates and frame grouping

namespace {

} // namespace

std::vector<std::vector<IOD*>> DicomLoader::splitDuplicatedFrames(
	std::vector<IOD*> const& iods, Dicom::ErrorRecorder const*)
{
	std::vector<std::vector<IOD*>> copies(1);
	std::unordered_map<std::string, int> seen;
	for (IOD* iod : iods)
	{
		if (!iod)
			continue;
		std::string const sopInstanceUid = iod->m_commonModule.m_sopInstanceUid.value(std::string());
		if (sopInstanceUid.empty())
			return {iods};
		std::string const key = firstValueText(iod->dataset(), DCM_ImagePositionPatient) + ";" +
			firstValueText(iod->dataset(), DCM_ImageOrientationPatient) + ";" +
			iod->m_commonModule.m_patientId.value(std::string()) + ";" + sopInstanceUid;
		auto [it, inserted] = seen.emplace(key, 0);
		if (!inserted)
			++it->second;
		std::size_t const k = static_cast<std::size_t>(it->second);
		if (k == copies.size())
			copies.emplace_back();
		copies[k].push_back(iod);
	}
	return copies;
}

void DicomLoader::shareFrameSlacks()
{
	if (m_frameSlacksShared)
		return;
	std::vector<IOD*> load;
	load.reserve(m_datasets.size());
	for (DatasetIodPair const& pair : m_datasets)
		load.push_back(pair.iod.get());
	IOD::shareFrameSlacks(load);
	m_frameSlacksShared = true;
}

DicomLoader::ImageSetFrames DicomLoader::sortAndGroupSeries(std::vector<IOD*> const& iods, int& frameCount)
{
	// What the datasets' frames may build beyond their bytes is the load's, whichever series asks first.
	shareFrameSlacks();
	ImageSetFrames sets = groupFrames(iods, frameCount);
	frameCount -= static_cast<int>(keepFramesApartWithinBytes(sets));
	return sets;
}

std::size_t DicomLoader::keepFramesApartWithinBytes(ImageSetFrames& sets)
{
	// Images of one frame each, by dataset, in order of first appearance.
	std::vector<IOD*> order;
	std::unordered_map<IOD*, std::size_t> apart;
	for (FrameGroups const& groups : sets)
		for (auto const& group : groups)
			if (group.size() == 1 && group.front().iod && apart[group.front().iod]++ == 0)
				order.push_back(group.front().iod);
	std::unordered_map<IOD*, std::size_t> left;
	bool refused = false;
	for (IOD* iod : order)
	{
		std::size_t const allowed = iod->framesApartWithinBytes(apart[iod]);
		refused = refused || allowed < apart[iod];
		left[iod] = allowed;
	}
	if (!refused)
		return 0;
	// The first frames of each dataset stay; the rest are refused, recorded above.
	std::size_t dropped = 0;
	for (FrameGroups& groups : sets)
	{
		std::size_t const before = groups.size();
		groups.erase(std::remove_if(groups.begin(), groups.end(),
						 [&](auto const& group) {
							 if (group.size() != 1 || !group.front().iod)
								 return false;
							 std::size_t& count = left[group.front().iod];
							 if (count == 0)
								 return true;
							 --count;
							 return false;
						 }),
			groups.end());
		dropped += before - groups.size();
	}
	return dropped;
}

DicomLoader::ImageSetFrames DicomLoader::groupFrames(std::vector<IOD*> const& iods, int& frameCount)
{
	frameCount = 0;
	if (iods.empty())
		return {};
	// Each IOD describes its frames from its own dataset, so they do it side by side; their records are held
	// and passed on in the IODs' order, as if they had described their frames one after another.
	struct Described
	{
		std::vector<FrameDescriptor> frames;
		std::string valueError;
		std::exception_ptr failure;
	};
	std::vector<Described> described(iods.size());
	for (IOD* iod : iods)
		if (iod)
			iod->holdRecords();
	long const count = static_cast<long>(iods.size());
	// A dataset is never read on two threads at once (reading text may convert it in place): IODs that share
	// one describe themselves one after another.
	std::set<DcmDataset const*> datasets;
	for (IOD* iod : iods)
		datasets.insert(iod ? &iod->dataset() : nullptr);
	bool const distinct = datasets.size() == iods.size();
	Dicom::forEachIndex(std::size_t(count), count > 8 && distinct ? Dicom::workerCount(std::size_t(count)) : 1,
		[&](std::size_t k) {
			if (!iods[k])
				return;
			try
			{
				described[k].frames = iods[k]->loadFrames();
			}
			catch (Dicom::value_error const& e)
			{
				described[k].valueError = e.what();
			}
			catch (...)
			{
				described[k].failure = std::current_exception();
			}
		});
	std::vector<FrameDescriptor> frames;
	std::exception_ptr failure;
	for (std::size_t k = 0; k < iods.size(); ++k)
	{
		IOD* iod = iods[k];
		if (!iod)
			continue;
		iod->releaseRecords();
		if (failure)
			continue; // the first failure ends the description, as it would have one IOD after another
		if (described[k].failure)
		{
			failure = described[k].failure;
			continue;
		}
		if (!described[k].valueError.empty())
		{
			registerError(Error::InvalidValue, Error::Failure, described[k].valueError);
			VEXALUMA_LOG(
				Log::Level::Error, "", "Failed to load frame '{}': {}", iod->sourceName(), described[k].valueError);
			continue;
		}
		std::vector<FrameDescriptor>& own = described[k].frames;
		frames.insert(frames.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
	}
	if (failure)
		std::rethrow_exception(failure);
	frameCount = static_cast<int>(frames.size());
	if (frames.empty() || !iods.front())
		return {};

	try
	{
		FrameGroups groups = iods.front()->sortAndGroupFrames(frames);
		ImageSetFrames sets;
		if (m_reconstructVolumes && m_splitVolumes)
		{
			FrameGroups single, multi;
			for (auto& group : groups)
				(group.size() == 1 ? single : multi).push_back(std::move(group));
			if (groups.empty())
				return ImageSetFrames(2);
			if (!single.empty() && !multi.empty())
			{
				sets.push_back(std::move(single));
				sets.push_back(std::move(multi));
				return sets;
			}
			if (!multi.empty())
			{
				sets.push_back(std::move(multi));
				return sets;
			}
			groups = std::move(single);
		}
		else if (m_reconstructVolumes)
		{
			sets.push_back(std::move(groups));
			return sets;
		}

		// Every frame an image of its own.
		FrameGroups separate;
		for (auto& group : groups)
			for (auto& frame : group)
				separate.push_back({std::move(frame)});

		if (iods.front()->m_commonModule.m_modality.value(Data::Modality(0)) != Data::Modality::Ultrasound)
		{
			sets.push_back(std::move(separate));
			return sets;
		}
		// Ultrasound: one image set per dataset, partitioned in place by two scans that meet.
		std::size_t begin = 0;
		while (begin < separate.size())
		{
			DcmDataset* reference = &separate[begin].front().iod->dataset();
			auto const ofReference = [&](std::size_t i) { return &separate[i].front().iod->dataset() == reference; };
			std::size_t front = begin, back = separate.size();
			while (true)
			{
				while (front < back && ofReference(front))
					++front;
				while (front < back && !ofReference(back - 1))
					--back;
				if (front >= back)
					break;
				std::swap(separate[front], separate[back - 1]);
			}
			sets.emplace_back(std::make_move_iterator(separate.begin() + std::ptrdiff_t(begin)),
				std::make_move_iterator(separate.begin() + std::ptrdiff_t(front)));
			begin = front;
		}
		return sets;
	}
	catch (Dicom::value_error const& e)
	{
		registerError(Error::InvalidValue, Error::Failure, e.what());
		VEXALUMA_LOG(Log::Level::Error, "DICOM", "Failed to assemble frames: {}", e.what());
		return {};
	}
}

// ---------------------------------------------------------------------------------------------------------
// Image set construction

std::unique_ptr<SharedImageSet> DicomLoader::constructSharedImageSet(
	IOD& seriesIod, FrameGroups& groups, DataList* extraData, std::function<bool()> isCanceled)
{
	OwnedData owned;
	std::unique_ptr<SharedImageSet> set = buildImageSet(seriesIod, groups, extraData ? &owned : nullptr, isCanceled);
	if (extraData)
		for (auto& object : owned)
			extraData->add(object.release());
	return set;
}

bool DicomLoader::fillImages(
	SharedImageSet& set, FrameGroups& groups, IOD& seriesIod, std::function<bool()> const& isCanceled)
{
	// Datasets that cannot be read as they describe themselves are left out before anything is allocated;
	// each is recorded once.
	std::map<IOD*, bool> usable;
	auto const isUsable = [&](IOD* iod) {
		auto it = usable.find(iod);
		if (it != usable.end())
			return it->second;
		DcmDataset& dataset = iod->dataset();
		std::string problem = Dicom::CompressedPixelData::checkImageDescription(dataset);
		if (problem.empty())
			problem = Dicom::CompressedPixelData::checkCodestream(dataset);
		if (!problem.empty())
			registerError(Error::InvalidValue, Error::Failure,
				fmt::format("Pixel data of {} not loaded: {}.", iod->sourceName(), problem), TagProxy(DCM_PixelData));
		else
			for (std::string const& nested : Dicom::CompressedPixelData::checkNestedPixelData(dataset))
				registerError(Error::InvalidValue, Error::Warning,
					fmt::format("Nested pixel data of {} not decoded: {}.", iod->sourceName(), nested),
					TagProxy(DCM_PixelData));
		return usable[iod] = problem.empty();
	};
	for (auto& group : groups)
		group.erase(std::remove_if(group.begin(), group.end(),
						[&](FrameDescriptor const& frame) { return !frame.iod || !isUsable(frame.iod); }),
			group.end());
	groups.erase(
		std::remove_if(groups.begin(), groups.end(), [](auto const& group) { return group.empty(); }), groups.end());

	Data::Modality modality = seriesIod.m_commonModule.m_modality.value(Data::Modality(0));
	std::string const sopClass = seriesIod.m_commonModule.m_sopClassUid.value(std::string());
	if (modality == Data::Modality::XRay &&
		(sopClass == UID_CTImageStorage || sopClass == UID_EnhancedCTImageStorage ||
			sopClass == UID_LegacyConvertedEnhancedCTImageStorage || sopClass == UID_XRay3DAngiographicImageStorage))
		modality = Data::Modality::CT;

	// Time series: every frame has an acquisition time and every group as many frames as the first.
	bool timeSeries = !groups.empty();
	for (auto const& group : groups)
	{
		if (!timeSeries)
			break;
		if (group.size() != groups.front().size())
			timeSeries = false;
		for (auto const& frame : group)
			if (timeSeries && frame.iod->m_commonModule.m_acquisitionTime.value(std::string()).empty())
				timeSeries = false;
	}
	std::optional<Dicom::Utils::TimeOfDay> firstTime;
	std::optional<date::sys_days> firstDay;
	if (timeSeries)
	{
		firstTime = Dicom::Utils::parseDICOMTime(
			groups.front().front().iod->m_commonModule.m_acquisitionTime.value(std::string()))
						.first;
		firstDay = acquisitionDay(*groups.front().front().iod);
	}

	std::set<IOD*> decompressedHere;
	std::vector<std::pair<IOD*, DescriptionSnapshot>> snapshots;
	auto const restoreDatasets = [&]() {
		// Loading leaves no decoded copy and no changed description behind in the datasets.
		for (auto& [iod, snapshot] : snapshots)
		{
			snapshot.restore(iod->dataset());
			iod->forgetPixelDataElement(); // the restore may put a copy in its place
		}
		snapshots.clear();
	};

	// Every image is made before any frame is loaded, so that the compressed frames of a dataset spread over
	// several images are decoded together. An image that cannot be made ends the set where it would be added.
	// Many small images are made side by side: the system hands out memory that was used before cleared, and
	// clearing it is most of the time that making them takes.
	std::vector<ImageDescriptor> descriptors;
	descriptors.reserve(groups.size());
	for (auto const& group : groups)
	{
		ImageDescriptor& descriptor = descriptors.emplace_back(group.front().imageDescriptor);
		descriptor.slices = static_cast<int>(group.size());
		descriptor.spacing.z() = Dicom::VolumeReconstruction::computeSliceSpacing(group);
	}
	std::vector<std::shared_ptr<MemImage>> images(groups.size());
	constexpr std::size_t manyImages = 8;
	constexpr std::uint64_t parallelBytes = std::uint64_t(1) << 20;
	std::uint64_t imageBytes = 0;
	for (ImageDescriptor const& descriptor : descriptors)
		imageBytes += descriptor.byteSize();
	std::size_t const threads = groups.size() > manyImages && imageBytes >= parallelBytes
		? std::size_t(std::max(1, Platform::hardwareThreads()))
		: 1;
	Dicom::forEachIndex(groups.size(), threads, [&](std::size_t g) {
		try
		{
			images[g] = MemImage::create(descriptors[g]);
		}
		catch (std::bad_alloc const&)
		{
			images[g] = nullptr; // recorded where the image would be added
		}
	});
	std::size_t made = 0;
	while (made < images.size() && images[made])
		++made;
	images.resize(made);
	for (std::size_t g = 0; g < made; ++g)
		for (std::size_t s = 0; s < groups[g].size(); ++s)
		{
			groups[g][s].imageIndex = set.size() + static_cast<int>(g);
			groups[g][s].sliceIndex = static_cast<int>(s);
		}

	// A dataset whose frames all go into one image can give its pixels back once they are there.
	std::unordered_map<IOD*, std::size_t> framesOf;
	if (m_releaseCopiedPixelData)
		for (auto const& group : groups)
			for (auto const& frame : group)
				++framesOf[frame.iod];
	std::atomic<std::size_t> released{0};
	auto const releasePixelData = [&](DatasetWork const& item) {
		// Read from several threads: the table is complete, nothing is added to it.
		if (!m_releaseCopiedPixelData || item.frames.size() != framesOf.at(item.iod))
			return;
		DcmDataset& dataset = item.iod->dataset();
		if (Dicom::CompressedPixelData::needsDecompression(dataset))
			return;
		DcmElement* pixelData = nullptr;
		if (dataset.findAndGetElement(DCM_PixelData, pixelData).bad() || !pixelData)
			return;
		pixelData->putUint8Array(nullptr, 0);
#ifdef __GLIBC__
		// Values this size come from the heap once freed blocks raised the allocator's mapping threshold: hand the
		// freed memory back now and then, or the process keeps the series' size for good.
		constexpr std::size_t releasesPerTrim = 32;
		if (++released % releasesPerTrim == 0)
			malloc_trim(0);
#endif
	};

	FrameRoad road = decodeFrames(groups, images, isCanceled);
	if (road.canceled)
		return false;

	for (std::size_t g = 0; g < groups.size(); ++g)
	{
		auto& group = groups[g];
		if (g >= images.size())
		{
			registerError(Error::UnexpectedFailure, Error::Failure, "Could not allocate image data");
			restoreDatasets();
			return false;
		}
		std::shared_ptr<MemImage> const& image = images[g];

		// The frames of one dataset are loaded on one thread; datasets in parallel. Frames decoded on their own
		// are in the image already: only what became of them is looked at here.
		std::vector<DatasetWork> work;
		std::unordered_map<IOD*, std::size_t> workOf;
		std::size_t framesLeft = 0;
		for (std::size_t s = 0; s < group.size(); ++s)
		{
			FrameDescriptor& frame = group[s];
			auto [it, inserted] = workOf.emplace(frame.iod, work.size());
			if (inserted)
				work.push_back({frame.iod, {}, road.decodes(frame.iod)});
			work[it->second].frames.emplace_back(&frame, static_cast<int>(s));
			if (!work[it->second].decoded)
				++framesLeft;
		}
		for (DatasetWork const& item : work)
			if (!item.decoded && Dicom::CompressedPixelData::needsDecompression(item.iod->dataset()) &&
				!decompressedHere.count(item.iod))
				snapshots.emplace_back(item.iod, DescriptionSnapshot(item.iod->dataset()));

		std::vector<DecompressionState> states(work.size());
		std::vector<std::exception_ptr> failures(work.size());
		long const count = static_cast<long>(work.size());
		// A single dataset is loaded on the calling thread, which asks the caller before each of its frames, so
		// that cancelling a large multi-frame dataset does not wait for all its frames. Datasets loaded in
		// parallel watch the progress's flag between frames; the caller is asked for their frames afterwards.
		bool const askPerFrame = count <= 1;
		std::atomic<bool> canceled{false};
		auto const cancelRequested = [&] {
			if (askPerFrame ? isCanceled() : (m_progress && m_progress->isCanceled()))
				canceled = true;
			return canceled.load();
		};
		// Datasets loaded side by side take one thread each: the loops over the samples of one frame stay on that
		// thread, as they would inside a parallel region, rather than each starting a team of their own.
		std::size_t const threads = count > 1 ? Dicom::workerCount(std::size_t(count)) : 1;
		SerialPixelLoops const serial(threads > 1);
		Dicom::forEachIndex(std::size_t(count), threads, [&](std::size_t w) {
			serial.onThisThread();
			DatasetWork const& item = work[w];
			if (item.decoded)
			{
				// The first frame, in slice order, that could not be decoded.
				for (auto const& [frame, slice] : item.frames)
					if (!road.failure(*frame).empty())
					{
						states[w].unreadFrame = frame->frameIndex;
						states[w].reason = road.failure(*frame);
						break;
					}
				return;
			}
			if (!askPerFrame && cancelRequested())
				return; // the set is dropped
			try
			{
				DcmDataset& dataset = item.iod->dataset();
				if (Dicom::CompressedPixelData::needsDecompression(dataset))
				{
					VEXALUMA_LOG(Log::Level::Debug, "DICOM", "Decompressing pixel data of {} (Xfer: {})",
						item.iod->sourceName(), static_cast<int>(dataset.getCurrentXfer()));
					int const rows = uint16Value(dataset, DCM_Rows), columns = uint16Value(dataset, DCM_Columns);
					int const samples = uint16Value(dataset, DCM_SamplesPerPixel),
							  bits = uint16Value(dataset, DCM_BitsAllocated);
					OFCondition const condition = [&] {
						Dicom::CompressedPixelData::NestedPixelDataSetAside const aside(dataset);
						return dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
					}();
					if (condition.bad())
					{
						states[w].failed = true;
						states[w].condition = condition.text();
						return;
					}
					states[w].decompressed = true;
					// The decoder must give what the image was described and allocated for.
					if (uint16Value(dataset, DCM_Rows) != rows || uint16Value(dataset, DCM_Columns) != columns ||
						uint16Value(dataset, DCM_SamplesPerPixel) != samples ||
						uint16Value(dataset, DCM_BitsAllocated) != bits)
					{
						states[w].failed = true;
						states[w].condition =
							"the decoded pixel data has another layout than the image description";
						return;
					}
				}
				for (auto const& [frame, slice] : item.frames)
				{
					if (cancelRequested())
						break;
					if (!frame->iod->loadFrameData(*frame, *image, slice))
					{
						states[w].unreadFrame = frame->frameIndex;
						break;
					}
				}
				if (!states[w].unreadFrame && !canceled)
					releasePixelData(item);
			}
			catch (...)
			{
				failures[w] = std::current_exception();
			}
		});
		for (std::size_t w = 0; w < work.size(); ++w)
			if (states[w].decompressed)
				decompressedHere.insert(work[w].iod);
		for (auto const& failure : failures)
			if (failure)
			{
				restoreDatasets();
				std::rethrow_exception(failure);
			}
		for (std::size_t w = 0; w < work.size(); ++w)
		{
			// A frame that could not be read never reaches the image as zeros: the set is not delivered.
			if (!states[w].unreadFrame)
				continue;
			if (!states[w].reason.empty())
				VEXALUMA_LOG(Log::Level::Error, "DICOM", "Could not decode frame {} of {}: {}",
					*states[w].unreadFrame + 1, work[w].iod->sourceName(), states[w].reason);
			registerError(Error::DataNotCreated, Error::Failure,
				fmt::format("Pixel data of {} not loaded: frame {} could not be read.", work[w].iod->sourceName(),
					*states[w].unreadFrame + 1),
				TagProxy(DCM_PixelData));
			restoreDatasets();
			return false;
		}
		for (std::size_t w = 0; w < work.size(); ++w)
		{
			if (!states[w].failed)
				continue;
			VEXALUMA_LOG(Log::Level::Error, "", "Could not decompress: {}", states[w].condition);
			registerError(Error::DataNotCreated, Error::Failure,
				fmt::format(
					"Could not decompress the pixel data of {}: {}", work[w].iod->sourceName(), states[w].condition),
				TagProxy(DCM_PixelData));
			restoreDatasets();
			return false;
		}
		// An image whose frames were not all loaded is never delivered. The caller was asked for the decoded
		// frames while they were decoded.
		for (std::size_t s = 0; !askPerFrame && !canceled && s < framesLeft; ++s)
			if (isCanceled())
				canceled = true;
		if (canceled)
		{
			restoreDatasets();
			return false;
		}
		auto shared = std::make_shared<SharedImage>(image);
		shared->setModality(modality);
		set.add(shared);

		if (group.front().hasPose)
		{
			Eigen::Matrix4d matrix = group.front().pose.inverse();
			if (group.size() > 1)
			{
				Eigen::Matrix4d const last = group.back().pose.inverse();
				matrix.block<3, 1>(0, 3) += 0.5 * (last.block<3, 1>(0, 3) - matrix.block<3, 1>(0, 3));
			}
			if (set.matrixConvention() == 1)
				matrix = Eigen::Matrix4d(matrix.inverse());
			set.setMatrix(set.size() - 1, matrix, false);
		}

		if (timeSeries)
		{
			auto const parsed =
				Dicom::Utils::parseDICOMTime(group.front().iod->m_commonModule.m_acquisitionTime.value(std::string()));
			if (firstTime && parsed.first)
			{
				// Times of day alone restart at midnight: with the dates of both acquisitions the difference is
				// exact, without them an earlier time of day belongs to the next day.
				Dicom::Utils::TimeOfDay difference = *parsed.first - *firstTime;
				std::optional<date::sys_days> const day = acquisitionDay(*group.front().iod);
				if (firstDay && day)
					difference += std::chrono::duration_cast<Dicom::Utils::TimeOfDay>(*day - *firstDay);
				else if (difference.count() < 0)
					difference += std::chrono::hours(24);
				set.setTimestamp(set.size() - 1, std::chrono::duration<double>(difference).count());
				if (parsed.second)
				{
					Error error = *parsed.second;
					error.tag = TagProxy(DCM_AcquisitionTime);
					registerError(error);
				}
			}
			else if (parsed.second)
			{
				Error error = *parsed.second;
				error.tag = TagProxy(DCM_AcquisitionTime);
				registerError(error);
			}
			else
				registerError(Error::InvalidValue, Error::Warning, "Could not parse element value.",
					TagProxy(DCM_AcquisitionTime));
		}
	}
	restoreDatasets();
	return true;
}

std::unique_ptr<SharedImageSet> DicomLoader::buildImageSet(
	IOD& seriesIod, FrameGroups& groups, OwnedData* extraData, std::function<bool()> const& isCanceled)
{
	std::unique_ptr<SharedImageSet> set = m_registry->createContainer(seriesIod.dataset());
	if (!set)
		set = std::make_unique<SharedImageSet>();
	if (!fillImages(*set, groups, seriesIod, isCanceled))
		return nullptr;
	Dicom::VolumeReconstruction::recordMadeUpGeometry(groups, *this);
	set->properties().setParam("topDown", true);

	// Groups whose frames differ in rescale and whose images still hold stored values.
	std::vector<bool> pending(groups.size(), false);
	for (std::size_t g = 0; g < groups.size(); ++g)
		for (auto const& frame : groups[g])
			if (!sameRescale(frame.imageDescriptor, groups[g].front().imageDescriptor))
				pending[g] = true;

	for (std::size_t g = 0; g < groups.size(); ++g)
	{
		auto const& group = groups[g];
		if (pending[g])
			set = burnInRescale(std::move(set), groups, g, pending);

		for (auto const& frame : group)
			frame.iod->loadFrameProperties(frame, *set);
		Dicom::runLoaderExtensions(m_registry->extensions(), group, *set, *this, extraData);
	}
	return set;
}

std::unique_ptr<SharedImageSet> DicomLoader::burnInRescale(
	std::unique_ptr<SharedImageSet> set, FrameGroups const& groups, std::size_t index, std::vector<bool>& pending)
{
	std::vector<FrameDescriptor> const& group = groups[index];
	VEXALUMA_LOG(Log::Level::Warning, "DICOM",
		"Detected different rescale values per frame, rescale will be burned into pixel data!");
	auto const sliceElements = [&](MemImage const& image) {
		return std::uint64_t(image.width()) * std::uint64_t(image.height()) * std::uint64_t(image.channels());
	};
	// The frame's own rescale, applied to its stored values.
	auto const rescaled = [](FrameDescriptor const& frame, double stored) {
		return stored / frame.imageDescriptor.scale - frame.imageDescriptor.shift;
	};

	double minimum = std::numeric_limits<double>::max();
	double maximum = -std::numeric_limits<double>::max();
	for (auto const& frame : group)
	{
		MemImage const* image = set->mem(frame.imageIndex);
		if (!image)
			continue;
		std::uint64_t const n = sliceElements(*image);
		auto const [lo, hi] = image->valueRange(std::uint64_t(frame.sliceIndex) * n, n);
		if (lo > hi)
			continue;
		// The rescale is linear: the stored extremes give the rescaled ones, in either order.
		double const a = rescaled(frame, lo), b = rescaled(frame, hi);
		minimum = std::min({minimum, a, b});
		maximum = std::max({maximum, a, b});
	}

	// Integer samples hold the real values only where every frame's slope and intercept are whole numbers: a
	// fractional rescale (a PET slope per slice, a slope of 0.0001) would be rounded away.
	auto const whole = [](double value) {
		return std::abs(value - std::round(value)) <= 1e-9 * std::max(1.0, std::abs(value));
	};
	bool const integral = std::all_of(group.begin(), group.end(), [&](FrameDescriptor const& frame) {
		return whole(1.0 / frame.imageDescriptor.scale) && whole(frame.imageDescriptor.shift);
	});
	MemImage const* setImage = set->mem(-1);
	int const setType = setImage ? setImage->pixelType() : PixelType::UInt8;
	if (integral && rescaledRangeFits(setType, minimum, maximum))
	{
		for (auto const& frame : group)
		{
			SharedImage* shared = set->get(frame.imageIndex);
			MemImage* image = set->mem(frame.imageIndex);
			if (!image || !shared)
				continue;
			bool const isSigned = image->isSigned();
			std::uint64_t const n = sliceElements(*image);
			std::uint64_t const start = std::uint64_t(frame.sliceIndex) * n;
			for (std::uint64_t i = start; i < start + n; ++i)
			{
				double v = rescaled(frame, image->valueDouble(std::size_t(i)));
				if (!isSigned)
					v -= minimum;
				image->setValueDouble(std::size_t(i), v); // integers round to nearest
			}
			image->setScale(1.0);
			image->setShift(isSigned ? 0.0 : -minimum);
			shared->setDirtyMem();
		}
		pending[index] = false;
		return set;
	}

	VEXALUMA_LOG(Log::Level::Warning, "DICOM",
		"Detected frames whose shift/scale pair is fractional or exceeds the value range. Casting all frames to Float.");
	std::unique_ptr<SharedImageSet> copy = set->clone(SharedImageSet::CloneWithoutImages);
	for (int k = 0; k < set->size(); ++k)
	{
		SharedImage const* source = set->get(k);
		ImageDescriptorWorld world = source->descriptorWorld();
		world.descriptor.pixelType = PixelType::Float;
		world.descriptor.shift = 0.0;
		world.descriptor.scale = 1.0;
		auto image = std::make_shared<SharedImage>(world);
		image->setModality(source->modality());
		image->setMask(source->mask());
		image->setDeformation(source->deformation());
		// Every image keeps its values, with the rescale of its descriptor applied: groups burnt in earlier and
		// images without differing rescale survive the change of type. Groups still holding stored values with
		// differing rescale get their frames' own below.
		MemImage const* from = source->mem();
		MemImage* to = image->mem();
		if (from && to)
		{
			std::uint64_t const n = from->numElements();
			for (std::uint64_t i = 0; i < n; ++i)
				to->setValueDouble(std::size_t(i), from->descriptor().storageToReal(from->valueDouble(std::size_t(i))));
		}
		copy->add(image);
		copy->setMatrix(k, set->matrix(k), false);
	}
	// The set now holds real values: every group still waiting for its burn-in, this one and later ones, is
	// rescaled here from its stored values and is never rescaled again.
	for (std::size_t g = index; g < groups.size(); ++g)
	{
		if (!pending[g])
			continue;
		for (auto const& frame : groups[g])
		{
			MemImage const* from = set->mem(frame.imageIndex);
			MemImage* to = copy->mem(frame.imageIndex);
			if (!from || !to)
				continue;
			std::uint64_t const n = sliceElements(*from);
			std::uint64_t const start = std::uint64_t(frame.sliceIndex) * n;
			for (std::uint64_t i = start; i < start + n; ++i)
				to->setValueDouble(std::size_t(i), rescaled(frame, from->valueDouble(std::size_t(i))));
			copy->get(frame.imageIndex)->setDirtyMem();
		}
		pending[g] = false;
	}
	return copy;
}

// ---------------------------------------------------------------------------------------------------------
// Loading

std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadCopy(
	std::vector<IOD*> const& iods, std::vector<OwnedData>* extraData)
{
	std::vector<std::unique_ptr<SharedImageSet>> result;
	if (iods.empty())
		return result;
	int frameCount = 0;
	ImageSetFrames sets = sortAndGroupSeries(iods, frameCount);
	Progress::Task task(m_progress, frameCount, "Loading frame data...");
	for (FrameGroups& groups : sets)
	{
		OwnedData* own = nullptr;
		if (extraData)
		{
			extraData->emplace_back();
			own = &extraData->back();
		}
		try
		{
			result.push_back(buildImageSet(*iods.front(), groups, own, [&task] {
				task.incrementStep(1);
				return task.wasCanceled();
			}));
			if (task.wasCanceled())
			{
				registerError(Error::GeneralNotice, Error::MinorWarning, canceledMessage);
				break;
			}
		}
		catch (std::runtime_error const& e)
		{
			registerError(Error::UnexpectedFailure, Error::Failure, e.what());
			if (own)
				own->clear();
			result.push_back(nullptr);
		}
	}
	return result;
}

std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadAll(std::vector<OwnedData>* extraData)
{
	std::vector<std::unique_ptr<SharedImageSet>> result;
	std::vector<OwnedData> kept;
	auto const passes = [this](std::string const& uid) {
		return m_seriesUidFilter.empty() || uid.find(m_seriesUidFilter) != std::string::npos;
	};
	// One instance, one content, over every kind of object the loader was given: a multi-frame dataset heads a
	// series entry of its own, so copies are sorted out before the datasets are grouped.
	std::unordered_set<IOD const*> dropped;
	if (m_ignoreDuplicateFrames)
	{
		std::vector<IOD*> iods;
		std::vector<DcmDataset*> datasets;
		for (DatasetIodPair const& pair : m_datasets)
			if (pair.iod && passes(pair.iod->m_commonModule.m_seriesInstanceUid.value(std::string())))
			{
				iods.push_back(pair.iod.get());
				datasets.push_back(&pair.iod->dataset());
			}
		Repeats const repeats = sortOutRepeats(datasets);
		recordRepeats(repeats, *this);
		for (std::size_t i = 0; i < iods.size(); ++i)
			if (repeats.drop[i])
				dropped.insert(iods[i]);
	}
	for (auto const& [uid, iods] : groupSeries())
	{
		if (!passes(uid))
			continue;
		std::vector<IOD*> series;
		for (IOD* iod : iods)
			if (dropped.count(iod) == 0)
				series.push_back(iod);
		if (series.empty())
			continue;
		auto const copies = splitDuplicatedFrames(series, this);
		if (copies.size() > 1)
			registerError(Error::GeneralNotice, Error::MinorWarning,
				fmt::format("{} datasets repeat an instance of the series (same SOP Instance UID, position and "
							"patient): {}",
					series.size() - copies.front().size(),
					m_ignoreDuplicateFrames ? "only the first of each is loaded"
											: fmt::format("the series is loaded as {} copies", copies.size())),
				TagProxy(DCM_SOPInstanceUID));
		for (auto const& copy : copies)
		{
			std::vector<OwnedData> lists;
			std::vector<std::unique_ptr<SharedImageSet>> sets = loadCopy(copy, extraData ? &lists : nullptr);
			for (std::size_t i = 0; i < sets.size(); ++i)
			{
				if (!sets[i] || sets[i]->size() == 0)
					continue;
				result.push_back(std::move(sets[i]));
				if (extraData)
					kept.push_back(std::move(lists[i]));
			}
			if (m_ignoreDuplicateFrames)
				break;
		}
	}
	if (extraData)
		*extraData = std::move(kept);
	return result;
}

std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadSeries(
	std::vector<IOD*> const& iods, std::vector<DataList>* extraDataLists)
{
	std::vector<OwnedData> owned;
	std::vector<std::unique_ptr<SharedImageSet>> sets = loadCopy(iods, extraDataLists ? &owned : nullptr);
	handOver(owned, extraDataLists);
	return sets;
}

std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadImagesImpl(std::vector<DataList>* extraDataLists)
{
	std::vector<OwnedData> owned;
	std::vector<std::unique_ptr<SharedImageSet>> sets = loadAll(extraDataLists ? &owned : nullptr);
	handOver(owned, extraDataLists);
	return sets;
}

std::vector<std::unique_ptr<SharedImageSet>> DicomLoader::loadImages()
{
	return loadAll(nullptr);
}

std::vector<DicomLoader::ImageSetWithData> DicomLoader::loadImagesWithAdditionalData()
{
	std::vector<OwnedData> owned;
	std::vector<std::unique_ptr<SharedImageSet>> sets = loadAll(&owned);
	std::vector<ImageSetWithData> result;
	result.reserve(sets.size());
	for (std::size_t i = 0; i < sets.size(); ++i)
		result.emplace_back(std::move(sets[i]), OwningDataList(std::move(owned[i])));
	return result;
}

} // namespace Vexaluma
