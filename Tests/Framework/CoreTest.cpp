// Log, text helpers, byte sizes, signals, small utilities, colours, pose decomposition and file helpers.
#include <VexalumaFramework/Core/ByteBuffer.h>
#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Core/Math.h>
#include <VexalumaFramework/Core/Platform.h>
#include <VexalumaFramework/Core/Pose.h>
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/Core/String.h>
#include <VexalumaFramework/Core/Utils.h>
#include <VexalumaFramework/Filesystem/Directory.h>
#include <VexalumaFramework/Filesystem/File.h>
#include <VexalumaFramework/Filesystem/Filesystem.h>

#include "Common/LogCapture.h"
#include "Common/TestData.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace Vexaluma;
using Level = Log::Level;

namespace {

// Every log test starts from a known state and gives the process-wide log back as it found it.
class LogTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The sinks and the global level are saved before anything is cleared, so TearDown can
		// restore them. After this the memory sink is the only sink, so record counts reflect this
		// test alone.
		m_savedSinks = Log::getSinks();
		m_savedLevel = Log::globalLevel();
		Log::removeAllSinks();
		// Channel levels are reset so that a level set by an earlier test cannot change what is
		// accepted here.
		Log::resetChannelLevels();
		Log::setGlobalLevel(Level::Info);
		Log::addSink(m_memory);
	}
	void TearDown() override
	{
		// Removing every sink first means the re-added saved sinks are the only ones afterwards.
		Log::removeAllSinks();
		Log::resetChannelLevels();
		Log::setGlobalLevel(m_savedLevel);
		// Sinks are re-added in their saved order, which keeps the order in which they are called,
		// as SinksAreCalledInOrderAndCanBeRemoved checks.
		for (auto& s : m_savedSinks)
			Log::addSink(s);
	}
	std::shared_ptr<Log::MemorySink> m_memory = std::make_shared<Log::MemorySink>();
	std::vector<std::shared_ptr<Log::Sink>> m_savedSinks;
	Level m_savedLevel = Level::Info;
};

TEST_F(LogTest, GlobalAndChannelLevelsDecideAcceptance)
{
	Log::setChannelLevel("Quiet", Level::Error);
	// Each case is checked two ways: through isAccepted, and by counting the records that really
	// reach the memory sink. The two answers must agree.
	struct Case
	{
		Level level;
		char const* channel;
		bool accepted;
	} const cases[] = {
		{Level::Debug, "", false}, // below the global level
		{Level::Info, "", true}, // the unnamed channel
		{Level::Info, "DICOM", true}, // a channel without a level of its own
		{Level::Warning, "Quiet", false}, {Level::Error, "Quiet", true},
		{Level::Fatal, "Quiet.Sub", true}, // levels are per exact channel name
		{Level::Off, "", false}, // Off is never a record level
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(std::string(Log::levelName(c.level)) + " on '" + c.channel + "'");
		EXPECT_EQ(Log::isAccepted(c.level, c.channel), c.accepted);
		// Clearing the sink before each case makes the count refer to this case's record alone.
		m_memory->clear();
		Log::log(c.level, c.channel, "message");
		EXPECT_EQ(m_memory->records().size(), c.accepted ? 1u : 0u);
	}

	// The global level is tested before the channel's, so a channel cannot open what the global level closes.
	Log::setChannelLevel("Open", Level::Trace);
	// The channel allows Trace but the global level is still Info, so Debug is refused.
	EXPECT_FALSE(Log::isAccepted(Level::Debug, "Open"));
	// With the global level at Trace, "Open" accepts Trace, while "Quiet" still refuses Warning.
	// The stricter of the two levels decides.
	Log::setGlobalLevel(Level::Trace);
	EXPECT_TRUE(Log::isAccepted(Level::Trace, "Open"));
	EXPECT_FALSE(Log::isAccepted(Level::Warning, "Quiet"));
	// After the reset "Quiet" has no level of its own, so Warning passes the global Trace level.
	Log::resetChannelLevels();
	EXPECT_TRUE(Log::isAccepted(Level::Warning, "Quiet"));
}

TEST_F(LogTest, MacroFormatsOnlyAcceptedRecordsAndRecordsTheSourceLine)
{
	// The counter shows whether the macro's arguments were evaluated at all.
	int evaluated = 0;
	// Debug is below the global Info level. The count staying at 0 shows that a refused record's
	// arguments are neither evaluated nor formatted.
	VEXALUMA_LOG(Level::Debug, "DICOM", "value {}", ++evaluated);
	EXPECT_EQ(evaluated, 0);
	EXPECT_TRUE(m_memory->records().empty());

	// __LINE__ + 1 is the line of the macro call below, which the record must carry as its source
	// line.
	int const line = __LINE__ + 1;
	// The increment runs once here, so the message reads "value 1 of x".
	VEXALUMA_LOG(Level::Warning, "DICOM", "value {} of {}", ++evaluated, "x");
	ASSERT_EQ(m_memory->records().size(), 1u);
	auto const r = m_memory->records().front();
	EXPECT_EQ(r.message, "value 1 of x");
	EXPECT_EQ(r.channel, "DICOM");
	EXPECT_EQ(r.level, Level::Warning);
	EXPECT_EQ(r.line, line);
	EXPECT_NE(r.file.find("CoreTest.cpp"), std::string::npos);
	// count filters by level, by channel and by an optional text in the message. A wrong text, a
	// wrong level or the unnamed channel each give zero, so "" does not match every channel.
	EXPECT_EQ(m_memory->count(Level::Warning, "DICOM", "of x"), 1u);
	EXPECT_EQ(m_memory->count(Level::Warning, "DICOM", "absent"), 0u);
	EXPECT_EQ(m_memory->count(Level::Error, "DICOM"), 0u);
	EXPECT_EQ(m_memory->count(Level::Warning, ""), 0u);
}

TEST_F(LogTest, SinksAreCalledInOrderAndCanBeRemoved)
{
	// The sink appends its id to a shared vector, so the vector shows the order in which sinks are
	// called.
	struct OrderSink : Log::Sink
	{
		OrderSink(std::vector<int>& calls, int id)
			: calls(calls)
			, id(id)
		{}
		void write(Log::Record const&) override { calls.push_back(id); }
		// The reference ties each sink to the vector declared in the test body.
		std::vector<int>& calls;
		int id;
	};
	std::vector<int> calls;
	auto first = std::make_shared<OrderSink>(calls, 1);
	auto second = std::make_shared<OrderSink>(calls, 2);
	Log::addSink(first);
	Log::addSink(second);
	auto sinks = Log::getSinks();
	// Three sinks: the memory sink from SetUp first, then the two added here, in the order they
	// were added.
	ASSERT_EQ(sinks.size(), 3u);
	EXPECT_EQ(sinks[0].get(), m_memory.get());
	EXPECT_EQ(sinks[2].get(), second.get());

	Log::log(Level::Error, "c", "one");
	EXPECT_EQ(calls, (std::vector<int>{1, 2}));
	// removeSink identifies the sink by its address.
	Log::removeSink(first.get());
	Log::log(Level::Error, "c", "two");
	EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
	// The memory sink received both records; removing a different sink left it untouched.
	EXPECT_EQ(m_memory->records().size(), 2u);
}

TEST_F(LogTest, FileSinkKeepsTheGivenPathForAFileAndForAFolder)
{
	std::string const dir = ::Vexaluma::Test::makeScratchDir("filesink");
	Filesystem::Path const file = Filesystem::Path(dir) / "host.log";
	auto fileSink = std::make_shared<Log::FileSink>(file);
	// Given a folder, FileSink reports the folder as path() and writes to framework.log inside it,
	// as reported by filePath().
	auto folderSink = std::make_shared<Log::FileSink>(Filesystem::Path(dir));
	EXPECT_EQ(fileSink->path().string(), file.string());
	EXPECT_EQ(folderSink->path().string(), dir);
	EXPECT_EQ(folderSink->filePath().string(), (Filesystem::Path(dir) / "framework.log").string());
	Log::addSink(fileSink);
	Log::addSink(folderSink);
	// The source file and line are passed explicitly, so the expected text is fixed: lower-case
	// level name, channel in brackets, source in parentheses.
	Log::log(Level::Warning, "Chan", "written to disk", "src.cpp", 7);
	Log::removeSink(fileSink.get());
	Log::removeSink(folderSink.get());
	// The same record must appear in both files, the one named directly and the one inside the
	// folder.
	for (auto const& path : {file, folderSink->filePath()})
	{
		auto const text = Filesystem::File(path).readText();
		ASSERT_TRUE(text.has_value()) << path.string();
		EXPECT_NE(text->find("warning [Chan] written to disk (src.cpp:7)"), std::string::npos) << *text;
	}
	// The first FileSink among the sinks is found by type, the way a plug-in looks for the host's log folder.
	Log::addSink(folderSink);
	std::shared_ptr<Log::FileSink> found;
	for (auto const& s : Log::getSinks())
		if ((found = std::dynamic_pointer_cast<Log::FileSink>(s)))
			break;
	ASSERT_TRUE(found);
	EXPECT_TRUE(found->path().isDirectory());
	std::filesystem::remove_all(dir);
}

TEST_F(LogTest, FileSinkFilesAreTheOwnersAloneWhateverTheUmaskOrAnEarlierMode)
{
	std::string const dir = ::Vexaluma::Test::makeScratchDir("filesink-mode");
	Filesystem::Path const kept = Filesystem::Path(dir) / "kept.log";
	// An existing file with one line in it is opened with every permission bit set. Appending must
	// keep the line, yet the mode must still be narrowed.
	ASSERT_TRUE(Filesystem::File(kept).writeText("earlier line\n"));
	std::filesystem::permissions(kept.string(), std::filesystem::perms::all);
	struct Case
	{
		Filesystem::Path path;
		bool truncate;
		Filesystem::Path written;
		bool earlierLineKept;
	};
	// A new file and a folder are opened with truncation. The existing file is opened without
	// truncation, so its earlier line must survive.
	Case const cases[] = {
		{Filesystem::Path(dir) / "new.log", true, Filesystem::Path(dir) / "new.log", false},
		{Filesystem::Path(dir), true, Filesystem::Path(dir) / "framework.log", false},
		{kept, false, kept, true},
	};
	// With the umask at 0, any narrowing of the mode must come from FileSink itself. The previous
	// mask is restored after the loop.
	mode_t const previousMask = ::umask(0);
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.written.string());
		auto sink = std::make_shared<Log::FileSink>(c.path, c.truncate);
		EXPECT_TRUE(sink->isOpen());
		Log::addSink(sink);
		// An empty file name and line -1 pass no source location.
		Log::log(Level::Warning, "Chan", "patient data", "", -1);
		Log::removeSink(sink.get());
		// All three cases must end at owner read and write only, including the file that was made
		// open to all.
		EXPECT_EQ(std::filesystem::status(c.written.string()).permissions(),
			std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
		auto const text = Filesystem::File(c.written).readText();
		ASSERT_TRUE(text.has_value());
		EXPECT_NE(text->find("patient data"), std::string::npos);
		// The earlier line must be present for the kept file alone.
		EXPECT_EQ(text->find("earlier line") != std::string::npos, c.earlierLineKept);
	}
	::umask(previousMask);
	std::filesystem::remove_all(dir);
}

TEST_F(LogTest, ConcurrentLoggingLosesNothing)
{
	std::vector<std::thread> threads;
	// Four threads each write 250 records. An exact total of 1000 shows that no record is lost or
	// doubled under concurrent logging.
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([t] {
			for (int i = 0; i < 250; ++i)
				VEXALUMA_LOG(Level::Info, "T", "thread {} record {}", t, i);
		});
	for (auto& th : threads)
		th.join();
	EXPECT_EQ(m_memory->count(Level::Info, "T"), 1000u);
}

TEST(LogLevels, NamesAndNumbersParse)
{
	Level l = Level::Off;
	// Parsing accepts the abbreviation "Warn", the number "0" for Trace, and upper case with
	// surrounding spaces.
	EXPECT_TRUE(Log::parseLevel("Warn", l));
	EXPECT_EQ(l, Level::Warning);
	EXPECT_TRUE(Log::parseLevel("0", l));
	EXPECT_EQ(l, Level::Trace);
	EXPECT_TRUE(Log::parseLevel(" ERROR ", l));
	EXPECT_EQ(l, Level::Error);
	// "7" and "loud" fail. The variable keeps Error from the last successful parse, so a failed
	// parse leaves it unchanged.
	EXPECT_FALSE(Log::parseLevel("7", l));
	EXPECT_FALSE(Log::parseLevel("loud", l));
	EXPECT_EQ(l, Level::Error);
}

// ---- String ----

TEST(String, SplitKeepsEmptyPiecesUnlessAsked)
{
	using V = std::vector<std::string>;
	// Empty text gives one empty piece, not none. A multi-character separator is matched whole, so
	// "a##" split at "##" gives "a" and "". SkipEmpty drops only pieces that are empty as they
	// stand, so without Trim " , " keeps two spaces. An empty separator returns the whole text.
	struct Case
	{
		char const* text;
		char const* sep;
		int options;
		V expected;
	} const cases[] = {
		{"", "#", String::None, {""}},
		{"a##", "#", String::None, {"a", "", ""}},
		{"a##", "##", String::None, {"a", ""}},
		{"$0000$", "$", String::None, {"", "0000", ""}},
		{"IMG_$00$.dcm", "$", String::None, {"IMG_", "00", ".dcm"}},
		{"a, b ,,c", ",", String::Trim, {"a", "b", "", "c"}},
		{"a, b ,,c", ",", String::Trim | String::SkipEmpty, {"a", "b", "c"}},
		{" , ", ",", String::SkipEmpty, {" ", " "}},
		{"abc", "", String::None, {"abc"}},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(std::string("'") + c.text + "' at '" + c.sep + "'");
		EXPECT_EQ(String::split(c.text, c.sep, c.options), c.expected);
		// splitRef returns views, which are copied into strings so both results are compared
		// against the same expected vector.
		auto refs = String::splitRef(c.text, c.sep, c.options);
		EXPECT_EQ(V(refs.begin(), refs.end()), c.expected);
	}
}

TEST(String, TrimCaseJoinReplace)
{
	// The default trim removes tabs, carriage returns and newlines as well as spaces.
	std::string s = "  \t value \r\n";
	String::trim(s);
	EXPECT_EQ(s, "value");
	std::string digits = "00120.5";
	// Only leading and trailing characters from the set are removed: "00120.5" keeps its inner
	// zero and becomes "120.5".
	String::trim(digits, "0");
	EXPECT_EQ(digits, "120.5");
	// Both ends are stripped of any character in the set, so "12.50ABC3.0" leaves "ABC".
	EXPECT_EQ(String::trimCopy("12.50ABC3.0", "0123456789."), "ABC");
	EXPECT_EQ(String::trimCopy("   "), "");

	EXPECT_EQ(String::toUpperCopy("Straße abc"), "STRAßE ABC"); // ASCII only: UTF-8 bytes stay
	EXPECT_EQ(String::toLowerCopy("DICOM.Pacs"), "dicom.pacs");
	// The comparison ignores case, and a prefix longer than the text never matches.
	EXPECT_TRUE(String::iStartsWith("Content-Type: multipart", "content-type:"));
	EXPECT_FALSE(String::iStartsWith("Content", "content-type"));
	EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
	// An empty list gives an empty string, and a single item gets no separator.
	EXPECT_EQ(String::join({}, ","), "");
	EXPECT_EQ(String::join({"only"}, ","), "only");

	std::string r = "a.b.c";
	String::replaceAll(r, ".", ".."); // the replacement is not scanned again
	EXPECT_EQ(r, "a..b..c");
	// An empty pattern leaves the string unchanged instead of inserting anything.
	String::replaceAll(r, "", "x");
	EXPECT_EQ(r, "a..b..c");
}

TEST(String, NaturalCompareOrdersDigitRunsByValue)
{
	struct Case
	{
		char const* a;
		char const* b;
		int sign;
	} const cases[] = {
		{"img2.dcm", "img10.dcm", -1}, {"img10.dcm", "img2.dcm", 1}, {"a/9/x", "a/10/x", -1}, {"file", "file", 0},
		{"file1", "file01", -1}, // same value: the shorter run first
		{"abc", "abd", -1}, {"abc", "ab", 1}, {"B", "a", -1}, // byte-wise outside digits
		{"x99999999999999999999999", "x100000000000000000000000", -1}, // longer than any integer type
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
		// Only the sign of the result is compared, via (r > 0) - (r < 0). For example, "img2" vs
		// "img10" compares the runs 2 and 10 by value, so it is negative even though '1' sorts
		// before '2' byte by byte.
		int const r = String::naturalCompare(c.a, c.b);
		EXPECT_EQ((r > 0) - (r < 0), c.sign);
	}
}

// ---- ByteSize, ByteBuffer, Platform ----

TEST(ByteSize, UnitsAreBinaryAndTruncate)
{
	// Units are binary: 2048 MB is 2048·1024·1024 bytes, or 2^31. The long long literal keeps the
	// expected value from overflowing int.
	EXPECT_EQ(ByteSize::fromMB(2048).numBytes(), 2048LL * 1024 * 1024);
	EXPECT_EQ(ByteSize::fromMB(3).numKB(), 3072);
	// 1048575 bytes is one byte short of 1 MB, so numMB truncates to 0 and numKB to 1023 (1048575
	// / 1024 ≈ 1023.999).
	EXPECT_EQ(ByteSize::fromBytes(1048575).numMB(), 0);
	EXPECT_EQ(ByteSize::fromBytes(1048575).numKB(), 1023);
	// 1536 KB is 1.5 MB, which truncates to 1.
	EXPECT_EQ(ByteSize::fromKB(1536).numMB(), 1);
	EXPECT_TRUE(ByteSize::fromKB(1) + ByteSize::fromBytes(1) > ByteSize::fromKB(1));
	// 1 MB minus 1024 KB equals a default-constructed ByteSize, that is zero.
	EXPECT_EQ(ByteSize::fromMB(1) - ByteSize::fromKB(1024), ByteSize());
}

TEST(Platform, EnvironmentAndDemangling)
{
	::setenv("VEXALUMA_TEST_VARIABLE", "set", 1);
	EXPECT_EQ(Platform::getEnvironmentVariable("VEXALUMA_TEST_VARIABLE", "fallback"), "set");
	::unsetenv("VEXALUMA_TEST_VARIABLE");
	// The fallback is returned once the variable is unset.
	EXPECT_EQ(Platform::getEnvironmentVariable("VEXALUMA_TEST_VARIABLE", "fallback"), "fallback");
	// A mangled typeid name demangles to the fully qualified name. Text that is not a mangled
	// name, or a null pointer, gives an empty string rather than the input echoed back.
	EXPECT_EQ(Platform::demangleTypeName(typeid(Log::MemorySink).name()), "Vexaluma::Log::MemorySink");
	EXPECT_EQ(Platform::demangleTypeName("not a mangled name"), "");
	EXPECT_EQ(Platform::demangleTypeName(nullptr), "");
}

// ---- Signals ----

struct Receiver : SignalReceiver
{
	// Because Receiver derives from SignalReceiver, destroying it is expected to end its
	// connections.
	void onValue(int v) { values.push_back(v); }
	std::vector<int> values;
};

TEST(Signal, ReceiverEndsItsConnectionsWhicheverSideGoesFirst)
{
	Signal<int> signal;
	auto receiver = std::make_unique<Receiver>();
	Connection c = signal.connect(receiver.get(), &Receiver::onValue);
	signal.emitSignal(1);
	EXPECT_EQ(receiver->values, std::vector<int>{1});
	// Destroying the receiver disconnects c. The next emission must reach no slot, and the
	// signal's connection count drops to 0.
	receiver.reset();
	EXPECT_FALSE(c.connected());
	signal.emitSignal(2); // must not call into the destroyed receiver
	EXPECT_EQ(signal.numConnections(), 0u);

	// Here the signal dies first while still connected, and survivor's destructor at the end of
	// the test must cope with that.
	Receiver survivor;
	{
		Signal<int> shortLived;
		shortLived.connect(&survivor, &Receiver::onValue);
		shortLived.emitSignal(3);
	}
	EXPECT_EQ(survivor.values, std::vector<int>{3}); // and its destructor copes with the signal being gone
}

TEST(Signal, SlotsMayDisconnectAndDestroyDuringEmission)
{
	Signal<> signal;
	std::vector<std::string> calls;
	// second is declared before first's lambda, so the lambda can capture it by reference and
	// disconnect it.
	Connection second;
	Connection first = signal.connect([&] {
		calls.push_back("first");
		first.disconnect(); // itself
		second.disconnect(); // a later slot: not called any more
	});
	second = signal.connect([&] { calls.push_back("second"); });
	signal.connect([&] { calls.push_back("third"); });
	Connection dropped = signal.connect([&] { calls.push_back("kept"); });
	// Overwriting a Connection handle leaves its slot connected; only disconnecting or destroying
	// the receiver ends it.
	dropped = Connection(); // dropping a handle does not disconnect
	signal.emitSignal();
	// On the first emission, second is disconnected by first before it is reached, so "first",
	// "third" and "kept" run.
	EXPECT_EQ(calls, (std::vector<std::string>{"first", "third", "kept"}));
	signal.emitSignal();
	// On the second emission, first and second are both gone, so only third and kept run, bringing
	// the total to 5.
	EXPECT_EQ(calls.size(), 5u);

	// A slot that destroys the object owning the signal.
	struct Owner
	{
		// The signal is a member of the very object its first slot destroys.
		SignalImpl<false, Owner const*> signalDeleted;
	};
	auto owner = std::make_unique<Owner>();
	int after = 0;
	// The first slot resets owner, which destroys the signal in the middle of emission. The second
	// slot must not run, so after stays 0.
	owner->signalDeleted.connect([&](Owner const*) { owner.reset(); });
	owner->signalDeleted.connect([&](Owner const*) { ++after; });
	owner->signalDeleted.emitSignal(owner.get());
	EXPECT_FALSE(owner);
	EXPECT_EQ(after, 0); // the signal is gone, and with it the slots it had not reached yet
}

TEST(Signal, CopiesStartEmpty)
{
	Signal<int> a;
	int calls = 0;
	a.connect([&](int) { ++calls; });
	// Copy construction, and the copy assignment below, give b none of a's slots, while a keeps
	// its own.
	Signal<int> b(a);
	b.emitSignal(1);
	EXPECT_EQ(calls, 0);
	b = a;
	b.emitSignal(1);
	EXPECT_EQ(calls, 0);
	a.emitSignal(1);
	EXPECT_EQ(calls, 1);
}

// ---- Utils ----

enum class Option : int
{
	// The values are single bits, so flags combine by bit-or: A | C = 1 | 4 = 5.
	None = 0,
	A = 1,
	B = 2,
	C = 4
};

TEST(Utils, FlagsAndExpected)
{
	Utils::Flags<Option> f = Option::A;
	f |= Option::C;
	EXPECT_TRUE(f.testFlag(Option::A));
	EXPECT_FALSE(f.testFlag(Option::B));
	EXPECT_TRUE(f.testFlag(Option::C));
	EXPECT_EQ(f.value(), 5);
	// None is 0. It tests false against the set 5 but true for an empty set.
	EXPECT_FALSE(f.testFlag(Option::None));
	EXPECT_TRUE(Utils::Flags<Option>().testFlag(Option::None));
	// Clearing A from 5 leaves 4, which is C alone.
	f.setFlag(Option::A, false);
	EXPECT_EQ(f, Utils::Flags<Option>(4));

	// Expected holds either a value or an error. Reaching for the side that is absent throws
	// BadExpectedAccess, and valueOr returns the fallback when an error is held.
	Utils::Expected<std::string, int> good(std::string("value"));
	Utils::Expected<std::string, int> bad = Utils::makeUnexpected(404);
	EXPECT_TRUE(good.hasValue());
	EXPECT_EQ(good->size(), 5u);
	// An Expected holding an error converts to false.
	EXPECT_FALSE(bad);
	EXPECT_EQ(bad.error(), 404);
	EXPECT_EQ(bad.valueOr("none"), "none");
	EXPECT_THROW(bad.value(), Utils::BadExpectedAccess);
	EXPECT_THROW(good.error(), Utils::BadExpectedAccess);
}

TEST(Utils, SampleFromSequenceClampsAndBlendsNeighbours)
{
	// 4.0 appears twice, at indexes 2 and 3. x = 6.0 blends 60 (the later 4.0) with 100 at t =
	// 0.5, giving 80. x = 3.99 blends 20 and 50 at t ≈ 0.9967, giving about 49.9. Values outside
	// 0..8 clamp to the first or last y.
	std::vector<double> const xs{0.0, 1.0, 4.0, 4.0, 8.0};
	std::vector<unsigned short> const ys{10, 20, 50, 60, 100};
	// The cast truncates, which is why 49.9 becomes 49 rather than 50.
	auto blend = [](unsigned short a, unsigned short b, double t) {
		return static_cast<unsigned short>(a * (1.0 - t) + b * t);
	};
	struct Case
	{
		double x;
		unsigned short expected;
	} const cases[] = {
		{-5.0, 10},
		{0.0, 10},
		{0.5, 15},
		{1.0, 20},
		{2.5, 35},
		{3.99, 49},
		{6.0, 80},
		{8.0, 100},
		{1e9, 100},
	};
	for (auto const& c : cases)
		EXPECT_EQ(Utils::sampleFromSequence(xs, ys, c.x, blend), c.expected) << "x = " << c.x;
	// Empty sequences give 0.
	EXPECT_EQ(Utils::sampleFromSequence(std::vector<double>{}, std::vector<unsigned short>{}, 1.0, blend), 0);

	// The search over a large table agrees with a linear scan.
	std::vector<int> table(1000);
	// table[i] is 3i, so the expected index for x is x / 3.
	for (int i = 0; i < 1000; ++i)
		table[static_cast<std::size_t>(i)] = i * 3;
	for (int x : {0, 1, 2, 3, 1500, 2996, 2997})
	{
		// For x = 1500 the search gives 500, since table[500] = 1500. x = 2997 equals table[999],
		// yet the expected result is capped at 998, like x = 2996.
		int const found = Math::BisectionSearch(0, 999, [&](int i) { return x >= table[static_cast<std::size_t>(i)]; });
		EXPECT_EQ(found, std::min(x / 3, 998)) << x;
	}
}

// ---- Math and Pose ----

TEST(Math, LabConversionMatchesReferenceValuesAndRoundTrips)
{
	struct Case
	{
		// Lab values must match within 0.02, and the round trip back to RGB within 1e-3.
		Eigen::Vector3d rgb, lab;
	} const cases[] = {
		{{1, 1, 1}, {100.0, 0.0, 0.0}},
		{{0, 0, 0}, {0.0, 0.0, 0.0}},
		{{1, 0, 0}, {53.2408, 80.0925, 67.2032}},
		{{0, 0, 1}, {32.2970, 79.1875, -107.8602}},
		{{0.5, 0.5, 0.5}, {53.3889, 0.0, 0.0}},
	};
	for (auto const& c : cases)
	{
		EXPECT_LT((Math::RGBtoLAB(c.rgb) - c.lab).norm(), 0.02) << c.rgb.transpose();
		EXPECT_LT((Math::LABtoRGB(c.lab) - c.rgb).norm(), 1e-3) << c.lab.transpose();
	}
	// Out-of-gamut L*a*b* values clamp into 0..1.
	Eigen::Vector3d const clamped = Math::LABtoRGB({50, 120, -120});
	// Each channel must lie in 0..1.
	EXPECT_TRUE((clamped.array() >= 0.0).all() && (clamped.array() <= 1.0).all());
}

TEST(Math, UniqueColorsAreDistinctAndRepeatable)
{
	// Calling the function twice with the same arguments must give the same colours. Each colour
	// must have L* of at least 40, and every pair must lie more than 20 apart in Lab.
	auto const colours = Math::generateUniqueColors(12, false);
	ASSERT_EQ(colours.size(), 12u);
	EXPECT_EQ(Math::generateUniqueColors(12, false), colours);
	// closest starts very high, so the first pair always lowers it.
	double closest = 1e9;
	for (std::size_t i = 0; i < colours.size(); ++i)
	{
		EXPECT_GE(Math::RGBtoLAB(colours[i]).x(), 40.0 - 1e-9);
		for (std::size_t j = i + 1; j < colours.size(); ++j)
			closest = std::min(closest, (Math::RGBtoLAB(colours[i]) - Math::RGBtoLAB(colours[j])).norm());
	}
	EXPECT_GT(closest, 20.0);
	// Large counts and zero must both give exactly the number asked for.
	EXPECT_EQ(Math::generateUniqueColors(300, true).size(), 300u);
	EXPECT_TRUE(Math::generateUniqueColors(0, true).empty());
}

TEST(Pose, RigidMatricesHaveNoScaleOrShear)
{
	Eigen::Matrix4d rigid = Eigen::Matrix4d::Identity();
	// The rotations are 0.3 rad about Z, −0.2 about Y and 0.1 about X. The last check expects r to
	// hold (0.1, −0.2, 0.3) converted to degrees.
	rigid.block<3, 3>(0, 0) = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
		Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
								  .toRotationMatrix();
	rigid.block<3, 1>(0, 3) = Eigen::Vector3d(-120.5, 33.0, 7.25);

	Eigen::Matrix4d scaled = rigid;
	// Right-multiplying by a diagonal matrix scales the second column by 1.2.
	scaled.block<3, 3>(0, 0) *= Eigen::Vector3d(1.0, 1.2, 1.0).asDiagonal();
	Eigen::Matrix4d sheared = rigid;
	// Right-multiplying applies the shear in the rotation's own frame.
	sheared.block<3, 3>(0, 0) =
		sheared.block<3, 3>(0, 0) * (Eigen::Matrix3d() << 1, 0.2, 0, 0, 1, 0, 0, 0, 1).finished();
	Eigen::Matrix4d mirrored = rigid;
	// Negating one column makes the determinant −1, so the matrix is no longer a rotation.
	mirrored.col(0) *= -1.0;

	struct Case
	{
		char const* name;
		Eigen::Matrix4d m;
		bool rigid;
	} const cases[] = {
		{"rigid", rigid, true}, {"scaled", scaled, false}, {"sheared", sheared, false}, {"mirrored", mirrored, false}};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.name);
		Eigen::Vector3d t, r, s, h;
		// Only the 3×3 block differs between the cases, so the translation must come out the same
		// in each.
		Pose::matToAffine(c.m, t, r, s, h, true);
		EXPECT_LT((t - rigid.block<3, 1>(0, 3)).norm(), 1e-12);
		// s and h must be near zero for the rigid matrix and exceed 0.1 for the scaled, sheared
		// and mirrored ones.
		EXPECT_EQ(s.norm() <= 0.1 && h.norm() <= 0.1, c.rigid) << s.transpose() << " / " << h.transpose();
		// The parts rebuild the matrix.
		EXPECT_LT((Pose::affineToMat(t, r, s, h, true) - c.m).norm(), 1e-9);
	}
	Eigen::Vector3d t, r, s, h;
	Pose::matToAffine(rigid, t, r, s, h, true);
	EXPECT_LT((r - Eigen::Vector3d(0.1, -0.2, 0.3) * 180.0 / M_PI).norm(), 1e-9);
}

// ---- Files ----

class FileHelpers : public ::testing::Test
{
protected:
	// Each test removes the scratch folder its fixture created.
	void TearDown() override { std::filesystem::remove_all(m_dir); }
	std::string m_dir = ::Vexaluma::Test::makeScratchDir("files");
};

TEST_F(FileHelpers, ReadBinaryTellsEmptyFromUnreadable)
{
	Filesystem::Path const dir(m_dir);
	Filesystem::File const data(dir / "data.bin");
	// The length 4 is given explicitly because the data begins with a NUL byte, where the char*
	// constructor would stop.
	std::string const bytes("\x00\x01\x02\xff", 4);
	ASSERT_TRUE(data.writeBinary(bytes.data(), bytes.size()));
	ByteBuffer const read = data.readBinary();
	ASSERT_FALSE(read.isNull());
	EXPECT_EQ(read.toStringView(), bytes);
	EXPECT_EQ(data.size(), 4);

	Filesystem::File const empty(dir / "empty.bin");
	// Writing zero bytes from a null pointer creates an empty file.
	ASSERT_TRUE(empty.writeBinary(nullptr, 0));
	ByteBuffer const none = empty.readBinary();
	// An empty file gives non-null data with size 0, which tells it apart from an unreadable path.
	EXPECT_NE(none.data(), nullptr);
	EXPECT_EQ(none.size(), 0u);

	std::string const fifo = (dir / "pipe").string();
	// The FIFO is a path that exists but is not a regular file. A missing file, a folder and the
	// FIFO all give null data.
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	for (auto const& path : {dir / "missing.bin", dir, Filesystem::Path(fifo)})
	{
		ByteBuffer const b = Filesystem::File(path).readBinary();
		EXPECT_EQ(b.data(), nullptr) << path.string();
		EXPECT_EQ(b.size(), 0u);
	}

	// Copies of a mapped buffer are independent, and writing copies the mapping first.
	ByteBuffer copy = read;
	copy.mutableData()[0] = 42;
	EXPECT_EQ(read.begin()[0], 0);
	// The file on disk still starts with NUL after the copy was changed.
	EXPECT_EQ(Filesystem::File(dir / "data.bin").readText().value()[0], '\0');
}

TEST_F(FileHelpers, ScanSortsAndRecursesIntoEveryFolder)
{
	Filesystem::Path const dir(m_dir);
	ASSERT_TRUE(Filesystem::Directory(dir / "sub/deeper").createRecursive());
	for (char const* name : {"b.dcm", "a.dcm", "B.txt", "sub/z.dcm", "sub/deeper/c.dcm"})
		ASSERT_TRUE(Filesystem::File(dir / name).writeText("x"));

	// The lambda strips the scratch folder and its separator, leaving relative names to compare.
	auto names = [](std::vector<Filesystem::Path> const& paths, std::size_t strip) {
		std::vector<std::string> out;
		for (auto const& p : paths)
			out.push_back(p.string().substr(strip));
		return out;
	};
	// Names sort byte by byte, so "B.txt" (0x42) comes before "a.dcm" (0x61). The folder "sub" is
	// listed as well, since an empty filter takes every entry.
	auto const top = Filesystem::Directory(dir).scan({}, Filesystem::Directory::SortByName);
	EXPECT_EQ(names(top, m_dir.size() + 1), (std::vector<std::string>{"B.txt", "a.dcm", "b.dcm", "sub"}));
	// Results are sorted as whole relative paths, so "sub/deeper/c.dcm" precedes "sub/z.dcm"
	// because 'd' < 'z'. Folders fail the extension test, so none appear.
	auto const dcm =
		Filesystem::Directory(dir).scanRecursive([](Filesystem::Path const& p) { return p.extension() == "dcm"; });
	EXPECT_EQ(
		names(dcm, m_dir.size() + 1), (std::vector<std::string>{"a.dcm", "b.dcm", "sub/deeper/c.dcm", "sub/z.dcm"}));
	// A missing folder scans as empty.
	EXPECT_TRUE(Filesystem::Directory(dir / "nothing").scan().empty());

	EXPECT_TRUE(Filesystem::remove(dir / "sub"));
	EXPECT_FALSE((dir / "sub").exists());
	// Removing a path that no longer exists still reports success.
	EXPECT_TRUE(Filesystem::remove(dir / "sub")); // nothing left either way
}

TEST_F(FileHelpers, TemporaryNamesAndFiles)
{
	// Each % is replaced by one character, so the length stays the same and no % remains. Two
	// calls must differ.
	std::string const name = Filesystem::randomPath("video-%%%%-%%%%.mp4");
	ASSERT_EQ(name.size(), std::string("video-0000-0000.mp4").size());
	EXPECT_EQ(name.find('%'), std::string::npos);
	EXPECT_NE(name, Filesystem::randomPath("video-%%%%-%%%%.mp4"));

	// extension() returns the suffix without its dot.
	auto const file = Filesystem::createTemporaryFile(Filesystem::Path(m_dir), "vid-", ".mp4");
	ASSERT_TRUE(file);
	EXPECT_TRUE(file->isFile());
	EXPECT_EQ(file->extension(), "mp4");
	struct stat st
	{};
	ASSERT_EQ(::stat(file->string().c_str(), &st), 0);
	// The file is made owner read and write only (0600), and the folder below owner-only (0700).
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	auto const folder = Filesystem::createTemporaryDirectory(Filesystem::Path(m_dir), "assoc-");
	ASSERT_TRUE(folder);
	ASSERT_EQ(::stat(folder->string().c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	// A parent folder that does not exist gives an empty optional.
	EXPECT_FALSE(Filesystem::createTemporaryFile(Filesystem::Path(m_dir) / "missing", "x"));

}

TEST_F(FileHelpers, TheTemporaryFolderIsResolvedAndCheckedAndAnyFallbackIsRecorded)
{
	// TMPDIR names a usable folder (by a relative name too, given as an absolute one), nothing, a missing
	// folder, a plain file, or a folder that refuses writes even to root: each unusable one is recorded once and
	// /tmp is taken instead. Nothing is ever given relative to the working folder.
	std::string const usable = m_dir + "/tmp";
	std::string const immutable = m_dir + "/immutable";
	::mkdir(usable.c_str(), 0700);
	::mkdir(immutable.c_str(), 0700);
	std::ofstream(m_dir + "/file") << "x";
	// The destructor clears the immutable flag so TearDown can delete the folder. It is built
	// before the flag is set, so it runs on every exit, failed assertions included.
	struct Unfreeze
	{
		std::string folder;
		~Unfreeze() { static_cast<void>(std::system(("chattr -i '" + folder + "' 2>/dev/null").c_str())); }
	} const unfreeze{immutable};
	// The case counts as produced only if chattr succeeds and a probe write then fails; otherwise
	// it is skipped.
	bool const frozen = std::system(("chattr +i '" + immutable + "' 2>/dev/null").c_str()) == 0 &&
		!std::ofstream(immutable + "/probe").good();
	char cwd[PATH_MAX];
	ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
	// Working from the scratch folder makes the relative name "tmp" resolve to the usable folder.
	// The previous folder is restored at the end.
	ASSERT_EQ(::chdir(m_dir.c_str()), 0);
	struct Case
	{
		char const* name;
		std::optional<std::string> tmpdir;
		std::string expected;
		bool recorded;
	};
	// An unset or empty TMPDIR falls back to /tmp without a warning, while a missing folder or a
	// plain file falls back with one.
	std::vector<Case> cases{
		{"a usable folder", usable, usable, false},
		{"a relative name", std::string("tmp"), usable, false},
		{"unset", std::nullopt, "/tmp", false},
		{"empty", std::string(), "/tmp", false},
		{"a missing folder", m_dir + "/missing", "/tmp", true},
		{"a plain file", m_dir + "/file", "/tmp", true},
	};
	if (frozen)
		cases.push_back({"an immutable folder", immutable, "/tmp", true});
	else
		std::cout << "[ SKIPPED  ] an immutable folder: chattr +i does not refuse writes here\n";
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		if (c.tmpdir)
			::setenv("TMPDIR", c.tmpdir->c_str(), 1);
		else
			::unsetenv("TMPDIR");
		// A fresh capture for each case makes the warning count belong to this call alone.
		Vexaluma::Test::LogCapture log;
		std::optional<Filesystem::Path> const folder = Filesystem::tempDirectory();
		ASSERT_TRUE(folder);
		EXPECT_EQ(folder->string(), c.expected);
		EXPECT_EQ(log.count(Log::Level::Warning, "Filesystem", "cannot take files"), c.recorded ? 1u : 0u);
	}
	::unsetenv("TMPDIR");
	ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Path, PartsOfAPath)
{
	Filesystem::Path const p("/data/study/IMG_001.dcm");
	EXPECT_EQ(p.extension(), "dcm");
	EXPECT_EQ(p.filename(), "IMG_001.dcm");
	EXPECT_EQ(p.parentPath().string(), "/data/study");
	// A trailing separator does not count as a last component, so the parent of "/data/study/" is
	// "/data".
	EXPECT_EQ(Filesystem::Path("/data/study/").parentPath().string(), "/data");
	EXPECT_EQ(Filesystem::Path("/data/noext").extension(), "");
	EXPECT_EQ((Filesystem::Path("/a") / "b").string(), "/a/b");
	// makeAbsolute also resolves "." and "..".
	EXPECT_EQ(Filesystem::Path("/a/./b/../c").makeAbsolute().string(), "/a/c");
	// A default-constructed Path does not exist.
	EXPECT_FALSE(Filesystem::Path().exists());
}

} // namespace
