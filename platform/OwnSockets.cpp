#include "platform/OwnSockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace platform {

namespace {

// The port of an IPv4 address, or -1 for any other kind.
int PortOf(const sockaddr_storage& address, socklen_t length)
{
    if (address.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return -1;
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Calls visit(fd) for every IPv4 TCP socket of this process whose local port
// is localPort, until it returns true.
template <class Visit>
void VisitSocketsOnPort(int localPort, Visit visit)
{
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return;
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number < 0 || number == own)
            continue;
        const int fd = static_cast<int>(number);
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
            continue;
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            PortOf(address, length) != localPort)
            continue;
        if (visit(fd))
            break;
    }
    closedir(folder);
}

}  // namespace

std::map<int, int> ConnectionsOnPort(int localPort)
{
    std::map<int, int> found;
    VisitSocketsOnPort(localPort, [&found](int fd) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;  // the listening socket, or one not connected
        const int peerPort = PortOf(address, length);
        if (peerPort >= 0)
            found[peerPort] = fd;
        return false;
    });
    return found;
}

int ListeningSocketOnPort(int localPort)
{
    int found = -1;
    VisitSocketsOnPort(localPort, [&found](int fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0)
            return false;
        found = fd;
        return true;
    });
    return found;
}

std::uint64_t SocketIdentity(int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_ino);
}

void ShutDownReading(int fd)
{
    ::shutdown(fd, SHUT_RD);
}

}  // namespace platform
