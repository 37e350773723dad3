#pragma once
// What the codec benches share: a scratch folder for the files that reference tools read and write, the run of such
// a tool (a codec's command-line program), timed as a whole process beside our in-process work, and the timing of
// in-process work on a fresh copy of a file each time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Vexaluma::Bench {

/// Folder of the files that the tools read and write, named after `prefix`; removed with the object.
struct ScratchDir
{
	std::string path;
	explicit ScratchDir(std::string const& prefix)
	{
		std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
		if (mkdtemp(pattern.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path = pattern;
	}
	~ScratchDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path, ignored);
	}
	ScratchDir(ScratchDir const&) = delete;
	ScratchDir& operator=(ScratchDir const&) = delete;
};

/// Throws when the tool cannot be started or does not exit with 0 (saying how it ended).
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
		throw std::runtime_error("tool failed (" +
			(rc == 0 && WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("not run")) +
			"): " + args[0]);
}

/// What one run of a program cost it alone: wall time, processor time (user and system) and its peak resident set.
struct ProcessCost
{
	double wallSeconds = 0.0;
	double processorSeconds = 0.0;
	double peakBytes = 0.0;
};

/// The processor time (user and system) that every thread of this process has used so far.
inline double processorSeconds()
{
	timespec now{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/// What in-process work cost from the watch's start: wall time and the processor time of all threads (the
/// peak is left at 0).
struct Stopwatch
{
	std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
	double processor = processorSeconds();
	ProcessCost elapsed() const
	{
		ProcessCost cost;
		cost.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
		cost.processorSeconds = processorSeconds() - processor;
		return cost;
	}
};

/// Runs the program (output to /dev/null) under GNU time, its report in `scratch`, and reads what it cost from there:
/// a process started from the bench itself would count the bench's own resident memory as its peak (the kernel
/// keeps the high-water mark of the memory a process had before it executed the program). Throws as runTool does.
inline ProcessCost runMeasured(std::vector<std::string> const& args, std::string const& scratch)
{
	std::string const report = scratch + "/cost.txt";
	std::vector<std::string> timed = {"/usr/bin/time", "-f", "%e %U %S %M", "-o", report};
	timed.insert(timed.end(), args.begin(), args.end());
	runTool(timed);
	ProcessCost cost;
	double user = 0.0;
	double system = 0.0;
	double kilobytes = 0.0;
	std::ifstream in(report);
	if (!(in >> cost.wallSeconds >> user >> system >> kilobytes))
		throw std::runtime_error("no report of GNU time (package time) for " + args[0]);
	cost.processorSeconds = user + system;
	cost.peakBytes = kilobytes * 1024.0;
	return cost;
}

/// Times `work` on a fresh copy of `file` in each iteration (the copy is not timed: the work changes what it is
/// given); a bad condition from `work` ends the benchmark with `failure`.
template <class File, class Work>
void timeOnCopies(benchmark::State& state, File const& file, char const* failure, Work const& work)
{
	for (auto _ : state)
	{
		state.PauseTiming();
		File copy(file);
		state.ResumeTiming();
		if (work(copy).bad())
			state.SkipWithError(failure);
	}
}

} // namespace Vexaluma::Bench
