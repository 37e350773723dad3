#include "Dicom/DicomIOAlgorithm.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomHeldTogether.h"

#include "Dicom/DatasetHandler.h"
#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomExport.h"
#include "Dicom/DicomIOD_Registry.h"
#include "Dicom/DicomPlugin.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomIOD_SegmentationStorage.h"
#include "Dicom/DicomFileIdentity.h"
#include "Dicom/DicomInstanceArrivals.h"
#include "Dicom/DicomSegIoAlgorithm.h"
#include "Dicom/DicomUtils.h"
#include "Dicom/DicomUtils_Values.h"
#include "Dicom/DicomVideoIOAlgorithm.h"
#include "Dicom/RTStructureDataComponent.h"
#if __has_include("Dicom/DicomLoader.h")
#include "Dicom/DicomLoader.h"
#define VEXALUMA_HAS_DICOM_LOADER 1
#endif

#include <VexalumaFramework/Components/DataSourceComponent.h>
#include <VexalumaFramework/Components/ImageInfoDataComponent.h>
#include <VexalumaFramework/Config/Settings.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Data/DataGroup.h>
#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/Data/SharedImageSet.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdirrec.h>

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>

namespace Vexaluma {

namespace {

constexpr char const* kSegmentationStorage = "1.2.840.10008.5.1.4.1.1.66.4";

std::string stringOf(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	if (Dicom::Utils::findAndGetValuesText(dataset, tag, value, OFFalse).bad())
		return {};
	return value.c_str();
}

// A DICOMDIR file ID ("DIR\FILE") as a relative path below the DICOMDIR's folder, or nothing when it is
// absolute or climbs out of that folder.
std::optional<std::string> relativeFileId(std::string const& fileId)
{
	std::string path = fileId;
	std::replace(path.begin(), path.end(), '\\', '/');
	if (path.empty() || path.front() == '/')
		return std::nullopt;
	int depth = 0;
	for (std::string const& part : String::split(path, "/"))
	{
		if (part == "..")
		{
			if (--depth < 0)
				return std::nullopt;
		}
		else if (!part.empty() && part != ".")
			++depth;
	}
	if (depth <= 0)
		return std::nullopt;
	return path;
}

Uint32 offsetIn(DcmItem& item, DcmTagKey const& tag)
{
	Uint32 offset = 0;
	item.findAndGetUint32(tag, offset);
	return offset;
}

// The record types a DICOMDIR's images are read from. Structure sets sit where images sit; the RT dataset handler
// reads them.
bool isImageRecord(OFString const& type)
{
	return type == "IMAGE" || type == "RT STRUCTURE SET";
}

// What a DICOMDIR's hierarchy gives: the image records under a SERIES record, as it reaches them from the root through
// the records' offsets, in that order, and how many image records in use the directory holds. A record that nothing
// links to, one under a PRIVATE record and one marked inactive (deleted) are not listed; those under a PRIVATE record
// are counted apart, as left out on purpose.
struct DirectoryWalk
{
	std::vector<DcmItem*> listed;
	std::size_t held = 0; // image records in use, wherever they are stored
	std::vector<DcmItem*> underPrivate; // of those, the ones the hierarchy reaches below a PRIVATE record
	Uint32 root = 0; // the offset of the root's first record
	bool rootFound = false; // whether a record sits at that offset
};

// The walk keeps a stack of its own instead of recursing for each level, and visits each record at most once, so that
// a chain of any length or a loop of offsets ends.
DirectoryWalk walkDirectory(DcmItem& directory, DcmSequenceOfItems& records)
{
	DirectoryWalk walk;
	std::unordered_map<Uint32, DcmItem*> byOffset;
	for (DcmObject* next = records.nextInContainer(nullptr); next; next = records.nextInContainer(next))
		if (auto* record = dynamic_cast<DcmDirectoryRecord*>(next))
		{
			byOffset.emplace(record->getFileOffset(), record);
			Uint16 inUse = 0xFFFF;
			OFString type;
			record->findAndGetOFString(DCM_DirectoryRecordType, type);
			if (isImageRecord(type) && !(record->findAndGetUint16(DCM_RecordInUseFlag, inUse).good() && inUse == 0))
				++walk.held;
		}
	walk.root = offsetIn(directory, DCM_OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity);
	walk.rootFound = walk.root != 0 && byOffset.count(walk.root) != 0;
	std::unordered_set<Uint32> visited;
	struct Level
	{
		Uint32 next; // the next record of its entity
		bool inSeries; // the entity is a series'
		bool inPrivate; // the entity is below a PRIVATE record
	};
	std::vector<Level> levels{{walk.root, false, false}};
	while (!levels.empty())
	{
		Level const level = levels.back();
		auto const found = byOffset.find(level.next);
		if (level.next == 0 || found == byOffset.end() || !visited.insert(level.next).second)
		{
			levels.pop_back();
			continue;
		}
		DcmItem& record = *found->second;
		levels.back().next = offsetIn(record, DCM_OffsetOfTheNextDirectoryRecord);
		Uint16 inUse = 0xFFFF;
		if (record.findAndGetUint16(DCM_RecordInUseFlag, inUse).good() && inUse == 0)
			continue;
		OFString type;
		record.findAndGetOFString(DCM_DirectoryRecordType, type);
		if (isImageRecord(type))
		{
			if (level.inPrivate)
				walk.underPrivate.push_back(&record);
			else if (level.inSeries)
				walk.listed.push_back(&record);
		}
		if (Uint32 const lower = offsetIn(record, DCM_OffsetOfReferencedLowerLevelDirectoryEntity); lower != 0)
			levels.push_back({lower, type == "SERIES", level.inPrivate || type == "PRIVATE"});
	}
	return walk;
}

// Why a walk reached no image record, for its record.
std::string unreachedWhy(DirectoryWalk const& walk, DcmFileFormat& file)
{
	if (walk.root == 0)
		return "the offset of its first root record is 0";
	if (!walk.rootFound)
	{
		std::string why = fmt::format("no record sits at {}, the offset of its first root record", walk.root);
		OFString syntax;
		if (file.getMetaInfo() && file.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, syntax).good() &&
			syntax == UID_DeflatedExplicitVRLittleEndianTransferSyntax)
			why += "; its dataset is deflated, so the offsets of its records name no place in the file";
		return why;
	}
	return "no IMAGE or RT STRUCTURE SET record sits below a SERIES record that it reaches";
}

bool equalIgnoringCase(std::string const& a, std::string const& b)
{
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	});
}

// Finds the files a DICOMDIR's file IDs name below its folder. Where no file has the name, the one entry whose
// name differs from it only in case is taken, step by step: media written with upper-case IDs read where names are
// lower case (a disc without extensions as Linux mounts it). Each folder is listed at most once; a step that matches
// several entries finds nothing.
class FileIdFinder
{
public:
	enum class How
	{
		AsNamed,
		OtherCase,
		Missing,
		Ambiguous
	};
	struct Found
	{
		std::string path;
		How how;
		std::vector<std::string> candidates; // for an ambiguous step, the entries it matched
	};

	explicit FileIdFinder(std::string folder)
		: m_folder(std::move(folder))
	{}

	// `relative` is a relative file ID that stays in the folder.
	Found find(std::string const& relative)
	{
		std::string const asNamed = m_folder + "/" + relative;
		struct stat status
		{};
		if (::lstat(asNamed.c_str(), &status) == 0)
			return {asNamed, How::AsNamed, {}};
		std::vector<std::string> steps;
		for (std::string const& part : String::split(relative, "/"))
		{
			if (part == "..")
				steps.pop_back(); // the file ID stays in the folder: there is a step to go back
			else if (!part.empty() && part != ".")
				steps.push_back(part);
		}
		std::string at = m_folder;
		for (std::string const& step : steps)
		{
			if (std::string const candidate = at + "/" + step; ::lstat(candidate.c_str(), &status) == 0)
			{
				at = candidate;
				continue;
			}
			std::vector<std::string> matches;
			for (std::string const& name : listing(at))
				if (equalIgnoringCase(name, step))
					matches.push_back(name);
			if (matches.empty())
				return {asNamed, How::Missing, {}};
			if (matches.size() > 1)
				return {asNamed, How::Ambiguous, matches};
			at += "/" + matches.front();
		}
		return {at, How::OtherCase, {}};
	}

private:
	std::vector<std::string> const& listing(std::string const& folder)
	{
		auto [it, inserted] = m_listings.try_emplace(folder);
		if (inserted)
			if (DIR* dir = ::opendir(folder.c_str()))
			{
				while (dirent const* entry = ::readdir(dir))
					if (std::string name = entry->d_name; name != "." && name != "..")
						it->second.push_back(std::move(name));
				::closedir(dir);
			}
		return it->second;
	}

	std::string m_folder;
	std::map<std::string, std::vector<std::string>> m_listings;
};

} // namespace

struct DicomIoAlgorithm::Impl
{
	// Records may arrive from the cache's worker threads while compute runs.
	mutable std::mutex errorsMutex;
	std::unordered_map<Dicom::Error, int, Dicom::ErrorMessageHash, Dicom::SameErrorKind> errors;
	Properties tags{"Tags"};
};

DicomIoAlgorithm::DicomIoAlgorithm(DataList const& data, std::vector<SharedImageSet*> const& referencedImages,
	IoMode mode, bool exportToFolder, std::unique_ptr<Dicom::IOD_Registry> registry)
	: IoAlgorithm(mode, 4)
	, m_impl(std::make_unique<Impl>())
	, m_referencedImages(referencedImages)
	, m_exportToFolder(exportToFolder)
	, m_cache(std::make_shared<Dicom::DatasetCache>(2048))
{
	for (Data* d : data.data())
		m_input.add(d);
	m_registry = registry ? std::shared_ptr<Dicom::IOD_Registry>(std::move(registry))
						  : std::shared_ptr<Dicom::IOD_Registry>(Dicom::IOD_Registry::createDefault());

	m_ignoreTransform = Settings().ignoreDataTransformations;
	{
		DicomPluginSettings settings;
		m_cache->setMaxCost(settings.p_cacheSize);
		Dicom::Utils::setDcmLogLevel(settings.p_dcmtkLogLevel);
	}

	m_recorder.registerErrorHandler([this](Dicom::Error const& error) {
		collectError(error);
		std::function<void(Dicom::Error const&)> external;
		{
			std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
			external = m_externalHandler;
		}
		if (external)
			external(error);
	});
	m_forwardingHandle = m_cache->forwardErrors(&m_recorder);

	for (auto& handler : m_registry->createDatasetHandlers())
	{
		if (!handler)
			continue;
		std::string const name = handler->displayName();
		if (m_handlers.count(name))
			continue;
		m_handlerOrder.push_back(name);
		m_handlers.emplace(name, std::move(handler));
	}

	if (DicomPlugin* plugin = DicomPlugin::loaded())
	{
		if (auto provider = plugin->defaultAuthorizationProvider())
		{
			if (Log::isAccepted(Log::Level::Trace, ""))
				Log::log(Log::Level::Trace, "", "Using global AuthorizationProvider from plugin");
			m_cache->setAuthorizationProvider(std::move(provider));
		}
	}
}

namespace {
DataList imageList(std::vector<SharedImageSet*> const& images)
{
	DataList list;
	for (SharedImageSet* set : images)
		list.add(set);
	return list;
}
} // namespace

DicomIoAlgorithm::DicomIoAlgorithm(std::vector<SharedImageSet*> const& images,
	std::vector<SharedImageSet*> const& referencedImages, IoMode mode, bool exportToFolder)
	: DicomIoAlgorithm(imageList(images), referencedImages, mode, exportToFolder, nullptr)
{}

DicomIoAlgorithm::DicomIoAlgorithm(
	SharedImageSet* image, std::vector<SharedImageSet*> const& referencedImages, IoMode mode, bool exportToFolder)
	: DicomIoAlgorithm(imageList({image}), referencedImages, mode, exportToFolder, nullptr)
{}

DicomIoAlgorithm::DicomIoAlgorithm(SharedImageSet* image, IoMode mode, bool exportToFolder)
	: DicomIoAlgorithm(image, std::vector<SharedImageSet*>(), mode, exportToFolder)
{}

DicomIoAlgorithm::DicomIoAlgorithm(std::vector<PointCloud*> const& pointClouds)
	: DicomIoAlgorithm(
		  DataList(std::vector<Data*>(pointClouds.begin(), pointClouds.end())), {}, IoMode::Write, false, nullptr)
{}

DicomIoAlgorithm::DicomIoAlgorithm()
	: DicomIoAlgorithm(DataList(), {}, IoMode::Read, false, nullptr)
{}

DicomIoAlgorithm::~DicomIoAlgorithm()
{
	if (m_cache && m_forwardingHandle)
		m_cache->unregisterErrorHandler(m_forwardingHandle);
}

SharedImageSet* DicomIoAlgorithm::inputImage() const
{
	auto const images = m_input.getImages();
	return images.empty() ? nullptr : images.front();
}

void DicomIoAlgorithm::setCache(std::shared_ptr<Dicom::DatasetCache> cache)
{
	if (!cache)
		return;
	if (m_cache && m_forwardingHandle)
		m_cache->unregisterErrorHandler(m_forwardingHandle);
	m_cache = std::move(cache);
	m_forwardingHandle = m_cache->forwardErrors(&m_recorder);
}

Properties const& DicomIoAlgorithm::tags() const
{
	return m_impl->tags;
}

OwningDataList DicomIoAlgorithm::takeOutput()
{
	OwningDataList out = std::move(m_output);
	m_output = OwningDataList();
	return out;
}

int DicomIoAlgorithm::status() const
{
	return IoAlgorithm::status();
}

// --- configuration ---------------------------------------------------------------------------------------

namespace {

// The kind of value each key takes, so that a settings page or a host can refuse what the key cannot take.
void declareValueKinds(Properties& p)
{
	using PropertiesDetail::ParamType;
	for (char const* flag : {"reconstructVolume", "ignoreDuplicateFrames", "autoCropSegmentations"})
		p.setParamType(flag, ParamType::Bool);
	p.setParamType("filenameFormat", ParamType::Text);
	p.setParamType("compression", ParamType::Enum);
	std::string keys;
	for (int code = int(Dicom::Compression::LittleEndianImplicit); code <= int(Dicom::Compression::Jpeg2000Lossless);
		 ++code)
		keys += (keys.empty() ? "" : ",") + std::to_string(code);
	p.setParamAttributes("compression",
		Properties::Attributes{{"keys", keys},
			{"values",
				"Implicit Little Endian, Explicit Little Endian, Deflated Explicit Little Endian, Explicit Big Endian, "
				"JPEG, JPEG Lossless, JPEG-LS Lossless, JPEG-LS Near-Lossless, JPEG 2000, JPEG 2000 Lossless"}});
	p.setParamType("compressionQuality", ParamType::Integer);
	p.setParamAttributes("compressionQuality",
		Properties::Attributes{
			{"min", std::to_string(Dicom::minimumQuality)}, {"max", std::to_string(Dicom::maximumQuality)}});
}

} // namespace

void DicomIoAlgorithm::configure(Properties const* p)
{
	if (!p)
		return;
	IoAlgorithm::configure(p);
	p->param("reconstructVolume", m_reconstructVolume);
	p->param("ignoreDuplicateFrames", m_ignoreDuplicateFrames);
	bool autoCrop = m_autoCropSegmentations;
	if (p->param("autoCropSegmentations", autoCrop))
		setAutoCropSegmentations(autoCrop);
	std::string format;
	if (p->param("filenameFormat", format))
		setFilenameFormat(format);
	Compression compression = 0;
	if (p->param("compression", compression))
		setCompression(compression);
	int quality = 0;
	if (p->param("compressionQuality", quality))
		setCompressionQuality(quality);
	if (ioMode() == IoMode::Write)
	{
		std::vector<std::string> files;
		if (p->param("referencedFiles", files))
			setReferencedFiles(files);
	}
	if (Properties const* extensions = p->subProperties("extensions"))
		m_registry->configure(extensions);
	m_impl->tags.clear();
	if (Properties const* tags = p->subProperties("Tags"))
	{
		m_impl->tags.copyFrom(*tags);
		// Said when it is asked for, so that a host can refuse the settings before anything is written.
		for (std::string const& refusal : Dicom::Utils::refusedExtraTags(*tags))
			Log::log(Log::Level::Error, "DICOM", refusal);
	}
	p->param("groupDataSetsBy", m_groupDataSetsBy);
	for (std::string const& name : m_handlerOrder)
		m_handlers.at(name)->configure(p->subProperties(name));
}

void DicomIoAlgorithm::configuration(Properties* p) const
{
	if (!p)
		return;
	IoAlgorithm::configuration(p);
	p->setParam("reconstructVolume", m_reconstructVolume, true);
	p->setParamAttributes("reconstructVolume", "label: 'Reconstruct volume', useroption: r");
	p->setParam("ignoreDuplicateFrames", m_ignoreDuplicateFrames, true);
	p->setParamAttributes("ignoreDuplicateFrames", "label: 'Ignore duplicated frames', useroption: r");
	p->setParam("autoCropSegmentations", m_autoCropSegmentations, true);
	p->setParamAttributes("autoCropSegmentations", "label: 'Auto crop segmentations', useroption: rw");
	p->setParam("filenameFormat", m_filenameFormat, std::string());
	p->setParam("compression", m_compression, Compression(0));
	p->setParam("compressionQuality", m_compressionQuality, 90);
	declareValueKinds(*p);
	if (ioMode() == IoMode::Write)
		p->setParam("referencedFiles", m_referencedFiles);
	Properties* extensions = p->subProperties("extensions", true);
	m_registry->configuration(extensions);
	for (std::string const& name : extensions->paramNames())
		extensions->setParamAttributes(name, "useroption: r");
	for (std::string const& name : m_handlerOrder)
	{
		Properties* block = p->subProperties(name, true);
		m_handlers.at(name)->configuration(block);
		for (std::string const& param : block->paramNames())
		{
			Properties::Attributes attributes = block->paramAttributes(param);
			attributes.emplace_back("useroption", "r");
			block->setParamAttributes(param, attributes);
		}
	}
}

// --- errors ----------------------------------------------------------------------------------------------

void DicomIoAlgorithm::registerErrorHandler(std::function<void(Dicom::Error const&)> handler)
{
	std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
	m_externalHandler = std::move(handler);
}

void DicomIoAlgorithm::collectError(Dicom::Error const& error)
{
	std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
	auto it = m_impl->errors.find(error);
	if (it != m_impl->errors.end())
		++it->second;
	else
		m_impl->errors.emplace(error, 1);
}

std::vector<Dicom::Error> DicomIoAlgorithm::caughtErrors() const
{
	std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
	std::vector<Dicom::Error> out;
	out.reserve(m_impl->errors.size());
	for (auto const& entry : m_impl->errors)
		out.push_back(entry.first);
	return out;
}

void DicomIoAlgorithm::printErrors() const
{
	std::vector<std::pair<Dicom::Error, int>> entries;
	{
		std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
		entries.assign(m_impl->errors.begin(), m_impl->errors.end());
	}
	for (auto const& [error, count] : entries)
	{
		Log::Level level = Log::Level::Info;
		std::string text = error.message;
		std::string word = "messages";
		switch (static_cast<int>(error.type))
		{
			case 0:
				level = Log::Level::Warning;
				text = "(minor) " + text;
				word = "warnings";
				break;
			case 1:
				level = Log::Level::Warning;
				word = "warnings";
				break;
			case 2:
				level = Log::Level::Error;
				word = "errors";
				break;
			default:
				break;
		}
		if (static_cast<int>(level) < static_cast<int>(Log::globalLevel()) || !Log::isAccepted(level, "DICOM"))
			continue;
		if (count > 1)
			text += " (" + std::to_string(count) + " " + word + ")";
		Log::log(level, "DICOM", text, "", -1);
	}
}

// --- data source -----------------------------------------------------------------------------------------

void DicomIoAlgorithm::createDataSourceComponent(SharedImageSet& set, Filesystem::Url const& url)
{
	// Kept in properties and components that are shown and saved: what loads the data again, and nothing else of
	// the location (no user information, no query part that no road reads, whatever its key).
	Filesystem::Url const kept = Dicom::Utils::sourceLocation(url);
	std::string const safeUrl = kept.string();
	set.properties().setParam("filename", safeUrl);
	set.properties().setParam("algorithm", factoryInfo().name);
	DataSourceComponent& component = set.components().getOrCreate<DataSourceComponent>();
	Properties configurationBlock;
	configuration(&configurationBlock);
	configurationBlock.removeParam("location");

	std::string source;
	std::string const& scheme = url.scheme();
	if (scheme == "pacs" || scheme == "http" || scheme == "https")
		source = safeUrl;
	else if (scheme == "file")
	{
		Filesystem::Url copy = kept;
		if (!kept.findSubquery("series"))
		{
			std::string const uid = set.components().getOrCreate<ImageInfoDataComponent>().seriesInstanceUID;
			if (kept.query() == uid)
				copy.setQuery("");
			copy.appendSubquery(Filesystem::Url::Subquery("series", uid));
		}
		source = copy.string();
	}
	else
		return;
	component += DataSourceComponent::DataSourceInfo(source, factoryInfo().id, configurationBlock, 0, {});
}

// --- compute ---------------------------------------------------------------------------------------------

void DicomIoAlgorithm::compute()
{
	m_output.clear();
	m_status = -1;
	{
		std::lock_guard<std::mutex> lock(m_impl->errorsMutex);
		m_impl->errors.clear();
	}
	// Nothing below the host may see an exception from a bad location or dataset: it becomes a record and
	// the status stays -1.
	try
	{
		if (ioMode() != IoMode::Read)
			computeWrite();
		else
			computeRead();
	}
	catch (std::exception const& e)
	{
		m_recorder.registerError(Dicom::Error::UnexpectedFailure, Dicom::Error::Failure,
			std::string("Reading or writing DICOM failed: ") + e.what());
		printErrors();
		m_status = -1;
	}
	catch (...)
	{
		m_recorder.registerError(Dicom::Error::UnexpectedFailure, Dicom::Error::Failure,
			"Reading or writing DICOM failed with an unknown error");
		printErrors();
		m_status = -1;
	}
}

void DicomIoAlgorithm::computeRead()
{
	std::vector<std::string> const entries = String::split(location(), "##");
	m_cancelled = false;
	Progress::Task task;
	if (progress() && entries.size() > 1)
		task = progress()->addTask(static_cast<int>(entries.size()), "");

	for (std::string const& entry : entries)
	{
		task.setDescription(
			"Loading series " + std::to_string(task.currentStep() + 1) + "/" + std::to_string(task.numSteps()) + "...");
		if (task.wasCanceled())
			m_cancelled = true;
		if (!readEntry(entry, entries.size() > 1))
			break;
		task.incrementStep(1);
	}
	// A single entry has no task of its own: a download or scan cancelled through the progress is still a
	// cancelled read, not a read that found nothing.
	if (progress() && progress()->isCanceled())
		m_cancelled = true;
	printErrors();
	m_status = m_cancelled ? 8 : (m_output.empty() ? 1 : 0);
}

void DicomIoAlgorithm::readFolderInstead(
	std::string const& folder, std::vector<std::shared_ptr<DcmDataset>>& datasets, std::vector<std::string>& paths)
{
	std::set<std::string> const present(paths.begin(), paths.end());
	std::vector<std::string> names;
	std::vector<std::shared_ptr<DcmDataset>> const found = m_cache->loadFromFolder(folder, true, &names, progress());
	for (std::size_t k = 0; k < found.size() && k < names.size(); ++k)
		if (found[k] && !found[k]->tagExists(DCM_FileSetID, OFFalse) && !present.count(names[k]))
		{
			paths.resize(datasets.size());
			datasets.push_back(found[k]);
			paths.push_back(names[k]);
		}
}

void DicomIoAlgorithm::expandDicomDirs(
	std::vector<std::shared_ptr<DcmDataset>>& datasets, std::vector<std::string>& paths)
{
	std::set<DcmDataset*> expanded;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		if (!datasets[i] || !datasets[i]->tagExists(DCM_FileSetID, OFFalse) || i >= paths.size() || paths[i].empty())
			continue;
		expanded.insert(datasets[i].get());
		std::string const dicomDirPath = paths[i];
		Filesystem::Path const folder = Filesystem::Path(dicomDirPath).parentPath().makeAbsolute();
		// The directory is read again here, from its file as it is now, through the reader that bounds its nesting.
		// Its records are linked here, not by the toolkit's directory model, which follows their offsets one
		// recursion per level: a chain of records some hundred thousand levels long would end on the stack.
		Dicom::ArrivingFileFormat dir;
		Dicom::FileIdentity identity;
		if (OFCondition const read = Dicom::readFileLeavingValues(dir, dicomDirPath, 4096, identity); read.bad())
		{
			m_recorder.registerError(Dicom::Error::FileNotLoadable, Dicom::Error::Failure,
				"Could not read DICOMDIR " + dicomDirPath + " (" + read.text() + ")");
			continue;
		}
		DcmSequenceOfItems* records = nullptr;
		if (dir.getDataset())
			dir.getDataset()->findAndGetSequence(DCM_DirectoryRecordSequence, records);
		DirectoryWalk const walk = records ? walkDirectory(*dir.getDataset(), *records) : DirectoryWalk{};
		if (walk.held == 0)
		{
			// A directory without image records (none at all: a file set written before anything was added to it,
			// or a writer that lists only what it made itself) says nothing of the files beside it; they are what
			// the location holds.
			m_recorder.registerError(Dicom::Error::DataNotCreated, Dicom::Error::Warning,
				fmt::format("The DICOMDIR {} lists no image: none of its {} record(s) is an IMAGE or RT STRUCTURE SET "
							"record in use; the files below its folder are read as a folder's instead",
					dicomDirPath, records ? records->card() : 0));
			readFolderInstead(folder.string(), datasets, paths);
			continue;
		}
		if (walk.listed.empty() && walk.held > walk.underPrivate.size())
		{
			// The directory cannot say where its files are; what it would name lies below its folder.
			m_recorder.registerError(Dicom::Error::NonStandardData, Dicom::Error::Warning,
				fmt::format("The hierarchy of the DICOMDIR {} reaches none of its {} image record(s) ({}); the files "
							"below its folder are read as a folder's instead",
					dicomDirPath, walk.held, unreachedWhy(walk, dir)));
			readFolderInstead(folder.string(), datasets, paths);
			continue;
		}
		if (std::size_t const unreached = walk.held - walk.listed.size() - walk.underPrivate.size(); unreached > 0)
			m_recorder.registerError(Dicom::Error::NonStandardData, Dicom::Error::MinorWarning,
				fmt::format("{} of the {} image record(s) of the DICOMDIR {} are not under a SERIES record that its "
							"hierarchy reaches from the root, and are not read",
					unreached, walk.held, dicomDirPath));
		FileIdFinder finder(folder.string());
		if (!walk.underPrivate.empty())
		{
			// The directory gives none of their files; a file the location names itself (one beside the directory
			// in the folder that is read) is read as the folder's all the same, and the record says so.
			std::set<std::string> const read(paths.begin(), paths.end());
			std::size_t readAnyway = 0;
			for (DcmItem* record : walk.underPrivate)
			{
				OFString fileId;
				if (Dicom::Utils::findAndGetValuesText(*record, DCM_ReferencedFileID, fileId, OFFalse).bad())
					continue;
				if (auto const relative = relativeFileId(fileId.c_str()))
					if (FileIdFinder::Found const found = finder.find(*relative);
						found.how != FileIdFinder::How::Ambiguous && !found.path.empty() && read.count(found.path))
						++readAnyway;
			}
			std::string text = fmt::format("{} image record(s) of the DICOMDIR {} are below a PRIVATE record: the "
											"DICOMDIR gives none of their files",
				walk.underPrivate.size(), dicomDirPath);
			if (readAnyway > 0)
				text += fmt::format("; {} of those files lie in the folder that is read, and are read as its own",
					readAnyway);
			m_recorder.registerError(Dicom::Error::NonStandardData,
				walk.listed.empty() && readAnyway < walk.underPrivate.size() ? Dicom::Error::Warning
																			  : Dicom::Error::MinorWarning,
				text);
		}
		std::size_t otherCase = 0;
		std::string example;
		for (DcmItem* record : walk.listed)
		{
			OFString fileId;
			if (Dicom::Utils::findAndGetValuesText(*record, DCM_ReferencedFileID, fileId, OFFalse).bad())
				continue;
			auto const relative = relativeFileId(fileId.c_str());
			if (!relative)
			{
				m_recorder.registerError(Dicom::Error::BadLocation, Dicom::Error::Failure,
					"Refusing DICOMDIR file ID that leaves the DICOMDIR's folder: " + std::string(fileId.c_str()),
					Dicom::TagProxy(DCM_ReferencedFileID));
				continue;
			}
			FileIdFinder::Found const found = finder.find(*relative);
			if (found.how == FileIdFinder::How::Ambiguous)
			{
				m_recorder.registerError(Dicom::Error::FileNotLoadable, Dicom::Error::Failure,
					fmt::format("The DICOMDIR file ID {} of {} names no file, and several names differ from it only "
								"in case ({}): none of them is read",
						fileId.c_str(), dicomDirPath, fmt::join(found.candidates, ", ")),
					Dicom::TagProxy(DCM_ReferencedFileID));
				continue;
			}
			if (found.how == FileIdFinder::How::OtherCase && otherCase++ == 0)
				example = fmt::format("{} as {}", fileId.c_str(), found.path);
			std::shared_ptr<DcmDataset> d = m_cache->loadFromFile(found.path, progress(), false);
			if (d && !d->tagExists(DCM_FileSetID, OFFalse))
			{
				datasets.push_back(d);
				paths.resize(datasets.size() - 1);
				paths.push_back(found.path);
			}
		}
		if (otherCase > 0)
			m_recorder.registerError(Dicom::Error::NonStandardData, Dicom::Error::Warning,
				fmt::format("{} file ID(s) of the DICOMDIR {} name no file, but a file whose name differs only in case; "
							"those files were read (for example {})",
					otherCase, dicomDirPath, example));
	}
	// A directory that was read gave its files; only one that could not be read goes on (and is ignored).
	for (std::size_t i = datasets.size(); i-- > 0;)
		if (!datasets[i] || expanded.count(datasets[i].get()))
		{
			datasets.erase(datasets.begin() + static_cast<std::ptrdiff_t>(i));
			if (i < paths.size())
				paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
		}
}

bool DicomIoAlgorithm::readEntry(std::string const& entry, bool severalEntries)
{
	Filesystem::Url const url = Dicom::Utils::parseUserInput(entry);
	std::vector<std::string> paths;
	// The location's datasets, a DICOMDIR's files included, are one load: what they hold from their reads on is paid
	// by the bytes they arrived in, together.
	Dicom::HeldTogether::LoadScope const load(Dicom::HeldTogether::forLoad());
	// Headers only: large values (the pixels) stay in the files until they are converted, so that the cache
	// never holds a second copy of what the images hold.
	std::vector<std::shared_ptr<DcmDataset>> datasets = m_cache->load(url, &paths, progress(), false);
	// Keep paths parallel to the datasets (DICOMweb gives none): every split below carries its path along.
	paths.resize(datasets.size());
	for (std::size_t i = datasets.size(); i-- > 0;)
		if (!datasets[i])
		{
			datasets.erase(datasets.begin() + static_cast<std::ptrdiff_t>(i));
			paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
		}

	expandDicomDirs(datasets, paths);
	if (datasets.empty() && url.scheme() == "file" && !(progress() && progress()->isCanceled()))
	{
		// A folder without DICOM data would otherwise end the run without a word.
		std::string const folder = m_cache->normalize(url).toLocalFile();
		if (Filesystem::Path(folder).isDirectory())
			m_recorder.registerError(
				Dicom::Error::DataNotCreated, Dicom::Error::Failure, "No DICOM data found in folder " + folder);
	}

	// What the location names, by the UIDs the data arrived with: pseudonymisation has replaced them since.
	m_cache->selectNamed(url, datasets, paths);

	// One instance, one content, before the datasets part for their readers: a segmentation or an enhanced object
	// that came twice is judged as a series of single frames is, and copies on what arrived, whatever the
	// pseudonymisation made of them.
	if (m_ignoreDuplicateFrames)
	{
		std::vector<DcmDataset*> each;
		for (auto const& dataset : datasets)
			each.push_back(dataset.get());
		Repeats const repeats = sortOutRepeats(
			each, [this](DcmDataset& first, DcmDataset& later) { return m_cache->arrivedAlike(first, later); });
		recordRepeats(repeats, m_recorder);
		for (std::size_t i = datasets.size(); i-- > 0;)
			if (repeats.drop[i])
			{
				datasets.erase(datasets.begin() + static_cast<std::ptrdiff_t>(i));
				paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
			}
	}

	// Split off what other readers take; each split keeps the paths of what stays.
	std::vector<std::shared_ptr<DcmDataset>> segmentations;
	std::vector<std::shared_ptr<DcmDataset>> videos;
	{
		std::vector<std::shared_ptr<DcmDataset>> rest;
		std::vector<std::string> restPaths;
		for (std::size_t i = 0; i < datasets.size(); ++i)
		{
			if (std::string const sopClass = stringOf(*datasets[i], DCM_SOPClassUID);
				sopClass == kSegmentationStorage || sopClass == Dicom::labelMapSegmentationStorageUid)
				segmentations.push_back(datasets[i]);
			else if (datasets[i]->getCurrentXfer() == EXS_MPEG4HighProfileLevel4_1)
				videos.push_back(datasets[i]);
			else
			{
				rest.push_back(datasets[i]);
				restPaths.push_back(paths[i]);
			}
		}
		datasets = std::move(rest);
		paths = std::move(restPaths);
	}
	std::vector<std::pair<std::string, Dicom::DatasetHandler::DatasetList>> selected;
	for (std::string const& name : m_handlerOrder)
	{
		auto [taken, rest] = m_handlers.at(name)->selectDatasets(datasets);
		if (!taken.empty())
		{
			std::vector<std::string> restPaths;
			std::size_t r = 0;
			for (std::size_t i = 0; i < datasets.size() && r < rest.size(); ++i)
				if (datasets[i] == rest[r])
				{
					restPaths.push_back(paths[i]);
					++r;
				}
			paths = std::move(restPaths);
			paths.resize(rest.size());
		}
		selected.emplace_back(name, std::move(taken));
		datasets = std::move(rest);
	}

#ifdef VEXALUMA_HAS_DICOM_LOADER
	DicomLoader loader(datasets, progress(), paths, m_registry);
	loader.setReconstructVolumes(m_reconstructVolume);
	loader.setIgnoreDuplicateFrames(m_ignoreDuplicateFrames);
	// Nothing caches what a DICOMweb server sent: this load holds those datasets alone.
	loader.setReleaseCopiedPixelData(url.scheme() == "http" || url.scheme() == "https");
	void* loaderForwarding = loader.forwardErrors(&m_recorder);
	if (m_cancelled && severalEntries)
	{
		loader.unregisterErrorHandler(loaderForwarding);
		return false;
	}
	if (!datasets.empty())
	{
		for (auto& [set, extra] : loader.loadImagesWithAdditionalData())
		{
			if (m_cancelled)
				break;
			if (!set || set->size() == 0)
				continue;
			if (m_ignoreTransform && set->size() == 1)
				set->setMatrix(Eigen::Matrix4d::Identity());
			createDataSourceComponent(*set, url);
			if (!extra.empty())
				m_output.add(std::make_unique<DataGroup>(std::move(set), std::move(extra), ""));
			else
				m_output.add(std::move(set));
		}
	}
	loader.unregisterErrorHandler(loaderForwarding);
#else
	if (m_cancelled && severalEntries)
		return false;
	if (!datasets.empty())
		m_recorder.registerError(Dicom::Error::UnsupportedSopClass, Dicom::Error::Failure,
			"Image datasets cannot be loaded: this build has no DICOM loader");
#endif

	// One importer for every segmentation of the location: they are one load.
	Dicom::DicomSegIoAlgorithm importer;
	for (auto const& dataset : segmentations)
	{
		try
		{
			if (std::unique_ptr<SharedImageSet> set = importer.loadFromDataset(*dataset, progress(), &m_recorder))
			{
				createDataSourceComponent(*set, url);
				m_output.add(std::move(set));
			}
		}
		catch (std::exception const& e)
		{
			m_recorder.registerError(Dicom::Error::InvalidValue, Dicom::Error::Failure,
				std::string("Segmentation could not be read: ") + e.what());
		}
	}

	for (auto const& [name, list] : selected)
	{
		Dicom::DatasetHandler const& handler = *m_handlers.at(name);
		for (auto const& dataset : list)
		{
			OwningDataList data = handler.loadFromDataset(*dataset, &m_recorder, progress());
			for (SharedImageSet* set : data.dataListView().getImages())
				createDataSourceComponent(*set, url);
			m_output.add(std::move(data));
		}
	}

	for (auto const& video : videos)
		if (std::unique_ptr<Data> stream = DicomVideoIOAlgorithm::loadVideoStream(video))
			m_output.add(std::move(stream));
	return true;
}

// --- variants --------------------------------------------------------------------------------------------

namespace {

// The file variant writes one image set, or several when all are label maps (one segmentation); the folder
// variant also writes several image sets, each into files of its own.
bool writableImages(std::vector<SharedImageSet*> const& images, bool folder)
{
	if (images.size() == 1)
		return true;
	auto const isLabel = [](SharedImageSet* s) { return s->modality() == Data::Modality::Label; };
	if (images.size() < 2)
		return false;
	return std::all_of(images.begin(), images.end(), isLabel) ||
		(folder && std::none_of(images.begin(), images.end(), isLabel));
}

// Creates the variant for an empty input (read) or for the image sets it writes; false when neither applies.
template <class Variant>
bool createForImages(DataList const& data, Algorithm** algorithm, std::vector<SharedImageSet*> const& images)
{
	if (data.empty())
	{
		if (algorithm)
			*algorithm = new Variant(static_cast<SharedImageSet*>(nullptr), IoAlgorithm::Read);
		return true;
	}
	if (!writableImages(images, std::is_same_v<Variant, DicomIOAlgorithmFolder>))
		return false;
	if (algorithm)
		*algorithm = new Variant(images, IoAlgorithm::Write);
	return true;
}

} // namespace

DicomIOAlgorithmFile::DicomIOAlgorithmFile(SharedImageSet* image, IoMode mode)
	: DicomIoAlgorithm(image, mode, false)
{}
DicomIOAlgorithmFile::DicomIOAlgorithmFile(std::vector<SharedImageSet*> const& images, IoMode mode)
	: DicomIoAlgorithm(images, {}, mode, false)
{}
DicomIOAlgorithmFile::DicomIOAlgorithmFile(std::vector<PointCloud*> const& pointClouds)
	: DicomIoAlgorithm(pointClouds)
{}
DicomIOAlgorithmFile::~DicomIOAlgorithmFile() = default;

int DicomIOAlgorithmFile::supportedLocations() const
{
	return FileLocation;
}

bool DicomIOAlgorithmFile::createCompatible(DataList const& data, Algorithm** algorithm)
{
	std::vector<SharedImageSet*> const images = data.getImages();
	if (data.empty() || !images.empty())
		return createForImages<DicomIOAlgorithmFile>(data, algorithm, images);
	std::vector<PointCloud*> structures;
	for (PointCloud* cloud : data.getPointClouds())
		if (cloud->components().get<Dicom::RTStructureDataComponent>())
			structures.push_back(cloud);
	if (structures.empty())
		return false;
	if (algorithm)
		*algorithm = new DicomIOAlgorithmFile(structures);
	return true;
}

DicomIOAlgorithmFolder::DicomIOAlgorithmFolder(SharedImageSet* image, IoMode mode)
	: DicomIoAlgorithm(image, mode, true)
{}
DicomIOAlgorithmFolder::DicomIOAlgorithmFolder(std::vector<SharedImageSet*> const& images, IoMode mode)
	: DicomIoAlgorithm(images, {}, mode, true)
{}
DicomIOAlgorithmFolder::~DicomIOAlgorithmFolder() = default;

void DicomIOAlgorithmFolder::configure(Properties const* properties)
{
	DicomIoAlgorithm::configure(properties);
}

void DicomIOAlgorithmFolder::configuration(Properties* properties) const
{
	DicomIoAlgorithm::configuration(properties);
}

int DicomIOAlgorithmFolder::supportedLocations() const
{
	return FolderLocation;
}

bool DicomIOAlgorithmFolder::createCompatible(DataList const& data, Algorithm** algorithm)
{
	return createForImages<DicomIOAlgorithmFolder>(data, algorithm, data.getImages());
}

DicomIOAlgorithmBrowser::DicomIOAlgorithmBrowser()
	: DicomIoAlgorithm()
{}
DicomIOAlgorithmBrowser::~DicomIOAlgorithmBrowser() = default;

void DicomIOAlgorithmBrowser::configure(Properties const* properties)
{
	DicomIoAlgorithm::configure(properties);
}

void DicomIOAlgorithmBrowser::configuration(Properties* properties) const
{
	DicomIoAlgorithm::configuration(properties);
}

int DicomIOAlgorithmBrowser::supportedLocations() const
{
	return BrowserLocation;
}

bool DicomIOAlgorithmBrowser::createCompatible(DataList const& data, Algorithm** algorithm)
{
	if (!data.empty())
		return false;
	if (algorithm)
		*algorithm = new DicomIOAlgorithmBrowser();
	return true;
}

} // namespace Vexaluma
