#include "Peers.h"

#include "TestData.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {

struct Server
{
	pid_t pid = -1;
	int stdinFd = -1;
};

/// What the script may take beyond the bound it states: its own clock counts whole seconds, and ours starts late.
constexpr std::chrono::seconds boundMargin{30};

// Runs `args` (scripts/peers serve DIR ...) with a pipe on its standard input, waits until it has written
// DIR/peers.env, and returns that file's variables. `server` receives the process and the pipe.
std::map<std::string, std::string> startServe(
	std::string const& dir, std::vector<std::string> args, Server& server, PeersWait const& wait)
{
	// Everything the child needs is prepared before the fork: only async-signal-safe calls after it.
	std::vector<char*> argv;
	for (auto& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	int fds[2];
	if (::pipe2(fds, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe failed");
	pid_t pid = ::fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0)
	{
		::dup2(fds[0], STDIN_FILENO);
		::execv("/usr/bin/env", argv.data());
		::_exit(127);
	}
	::close(fds[0]);
	server = {pid, fds[1]};

	// The script bounds each of its waits for a peer and gives up by itself when one does not answer in time, so
	// it is waited for until it reports or ends; a fixed time of our own would fail starts that it still allows.
	// Only once it has stated its bound does that bound (and a margin) end the wait, should the script overrun it.
	std::string const envFile = dir + "/peers.env";
	std::string const boundFile = dir + "/peers.bound";
	std::optional<std::chrono::steady_clock::time_point> deadline;
	long bound = 0;
	struct stat st
	{};
	while (::stat(envFile.c_str(), &st) != 0)
	{
		int status = 0;
		if (::waitpid(pid, &status, WNOHANG) == pid)
		{
			server.pid = -1;
			throw std::runtime_error("scripts/peers could not start its peers (see " + dir + ")");
		}
		if (!deadline && ::stat(boundFile.c_str(), &st) == 0)
		{
			std::ifstream in(boundFile);
			if (in >> bound && bound > 0)
				deadline = wait.now() + std::chrono::seconds(bound) + boundMargin;
		}
		if (deadline && wait.now() > *deadline)
			throw std::runtime_error("scripts/peers neither reported nor gave up within the " + std::to_string(bound) +
				" s it allows itself (see " + dir + ")");
		if (wait.pause)
			wait.pause();
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	std::map<std::string, std::string> values;
	std::ifstream in(envFile);
	std::string line;
	while (std::getline(in, line))
	{
		auto const eq = line.find('=');
		if (eq != std::string::npos)
			values[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return values;
}

/// Closes the script's standard input, which stops its peers once they are up; a script still starting them
/// stops them on SIGTERM. Kills it when it has not ended in 10 s.
void stopServe(Server& s, bool started = true)
{
	if (s.stdinFd >= 0)
		::close(s.stdinFd);
	s.stdinFd = -1;
	if (s.pid <= 0)
		return;
	if (!started)
		::kill(s.pid, SIGTERM);
	int status = 0;
	bool ended = false;
	for (int i = 0; i < 200 && !ended; ++i)
	{
		ended = ::waitpid(s.pid, &status, WNOHANG) == s.pid;
		if (!ended)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	if (!ended)
	{
		::kill(s.pid, SIGKILL);
		::waitpid(s.pid, &status, 0);
	}
	s.pid = -1;
}

// Stops every serve process when the test process ends: closing its standard input makes the script stop
// its peers; it gets a bounded time for that and is killed afterwards.
struct Registry
{
	std::mutex mutex;
	std::map<std::string, std::string> running; // peer -> folder of the serve process that runs it
	std::vector<Server> servers;
	std::map<std::string, std::string> values;
	std::string root;

	~Registry()
	{
		for (auto& s : servers)
			if (s.stdinFd >= 0)
				::close(s.stdinFd);
		for (auto& s : servers)
		{
			s.stdinFd = -1;
			stopServe(s);
		}
		// The peers' storage (databases, received files) goes with them.
		if (!root.empty())
			runCommand("rm -rf " + shellQuote(root));
	}
};

Registry& registry()
{
	static Registry r;
	return r;
}

int portBase()
{
	if (inPrivateNetwork())
		return 14240;
	// Outside a namespace several test processes may run at once: give each its own block of ports.
	return 20000 + static_cast<int>(::getpid() % 4000) * 10;
}

} // namespace

Peers& Peers::require(std::vector<std::string> const& names)
{
	static Peers peers;
	auto& reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);

	std::vector<std::string> missing;
	for (auto const& n : names)
		if (!reg.running.count(n))
			missing.push_back(n);
	if (missing.empty())
		return peers;

	if (reg.root.empty())
		reg.root = makeScratchDir("peers");
	std::string const dir = reg.root + "/set" + std::to_string(reg.servers.size());
	std::string const script = sourcePath("scripts/peers");
	std::string const base = std::to_string(portBase());

	std::vector<std::string> args{"env", "PEERS_PORT_BASE=" + base, "bash", script, "serve", dir};
	args.insert(args.end(), missing.begin(), missing.end());
	reg.servers.push_back({});
	std::map<std::string, std::string> started;
	try
	{
		started = startServe(dir, args, reg.servers.back(), PeersWait());
	}
	catch (...)
	{
		stopServe(reg.servers.back(), false);
		reg.servers.pop_back();
		throw;
	}
	for (auto const& [key, value] : started)
		reg.values[key] = value;
	for (auto const& n : missing)
		reg.running[n] = dir;
	peers.m_values = reg.values;
	return peers;
}

void Peers::stop(std::string const& name)
{
	auto& reg = registry();
	std::lock_guard<std::mutex> lock(reg.mutex);
	auto it = reg.running.find(name);
	if (it == reg.running.end())
		return;
	std::ifstream in(it->second + "/" + name + ".pid");
	pid_t pid = 0;
	if (in >> pid && pid > 0)
	{
		::kill(pid, SIGKILL);
		// Not our child but the script's, which reaps it only when it ends: wait (bounded) until it is gone or
		// a zombie, whose sockets are closed.
		auto const alive = [pid] {
			std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
			std::string text;
			std::getline(stat, text);
			auto const paren = text.rfind(')');
			return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
		};
		for (int i = 0; i < 200 && alive(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
	}
	reg.running.erase(it);
}

PeerSet::PeerSet(std::vector<std::string> const& names, std::map<std::string, std::string> const& environment,
	int index, PeersWait const& wait)
{
	m_dir = makeScratchDir("peerset");
	// Port blocks of their own, apart from those of Peers::require.
	int const base = inPrivateNetwork() ? 14300 + 20 * index : 40000 + static_cast<int>(::getpid() % 600) * 40 + 10 * index;
	std::vector<std::string> args{"env", "PEERS_PORT_BASE=" + std::to_string(base)};
	for (auto const& [key, value] : environment)
		args.push_back(key + "=" + value);
	args.insert(args.end(), {"bash", sourcePath("scripts/peers"), "serve", m_dir});
	args.insert(args.end(), names.begin(), names.end());
	Server server;
	try
	{
		m_values = startServe(m_dir, args, server, wait);
	}
	catch (...)
	{
		stopServe(server, false);
		runCommand("rm -rf " + shellQuote(m_dir));
		throw;
	}
	m_pid = server.pid;
	m_stdinFd = server.stdinFd;
}

PeerSet::~PeerSet()
{
	Server server{m_pid, m_stdinFd};
	stopServe(server);
	runCommand("rm -rf " + shellQuote(m_dir));
}

std::string const& PeerSet::value(std::string const& key) const
{
	auto it = m_values.find(key);
	if (it == m_values.end())
		throw std::runtime_error("no peer variable " + key);
	return it->second;
}

std::string const& Peers::value(std::string const& key) const
{
	auto it = m_values.find(key);
	if (it == m_values.end())
		throw std::runtime_error("no peer variable " + key);
	return it->second;
}

int Peers::port(std::string const& key) const
{
	return std::stoi(value(key));
}

} // namespace Vexaluma::Test
