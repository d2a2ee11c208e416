// What one look of the body watch at its clients' unread bytes costs: the
// kernel asked for the server port's connections alone (socket diagnostics
// with a port filter) beside the system's text table of all connections
// read and parsed whole (the way before), with one body's connection and
// with thousands of other loopback connections on the machine. The watch
// looks every 25 ms while bodies arrive: the share of a core is 40 looks a
// second. Usage: bench_ownsockets [other connections] [looks]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/OwnSockets.h"

namespace {

int Listen(int& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0)
        return -1;
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A client connection to port and its accepted end.
bool Connect(int listener, int port, std::vector<int>& fds)
{
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    fds.push_back(client);
    fds.push_back(accept(listener, nullptr, nullptr));
    return fds.back() >= 0;
}

template <class Look>
double MicrosecondsPerLook(Look look, int looks)
{
    const auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < looks; ++i)
        sink += look().size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 0)
        std::fprintf(stderr, "no connection seen\n");
    return seconds * 1e6 / looks;
}

}  // namespace

int main(int argc, char** argv)
{
    const int others = argc > 1 ? std::atoi(argv[1]) : 6000;
    const int looks = argc > 2 ? std::atoi(argv[2]) : 200;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    int serverPort = 0;
    int otherPort = 0;
    const int server = Listen(serverPort);
    const int other = Listen(otherPort);
    std::vector<int> fds;
    if (server < 0 || other < 0 || !Connect(server, serverPort, fds)) {
        std::fprintf(stderr, "no loopback connection\n");
        return 1;
    }
    if (send(fds[0], "XMLRequest=", 11, 0) != 11)
        return 1;
    for (int count : {0, others}) {
        while (static_cast<int>(fds.size()) / 2 - 1 < count) {
            if (!Connect(other, otherPort, fds)) {
                std::fprintf(stderr, "only %zu other connections\n", fds.size() / 2 - 1);
                return 1;
            }
        }
        const double diagnostics = MicrosecondsPerLook([&] { return platform::UnreadOnPort(serverPort); }, looks);
        const double table = MicrosecondsPerLook([&] { return platform::UnreadOnPortFromTable(serverPort); }, looks);
        std::printf("one body, %d other connections: the port's connections from the kernel %.0f us a look "
                    "(%.2f %% of a core at 40 looks a second), the whole table %.0f us (%.2f %%)\n",
                    count, diagnostics, diagnostics * 40 / 1e4, table, table * 40 / 1e4);
    }
    for (int fd : fds)
        close(fd);
    close(server);
    close(other);
    return 0;
}
