// platform's view of its own connections: the bytes a client on this machine
// has sent to a listening port and that nobody has read yet are counted
// whole, those waiting in the receiving socket and those still waiting in
// the client's sending one, and each connection under its own peer port.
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

    // A small body that fits the receiving socket, and one far larger than
    // it: most of that one still waits in the client's sending socket.
    struct Client {
        std::size_t bytes;
        int fd = -1;
        int accepted = -1;
        std::size_t sent = 0;
    };
    std::vector<Client> clients{{1000}, {8u * 1024u * 1024u}};
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (Client& client : clients) {
        client.fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client.fd, 0);
        const int small = 16384;
        ASSERT_EQ(setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        client.accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(client.accepted, 0);
        client.sent = SendWhatFits(client.fd, client.bytes);
        ASSERT_GT(client.sent, 0u);
    }
    ASSERT_EQ(clients[0].sent, clients[0].bytes);

    const std::map<int, int> connections = platform::ConnectionsOnPort(port);
    for (const Client& client : clients) {
        const auto found = connections.find(PortOf(client.fd));
        ASSERT_NE(found, connections.end());
        EXPECT_GE(found->second, 0);
    }

    // What is sent is on its way on loopback: it is counted whole once it has
    // settled in the two sockets.
    std::map<int, std::size_t> unread;
    const bool whole = testsupport::WaitUntil(
        [&] {
            unread = platform::UnreadOnPort(port);
            for (const Client& client : clients) {
                const auto found = unread.find(PortOf(client.fd));
                if (found == unread.end() || found->second != client.sent)
                    return false;
            }
            return true;
        },
        std::chrono::milliseconds(5000));
    for (const Client& client : clients) {
        SCOPED_TRACE(client.bytes);
        EXPECT_TRUE(whole);
        EXPECT_EQ(unread[PortOf(client.fd)], client.sent);
    }

    // Bytes read are no longer counted.
    std::vector<char> sink(clients[0].sent);
    ASSERT_EQ(recv(clients[0].accepted, sink.data(), sink.size(), MSG_WAITALL),
              static_cast<ssize_t>(sink.size()));
    EXPECT_EQ(platform::UnreadOnPort(port)[PortOf(clients[0].fd)], 0u);

    for (const Client& client : clients) {
        close(client.fd);
        close(client.accepted);
    }
    close(listener);
}
