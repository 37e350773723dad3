// The start of the test peers waits for scripts/peers as long as the script allows itself: a slow start fails only
// where the script gives up, or where it overruns the bound it states.
#include <Common/Peers.h>
#include <Common/ScratchDir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Vexaluma::Test::PeerSet;
using Vexaluma::Test::PeersWait;
using Vexaluma::Test::ScratchDir;

// A clock that moves only when the wait looks again, by a fixed step, up to a limit (none when zero).
struct SteppedClock
{
	std::chrono::steady_clock::time_point const start = std::chrono::steady_clock::now();
	std::chrono::seconds elapsed{0};

	PeersWait wait(std::chrono::seconds step, std::chrono::seconds limit, std::function<void()> atLimit = {})
	{
		PeersWait w;
		w.now = [this] { return start + elapsed; };
		w.pause = [this, step, limit, atLimit] {
			if (limit.count() == 0 || elapsed < limit)
				elapsed += step;
			else if (atLimit)
				atLimit();
			std::this_thread::sleep_for(20ms);
		};
		return w;
	}
};

std::string messageOf(std::function<void()> const& start)
{
	try
	{
		start();
	}
	catch (std::runtime_error const& e)
	{
		return e.what();
	}
	return "started";
}

TEST(PeersStart, APeerSlowerThanAMinuteStartsWithinTheScriptsOwnBound)
{
	ScratchDir scratch("peers-slow");
	std::string const hold = scratch.file("hold");
	// The peer cannot answer before the latch opens, and the latch opens once the clock has passed five minutes.
	SteppedClock clock;
	bool released = false;
	PeersWait const slow = clock.wait(10s, 5min, [&] {
		if (!released)
			std::ofstream(hold) << "go";
		released = true;
	});
	PeerSet peers({"storescp"}, {{"PEERS_START_TIMEOUT", "900"}, {"PEERS_TEST_HOLD", hold}}, 3, slow);
	EXPECT_TRUE(released);
	EXPECT_GE(clock.elapsed, 5min);
	EXPECT_GT(peers.port("STORESCP_PORT"), 0);
}

TEST(PeersStart, AStartEndsWhereTheScriptGivesUpOrOverrunsItsBound)
{
	ScratchDir scratch("peers-never");
	std::map<std::string, std::string> const never = {{"PEERS_TEST_HOLD", scratch.file("never")}};
	// The script's own limit for the peer: it gives up by itself, and the start says so.
	auto environment = never;
	environment["PEERS_START_TIMEOUT"] = "1";
	EXPECT_EQ(messageOf([&] { PeerSet({"storescp"}, environment, 3); }).rfind("scripts/peers could not start its peers", 0),
		0u);
	// A script that overruns the bound it stated (one wait of 900 s, plus a last try and the stopping) is given up.
	environment["PEERS_START_TIMEOUT"] = "900";
	SteppedClock clock;
	std::string const overrun = messageOf([&] { PeerSet({"storescp"}, environment, 3, clock.wait(100s, 0s)); });
	EXPECT_EQ(overrun.rfind("scripts/peers neither reported nor gave up within the 915 s it allows itself", 0), 0u)
		<< overrun;
	EXPECT_GT(clock.elapsed, 915s);
}

} // namespace
