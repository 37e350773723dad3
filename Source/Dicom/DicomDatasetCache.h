#pragma once
// The URL-keyed cache of parsed datasets, and loading of files, DICOMDIR files and folders through it.
#include "Dicom/DicomAnonymization.h"
#include "Dicom/DicomError.h"
#include "Dicom/DicomFileIdentity.h"
#include "Dicom/DicomUtils.h"

#include <VexalumaFramework/Core/ByteBuffer.h>
#include <VexalumaFramework/Filesystem/Url.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class DcmDataset;

namespace Vexaluma {
class Progress;
}
namespace Vexaluma::Network {
class AuthorizationProvider;
class HttpError;
} // namespace Vexaluma::Network

namespace Vexaluma::Dicom {

/// Parsed datasets by location, least recently used first out when their encoded size exceeds the capacity.
///
/// Keys are normalised URLs: the password is always dropped and, for every scheme but "pacs" (whose query
/// selects studies and series), the query too; the fragment stays. Datasets are shared, never copied: the
/// cache, the loader and the caller hold one object. The cost of an entry is the dataset's encoded length,
/// taken once when it enters.
///
/// Every public operation that touches entries or records takes one recursive mutex, so a cache may be shared
/// between threads; `load` itself holds no lock across a whole load.
///
/// Errors found while loading are recorded on the cache (see ErrorRecorder); texts never carry a password.
class DatasetCache : public ErrorRecorder
{
public:
	/// An empty cache of the given capacity in MB (a negative value gives 0).
	explicit DatasetCache(int maxCostMB);
	~DatasetCache() override;
	DatasetCache(DatasetCache const&) = delete;
	DatasetCache& operator=(DatasetCache const&) = delete;

	/// The key of a URL: a copy without password and, unless the scheme is "pacs", without query.
	Filesystem::Url normalize(Filesystem::Url const& url) const;

	/// Whether the URL's key is cached. Does not change the recency order.
	bool contains(Filesystem::Url const& url) const;
	/// The cached dataset of the URL's key, which becomes the most recently used entry; null on a miss.
	/// A dataset read from a file is served only while the file is the one it was read from: a file that
	/// changed since drops the entry (a miss). So does a file that is gone, unless the dataset holds every
	/// value in memory.
	std::shared_ptr<DcmDataset> loadFromCache(Filesystem::Url const& url);
	/// Stores the dataset under the URL's key, pseudonymised with the settings' profile. Nothing happens for
	/// a null dataset, a capacity of 0, or the very dataset already stored under that key; another dataset
	/// under the key is replaced (with a warning). A dataset larger than the capacity leaves the cache at once.
	/// Datasets that the cache loads itself are pseudonymised also when the capacity is 0. When the settings'
	/// profile changes, the entries made under the old one are dropped (at the next add or load).
	void addDataset(std::shared_ptr<DcmDataset> dataset, Filesystem::Url const& url);
	/// Drops the entry of the URL's key, if any.
	void remove(Filesystem::Url const& url);
	void clear();

	/// The sum of the entries' costs in MB (whole KB / 1024).
	double totalCost() const;
	/// The number of entries.
	std::uint64_t size() const;
	/// The capacity in whole MB.
	int maxCost() const;
	/// Sets the capacity (a negative value is ignored) and evicts until the total fits.
	void setMaxCost(int maxCostMB);

	using ErrorRecorder::registerError;
	void registerError(Error const& error) const override;
	void* registerErrorHandler(Handler handler) override;
	void unregisterErrorHandler(void* handle) override;
	/// Records a failed HTTP request: code 19 for status 401, 18 for any other status.
	void registerHttpError(Network::HttpError const& error);

	void setAuthorizationProvider(std::shared_ptr<Network::AuthorizationProvider> provider);
	std::shared_ptr<Network::AuthorizationProvider> authorizationProvider() const;

	/// The datasets behind a location. "file" URLs name a file or a folder (folder options in the query:
	/// "recursive" (1 to descend), "ignoreNonDicom" (0 to report non-DICOM files)). `fileNames`, when given,
	/// is emptied and then receives the path of each returned dataset (for a PACS or a DICOMweb server, the
	/// location without its secrets). Each query part that the location's road does not read gets a warning record
	/// (code 8) naming its key; the load goes on. What a location names is chosen by `selectNamed`, after any
	/// DICOMDIR has given its files.
	std::vector<std::shared_ptr<DcmDataset>> load(Filesystem::Url const& url,
		std::vector<std::string>* fileNames = nullptr, Progress* progress = nullptr, bool loadAll = false);

	/// One DICOM file (or DICOMDIR): from the cache when it holds the file, else read, converted to UTF-8 and
	/// cached. Null when the file cannot be loaded (recorded as code 6). With `loadAll`, values longer than
	/// 4096 bytes are read at once instead of when first used.
	std::shared_ptr<DcmDataset> loadFromFile(
		std::string const& path, Progress* progress = nullptr, bool loadAll = false);

	/// The DICOM files of a folder (and of its subfolders with `recursive`), in natural path order. Files are
	/// read on the calling thread and parsed on a pool of worker threads; the cache is consulted first and
	/// gets the results last file first, so that the first files survive eviction. With `ignoreNonDicom`,
	/// files that are plainly not DICOM are skipped silently. `fileNames` (not cleared) receives the path of
	/// each returned dataset. A cancel through `progress` stops reading; files already read are parsed,
	/// returned and cached.
	std::vector<std::shared_ptr<DcmDataset>> loadFromFolder(std::string const& path, bool recursive,
		std::vector<std::string>* fileNames = nullptr, Progress* progress = nullptr, bool loadAll = false,
		bool ignoreNonDicom = true);

	/// Studies, series or instances on a PACS ("pacs" URLs). A location that names neither a study nor a series is
	/// refused with a record (code 8) before anything is asked of the PACS.
	std::vector<std::shared_ptr<DcmDataset>> loadFromPacs(
		Filesystem::Url const& url, std::vector<std::string>* fileNames, Progress* progress);
	/// Studies, series or instances of a DICOMweb server ("http" and "https" URLs).
	std::vector<std::shared_ptr<DcmDataset>> loadFromHttp(
		Filesystem::Url const& url, std::vector<std::string>* fileNames, Progress* progress);

	/// The Study, Series and SOP Instance UIDs the dataset carried when it arrived, before the cache pseudonymised
	/// it; the ones it carries now when the cache did not pseudonymise it (or does not know it).
	Utils::UrlQueries arrivedUids(DcmDataset& dataset) const;
	/// Whether two datasets (two copies of one instance) held the same where this cache pseudonymised them: what
	/// the profile changed or removed of each, as it arrived, compared with the other's (what it held apart from
	/// that compares as the datasets are now). True where the cache pseudonymised neither (or does not know them);
	/// false where it pseudonymised one only, or could not keep or read what arrived of one. What arrived is read
	/// (values left in the file from there) only here, once per dataset.
	bool arrivedAlike(DcmDataset& first, DcmDataset& later);
	/// Keeps of `datasets` (and of `paths`, which runs beside them) those that are what the location names: the
	/// study, the series and the instance it names, each compared with the UIDs the dataset arrived with, so that
	/// the choice is the same under every pseudonymisation profile. A location that names nothing keeps all; one
	/// whose choice keeps none of several datasets says so in a record.
	void selectNamed(Filesystem::Url const& url, std::vector<std::shared_ptr<DcmDataset>>& datasets,
		std::vector<std::string>& paths) const;

	/// Worker threads of a folder parse; 0 (the default) means half the hardware threads, at least one.
	void setParseThreads(int numThreads);
	int parseThreads() const;
	/// Upper bound of the bytes read from files and not yet parsed during a folder load (default 256 MB). A
	/// single larger file still goes through, alone.
	void setMaxBytesInFlight(std::uint64_t bytes);

	/// Text of a URL fit for logs and records: without user information or query parts that carry a
	/// credential, and without the whole query for every scheme but "file" and "pacs".
	static std::string displayText(Filesystem::Url const& url);

private:
	struct Entry
	{
		std::string key;
		std::shared_ptr<DcmDataset> dataset;
		ByteSize cost;
		std::optional<FileIdentity> source; // the file's identity when it was read; none for other locations
	};
	struct FolderJob;

	// The settings' pseudonymisation profile; entries that entered under another profile are dropped first.
	AnonymizationProfile syncProfile();
	// Stores a dataset. With a profile (a dataset that was just read) it is pseudonymised first, whatever the
	// capacity, so that every loaded dataset is treated exactly once.
	void admit(std::shared_ptr<DcmDataset> const& dataset, Filesystem::Url const& url,
		std::optional<AnonymizationProfile> profile, std::optional<ByteSize> cost,
		std::optional<FileIdentity> source = std::nullopt);
	// Pseudonymises a dataset with the profile; the first time, keeping the UIDs it arrived with and a digest of
	// what the profile changed (a dataset already known keeps its first).
	void pseudonymise(std::shared_ptr<DcmDataset> const& dataset, AnonymizationProfile profile);
	// Keeps the UIDs a dataset arrived with before it is pseudonymised; false for a dataset already known (which
	// keeps its first).
	bool noteArrival(std::shared_ptr<DcmDataset> const& dataset);
	// loadFromCache, also giving the identity of the file the dataset was read from.
	std::shared_ptr<DcmDataset> loadFromCache(Filesystem::Url const& url, std::optional<FileIdentity>& source);
	void clearLocked();
	void insertLocked(std::shared_ptr<DcmDataset> const& dataset, std::string const& key, ByteSize cost,
		std::optional<FileIdentity> source);
	void eraseLocked(std::list<Entry>::iterator it);
	void trimLocked();
	std::vector<std::shared_ptr<DcmDataset>> loadFromFolderImpl(std::string const& path, bool recursive,
		std::vector<std::string>* fileNames, Progress* progress, bool loadAll, bool ignoreNonDicom);

	mutable std::recursive_mutex m_mutex;
	std::list<Entry> m_entries; // most recently used first
	std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
	ByteSize m_maxCost;
	ByteSize m_totalCost;
	int m_parseThreads = 0;
	std::uint64_t m_maxBytesInFlight = 256ull << 20;
	std::optional<AnonymizationProfile> m_profile; // the profile of the entries
	// The UIDs of the datasets this cache pseudonymised, as they arrived; an entry whose dataset is gone is dropped
	// once the map has grown to twice what it held after the last sweep.
	struct Arrival
	{
		std::weak_ptr<DcmDataset> dataset;
		Utils::UrlQueries uids;
		// Of what the profile changed, as it arrived: a digest of each attribute (by its tag), and the attributes
		// whose values were left in the file, kept until a second copy of the instance needs their digests.
		bool pseudonymised = false;
		bool whole = true; // false when an attribute could not be kept or digested
		E_TransferSyntax arrivedIn = EXS_Unknown;
		std::map<std::uint32_t, std::array<unsigned char, 32>> taken = {};
		std::shared_ptr<DcmDataset> inFile = nullptr;
	};
	// Moves the attributes of `taken` into the arrival's digests; with `valuesInFile` false, those whose values
	// are still in the file go to its `inFile` instead. The cache's mutex is held.
	void digestTaken(Arrival& arrival, DcmDataset& taken, bool valuesInFile);
	std::array<unsigned char, 16> m_key{}; // of the digests of what arrived: made for this cache alone
	std::array<unsigned char, 32> m_nothingTaken{}; // the digest of nothing: an attribute that counts as absent
	std::unordered_map<DcmDataset const*, Arrival> m_arrivals;
	std::size_t m_arrivalsSweepAt = 1024;
	std::shared_ptr<Network::AuthorizationProvider> m_authorizationProvider;
};

} // namespace Vexaluma::Dicom
