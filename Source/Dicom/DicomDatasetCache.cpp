#include "Dicom/DicomDatasetCache.h"
#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomArrivedDataset.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/DicomContentDigest.h"
#include "Dicom/DicomFileReading.h"
#include "Dicom/DicomHeldSequence.h"
#include "Dicom/DicomNestingDepth.h"
#include "Dicom/DicomPacsCommunication.h"
#include "Dicom/DicomPluginSettings.h"
#include "Dicom/DicomSequence.h"
#include "Dicom/DicomShownUrl.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Core/Timer.h>
#include <VexalumaFramework/Filesystem/Directory.h>
#include <VexalumaFramework/Filesystem/File.h>
#include <VexalumaFramework/Filesystem/Path.h>
#include <VexalumaFramework/Network/AuthorizationProvider.h>
#include <VexalumaFramework/Network/HttpError.h>
#include <VexalumaFramework/Progress/Progress.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrss.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <sstream>
#include <thread>
#include <utility>

namespace Vexaluma::Dicom {

namespace {

constexpr char const* channel = "DICOM";
constexpr Uint32 readLimit = 4096;
// The bytes read from the start of a file to tell a deflated one from the others.
constexpr std::size_t headBytes = 64 << 10;

bool isCp246Failure(OFCondition const& condition)
{
	return condition.bad() && condition.code() == OFCondition(EC_ElemLengthLargerThanItem).code();
}

Error cp246Warning(std::string const& path)
{
	return Error(Error::NonStandardData, Error::MinorWarning,
		fmt::format(
			"{} was loaded without CP 246 support. This might affect the values of certain private tags.", path));
}

// Some converters write every attribute as UN. With this switch the toolkit reads a UN attribute whose tag
// it knows with the dictionary's VR, so rescale, spacing and positions of such files are not lost.
void enableUnknownVrConversion()
{
	if (!dcmEnableUnknownVRConversion.get())
		dcmEnableUnknownVRConversion.set(OFTrue);
}

// Whether a value of the dataset (at any depth, encapsulated fragments too) is still in the file it was parsed
// from: such a value claims more than the no bytes at hand.
bool holdsValuesInFile(DcmDataset& dataset)
{
	return Utils::checkUnreadValueLengths(dataset, 0).bad();
}

// The dataset's encoded length; a sequence whose items are held counts the bytes it holds, as it stays.
ByteSize costOf(DcmDataset& dataset)
{
	std::uint64_t bytes = 0;
	for (DcmElement* element : elementsOf(dataset))
		if (auto const* held = dynamic_cast<HeldSequence const*>(element); held && held->held())
			bytes += held->heldBytes() + 12;
		else
			bytes += element->calcElementLength(dataset.getCurrentXfer(), EET_UndefinedLength);
	return ByteSize::fromBytes(bytes);
}

std::optional<long> parseInteger(std::string const& text)
{
	long value = 0;
	char const* begin = text.data();
	char const* end = begin + text.size();
	auto const [ptr, ec] = std::from_chars(begin, end, value);
	if (ec != std::errc() || ptr != end || text.empty())
		return std::nullopt;
	return value;
}

} // namespace

// ---- entries -----------------------------------------------------------------------------------------------

DatasetCache::DatasetCache(int maxCostMB)
	: m_maxCost(ByteSize::fromMB(std::max(0, maxCostMB)))
{
	std::random_device random;
	for (unsigned char& byte : m_key)
		byte = static_cast<unsigned char>(random());
	DcmDataset nothing;
	m_nothingTaken = contentDigest(nothing, m_key.data()).value_or(m_nothingTaken);
}

DatasetCache::~DatasetCache() = default;

Filesystem::Url DatasetCache::normalize(Filesystem::Url const& url) const
{
	Filesystem::Url key = url;
	key.setPassword(std::string());
	if (key.scheme() != "pacs")
		key.setQuery(std::string());
	return key;
}

std::string DatasetCache::displayText(Filesystem::Url const& url)
{
	return Utils::shownLocation(url);
}

bool DatasetCache::contains(Filesystem::Url const& url) const
{
	std::string const key = normalize(url).string();
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return m_index.count(key) != 0;
}

std::shared_ptr<DcmDataset> DatasetCache::loadFromCache(Filesystem::Url const& url)
{
	std::optional<FileIdentity> source;
	return loadFromCache(url, source);
}

std::shared_ptr<DcmDataset> DatasetCache::loadFromCache(Filesystem::Url const& url, std::optional<FileIdentity>& source)
{
	Filesystem::Url const key = normalize(url);
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	auto const found = m_index.find(key.string());
	if (found == m_index.end())
		return nullptr;
	if (Entry const& entry = *found->second; entry.source)
	{
		// Values left in the file may be read only from the version of the file they were parsed from; a
		// newer version is parsed again. A dataset that holds everything itself outlives its file.
		std::optional<FileIdentity> const now = FileIdentity::of(key.toLocalFile());
		if (now ? *now != *entry.source : holdsValuesInFile(*entry.dataset))
		{
			VEXALUMA_LOG(Log::Level::Debug, channel, "'{}' changed since it was read: dropping the cached dataset",
				displayText(url));
			eraseLocked(found->second);
			return nullptr;
		}
	}
	m_entries.splice(m_entries.begin(), m_entries, found->second);
	VEXALUMA_LOG(Log::Level::Trace, channel, "Retrieving '{}' from cache", displayText(url));
	source = found->second->source;
	return found->second->dataset;
}

void DatasetCache::addDataset(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url)
{
	if (!dataset || maxCost() == 0)
		return;
	admit(dataset, url, syncProfile(), std::nullopt);
}

AnonymizationProfile DatasetCache::syncProfile()
{
	AnonymizationProfile const profile = DicomPluginSettings().p_anonymisePatients.value();
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	if (m_profile && *m_profile != profile && !m_entries.empty())
	{
		// Entries pseudonymised under the old profile (or not at all) must not be served under the new one.
		VEXALUMA_LOG(Log::Level::Debug, channel, "Pseudonymisation profile changed: dropping {} cached datasets",
			m_entries.size());
		clearLocked();
	}
	m_profile = profile;
	return profile;
}

void DatasetCache::admit(std::shared_ptr<DcmDataset> const& dataset, Filesystem::Url const& url,
	std::optional<AnonymizationProfile> profile, std::optional<ByteSize> cost, std::optional<FileIdentity> source)
{
	if (!dataset)
		return;
	std::string const key = normalize(url).string();
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	auto const found = m_index.find(key);
	if (found != m_index.end() && found->second->dataset == dataset)
	{
		m_entries.splice(m_entries.begin(), m_entries, found->second);
		return;
	}
	// The cost is the size as read, before pseudonymisation changes it.
	if (!cost)
		cost = costOf(*dataset);
	if (profile)
		pseudonymise(dataset, *profile);
	if (m_maxCost.numBytes() == 0)
		return;
	if (found != m_index.end())
	{
		VEXALUMA_LOG(
			Log::Level::Warning, channel, "Dataset already cached: {} (overriding existing)", displayText(url));
		eraseLocked(found->second);
	}
	insertLocked(dataset, key, *cost, source);
	VEXALUMA_LOG(Log::Level::Trace, channel, "Adding '{}' to cache", key);
}

namespace {

std::string uidOf(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	return dataset.findAndGetOFString(tag, value).good() ? std::string(value.c_str()) : std::string();
}

Utils::UrlQueries uidsOf(DcmDataset& dataset)
{
	return Utils::UrlQueries{uidOf(dataset, DCM_StudyInstanceUID), uidOf(dataset, DCM_SeriesInstanceUID),
		uidOf(dataset, DCM_SOPInstanceUID)};
}

} // namespace

void DatasetCache::digestTaken(Arrival& arrival, DcmDataset& taken, bool valuesInFile)
{
	// Attribute by attribute, so that it does not matter which were digested first: one copy may hold in
	// memory what another left in its file. From the front: the toolkit finds element k by walking k steps from the
	// first, and inserts after the last element of a smaller tag, so this order costs a step per attribute.
	while (taken.card() > 0)
	{
		DcmElement* element = taken.remove(0UL);
		if (!element)
			break;
		if (!valuesInFile && element->ident() != EVR_SQ && !element->valueLoaded())
		{
			if (!arrival.inFile)
				arrival.inFile = std::make_shared<DcmDataset>();
			if (arrival.inFile->insert(element).bad())
			{
				delete element;
				arrival.whole = false;
			}
			continue;
		}
		DcmTagKey const key = element->getTag().getXTag();
		DcmDataset one;
		if (one.insert(element).bad())
		{
			delete element;
			arrival.whole = false;
			continue;
		}
		auto const digest = contentDigest(one, m_key.data(), arrival.arrivedIn);
		if (!digest)
			arrival.whole = false;
		else if (*digest != m_nothingTaken) // what describes an encoding counts as absent
			arrival.taken[(Uint32(key.getGroup()) << 16) | key.getElement()] = *digest;
	}
}

void DatasetCache::pseudonymise(std::shared_ptr<DcmDataset> const& dataset, AnonymizationProfile profile)
{
	if (profile == AnonymizationProfile::None || !noteArrival(dataset))
	{
		Utils::anonymize(*dataset, profile, false);
		return;
	}
	// What the profile changes is kept as it arrived: two copies of one instance are judged on what they were,
	// not on what pseudonymisation made of them. What is in memory is digested now and goes (a sequence the
	// profile changed is not held twice); values left in the file stay there until a second copy needs them.
	DcmDataset originals;
	bool const whole = Utils::anonymize(*dataset, profile, false, originals);
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	auto const known = m_arrivals.find(dataset.get());
	if (known == m_arrivals.end())
		return;
	Arrival& arrival = known->second;
	arrival.pseudonymised = true;
	arrival.whole = whole;
	arrival.arrivedIn = dataset->getOriginalXfer();
	digestTaken(arrival, originals, false);
}

bool DatasetCache::arrivedAlike(DcmDataset& first, DcmDataset& later)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	auto const arrivalOf = [this](DcmDataset& dataset) -> Arrival* {
		auto const known = m_arrivals.find(&dataset);
		return known != m_arrivals.end() && known->second.dataset.lock().get() == &dataset &&
				known->second.pseudonymised
			? &known->second
			: nullptr;
	};
	Arrival* const a = arrivalOf(first);
	Arrival* const b = arrivalOf(later);
	if (!a || !b)
		return !a && !b;
	for (Arrival* arrival : {a, b})
		if (std::shared_ptr<DcmDataset> const inFile = std::move(arrival->inFile))
			digestTaken(*arrival, *inFile, true);
	return a->whole && b->whole && a->taken == b->taken;
}

bool DatasetCache::noteArrival(std::shared_ptr<DcmDataset> const& dataset)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	if (auto const known = m_arrivals.find(dataset.get());
		known != m_arrivals.end() && known->second.dataset.lock() == dataset)
		return false; // treated before: what it carries now may be pseudonyms
	if (m_arrivals.size() >= m_arrivalsSweepAt)
	{
		for (auto it = m_arrivals.begin(); it != m_arrivals.end();)
			it = it->second.dataset.expired() ? m_arrivals.erase(it) : std::next(it);
		m_arrivalsSweepAt = std::max<std::size_t>(1024, 2 * m_arrivals.size());
	}
	m_arrivals[dataset.get()] = Arrival{dataset, uidsOf(*dataset)};
	return true;
}

Utils::UrlQueries DatasetCache::arrivedUids(DcmDataset& dataset) const
{
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		if (auto const known = m_arrivals.find(&dataset);
			known != m_arrivals.end() && known->second.dataset.lock().get() == &dataset)
			return known->second.uids;
	}
	return uidsOf(dataset);
}

void DatasetCache::insertLocked(std::shared_ptr<DcmDataset> const& dataset, std::string const& key, ByteSize cost,
	std::optional<FileIdentity> source)
{
	m_entries.push_front(Entry{key, dataset, cost, source});
	m_index[key] = m_entries.begin();
	m_totalCost += cost;
	trimLocked();
}

void DatasetCache::eraseLocked(std::list<Entry>::iterator it)
{
	m_totalCost -= it->cost;
	m_index.erase(it->key);
	m_entries.erase(it);
}

void DatasetCache::trimLocked()
{
	while (m_totalCost > m_maxCost && !m_entries.empty())
		eraseLocked(std::prev(m_entries.end()));
}

void DatasetCache::remove(Filesystem::Url const& url)
{
	Filesystem::Url const key = normalize(url);
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	auto const found = m_index.find(key.string());
	if (found != m_index.end())
		eraseLocked(found->second);
	VEXALUMA_LOG(Log::Level::Trace, channel, "Removing '{}' from cache", displayText(key));
}

void DatasetCache::clear()
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	clearLocked();
}

void DatasetCache::clearLocked()
{
	m_index.clear();
	m_entries.clear();
	m_totalCost = ByteSize();
}

double DatasetCache::totalCost() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return double(m_totalCost.numKB()) / 1024.0;
}

std::uint64_t DatasetCache::size() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return m_entries.size();
}

int DatasetCache::maxCost() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return int(m_maxCost.numMB());
}

void DatasetCache::setMaxCost(int maxCostMB)
{
	if (maxCostMB < 0)
		return;
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	m_maxCost = ByteSize::fromMB(maxCostMB);
	trimLocked();
}

// ---- records and settings ----------------------------------------------------------------------------------

void DatasetCache::registerError(Error const& error) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	ErrorRecorder::registerError(error);
}

void* DatasetCache::registerErrorHandler(Handler handler)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return ErrorRecorder::registerErrorHandler(std::move(handler));
}

void DatasetCache::unregisterErrorHandler(void* handle)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	ErrorRecorder::unregisterErrorHandler(handle);
}

void DatasetCache::setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider)
{
	m_authorizationProvider = std::move(provider);
}

std::shared_ptr<Network::AuthorizationProvider> DatasetCache::authorizationProvider() const
{
	return m_authorizationProvider;
}

void DatasetCache::setParseThreads(int numThreads)
{
	m_parseThreads = std::max(0, numThreads);
}

int DatasetCache::parseThreads() const
{
	if (m_parseThreads > 0)
		return m_parseThreads;
	return std::max(1, int(std::thread::hardware_concurrency() / 2));
}

void DatasetCache::setMaxBytesInFlight(std::uint64_t bytes)
{
	m_maxBytesInFlight = bytes;
}

// ---- loading -----------------------------------------------------------------------------------------------

namespace {

/// The roads a location can take, for the query parts each of them reads.
enum class Road
{
	File,
	Folder,
	Pacs,
	Web
};

/// A record for each part of the location's query that the road does not read: the selectors ("study" and
/// "series", or a first part without a key, which names a series), and for a folder its options. The load goes on
/// without them; the record says how the road names what the part seems to ask for. A part is named by its key,
/// never by its value. Credentials (ShownUrl::isSecretKey) are the authorization's, not the selection's: they are never
/// named.
std::vector<Error> unreadQueryParts(Filesystem::Url const& url, Road road, std::string const& urlText)
{
	std::vector<Filesystem::Url::Subquery> const parts = url.subqueries();
	std::set<std::string> read;
	if (road == Road::Folder)
		read = {"recursive", "ignoreNonDicom"};
	bool const keylessSeries = !parts.empty() && !parts.front().hasKey();
	if (!keylessSeries)
		read.insert({"study", "series"});
	std::string const how = road == Road::Web
		? "a DICOMweb location names a study, a series or an instance by its path (/studies/UID/series/UID/"
		  "instances/UID), and may narrow it with 'study=UID', 'series=UID' and an instance's UID as its fragment "
		  "('#UID')"
		: std::string("a location names a study by 'study=UID', a series by 'series=UID' (or by a first query part "
					  "without a key) and an instance by its fragment ('#UID')") +
			(road == Road::Folder ? "; a folder also reads 'recursive' and 'ignoreNonDicom'" : "");
	std::vector<Error> records;
	std::set<std::string> seen;
	for (std::size_t i = 0; i < parts.size(); ++i)
	{
		Filesystem::Url::Subquery const& part = parts[i];
		std::string what;
		if (!part.hasKey())
		{
			if (i == 0)
				continue;
			what = fmt::format("Query part {} (without a key)", i + 1);
		}
		else if (ShownUrl::isSecretKey(part.key()))
			continue;
		else if (!read.count(part.key()))
			what = ShownUrl::isPlainKey(part.key()) ? fmt::format("The key '{}'", part.key())
													: fmt::format("Query part {} (its key is not a plain name)", i + 1);
		else if (!seen.insert(part.key()).second)
			what = fmt::format("A second '{}'", part.key());
		else
			continue;
		records.emplace_back(Error::BadLocation, Error::Warning,
			fmt::format("{} is not read: {}; the load goes on without it: {}", what, how, urlText));
	}
	return records;
}

} // namespace

std::vector<std::shared_ptr<DcmDataset>> DatasetCache::load(
	Filesystem::Url const& url, std::vector<std::string>* fileNames, Progress* progress, bool loadAll)
{
	if (fileNames)
		fileNames->clear();
	// What the datasets of the location hold from their reads on is paid by the bytes they arrived in, together.
	HeldTogether::LoadScope const load(HeldTogether::forLoad());
	std::vector<std::shared_ptr<DcmDataset>> result;
	std::string const& scheme = url.scheme();
	if (scheme == "file")
	{
		std::string const path = normalize(url).toLocalFile();
		if (Filesystem::Path(path).isDirectory())
		{
			// The options come from the URL as given: the key has no query.
			bool recursive = false;
			if (auto const option = url.findSubquery("recursive"))
			{
				if (auto const value = parseInteger(option->value()))
					recursive = *value == 1;
				else
					VEXALUMA_LOG(Log::Level::Error, "Dicom", "'recursive' subquery must be an integer (got another value)");
			}
			bool ignoreNonDicom = true;
			if (auto const option = url.findSubquery("ignoreNonDicom"))
			{
				if (auto const value = parseInteger(option->value()))
					ignoreNonDicom = *value != 0;
				else
					VEXALUMA_LOG(Log::Level::Error, "Dicom",
						"'ignoreNonDicom' subquery must be either 0 or 1 (got another value)");
			}
			for (Error const& record : unreadQueryParts(url, Road::Folder, displayText(url)))
				registerError(record);
			return loadFromFolder(path, recursive, fileNames, progress, loadAll, ignoreNonDicom);
		}
		for (Error const& record : unreadQueryParts(url, Road::File, displayText(url)))
			registerError(record);
		if (auto dataset = loadFromFile(path, progress, loadAll))
		{
			result.push_back(std::move(dataset));
			if (fileNames)
				fileNames->push_back(path);
		}
		return result;
	}
	if (scheme == "pacs" || scheme == "http" || scheme == "https")
	{
		// The query of a DICOMweb location is not part of its key, but it is read when the load selects.
		bool const pacs = scheme == "pacs";
		for (Error const& record : unreadQueryParts(url, pacs ? Road::Pacs : Road::Web, displayText(url)))
			registerError(record);
		return pacs ? loadFromPacs(normalize(url), fileNames, progress)
					: loadFromHttp(normalize(url), fileNames, progress);
	}
	registerError(Error(Error::BadLocation, Error::Failure, "Unsupported URL: " + displayText(url)));
	return result;
}

namespace {

/// One instance of a PACS request: its key, first the identifier that names it and then the instance itself.
struct PacsEntry
{
	Filesystem::Url uri;
	std::shared_ptr<DcmDataset> dataset;
	bool cached = false; // `dataset` came from the cache
	bool received = false; // `dataset` is an instance the PACS sent
};

/// What a location names, from the most specific: "instance I of the series R of the study S". Only a well-formed
/// UID is repeated: any other value of the location may be anything, a secret included.
std::string namedByLocation(Utils::UrlQueries const& queries)
{
	std::vector<std::string> levels;
	for (auto const& [level, uid] : {std::pair<char const*, std::string const&>{"instance", queries.instance},
			 {"series", queries.series}, {"study", queries.study}})
		if (!uid.empty())
			levels.push_back(std::string(level) + " " + (Utils::whyNotUid(uid).empty() ? uid : "that the location names"));
	return levels.empty() ? std::string("match for the location") : fmt::format("{}", fmt::join(levels, " of the "));
}

/// Waits for an asynchronous request in steps of 100 ms, keeping the task alive and raising the request's
/// abort flag once the task is cancelled. `onStep` runs between the steps.
template <typename OnStep>
void waitForRequest(DicomPacsCommunication::AsyncRequestInfo const& request, Progress::Task& task, OnStep onStep)
{
	while (request.future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
	{
		onStep();
		if (task.wasCanceled())
			request.abortFlag->store(true);
	}
	request.future.get(); // holds no exception: a request's failures, its callbacks' included, are its records
}

} // namespace

void DatasetCache::selectNamed(Filesystem::Url const& url, std::vector<std::shared_ptr<DcmDataset>>& datasets,
	std::vector<std::string>& paths) const
{
	Utils::UrlQueries const named = Utils::parseUrlQueries(url);
	if (named.study.empty() && named.series.empty() && named.instance.empty())
		return;
	paths.resize(datasets.size());
	std::vector<std::shared_ptr<DcmDataset>> kept;
	std::vector<std::string> keptPaths;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		if (!datasets[i])
			continue;
		Utils::UrlQueries const arrived = arrivedUids(*datasets[i]);
		if ((named.study.empty() || arrived.study == named.study) &&
			(named.series.empty() || arrived.series == named.series) &&
			(named.instance.empty() || arrived.instance == named.instance))
		{
			kept.push_back(datasets[i]);
			keptPaths.push_back(paths[i]);
		}
	}
	if (kept.empty() && !datasets.empty())
		registerError(Error(Error::DataNotCreated, Error::Failure,
			fmt::format("None of the {} dataset(s) found is the {}: {}", datasets.size(), namedByLocation(named),
				displayText(url))));
	datasets = std::move(kept);
	paths = std::move(keptPaths);
}

std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromPacs(
	Filesystem::Url const& url, std::vector<std::string>* fileNames, Progress* progress)
{
	std::string const urlText = displayText(url);
	DicomPacsConfiguration configuration;
	try
	{
		configuration = DicomPacsConfiguration::fromUri(url);
	}
	catch (std::exception const&)
	{
		configuration = DicomPacsConfiguration();
	}
	if (!configuration.isValid())
	{
		registerError(Error(Error::BadLocation, Error::Failure, "Malformed PACS url: " + urlText));
		return {};
	}
	VEXALUMA_LOG(Log::Level::Trace, channel, "Connecting to PACS server: {}:{} ({}), client: {}:{}",
		configuration.hostname, configuration.port, configuration.ae, configuration.clientAe, configuration.clientPort);
	Utils::UrlQueries const queries = Utils::parseUrlQueries(url);
	for (auto const& [level, uid] : {std::pair<char const*, std::string const&>{"study", queries.study},
			 {"series", queries.series}, {"instance", queries.instance}})
		// A query with such a value could match what it does not name (a PACS may take "*" or "?" as wildcards, and
		// a backslash as a list of values). The value is not repeated: it is not known to be a UID.
		if (std::string const why = uid.empty() ? std::string() : Utils::whyNotUid(uid); !why.empty())
		{
			registerError(Error(Error::BadLocation, Error::Failure,
				fmt::format("The {} UID that the location names is not a valid UID ({}); nothing was asked of the "
							"PACS: {}",
					level, why, urlText)));
			return {};
		}
	// An image-level query needs the unique keys above it: a PACS asked with neither a study nor a series lists
	// (and a move of an empty study may send) everything it holds.
	if (queries.study.empty() && queries.series.empty())
	{
		registerError(Error(Error::BadLocation, Error::Failure,
			"The location names neither a study ('study=UID') nor a series ('series=UID'); nothing was asked of the "
			"PACS: " +
				urlText));
		return {};
	}
	AnonymizationProfile const profile = syncProfile();

	// The client hands datasets over as the PACS sent them: C-FIND responses serve unchanged as the
	// identifiers of later C-MOVEs, and every dataset is pseudonymised exactly once, when it enters the cache.
	// Keys are therefore made from the PACS's own UIDs, which is what the next request will list again.
	DicomPacsConfiguration clientConfiguration = configuration;
	clientConfiguration.anonymizationProfile = AnonymizationProfile::None;
	// A request that did not deliver everything (cut short, a failure status, a short count) leaves a
	// code-15 record on the client: such a load fails, whatever part of it arrived.
	std::atomic<bool> requestFailed{false};
	DicomPacsCommunication client(clientConfiguration);
	client.forwardErrors(this);
	client.registerErrorHandler([&requestFailed](Error const& error) {
		if (error.code == Error::FailedPacsRequest)
			requestFailed = true;
	});

	auto cancelled = [&]() {
		registerError(Error(Error::DataNotCreated, Error::Warning, "Loading from the PACS was cancelled: " + urlText));
		return std::vector<std::shared_ptr<DcmDataset>>();
	};
	// A load that got nothing says why: the PACS holds nothing the location names, or refused the query, or the
	// query failed (the client's record before it tells how).
	auto nothingFound = [&](DicomPacsCommunication::FindOutcome outcome) {
		std::string message;
		switch (outcome)
		{
			case DicomPacsCommunication::FindOutcome::Answered:
				message =
					fmt::format("The query found nothing: the PACS holds no {}: {}", namedByLocation(queries), urlText);
				break;
			case DicomPacsCommunication::FindOutcome::Refused:
				message = "The PACS refused the query: " + urlText;
				break;
			default:
				message = "The query to the PACS failed: " + urlText;
				break;
		}
		registerError(Error(Error::DataNotCreated, Error::Failure, message));
		return std::vector<std::shared_ptr<DcmDataset>>();
	};

	auto query = std::make_shared<DcmDataset>();
	query->putAndInsertString(DCM_QueryRetrieveLevel, "IMAGE");
	query->putAndInsertString(DCM_StudyInstanceUID, queries.study.c_str());
	query->putAndInsertString(DCM_SeriesInstanceUID, queries.series.c_str());
	for (DcmTagKey const& tag : {DCM_InstanceNumber, DCM_ImageType, DCM_Columns, DCM_Rows, DCM_SamplesPerPixel,
			 DCM_BitsAllocated, DCM_NumberOfFrames})
		query->insertEmptyElement(tag, OFTrue);
	query->putAndInsertString(DCM_SOPInstanceUID, queries.instance.c_str());

	std::mutex entriesMutex;
	std::vector<PacsEntry> entries;
	std::atomic<int> receivedCount{0};
	std::set<std::string> expectedInstances; // what the C-FIND listed, for a whole-series move
	bool const withInstance = !queries.instance.empty();
	if (withInstance)
	{
		PacsEntry entry;
		entry.uri = configuration.generateUri(*query);
		entry.dataset = query;
		VEXALUMA_LOG(Log::Level::Trace, channel, "Find request for image from PACS: {}", displayText(entry.uri));
		entries.push_back(std::move(entry));
	}
	else
	{
		auto found = DicomPacsCommunication::FindOutcome::Failed;
		DicomPacsCommunication::AsyncRequestInfo request;
		request.abortFlag = std::make_shared<std::atomic<bool>>(false);
		request.future = std::async(std::launch::async, [&, abortFlag = request.abortFlag] {
			found = client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, *query,
				[&](std::unique_ptr<DcmDataset> response) {
					Charset::convertDatasetToUtf8(*response);
					PacsEntry entry;
					entry.uri = configuration.generateUri(*response);
					entry.dataset = std::move(response);
					VEXALUMA_LOG(
						Log::Level::Trace, channel, "Find request for image from PACS: {}", displayText(entry.uri));
					std::lock_guard<std::mutex> lock(entriesMutex);
					entries.push_back(std::move(entry));
				},
				abortFlag.get());
		}).share();
		Progress::Task task(progress, 0, "Loading Files...");
		waitForRequest(request, task, [&] { task.update(); });
		if (request.abortFlag->load())
			return cancelled();
		if (found != DicomPacsCommunication::FindOutcome::Answered || entries.empty())
			return nothingFound(found);
	}

	int const n = int(entries.size());
	Progress::Task task(progress, n, "Loading Files...");
	bool anyCached = false;
	for (int j = 0; j < n; ++j)
	{
		task.setCurrentStep(j);
		if (task.wasCanceled())
			return cancelled();
		if (auto cachedDataset = loadFromCache(entries[j].uri))
		{
			entries[j].dataset = std::move(cachedDataset);
			entries[j].cached = true;
			anyCached = true;
		}
	}

	auto received = [this, &urlText](DcmDataset& dataset) {
		if (auto const record = Charset::datasetTextRecord(Charset::convertDatasetToUtf8(dataset), urlText))
			registerError(*record);
	};

	if (anyCached || withInstance)
	{
		// Only what is missing, one instance at a time.
		for (int i = 0; i < n; ++i)
		{
			task.setCurrentStep(i);
			if (task.wasCanceled())
				return cancelled();
			if (entries[i].cached)
				continue;
			client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, *entries[i].dataset,
				[&, i](std::unique_ptr<DcmDataset> dataset) {
					received(*dataset);
					entries[i].dataset = std::move(dataset);
					entries[i].received = true;
				});
		}
	}
	else
	{
		for (auto const& entry : entries)
			if (std::string uid = Dicom::Utils::parseUrlQueries(entry.uri).instance; !uid.empty())
				expectedInstances.insert(std::move(uid));
		if (expectedInstances.empty() && !entries.empty())
		{
			// Without the UIDs of what the series holds, nothing that arrives could be told from an intruder.
			registerError(Error(Error::DataNotCreated, Error::Failure,
				"The PACS listed the instances without their SOP Instance UIDs: " + urlText));
			return {};
		}
		entries.clear();
		// Nothing listed, nothing to move: whatever arrived could not be told from an intruder's.
		if (!expectedInstances.empty())
		{
			DcmDataset identifier;
			// A location naming only a study asks for the whole study: a series-level move with an empty Series
			// Instance UID is refused by peers, so the study would never load.
			bool const wholeStudy = queries.series.empty();
			identifier.putAndInsertString(DCM_QueryRetrieveLevel, wholeStudy ? "STUDY" : "SERIES");
			identifier.putAndInsertString(DCM_StudyInstanceUID, queries.study.c_str());
			if (!wholeStudy)
				identifier.putAndInsertString(DCM_SeriesInstanceUID, queries.series.c_str());
			// The move names the whole series (or study): the SCP takes only the instances the C-FIND listed, so
			// that nothing else of the series reaches the load, whoever sends it.
			std::vector<std::string> const listed(expectedInstances.begin(), expectedInstances.end());
			DicomPacsCommunication::AsyncRequestInfo request;
			request.abortFlag = std::make_shared<std::atomic<bool>>(false);
			request.future = std::async(std::launch::async, [&, abortFlag = request.abortFlag] {
				client.sendMoveRequest(DicomPacsCommunication::StudyRootInformationModel, identifier,
					[&](std::unique_ptr<DcmDataset> dataset) {
						received(*dataset);
						PacsEntry entry;
						entry.uri = configuration.generateUri(*dataset);
						entry.dataset = std::move(dataset);
						entry.received = true;
						std::lock_guard<std::mutex> lock(entriesMutex);
						entries.push_back(std::move(entry));
						++receivedCount;
					},
					abortFlag.get(), listed);
			}).share();
			waitForRequest(request, task, [&] { task.setCurrentStep(receivedCount.load()); });
			if (request.abortFlag->load())
				return cancelled();
		}
	}

	// Every instance the C-FIND listed must have arrived (an entry whose instance did not holds only its
	// identifier); anything less is a failed load, and nothing of it is cached or delivered.
	std::size_t missing = 0;
	if (anyCached || withInstance)
		missing = std::size_t(
			std::count_if(entries.begin(), entries.end(), [](PacsEntry const& e) { return !e.cached && !e.received; }));
	else
	{
		for (auto const& entry : entries)
			expectedInstances.erase(Dicom::Utils::parseUrlQueries(entry.uri).instance);
		missing = expectedInstances.size();
	}
	if (withInstance && missing > 0)
	{
		// The retrieval of one instance does not tell an instance the PACS does not hold from one it could not
		// send (a PACS may answer either with a failure): its query does.
		std::size_t listed = 0;
		auto const found = client.sendFindRequest(DicomPacsCommunication::StudyRootInformationModel, *query,
			[&listed](std::unique_ptr<DcmDataset>) { ++listed; }, nullptr);
		if (found != DicomPacsCommunication::FindOutcome::Answered || listed == 0)
			return nothingFound(found);
	}
	if (missing > 0 || requestFailed)
	{
		registerError(Error(Error::DataNotCreated, Error::Failure,
			missing > 0 ? fmt::format("{} instance(s) did not arrive from the PACS: {}", missing, urlText)
						: "The retrieval from the PACS did not complete: " + urlText));
		return {};
	}

	std::vector<std::shared_ptr<DcmDataset>> result;
	for (auto& entry : entries)
	{
		if (!entry.cached && !entry.received)
			continue;
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		std::shared_ptr<DcmDataset> present = loadFromCache(entry.uri);
		if (present)
			result.push_back(std::move(present));
		else
		{
			if (!entry.cached)
				admit(entry.dataset, entry.uri, profile, std::nullopt);
			result.push_back(entry.dataset);
		}
		if (fileNames)
			fileNames->push_back(urlText);
	}
	return result;
}

std::shared_ptr<DcmDataset> DatasetCache::loadFromFile(std::string const& path, Progress*, bool loadAll)
{
	AnonymizationProfile const profile = syncProfile();
	Filesystem::Url const url = Filesystem::Url::fromLocalFile(path);
	if (auto cached = loadFromCache(url))
		return cached;
	std::string const local = url.isValid() ? url.toLocalFile() : path;

	enableUnknownVrConversion();
	auto failed = [&](std::string const& reason) -> std::shared_ptr<DcmDataset> {
		bool const oddStart = String::startsWith(local, "//") || String::startsWith(local, "\\") ||
			String::startsWith(path, "//") || String::startsWith(path, "\\");
		registerError(Error(Error::FileNotLoadable, Error::Failure,
			fmt::format("Could not load file: {} ({}{})", ShownUrl::shownPath(local), reason,
				oddStart ? " - File path starts with '//' or '\\\\'" : "")));
		return nullptr;
	};

	try
	{
		ArrivingFileFormat fileFormat;
		// A deflated file is read whole and parsed from memory: the toolkit's inflating file stream would read
		// every value at once, allocating whatever length the inflated bytes claim.
		std::vector<char> bytes;
		std::optional<FileIdentity> source;
		{
			// Left uninitialised: only the bytes read are looked at, and clearing 64 KiB for every file asked for
			// (a DICOMDIR names one per image, most of which may be missing) costs more than the check itself.
			std::unique_ptr<char[]> const head(new char[headBytes]);
			std::size_t size = 0;
			if (readFileHead(local, head.get(), headBytes, size) && Utils::declaresDeflatedDataset(head.get(), size))
			{
				// Taken before the read: a change made while it is read shows as a changed file.
				source = FileIdentity::of(local);
				if (!source || !readWholeFile(local, bytes))
					return failed(std::strerror(errno));
			}
		}
		auto const readFile = [&]() -> OFCondition {
			if (!bytes.empty())
				return Utils::readFromBuffer(fileFormat, bytes.data(), bytes.size(), readLimit);
			FileIdentity identity;
			OFCondition const condition = readFileLeavingValues(fileFormat, local, readLimit, identity);
			source = identity;
			return condition;
		};
		OFCondition condition = readFile();
		if (isCp246Failure(condition))
		{
			if (readWithoutCp246([&] { condition = readFile(); }) && condition.good())
				registerError(cp246Warning(local));
		}
		if (condition.bad())
			return failed(condition.text());

		DcmDataset* read = fileFormat.getDataset();
		if (!read)
			return failed("no dataset");
		// Long values stay in the file until used: refuse one that claims more bytes than the file holds
		// before anything allocates what it claims.
		if (bytes.empty() && source)
			if (OFCondition const lengths = Utils::checkUnreadValueLengths(*read, std::uint64_t(source->size));
				lengths.bad())
				return failed(lengths.text());
		Utils::settleAmbiguousVrs(*read, std::nullopt);
		if (auto const record = Charset::datasetTextRecord(Charset::convertDatasetToUtf8(*read), local))
			registerError(*record);

		std::shared_ptr<DcmDataset> dataset(fileFormat.getAndRemoveDataset());
		if (loadAll)
			dataset->loadAllDataIntoMemory();
		admit(dataset, url, profile, std::nullopt, source);
		return dataset;
	}
	catch (std::exception const& e)
	{
		return failed(e.what());
	}
}

// ---- folders -----------------------------------------------------------------------------------------------

namespace {

// What one file of a folder gave.
struct FolderResult
{
	std::shared_ptr<DcmDataset> dataset;
	std::string path;
	std::vector<Error> errors;
	ByteSize cost;
	bool fromCache = false;
	std::optional<FileIdentity> source;
};

} // namespace

// State shared by the calling thread and the parse jobs of one folder load.
struct DatasetCache::FolderJob
{
	DatasetCache* cache = nullptr;
	bool ignoreNonDicom = true;
	bool loadAll = false;
	// The load the files are read for: the pool's threads read for it too.
	std::shared_ptr<HeldTogether> load = HeldTogether::LoadScope::current();

	std::mutex resultsMutex;
	std::vector<FolderResult> results;

	// Bytes read and not yet parsed; the calling thread waits while they exceed the bound. Buffers of parsed
	// files are kept for the next files, so that their memory is touched once, not once per file.
	std::mutex flightMutex;
	std::condition_variable flightChanged;
	std::uint64_t bytesInFlight = 0;
	std::uint64_t maxBytesInFlight = 0;
	std::vector<std::vector<char>> spareBuffers;
	std::uint64_t spareBytes = 0;

	// Waits until `size` more bytes may be read, then hands out a buffer for them.
	std::vector<char> reserve(std::uint64_t size)
	{
		std::unique_lock<std::mutex> lock(flightMutex);
		flightChanged.wait(lock, [&] { return bytesInFlight == 0 || bytesInFlight + size <= maxBytesInFlight; });
		bytesInFlight += size;
		if (spareBuffers.empty())
			return {};
		std::vector<char> buffer = std::move(spareBuffers.back());
		spareBuffers.pop_back();
		spareBytes -= buffer.capacity();
		return buffer;
	}

	void release(std::uint64_t size, std::vector<char>&& buffer)
	{
		{
			std::lock_guard<std::mutex> lock(flightMutex);
			bytesInFlight -= size;
			if (spareBytes + buffer.capacity() <= maxBytesInFlight)
			{
				spareBytes += buffer.capacity();
				spareBuffers.push_back(std::move(buffer));
			}
		}
		flightChanged.notify_all();
	}

	void append(FolderResult&& result)
	{
		std::lock_guard<std::mutex> lock(resultsMutex);
		results.push_back(std::move(result));
	}

	// Runs `again` (a second parse of the file, which appends the file's only result) once with CP 246 support
	// switched off; the retry's outcome, or nothing when support is already off and no retry ran.
	std::optional<bool> retryWithoutCp246(std::string const& path, std::function<bool()> const& again)
	{
		bool parsed = false;
		if (!readWithoutCp246([&] { parsed = again(); }))
			return std::nullopt;
		if (parsed)
			cache->registerError(cp246Warning(path));
		return parsed;
	}

	// Parses one file straight from disk, leaving values longer than the read limit in the file until they are
	// used: the pixels of a folder are then held once, in the image they are converted into, and never as a
	// second copy in the datasets. True when it gave a dataset. Appends exactly one result for the file.
	bool parseFile(std::string const& path, bool isRetry)
	{
		FolderResult result;
		result.path = path;
		try
		{
			std::unique_ptr<char[]> const head(new char[headBytes]); // only the bytes read are looked at
			std::size_t size = 0;
			if (!readFileHead(path, head.get(), headBytes, size))
			{
				result.errors.emplace_back(Error::FileNotLoadable, Error::Failure,
					fmt::format("Could not load file: {} ({})", ShownUrl::shownPath(path), std::strerror(errno)));
				append(std::move(result));
				return false;
			}
			if (ignoreNonDicom && !Utils::hasDicomHeader(head.get(), size))
			{
				append(std::move(result));
				return false;
			}
			// A deflated file is parsed from memory: the toolkit's inflating file stream would read every value at
			// once, allocating whatever length the inflated bytes claim.
			if (Utils::declaresDeflatedDataset(head.get(), size))
			{
				std::vector<char> bytes;
				std::optional<FileIdentity> const source = FileIdentity::of(path);
				if (!source || !readWholeFile(path, bytes))
				{
					result.errors.emplace_back(Error::FileNotLoadable, Error::Failure,
						fmt::format("Could not load file: {} (unreadable)", ShownUrl::shownPath(path)));
					append(std::move(result));
					return false;
				}
				return parse(path, bytes.data(), bytes.size(), source, isRetry);
			}

			return read(
				result, isRetry,
				[&](ArrivingFileFormat& fileFormat) {
					FileIdentity identity;
					OFCondition const condition = readFileLeavingValues(fileFormat, path, readLimit, identity);
					result.source = identity;
					return condition;
				},
				[&] { return parseFile(path, true); });
		}
		catch (std::exception const& e)
		{
			return failed(std::move(result), e);
		}
	}

	// What every parsed file goes through: VRs settled, text in UTF-8, the dataset taken out of the file format.
	void finish(DcmFileFormat& fileFormat, FolderResult& result)
	{
		DcmDataset* read = fileFormat.getDataset();
		if (read)
			Utils::settleAmbiguousVrs(*read, std::nullopt);
		if (read)
			if (auto const record = Charset::datasetTextRecord(Charset::convertDatasetToUtf8(*read), result.path))
				result.errors.push_back(*record);
		result.dataset.reset(fileFormat.getAndRemoveDataset());
		if (loadAll)
			result.dataset->loadAllDataIntoMemory();
		result.cost = costOf(*result.dataset);
	}

	// Parses one file's bytes, read from the file of the given identity; true when it gave a dataset. Appends
	// exactly one result for the file.
	bool parse(
		std::string const& path, char const* data, std::size_t size, std::optional<FileIdentity> source, bool isRetry)
	{
		FolderResult result;
		result.path = path;
		result.source = source;
		try
		{
			if (ignoreNonDicom && !Utils::hasDicomHeader(data, size))
			{
				append(std::move(result));
				return false;
			}

			{
				DcmInputBufferStream stream;
				stream.setBuffer(data, offile_off_t(size));
				stream.setEos();
				if (!stream.good())
				{
					result.errors.emplace_back(Error::FileNotLoadable, Error::Failure,
						fmt::format("Could not load file: {} ({})", ShownUrl::shownPath(path), stream.status().text()));
					append(std::move(result));
					return false;
				}
			}

			return read(
				result, isRetry,
				[&](ArrivingFileFormat& fileFormat) { return Utils::readFromBuffer(fileFormat, data, size, readLimit); },
				[&] { return parse(path, data, size, source, true); });
		}
		catch (std::exception const& e)
		{
			return failed(std::move(result), e);
		}
	}

	// The part both parse roads share: the toolkit's read through `load`, one retry without CP 246 support
	// (`again` parses the file anew), the record of a failed read, and the dataset taken over. True when it gave
	// a dataset. Appends exactly one result for the file, unless the retry did.
	template <typename Load>
	bool read(FolderResult& result, bool isRetry, Load const& load, std::function<bool()> const& again)
	{
		ArrivingFileFormat fileFormat;
		OFCondition const condition = load(fileFormat);
		if (isCp246Failure(condition) && !isRetry)
			if (auto const retried = retryWithoutCp246(result.path, again))
				return *retried;
		if (condition.bad())
		{
			result.errors.emplace_back(Error::UnreadableFile, Error::Failure,
				fmt::format("Could not read file: {} ({})", ShownUrl::shownPath(result.path), condition.text()));
			append(std::move(result));
			return false;
		}
		finish(fileFormat, result);
		bool const parsed = result.dataset != nullptr;
		append(std::move(result));
		return parsed;
	}

	// A job that dies would lose its file without a word: the file gets a record instead.
	bool failed(FolderResult&& result, std::exception const& e)
	{
		result.dataset.reset();
		result.errors.emplace_back(Error::UnreadableFile, Error::Failure,
			fmt::format("Could not read file: {} ({})", ShownUrl::shownPath(result.path), e.what()));
		append(std::move(result));
		return false;
	}
};

std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromFolder(std::string const& path, bool recursive,
	std::vector<std::string>* fileNames, Progress* progress, bool loadAll, bool ignoreNonDicom)
{
	if (!Filesystem::Path(path).isDirectory())
	{
		registerError(Error(Error::BadLocation, Error::MinorWarning,
			fmt::format("Path '{}' is not a folder. Loading as file.", ShownUrl::shownPath(path))));
		std::vector<std::shared_ptr<DcmDataset>> result;
		if (auto dataset = loadFromFile(path, progress, loadAll))
			result.push_back(std::move(dataset));
		return result;
	}
	return loadFromFolderImpl(path, recursive, fileNames, progress, loadAll, ignoreNonDicom);
}

std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromFolderImpl(std::string const& path, bool recursive,
	std::vector<std::string>* fileNames, Progress* progress, bool loadAll, bool ignoreNonDicom)
{
	enableUnknownVrConversion();
	AnonymizationProfile const profile = syncProfile();

	static std::set<std::string> const excludedExtensions = {
		"pdf", "txt", "jpeg", "jpg", "png", "bmp", "xml", "exe", "dll", "inf"};
	// Whether an entry is a regular file is asked once, when it is handed on (one stat per file).
	auto const isCandidate = [ignoreNonDicom](Filesystem::Path const& candidate) {
		// Hidden names are never data: a save writes its files under such names until they are whole, and a
		// save that was killed may leave them behind.
		std::string const name = candidate.filename();
		if (!name.empty() && name.front() == '.')
			return false;
		if (!ignoreNonDicom)
			return true;
		std::string extension = candidate.extension();
		String::toLower(extension);
		return excludedExtensions.count(extension) == 0;
	};
	Filesystem::Directory const directory{Filesystem::Path(path)};
	std::vector<Filesystem::Path> const candidates = recursive
		? directory.scanRecursive(isCandidate)
		: directory.scan(isCandidate, Filesystem::Directory::SortByName);

	FolderJob job;
	job.cache = this;
	job.ignoreNonDicom = ignoreNonDicom;
	job.loadAll = loadAll;
	job.maxBytesInFlight = m_maxBytesInFlight;

	std::uint64_t byteTotal = 0;
	Timer timer;
	{
		// Half the hardware threads parse while the calling thread reads the files; when the pool threads read
		// the files themselves (headers only), they all take part.
		int const threads =
			loadAll || m_parseThreads > 0 ? parseThreads() : std::max(1, int(std::thread::hardware_concurrency()));
		Threading::ThreadPool pool(threads);
		VEXALUMA_LOG(Log::Level::Trace, channel, "Using {} threads for loading.", pool.numThreads());
		Progress::Task task(progress, int(candidates.size()), "Loading Files...");

		int dispatched = 0;
		int lastChecked = -1;
		// An empty cache is not asked file by file (a dataset another thread adds meanwhile is read again).
		bool const mayHold = size() != 0;
		for (Filesystem::Path const& candidate : candidates)
		{
			// Cancellation is looked at every eighth file handed on, so that what was dispatched before a cancel
			// does not depend on how fast the workers are.
			if (dispatched % 8 == 0 && dispatched != lastChecked)
			{
				lastChecked = dispatched;
				task.setCurrentStep(dispatched);
				if (task.wasCanceled())
					break;
			}

			std::string const file = candidate.string();
			std::optional<FileIdentity> source;
			if (auto cached = mayHold ? loadFromCache(Filesystem::Url::fromLocalFile(file), source) : nullptr)
			{
				FolderResult result;
				result.dataset = std::move(cached);
				result.path = file;
				result.fromCache = true;
				result.source = source;
				job.append(std::move(result));
				++dispatched;
				continue;
			}

			struct stat status
			{};
			if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
				continue; // folders, devices, broken links: no files to load
			if (status.st_size == 0)
			{
				if (!ignoreNonDicom)
					registerError(Error(Error::UnreadableFile, Error::Failure, "File is empty " + file));
				continue;
			}

			if (!loadAll)
			{
				// Headers only: the file is parsed on a pool thread straight from disk, so nothing of it is held
				// in flight and reading overlaps across files.
				byteTotal += std::uint64_t(status.st_size);
				pool.enqueue([&job, file]() {
					HeldTogether::LoadScope const load(job.load);
					job.parseFile(file, false);
				});
				++dispatched;
				continue;
			}

			std::uint64_t const reserved = std::uint64_t(status.st_size);
			// Taken before the read: a change made while it is read shows as a changed file.
			FileIdentity const identity = FileIdentity::of(status);
			std::vector<char> buffer = job.reserve(reserved);
			if (!readWholeFile(file, buffer))
			{
				job.release(reserved, std::move(buffer));
				registerError(Error(Error::DataNotCreated, Error::Failure,
					fmt::format("Could not map file {} into memory.", ShownUrl::shownPath(file))));
				++dispatched;
				continue;
			}
			byteTotal += buffer.size();
			pool.enqueue([&job, file, reserved, identity, buffer = std::move(buffer)]() mutable {
				HeldTogether::LoadScope const load(job.load);
				job.parse(file, buffer.data(), buffer.size(), identity, false);
				job.release(reserved, std::move(buffer));
			});
			++dispatched;
		}
		pool.join();
	}

	if (byteTotal != 0)
	{
		double const mb = double(byteTotal) / 1048576.0;
		std::ostringstream total;
		total << "Total size: " << mb << " MB";
		VEXALUMA_LOG(Log::Level::Trace, channel, "{}", total.str());
		std::ostringstream speed;
		speed << "Speed: " << mb / (timer.getPassedMs() / 1000.0) << " MB/s";
		VEXALUMA_LOG(Log::Level::Trace, channel, "{}", speed.str());
	}

	std::vector<FolderResult>& results = job.results;
	std::stable_sort(results.begin(), results.end(),
		[](FolderResult const& a, FolderResult const& b) { return String::naturalCompare(a.path, b.path) < 0; });

	std::vector<std::shared_ptr<DcmDataset>> datasets;
	for (FolderResult const& result : results)
	{
		for (Error const& error : result.errors)
			registerError(error);
		if (!result.dataset)
			continue;
		datasets.push_back(result.dataset);
		if (fileNames)
			fileNames->push_back(result.path);
	}

	// Last file first: the first files end as the most recently used entries and survive eviction.
	for (auto it = results.rbegin(); it != results.rend(); ++it)
	{
		if (!it->dataset)
			continue;
		// A dataset from the cache was pseudonymised when it entered.
		if (it->fromCache)
			admit(it->dataset, Filesystem::Url::fromLocalFile(it->path), std::nullopt, std::nullopt, it->source);
		else
			admit(it->dataset, Filesystem::Url::fromLocalFile(it->path), profile, it->cost, it->source);
	}
	return datasets;
}

} // namespace Vexaluma::Dicom
