#pragma once
// What a parse of outside bytes may cost in processor time and in memory. Some shapes cost the toolkit's reader far
// more than their bytes: it inserts each element it reads by a search from the end of its item's sorted list, so
// elements in descending tag order cost steps quadratic in their number (CT_small with 100,000 private elements in
// descending order: a minute of processor time); and it spends 130 to 260 bytes on each element and item it builds,
// so a sequence of empty items (8 bytes each) holds some thirty times its bytes. Real files pay many steps too, where
// an element repeats: a GE MR slice padded with 2.5 MB of zeros after its pixel data holds 311,295 elements
// (0000,0000), each searched for through its 99 elements before it is dropped, and is read in well under a second.
//
// So the read is not predicted but measured: the streams the toolkit reads outside bytes from look at the processor
// time their thread spent since the read began, and at the memory it touched for the first time (its page faults),
// and end the read once either is more than a slack and a rate per byte. Time is granted for the bytes the reader
// parsed: what it passes over or leaves in the source buys nothing, and a long value it reads whole (a copy) buys
// little. Memory is granted for every byte the reader took, since a value read whole is held. A real read costs some
// tenths of either rate; descending elements pass the time after some ten thousand, empty items the memory before
// they hold more than a dozen times their bytes beyond a slack.
#include <cstdint>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

class OFCondition;

namespace Vexaluma::Dicom {

class ReadWork
{
public:
	/// How many times this build's code runs slower than the plain build: the sanitizers check every access, and
	/// the bounds on real reads must hold under them too.
#if defined(__SANITIZE_THREAD__)
	static constexpr std::uint64_t buildSlowdown = 12;
#elif defined(__SANITIZE_ADDRESS__)
	static constexpr std::uint64_t buildSlowdown = 8;
#else
	static constexpr std::uint64_t buildSlowdown = 1;
#endif
	/// How many times slower than its build the process runs now: under valgrind's checker every instruction is
	/// translated and checked, and real reads must pass there too. Read once; the clocks ReadWork reads run this many
	/// times slower.
	static std::uint64_t runSlowdown()
	{
#ifdef RUNNING_ON_VALGRIND
		static std::uint64_t const slowdown = RUNNING_ON_VALGRIND ? 50 : 1;
		return slowdown;
#else
		return 1;
#endif
	}
	/// How many times the memory a read touches grows in this build: the sanitizers keep shadows of what is
	/// allocated, pad each allocation and hold freed memory back from reuse for a while.
#if defined(__SANITIZE_THREAD__)
	static constexpr std::uint64_t buildMemoryGrowth = 8;
	static constexpr std::uint64_t buildHeldBack = 0;
#elif defined(__SANITIZE_ADDRESS__)
	static constexpr std::uint64_t buildMemoryGrowth = 3;
	static constexpr std::uint64_t buildHeldBack = std::uint64_t(256) << 20; // the allocator's quarantine
#else
	static constexpr std::uint64_t buildMemoryGrowth = 1;
	static constexpr std::uint64_t buildHeldBack = 0;
#endif

	/// Processor time that any read may take beyond what its bytes allow.
	static constexpr std::uint64_t slackNanoseconds = 250'000'000 * buildSlowdown;
	/// Processor time per byte parsed that a read may take on top of the slack: about 0.8 s per MiB.
	static constexpr std::uint64_t nanosecondsPerByte = 800 * buildSlowdown;
	/// Of a single read from the stream, the bytes that count as parsed in full; of the rest, one in
	/// copiedBytesPerParsedByte counts (the reader copies a long value, it does not parse it).
	static constexpr std::uint64_t parsedPerRead = 64;
	static constexpr std::uint64_t copiedBytesPerParsedByte = 1024;

	/// Memory that any read may touch beyond what its bytes allow.
	static constexpr std::uint64_t slackBytesHeld = (std::uint64_t(64) << 20) * buildMemoryGrowth + buildHeldBack;
	/// Memory per byte taken that a read may touch on top of the slack.
	static constexpr std::uint64_t bytesHeldPerByte = 12 * buildMemoryGrowth;

	/// Of bytes decoded from what arrived (a deflated dataset, an answer in a content encoding), how many one byte that
	/// arrived pays for: parsed, for their time, and taken, for their memory. A real structured report's content
	/// items, which repeat their codes, deflate to some 1/40 to 1/55 of their bytes (every image's elements to far
	/// less), and cost the reader about a quarter of the time and one and a half times the memory that a byte parsed
	/// and taken allow: so a byte that arrived pays for what such a report costs (its time twice over, which a loaded
	/// machine's reads need), and zeros or elements that deflate a thousandfold buy no more.
	static constexpr std::uint64_t parsedPerArrivedByte = 32;
	static constexpr std::uint64_t takenPerArrivedByte = 64;
	/// Of the bytes a decoder makes, how many count as one byte parsed. zlib inflates some 2.2 ns per byte made where a
	/// byte deflates a thousandfold (zeros, the samples of a sparse volume): 2.3 us per byte that arrived, which that
	/// byte would not buy as a byte parsed. A byte made buys 12.5 ns, some five times that; what arrived still buys no
	/// more than parsedPerArrivedByte in all.
	static constexpr std::uint64_t madeBytesPerParsedByte = 64;

	/// A read whose bytes are parsed `parses` times in all (here and elsewhere), each parse taking its share of the
	/// time that the bytes allow.
	explicit ReadWork(unsigned parses = 1)
		: m_parses(parses > 0 ? parses : 1)
	{}

	/// The bytes read are decoded from `bytes` that arrived from outside: the time and memory they allow are those of
	/// at most parsedPerArrivedByte and takenPerArrivedByte times as many bytes, whatever the bytes read decode to.
	void paidFrom(std::uint64_t bytes)
	{
		m_arrived = bytes;
	}
	/// Starts the clocks of the read on this thread now: what it spends before its first byte is read (inflating what
	/// arrived) counts too.
	void begin()
	{
		if (m_start < 0)
			look();
	}

	/// The reader took `bytes` bytes from the stream in one read.
	void took(std::uint64_t bytes)
	{
		m_taken += bytes;
		m_parsed += bytes <= parsedPerRead ? bytes : parsedPerRead + (bytes - parsedPerRead) / copiedBytesPerParsedByte;
	}

	/// A decoder parsed `parsedBytes` bytes that arrived and made `madeBytes` bytes of them, which the read holds and
	/// then reads where `held`: the bytes parsed buy time as bytes parsed by the reader do, and so does one in
	/// madeBytesPerParsedByte of the bytes made, for the decoder's work on them; the bytes held buy memory as the
	/// bytes taken from them will (once).
	void decoded(std::uint64_t parsedBytes, std::uint64_t madeBytes, bool held)
	{
		std::uint64_t const madeBefore = m_made;
		m_made += madeBytes;
		m_parsed += parsedBytes + (m_made / madeBytesPerParsedByte - madeBefore / madeBytesPerParsedByte);
		if (held)
			m_held += madeBytes;
	}

	/// Counts a call of the reader on the stream; every so many calls the clocks are read. True from the
	/// measurement on that found the read too costly.
	bool tooCostly()
	{
		if (m_excess != Excess::None)
			return true;
		std::uint64_t const call = m_calls++;
		if (m_exceedAt != 0 && call + 1 >= m_exceedAt)
			m_excess = Excess::Time;
		else if (call % callsPerLook != 0)
			return false;
		return m_excess != Excess::None || look();
	}
	/// Makes the `calls`th call of tooCostly() from now find the read too costly in time, whatever the clocks say:
	/// how a test ends a read at each place where a measurement may end it.
	void exceedAtCall(std::uint64_t calls)
	{
		m_exceedAt = m_calls + calls;
	}
	/// Whether a measurement found the read too costly.
	bool exceeded() const
	{
		return m_excess != Excess::None;
	}
	/// The refusal of the read, for its time or its memory; EC_Normal while it is not exceeded.
	OFCondition refusal() const;

	/// The same bytes are parsed again from their start within this budget: the time already spent counts, the
	/// bytes parsed before still grant their time, and the memory is measured anew (what the last parse built is
	/// gone).
	/// The calls counted (see exceedAtCall) go on from those of the parses before.
	void again();

	/// The bytes parsed so far, as time is granted for them, and the bytes taken.
	std::uint64_t parsed() const
	{
		return m_parsed;
	}
	std::uint64_t taken() const
	{
		return m_taken;
	}

	/// What the parses measured here have left of the processor time that their bytes allow, read on the clock of
	/// this thread now: the time another parse of the same bytes may take on this thread (0 when none is left).
	std::uint64_t leftNanoseconds() const;

private:
	enum class Excess
	{
		None,
		Time,
		Memory,
		Together // what the inputs read at once held together
	};
	// A clock of the thread costs a system call: read at every call, it would cost more than the small reads it
	// measures. Between two looks the reader reads a few elements, whose insertion costs at most the elements already
	// in the item.
	static constexpr std::uint64_t callsPerLook = 64;

	bool look();
	// Of `bytes` read (parsed or taken), those that buy time or memory: no more than `perArrivedByte` times the bytes
	// that arrived.
	std::uint64_t paid(std::uint64_t bytes, std::uint64_t perArrivedByte) const;

	unsigned m_parses;
	// The bytes that arrived, where the bytes read were decoded from them (none: the bytes read arrived as they are).
	std::uint64_t m_arrived = ~std::uint64_t(0);
	// What the measurement that found the read too costly measured (nanoseconds, or bytes of memory touched), what
	// the bytes allowed then, and the bytes read that paid for it.
	std::uint64_t m_measured = 0;
	std::uint64_t m_allowed = 0;
	std::uint64_t m_paying = 0;
	std::uint64_t m_calls = 0;
	std::uint64_t m_exceedAt = 0; // the call (counted from 1) that finds the read too costly; 0: the clocks decide
	std::uint64_t m_taken = 0;
	std::uint64_t m_held = 0; // bytes a decoder made for the reader to read
	std::uint64_t m_made = 0; // bytes a decoder made, held or not
	std::uint64_t m_parsed = 0;
	std::uint64_t m_parsedBefore = 0; // by the parses of the same bytes before this one
	// When the read began on the thread that reads (a stream may be made on another): the clocks of that thread.
	std::thread::id m_thread;
	std::int64_t m_start = -1;
	std::int64_t m_faultsAtStart = 0;
	bool m_newParse = false;
	Excess m_excess = Excess::None;
};

/// The processor time this thread has spent, in nanoseconds, as ReadWork reads it.
std::int64_t threadProcessorNanoseconds();

/// The refusal of data whose read cost more processor time than ReadWork allows.
OFCondition readWorkRefusal();
/// The refusal of data whose read built more in memory than ReadWork allows.
OFCondition readMemoryRefusal();

/// Whether `condition` is the refusal of a read too costly in time.
bool isReadWorkRefusal(OFCondition const& condition);
/// Whether `condition` is the refusal of a read that built too much.
bool isReadMemoryRefusal(OFCondition const& condition);
/// Whether a read was refused as one whose data, beside the others of its load or received at the same time, held
/// more than their bound together (a memory refusal too): the data alone could be read.
bool isHeldTogetherRefusal(OFCondition const& condition);

/// After a read refused for memory has freed what it built: gives the freed memory back to the system. The allocator
/// keeps what a thread frees in that thread's arena, where reads on other threads do not take it again; the bounds
/// on what reads hold together count what each thread takes from the system, and take what a refused read built as
/// given back.
void giveBackFreedMemory();

} // namespace Vexaluma::Dicom
