// In-process tests that start the main window's servers on the fixed ports
// (LOCK tests: they run in a network namespace of their own, or one at a time
// where there is none). They refuse to run beside a program they did not
// start instead of testing it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testsupport {

// A loopback port that nothing listens on now: the kernel's choice for a
// socket bound to port 0, closed again. 0 when none could be had.
inline int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool PortTaken(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return taken;
}

// Empty when the ports are free, else a message naming the ones taken.
inline std::string ForeignListeners(std::initializer_list<int> ports)
{
    std::string taken;
    int count = 0;
    for (int port : ports)
        if (PortTaken(port)) {
            taken += (taken.empty() ? "" : ", ") + std::string("127.0.0.1:") + std::to_string(port);
            ++count;
        }
    if (taken.empty())
        return taken;
    return (count > 1 ? "ports " : "port ") + taken + (count > 1 ? " are" : " is") +
           " already taken by a program this test did not start: refusing to test it (stop that program, or "
           "run the test in a network namespace of its own with tests/support/netns-run)";
}

}  // namespace testsupport
