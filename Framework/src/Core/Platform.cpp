#include <VexalumaFramework/Core/Platform.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <sched.h>
#include <thread>

namespace Vexaluma::Platform {

std::string getEnvironmentVariable(std::string const& name, std::string const& fallback)
{
	char const* value = std::getenv(name.c_str());
	return value ? std::string(value) : fallback;
}

std::string demangleTypeName(char const* mangled)
{
	if (!mangled)
		return {};
	int status = 0;
	std::unique_ptr<char, void (*)(void*)> result(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
	if (status != 0 || !result)
		return {};
	return result.get();
}

int hardwareThreads()
{
	// The processors this process may run on (a process pinned to some cores gets no more threads than it has
	// cores: more would take turns on them and spend time switching and refilling caches).
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 0)
		return CPU_COUNT(&allowed);
	unsigned const n = std::thread::hardware_concurrency();
	return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace Vexaluma::Platform
