#include "Dicom/DicomExport.h"

#include "Dicom/DicomCodecs.h"
#include "Dicom/DicomExtension.h"
#include "Dicom/DicomIOD.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPacsCommunication.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Directory.h>
#include <VexalumaFramework/Filesystem/Path.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <dcmtk/dcmjpls/djrparam.h>

#include <dcmjp2k/djrparam.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <random>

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

// 32-bit samples held as OW are swapped by the toolkit as 16-bit words when it writes big endian, which
// leaves their halves in the wrong order. Swapping the halves before the write (and back afterwards, so the
// dataset keeps its values) gives the correct big-endian 32-bit order in the file.
class BigEndianHalfSwap
{
public:
	BigEndianHalfSwap(DcmDataset& dataset, E_TransferSyntax transferSyntax)
	{
		if (transferSyntax != EXS_BigEndianExplicit || bitsAllocatedOf(&dataset) != 32)
			return;
		DcmElement* element = nullptr;
		if (dataset.findAndGetElement(DCM_PixelData, element).bad() || !element || element->getVR() != EVR_OW)
			return;
		// The dataset is already in the native big-endian syntax here.
		auto* pixelData = dynamic_cast<DcmPixelData*>(element);
		if (!pixelData)
			return;
		m_pixelData = pixelData;
		swap();
	}
	~BigEndianHalfSwap()
	{
		if (m_pixelData)
			swap();
	}
	BigEndianHalfSwap(BigEndianHalfSwap const&) = delete;
	BigEndianHalfSwap& operator=(BigEndianHalfSwap const&) = delete;

private:
	void swap()
	{
		// Reading the array brings it back to the machine's byte order after a write.
		Uint16* words = nullptr;
		if (m_pixelData->getUint16Array(words).bad() || !words)
			return;
		std::size_t const count = m_pixelData->getLength() / 4;
		for (std::size_t i = 0; i < count; ++i)
			std::swap(words[2 * i], words[2 * i + 1]);
	}

	DcmPixelData* m_pixelData = nullptr;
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

// A new, empty file next to `path` that only this call uses; the empty text when none could be made.
std::string createTemporarySibling(std::string const& path)
{
	static std::atomic<unsigned> counter{0};
	std::random_device random;
	for (int attempt = 0; attempt < 16; ++attempt)
	{
		std::string const candidate = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++) +
			"_" + std::to_string(random() % 100000);
		int const fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0)
		{
			::close(fd);
			return candidate;
		}
		if (errno != EEXIST)
			return {};
	}
	return {};
}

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

int clampQuality(int quality)
{
	return std::clamp(quality, 1, 100);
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
		return true;
	}
	// A folder that cannot be made shows up as a failed write of the first file.
	if (count > 1)
		Filesystem::Directory(target).createRecursive();
	else
	{
		Filesystem::Directory const parent(target.parentPath());
		if (!parent.path().isEmpty() && !parent.exists())
			parent.createRecursive();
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
// C-STORE; the client's own records (the failed step and the toolkit's reason) come first.
bool storeOnPacs(std::vector<DcmDataset*> const& datasets, Filesystem::Url const& url, ErrorRecorder const& recorder,
	E_TransferSyntax transferSyntax)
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
		recorder.registerError(Error::NoPacsConnection, Error::Failure, "Could not connect to PACS instance.");
		return false;
	}
	return client.sendStoreRequest(datasets, transferSyntax, nullptr);
}

std::string numberedFileName(std::string const& prefix, std::size_t index, int width, std::string const& suffix)
{
	std::string number = std::to_string(index);
	if (int(number.size()) < width)
		number.insert(0, std::size_t(width) - number.size(), '0');
	return prefix + number + suffix;
}

namespace {

// The thread that converts the datasets of one save, one at a time. One thread for the whole save: starting a
// thread per dataset costs more than a small dataset's compression on a busy machine.
class ConversionWorker
{
public:
	ConversionWorker()
		: m_thread([this] { run(); })
	{}
	~ConversionWorker()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_stop = true;
		}
		m_wake.notify_all();
		m_thread.join();
	}
	ConversionWorker(ConversionWorker const&) = delete;
	ConversionWorker& operator=(ConversionWorker const&) = delete;

	/// Runs the job on the worker; a job handed over always runs, also when the worker is being destroyed.
	std::future<OFCondition> submit(std::function<OFCondition()> job)
	{
		std::packaged_task<OFCondition()> task(std::move(job));
		std::future<OFCondition> result = task.get_future();
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_job = std::move(task);
			m_hasJob = true;
		}
		m_wake.notify_one();
		return result;
	}

private:
	void run()
	{
		for (;;)
		{
			std::packaged_task<OFCondition()> job;
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				m_wake.wait(lock, [this] { return m_stop || m_hasJob; });
				if (!m_hasJob)
					return;
				job = std::move(m_job);
				m_hasJob = false;
			}
			job();
		}
	}

	std::mutex m_mutex;
	std::condition_variable m_wake;
	std::packaged_task<OFCondition()> m_job;
	bool m_hasJob = false;
	bool m_stop = false;
	std::thread m_thread; // last: starts once everything it uses exists
};

// Writes a dataset that is already in the transfer syntax: under a temporary name first, renamed when whole.
bool saveDatasetFile(
	DcmDataset& dataset, std::string const& path, E_TransferSyntax transferSyntax, ErrorRecorder const& recorder)
{
	std::string const temporary = createTemporarySibling(path);
	if (temporary.empty())
	{
		recorder.registerError(
			Error::UnexpectedFailure, Error::Failure, std::string("Could not save file: ") + std::strerror(errno));
		return false;
	}
	OFCondition saved = EC_Normal;
	{
		BigEndianHalfSwap halves(dataset, transferSyntax);
		WrappedDataset wrapped(dataset);
		saved = wrapped.file().saveFile(
			temporary.c_str(), transferSyntax, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0, 0, EWM_createNewMeta);
	}
	if (saved.bad())
	{
		std::remove(temporary.c_str());
		recorder.registerError(
			Error::UnexpectedFailure, Error::Failure, std::string("Could not save file: ") + saved.text());
		return false;
	}
	if (std::rename(temporary.c_str(), path.c_str()) != 0)
	{
		std::string const reason = std::strerror(errno);
		std::remove(temporary.c_str());
		recorder.registerError(Error::UnexpectedFailure, Error::Failure, "Could not save file: " + reason);
		return false;
	}
	return true;
}

} // namespace

bool writeDatasetFiles(std::vector<DcmDataset*> const& datasets,
	std::function<std::string(std::size_t)> const& fileName, TransferSyntaxChoice const& choice, Progress* progress,
	ErrorRecorder const& recorder, std::string const& logChannel)
{
	std::size_t const count = datasets.size();
	E_TransferSyntax const transferSyntax = choice.transferSyntax;
	DcmRepresentationParameter const* parameter = choice.parameter.get();
	auto convert = [transferSyntax, parameter](DcmDataset* dataset) {
		OFCondition const converted = dataset->chooseRepresentation(transferSyntax, parameter);
		if (converted.good())
			restoreNativeColorModel(*dataset);
		return converted;
	};

	Progress::Task task(progress, int(count), savingFilesText);
	// Declared after the task: the worker has ended before the task does.
	std::optional<ConversionWorker> worker;
	if (progress)
		worker.emplace();
	for (std::size_t i = 0; i < count; ++i)
	{
		task.setCurrentStep(int(i));
		if (task.wasCanceled())
			return false;
		std::string const name = fileName(i);
		VEXALUMA_LOG(Log::Level::Debug, logChannel, "Saving to '{}'", name);

		OFCondition converted = EC_Normal;
		if (progress)
		{
			// A conversion cannot be interrupted and may take long: it runs on the worker while this thread keeps
			// the task alive and notices a cancel. One conversion at a time: the toolkit runs its codecs one after
			// the other anyway, even from several threads.
			DcmDataset* dataset = datasets[i];
			std::future<OFCondition> conversion = worker->submit([&convert, dataset] { return convert(dataset); });
			bool showsCompression = false;
			bool cancelled = false;
			while (conversion.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
			{
				if (!showsCompression)
				{
					task.setDescription("Compression...");
					task.setNumSteps(0);
					showsCompression = true;
				}
				if (task.wasCanceled())
				{
					cancelled = true;
					break;
				}
			}
			conversion.wait();
			if (showsCompression)
			{
				task.setDescription(savingFilesText);
				task.setNumSteps(int(count));
			}
			if (cancelled || task.wasCanceled())
				return false;
			converted = conversion.get();
		}
		else
			converted = convert(datasets[i]);

		if (converted.bad())
		{
			recorder.registerError(Error::UnexpectedFailure, Error::Failure,
				std::string("Could not change compression: ") + converted.text());
			return false;
		}
		if (!saveDatasetFile(*datasets[i], name, transferSyntax, recorder))
			return false;
	}
	task.end();
	return true;
}

BuiltDataset::BuiltDataset() = default;
BuiltDataset::BuiltDataset(BuiltDataset&&) noexcept = default;
BuiltDataset& BuiltDataset::operator=(BuiltDataset&& other) noexcept
{
	iod.reset();
	dataset = std::move(other.dataset);
	iod = std::move(other.iod);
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

bool buildDatasets(SharedImageSet& set, std::string const& writerName, std::vector<Extension*> const& extensions,
	ErrorRecorder const& recorder, std::string const& studyUid, std::string const& seriesUid, Progress* progress,
	std::vector<BuiltDataset>& out)
{
	int totalSlices = 0;
	for (int i = 0; i < set.size(); ++i)
		totalSlices += std::max(0, set.get(i)->descriptor().slices);
	Progress::Task task(progress, totalSlices, "Creating Datasets...");

	// The IODs report straight to the recorder; their handlers go with them.
	auto makeWriter = [&]() -> bool {
		BuiltDataset built;
		built.dataset = std::make_unique<DcmDataset>();
		built.iod = IOD_Registry::createWriterIOD(writerName, *built.dataset, set, &recorder);
		if (!built.iod)
		{
			recorder.registerError(
				Error::NotExportable, Error::Failure, "The writer '" + writerName + "' could not be created.");
			return false;
		}
		built.iod->forwardErrors(&recorder);
		out.push_back(std::move(built));
		return true;
	};
	auto applyUidRule = [&](IOD& iod) {
		if (!iod.m_commonModule.m_studyInstanceUid.isValid())
			iod.m_commonModule.m_studyInstanceUid.setValue(studyUid);
		if (!iod.m_commonModule.m_seriesInstanceUid.isValid())
			iod.m_commonModule.m_seriesInstanceUid.setValue(seriesUid);
	};

	std::vector<FrameDescriptor> slices;
	slices.reserve(std::size_t(totalSlices));
	bool const multiFrame = IOD_Registry::isMultiFrameIOD(writerName);
	if (multiFrame && !makeWriter())
		return false;
	for (int i = 0; i < set.size(); ++i)
	{
		SharedImage const& image = *set.get(i);
		int const sliceCount = image.descriptor().slices;
		for (int j = 0; j < sliceCount; ++j)
		{
			task.incrementStep(1);
			if (!multiFrame && !makeWriter())
				return false;
			IOD& iod = *out.back().iod;
			iod.save(set, i, j);
			iod.savePixelData(set, i, j);
			applyUidRule(iod);
			if (!multiFrame)
				iod.checkErrors();

			FrameDescriptor slice;
			slice.iod = &iod;
			slice.frameIndex = int(slices.size());
			slice.imageDescriptor = image.descriptor();
			slice.pose = image.matrix();
			slice.hasPose = true;
			slice.imageIndex = i;
			slice.sliceIndex = j;
			slices.push_back(slice);
		}
	}
	if (multiFrame)
		out.back().iod->checkErrors();

	runWriterExtensions(extensions, slices, set, recorder);
	return true;
}

} // namespace ExportDetail

using namespace ExportDetail;

std::vector<std::unique_ptr<DcmDataset>> exportToDataset(
	SharedImageSet& set, ErrorRecorder& recorder, ExportFileType type, IOD_Registry* registry, Progress* progress)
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
	if (!buildDatasets(set, writerName, registry->extensions(), recorder, studyUid, seriesUid, progress, built))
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
		return storeOnPacs(datasets, url, recorder, choice.transferSyntax);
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
	return writeDatasetFiles(datasets, name, choice, progress, recorder, exportChannel);
}

} // namespace Vexaluma::Dicom
