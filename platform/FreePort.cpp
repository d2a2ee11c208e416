/*
 * Both functions parse the dotted IPv4 text into a socket address and open a close-on-exec TCP
 * socket that is closed before they return; the first binds it to port 0 and reads back the port
 * the system chose.
 */
#include "platform/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int FindFreeTcpPort(const std::string& ipv4Address)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, ipv4Address.c_str(), &addr.sin_addr) != 1)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        // getsockname returns the chosen port in network byte order, hence ntohs.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            result = ntohs(addr.sin_port);
    }
    ::close(fd);
    return result;
}

bool ConnectAndClose(const std::string& ipv4Address, int port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ipv4Address.c_str(), &addr.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    // The connect result is ignored, so true only means a socket was opened.
    return true;
}

}  // namespace platform
