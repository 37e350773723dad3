// Work split by index over threads of the plug-in's own.
#include "Dicom/DicomWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Vexaluma::Dicom {
namespace {

// A gate that holds every thread that waits on it until it is opened, once.
class Gate
{
public:
	void open()
	{
		{
			std::lock_guard<std::mutex> const lock(m_mutex);
			m_open = true;
		}
		m_opened.notify_all();
	}
	void wait()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_opened.wait(lock, [this] { return m_open; });
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_opened;
	bool m_open = false;
};

// Opens its gate when the thread that owns it ends.
struct OpenWhenThreadEnds
{
	Gate* gate = nullptr;
	~OpenWhenThreadEnds()
	{
		if (gate)
			gate->open();
	}
};

TEST(ForEachIndex, AThrowingIndexStopsTheLoopAndReachesTheCaller)
{
	// On the caller's thread alone: the indices after the throwing one are not started.
	std::size_t ranAlone = 0;
	EXPECT_THROW(forEachIndex(10000, 1,
					 [&](std::size_t i) {
						 ++ranAlone;
						 if (i == 5)
							 throw std::runtime_error("index 5");
					 }),
		std::runtime_error);
	EXPECT_EQ(ranAlone, 6u);

	// On several threads, however long the exception takes to unwind: the first index a started thread takes
	// throws, and every other thread waits on the index it took until the throwing thread has ended, which is
	// after the loop saw the failure. From then on no thread may take another index, so each thread ran one at
	// most (a thread that starts late may find none left).
	std::thread::id const caller = std::this_thread::get_id();
	std::atomic<bool> thrown{false};
	std::atomic<std::size_t> ran{0};
	Gate throwerEnded;
	EXPECT_THROW(forEachIndex(10000, 4,
					 [&](std::size_t) {
						 ++ran;
						 if (std::this_thread::get_id() != caller && !thrown.exchange(true))
						 {
							 static thread_local OpenWhenThreadEnds openWhenThreadEnds;
							 openWhenThreadEnds.gate = &throwerEnded;
							 throw std::runtime_error("first index of a started thread");
						 }
						 throwerEnded.wait();
					 }),
		std::runtime_error);
	EXPECT_TRUE(thrown);
	EXPECT_LE(ran.load(), 4u);
}

} // namespace
} // namespace Vexaluma::Dicom
