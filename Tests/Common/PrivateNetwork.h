#pragma once
// A network namespace of the process's own, with only loopback: servers on fixed ports then never meet another
// process of the machine, and nothing the process is told to reach can leave the machine.

namespace Vexaluma::Test {

/// Moves the calling process into a new network namespace and brings loopback up. Returns false (and
/// changes nothing) where that is not allowed. Call it before any thread starts.
bool enterPrivateNetwork();

/// True when enterPrivateNetwork() succeeded in this process.
bool inPrivateNetwork();

} // namespace Vexaluma::Test
