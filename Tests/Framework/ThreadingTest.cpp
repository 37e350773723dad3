// Thread pool and progress reporting with cancellation.
#include <VexalumaFramework/Progress/Progress.h>
#include <VexalumaFramework/Threading/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace Vexaluma;

namespace {

TEST(ThreadPool, JoinWaitsForEverythingQueuedAndThePoolStaysUsable)
{
	// The requested count of three worker threads is reported back unchanged.
	Threading::ThreadPool pool(3);
	EXPECT_EQ(pool.numThreads(), 3);
	std::atomic<int> done{0};
	// Each job sleeps briefly, so most are still queued or running when join is called.
	for (int i = 0; i < 40; ++i)
		pool.enqueue([&done] {
			std::this_thread::sleep_for(std::chrono::microseconds(200));
			++done;
		});
	pool.join();
	EXPECT_EQ(done.load(), 40);
	EXPECT_EQ(pool.pending(), 0u);

	// Extra arguments are passed on to the callable, and the future holds its result: 40 + size of
	// "two" = 43.
	auto sum = pool.enqueue(
		[](int a, std::string const& b) { return a + static_cast<int>(b.size()); }, 40, std::string("two"));
	EXPECT_EQ(sum.get(), 43);
	pool.join();
	pool.join(); // nothing queued: returns at once

	// Asking for zero threads still gives at least one.
	EXPECT_GE(Threading::ThreadPool(0).numThreads(), 1);
}

TEST(ThreadPool, AnExceptionStaysInItsFuture)
{
	Threading::ThreadPool pool(2);
	std::atomic<int> after{0};
	// The exception is captured into this job's future. The pool keeps running the remaining jobs,
	// so all ten increments still arrive.
	auto failing = pool.enqueue([]() -> int { throw std::runtime_error("bad file"); });
	pool.enqueue([] { throw std::logic_error("nobody looks at this one"); }); // dropped future: swallowed
	for (int i = 0; i < 10; ++i)
		pool.enqueue([&after] { ++after; });
	pool.join();
	EXPECT_EQ(after.load(), 10);
	// get() rethrows the job's own exception. The inner catch checks its message, then rethrows so
	// EXPECT_THROW sees it.
	EXPECT_THROW(
		{
			try
			{
				failing.get();
			}
			catch (std::runtime_error const& e)
			{
				EXPECT_STREQ(e.what(), "bad file");
				throw;
			}
		},
		std::runtime_error);
}

// The single worker must run all twenty queued jobs before the destructor returns.
TEST(ThreadPool, DestructionFinishesQueuedJobs)
{
	std::atomic<int> done{0};
	{
		Threading::ThreadPool pool(1);
		for (int i = 0; i < 20; ++i)
			pool.enqueue([&done] { ++done; });
	}
	EXPECT_EQ(done.load(), 20);
}

// A host-side progress that records what it is told and cancels at a chosen step.
class RecordingProgress : public Progress
{
public:
	// -1 never equals a step number, so by default nothing cancels.
	int cancelAtStep = -1;
	std::vector<std::string> events;

protected:
	void onTaskStarted(TaskState const& s) override { events.push_back("start " + s.description); }
	void onTaskChanged(TaskState const& s) override
	{
		events.push_back("step " + std::to_string(s.currentStep) + "/" + std::to_string(s.numSteps));
		// Cancelling from inside the change callback is seen by the loop's next wasCanceled check,
		// right after setCurrentStep(3).
		if (s.currentStep == cancelAtStep)
			cancel();
	}
	void onTaskEnded(TaskState const& s) override { events.push_back("end " + s.description); }
};

TEST(Progress, CancellationReachesTheRunningTask)
{
	RecordingProgress progress;
	progress.cancelAtStep = 3;
	int stepsDone = 0;
	{
		Progress::Task task = progress.addTask(10, "Loading");
		ASSERT_EQ(progress.activeTasks().size(), 1u);
		EXPECT_EQ(progress.activeTasks()[0].description, "Loading");
		// Cancellation is checked before each step, so the cancel at step 3 leaves stepsDone at 3
		// and step 4 never runs.
		for (int i = 1; i <= 10 && !task.wasCanceled(); ++i)
		{
			task.setCurrentStep(i);
			++stepsDone;
		}
		EXPECT_TRUE(task.wasCanceled());
		// The canceled task stays listed until it is destroyed at the end of the block, which also
		// emits its single end event.
		EXPECT_EQ(progress.activeTasks()[0].currentStep, 3);
	}
	EXPECT_EQ(stepsDone, 3);
	EXPECT_TRUE(progress.activeTasks().empty());
	EXPECT_EQ(progress.events,
		(std::vector<std::string>{"start Loading", "step 1/10", "step 2/10", "step 3/10", "end Loading"}));

	// Without resetCancel the canceled flag would stay set and the new task would report canceled
	// at once.
	progress.resetCancel();
	progress.cancelAtStep = -1;
	Progress::Task again(&progress, 2, "Again");
	EXPECT_FALSE(again.wasCanceled());
	// A cancel issued on another thread is visible here once that thread has been joined.
	std::thread([&progress] { progress.cancel(); }).join(); // from another thread
	EXPECT_TRUE(again.wasCanceled());
}

TEST(Progress, TasksWithoutProgressMoveAndEndOnce)
{
	// A default-constructed task has no Progress, yet it still counts its steps and is never
	// canceled.
	Progress::Task detached;
	detached.setNumSteps(5);
	detached.incrementStep(2);
	EXPECT_EQ(detached.currentStep(), 2);
	EXPECT_FALSE(detached.wasCanceled());
	Progress::Task none(nullptr, 3, "no progress");
	none.incrementStep();
	EXPECT_FALSE(none.wasCanceled());

	RecordingProgress progress;
	{
		Progress::Task first = progress.addTask(4, "first");
		// The moved-from task no longer ends anything, so each task reports its end once.
		Progress::Task moved(std::move(first));
		moved.setDescription("renamed");
		Progress::Task other = progress.addTask(1, "other");
		// Assigning over "other" ends its own task first. This gives two end events in all, the
		// last being "end renamed" at scope exit.
		other = std::move(moved); // "other" ends here; the moved task lives on in it
		EXPECT_EQ(progress.activeTasks().size(), 1u);
		EXPECT_EQ(other.description(), "renamed");
	}
	EXPECT_TRUE(progress.activeTasks().empty());
	EXPECT_EQ(std::count_if(progress.events.begin(), progress.events.end(),
				  [](std::string const& e) { return e.rfind("end ", 0) == 0; }),
		2);
	EXPECT_EQ(progress.events.back(), "end renamed");
}

} // namespace
