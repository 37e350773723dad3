#include "Dicom/DicomReadWork.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>

#include <fmt/format.h>

#include <ctime>
#include <string>

namespace Vexaluma::Dicom {

namespace {

// The code of the conditions that refuse a read that cost too much.
constexpr unsigned short readWorkCode = 0x0F23;

std::int64_t threadNanoseconds()
{
	timespec now{};
	if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
		return 0;
	return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

bool ReadWork::look(std::uint64_t bytesRead)
{
	std::int64_t const now = threadNanoseconds();
	std::thread::id const thread = std::this_thread::get_id();
	if (m_start < 0 || thread != m_thread)
	{
		m_thread = thread;
		m_start = now;
		return false;
	}
	std::uint64_t const spent = now > m_start ? std::uint64_t(now - m_start) : 0;
	m_tooCostly = spent > slackNanoseconds + nanosecondsPerByte * bytesRead;
	return m_tooCostly;
}

OFCondition readWorkRefusal()
{
	std::string const text = fmt::format(
		"Reading the data cost more than {} s of processor time and {} us per byte, as elements far out of tag order "
		"do (sorting them costs time quadratic in their number); the data is refused",
		ReadWork::slackNanoseconds / 1'000'000'000.0, ReadWork::nanosecondsPerByte / 1000);
	return makeOFCondition(OFM_dcmdata, readWorkCode, OF_error, text.c_str());
}

bool isReadWorkRefusal(OFCondition const& condition)
{
	return condition.module() == OFM_dcmdata && condition.code() == readWorkCode;
}

} // namespace Vexaluma::Dicom
