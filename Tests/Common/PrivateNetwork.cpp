/*
 * Moves the process into a new network namespace and brings its loopback interface up. Success is
 * kept in a flag, which later calls and inPrivateNetwork() read.
 */
#include "PrivateNetwork.h"

#include <cstdio>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {
bool g_private = false;
}

bool enterPrivateNetwork()
{
	// After one success, later calls return at once without unsharing again.
	if (g_private)
		return true;
	if (::unshare(CLONE_NEWNET) != 0)
		return false;
	int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	ifreq req{};
	std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
	bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
	// Flags are read first, so only IFF_UP and IFF_RUNNING are added to what loopback already has.
	if (up && !(req.ifr_flags & IFF_UP))
	{
		req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
		up = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
	}
	::close(fd);
	g_private = up;
	return up;
}

bool inPrivateNetwork()
{
	return g_private;
}

} // namespace Vexaluma::Test
