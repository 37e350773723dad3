#pragma once
// Runs the vexaluma-host executable with the plug-in library, for end-to-end tests through the host.
#include "Common/TestData.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace Vexaluma::Test {

struct HostRun
{
	int exitCode = -1;
	std::string out;
	std::string err;
	nlohmann::json json; ///< stdout parsed; discarded when it is not JSON
};

/// Runs `host --plugin <plugin> <arguments>` with the given settings file (its standard error is kept beside
/// it, in <settingsFile>.stderr). The toolkit's codec registrations stay for the life of the process by design,
/// so a sanitizer build must not count them as leaks. `environment` ("NAME=value ...") goes before the command.
inline HostRun runHost(std::string const& host, std::string const& plugin, std::string const& arguments,
	std::string const& settingsFile, std::string const& environment = {})
{
	HostRun run;
	std::string const errFile = settingsFile + ".stderr";
	run.out = runCommand(environment +
			" ASAN_OPTIONS=detect_leaks=0 VEXALUMA_SETTINGS_FILE=" + shellQuote(settingsFile) + " " + shellQuote(host) +
			" --plugin " + shellQuote(plugin) + " " + arguments + " 2>" + shellQuote(errFile),
		&run.exitCode);
	std::ifstream in(errFile, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	run.err = s.str();
	run.json = nlohmann::json::parse(run.out, nullptr, false);
	return run;
}

} // namespace Vexaluma::Test
