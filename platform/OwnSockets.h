// The TCP sockets this process holds, found by their ports: the connections,
// for a thread that must end another thread's blocking read on one of them,
// and the listening sockets, which the servers' head gates take over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace platform {

// The connected IPv4 TCP sockets of this process whose local port is
// localPort, keyed by the peer's port: the file descriptor of each.
std::map<int, int> ConnectionsOnPort(int localPort);

// The bytes sent to the connected IPv4 TCP sockets whose local port is
// localPort that nobody has read yet, keyed by the peer's port: what waits in
// the receiving socket and, for a client on this machine, what still waits in
// its sending one (the system's own table of connections, read once).
std::map<int, std::size_t> UnreadOnPort(int localPort);

// Ends the reading side of the socket: a read that waits on it returns at
// once, as at the end of the stream; writing stays possible.
void ShutDownReading(int fd);

// The IPv4 TCP socket of this process that listens on localPort, or -1.
int ListeningSocketOnPort(int localPort);

// A number that stays the same for an open socket and differs between
// sockets (its inode): tells a connection from a later one that got the same
// descriptor number. 0 when fd is not open.
std::uint64_t SocketIdentity(int fd);

}  // namespace platform
