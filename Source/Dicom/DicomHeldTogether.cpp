/*
 * Keeps mutex-guarded accounts of what inputs read side by side hold in memory, and charges each
 * read's measured growth to one input's share. A Share keeps the larger of its input's arrived and
 * built bytes and asks its account, through change(), to move from its old part to the new one;
 * once refused, it holds nothing and stays refused. ChargedReads scopes stack per thread, so
 * chargeReadMemory charges every enclosing share from the thread's minor faults since each scope
 * began. LoadScope and ChargedRead use thread-locals to tie a read on this thread to the current
 * load's account, and finish() hands the share to the dataset that keeps it.
 */
#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomArrivedDataset.h"
#include "Dicom/DicomReadWork.h"

#include <algorithm>

#include <sys/resource.h>

namespace Vexaluma::Dicom {

namespace {

// Innermost ChargedReads of this thread; each links to the one it encloses through m_outer.
thread_local ChargedReads* t_charged = nullptr;
// Set and freed only by the outermost LoadScope of the thread.
thread_local std::shared_ptr<HeldTogether>* t_load = nullptr;
// While set, a nested ChargedRead on this thread stays inert.
thread_local ChargedRead* t_read = nullptr;

std::int64_t threadFaults()
{
	rusage usage{};
	// A failing getrusage counts as 0 faults.
	if (::getrusage(RUSAGE_THREAD, &usage) != 0)
		return 0;
	return std::int64_t(usage.ru_minflt);
}

} // namespace

// A real instance of a few hundred MiB is read within some of its size (its pixel data stays in the received bytes);
// the sanitizers grow what a read touches, and hold freed memory back.
std::uint64_t const HeldTogether::associationsBound =
	(std::uint64_t(1) << 30) * ReadWork::buildMemoryGrowth + ReadWork::buildHeldBack;

std::uint64_t const HeldTogether::slackHeld = ReadWork::slackBytesHeld;
std::uint64_t const HeldTogether::heldPerArrivedByte = 16 * ReadWork::buildMemoryGrowth;

HeldTogether::HeldTogether(std::uint64_t bound)
	: m_bound(bound)
{}

std::shared_ptr<HeldTogether> HeldTogether::forLoad()
{
	// The largest value acts as no ceiling, so only the slack plus the rate per arrived byte
	// bounds a load.
	return std::make_shared<HeldTogether>(~std::uint64_t(0));
}

HeldTogether::LoadScope::LoadScope(std::shared_ptr<HeldTogether> account)
{
	// A nested scope or a null account leaves the outer load in place; m_set stays false, so the
	// destructor frees nothing.
	if (t_load || !account)
		return;
	t_load = new std::shared_ptr<HeldTogether>(std::move(account));
	m_set = true;
}

HeldTogether::LoadScope::~LoadScope()
{
	if (!m_set)
		return;
	delete t_load;
	t_load = nullptr;
}

std::shared_ptr<HeldTogether> HeldTogether::LoadScope::current()
{
	return t_load ? *t_load : nullptr;
}

HeldTogether& HeldTogether::associations()
{
	static HeldTogether account(associationsBound);
	return account;
}

std::uint64_t HeldTogether::bound() const
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	return m_bound;
}

void HeldTogether::setBound(std::uint64_t bound)
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	m_bound = bound;
}

std::uint64_t HeldTogether::held() const
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	return m_held;
}

std::uint64_t HeldTogether::mostHeld() const
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	return m_mostHeld;
}

std::uint64_t HeldTogether::refusals() const
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	return m_refusals;
}

void HeldTogether::resetMostHeld()
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	m_mostHeld = m_held;
	m_refusals = 0;
}

bool HeldTogether::change(std::uint64_t from, std::uint64_t to, std::uint64_t arrivedFrom, std::uint64_t arrivedTo,
	std::uint64_t& others, std::uint64_t& bound)
{
	std::lock_guard<std::mutex> const lock(m_mutex);
	// Takes this share's old part out of the totals; from and arrivedFrom must be what this share
	// was last granted, or the unsigned subtraction wraps.
	others = m_held - from;
	std::uint64_t const othersArrived = m_arrived - arrivedFrom;
	// For example, with a slack of 64 MiB, a rate of 32 and 10 MiB arrived in all, the bound is
	// 384 MiB unless the ceiling is lower.
	std::uint64_t const arrived = othersArrived + arrivedTo;
	// Past the ceiling the rate buys nothing: the product stays far within 64 bits.
	bound = std::min(m_bound, slackHeld + heldPerArrivedByte * std::min(arrived, m_bound));
	// Less is always granted; more while the others and this fit, or while no other holds anything.
	if (to > from && others > 0 && (to > bound || others > bound - to))
	{
		++m_refusals;
		// The old part stays removed, so a refused share holds nothing while the others keep
		// theirs.
		m_held = others;
		m_arrived = othersArrived;
		return false;
	}
	m_held = others + to;
	m_arrived = arrived;
	m_mostHeld = std::max(m_mostHeld, m_held);
	return true;
}

HeldTogether::Share::Share(HeldTogether& account)
	: m_account(account)
{}

HeldTogether::Share::~Share()
{
	release();
}

bool HeldTogether::Share::arrived(std::uint64_t bytes)
{
	if (m_refused)
		return false;
	m_arrived += bytes;
	return update();
}

bool HeldTogether::Share::built(std::uint64_t bytes, std::uint64_t paying)
{
	if (m_refused)
		return false;
	m_built = bytes;
	m_paying = std::max(m_paying, paying);
	return update();
}

bool HeldTogether::Share::update()
{
	std::uint64_t const want = std::max(m_arrived, m_built);
	// Nothing the account sees changed, so the lock is not taken.
	if (want == m_held && paying() == m_arrivedCounted)
		return true;
	if (m_account.change(m_held, want, m_arrivedCounted, paying(), m_othersAtRefusal, m_boundAtRefusal))
	{
		m_held = want;
		m_arrivedCounted = paying();
		return true;
	}
	// Refused: what the share held is given back (the input is dropped).
	m_refused = true;
	// m_refused stays set: arrived() and built() return false from now on, and release() finds
	// nothing to give back.
	m_held = 0;
	m_arrivedCounted = 0;
	return false;
}

void HeldTogether::Share::release()
{
	if (m_held == 0 && m_arrivedCounted == 0)
		return;
	std::uint64_t others = 0;
	std::uint64_t bound = 0;
	// Shrinking to zero is always granted, so the result is not checked.
	m_account.change(m_held, 0, m_arrivedCounted, 0, others, bound);
	m_held = 0;
	m_arrivedCounted = 0;
}

ChargedReads::ChargedReads(HeldTogether::Share& share)
	: m_outer(t_charged)
	, m_share(share)
	, m_faultsAtStart(threadFaults())
{
	t_charged = this;
}

ChargedReads::~ChargedReads()
{
	t_charged = m_outer;
}

bool chargeReadMemory(
	std::int64_t faults, std::uint64_t pageBytes, std::uint64_t paying, std::optional<HeldRefusal>& refusal)
{
	// A read within a load that the storage SCP receives counts in both accounts.
	for (ChargedReads* charged = t_charged; charged; charged = charged->m_outer)
	{
		// Each scope counts faults since its own start: with 300 faults now, 100 at the outer
		// start, 250 at the inner and 4096-byte pages, the inner share is charged 204800 bytes and
		// the outer 819200.
		std::uint64_t const touched =
			faults > charged->m_faultsAtStart ? std::uint64_t(faults - charged->m_faultsAtStart) * pageBytes : 0;
		// The innermost share is charged first; the first refusal stops the loop, and the outer
		// shares are not charged.
		if (!charged->m_share.built(touched, paying))
		{
			refusal = HeldRefusal{charged->m_share.othersAtRefusal(), charged->m_share.boundAtRefusal()};
			return false;
		}
	}
	return true;
}

ChargedRead::ChargedRead(std::uint64_t arrived)
{
	// Inert here, m_share stays null and finish() keeps nothing.
	if (t_read || !t_load)
		return;
	m_account = *t_load;
	m_share = std::make_unique<HeldTogether::Share>(*m_account);
	// Its own bytes alone are always within what they pay for.
	m_share->arrived(arrived);
	m_charged.emplace(*m_share);
	t_read = this;
}

ChargedRead::~ChargedRead()
{
	if (t_read == this)
		t_read = nullptr;
	// The ChargedReads refers to the share, so it goes first.
	m_charged.reset();
	m_share.reset();
}

void ChargedRead::finish(DcmFileFormat& fileFormat, OFCondition const& condition)
{
	if (t_read == this)
		t_read = nullptr;
	m_charged.reset();
	if (condition.bad())
	{
		if (isReadMemoryRefusal(condition))
		{
			// Frees what the refused read built before that memory is given back to the system.
			fileFormat.clear();
			giveBackFreedMemory();
		}
		return;
	}
	// Only an ArrivedDataset can keep the share; otherwise it is released when this object goes.
	auto* const arrived = dynamic_cast<ArrivedDataset*>(fileFormat.getDataset());
	if (!m_share || !arrived || m_share->refused())
		return;
	// The account travels with the share, so the share can be released before the account, which
	// may outlive the load.
	arrived->keep(std::make_unique<KeptShare>(std::move(m_account), std::move(m_share)));
}

} // namespace Vexaluma::Dicom
