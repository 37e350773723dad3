#pragma once
// What arrived of one retrieval, instance by instance: the first copy of each goes on at once, and a later copy
// is compared with it apart from the answers.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "Dicom/DicomError.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Vexaluma {

/// The arrivals of one retrieval. The first copy of an instance is kept only as it was encoded, in an unnamed
/// scratch file of this object's own, and goes on to the caller at once. Where no file can be had or the file
/// no longer takes a copy (a full disk, a file-size limit), that is recorded once and the first copies that
/// follow are held in memory, up to a bound past which an instance is refused with the reason:
/// nothing of it is decoded or digested while its sender waits for an answer. A later copy is taken and
/// compared with the first on a thread of this object's, started when the first such copy arrives; so the
/// content of an instance is looked at only when it came twice, and never on the answering path. A copy with
/// the content of the first is a duplicate; one with other content (or content that cannot be compared) is a
/// conflict: which copy is the sender's cannot be told.
class InstanceArrivals
{
public:
	/// What became of an arrival.
	enum class Arrival
	{
		First, ///< the first copy of its instance: it goes on, and `dataset` stays the caller's
		Again, ///< a later copy: `dataset` was taken for a comparison
		NoRoom, ///< a first copy that could be kept neither in the scratch file nor within the memory bound
	};
	/// Bytes of first copies held in memory, at most, when the scratch file cannot take them.
	static constexpr std::uint64_t kMostHeldBytes = std::uint64_t(256) << 20;

	/// `scratchFolder`: where the first copies are kept (a folder already resolved and checked; empty when there
	/// is none). `cancelled`: when true, comparisons not yet begun are skipped (the retrieval is over).
	/// `record`: takes what the retrieval must be told (called on the answering path): that first copies are held
	/// in memory, and why an instance found no room. `mostHeldBytes`: the bound of what is held in memory.
	InstanceArrivals(std::string scratchFolder, std::function<bool()> cancelled,
		std::function<void(std::string const&)> record = {}, std::uint64_t mostHeldBytes = kMostHeldBytes);
	/// Stops the comparing thread (after the comparison at hand) and joins it; the scratch file goes.
	~InstanceArrivals();
	InstanceArrivals(InstanceArrivals const&) = delete;
	InstanceArrivals& operator=(InstanceArrivals const&) = delete;

	/// On the answering path, one call at a time: what became of this copy of `uid`.
	Arrival arrive(std::string const& uid, std::unique_ptr<DcmDataset>& dataset);
	/// Waits until every copy that arrived so far was compared (or skipped, once cancelled); the SOP Instance
	/// UIDs of the instances that arrived again with other content, each once, in the order they were found.
	std::vector<std::string> conflicting();
	/// Waits as conflicting() does; how many later copies had the content of the first.
	std::size_t sameAgain();
	/// Of `uids`, how many have not arrived (yet).
	std::size_t missing(std::vector<std::string> const& uids);
	/// How many instances arrived (each counted once).
	std::size_t instances();

private:
	using Digest = std::array<unsigned char, 32>;
	/// Later copies waiting whole in memory for their comparison, at most.
	static constexpr std::size_t kMostWaitingCopies = 16;
	/// The first copy of an instance: where its encoding lies in the scratch file, or the copy itself where it
	/// could not be written there; its digest once a comparison needed it.
	struct First
	{
		std::uint64_t offset = 0;
		std::uint64_t length = 0;
		E_TransferSyntax syntax = EXS_Unknown;
		std::unique_ptr<DcmDataset> held;
		bool digested = false;
		std::optional<Digest> digest;
	};
	struct Later
	{
		std::string uid;
		std::unique_ptr<DcmDataset> copy;
	};

	/// Keeps the encoding of `dataset` in the scratch file; false when it could not be written whole.
	bool keep(DcmDataset& dataset, First& first);
	/// Holds a copy of `dataset` in memory when it fits within the bound; false (and the reason recorded once)
	/// when it does not.
	bool hold(DcmDataset& dataset, First& first);
	void record(std::string const& text);
	/// The first copy of `uid` read back (or taken, where it was held); null when it cannot be.
	std::unique_ptr<DcmDataset> firstCopy(First const& first);
	void compare(Later& later);
	/// compare(), with a copy that cannot be compared (out of memory, say) counted as a conflict: never throws.
	void compareOrMark(Later& later);
	void run();
	void waitForComparisons(std::unique_lock<std::mutex>& lock);

	std::string m_scratchFolder;
	std::function<bool()> m_cancelled;
	std::function<void(std::string const&)> m_record;
	std::uint64_t m_mostHeldBytes;
	std::array<unsigned char, 16> m_key{}; // of the digests: made for this object alone
	int m_scratch = -1; // opened at the first arrival; the answering thread writes, the comparing thread reads
	bool m_scratchTried = false;
	std::uint64_t m_scratchEnd = 0; // on the answering thread
	std::string m_scratchProblem; // on the answering thread: why the scratch file takes no more copies
	std::uint64_t m_heldBytes = 0; // on the answering thread: of the first copies held in memory
	bool m_noRoomRecorded = false; // on the answering thread

	std::mutex m_mutex; // guards what follows
	std::condition_variable m_changed;
	std::unordered_map<std::string, First> m_first;
	std::deque<Later> m_later;
	std::size_t m_comparing = 0; // taken from m_later and not finished yet
	std::size_t m_sameAgain = 0;
	std::vector<std::string> m_conflicting;
	bool m_stopping = false;
	std::thread m_thread; // last: started on the first later copy, joined before any member goes
};

/// What became of the datasets of one load whose SOP Instance UIDs repeat.
struct Repeats
{
	/// Per dataset: whether it goes no further (a later copy with the content of the first, a second description
	/// of a dataset already given, or a dataset of a refused series).
	std::vector<bool> drop;
	/// Instances whose later copies had the content of the first, with how many such copies, in order.
	std::vector<std::pair<std::string, std::size_t>> same;
	/// Instances whose copies differ (or cannot be compared), each once, in the order they were found.
	std::vector<std::string> conflicting;
	/// A series refused for those instances: none of its datasets goes on.
	struct RefusedSeries
	{
		std::string uid;
		std::size_t datasets = 0; ///< of the series, every copy counted
		std::vector<std::string> others; ///< the series' other instances, each once, in order
	};
	/// The series those instances belong to, in the order they were found.
	std::vector<RefusedSeries> refusedSeries;
};

/// Whether two datasets were alike where they were changed after they arrived (pseudonymised): what they
/// are now does not tell.
using ArrivedAlike = std::function<bool(DcmDataset& first, DcmDataset& later)>;

/// One instance, one content, for every kind of object and whichever road brought the copies in whichever
/// order: of datasets with one SOP Instance UID, a later one with the content of the first (contentDigest: what
/// differs only in the encoding is the same) and, where they were changed since they arrived, alike as they
/// arrived (`arrivedAlike`, when given) is dropped; one with other content makes the instance a conflict,
/// and every dataset of its series is refused. The same dataset given twice is one arrival (its later entries are
/// dropped without more). Only instances that came more than once are read for it, each dataset once, in place:
/// a dataset stays as it was. Null entries are left alone.
Repeats sortOutRepeats(std::vector<DcmDataset*> const& datasets, ArrivedAlike const& arrivedAlike = {});

/// The records of `repeats` on `recorder`: one for the copies dropped (naming the first few instances), one
/// naming each instance in conflict, and one for each series refused, with the other instances it leaves out.
void recordRepeats(Repeats const& repeats, Dicom::ErrorRecorder const& recorder);

} // namespace Vexaluma
