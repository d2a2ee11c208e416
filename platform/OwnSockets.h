// The TCP sockets this process holds, found by their ports: the connections,
// for a thread that must end another thread's blocking read on one of them,
// and the listening sockets, which the servers' head gates take over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace platform {

// The far end of a connection: its IPv4 address (in network byte order, as
// in a socket address) and its port. Clients on this machine may connect
// from any loopback address, each with ports of its own, so a connection is
// told from another by both.
struct Peer {
    std::uint32_t address = 0;
    int port = -1;
    bool operator<(const Peer& other) const
    {
        return address != other.address ? address < other.address : port < other.port;
    }
    bool operator==(const Peer& other) const { return address == other.address && port == other.port; }
};

// The peer of a dotted IPv4 address ("127.0.0.2") and a port; address 0
// when the text is no IPv4 address.
Peer PeerOf(const char* address, int port);
// The address 127.0.0.1 (in network byte order).
std::uint32_t LoopbackAddress();

// The connected IPv4 TCP sockets of this process whose local port is
// localPort, keyed by their peer: the file descriptor of each.
std::map<Peer, int> ConnectionsOnPort(int localPort);

// The bytes sent to the connected IPv4 TCP sockets whose local port is
// localPort that nobody has read yet, keyed by their peer: what waits in the
// receiving socket and, for a client on this machine, what still waits in
// its sending one. The system is asked for the connections of that port
// only (its socket diagnostics, filtered by the port); where that interface
// is missing, its table of all connections is read instead.
std::map<Peer, std::size_t> UnreadOnPort(int localPort);
// The same, read from the system's text table of all TCP connections.
std::map<Peer, std::size_t> UnreadOnPortFromTable(int localPort);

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
