#include "Dicom/DicomInstanceArrivals.h"
#include "Dicom/DicomContentDigest.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>

#include <fmt/format.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace Vexaluma {

namespace {

constexpr char const* kChannel = "DICOM.PACS";

/// An unnamed file in `folder`, removed by the system when it is closed; -1 when none can be had.
int unnamedFile(std::string const& folder)
{
	// Never a name relative to the working folder, nor one at the root.
	if (folder.empty() || folder.front() != '/')
	{
		errno = ENOENT;
		return -1;
	}
#ifdef O_TMPFILE
	int const fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0)
		return fd;
#endif
	std::string pattern = (folder == "/" ? std::string() : folder) + "/arrivals-XXXXXX";
	int const fd2 = ::mkostemp(pattern.data(), O_CLOEXEC);
	if (fd2 >= 0)
		::unlink(pattern.c_str());
	return fd2;
}

/// Runs `step` (a pread or a pwrite of what is left, at its offset) until `length` bytes have passed; false when
/// one fails or passes nothing (errno then tells why; ENOSPC where nothing passed).
template <typename Step>
bool whole(std::size_t length, std::uint64_t offset, Step step)
{
	std::size_t done = 0;
	while (done < length)
	{
		ssize_t const n = step(done, length - done, off_t(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n == 0)
			errno = ENOSPC;
		if (n <= 0)
			return false;
		done += std::size_t(n);
	}
	return true;
}

bool writeAt(int fd, void const* data, std::size_t length, std::uint64_t offset)
{
	auto const* bytes = static_cast<unsigned char const*>(data);
	return whole(length, offset,
		[&](std::size_t done, std::size_t left, off_t at) { return ::pwrite(fd, bytes + done, left, at); });
}

bool readAt(int fd, void* data, std::size_t length, std::uint64_t offset)
{
	auto* bytes = static_cast<unsigned char*>(data);
	return whole(length, offset,
		[&](std::size_t done, std::size_t left, off_t at) { return ::pread(fd, bytes + done, left, at); });
}

/// A size as a person reads it: in MiB, or in KiB below one MiB.
std::string sizeText(std::uint64_t bytes)
{
	return bytes >= (std::uint64_t(1) << 20) ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} KiB", bytes >> 10);
}

} // namespace

InstanceArrivals::InstanceArrivals(std::string scratchFolder, std::function<bool()> cancelled,
	std::function<void(std::string const&)> record, std::uint64_t mostHeldBytes)
	: m_scratchFolder(std::move(scratchFolder))
	, m_cancelled(std::move(cancelled))
	, m_record(std::move(record))
	, m_mostHeldBytes(mostHeldBytes)
{
	// The digests work without it, only slower.
	if (sodium_init() < 0)
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "libsodium could not be initialised.");
	std::random_device random;
	for (unsigned char& byte : m_key)
		byte = static_cast<unsigned char>(random());
}

InstanceArrivals::~InstanceArrivals()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_stopping = true;
	}
	m_changed.notify_all();
	if (m_thread.joinable())
		m_thread.join();
	if (m_scratch >= 0)
		::close(m_scratch);
}

InstanceArrivals::Arrival InstanceArrivals::arrive(std::string const& uid, std::unique_ptr<DcmDataset>& dataset)
{
	Later here; // a later copy with no thread to compare it on
	bool compareHere = false;
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		if (m_first.count(uid) == 0)
			m_first.emplace(uid, First{});
		else
		{
			if (!m_thread.joinable() && !m_stopping)
			{
				try
				{
					m_thread = std::thread([this] { run(); });
				}
				catch (std::system_error const& e)
				{
					// Compared here then, on the answering path: a conflict must not go unseen.
					VEXALUMA_LOG(Log::Level::Warning, kChannel,
						"The storage SCP compares a second copy of an instance while it answers: {}", e.what());
				}
			}
			if (m_thread.joinable())
			{
				// Copies wait whole in memory: when the comparisons fall far behind, the answers wait for them.
				m_changed.wait(lock, [this] { return m_stopping || m_later.size() < kMostWaitingCopies; });
				m_later.push_back({uid, std::move(dataset)});
				m_changed.notify_all();
				return Arrival::Again;
			}
			here = {uid, std::move(dataset)};
			compareHere = true;
			++m_comparing;
		}
	}
	if (compareHere)
	{
		compareOrMark(here);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			--m_comparing;
		}
		m_changed.notify_all();
		return Arrival::Again;
	}
	First first;
	if (dataset && !keep(*dataset, first) && !hold(*dataset, first))
	{
		// Not arrived, as far as the retrieval goes: a copy that comes again later is a first copy then.
		std::lock_guard<std::mutex> lock(m_mutex);
		m_first.erase(uid);
		return Arrival::NoRoom;
	}
	std::lock_guard<std::mutex> lock(m_mutex);
	m_first[uid] = std::move(first);
	return Arrival::First;
}

void InstanceArrivals::record(std::string const& text)
{
	if (m_record)
		m_record(text);
	else
		VEXALUMA_LOG(Log::Level::Warning, kChannel, "{}", text);
}

bool InstanceArrivals::hold(DcmDataset& dataset, First& first)
{
	// What the copy takes in memory is about what it takes encoded.
	std::uint64_t const bytes = dataset.calcElementLength(EXS_LittleEndianExplicit, EET_ExplicitLength);
	if (bytes > m_mostHeldBytes || m_heldBytes > m_mostHeldBytes - bytes)
	{
		if (!std::exchange(m_noRoomRecorded, true))
			record(fmt::format("The storage SCP refuses instances from now on: their first copies can be kept neither "
							   "on disk ({}) nor in memory, where {} are held already and {} at most may be.",
				m_scratchProblem.empty() ? std::string("a copy could not be encoded for it") : m_scratchProblem,
				sizeText(m_heldBytes), sizeText(m_mostHeldBytes)));
		return false;
	}
	first = First{};
	first.held = std::make_unique<DcmDataset>(dataset);
	m_heldBytes += bytes;
	return true;
}

bool InstanceArrivals::keep(DcmDataset& dataset, First& first)
{
	if (!m_scratchTried)
	{
		m_scratchTried = true;
		m_scratch = unnamedFile(m_scratchFolder);
		if (m_scratch < 0)
		{
			m_scratchProblem = m_scratchFolder.empty()
				? std::string("there is no temporary folder")
				: fmt::format("no scratch file can be made in {}: {}", m_scratchFolder, std::strerror(errno));
			record(fmt::format("The storage SCP keeps the first copy of each instance in memory, up to {}: {}.",
				sizeText(m_mostHeldBytes), m_scratchProblem));
		}
	}
	if (m_scratch < 0 || !m_scratchProblem.empty())
		return false;
	// Encapsulated pixel data stays as it came; anything else is written in the one syntax that keeps every
	// value as it is, without compressing it again.
	E_TransferSyntax const original = dataset.getOriginalXfer();
	first.syntax = original != EXS_Unknown && DcmXfer(original).isEncapsulated() ? original : EXS_LittleEndianExplicit;
	first.offset = m_scratchEnd;
	std::uint64_t end = m_scratchEnd;
	int const fd = m_scratch;
	auto const sink = [fd, &end](void const* data, std::size_t length) {
		if (!writeAt(fd, data, length, end))
			return false;
		end += length;
		return true;
	};
	bool written = true;
	int cause = 0;
	auto const checkedSink = [&](void const* data, std::size_t length) {
		written = sink(data, length);
		cause = written ? 0 : errno;
		return written;
	};
	for (DcmObject* object = dataset.nextInContainer(nullptr); object; object = dataset.nextInContainer(object))
		if (!encodeObject(*object, first.syntax, checkedSink))
		{
			if (written)
				return false; // the copy cannot be encoded so; the file itself still takes the next ones
			// A full disk or a file-size limit does not go away within a retrieval: the file takes no more, and
			// what it holds stays readable.
			m_scratchProblem = fmt::format("the scratch file in {} takes no more: {}", m_scratchFolder,
				std::strerror(cause != 0 ? cause : ENOSPC));
			// What this copy had written gives its room back.
			if (::ftruncate(m_scratch, off_t(m_scratchEnd)) != 0)
				VEXALUMA_LOG(Log::Level::Debug, kChannel, "The scratch file could not be cut back: {}",
					std::strerror(errno));
			record(fmt::format(
				"The storage SCP keeps the first copies of the instances that follow in memory, up to {}: {}.",
				sizeText(m_mostHeldBytes), m_scratchProblem));
			return false;
		}
	first.length = end - first.offset;
	m_scratchEnd = end;
	return true;
}

std::unique_ptr<DcmDataset> InstanceArrivals::firstCopy(First const& first)
{
	if (m_scratch < 0 || first.length > std::uint64_t(SIZE_MAX))
		return nullptr;
	std::vector<unsigned char> bytes;
	try
	{
		bytes.resize(std::size_t(first.length));
	}
	catch (std::bad_alloc const&)
	{
		return nullptr;
	}
	if (!readAt(m_scratch, bytes.data(), bytes.size(), first.offset))
		return nullptr;
	DcmInputBufferStream in;
	in.setBuffer(bytes.data(), offile_off_t(bytes.size()));
	in.setEos();
	auto dataset = std::make_unique<DcmDataset>();
	dataset->transferInit();
	OFCondition const read = dataset->read(in, first.syntax, EGL_noChange);
	dataset->transferEnd();
	in.releaseBuffer();
	return read.good() ? std::move(dataset) : nullptr;
}

void InstanceArrivals::compare(Later& later)
{
	// Only this thread (or the answering one, where no thread could be had) compares, one copy at a time.
	std::unique_ptr<DcmDataset> held;
	First where;
	bool digested = false;
	std::optional<Digest> firstDigest;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		First& first = m_first[later.uid];
		digested = first.digested;
		firstDigest = first.digest;
		held = std::move(first.held);
		where.offset = first.offset;
		where.length = first.length;
		where.syntax = first.syntax;
	}
	if (!digested)
	{
		std::unique_ptr<DcmDataset> copy = held ? std::move(held) : firstCopy(where);
		firstDigest = copy ? contentDigest(*copy, m_key.data()) : std::nullopt;
		std::lock_guard<std::mutex> lock(m_mutex);
		First& first = m_first[later.uid];
		first.digested = true;
		first.digest = firstDigest;
	}
	auto const laterDigest = later.copy ? contentDigest(*later.copy, m_key.data()) : std::nullopt;
	later.copy.reset();
	// Content that could not be digested cannot be shown to be the same.
	bool const same = firstDigest && laterDigest && *firstDigest == *laterDigest;
	std::lock_guard<std::mutex> lock(m_mutex);
	if (same)
	{
		++m_sameAgain;
		VEXALUMA_LOG(Log::Level::Info, kChannel,
			"The instance {} arrived twice with the same content; the second copy is dropped.", later.uid);
		return;
	}
	if (std::find(m_conflicting.begin(), m_conflicting.end(), later.uid) == m_conflicting.end())
		m_conflicting.push_back(later.uid);
	VEXALUMA_LOG(Log::Level::Warning, kChannel, "The instance {} arrived twice with different content.", later.uid);
}

void InstanceArrivals::run()
{
	for (;;)
	{
		Later later;
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait(lock, [this] { return m_stopping || !m_later.empty(); });
			if (m_stopping)
			{
				m_later.clear();
				m_changed.notify_all();
				return;
			}
			later = std::move(m_later.front());
			m_later.pop_front();
			++m_comparing;
		}
		// A copy taken is compared or, once the retrieval is over, skipped; either way it is marked finished.
		if (!(m_cancelled && m_cancelled()))
			compareOrMark(later);
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			--m_comparing;
		}
		m_changed.notify_all();
	}
}

void InstanceArrivals::compareOrMark(Later& later)
{
	try
	{
		compare(later);
	}
	catch (std::exception const& e)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (std::find(m_conflicting.begin(), m_conflicting.end(), later.uid) == m_conflicting.end())
			m_conflicting.push_back(later.uid);
		VEXALUMA_LOG(Log::Level::Warning, kChannel,
			"The second copy of the instance {} could not be compared with the first: {}", later.uid, e.what());
	}
}

void InstanceArrivals::waitForComparisons(std::unique_lock<std::mutex>& lock)
{
	m_changed.wait(lock, [this] { return m_stopping || (m_later.empty() && m_comparing == 0); });
}

std::vector<std::string> InstanceArrivals::conflicting()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	waitForComparisons(lock);
	return m_conflicting;
}

std::size_t InstanceArrivals::sameAgain()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	waitForComparisons(lock);
	return m_sameAgain;
}

std::size_t InstanceArrivals::missing(std::vector<std::string> const& uids)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return std::size_t(
		std::count_if(uids.begin(), uids.end(), [this](std::string const& uid) { return m_first.count(uid) == 0; }));
}

std::size_t InstanceArrivals::instances()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_first.size();
}

namespace {

std::string uidOf(DcmDataset& dataset, DcmTagKey const& tag)
{
	OFString value;
	if (dataset.findAndGetOFString(tag, value).bad())
		return {};
	return value.c_str();
}

} // namespace

Repeats sortOutRepeats(std::vector<DcmDataset*> const& datasets, ArrivedAlike const& arrivedAlike)
{
	Repeats result;
	result.drop.assign(datasets.size(), false);
	std::unordered_map<std::string, std::vector<std::size_t>> byUid;
	std::vector<std::string> uids(datasets.size());
	for (std::size_t i = 0; i < datasets.size(); ++i)
		if (datasets[i])
			if (uids[i] = uidOf(*datasets[i], DCM_SOPInstanceUID); !uids[i].empty())
				byUid[uids[i]].push_back(i);
	std::array<unsigned char, 16> key{}; // made for this call alone: no sender can aim at it
	std::random_device random;
	for (unsigned char& byte : key)
		byte = static_cast<unsigned char>(random());
	std::unordered_set<std::string> refused;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		auto const found = byUid.find(uids[i]);
		if (!datasets[i] || found == byUid.end() || found->second.size() < 2 || found->second.front() != i)
			continue;
		std::optional<std::array<unsigned char, 32>> first;
		bool firstDigested = false;
		bool conflict = false;
		std::size_t same = 0;
		std::vector<DcmDataset*> seen{datasets[i]};
		for (std::size_t k = 1; k < found->second.size(); ++k)
		{
			std::size_t const j = found->second[k];
			// A dataset given again is the same arrival described twice, not a second copy.
			if (std::find(seen.begin(), seen.end(), datasets[j]) != seen.end())
			{
				result.drop[j] = true;
				continue;
			}
			seen.push_back(datasets[j]);
			if (!std::exchange(firstDigested, true))
				first = contentDigest(*datasets[i], key.data());
			auto const later = contentDigest(*datasets[j], key.data());
			if (first && later && *first == *later && (!arrivedAlike || arrivedAlike(*datasets[i], *datasets[j])))
			{
				result.drop[j] = true;
				++same;
			}
			else
				conflict = true;
		}
		if (conflict)
		{
			result.conflicting.push_back(uids[i]);
			for (std::size_t j : found->second)
				if (std::string series = uidOf(*datasets[j], DCM_SeriesInstanceUID); refused.insert(series).second)
					result.refusedSeries.push_back({std::move(series), 0, {}});
		}
		else if (same > 0)
			result.same.emplace_back(uids[i], same);
	}
	if (refused.empty())
		return result;
	std::unordered_set<std::string> const conflicting(result.conflicting.begin(), result.conflicting.end());
	std::unordered_map<std::string, std::size_t> seriesIndex;
	for (std::size_t k = 0; k < result.refusedSeries.size(); ++k)
		seriesIndex.emplace(result.refusedSeries[k].uid, k);
	std::unordered_set<std::string> named;
	for (std::size_t i = 0; i < datasets.size(); ++i)
	{
		if (!datasets[i])
			continue;
		auto const series = seriesIndex.find(uidOf(*datasets[i], DCM_SeriesInstanceUID));
		if (series == seriesIndex.end())
			continue;
		result.drop[i] = true;
		Repeats::RefusedSeries& leftOut = result.refusedSeries[series->second];
		++leftOut.datasets;
		// A dataset without a SOP Instance UID is left out as well: it is named by its place among the others.
		std::string const uid = uids[i].empty() ? "(no SOP Instance UID)" : uids[i];
		if (conflicting.count(uid) == 0 && (uids[i].empty() || named.insert(uid).second))
			leftOut.others.push_back(uid);
	}
	return result;
}

void recordRepeats(Repeats const& repeats, Dicom::ErrorRecorder const& recorder)
{
	// One record for the load, however many instances came again: a folder read twice repeats every instance.
	std::size_t dropped = 0;
	std::string named;
	std::size_t const mostNamed = 5;
	for (std::size_t i = 0; i < repeats.same.size(); ++i)
	{
		dropped += repeats.same[i].second;
		if (i < mostNamed)
			named += (i > 0 ? ", " : "") + repeats.same[i].first;
	}
	if (repeats.same.size() > mostNamed)
		named += fmt::format(" and {} more", repeats.same.size() - mostNamed);
	if (dropped > 0)
		recorder.registerError(Dicom::Error::GeneralNotice, Dicom::Error::MinorWarning,
			fmt::format("{} datasets repeat an instance of the series with the same content: they are dropped (the "
						"copies differ at most in their encoding; {}: {})",
				dropped, repeats.same.size() == 1 ? "instance" : "instances", named),
			Dicom::TagProxy(DCM_SOPInstanceUID));
	// Which copy is the sender's cannot be told: the series is not loaded.
	for (std::string const& uid : repeats.conflicting)
		recorder.registerError(Dicom::Error::DataNotCreated, Dicom::Error::Failure,
			fmt::format("The instance {} arrived twice with different content; neither copy can be trusted.", uid),
			Dicom::TagProxy(DCM_SOPInstanceUID));
	// And what else that leaves out: a series is loaded whole or not at all.
	for (Repeats::RefusedSeries const& series : repeats.refusedSeries)
	{
		std::string others;
		for (std::size_t i = 0; i < series.others.size() && i < mostNamed; ++i)
			others += (i > 0 ? ", " : "") + series.others[i];
		if (series.others.size() > mostNamed)
			others += fmt::format(" and {} more", series.others.size() - mostNamed);
		recorder.registerError(Dicom::Error::DataNotCreated, Dicom::Error::Failure,
			fmt::format("The series {} is refused for an instance that arrived twice with different content: none of "
						"its {} datasets is loaded{}",
				series.uid.empty() ? "without a Series Instance UID" : series.uid, series.datasets,
				series.others.empty() ? std::string(" (it holds no other instance)")
									  : fmt::format(", and {} other {} left out with it ({})", series.others.size(),
											series.others.size() == 1 ? "instance is" : "instances are", others)),
			Dicom::TagProxy(DCM_SeriesInstanceUID));
	}
}

} // namespace Vexaluma
