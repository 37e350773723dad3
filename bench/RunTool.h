#pragma once
// Runs a reference tool (a codec's command-line program) to its end, its output thrown away, for benches that
// time a whole process beside our in-process work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Vexaluma::Bench {

/// Throws when the tool cannot be started or does not exit with 0.
inline void runTool(std::vector<std::string> const& args)
{
	std::vector<char*> argv;
	for (std::string const& a : args)
		argv.push_back(const_cast<char*>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = 0;
	int const rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	int status = 0;
	if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		throw std::runtime_error("tool failed: " + args[0]);
}

} // namespace Vexaluma::Bench
