#include "platform/OwnSockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {

namespace {

// The port of an IPv4 address, or -1 for any other kind.
int PortOf(const sockaddr_storage& address, socklen_t length)
{
    if (address.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return -1;
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::uint32_t AddressOf(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
}

// What the table of connections says of one connection on the port: the
// receiving end's unread bytes (keyed by its peer, with its own address), or
// a client's unsent ones (keyed by the client, with the address it sends to).
struct Ends {
    std::map<Peer, std::pair<std::uint32_t, std::size_t>> receiving;
    std::map<Peer, std::pair<std::uint32_t, std::size_t>> sending;

    void Add(std::uint32_t localAddress, int local, std::uint32_t remoteAddress, int remote, int localPort,
             std::size_t unread, std::size_t unsent)
    {
        if (local == localPort && remote != localPort)
            receiving[Peer{remoteAddress, remote}] = {localAddress, unread};
        else if (remote == localPort && local != localPort)
            sending[Peer{localAddress, local}] = {remoteAddress, unsent};
    }
    // A client's unsent bytes count for the connection it sends on: the one
    // whose receiving end has the client as its peer and the address the
    // client sends to as its own.
    std::map<Peer, std::size_t> Unread() const
    {
        std::map<Peer, std::size_t> found;
        for (const auto& [peer, end] : receiving) {
            std::size_t bytes = end.second;
            const auto client = sending.find(peer);
            if (client != sending.end() && client->second.first == end.first)
                bytes += client->second.second;
            found[peer] = bytes;
        }
        return found;
    }
};

// Asks the system's socket diagnostics for the established TCP connections
// of this network namespace whose local or remote port is localPort; none
// when the interface cannot be used.
std::optional<std::map<Peer, std::size_t>> UnreadByDiagnostics(int localPort)
{
    const int link = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0)
        return std::nullopt;
    // The filter the kernel runs on each socket: its source port is the
    // port (on to a jump to the end: accept), else its destination port is
    // (accept), else reject. A true test goes on by its "yes" bytes, a false
    // one by its "no" bytes (a jump always by "no"); the end accepts, past
    // it rejects. The kernel checks that the "yes" steps reach every target.
    const std::uint16_t port = static_cast<std::uint16_t>(localPort);
    const inet_diag_bc_op filter[] = {
        {INET_DIAG_BC_S_EQ, 8, 12}, {0, 0, port},
        {INET_DIAG_BC_JMP, 4, 12},
        {INET_DIAG_BC_D_EQ, 8, 12}, {0, 0, port},
    };
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
        nlattr attribute;
        inet_diag_bc_op filter[5];
    } message{};
    static_assert(sizeof message == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + sizeof(nlattr) + sizeof filter,
                  "no padding in a netlink message");
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_ESTABLISHED;
    message.attribute.nla_len = sizeof(nlattr) + sizeof filter;
    message.attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    std::memcpy(message.filter, filter, sizeof filter);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        ::close(link);
        return std::nullopt;
    }
    Ends ends;
    std::vector<char> buffer(32768);
    for (;;) {
        const ssize_t n = ::recv(link, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(link);
            return std::nullopt;
        }
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(link);
                return ends.Unread();
            }
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                ::close(link);
                return std::nullopt;
            }
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (socket->idiag_family != AF_INET || socket->idiag_state != TCP_ESTABLISHED)
                continue;
            ends.Add(socket->id.idiag_src[0], ntohs(socket->id.idiag_sport), socket->id.idiag_dst[0],
                     ntohs(socket->id.idiag_dport), localPort, socket->idiag_rqueue, socket->idiag_wqueue);
        }
    }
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

Peer PeerOf(const char* address, int port)
{
    Peer peer;
    peer.port = port;
    in_addr parsed{};
    if (address != nullptr && ::inet_pton(AF_INET, address, &parsed) == 1)
        peer.address = parsed.s_addr;
    return peer;
}

std::uint32_t LoopbackAddress()
{
    return htonl(INADDR_LOOPBACK);
}

std::map<Peer, int> ConnectionsOnPort(int localPort)
{
    std::map<Peer, int> found;
    VisitSocketsOnPort(localPort, [&found](int fd) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;  // the listening socket, or one not connected
        const int peerPort = PortOf(address, length);
        if (peerPort >= 0)
            found[Peer{AddressOf(address), peerPort}] = fd;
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

std::map<Peer, std::size_t> UnreadOnPort(int localPort)
{
    if (auto found = UnreadByDiagnostics(localPort))
        return std::move(*found);
    return UnreadOnPortFromTable(localPort);
}

std::map<Peer, std::size_t> UnreadOnPortFromTable(int localPort)
{
    // Lines of "sl local rem st tx_queue:rx_queue ...", addresses as
    // hexadecimal "address:port" (the address as the number its bytes in
    // network order make); state 01 is an established connection. Both ends
    // of a connection from this machine are in the table: the receiving one
    // (local port localPort) and the client's (remote port localPort).
    Ends ends;
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr)
        return {};
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0;
        unsigned local = 0;
        unsigned remoteAddress = 0;
        unsigned remote = 0;
        unsigned state = 0;
        unsigned long sending = 0;
        unsigned long unread = 0;
        if (std::sscanf(line, " %*u: %x:%x %x:%x %x %lx:%lx", &localAddress, &local, &remoteAddress, &remote,
                        &state, &sending, &unread) != 7 ||
            state != 1)
            continue;
        ends.Add(localAddress, static_cast<int>(local), remoteAddress, static_cast<int>(remote), localPort, unread,
                 sending);
    }
    std::fclose(table);
    return ends.Unread();
}

void ShutDownReading(int fd)
{
    ::shutdown(fd, SHUT_RD);
}

}  // namespace platform
