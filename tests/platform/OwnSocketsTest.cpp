// platform's view of its own connections: the bytes a client on this machine
// has sent to a listening port and that nobody has read yet are counted
// whole, those waiting in the receiving socket and those still waiting in
// the client's sending one, and each connection under its own peer: its
// address and port (clients from 127.0.0.1 and 127.0.0.2 may have the same
// port).
#include "platform/OwnSockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

int PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Sends up to `bytes` without waiting; returns what the socket took.
std::size_t SendWhatFits(int fd, std::size_t bytes)
{
    const std::vector<char> block(65536, 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
        const ssize_t n = send(fd, block.data(), std::min(block.size(), bytes - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

}  // namespace

TEST(OwnSockets, CountsWhatLocalClientsSentAndNobodyRead)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    const int port = PortOf(listener);
    ASSERT_GT(port, 0);

    // A small body that fits the receiving socket, one far larger than it
    // (most of it still waits in the client's sending socket), and a client
    // from another loopback address on the first one's port.
    struct Client {
        std::size_t bytes;
        const char* from;
        int fd = -1;
        int accepted = -1;
        std::size_t sent = 0;
        platform::Peer peer{};
    };
    std::vector<Client> clients{{1000, "127.0.0.1"}, {8u * 1024u * 1024u, "127.0.0.1"}, {3000, "127.0.0.2"}};
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (Client& client : clients) {
        client.fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client.fd, 0);
        const int small = 16384;
        ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        if (&client == &clients.back()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, client.from, &from.sin_addr), 1);
            from.sin_port = htons(static_cast<uint16_t>(clients[0].peer.port));
            ASSERT_EQ(bind(client.fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        }
        ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        client.accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(client.accepted, 0);
        client.peer = platform::PeerOf(client.from, PortOf(client.fd));
        client.sent = SendWhatFits(client.fd, client.bytes);
        ASSERT_GT(client.sent, 0u);
    }
    ASSERT_EQ(clients[0].sent, clients[0].bytes);
    ASSERT_EQ(clients[2].peer.port, clients[0].peer.port);
    ASSERT_NE(clients[2].peer.address, clients[0].peer.address);

    const std::map<platform::Peer, int> connections = platform::ConnectionsOnPort(port);
    ASSERT_EQ(connections.size(), clients.size());
    for (const Client& client : clients) {
        const auto found = connections.find(client.peer);
        ASSERT_NE(found, connections.end());
        EXPECT_EQ(found->second, client.accepted);
    }

    // Asked of the kernel for the port alone, and read from the table of all
    // connections, alike.
    const struct {
        const char* name;
        std::map<platform::Peer, std::size_t> (*unread)(int);
    } ways[] = {{"for the port", &platform::UnreadOnPort}, {"from the table", &platform::UnreadOnPortFromTable}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // What is sent is on its way on loopback: it is counted whole once
        // it has settled in the two sockets.
        std::map<platform::Peer, std::size_t> unread;
        const bool whole = testsupport::WaitUntil(
            [&] {
                unread = way.unread(port);
                for (const Client& client : clients) {
                    const auto found = unread.find(client.peer);
                    if (found == unread.end() || found->second != client.sent)
                        return false;
                }
                return true;
            },
            std::chrono::milliseconds(5000));
        EXPECT_TRUE(whole);
        EXPECT_EQ(unread.size(), clients.size());
        for (const Client& client : clients) {
            SCOPED_TRACE(client.bytes);
            EXPECT_EQ(unread[client.peer], client.sent);
        }
    }

    // Bytes read are no longer counted, and only for their own connection.
    std::vector<char> sink(clients[0].sent);
    ASSERT_EQ(recv(clients[0].accepted, sink.data(), sink.size(), MSG_WAITALL),
              static_cast<ssize_t>(sink.size()));
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        std::map<platform::Peer, std::size_t> unread = way.unread(port);
        EXPECT_EQ(unread[clients[0].peer], 0u);
        EXPECT_EQ(unread[clients[2].peer], clients[2].sent);
    }

    for (const Client& client : clients) {
        close(client.fd);
        close(client.accepted);
    }
    close(listener);
}
