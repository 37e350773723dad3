#pragma once
// What a parse of outside bytes may cost in processor time. Some shapes cost the toolkit's reader far more than their
// bytes: it inserts each element it reads by a search from the end of its item's sorted list, so elements in
// descending tag order cost steps quadratic in their number (CT_small with 100,000 private elements in descending
// order: a minute of processor time). Real files pay many steps too, where an element repeats: a GE MR slice padded
// with 2.5 MB of zeros after its pixel data holds 311,295 elements (0000,0000), each searched for through its 99
// elements before it is dropped, and is read in well under a second.
//
// So the read is not predicted but measured: the streams the toolkit reads outside bytes from look at the processor
// time their thread spent since the read began, and end the read once it is more than a slack and a rate per byte
// that arrived. A real read of the smallest elements costs some hundredths of that rate (a few times more under the
// sanitizers); descending elements pass it after some ten thousand, within about a second.
#include <cstdint>
#include <thread>

class OFCondition;

namespace Vexaluma::Dicom {

class ReadWork
{
public:
	/// Processor time that any read may take beyond what its bytes allow.
	static constexpr std::uint64_t slackNanoseconds = 500'000'000;
	/// Processor time per byte read that a read may take on top of the slack.
	static constexpr std::uint64_t nanosecondsPerByte = 4'000;

	/// Counts a call of the reader on the stream, `bytesRead` bytes into it; every so many calls the clock is read.
	/// True from the measurement on that found the read too costly.
	bool tooCostly(std::uint64_t bytesRead)
	{
		if (m_tooCostly)
			return true;
		if (m_calls++ % callsPerLook != 0)
			return false;
		return look(bytesRead);
	}
	/// Whether a measurement found the read too costly.
	bool exceeded() const { return m_tooCostly; }

private:
	// A clock of the thread costs a system call: read at every call, it would cost more than the small reads it
	// measures. Between two looks the reader reads a few elements, whose insertion costs at most the elements already
	// in the item.
	static constexpr std::uint64_t callsPerLook = 64;

	bool look(std::uint64_t bytesRead);

	std::uint64_t m_calls = 0;
	// When the read began on the thread that reads (a stream may be made on another): the clock of that thread.
	std::thread::id m_thread;
	std::int64_t m_start = -1;
	bool m_tooCostly = false;
};

/// The refusal of data whose read cost more than ReadWork allows.
OFCondition readWorkRefusal();

/// Whether `condition` is that refusal.
bool isReadWorkRefusal(OFCondition const& condition);

} // namespace Vexaluma::Dicom
