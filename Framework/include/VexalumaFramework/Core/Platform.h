#pragma once
// Operating-system helpers.
#include <string>

namespace Vexaluma::Platform {

/// The value of an environment variable, or the fallback when it is not set.
std::string getEnvironmentVariable(std::string const& name, std::string const& fallback = {});

/// Demangles a compiler type name (typeid(T).name()); the empty text when it cannot be demangled.
std::string demangleTypeName(char const* mangled);

/// Number of hardware threads this process may run on (its affinity; at least 1).
int hardwareThreads();

} // namespace Vexaluma::Platform
