/*
 * Exercises TagProxy's text form, dictionary name and ordering, and ErrorRecorder, which passes
 * each recorded Error to its registered handlers. A record made while no handler is registered is
 * held back and goes to the first handler that registers. registerErrorHandler returns an opaque
 * void* handle, and unregisterErrorHandler takes that handle back. forwardErrors links one
 * recorder into another through such a handle. holdRecords queues records even while handlers
 * exist, and releaseRecords passes the queue to every handler in recording order. The last tests
 * rely on registerError being callable from several threads at once.
 */
#include "Common/LogCapture.h"

#include "Dicom/DicomError.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Vexaluma;
using namespace Vexaluma::Dicom;

namespace {

// Keeps only the message texts, so that record order can be compared as a plain vector of strings.
std::vector<std::string> messages(std::vector<Error> const& errors)
{
	std::vector<std::string> result;
	for (Error const& e : errors)
		result.push_back(e.message);
	return result;
}

} // namespace

TEST(TagProxy, TextNameAndOrder)
{
	EXPECT_EQ(TagProxy(0x7FE0, 0x0010).toString(), "(7fe0,0010)");
	EXPECT_EQ(TagProxy(0xFFFF, 0xFFFF).toString(), "(\?\?\?\?,\?\?\?\?)");
	EXPECT_EQ(TagProxy(DCM_SOPClassUID).toString(), "(0008,0016)");
	EXPECT_EQ(TagProxy(DCM_SOPClassUID).tagName(), "SOPClassUID"); // proves the data dictionary loads
	EXPECT_EQ(TagProxy(0x0019, 0x10d7).tagName(), "Unknown Tag & Data");

	// Ordering compares the group first: (0008,FFFF) sorts before (0010,0000) even though its
	// element is larger.
	EXPECT_TRUE(TagProxy(0x0008, 0xFFFF) < TagProxy(0x0010, 0x0000));
	EXPECT_FALSE(TagProxy(0x0010, 0x0000) < TagProxy(0x0008, 0xFFFF));
	EXPECT_TRUE(TagProxy(0x7FE0, 0x0010) < TagProxy(0xFFFE, 0xE000));
	EXPECT_EQ(TagProxy(DCM_PatientName), TagProxy(0x0010, 0x0010));

	// The map iterates in TagProxy order, so entries inserted out of order come back as
	// (0008,0016), (0028,0010), (0028,0011), matching 0, 1, 2.
	std::map<TagProxy, int> map{
		{TagProxy(0x0028, 0x0011), 2}, {TagProxy(0x0028, 0x0010), 1}, {TagProxy(0x0008, 0x0016), 0}};
	int expected = 0;
	for (auto const& [tag, order] : map)
		EXPECT_EQ(order, expected++) << tag.toString();

	// An Error built without a tag carries the tag (0,0).
	Error const untagged(2, 1, "text");
	EXPECT_EQ(untagged.tag, TagProxy(0, 0));
	EXPECT_EQ(untagged.code, 2);
	EXPECT_EQ(untagged.type, 1);
}

TEST(ErrorRecorder, HeldBackErrorsGoToTheFirstHandlerOnly)
{
	ErrorRecorder recorder;
	recorder.registerError(1, 0, "a", TagProxy());
	recorder.registerError(2, 1, "b", TagProxy(0x0028, 0x0010));
	recorder.registerError(3, 2, "c", TagProxy());

	EXPECT_EQ(recorder.registerErrorHandler({}), nullptr); // an empty function is refused ...
	EXPECT_EQ(recorder.heldBackErrors().size(), 3u); // ... and the records stay held back

	std::vector<Error> first, second;
	// Registering the first handler at once passes it the three held-back records in recording
	// order.
	void* handleA = recorder.registerErrorHandler([&](Error const& e) { first.push_back(e); });
	ASSERT_NE(handleA, nullptr);
	EXPECT_EQ(messages(first), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(first[1].tag, TagProxy(0x0028, 0x0010));

	// The first handler has already drained the held-back list, so this handler sees no earlier
	// record.
	void* handleB = recorder.registerErrorHandler([&](Error const& e) { second.push_back(e); });
	EXPECT_TRUE(second.empty());
	// A new record reaches every registered handler.
	recorder.registerError(4, 0, "d", TagProxy());
	EXPECT_EQ(messages(first).back(), "d");
	EXPECT_EQ(messages(second), (std::vector<std::string>{"d"}));

	// With every handler gone, records are held back again and reach the next handler.
	recorder.unregisterErrorHandler(handleA);
	recorder.unregisterErrorHandler(handleB);
	recorder.registerError(5, 0, "e", TagProxy());
	std::vector<Error> third;
	recorder.registerErrorHandler([&](Error const& e) { third.push_back(e); });
	EXPECT_EQ(messages(third), (std::vector<std::string>{"e"}));
	EXPECT_EQ(messages(second), (std::vector<std::string>{"d"}));
}

TEST(ErrorRecorder, HandlesSurviveOtherRegistrationsAndUnknownHandlesAreLogged)
{
	::Vexaluma::Test::LogCapture log;
	ErrorRecorder recorder;
	std::string seen;
	void* a = recorder.registerErrorHandler([&](Error const&) { seen += "A"; });
	void* b = recorder.registerErrorHandler([&](Error const&) { seen += "B"; });
	void* c = recorder.registerErrorHandler([&](Error const&) { seen += "C"; });
	// Many more registrations in between must not invalidate the handles.
	std::vector<void*> extra;
	for (int i = 0; i < 100; ++i)
		extra.push_back(recorder.registerErrorHandler([](Error const&) {}));
	for (void* h : extra)
		recorder.unregisterErrorHandler(h);

	// After a and c are removed, only B is left, so one record appends exactly "B".
	recorder.unregisterErrorHandler(a);
	recorder.unregisterErrorHandler(c);
	recorder.registerError(0, 0, "x", TagProxy());
	EXPECT_EQ(seen, "B");

	// A null handle is ignored without logging, while a handle that was already removed logs one
	// debug message.
	recorder.unregisterErrorHandler(nullptr);
	EXPECT_EQ(log.total(), 0u);
	recorder.unregisterErrorHandler(a); // twice
	EXPECT_EQ(
		log.count(Log::Level::Debug, "DICOM", "Cannot unregisterErrorHandler. The given handler is not registered."),
		1u);
	(void)b;
}

TEST(ErrorRecorder, ForwardingAndThrowingHandlers)
{
	ErrorRecorder source, target;
	// A null target is refused: no handle is returned and no handler is added.
	EXPECT_EQ(source.forwardErrors(nullptr), nullptr);
	EXPECT_EQ(source.handlerCount(), 0u);

	source.registerError(1, 0, "early", TagProxy());
	// The forwarding link counts as a handler, so the held-back "early" record moves into target
	// immediately.
	void* link = source.forwardErrors(&target);
	ASSERT_NE(link, nullptr);
	// The target has no handler yet, so it holds what was forwarded.
	EXPECT_EQ(messages(target.heldBackErrors()), (std::vector<std::string>{"early"}));

	std::vector<Error> received;
	target.registerErrorHandler([&](Error const& e) { received.push_back(e); });
	source.registerError(2, 1, "late", TagProxy());
	EXPECT_EQ(messages(received), (std::vector<std::string>{"early", "late"}));

	// The link's handle ends forwarding, and with no handler left, "kept" is held back at source.
	source.unregisterErrorHandler(link);
	source.registerError(3, 2, "kept", TagProxy());
	EXPECT_EQ(received.size(), 2u);
	EXPECT_EQ(source.heldBackErrors().size(), 1u);

	// A first handler that throws while held-back records are delivered is not registered.
	EXPECT_THROW(source.registerErrorHandler([](Error const&) { throw std::runtime_error("no"); }), std::runtime_error);
	// The throwing handler is not kept, and the held-back record it failed on is not consumed.
	EXPECT_EQ(source.handlerCount(), 0u);
	EXPECT_EQ(source.heldBackErrors().size(), 1u);
}

TEST(ErrorRecorder, OverridesSeeEveryRecord)
{
	struct Counting : ErrorRecorder
	{
		using ErrorRecorder::registerError;
		// Declaring this overload hides the base overloads, hence the using-declaration above.
		// Both the forwarded record and the direct convenience call go through this override,
		// giving a count of 2.
		void registerError(Error const& e) const override
		{
			++count;
			ErrorRecorder::registerError(e);
		}
		mutable int count = 0;
	};
	Counting counting;
	ErrorRecorder source;
	source.forwardErrors(&counting);
	source.registerError(1, 0, "via forward", TagProxy());
	counting.registerError(1, 0, "direct", TagProxy());
	EXPECT_EQ(counting.count, 2);
	EXPECT_EQ(counting.heldBackErrors().size(), 2u);

	// A copy starts empty.
	Counting copy(counting);
	EXPECT_TRUE(copy.heldBackErrors().empty());
}

namespace {

TEST(ErrorRecorder, AStaleHandleNeverRemovesALaterHandler)
{
	// Handles are never given out twice: one of a removed handler stays unknown, even when a new handler is
	// registered right after (where a reused address would have matched it).
	ErrorRecorder recorder;
	int later = 0;
	for (int round = 0; round < 100; ++round)
	{
		// Each round removes a handler, registers a new one, then passes the old handle again. The
		// new handler must still hear the record, so later equals round + 1.
		void* stale = recorder.registerErrorHandler([](Error const&) {});
		recorder.unregisterErrorHandler(stale);
		void* fresh = recorder.registerErrorHandler([&later](Error const&) { ++later; });
		EXPECT_NE(fresh, stale);
		recorder.unregisterErrorHandler(stale);
		// The tag argument is left out here; compare the Error constructor above, which gives tag
		// (0,0).
		recorder.registerError(2, 1, "still heard");
		EXPECT_EQ(later, round + 1);
		recorder.unregisterErrorHandler(fresh);
	}
}

TEST(ErrorRecorder, RecordsFromSeveralThreadsAllArrive)
{
	ErrorRecorder recorder;
	std::size_t count = 0;
	// The counter has no synchronisation, so reaching 4 × 1000 = 4000 relies on the recorder
	// calling handlers one at a time.
	recorder.registerErrorHandler([&count](Error const&) { ++count; }); // not thread-safe on its own
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&recorder] {
			for (int i = 0; i < 1000; ++i)
				recorder.registerError(2, 1, "from a worker");
		});
	for (auto& thread : threads)
		thread.join();
	EXPECT_EQ(count, 4000u);
}

TEST(ErrorRecorder, HeldRecordsReachEveryHandlerOnReleaseInRecordingOrder)
{
	ErrorRecorder recorder;
	std::vector<Error> first, second;
	recorder.registerErrorHandler([&](Error const& e) { first.push_back(e); });
	recorder.registerError(1, 0, "before");
	// From here on, records wait even though a handler is registered.
	recorder.holdRecords();
	recorder.registerError(2, 1, "a");
	recorder.registerError(3, 2, "b", TagProxy(0x0028, 0x0008));
	EXPECT_EQ(messages(first), (std::vector<std::string>{"before"}));
	// A handler registered while records are held does not take them away: they wait for the release.
	recorder.registerErrorHandler([&](Error const& e) { second.push_back(e); });
	EXPECT_TRUE(second.empty());
	recorder.registerError(4, 0, "c");
	EXPECT_EQ(first.size(), 1u);

	// Release delivers the queue to every handler registered now, including the one added while
	// holding.
	recorder.releaseRecords();
	EXPECT_EQ(messages(first), (std::vector<std::string>{"before", "a", "b", "c"}));
	EXPECT_EQ(messages(second), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(first[2].tag, TagProxy(0x0028, 0x0008));
	EXPECT_EQ(first[2].code, 3);
	EXPECT_TRUE(recorder.heldBackErrors().empty());
	recorder.registerError(5, 0, "after"); // no longer held
	EXPECT_EQ(messages(second).back(), "after");

	// Held and released without any handler: the records wait for the first handler, as always.
	ErrorRecorder alone;
	// Holding and releasing with no handler leaves the record held back, as usual.
	alone.holdRecords();
	alone.registerError(1, 0, "x");
	alone.releaseRecords();
	std::vector<Error> late;
	alone.registerErrorHandler([&](Error const& e) { late.push_back(e); });
	EXPECT_EQ(messages(late), (std::vector<std::string>{"x"}));

	// Records forwarded into a held recorder are held there too.
	ErrorRecorder worker, target;
	std::vector<Error> atTarget;
	target.registerErrorHandler([&](Error const& e) { atTarget.push_back(e); });
	worker.forwardErrors(&target);
	// Holding the target also holds records that arrive through forwarding.
	target.holdRecords();
	worker.registerError(1, 0, "forwarded");
	EXPECT_TRUE(atTarget.empty());
	target.releaseRecords();
	EXPECT_EQ(messages(atTarget), (std::vector<std::string>{"forwarded"}));
}

TEST(ErrorRecorder, RecordsOfSeveralThreadsWhileHeldAllArriveInEachThreadsOrder)
{
	ErrorRecorder recorder;
	std::vector<Error> received;
	recorder.registerErrorHandler([&](Error const& e) { received.push_back(e); });
	recorder.holdRecords();
	// Each thread records code t and type i, so the check can verify per-thread order 0..499.
	// Interleaving between threads is not checked.
	constexpr int threadCount = 4, perThread = 500;
	std::vector<std::thread> threads;
	for (int t = 0; t < threadCount; ++t)
		threads.emplace_back([&recorder, t] {
			for (int i = 0; i < perThread; ++i)
				recorder.registerError(t, i, "held");
		});
	for (auto& thread : threads)
		thread.join();
	EXPECT_TRUE(received.empty());
	recorder.releaseRecords();
	ASSERT_EQ(received.size(), std::size_t(threadCount * perThread));
	std::vector<int> next(threadCount, 0);
	for (Error const& e : received)
		EXPECT_EQ(e.type, next.at(std::size_t(e.code))++) << "thread " << e.code;
}

} // namespace
