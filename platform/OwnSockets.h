// The TCP connections this process holds, found by their ports, for a thread
// that must end another thread's blocking read on one of them.
#pragma once

#include <map>
#include <utility>

namespace platform {

// The connected IPv4 TCP sockets of this process whose local port is
// localPort, keyed by the peer's port: the file descriptor of each.
std::map<int, int> ConnectionsOnPort(int localPort);

// Ends the reading side of the socket: a read that waits on it returns at
// once, as at the end of the stream; writing stays possible.
void ShutDownReading(int fd);

}  // namespace platform
