#include "Dicom/DicomExport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomEncoding.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomFileIdentity.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPacsCommunication.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_MemoryStream.h"
#include "Dicom/DicomWorkers.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/Image.h>
#include <VexalumaFramework/Data/SharedImage.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <dcmjp2k/djrparam.h>

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* exportChannel = "Dicom.Export";
constexpr char const* savingFilesText = "Saving Files...";

// Study and series UIDs of datasets that the writer IOD left without valid ones.
constexpr char const* exportStudyUidRoot = "1.2.276.0.7230010.3.1.2";
constexpr char const* exportSeriesUidRoot = "1.2.276.0.7230010.3.1.3";

int bitsAllocatedOf(DcmDataset* dataset)
{
	Uint16 bits = 0;
	if (dataset && dataset->findAndGetUint16(DCM_BitsAllocated, bits).good())
		return bits;
	return 16;
}

struct FilenameFormat
{
	int digits = 0;
	std::string prefix = "IMG_";
	std::string suffix;
};

// Hands the dataset back from the file wrapper on every way out, so that it stays its owner's.
class WrappedDataset
{
public:
	explicit WrappedDataset(DcmDataset& dataset)
		: m_file(&dataset, OFFalse)
	{}
	~WrappedDataset() { m_file.getAndRemoveDataset(); }
	WrappedDataset(WrappedDataset const&) = delete;
	WrappedDataset& operator=(WrappedDataset const&) = delete;
	DcmFileFormat& file() { return m_file; }

private:
	DcmFileFormat m_file;
};

// The first significant digits of a positive value, rounded up (or down): a value that a decimal string states
// exactly, so that the rescale read back is the one the samples were made for.
double roundedDecimal(double value, bool up)
{
	if (value == 0.0 || !std::isfinite(value))
		return value;
	double const unit = std::pow(10.0, std::floor(std::log10(std::abs(value))) - 7);
	return (up ? std::ceil(value / unit) : std::floor(value / unit)) * unit;
}

bool holdsFloatSamples(SharedImageSet const& set)
{
	for (int i = 0; i < set.size(); ++i)
		if (MemImage const* mem = set.mem(i); mem && !mem->descriptor().isInteger())
			return true;
	return false;
}

// Storage classes hold integer samples only. A set of real values (a load that burnt a rescale per frame into
// floating point, a set made in memory) is written as unsigned 16-bit samples with one rescale for the whole set,
// from its lowest to its highest real value: every value comes back within half a step, (highest - lowest) /
// 131070. Images of integer samples keep theirs (shared, not copied). The copy keeps the set's name, modality,
// properties, time stamps, matrices and data components, so that the writers see the same set.
std::unique_ptr<SharedImageSet> withIntegerSamples(SharedImageSet const& set, ErrorRecorder const& recorder)
{
	double lowest = std::numeric_limits<double>::infinity();
	double highest = -std::numeric_limits<double>::infinity();
	std::uint64_t nonFinite = 0;
	for (int i = 0; i < set.size(); ++i)
	{
		MemImage const* mem = set.mem(i);
		if (!mem || mem->descriptor().isInteger())
			continue;
		for (std::uint64_t k = 0, n = mem->numElements(); k < n; ++k)
		{
			double const real = mem->descriptor().storageToReal(mem->valueDouble(std::size_t(k)));
			if (!std::isfinite(real))
				++nonFinite;
			else
			{
				lowest = std::min(lowest, real);
				highest = std::max(highest, real);
			}
		}
	}
	if (lowest > highest)
		lowest = highest = 0.0;
	double const intercept = lowest < 0 ? -roundedDecimal(-lowest, true) : roundedDecimal(lowest, false);
	double slope = roundedDecimal((highest - intercept) / 65535.0, true);
	if (!(slope > 0.0) || !std::isfinite(slope))
		slope = 1.0;
	if (nonFinite)
		recorder.registerError(Error::InvalidValue, Error::Warning,
			fmt::format("{} samples of the image set are not finite numbers; they are written as its lowest value, {}",
				nonFinite, intercept));
	VEXALUMA_LOG(Log::Level::Info, exportChannel,
		"The image set holds real values ({} to {}): written as 16-bit samples with slope {} and intercept {}", lowest,
		highest, slope, intercept);

	auto copy = std::make_unique<SharedImageSet>();
	copy->setName(set.name());
	copy->setModality(set.modality());
	copy->properties() = set.properties();
	copy->components().addClonesOf(set.components());
	for (int i = 0; i < set.size(); ++i)
	{
		SharedImage const* source = set.get(i);
		MemImage const* mem = set.mem(i);
		std::shared_ptr<MemImage> samples;
		if (mem && !mem->descriptor().isInteger())
		{
			ImageDescriptor descriptor = mem->descriptor();
			descriptor.pixelType = PixelType::UInt16;
			descriptor.scale = 1.0 / slope;
			descriptor.shift = -intercept;
			samples = MemImage::create(descriptor);
			auto* target = static_cast<std::uint16_t*>(samples->data());
			for (std::uint64_t k = 0, n = mem->numElements(); k < n; ++k)
			{
				double const real = mem->descriptor().storageToReal(mem->valueDouble(std::size_t(k)));
				double const stored = std::isfinite(real) ? std::round((real - intercept) / slope) : 0.0;
				target[k] = std::uint16_t(std::clamp(stored, 0.0, 65535.0));
			}
		}
		else if (source)
			samples = source->sharedMem();
		auto image = std::make_shared<SharedImage>(samples);
		if (source)
		{
			image->setModality(source->modality());
			image->setMatrix(source->matrix());
		}
		copy->add(image);
		copy->setMatrix(i, set.matrix(i));
		copy->mutableComponents(i).addClonesOf(set.elementwiseComponents().element(i));
		if (set.hasTimestamp(i))
			copy->setTimestamp(i, set.timestamp(i));
	}
	return copy;
}

// Passes every record on and notes those that say pixels were not written.
class LostPixelsWatch : public ErrorRecorder
{
public:
	explicit LostPixelsWatch(ErrorRecorder const& target)
		: m_target(target)
	{}
	using ErrorRecorder::registerError;
	void registerError(Error const& error) const override
	{
		if (error.code == Error::DataNotCreated && error.type == Error::Failure)
			m_lost = true;
		m_target.registerError(error);
	}
	bool lost() const { return m_lost; }

private:
	ErrorRecorder const& m_target;
	mutable std::atomic<bool> m_lost{false};
};

} // namespace

bool isLosslessCompression(Compression compression)
{
	switch (compression)
	{
		case Compression::LittleEndianImplicit:
		case Compression::LittleEndianExplicit:
		case Compression::DeflatedLittleEndianExplicit:
		case Compression::BigEndianExplicit:
		case Compression::JpegLossless:
		case Compression::JpegLsLossless:
		case Compression::Jpeg2000Lossless:
			return true;
		case Compression::JpegLossy:
		case Compression::JpegLsNearLossless:
		case Compression::Jpeg2000:
			return false;
	}
	return false;
}

namespace ExportDetail {

std::function<void(std::size_t, std::atomic<bool> const&)> indexTaken;

int clampQuality(int quality)
{
	return std::clamp(quality, minimumQuality, maximumQuality);
}

TransferSyntaxChoice chooseTransferSyntax(
	Compression compression, int quality, int bitsAllocated, std::string const& logChannel)
{
	// Programs that write without having initialised the plug-in need the codecs too.
	registerCodecs();
	TransferSyntaxChoice choice;
	switch (compression)
	{
		case Compression::LittleEndianImplicit:
			choice.transferSyntax = EXS_LittleEndianImplicit;
			break;
		case Compression::LittleEndianExplicit:
			choice.transferSyntax = EXS_LittleEndianExplicit;
			break;
		case Compression::DeflatedLittleEndianExplicit:
			choice.transferSyntax = EXS_DeflatedLittleEndianExplicit;
			break;
		case Compression::BigEndianExplicit:
			choice.transferSyntax = EXS_BigEndianExplicit;
			break;
		case Compression::JpegLossy:
			choice.parameter = std::make_unique<DJ_RPLossy>(quality);
			choice.transferSyntax = bitsAllocated == 8 ? EXS_JPEGProcess1 : EXS_JPEGProcess2_4;
			break;
		case Compression::JpegLossless:
			choice.transferSyntax = EXS_JPEGProcess14SV1;
			break;
		case Compression::JpegLsLossless:
			choice.transferSyntax = EXS_JPEGLSLossless;
			break;
		case Compression::JpegLsNearLossless:
			choice.parameter = std::make_unique<DJLSRepresentationParameter>(2, OFFalse);
			choice.transferSyntax = EXS_JPEGLSLossy;
			break;
		case Compression::Jpeg2000:
			choice.parameter = std::make_unique<DJ2KRepresentationParameter>(std::to_string(101 - quality));
			choice.transferSyntax = EXS_JPEG2000;
			break;
		case Compression::Jpeg2000Lossless:
			choice.transferSyntax = EXS_JPEG2000LosslessOnly;
			break;
		default:
			VEXALUMA_LOG(Log::Level::Warning, logChannel, "Unsupported compression, using LittleEndianImplicit");
			choice.transferSyntax = EXS_LittleEndianImplicit;
			break;
	}
	return choice;
}

bool isSafeFileNamePart(std::string const& part)
{
	return part.find('/') == std::string::npos && part.find("..") == std::string::npos &&
		part.find('\0') == std::string::npos;
}

bool prepareLocalTarget(std::string const& path, std::size_t count, ErrorRecorder const& recorder)
{
	// An empty path would put the numbered files into the file-system root.
	if (path.empty())
	{
		recorder.registerError(Error::BadLocation, Error::Failure, "The output location names no local path");
		return false;
	}
	Filesystem::Path const target(path);
	if (target.exists())
	{
		if (count > 1 && !target.isDirectory())
		{
			recorder.registerError(Error::BadLocation, Error::Failure, "A folder is required to save multiple files");
			return false;
		}
		if (count == 1 && target.isDirectory())
		{
			recorder.registerError(Error::BadLocation, Error::Failure, "Output file is a folder");
			return false;
		}
	}
	return true;
}

int decimalDigits(std::size_t value)
{
	int digits = 1;
	while (value >= 10)
	{
		value /= 10;
		++digits;
	}
	return digits;
}

// Verifies the PACS first, so that a PACS that cannot be reached is reported as such and not as a failed
// C-STORE; the client's own records (the failed step and the toolkit's reason) come first. The client encodes
// each dataset as writeDatasetFiles does, with the choice's parameter.
bool storeOnPacs(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder const& recorder,
	TransferSyntaxChoice const& choice)
{
	DicomPacsConfiguration const configuration = DicomPacsConfiguration::fromUri(url);
	if (!configuration.isValid())
	{
		recorder.registerError(Error::BadLocation, Error::Failure, "Invalid format of PACS URI.");
		return false;
	}
	DicomPacsCommunication client(configuration);
	client.forwardErrors(&recorder);
	if (!client.sendEchoRequest())
	{
		recorder.registerError(Error::NoPacsConnection, Error::Failure, "The C-STORE was not sent: the PACS did not answer a C-ECHO.");
		return false;
	}
	return client.sendStoreRequest(datasets, choice.transferSyntax, nullptr, choice.parameter.get());
}

std::string numberedFileName(std::string const& prefix, std::size_t index, int width, std::string const& suffix)
{
	std::string number = std::to_string(index);
	if (int(number.size()) < width)
		number.insert(0, std::size_t(width) - number.size(), '0');
	return prefix + number + suffix;
}

namespace {

// Keeps the records of one dataset's work on a worker, for the caller to pass on in dataset order.
class KeptRecords : public ErrorRecorder
{
public:
	using ErrorRecorder::registerError;
	void registerError(Error const& error) const override { m_records.push_back(error); }
	void passOn(ErrorRecorder const& recorder) const
	{
		for (Error const& error : m_records)
			recorder.registerError(error);
	}

private:
	mutable std::vector<Error> m_records;
};

// One worker's share of indices taken from a common counter. Whether to stop is asked before an index is taken,
// never after: an index once taken is always worked on, so that nobody waits for an index that no one owns.
void takeIndices(std::atomic<std::size_t>& next, std::size_t count, std::atomic<bool> const& stop,
	std::function<void(std::size_t)> const& work)
{
	while (!stop)
	{
		std::size_t const index = next++;
		if (index >= count)
			return;
		if (indexTaken)
			indexTaken(index, stop);
		work(index);
	}
}

// Where the top-level Pixel Data of a dataset just written in the syntax lies in its file of `fileSize` bytes, when
// the file holds its value as the element does (not encapsulated): the elements after it are counted back from the
// end of the file, or of the inflated dataset of a deflated one.
bool locateValue(DcmFileFormat& file, E_TransferSyntax transferSyntax, std::uint64_t fileSize, WrittenValue& value)
{
	DcmDataset& dataset = *file.getDataset();
	DcmXfer const syntax(transferSyntax);
	if (syntax.isEncapsulated())
		return false;
	DcmPixelData* pixelData = nullptr;
	std::uint64_t after = 0;
	std::uint64_t datasetLength = 0;
	for (unsigned long i = 0, n = dataset.card(); i < n; ++i)
	{
		DcmElement* element = dataset.getElement(i);
		std::uint64_t const length = element->calcElementLength(transferSyntax, EET_ExplicitLength);
		datasetLength += length;
		if (pixelData)
			after += length;
		else if (element->getTag() == DCM_PixelData)
			pixelData = dynamic_cast<DcmPixelData*>(element);
	}
	value.deflated = syntax.getStreamCompression() != ESC_none;
	if (value.deflated)
	{
		// The dataset is deflated after the preamble, its mark and the meta information: the value lies in what
		// inflating it gives.
		constexpr std::uint64_t preambleAndMark = 128 + 4;
		std::uint64_t metaLength = 0;
		DcmMetaInfo* meta = file.getMetaInfo();
		for (unsigned long i = 0, n = meta ? meta->card() : 0; i < n; ++i)
			metaLength += meta->getElement(i)->calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
		value.datasetStart = preambleAndMark + metaLength;
		fileSize = datasetLength; // the inflated dataset's
	}
	if (!pixelData || pixelData->valueLoaded() || !pixelData->getInputStream())
		return false;
	E_TransferSyntax current = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	pixelData->getCurrentRepresentationKey(current, parameter);
	if (DcmXfer(current).isEncapsulated())
		return false;
	bool const bigEndian = syntax.getByteOrder() == EBO_BigEndian;
	// 32-bit samples of a big-endian file have their halves swapped for the file (see BigEndianHalfSwap): read back
	// as words, they would not be the element's.
	if (bigEndian && pixelData->getVR() == EVR_OW && bitsAllocatedOf(&dataset) == 32)
		return false;
	std::uint64_t const length = pixelData->getLength(transferSyntax, EET_ExplicitLength);
	if (length == 0 || length % 2 != 0 || length != pixelData->getLengthField() || after + length > fileSize)
		return false;
	value.offset = fileSize - after - length;
	value.length = std::uint32_t(length);
	value.bigEndian = bigEndian;
	return true;
}

// Adds a dataset that is already in the transfer syntax to the save, as a Part 10 file with a new meta header. With
// `value`, it tells where the file holds the dataset's Pixel Data (no path where it does not hold it as it is).
bool saveDatasetFile(SaveTransaction& save, DcmDataset& dataset, std::string const& path,
	E_TransferSyntax transferSyntax, ErrorRecorder const& recorder, WrittenValue* value)
{
	bool located = false;
	bool const added = save.addFile(
		path, recorder,
		[&](DcmOutputStream& stream) {
			BigEndianHalfSwap halves(dataset, transferSyntax);
			WrappedDataset wrapped(dataset);
			DcmFileFormat& file = wrapped.file();
			DcmWriteCache cache;
			file.transferInit();
			OFCondition const written = file.write(stream, transferSyntax, EET_ExplicitLength, &cache, EGL_recalcGL,
				EPD_noChange, 0, 0, 0, EWM_createNewMeta);
			file.transferEnd();
			if (written.good() && value)
				located = locateValue(file, transferSyntax, std::uint64_t(stream.tell()), *value);
			return written;
		},
		value);
	if (value && !located)
		value->path.clear();
	return added;
}

} // namespace

bool writeDatasetFiles(std::vector<DcmDataset*> const& datasets,
	std::function<std::string(std::size_t)> const& fileName, TransferSyntaxChoice const& choice, Progress* progress,
	ErrorRecorder const& recorder, std::string const& logChannel, std::vector<WrittenValue>* writtenValues)
{
	if (writtenValues)
		writtenValues->clear();
	std::size_t const count = datasets.size();
	E_TransferSyntax const transferSyntax = choice.transferSyntax;
	DcmRepresentationParameter const* parameter = choice.parameter.get();

	SaveTransaction save(recorder);
	std::vector<std::string> names(count);
	for (std::size_t i = 0; i < count; ++i)
	{
		names[i] = fileName(i);
		if (!save.checkTarget(names[i]))
			return false;
	}

	// What became of each dataset, filled by the worker that took it.
	struct Outcome
	{
		KeptRecords records;
		bool written = false;
		WrittenValue value;
	};
	std::vector<Outcome> outcomes(count);
	std::atomic<std::size_t> next{0};
	std::atomic<std::size_t> finished{0};
	std::atomic<bool> stop{false};
	std::atomic<bool> cancelled{false};
	auto work = [&] {
		takeIndices(next, count, stop, [&](std::size_t i) {
			Outcome& outcome = outcomes[i];
			try
			{
				VEXALUMA_LOG(Log::Level::Debug, logChannel, "Saving to '{}'", names[i]);
				// Every dataset of the save keeps one form of its samples, not two.
				OFCondition const converted =
					encodeKeepingValues(*datasets[i], transferSyntax, parameter, nullptr, &outcome.records, true);
				if (converted.bad())
					outcome.records.registerError(Error::UnexpectedFailure, Error::Failure,
						std::string("Could not change compression: ") + converted.text());
				else if (!cancelled) // a conversion cannot be interrupted, but its file is not written after a cancel
					outcome.written = saveDatasetFile(
						save, *datasets[i], names[i], transferSyntax, outcome.records, writtenValues ? &outcome.value : nullptr);
			}
			catch (std::exception const& e)
			{
				// A worker has no caller to throw to: the failure becomes the dataset's record.
				outcome.records.registerError(Error::UnexpectedFailure, Error::Failure,
					std::string("Could not save '") + names[i] + "': " + e.what());
				outcome.written = false;
			}
			if (!outcome.written)
				stop = true;
			++finished;
		});
	};

	// Each dataset is converted and written by one worker, several datasets at once: the toolkit's codecs run
	// side by side on distinct datasets. A dataset given twice keeps the whole save on one worker.
	bool const distinct = std::unordered_set<DcmDataset*>(datasets.begin(), datasets.end()).size() == count;
	std::size_t const workerThreads = distinct ? workerCount(count) : 1;
	Progress::Task task(progress, int(count), savingFilesText);
	if (!progress && workerThreads == 1)
		work();
	else
	{
		// A conversion cannot be interrupted and may take long: the workers convert while this thread keeps the
		// task alive and notices a cancel.
		Workers workers(workerThreads, work);
		if (workers.none())
			work();
		while (workers.running())
		{
			task.setCurrentStep(int(finished));
			if (task.wasCanceled())
			{
				cancelled = true;
				stop = true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		workers.join();
		if (task.wasCanceled())
			cancelled = true;
	}

	// The outcome is that of the datasets in order up to the first that was not written, as if they had been
	// written one after the other: records are passed on in that order, and the files that later datasets'
	// workers wrote meanwhile are not put in place.
	std::size_t written = 0;
	while (written < count && outcomes[written].written)
		++written;
	for (std::size_t i = 0; i < count && i <= written; ++i)
		outcomes[i].records.passOn(recorder);
	for (std::size_t i = written + 1; i < count; ++i)
		if (outcomes[i].written)
			save.discard(names[i]);
	if (cancelled)
	{
		// A cancelled save keeps the files written before the cancel; it still reports that it did not finish.
		save.commit();
		return false;
	}
	if (written < count || !save.commit())
		return false;
	if (writtenValues)
		for (Outcome& outcome : outcomes)
			writtenValues->push_back(std::move(outcome.value));
	task.end();
	return true;
}

namespace {

// An image of the input whose samples values of datasets kept after a run read where they lie, and the copy of its
// samples that those values read from then on.
struct KeptImage
{
	char const* begin = nullptr;
	std::uint64_t bytes = 0;
	std::shared_ptr<char> copy;
};

// Where `at` lies in the copy of the image whose samples it pointed into.
void const* inCopy(KeptImage const& image, void const* at)
{
	return image.copy.get() + (static_cast<char const*>(at) - image.begin);
}

// Copies from this size on are mapped on their own: they go back to the system whole when the datasets go, and their
// pages can be asked for before they are written.
constexpr std::uint64_t mappedCopyBytes = std::uint64_t(1) << 20;
constexpr std::uint64_t pageBytes = 4096;
constexpr std::uint64_t hugePageBytes = std::uint64_t(2) << 20;

// Memory for a copy of `bytes`, not filled; null when it cannot be had. A mapped copy begins on a huge page.
std::shared_ptr<char> unfilledCopy(std::uint64_t bytes)
{
	if (bytes > std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) - hugePageBytes)
		return nullptr;
	if (bytes < mappedCopyBytes)
		return std::shared_ptr<char>(
			new (std::nothrow) char[std::max<std::uint64_t>(bytes, 1)], [](char* p) { delete[] p; });
	std::uint64_t const mappedBytes = bytes + hugePageBytes;
	void* const mapped = ::mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped == MAP_FAILED)
		return nullptr;
	auto const address = reinterpret_cast<std::uintptr_t>(mapped);
	char* const start = static_cast<char*>(mapped) + ((hugePageBytes - address % hugePageBytes) % hugePageBytes);
#ifdef MADV_HUGEPAGE
	::madvise(start, bytes, MADV_HUGEPAGE); // advice: without it, 4 KiB pages
#endif
	return std::shared_ptr<char>(start, [mapped, mappedBytes](char*) { ::munmap(mapped, mappedBytes); });
}

// Takes the pages of [at, at + bytes) of a mapped copy from the system at once, in huge pages where it has them, before
// they are written. A copy of 250 MiB on the build host (bench_first_touch, medians of five): 1.6 s into fresh 4 KiB
// pages, 0.7 s into 4 KiB pages asked for first, 0.04 s into huge pages asked for first (0.04 to 0.9 s faulted in as
// written), 0.02 s into memory written before: the first touch of a page is what a copy costs. False where the system
// has no memory for them: writing them would then end the process.
bool takePages(char* at, std::uint64_t bytes)
{
#ifdef MADV_POPULATE_WRITE
	// Advice otherwise: a kernel without it faults the pages in as they are written.
	return ::madvise(at, bytes, MADV_POPULATE_WRITE) == 0 || errno != ENOMEM;
#else
	(void)at;
	(void)bytes;
	return true;
#endif
}

} // namespace

bool handOffInput(std::vector<DcmDataset*> const& datasets, std::vector<SharedImageSet*> const& sets,
	std::vector<WrittenValue> const& written)
{
	// The input's memory images, found by the owner that a value reading them holds (the memory image itself).
	std::unordered_map<void const*, KeptImage> inputs;
	for (SharedImageSet* set : sets)
		for (int i = 0; set && i < set->size(); ++i)
			if (SharedImage const* image = set->get(i))
				if (MemImage const* samples = image->mem())
					inputs.emplace(samples,
						KeptImage{
							static_cast<char const*>(samples->data()), samples->descriptor().byteSize(), nullptr});
	auto inputOf = [&](std::shared_ptr<void const> const& owner) -> KeptImage* {
		auto const found = owner ? inputs.find(owner.get()) : inputs.end();
		return found == inputs.end() ? nullptr : &found->second;
	};

	auto readsInput = [&](DcmInputStreamFactory const* factory) {
		if (auto const* slice = dynamic_cast<Utils::SharedSliceFactory const*>(factory))
			return inputOf(slice->owner()) != nullptr;
		if (auto const* converted = dynamic_cast<Utils::ConvertedSamplesFactory const*>(factory))
			for (Utils::ConvertedSamplesFactory::Part const& part : converted->parts())
				if (inputOf(part.owner))
					return true;
		return false;
	};

	// The values that read the input's samples where they lie: a write through the image, a view of it or any other
	// pointer to its samples, the image freed or a buffer of the caller's freed must not reach what they write later.
	std::vector<DcmPixelData*> values;
	std::vector<KeptImage*> read;
	auto collect = [&](DcmPixelData& pixelData) {
		if (pixelData.valueLoaded())
			return;
		DcmInputStreamFactory const* factory = pixelData.getInputStream();
		std::vector<KeptImage*> images;
		if (auto const* slice = dynamic_cast<Utils::SharedSliceFactory const*>(factory))
			images.push_back(inputOf(slice->owner()));
		else if (auto const* converted = dynamic_cast<Utils::ConvertedSamplesFactory const*>(factory))
			for (Utils::ConvertedSamplesFactory::Part const& part : converted->parts())
				images.push_back(inputOf(part.owner));
		bool reads = false;
		for (KeptImage* image : images)
			if (image)
			{
				reads = true;
				read.push_back(image);
			}
		if (reads)
			values.push_back(&pixelData);
	};
	// Values that the files this run wrote hold as they are: they read those files from now on.
	std::vector<std::pair<DcmPixelData*, WrittenValue const*>> inFiles;
	for (std::size_t k = 0; k < datasets.size(); ++k)
	{
		DcmDataset* dataset = datasets[k];
		// The Pixel Data a save set aside is what a later save in another code starts from: it must not read
		// changed samples either.
		if (auto* exported = dynamic_cast<ExportedDataset*>(dataset))
			if (DcmPixelData* pristine = exported->pristinePixelData())
				collect(*pristine);
		DcmElement* element = nullptr;
		if (!dataset || dataset->findAndGetElement(DCM_PixelData, element).bad())
			continue;
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		if (!pixelData || pixelData->valueLoaded())
			continue;
		// A dataset stored in an encapsulated syntax is that encoded form from now on.
		E_TransferSyntax current = EXS_Unknown;
		DcmRepresentationParameter const* parameter = nullptr;
		pixelData->getCurrentRepresentationKey(current, parameter);
		DcmInputStreamFactory const* factory = pixelData->getInputStream();
		if (DcmXfer(current).isEncapsulated())
		{
			if (dynamic_cast<Utils::SharedSliceFactory const*>(factory) ||
				dynamic_cast<Utils::ConvertedSamplesFactory const*>(factory) || writtenValueOf(factory))
				dataset->removeAllButCurrentRepresentations();
			continue;
		}
		WrittenValue const* file = k < written.size() && !written[k].path.empty() ? &written[k] : nullptr;
		// A value that reads the file of an earlier run goes on reading it while that file is as written (a later run
		// to another place leaves it the first run's); where this run replaced it, it reads the new one.
		WrittenValue const* earlier = writtenValueOf(factory);
		bool const earlierReplaced = earlier && FileIdentity::of(earlier->path) != std::optional(earlier->identity);
		if (file && file->length == pixelData->getLengthField() && (earlierReplaced || readsInput(factory)))
			inFiles.emplace_back(pixelData, file);
		else
			collect(*pixelData);
	}
	for (auto const& [pixelData, file] : inFiles)
	{
		std::unique_ptr<DcmInputStreamFactory> factory = writtenValueFactory(*file);
		if (pixelData
				->createValueFromTempFile(
					factory.get(), file->length, file->bigEndian ? EBO_BigEndian : EBO_LittleEndian)
				.good())
			factory.release(); // the element owns it now
		else
			collect(*pixelData); // still reading what it read
	}

	std::sort(read.begin(), read.end());
	read.erase(std::unique(read.begin(), read.end()), read.end());

	// One copy of each image read, whatever number of values read it: the datasets' own from now on. The copies of
	// all images lie in one block, each from a page on (a set of many small images takes one mapping, not one each),
	// which comes from the system unfilled and is filled in pieces on all cores, in one pass over the samples.
	std::uint64_t total = 0;
	for (KeptImage const* image : read)
		total += (image->bytes + pageBytes - 1) / pageBytes * pageBytes;
	std::shared_ptr<char> const block = read.empty() ? nullptr : unfilledCopy(total);
	if (!read.empty() && !block)
		return false;
	bool const mapped = total >= mappedCopyBytes;
	std::uint64_t offset = 0;
	for (KeptImage* image : read)
	{
		image->copy = std::shared_ptr<char>(block, block.get() + offset);
		offset += (image->bytes + pageBytes - 1) / pageBytes * pageBytes;
	}
	// The block is filled in pieces of its own, not of the images: a page table covers 2 MiB of addresses, and
	// threads that fill neighbouring pages of small images wait on each other's lock of it for most of the copy.
	constexpr std::uint64_t piece = std::uint64_t(8) << 20; // a whole number of huge pages
	std::vector<std::uint64_t> offsets; // of each image read in the block, in the order of `read`
	offsets.reserve(read.size());
	for (KeptImage const* image : read)
		offsets.push_back(static_cast<std::uint64_t>(image->copy.get() - block.get()));
	std::size_t const pieces = static_cast<std::size_t>((total + piece - 1) / piece);
	std::atomic<bool> noMemory{false};
	forEachIndex(pieces, workerCount(pieces), [&](std::size_t k) {
		if (noMemory)
			return;
		std::uint64_t const from = k * piece;
		std::uint64_t const to = std::min(total, from + piece);
		if (mapped && !takePages(block.get() + from, to - from))
		{
			noMemory = true;
			return;
		}
		// The images whose copies overlap [from, to): from the last that begins at or before `from` on.
		std::size_t i =
			static_cast<std::size_t>(std::upper_bound(offsets.begin(), offsets.end(), from) - offsets.begin());
		for (i = i > 0 ? i - 1 : 0; i < read.size() && offsets[i] < to; ++i)
		{
			std::uint64_t const begin = std::max(from, offsets[i]);
			std::uint64_t const end = std::min(to, offsets[i] + read[i]->bytes);
			if (begin < end)
				std::memcpy(block.get() + begin, read[i]->begin + (begin - offsets[i]), end - begin);
		}
	});
	if (noMemory)
		return false;

	// Every value reads the same bytes of the copy, which it keeps alive.
	bool repointed = true;
	for (DcmPixelData* pixelData : values)
	{
		DcmInputStreamFactory const* factory = pixelData->getInputStream();
		std::unique_ptr<DcmInputStreamFactory> copy;
		if (auto const* slice = dynamic_cast<Utils::SharedSliceFactory const*>(factory))
		{
			KeptImage const* image = inputOf(slice->owner());
			copy = std::make_unique<Utils::SharedSliceFactory>(
				inCopy(*image, slice->begin()), slice->remaining(), 0, image->copy);
		}
		else
		{
			auto const* converted = dynamic_cast<Utils::ConvertedSamplesFactory const*>(factory);
			copy = std::make_unique<Utils::ConvertedSamplesFactory>(
				converted->withParts([&](Utils::ConvertedSamplesFactory::Part const& part) {
					KeptImage const* image = inputOf(part.owner);
					if (!image)
						return part; // samples the datasets hold alone
					return Utils::ConvertedSamplesFactory::Part{inCopy(*image, part.data), part.samples, image->copy};
				}));
		}
		Uint32 const length = pixelData->getLength();
		// The value's native form is all the element holds: reading the copy, it is what it was.
		if (pixelData->createValueFromTempFile(copy.get(), length, gLocalByteOrder).good())
			copy.release(); // the element owns it now
		else
			repointed = false;
	}
	return repointed;
}

std::optional<std::string> keptFilesChanged(std::vector<DcmDataset*> const& datasets)
{
	auto check = [](DcmPixelData* pixelData) -> std::optional<std::string> {
		if (!pixelData || pixelData->valueLoaded())
			return std::nullopt;
		WrittenValue const* file = writtenValueOf(pixelData->getInputStream());
		return file ? writtenValueChanged(*file) : std::nullopt;
	};
	for (DcmDataset* dataset : datasets)
	{
		if (auto* exported = dynamic_cast<ExportedDataset*>(dataset))
			if (std::optional<std::string> changed = check(exported->pristinePixelData()))
				return changed;
		DcmElement* element = nullptr;
		if (dataset && dataset->findAndGetElement(DCM_PixelData, element).good())
			if (std::optional<std::string> changed = check(dynamic_cast<DcmPixelData*>(element)))
				return changed;
	}
	return std::nullopt;
}

BuiltDataset::BuiltDataset() = default;
BuiltDataset::BuiltDataset(BuiltDataset&&) noexcept = default;
BuiltDataset& BuiltDataset::operator=(BuiltDataset&& other) noexcept
{
	iod.reset();
	dataset = std::move(other.dataset);
	iod = std::move(other.iod);
	source = std::move(other.source);
	return *this;
}
BuiltDataset::~BuiltDataset()
{
	iod.reset();
}

std::string pickWriter(std::vector<std::string> const& names, int type)
{
	if (type == int(ExportFileType::Any))
		return names.empty() ? std::string() : names.front();
	for (std::string const& name : names)
	{
		bool const multiFrame = IOD_Registry::isMultiFrameIOD(name);
		if ((type == int(ExportFileType::File) && multiFrame) || (type == int(ExportFileType::Folder) && !multiFrame))
			return name;
	}
	return {};
}

bool buildEveryDataset(SharedImageSet& set, std::string const& writerName, std::vector<Extension*> const& extensions,
	ErrorRecorder const& recorder, ErrorRecorder const& lasting, std::string const& studyUid,
	std::string const& seriesUid, Progress* progress, std::vector<BuiltDataset>& out, bool shareSamples);

bool buildDatasets(SharedImageSet& source, std::string const& writerName, std::vector<Extension*> const& extensions,
	ErrorRecorder const& recorder, std::string const& studyUid, std::string const& seriesUid, Progress* progress,
	std::vector<BuiltDataset>& out, bool shareSamples)
{
	// Real values in floating point go out as integer samples with a rescale; the datasets keep that copy.
	std::shared_ptr<SharedImageSet> const integerCopy =
		holdsFloatSamples(source) ? withIntegerSamples(source, recorder) : nullptr;
	SharedImageSet& set = integerCopy ? *integerCopy : source;
	std::size_t const first = out.size();
	LostPixelsWatch const watch(recorder);
	if (!buildEveryDataset(
			set, writerName, extensions, watch, recorder, studyUid, seriesUid, progress, out, shareSamples))
		return false;
	// A dataset without its pixels is not an image: the build fails rather than save it.
	bool lost = watch.lost();
	for (std::size_t k = first; k < out.size(); ++k)
	{
		out[k].source = integerCopy;
		if (auto* exported = dynamic_cast<ExportedDataset*>(out[k].dataset.get()))
			exported->describeSamples();
		if (!out[k].dataset->tagExistsWithValue(DCM_PixelData))
			lost = true;
	}
	if (lost)
	{
		recorder.registerError(Error::DataNotCreated, Error::Failure,
			"The pixels of the image set could not all be written; nothing is saved.", TagProxy(DCM_PixelData));
		return false;
	}
	return true;
}

// Builds with `recorder` and leaves every IOD it made reporting to `lasting`, which outlives the call.
bool buildEveryDataset(SharedImageSet& set, std::string const& writerName, std::vector<Extension*> const& extensions,
	ErrorRecorder const& recorder, ErrorRecorder const& lasting, std::string const& studyUid,
	std::string const& seriesUid, Progress* progress, std::vector<BuiltDataset>& out, bool shareSamples)
{
	// However the call ends, the IODs it made report to `lasting` afterwards.
	struct Repoint
	{
		ErrorRecorder const& lasting;
		std::vector<std::pair<IOD*, void*>> forwards;
		~Repoint()
		{
			for (auto const& [iod, handle] : forwards)
			{
				iod->unregisterErrorHandler(handle);
				iod->forwardErrors(&lasting);
			}
		}
	} repoint{lasting, {}};
	struct SliceIndex
	{
		int image = 0;
		int slice = 0;
	};
	std::vector<SliceIndex> order;
	for (int i = 0; i < set.size(); ++i)
		for (int j = 0; j < set.get(i)->descriptor().slices; ++j)
			order.push_back({i, j});
	std::size_t const count = order.size();
	Progress::Task task(progress, int(count), "Creating Datasets...");

	// A writer IOD over a new dataset; records go to `to` (its own records stay in it until it gets a handler).
	auto makeWriter = [&](ErrorRecorder const& to) {
		BuiltDataset built;
		built.dataset = std::make_unique<ExportedDataset>();
		built.iod = IOD_Registry::createWriterIOD(writerName, *built.dataset, set, &to);
		if (!built.iod)
			to.registerError(
				Error::NotExportable, Error::Failure, "The writer '" + writerName + "' could not be created.");
		return built;
	};
	auto fill = [&](IOD& iod, SliceIndex const& at) {
		iod.save(set, at.image, at.slice);
		iod.savePixelData(set, at.image, at.slice);
		if (!iod.m_commonModule.m_studyInstanceUid.isValid())
			iod.m_commonModule.m_studyInstanceUid.setValue(studyUid);
		if (!iod.m_commonModule.m_seriesInstanceUid.isValid())
			iod.m_commonModule.m_seriesInstanceUid.setValue(seriesUid);
	};
	std::vector<FrameDescriptor> slices;
	slices.reserve(count);
	auto describe = [&](IOD& iod, SliceIndex const& at) {
		SharedImage const& image = *set.get(at.image);
		FrameDescriptor slice;
		slice.iod = &iod;
		slice.frameIndex = int(slices.size());
		slice.imageDescriptor = image.descriptor();
		slice.pose = image.matrix();
		slice.hasPose = true;
		slice.imageIndex = at.image;
		slice.sliceIndex = at.slice;
		slices.push_back(slice);
	};

	if (IOD_Registry::isMultiFrameIOD(writerName))
	{
		// One dataset takes every slice in turn: the IOD reports straight to the recorder.
		BuiltDataset built = makeWriter(recorder);
		if (!built.iod)
			return false;
		IOD& iod = *built.iod;
		repoint.forwards.emplace_back(&iod, iod.forwardErrors(&recorder));
		// The frames are the images' slices in turn: the dataset can read them where they are.
		if (shareSamples)
		{
			std::vector<std::shared_ptr<MemImage>> images;
			for (int i = 0; i < set.size(); ++i)
				images.push_back(set.getShared(i)->sharedMem());
			iod.shareSetImages(std::move(images));
		}
		out.push_back(std::move(built));
		for (SliceIndex const& at : order)
		{
			task.incrementStep(1);
			fill(iod, at);
			describe(iod, at);
		}
		iod.checkErrors();
	}
	else
	{
		// One dataset per slice, made side by side: a writer IOD fills only its own dataset and reads the set.
		// What each slice records is held (by its own recorder, and by its IOD until the IOD gets a handler)
		// and passed on by this thread slice after slice, each after its step of the task, so that records,
		// steps and datasets come as if the slices had been made one by one; the first slice that fails ends
		// the call there, and what later slices made meanwhile is dropped.
		struct Made
		{
			BuiltDataset built;
			KeptRecords records;
			std::exception_ptr failure;
			bool done = false; // guarded by `mutex`
		};
		std::vector<Made> made(count);
		// Each image gets one copy that the datasets of its slices share: large memory that the system hands
		// out in few pieces, where a buffer per slice would be fetched and zeroed page by page (and freed so
		// again). The workers fill it slice by slice. Datasets that are written before the set can change read
		// the image itself.
		std::vector<std::shared_ptr<MemImage>> copies(std::size_t(std::max(set.size(), 0)));
		for (int i = 0; i < set.size(); ++i)
		{
			// Null when the memory cannot be had: then every dataset holds a copy of its own slice.
			MemImage const* mem = set.mem(i);
			if (mem && mem->descriptor().isInteger() && mem->descriptor().slices > 0)
				copies[std::size_t(i)] =
					shareSamples ? set.getShared(i)->sharedMem() : MemImage::create(mem->descriptor());
		}
		std::mutex mutex;
		std::condition_variable finished;
		std::atomic<std::size_t> next{0};
		std::atomic<bool> stop{false};
		auto build = [&](std::size_t k) {
			Made& slice = made[k];
			try
			{
				slice.built = makeWriter(slice.records);
				if (slice.built.iod)
				{
					slice.built.iod->shareImageCopy(copies[std::size_t(order[k].image)]);
					fill(*slice.built.iod, order[k]);
					slice.built.iod->checkErrors();
				}
			}
			catch (...)
			{
				slice.failure = std::current_exception();
			}
			if (!slice.built.iod || slice.failure)
				stop = true;
			{
				std::lock_guard<std::mutex> const lock(mutex);
				slice.done = true;
			}
			finished.notify_all();
		};
		std::size_t const threads = workerCount(count);
		std::optional<Workers> workers;
		if (threads > 1)
			workers.emplace(threads, [&] { takeIndices(next, count, stop, build); });
		// However this thread leaves (a failed slice, an exception), the workers take no further slice.
		struct StopWorkers
		{
			std::atomic<bool>& stop;
			~StopWorkers() { stop = true; }
		} const stopWorkers{stop};
		bool const onThisThread = !workers || workers->none();
		for (std::size_t k = 0; k < count; ++k)
		{
			task.incrementStep(1);
			if (onThisThread)
				build(k);
			else
			{
				std::unique_lock<std::mutex> lock(mutex);
				finished.wait(lock, [&] { return made[k].done; });
			}
			Made& slice = made[k];
			slice.records.passOn(recorder);
			if (!slice.built.iod)
			{
				if (slice.failure)
					std::rethrow_exception(slice.failure);
				return false;
			}
			IOD& iod = *slice.built.iod;
			repoint.forwards.emplace_back(&iod, iod.forwardErrors(&recorder));
			out.push_back(std::move(slice.built));
			if (slice.failure)
				std::rethrow_exception(slice.failure);
			describe(iod, order[k]);
		}
	}

	runWriterExtensions(extensions, slices, set, recorder);
	return true;
}

} // namespace ExportDetail

using namespace ExportDetail;

std::vector<std::unique_ptr<DcmDataset>> exportToDataset(
	SharedImageSet& set, ErrorRecorder& recorder, ExportFileType type, IOD_Registry* registry, Progress* progress)
{
	return exportImageSet(set, recorder, type, registry, progress, false);
}

std::vector<std::unique_ptr<DcmDataset>> ExportDetail::exportImageSet(SharedImageSet& set, ErrorRecorder& recorder,
	ExportFileType type, IOD_Registry* registry, Progress* progress, bool shareSamples)
{
	if (set.modality() == Data::Modality::Label)
	{
		recorder.registerError(
			Error::NotExportable, Error::Failure, "Modality LABEL must be exported with DicomSegIoAlgorithm.");
		return {};
	}

	std::unique_ptr<IOD_Registry> ownRegistry;
	if (!registry)
	{
		ownRegistry = IOD_Registry::createDefault();
		registry = ownRegistry.get();
	}
	// Every extension reports to this call's recorder while it runs, also on the way out by an exception.
	ExtensionErrorForwarding forwarding(registry->extensions(), recorder);

	std::vector<std::string> const names = IOD_Registry::availableWriterIODs(set, &recorder);
	if (names.empty())
	{
		recorder.registerError(Error::NotExportable, Error::Failure,
			"The image cannot be exported as DICOM. Common reasons are an unsupported modality or unsupported dimensions.");
		return {};
	}
	std::string const writerName = pickWriter(names, int(type));
	if (writerName.empty())
	{
		recorder.registerError(Error::NotExportable, Error::Failure,
			std::string("Could not find writer that can export to a ") +
				(type == ExportFileType::File ? "File" : "Folder"));
		return {};
	}

	std::string const studyUid = Utils::generateUID(exportStudyUidRoot);
	std::string const seriesUid = Utils::generateUID(exportSeriesUidRoot);

	std::vector<BuiltDataset> built;
	if (!buildDatasets(
			set, writerName, registry->extensions(), recorder, studyUid, seriesUid, progress, built, shareSamples))
		return {};

	std::vector<std::unique_ptr<DcmDataset>> result;
	result.reserve(built.size());
	for (BuiltDataset& pair : built)
	{
		pair.iod.reset();
		result.push_back(std::move(pair.dataset));
	}
	return result;
}

bool saveDatasets(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder& recorder,
	Compression compression, int quality, std::string const& filenameFormat, Progress* progress)
{
	return saveDatasetsTelling(datasets, url, recorder, compression, quality, filenameFormat, progress, nullptr);
}

bool ExportDetail::saveDatasetsTelling(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url,
	ErrorRecorder& recorder, Compression compression, int quality, std::string const& filenameFormat,
	Progress* progress, std::vector<WrittenValue>* written)
{
	if (written)
		written->clear();
	if (datasets.empty())
		return false;
	if (std::find(datasets.begin(), datasets.end(), nullptr) != datasets.end())
	{
		recorder.registerError(
			Error::DataNotCreated, Error::Failure, "The list of datasets to save holds an empty entry");
		return false;
	}
	quality = clampQuality(quality);
	std::size_t const count = datasets.size();

	std::string const& scheme = url.scheme();
	std::string const target = url.toLocalFile();
	if (scheme == "file" && !prepareLocalTarget(target, count, recorder))
		return false;

	TransferSyntaxChoice const choice =
		chooseTransferSyntax(compression, quality, bitsAllocatedOf(datasets.front()), exportChannel);
	VEXALUMA_LOG(
		Log::Level::Debug, exportChannel, "Using transfer syntax {}", DcmXfer(choice.transferSyntax).getXferName());

	if (scheme == "pacs")
		return storeOnPacs(datasets, url, recorder, choice);
	if (scheme != "file")
	{
		recorder.registerError(Error::BadLocation, Error::Failure, "Unsupported URL scheme");
		return false;
	}

	FilenameFormat format;
	if (!filenameFormat.empty())
	{
		std::vector<std::string> const parts = String::split(filenameFormat, "$");
		if (parts.size() != 3)
		{
			recorder.registerError(Error::BadLocation, Error::Failure,
				"The given filename format '" + filenameFormat +
					"' cannot be parsed. The format is 'prefix$0*$suffix'.");
			return false;
		}
		format.prefix = parts[0];
		format.digits = int(parts[1].size());
		format.suffix = parts[2];
		if (!isSafeFileNamePart(format.prefix) || !isSafeFileNamePart(format.suffix))
		{
			recorder.registerError(Error::BadLocation, Error::Failure,
				"The given filename format '" + filenameFormat +
					"' names files outside the target folder: prefix and suffix must not contain '/' or '..'.");
			return false;
		}
		if (format.digits + format.prefix.size() + format.suffix.size() > 8)
			VEXALUMA_LOG(Log::Level::Warning, exportChannel,
				"The DICOM export format '{}' will produce filenames longer than 8 characters, which might result in DICOMDIR errors.",
				filenameFormat);
	}

	int width = format.digits;
	if (count >= 2)
	{
		int const needed = decimalDigits(count - 1);
		if (width == 0)
			width = needed;
		else if (width < needed && width != 1)
			recorder.registerError(Error::BadLocation, Error::MinorWarning,
				"The number of digit placeholders in the chosen DICOM fileformat is not sufficient. Got " +
					std::to_string(width) + " but " + std::to_string(needed) +
					" are required. Some filenames will be longer than requested.");
	}

	auto const name = [&](std::size_t i) {
		return count == 1 ? target : target + "/" + numberedFileName(format.prefix, i, width, format.suffix);
	};
	return writeDatasetFiles(datasets, name, choice, progress, recorder, exportChannel, written);
}

} // namespace Vexaluma::Dicom
