#include "platform/OwnSockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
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

std::map<int, std::size_t> UnreadOnPort(int localPort)
{
    // Lines of "sl local rem st tx_queue:rx_queue ...", addresses as
    // hexadecimal "address:port"; state 01 is an established connection.
    // Both ends of a connection from this machine are in the table: the
    // receiving one (local port localPort) and the client's (remote port
    // localPort).
    std::map<int, std::size_t> found;
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr)
        return found;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned local = 0;
        unsigned remote = 0;
        unsigned state = 0;
        unsigned long sending = 0;
        unsigned long unread = 0;
        if (std::sscanf(line, " %*u: %*x:%x %*x:%x %x %lx:%lx", &local, &remote, &state, &sending, &unread) != 5 ||
            state != 1)
            continue;
        if (static_cast<int>(local) == localPort)
            found[static_cast<int>(remote)] += unread;
        else if (static_cast<int>(remote) == localPort)
            found[static_cast<int>(local)] += sending;
    }
    std::fclose(table);
    return found;
}

void ShutDownReading(int fd)
{
    ::shutdown(fd, SHUT_RD);
}

}  // namespace platform
