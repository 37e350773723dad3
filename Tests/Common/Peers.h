#pragma once
// DICOM peers (Orthanc, storescp, wlmscpfs) for network tests, run by scripts/peers on 127.0.0.1.
//
// A test process calls enterPrivateNetwork() once, before it starts any thread (a static initialiser of the
// test area does it): the process then has a network namespace of its own with only loopback, so the fixed
// ports of the peers never meet another test process or a service of the machine. Where no namespace can be
// made (no privilege), the peers use ports derived from the process ID instead.
//
// Peers::require starts the named peers the first time they are asked for, waits (bounded) until they answer,
// and keeps them for the rest of the process; they stop when the process ends, also when it crashes (the
// script ends them once its standard input closes).
#include "PrivateNetwork.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Vexaluma::Test {

/// How a start waits for scripts/peers: until the script has written its variables or has ended, whatever the
/// time; once the script has stated the most it may still take (DIR/peers.bound), that long and a margin at most.
/// Tests of the wait replace the clock and the pause between looks.
struct PeersWait
{
	std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
	std::function<void()> pause;
};

class Peers
{
public:
	/// Starts the named peers ("orthanc", "storescp", "storescp-ct", "wlmscpfs") that are not running yet
	/// and returns the variables of scripts/peers (ORTHANC_DICOM_PORT, STORESCP_DIR, ...). Throws
	/// std::runtime_error when a peer does not come up in time.
	static Peers& require(std::vector<std::string> const& names);

	/// Ends one running peer now (SIGKILL), for tests of what happens when a peer goes away; a later
	/// require() starts it afresh, with empty storage.
	static void stop(std::string const& name);

	std::string const& value(std::string const& key) const;
	int port(std::string const& key) const;

private:
	std::map<std::string, std::string> m_values;
};

/// Peers of their own, started with extra variables for scripts/peers (ORTHANC_CONFIG_JSON, ...) on a port
/// block chosen by `index` (0 to 3), apart from the shared ones; they stop when the set is destroyed.
class PeerSet
{
public:
	PeerSet(std::vector<std::string> const& names, std::map<std::string, std::string> const& environment, int index,
		PeersWait const& wait = {});
	~PeerSet();
	PeerSet(PeerSet const&) = delete;
	PeerSet& operator=(PeerSet const&) = delete;

	std::string const& value(std::string const& key) const;
	int port(std::string const& key) const { return std::stoi(value(key)); }
	std::string const& dir() const { return m_dir; }

private:
	std::string m_dir;
	int m_pid = -1; // the scripts/peers serve process
	int m_stdinFd = -1; // closing it stops the peers
	std::map<std::string, std::string> m_values;
};

} // namespace Vexaluma::Test
