/*
 * Reads a DICOM video and hands it on as a stream. compute() loads the datasets at the location
 * through the shared dataset cache and accepts exactly one. loadVideoStream checks its transfer
 * syntax and takes the first non-empty encapsulated Pixel Data fragment. It writes those bytes to
 * a private temporary file and has the framework's stream algorithm open that file. Records the
 * cache makes on its threads reach collectError, are counted per kind, and are logged by
 * printErrors at the end of each run in the order they first arrived.
 */
#include "Dicom/DicomVideoIOAlgorithm.h"

#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Factory/FactoryRegistry.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* kChannel = "DicomVideoIOAlgorithm";
// Factory name of the algorithm that opens the written file; when no plug-in provides it,
// instantiation gives null and the file is removed again.
constexpr char const* kStreamAlgorithm = "Stream.VideoStreamIoFile";

void logError(std::string const& text)
{
	VEXALUMA_LOG(Log::Level::Error, kChannel, "{}", text);
}

// Creates a new file for the stream that only its owner can read: a fresh random name each time, never an
// existing file or a link planted under that name. Returns the path and the open descriptor.
std::optional<std::pair<Filesystem::Path, int>> createStreamFile(Filesystem::Path const& folder)
{
	// Only a name collision (EEXIST) is retried, at most 16 times. Any other open failure, such as
	// a missing folder or no permission, ends at once. O_EXCL and O_NOFOLLOW make open fail rather
	// than reuse an existing file or follow a link, and mode 0600 limits access to the owner.
	for (int attempt = 0; attempt < 16; ++attempt)
	{
		Filesystem::Path const path = folder / Filesystem::randomPath("%%%%-%%%%-%%%%-%%%%.mpg");
		int const fd = ::open(path.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (fd >= 0)
			return std::make_pair(path, fd);
		if (errno != EEXIST)
			return std::nullopt;
	}
	return std::nullopt;
}

// write may store fewer bytes than asked, so the loop advances by what was written until nothing
// is left. EINTR is retried and any other error gives false; a size of 0 returns true without
// writing.
bool writeAll(int fd, Uint8 const* data, std::size_t size)
{
	while (size > 0)
	{
		ssize_t const written = ::write(fd, data, size);
		if (written < 0)
		{
			if (errno == EINTR)
				continue;
			return false;
		}
		data += written;
		size -= static_cast<std::size_t>(written);
	}
	return true;
}

} // namespace

struct DicomVideoIOAlgorithm::Impl
{
	// The cache may record from its worker threads while a folder is parsed.
	std::mutex errorsMutex;
	// Records that SameErrorKind treats as equal share one entry, whose value counts how often
	// they arrived.
	std::unordered_map<Dicom::Error, int, Dicom::ErrorMessageHash, Dicom::SameErrorKind> errors;
	// Order of first arrival, so that the report follows the order in which the problems were met.
	std::vector<Dicom::Error> order;
	// Handle the cache returned for collectError; the destructor needs it to unregister.
	void* collector = nullptr;
};

// Settings are read once here: later changes to the cache size or the toolkit log level do not
// reach an existing instance. The handler captures this, which is why the destructor removes it.
DicomVideoIOAlgorithm::DicomVideoIOAlgorithm()
	: IoAlgorithm(Read, 1)
	, m_impl(std::make_unique<Impl>())
	, m_cache(std::make_shared<Dicom::DatasetCache>(2048))
	, m_registry(Dicom::IOD_Registry::createDefault())
{
	DicomPluginSettings settings;
	m_cache->setMaxCost(settings.p_cacheSize);
	m_impl->collector = m_cache->registerErrorHandler([this](Dicom::Error const& error) { collectError(error); });
	Dicom::Utils::setDcmLogLevel(settings.p_dcmtkLogLevel);
}

DicomVideoIOAlgorithm::~DicomVideoIOAlgorithm()
{
	// The cache can outlive the algorithm (cache() hands it out): its records must stop arriving here.
	if (m_cache && m_impl->collector)
		m_cache->unregisterErrorHandler(m_impl->collector);
}

// Any non-empty input is refused.
bool DicomVideoIOAlgorithm::createCompatible(DataList const& input, Algorithm** out)
{
	if (!input.empty())
		return false;
	if (out)
		*out = new DicomVideoIOAlgorithm();
	return true;
}

void DicomVideoIOAlgorithm::configure(Properties const* properties)
{
	IoAlgorithm::configure(properties);
	if (!properties)
		return;
	// Without the sub-block, the registry keeps its current switches.
	if (Properties const* extensions = properties->subProperties("extensions"))
		m_registry->configure(extensions);
}

void DicomVideoIOAlgorithm::configuration(Properties* properties) const
{
	IoAlgorithm::configuration(properties);
	if (!properties)
		return;
	Properties* extensions = properties->subProperties("extensions", true);
	m_registry->configuration(extensions);
	// Every parameter the registry wrote is marked read-only for the user.
	for (std::string const& name : extensions->paramNames())
		extensions->setParamAttributes(name, "useroption: r");
}

void DicomVideoIOAlgorithm::compute()
{
	// Old output is dropped first, and status -1 remains only when the run throws.
	m_output.clear();
	m_status = -1;
	try
	{
		Filesystem::Url const url = Dicom::Utils::parseUserInput(location());
		std::vector<std::string> fileNames;
		std::vector<std::shared_ptr<DcmDataset>> datasets = m_cache->load(url, &fileNames, nullptr, true);
		// Null entries are removed so that only datasets that exist are counted.
		datasets.erase(std::remove(datasets.begin(), datasets.end(), nullptr), datasets.end());
		if (datasets.size() == 1)
		{
			if (std::unique_ptr<Data> stream = loadVideoStream(datasets.front()))
				m_output.add(std::move(stream));
		}
		else if (datasets.size() > 1)
			logError("The location holds " + std::to_string(datasets.size()) + " datasets; a video is read from one");
		// On the exception path this is skipped, so the records stay collected until the next run
		// prints them.
		printErrors();
		// Status 1 covers no dataset, several datasets, and a stream that failed to load.
		m_status = m_output.empty() ? 1 : 0;
	}
	catch (std::exception const& e)
	{
		m_output.clear();
		logError(std::string("Reading the video failed: ") + e.what());
	}
}

OwningDataList DicomVideoIOAlgorithm::takeOutput()
{
	// Assigning again leaves m_output in a known empty state after the move.
	OwningDataList out = std::move(m_output);
	m_output = OwningDataList();
	return out;
}

DcmPixelItem* DicomVideoIOAlgorithm::getPixelItem(DcmObject* element)
{
	auto* pixelData = dynamic_cast<DcmPixelData*>(element);
	if (!pixelData)
		return nullptr;
	E_TransferSyntax xfer = EXS_Unknown;
	DcmRepresentationParameter const* parameter = nullptr;
	// Decides on the original representation: native (unencapsulated) pixel data gives null.
	pixelData->getOriginalRepresentationKey(xfer, parameter);
	DcmXfer const syntax(xfer);
	if (syntax.getXfer() == EXS_Unknown || !syntax.isEncapsulated())
		return nullptr;
	DcmPixelSequence* sequence = nullptr;
	if (pixelData->getEncapsulatedRepresentation(xfer, parameter, sequence).bad() || !sequence)
		return nullptr;
	// Zero-length items are skipped, so the first item with bytes is returned.
	for (DcmPixelItem* item : Dicom::fragmentsOf(*sequence))
		if (item->getLength() != 0)
			return item;
	return nullptr;
}

std::unique_ptr<Data> DicomVideoIOAlgorithm::loadVideoStream(std::shared_ptr<DcmDataset> dataset)
{
	// Only this one transfer syntax is accepted; a null dataset is refused with the same message.
	if (!dataset || dataset->getCurrentXfer() != EXS_MPEG4HighProfileLevel4_1)
	{
		logError("Unsupported video format (transfer syntax isn't EXS_MPEG4HighProfileLevel4_1)");
		return nullptr;
	}
	DcmStack found;
	dataset->findAndGetElements(DCM_PixelData, found);
	// Exactly one match is required; none or several are refused.
	if (found.card() != 1)
	{
		logError("Could not find pixel data");
		return nullptr;
	}
	DcmPixelItem* item = getPixelItem(found.top());
	if (!item)
	{
		logError("Could not find pixel item");
		return nullptr;
	}
	Uint8* bytes = nullptr;
	// The bytes stay owned by the dataset, which the parameter keeps alive until the write below
	// has finished.
	if (item->getUint8Array(bytes).bad() || !bytes || item->getLength() == 0)
	{
		logError("Could not find pixel buffer");
		return nullptr;
	}

	// The stream holds patient video: it goes into a file of its own that nobody else can read, and the file
	// is removed again whenever no stream object comes to own it.
	std::optional<Filesystem::Path> const folder = Filesystem::tempDirectory();
	if (!folder)
	{
		logError("Could not create a temporary file for the video stream: there is no temporary folder.");
		return nullptr;
	}
	auto created = createStreamFile(*folder);
	if (!created)
	{
		logError("Could not create a temporary file for the video stream in " + folder->string());
		return nullptr;
	}
	Filesystem::Path const path = created->first;
	bool const written = writeAll(created->second, bytes, item->getLength());
	// close is checked as well as write. Either failure removes the partial file, so no stream is
	// built on truncated data.
	bool const closed = ::close(created->second) == 0;
	if (!written || !closed)
	{
		Filesystem::remove(path);
		logError("Could not write the video stream to " + path.string());
		return nullptr;
	}

	std::unique_ptr<Algorithm> reader = FactoryRegistry::get().instantiateAlgorithm(kStreamAlgorithm, DataList());
	if (!reader)
	{
		Filesystem::remove(path);
		logError("Failed to create a Video File Stream (is the VexalumaStream plugin present?)");
		return nullptr;
	}
	Properties block;
	block.setParam("location", path.string());
	// The reader receives only the path and mode; any other parameter keeps the reader's default.
	block.setParam("mode", 0);
	reader->configure(&block);
	reader->compute();
	OwningDataList output = reader->takeOutput();
	std::unique_ptr<Data> stream = output.extractFirst();
	// The lambda holds its own copy of the path, so the file is removed when the stream object is
	// deleted. Without a stream the file is removed at once.
	if (stream)
		stream->signalDeleted.connect([path](Data const*) { Filesystem::remove(path); });
	else
	{
		Filesystem::remove(path);
		logError("Failed to create a stream");
	}
	return stream;
}

void* DicomVideoIOAlgorithm::registerErrorHandler(std::function<void(Dicom::Error const&)> handler)
{
	// The handle belongs to the cache: remove the handler with cache()->unregisterErrorHandler,
	// not through this class.
	return m_cache->registerErrorHandler(std::move(handler));
}

void DicomVideoIOAlgorithm::collectError(Dicom::Error const& error)
{
	// Locked because the cache calls this from its worker threads while parsing.
	std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
	auto it = m_impl->errors.find(error);
	if (it != m_impl->errors.end())
		++it->second;
	else
	{
		m_impl->errors.emplace(error, 1);
		m_impl->order.push_back(error);
	}
}

void DicomVideoIOAlgorithm::printErrors()
{
	std::vector<std::pair<Dicom::Error, int>> entries;
	{
		// Entries are copied and both containers cleared under the lock, so each record is
		// reported once. Logging then runs without holding the mutex the cache threads need.
		std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
		for (Dicom::Error const& error : m_impl->order)
			entries.emplace_back(error, m_impl->errors.at(error));
		m_impl->errors.clear();
		m_impl->order.clear();
	}
	for (auto const& [error, count] : entries)
	{
		// MinorWarning maps to a warning, Warning and Failure map to an error, and any other type
		// is logged as info. For example, three merged failures are logged as "text (3 errors)".
		Log::Level level = Log::Level::Info;
		std::string word = "messages";
		if (error.type == Dicom::Error::MinorWarning)
		{
			level = Log::Level::Warning;
			word = "warnings";
		}
		else if (error.type == Dicom::Error::Warning || error.type == Dicom::Error::Failure)
		{
			level = Log::Level::Error;
			word = "errors";
		}
		if (count > 1)
			VEXALUMA_LOG(level, "DICOM", "{} ({} {})", error.message, count, word);
		else
			VEXALUMA_LOG(level, "DICOM", "{}", error.message);
	}
}

} // namespace Vexaluma
