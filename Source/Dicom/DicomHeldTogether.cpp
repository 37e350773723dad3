#include "Dicom/DicomHeldTogether.h"
#include "Dicom/DicomReadWork.h"

#include <algorithm>

#include <sys/resource.h>

namespace Vexaluma::Dicom {

namespace {

thread_local ChargedReads* t_charged = nullptr;

std::int64_t threadFaults()
{
	rusage usage{};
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
	others = m_held - from;
	std::uint64_t const othersArrived = m_arrived - arrivedFrom;
	std::uint64_t const arrived = othersArrived + arrivedTo;
	// Past the ceiling the rate buys nothing: the product stays far within 64 bits.
	bound = std::min(m_bound, slackHeld + heldPerArrivedByte * std::min(arrived, m_bound));
	// Less is always granted; more while the others and this fit, or while no other holds anything.
	if (to > from && others > 0 && (to > bound || others > bound - to))
	{
		++m_refusals;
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

bool HeldTogether::Share::built(std::uint64_t bytes)
{
	if (m_refused)
		return false;
	m_built = bytes;
	return update();
}

bool HeldTogether::Share::update()
{
	std::uint64_t const want = std::max(m_arrived, m_built);
	if (want == m_held && m_arrived == m_arrivedCounted)
		return true;
	if (m_account.change(m_held, want, m_arrivedCounted, m_arrived, m_othersAtRefusal, m_boundAtRefusal))
	{
		m_held = want;
		m_arrivedCounted = m_arrived;
		return true;
	}
	// Refused: what the share held is given back (the input is dropped).
	m_refused = true;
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

bool chargeReadMemory(std::int64_t faults, std::uint64_t pageBytes)
{
	ChargedReads* const charged = t_charged;
	if (!charged)
		return true;
	std::uint64_t const touched =
		faults > charged->m_faultsAtStart ? std::uint64_t(faults - charged->m_faultsAtStart) * pageBytes : 0;
	return charged->m_share.built(touched);
}

} // namespace Vexaluma::Dicom
