#pragma once
// What inputs handled at once hold together in memory. Each read of outside bytes is bounded by its own bytes (see
// ReadWork); inputs that arrive side by side (the storage SCP serves many associations at once) would each take
// that much, so what they hold together has a bound of its own. Each input holds a share of one account: its bytes
// as they arrive and what its read builds, as measured. A share grows while the account stays within its bound,
// or while it is the only input that holds anything (a single input is bounded by its own bytes); a share that
// would take the account past its bound is refused, and gives back what it held. No share is ever taken back to
// make room for another: an input within the bound keeps what it was granted.
//
// The bound is paid by the bytes that arrived, as each read's is: one slack for all the inputs at once and a rate
// per byte that arrived of them, within a fixed ceiling. Every input holds its own bytes at least, which the rate
// covers many times over, so large inputs side by side fit up to the ceiling; many small inputs that each build the
// slack of a read do not.
//
// A load has an account of its own, with no ceiling: the data sets of one location (a folder's files, a retrieval's
// instances, the parts of a DICOMweb answer) each pay for their own read, and each would build one slack beside the
// others; what they hold together from their reads until they are freed is paid by the bytes that arrived of them all,
// one slack for the load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class DcmFileFormat;
class OFCondition;

namespace Vexaluma::Dicom {

class HeldTogether
{
public:
	explicit HeldTogether(std::uint64_t bound);

	/// The account of the data sets that the storage SCP's associations receive and read, for the whole process
	/// (whatever retrieval's SCP they arrive at).
	static HeldTogether& associations();
	/// Its bound: enough for a dozen large real instances side by side, far less than a few dozen reads that each
	/// take what their own bytes allow.
	static std::uint64_t const associationsBound;

	/// What the shares may hold together beyond the rate per byte that arrived of their inputs, and that rate (those
	/// of one read: see ReadWork).
	static std::uint64_t const slackHeld;
	static std::uint64_t const heldPerArrivedByte;

	/// The ceiling of the bound, whatever arrived.
	std::uint64_t bound() const;
	/// Sets the ceiling (tests make it small).
	void setBound(std::uint64_t bound);
	/// What the shares hold now.
	std::uint64_t held() const;
	/// The most they held at once since resetMostHeld(), and how many shares were refused since then.
	std::uint64_t mostHeld() const;
	std::uint64_t refusals() const;
	void resetMostHeld();

	/// One input's share. Used on one thread at a time.
	class Share
	{
	public:
		explicit Share(HeldTogether& account);
		~Share();
		Share(Share const&) = delete;
		Share& operator=(Share const&) = delete;

		/// `bytes` more of the input arrived and are held; false once the share is refused.
		bool arrived(std::uint64_t bytes);
		/// The input's read has built `bytes` so far (as measured), and its bytes pay as `paying` bytes read (more
		/// than arrived where they were decoded from fewer: see ReadWork); false once the share is refused.
		bool built(std::uint64_t bytes, std::uint64_t paying = 0);
		bool refused() const { return m_refused; }
		/// What the share holds now.
		std::uint64_t held() const { return m_held; }
		/// Gives back what the share holds (its input was handed on or freed).
		void release();
		/// Where a refusal found the account: what the other shares held, and the bound.
		std::uint64_t othersAtRefusal() const { return m_othersAtRefusal; }
		std::uint64_t boundAtRefusal() const { return m_boundAtRefusal; }

	private:
		/// What the account counts as arrived for the share: the bytes that pay for it.
		std::uint64_t paying() const { return m_arrived > m_paying ? m_arrived : m_paying; }
		/// Holds max(arrived, built): the pages of the arrived bytes that a read goes through count among what it
		/// touches, so the larger of the two is at least half of what the input holds.
		bool update();

		HeldTogether& m_account;
		std::uint64_t m_arrived = 0;
		std::uint64_t m_paying = 0;
		std::uint64_t m_arrivedCounted = 0; // what of max(m_arrived, m_paying) the account counts
		std::uint64_t m_built = 0;
		std::uint64_t m_held = 0;
		bool m_refused = false;
		std::uint64_t m_othersAtRefusal = 0;
		std::uint64_t m_boundAtRefusal = 0;
	};

	/// An account for the data sets of one load: a slack and the rate per byte that arrived, with no ceiling.
	static std::shared_ptr<HeldTogether> forLoad();

	/// While one lives, the reads of outside bytes on this thread belong to the load of `account` (see ChargedRead).
	/// Where one already lives on the thread, the outer one's load goes on: a location's parts are one load.
	class LoadScope
	{
	public:
		explicit LoadScope(std::shared_ptr<HeldTogether> account);
		~LoadScope();
		LoadScope(LoadScope const&) = delete;
		LoadScope& operator=(LoadScope const&) = delete;
		/// The account of the load this thread reads for; none outside a load.
		static std::shared_ptr<HeldTogether> current();

	private:
		bool m_set = false;
	};

private:
	/// Sets a share's part from `from` to `to` held and from `arrivedFrom` to `arrivedTo` arrived; false when that
	/// is not granted: the share then holds nothing and counts nothing as arrived. `others` and `bound` receive what
	/// the other shares held and the bound at the change.
	bool change(std::uint64_t from, std::uint64_t to, std::uint64_t arrivedFrom, std::uint64_t arrivedTo,
		std::uint64_t& others, std::uint64_t& bound);

	mutable std::mutex m_mutex;
	std::uint64_t m_bound;
	std::uint64_t m_held = 0;
	std::uint64_t m_arrived = 0; // of the inputs that hold shares
	std::uint64_t m_mostHeld = 0;
	std::uint64_t m_refusals = 0;
};

/// Where an account refused a share: what the others held and the bound.
struct HeldRefusal
{
	std::uint64_t others = 0;
	std::uint64_t bound = 0;
};

/// A share that what its read gave keeps, with the account it belongs to (which may outlive everything else of its
/// load): given back when it is freed.
class KeptShare
{
public:
	KeptShare(std::shared_ptr<HeldTogether> account, std::unique_ptr<HeldTogether::Share> share)
		: m_account(std::move(account))
		, m_share(std::move(share))
	{}

private:
	std::shared_ptr<HeldTogether> m_account;
	std::unique_ptr<HeldTogether::Share> m_share; // released before the account goes
};

/// While one lives, the reads of outside bytes on this thread (see ReadWork) charge what they build to `share`:
/// the memory the thread touched since it began. A read whose share is refused ends as one that built too much.
class ChargedReads
{
public:
	explicit ChargedReads(HeldTogether::Share& share);
	~ChargedReads();
	ChargedReads(ChargedReads const&) = delete;
	ChargedReads& operator=(ChargedReads const&) = delete;

private:
	ChargedReads* m_outer;
	HeldTogether::Share& m_share;
	std::int64_t m_faultsAtStart;
	friend bool chargeReadMemory(
		std::int64_t faults, std::uint64_t pageBytes, std::uint64_t paying, std::optional<HeldRefusal>& refusal);
};

/// Called by ReadWork's measurement with the pages this thread touched for the first time so far (its minor
/// faults) and the bytes the read pays as (see ReadWork): charges the shares of every ChargedReads of this thread.
/// False once one of them is refused, with where `refusal` says; true where the thread charges none.
bool chargeReadMemory(
	std::int64_t faults, std::uint64_t pageBytes, std::uint64_t paying, std::optional<HeldRefusal>& refusal);

/// One read of outside bytes within a load (see HeldTogether::LoadScope): its share of the load's account, charged
/// while it reads, and kept by the dataset it gave until that is freed. Inert outside a load, and within another
/// ChargedRead of the same thread (one read that reads its bytes again is one input).
class ChargedRead
{
public:
	/// `arrived`: the bytes that arrived for the read.
	explicit ChargedRead(std::uint64_t arrived);
	~ChargedRead();
	ChargedRead(ChargedRead const&) = delete;
	ChargedRead& operator=(ChargedRead const&) = delete;

	/// The read ended with `condition`. Read whole, the dataset (an ArrivedDataset, or nothing is kept) keeps the
	/// share counted until it is freed. Refused for memory, what the read built is freed and given back to the system
	/// (see giveBackFreedMemory), within a load or not.
	void finish(DcmFileFormat& fileFormat, OFCondition const& condition);

private:
	std::shared_ptr<HeldTogether> m_account;
	std::unique_ptr<HeldTogether::Share> m_share;
	std::optional<ChargedReads> m_charged;
};

} // namespace Vexaluma::Dicom
