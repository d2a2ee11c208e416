// Asking the system for a free TCP port, and knocking at a listening one.
#pragma once

#include <string>

namespace platform {

// A TCP port that is free on the IPv4 address (dotted form, e.g.
// "127.0.0.1") at the moment of the call: the port the system gives a socket
// bound to port 0 there. -1 when the address is not an IPv4 address or no
// port can be had. Another program may take the port before the caller binds
// it.
int FindFreeTcpPort(const std::string& ipv4Address);

// Opens a TCP connection to the IPv4 address and port and closes it at once
// (whether or not it was accepted). False only when the address is not an
// IPv4 address or no socket can be had.
bool ConnectAndClose(const std::string& ipv4Address, int port);

}  // namespace platform
