#include "Dicom/DicomReadWork.h"
#include "Dicom/DicomHeldTogether.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace Vexaluma::Dicom {

namespace {

// The codes of the conditions that refuse a read that cost too much time, or built too much.
constexpr unsigned short readWorkCode = 0x0F23;
constexpr unsigned short readMemoryCode = 0x0F24;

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
	if (::getrusage(RUSAGE_THREAD, &usage) != 0)
		return {};
	auto const nanoseconds = [](timeval const& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
	return {(nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime)) / std::int64_t(ReadWork::runSlowdown()),
		std::int64_t(usage.ru_minflt)};
}

std::uint64_t pageBytes()
{
	static std::uint64_t const bytes = std::uint64_t(std::max<long>(::sysconf(_SC_PAGESIZE), 4096));
	return bytes;
}

} // namespace

bool ReadWork::look()
{
	ThreadClocks const now = threadClocks();
	std::thread::id const thread = std::this_thread::get_id();
	if (m_start < 0 || thread != m_thread)
	{
		m_thread = thread;
		m_start = now.nanoseconds;
		m_faultsAtStart = now.faults;
		m_newParse = false;
		return false;
	}
	if (m_newParse)
	{
		m_faultsAtStart = now.faults;
		m_newParse = false;
	}
	std::uint64_t const spent = now.nanoseconds > m_start ? std::uint64_t(now.nanoseconds - m_start) : 0;
	std::uint64_t const parsed = std::max(m_parsed, m_parsedBefore);
	if (spent > (slackNanoseconds + nanosecondsPerByte * parsed) / m_parses)
		m_excess = Excess::Time;
	std::uint64_t const touched =
		now.faults > m_faultsAtStart ? std::uint64_t(now.faults - m_faultsAtStart) * pageBytes() : 0;
	if (touched > slackBytesHeld + bytesHeldPerByte * m_taken)
		m_excess = Excess::Memory;
	// What inputs read side by side build is bounded together too.
	if (!chargeReadMemory(now.faults, pageBytes()))
		m_excess = Excess::Memory;
	return m_excess != Excess::None;
}

std::uint64_t ReadWork::leftNanoseconds() const
{
	std::uint64_t const allowed =
		(slackNanoseconds + nanosecondsPerByte * std::max(m_parsed, m_parsedBefore)) / m_parses;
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
	m_parsedBefore = std::max(m_parsedBefore, m_parsed);
	m_parsed = 0;
	m_taken = 0;
	m_calls = 0;
	m_newParse = true;
}

OFCondition ReadWork::refusal() const
{
	switch (m_excess)
	{
		case Excess::Time:
			return readWorkRefusal();
		case Excess::Memory:
			return readMemoryRefusal();
		case Excess::None:
			break;
	}
	return EC_Normal;
}

OFCondition readWorkRefusal()
{
	std::string const text = fmt::format(
		"Reading the data cost more than {} s of processor time and {} us per byte parsed, as elements far out of tag "
		"order do (sorting them costs time quadratic in their number); the data is refused",
		double(ReadWork::slackNanoseconds) / 1e9, double(ReadWork::nanosecondsPerByte) / 1000);
	return makeOFCondition(OFM_dcmdata, readWorkCode, OF_error, text.c_str());
}

OFCondition readMemoryRefusal()
{
	std::string const text = fmt::format(
		"Reading the data built more than {} MiB and {} bytes of memory per byte read, as a great many empty items or "
		"elements do (each costs the reader far more memory than its bytes); the data is refused",
		ReadWork::slackBytesHeld >> 20, ReadWork::bytesHeldPerByte);
	return makeOFCondition(OFM_dcmdata, readMemoryCode, OF_error, text.c_str());
}

bool isReadWorkRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == readWorkCode;
}

bool isReadMemoryRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == readMemoryCode;
}

} // namespace Vexaluma::Dicom
