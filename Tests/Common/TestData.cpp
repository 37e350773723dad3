/*
 * Finds test data and source files, makes scratch folders, and runs shell commands and Python
 * snippets, returning their standard output. runPython builds on the other helpers: it writes the
 * script into a fresh scratch folder, quotes its path and arguments into one command, runs it,
 * then removes the folder.
 */
#include "Common/TestData.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace Vexaluma::Test {

std::string dataRoot()
{
	// A variable that is set but empty falls back to the build-time folder.
	if (char const* env = std::getenv("VEXALUMA_TESTDATA"); env && *env)
		return env;
	return VEXALUMA_TESTDATA_DIR;
}

std::string dataPath(std::string const& relative)
{
	std::filesystem::path p = std::filesystem::path(dataRoot()) / relative;
	if (!std::filesystem::exists(p))
		throw std::runtime_error(
			"test data file missing: " + p.string() + " (run scripts/test, which fills the test-data folder)");
	return p.string();
}

std::string pydicomFile(std::string const& name)
{
	return dataPath("pydicom/test_files/" + name);
}
std::string nibabelFile(std::string const& name)
{
	return dataPath("nibabel/" + name);
}

std::string sourcePath(std::string const& relative)
{
	std::filesystem::path p = std::filesystem::path(VEXALUMA_SOURCE_DIR) / relative;
	if (!std::filesystem::exists(p))
		throw std::runtime_error("source file missing: " + p.string());
	return p.string();
}

std::string makeScratchDir(std::string const& tag)
{
	// mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
	// null-terminated buffer.
	std::string pattern = (std::filesystem::temp_directory_path() / ("vxtest-" + tag + "-XXXXXX")).string();
	std::vector<char> buf(pattern.begin(), pattern.end());
	buf.push_back('\0');
	if (!mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp failed for " + pattern);
	return std::string(buf.data());
}

std::string shellQuote(std::string const& arg)
{
	std::string out = "'";
	for (char c : arg)
	{
		// A single quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
		// 'it'\''s'.
		if (c == '\'')
			out += "'\\''";
		else
			out += c;
	}
	return out + "'";
}

std::string runCommand(std::string const& command, int* exitCode)
{
	std::string out;
	FILE* pipe = popen(command.c_str(), "r");
	if (!pipe)
		throw std::runtime_error("cannot run: " + command);
	std::array<char, 4096> buf{};
	size_t n = 0;
	while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
		out.append(buf.data(), n);
	int status = pclose(pipe);
	if (exitCode)
		*exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return out;
}

std::string runPython(std::string const& script, std::vector<std::string> const& args, int* exitCode)
{
	std::string dir = makeScratchDir("py");
	std::string file = dir + "/snippet.py";
	{
		// The stream closes at the end of the block, so the script is flushed before python3 reads
		// it.
		std::ofstream f(file);
		f << script;
	}
	std::string cmd = "/usr/bin/python3 " + shellQuote(file);
	for (auto const& a : args)
		cmd += " " + shellQuote(a);
	std::string out = runCommand(cmd, exitCode);
	std::filesystem::remove_all(dir);
	return out;
}

} // namespace Vexaluma::Test
