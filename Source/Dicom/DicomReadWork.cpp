/*
 * Bounds what parsing outside bytes may cost by measuring it rather than predicting it.
 * threadClocks reads this thread's processor time and minor page faults in one system call. look
 * compares those clocks, taken since the read began on the reading thread, against a slack plus a
 * per-byte rate for the bytes parsed and taken. Those bytes are capped by paid where they were
 * decoded from fewer bytes that arrived. A measurement that fails records what was measured and
 * allowed, and refusal turns that record into a toolkit condition whose module and code the is*
 * predicates recognise.
 */
#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomHeldTogether.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Vexaluma::Dicom {

namespace {

// The codes of the conditions that refuse a read that cost too much time, or built too much.
constexpr unsigned short readWorkCode = 0x0F23;
constexpr unsigned short readMemoryCode = 0x0F24;
constexpr unsigned short heldTogetherCode = 0x0F25;

// Processor time, already divided by the run's slowdown, and the count of minor faults since the
// thread started.
struct ThreadClocks
{
	std::int64_t nanoseconds = 0;
	std::int64_t faults = 0;
};

// The processor time of this thread and the pages it touched for the first time (each a minor fault: memory the
// allocator took from the system, or that the thread wrote first), in one call.
ThreadClocks threadClocks()
{
	rusage usage{};
	// A failed call gives zeros, which look then reads as nothing spent and nothing touched.
	if (::getrusage(RUSAGE_THREAD, &usage) != 0)
		return {};
	// For example, 2 s and 500 us make 2'000'500'000 ns.
	auto const nanoseconds = [](timeval const& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
	// Dividing by runSlowdown lets a read under valgrind's 50-fold slowdown spend what a plain run
	// would.
	return {(nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime)) / std::int64_t(ReadWork::runSlowdown()),
		std::int64_t(usage.ru_minflt)};
}

std::uint64_t pageBytes()
{
	// Read once, and never taken as less than 4096 bytes.
	static std::uint64_t const bytes = std::uint64_t(std::max<long>(::sysconf(_SC_PAGESIZE), 4096));
	return bytes;
}

} // namespace

// Caps `bytes` at the arrived bytes times the rate, saturating on overflow. With arrived 1000 and
// a rate of 32, 50,000 bytes pay as 32,000. With m_arrived left at its all-ones default the cap is
// the maximum, so nothing is cut. perArrivedByte must not be zero.
std::uint64_t ReadWork::paid(std::uint64_t bytes, std::uint64_t perArrivedByte) const
{
	std::uint64_t const most =
		m_arrived > ~std::uint64_t(0) / perArrivedByte ? ~std::uint64_t(0) : m_arrived * perArrivedByte;
	return std::min(bytes, most);
}

bool ReadWork::look()
{
	ThreadClocks const now = threadClocks();
	std::thread::id const thread = std::this_thread::get_id();
	// The first look, or a look on another thread than the last, only starts the clocks there and
	// never refuses.
	if (m_start < 0 || thread != m_thread)
	{
		m_thread = thread;
		m_start = now.nanoseconds;
		m_faultsAtStart = now.faults;
		m_newParse = false;
		return false;
	}
	// After again() the time keeps running from m_start, but the fault count starts anew, since
	// the last parse's memory is gone.
	if (m_newParse)
	{
		m_faultsAtStart = now.faults;
		m_newParse = false;
	}
	std::uint64_t const spent = now.nanoseconds > m_start ? std::uint64_t(now.nanoseconds - m_start) : 0;
	std::uint64_t const parsed = paid(std::max(m_parsed, m_parsedBefore), parsedPerArrivedByte);
	// In the plain build, 1,000,000 bytes parsed allow 0.25 s + 0.8 s = 1.05 s. With two parses,
	// each gets 0.525 s.
	std::uint64_t const allowedTime = (slackNanoseconds + nanosecondsPerByte * parsed) / m_parses;
	if (spent > allowedTime)
	{
		m_excess = Excess::Time;
		m_measured = spent;
		m_allowed = allowedTime;
		m_paying = parsed;
		return true;
	}
	std::uint64_t const touched =
		now.faults > m_faultsAtStart ? std::uint64_t(now.faults - m_faultsAtStart) * pageBytes() : 0;
	// Bytes a decoder made for the reader count even before the reader takes them, and the larger
	// of the two pays.
	std::uint64_t const taken = paid(std::max(m_taken, m_held), takenPerArrivedByte);
	// For example, 1 MiB taken allows 64 MiB + 12 MiB = 76 MiB touched in the plain build.
	std::uint64_t const allowedMemory = slackBytesHeld + bytesHeldPerByte * taken;
	if (touched > allowedMemory)
	{
		m_excess = Excess::Memory;
		m_measured = touched;
		m_allowed = allowedMemory;
		m_paying = taken;
		return true;
	}
	// What inputs read side by side, or the datasets of one load, build is bounded together too.
	std::optional<HeldRefusal> together;
	if (!chargeReadMemory(now.faults, pageBytes(), taken, together))
	{
		m_excess = Excess::Together;
		m_measured = touched;
		// When no detail came back, the refusal reports zeros for the others and the bound.
		m_paying = together ? together->others : 0;
		m_allowed = together ? together->bound : 0;
		return true;
	}
	return false;
}

// Uses the same allowance as look, but reads only the time clock and records nothing. Before the
// clocks start, the whole allowance is left.
std::uint64_t ReadWork::leftNanoseconds() const
{
	std::uint64_t const allowed =
		(slackNanoseconds + nanosecondsPerByte * paid(std::max(m_parsed, m_parsedBefore), parsedPerArrivedByte)) /
		m_parses;
	if (m_start < 0)
		return allowed;
	std::int64_t const now = threadProcessorNanoseconds();
	std::uint64_t const spent = now > m_start ? std::uint64_t(now - m_start) : 0;
	return allowed > spent ? allowed - spent : 0;
}

std::int64_t threadProcessorNanoseconds()
{
	return threadClocks().nanoseconds;
}

void ReadWork::again()
{
	// A parse that stops earlier than an earlier one keeps the larger grant. m_held and m_made are
	// kept too.
	m_parsedBefore = std::max(m_parsedBefore, m_parsed);
	m_parsed = 0;
	m_taken = 0;
	// Makes the next look reset the fault baseline instead of the time.
	m_newParse = true;
}

namespace {

// What the bytes that paid for a read were: the bytes read, or (where they were decoded from fewer that arrived and
// reached what those pay for) the bytes that arrived.
std::string payingBytes(std::uint64_t paying, bool byArrival, std::uint64_t arrived, char const* read)
{
	if (!byArrival)
		return fmt::format("{} bytes {}", paying, read);
	// For example, 1000 bytes arrived paying for 32,000 read as "each paying for 32 bytes parsed".
	return fmt::format("the {} bytes that arrived (each paying for {} bytes {})", arrived, paying / arrived, read);
}

std::string timeRate()
{
	// In the plain build this gives 0.25 s and 0.8 us.
	return fmt::format("{} s and {} us per byte parsed", double(ReadWork::slackNanoseconds) / 1e9,
		double(ReadWork::nanosecondsPerByte) / 1000);
}

std::string memoryRate()
{
	return fmt::format("{} MiB and {} bytes per byte read", ReadWork::slackBytesHeld >> 20, ReadWork::bytesHeldPerByte);
}

double mebibytes(std::uint64_t bytes)
{
	return double(bytes) / double(1 << 20);
}

} // namespace

// The bytes are reported by arrival only when they were decoded from bytes that arrived and
// reached the cap that those bytes pay for. Otherwise the bytes read are reported.
OFCondition ReadWork::refusal() const
{
	// The record says what was measured and what the bytes allowed, nothing of what the data may hold: real data can
	// cost as much as a crafted shape.
	bool const byArrival = m_arrived != ~std::uint64_t(0) && m_arrived > 0 &&
		m_paying >= paid(~std::uint64_t(0), m_excess == Excess::Time ? parsedPerArrivedByte : takenPerArrivedByte);
	switch (m_excess)
	{
		case Excess::Time:
		{
			std::string const text = fmt::format(
				"Reading the data took {:.2f} s of processor time, more than the {:.2f} s allowed for {} ({}); the "
				"data is refused",
				double(m_measured) / 1e9, double(m_allowed) / 1e9,
				payingBytes(m_paying, byArrival, m_arrived, "parsed"),
				m_parses > 1 ? fmt::format("{}, shared by {} parses", timeRate(), m_parses) : timeRate());
			return makeOFCondition(OFM_dcmdata, readWorkCode, OF_error, text.c_str());
		}
		case Excess::Memory:
		{
			// The ratio uses the arrived bytes or the paid bytes. When nothing was paid it is left
			// out rather than dividing by zero.
			std::string const perByte = byArrival
				? fmt::format(" ({:.0f} bytes per byte that arrived)", double(m_measured) / double(m_arrived))
				: m_paying > 0 ? fmt::format(" ({:.1f} bytes per byte read)", double(m_measured) / double(m_paying))
							   : std::string();
			std::string const text = fmt::format(
				"Reading the data took {:.0f} MiB of memory{}, more than the {:.0f} MiB allowed for {} ({}); the data "
				"is refused",
				mebibytes(m_measured), perByte, mebibytes(m_allowed),
				payingBytes(m_paying, byArrival, m_arrived, "read"), memoryRate());
			return makeOFCondition(OFM_dcmdata, readMemoryCode, OF_error, text.c_str());
		}
		case Excess::Together:
		{
			std::string const text = fmt::format(
				"Reading the data took {:.0f} MiB of memory while the other data of its load, or received at the same "
				"time, held {:.0f} MiB: more than their bound together, {:.0f} MiB ({} MiB and {} bytes per byte that "
				"arrived of them all); the data is refused",
				mebibytes(m_measured), mebibytes(m_paying), mebibytes(m_allowed), HeldTogether::slackHeld >> 20,
				HeldTogether::heldPerArrivedByte);
			return makeOFCondition(OFM_dcmdata, heldTogetherCode, OF_error, text.c_str());
		}
		case Excess::None:
			break;
	}
	// Excess::None gives EC_Normal, so a read that was not exceeded has no refusal.
	return EC_Normal;
}

OFCondition readWorkRefusal()
{
	std::string const text = fmt::format(
		"Reading the data costs more processor time than its bytes allow ({}); the data is refused", timeRate());
	// Shares its code with a time refusal from refusal(), so isReadWorkRefusal recognises both.
	return makeOFCondition(OFM_dcmdata, readWorkCode, OF_error, text.c_str());
}

OFCondition readMemoryRefusal()
{
	std::string const text =
		fmt::format("Reading the data takes more memory than its bytes allow ({}); the data is refused", memoryRate());
	return makeOFCondition(OFM_dcmdata, readMemoryCode, OF_error, text.c_str());
}

bool isReadWorkRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == readWorkCode;
}

bool isReadMemoryRefusal(OFCondition const& condition)
{
	// A refusal for what reads held together counts as a memory refusal too.
	return condition.module() == OFM_dcmdata &&
		(condition.code() == readMemoryCode || condition.code() == heldTogetherCode);
}

bool isHeldTogetherRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == heldTogetherCode;
}

// Only glibc's allocator is trimmed; elsewhere this does nothing.
void giveBackFreedMemory()
{
#ifdef __GLIBC__
	::malloc_trim(0);
#endif
}

} // namespace Vexaluma::Dicom
