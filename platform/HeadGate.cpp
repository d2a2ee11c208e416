#include "platform/HeadGate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/OwnSockets.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Keys of the shard's own descriptors in its epoll set; a connection's key
// is its descriptor with its serial number above.
constexpr std::uint64_t LISTEN_KEY = std::uint64_t{1} << 63;
constexpr std::uint64_t STOP_KEY = std::uint64_t{1} << 62;
// Connections one look at the listening socket accepts at most: few, so
// that a burst of new connections (and their handshakes) spreads over the
// threads instead of queueing behind one.
constexpr int ACCEPTS_AT_ONCE = 4;
// Events one wait of a thread takes at most, so that a connection that
// becomes ready waits behind few others.
constexpr int EVENTS_AT_ONCE = 16;
// How long accepting pauses when no descriptor is left for a connection, or
// the gate holds all the connections it may.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// Descriptors left to the rest of the program when the gates' share of the
// process's limit is worked out.
constexpr rlim_t DESCRIPTORS_KEPT = 512;
// The connections one gate holds at most, however high the limit: each
// costs memory (a handshake's state), and a page's request waits behind no
// more than these.
constexpr std::size_t MOST_CONNECTIONS = 16384;

// A head in the clear: looked at without being taken, so that the library
// reads all of it itself.
class PeekedHead final : public HeadGate::Stream {
public:
    explicit PeekedHead(std::size_t maxHead_) : maxHead(maxHead_) {}

    Progress Advance(int fd) override
    {
        thread_local std::vector<char> buffer;
        if (buffer.size() < maxHead)
            buffer.resize(maxHead);
        const ssize_t n = ::recv(fd, buffer.data(), maxHead, MSG_PEEK);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::Waiting : Progress::Failed;
        if (n == 0)
            return Progress::Failed;  // closed before a byte of its head
        const std::size_t size = static_cast<std::size_t>(n);
        if (size <= seen)
            return Progress::Waiting;
        const long end = HeadGate::HeadEnd(buffer.data(), size, seen);
        seen = size;
        return end != 0 || size >= maxHead ? Progress::HeadComplete : Progress::Waiting;
    }

    std::uint64_t Arrived() const override { return seen; }

    // The peeked bytes stay in the socket: only those beyond them are new.
    bool Unread(int fd) const override
    {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && static_cast<std::size_t>(waiting) > seen;
    }

private:
    const std::size_t maxHead;
    std::size_t seen = 0;
};

// Connects to the IPv4 listening socket (on the loopback address when it
// listens on all) and closes the connection at once.
void Knock(int listening)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET)
        return;
    if (address.sin_addr.s_addr == htonl(INADDR_ANY))
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Nothing knocked; the library's wait ends by its own timeout.
    }
    ::close(fd);
}

void CloseDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

struct HeadGate::Impl {
    struct Connection {
        std::uint32_t serial = 0;
        // The head's deadline now, and the latest it may become.
        Clock::time_point deadline;
        Clock::time_point limit;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        std::unique_ptr<Stream> stream;
    };
    struct Complete {
        int fd = -1;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        std::unique_ptr<Stream> stream;
    };

    // One thread with its own epoll set and the connections it accepted.
    struct Shard {
        explicit Shard(Impl& gate_) : gate(gate_) {}
        void Run();
        void AcceptSome(Clock::time_point now);
        void Serve(std::uint64_t key, std::uint32_t events, Clock::time_point now);
        // Whether the connection's head is late now; one with unread bytes
        // gets its deadline moved instead.
        bool Late(int fd, Connection& connection, Clock::time_point now) const;
        bool CloseOldest();
        void PauseAccepting(Clock::time_point now);
        void CloseLate(Clock::time_point now);
        void Drop(int fd);
        int NextWait(Clock::time_point now) const;
        void CloseAll();

        Impl& gate;
        int epoll = -1;
        int stop = -1;
        std::thread thread;
        std::unordered_map<int, Connection> connections;
        // Deadline, descriptor and serial of every connection, the nearest
        // deadline first (a heap): an entry of a connection gone on is
        // dropped once its deadline is the nearest; one whose deadline moved
        // on meanwhile (its head makes progress) is entered again with it.
        using Entry = std::tuple<Clock::time_point, int, std::uint32_t>;
        std::vector<Entry> deadlines;
        void PushDeadline(const Entry& entry)
        {
            deadlines.push_back(entry);
            std::push_heap(deadlines.begin(), deadlines.end(), std::greater<>());
        }
        Entry PopDeadline()
        {
            std::pop_heap(deadlines.begin(), deadlines.end(), std::greater<>());
            const Entry entry = deadlines.back();
            deadlines.pop_back();
            return entry;
        }
        std::uint32_t nextSerial = 1;
        bool accepting = true;
        Clock::time_point acceptAgain;
    };

    explicit Impl(Settings settings_) : settings(std::move(settings_)) {}
    Clock::time_point Now() const { return settings.clock ? settings.clock() : Clock::now(); }

    std::unique_ptr<Stream> NewStream(int fd) const
    {
        if (settings.streams)
            return settings.streams(fd);
        return std::make_unique<PeekedHead>(settings.maxHead);
    }
    void Pass(int fd, Connection&& connection);
    int Deliver(sockaddr* address, socklen_t* length);

    const Settings settings;
    int listening = -1;    // the gate's own descriptor of the listening socket
    int signal = -1;       // readable while complete connections wait
    int libraryFd = -1;    // the library's listening descriptor (now the signal)
    std::vector<std::unique_ptr<Shard>> shards;
    std::mutex completeLock;
    std::deque<Complete> complete;
    // The connections the gate holds at most, with their head or without:
    // beyond, the oldest without its head of the accepting thread gives way
    // to a new one, and without one accepting pauses until the library has
    // taken complete ones.
    std::size_t most = 0;
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> completeCount{0};
    std::atomic<std::uint64_t> closedLate{0};
};

namespace {

// The gates by the descriptor number the library knows as its listening
// socket. Never destroyed: the library's threads may call accept() while
// the process ends.
struct Gates {
    std::mutex lock;
    std::vector<std::pair<int, HeadGate::Impl*>> byDescriptor;
};

Gates& TheGates()
{
    static Gates* const gates = new Gates;
    return *gates;
}

}  // namespace

void HeadGate::Impl::Pass(int fd, Connection&& connection)
{
    Complete item;
    item.fd = fd;
    item.peer = connection.peer;
    item.peerLength = connection.peerLength;
    item.stream = std::move(connection.stream);
    {
        const std::lock_guard<std::mutex> lock(completeLock);
        complete.push_back(std::move(item));
        ++completeCount;
    }
    const std::uint64_t one = 1;
    if (::write(signal, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        // Cannot happen below the counter's limit; the connection would
        // wait unseen, so it is given up.
        const std::lock_guard<std::mutex> lock(completeLock);
        if (!complete.empty() && complete.back().fd == fd) {
            ::close(fd);
            complete.pop_back();
            --completeCount;
        }
    }
}

int HeadGate::Impl::Deliver(sockaddr* address, socklen_t* length)
{
    std::uint64_t one = 0;
    if (::read(signal, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        errno = EAGAIN;
        return -1;
    }
    Complete item;
    {
        const std::lock_guard<std::mutex> lock(completeLock);
        if (complete.empty()) {
            errno = EAGAIN;  // a wake-up without a connection
            return -1;
        }
        item = std::move(complete.front());
        complete.pop_front();
        --completeCount;
    }
    if (item.stream)
        item.stream->HandOver(item.fd);
    if (address != nullptr && length != nullptr) {
        std::memcpy(address, &item.peer, std::min<std::size_t>(*length, item.peerLength));
        *length = item.peerLength;
    }
    return item.fd;
}

int HeadGate::Impl::Shard::NextWait(Clock::time_point now) const
{
    Clock::time_point next = Clock::time_point::max();
    if (!deadlines.empty())
        next = std::get<0>(deadlines.front());
    if (!accepting)
        next = std::min(next, acceptAgain);
    if (next == Clock::time_point::max())
        return -1;
    if (next <= now)
        return 0;
    // Rounded up: waking early would only wait again.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void HeadGate::Impl::Shard::Run()
{
    // A handshake's write to a client that went away fails; it must not
    // end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    epoll_event events[EVENTS_AT_ONCE];
    for (;;) {
        const int n = ::epoll_wait(epoll, events, EVENTS_AT_ONCE, NextWait(gate.Now()));
        if (n < 0 && errno != EINTR)
            return;
        Clock::time_point now = gate.Now();
        // The late first: no work is done for a connection whose time is up.
        CloseLate(now);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = events[i].data.u64;
            if (key == STOP_KEY)
                return;
            if (key == LISTEN_KEY)
                AcceptSome(now);
            else
                Serve(key, events[i].events, now);
        }
        now = gate.Now();
        CloseLate(now);
        if (!accepting && now >= acceptAgain) {
            epoll_event interest{};
            interest.events = EPOLLIN | EPOLLEXCLUSIVE;
            interest.data.u64 = LISTEN_KEY;
            accepting = ::epoll_ctl(epoll, EPOLL_CTL_ADD, gate.listening, &interest) == 0;
            if (!accepting)
                acceptAgain = now + ACCEPT_PAUSE;
        }
    }
}

void HeadGate::Impl::Shard::AcceptSome(Clock::time_point now)
{
    for (int round = 0; round < ACCEPTS_AT_ONCE; ++round) {
        if (gate.waiting.load() + gate.completeCount.load() >= gate.most && !CloseOldest()) {
            PauseAccepting(now);
            return;
        }
        Connection connection;
        connection.peerLength = sizeof connection.peer;
        const int fd = ::accept4(gate.listening, reinterpret_cast<sockaddr*>(&connection.peer),
                                 &connection.peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The oldest connection still without its head gives way;
                // without one, accepting pauses a moment.
                if (CloseOldest())
                    continue;
                PauseAccepting(now);
            }
            return;
        }
        connection.stream = gate.NewStream(fd);
        if (!connection.stream) {
            ::close(fd);
            continue;
        }
        connection.serial = nextSerial;
        // Below the bits of the shard's own keys.
        nextSerial = nextSerial + 1 < (1u << 30) ? nextSerial + 1 : 1;
        connection.limit = now + std::max(gate.settings.headTotal, gate.settings.headTimeout);
        connection.deadline = now + gate.settings.headTimeout;
        epoll_event interest{};
        interest.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        interest.data.u64 = (std::uint64_t{connection.serial} << 32) | static_cast<std::uint32_t>(fd);
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest) != 0) {
            connection.stream.reset();
            ::close(fd);
            continue;
        }
        PushDeadline(Entry{connection.deadline, fd, connection.serial});
        connections.emplace(fd, std::move(connection));
        ++gate.waiting;
    }
}

void HeadGate::Impl::Shard::Serve(std::uint64_t key, std::uint32_t events, Clock::time_point now)
{
    const int fd = static_cast<int>(key & 0xffffffffu);
    const auto found = connections.find(fd);
    if (found == connections.end() || found->second.serial != static_cast<std::uint32_t>(key >> 32))
        return;  // gone on already
    Connection& connection = found->second;
    if (Late(fd, connection, now)) {
        ++gate.closedLate;
        Drop(fd);
        return;
    }
    const std::uint64_t before = connection.stream->Arrived();
    const Stream::Progress progress = connection.stream->Advance(fd);
    if (connection.stream->Arrived() != before)
        connection.deadline = std::min(now + gate.settings.headTimeout, connection.limit);
    switch (progress) {
    case Stream::Progress::HeadComplete: {
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        Connection passed = std::move(connection);
        connections.erase(found);
        --gate.waiting;
        gate.Pass(fd, std::move(passed));
        return;
    }
    case Stream::Progress::Failed:
        Drop(fd);
        return;
    case Stream::Progress::Waiting:
        // A peer that ended its side, or a broken socket, sends no more.
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            Drop(fd);
        return;
    }
}

void HeadGate::Impl::Shard::Drop(int fd)
{
    const auto found = connections.find(fd);
    if (found == connections.end())
        return;
    found->second.stream.reset();
    connections.erase(found);
    --gate.waiting;
    ::close(fd);
}

void HeadGate::Impl::Shard::PauseAccepting(Clock::time_point now)
{
    if (::epoll_ctl(epoll, EPOLL_CTL_DEL, gate.listening, nullptr) == 0) {
        accepting = false;
        acceptAgain = now + ACCEPT_PAUSE;
    }
}

bool HeadGate::Impl::Shard::CloseOldest()
{
    // The one nearest to its deadline: of those whose head makes no
    // progress, the oldest.
    while (!deadlines.empty()) {
        const auto [deadline, fd, serial] = PopDeadline();
        const auto found = connections.find(fd);
        if (found != connections.end() && found->second.serial == serial) {
            Drop(fd);
            return true;
        }
    }
    return false;
}

bool HeadGate::Impl::Shard::Late(int fd, Connection& connection, Clock::time_point now) const
{
    if (now < connection.deadline)
        return false;
    // Bytes that came while the gate served others count as progress (up to
    // the head's whole limit): a busy gate, as on a loaded machine with many
    // handshakes at once, must not cut a client that sent in time.
    if (now < connection.limit && connection.stream->Unread(fd)) {
        connection.deadline = std::min(now + gate.settings.headTimeout, connection.limit);
        return false;
    }
    return true;
}

void HeadGate::Impl::Shard::CloseLate(Clock::time_point now)
{
    while (!deadlines.empty() && std::get<0>(deadlines.front()) <= now) {
        const auto [deadline, fd, serial] = PopDeadline();
        const auto found = connections.find(fd);
        if (found == connections.end() || found->second.serial != serial)
            continue;
        if (!Late(fd, found->second, now)) {
            PushDeadline(Entry{found->second.deadline, fd, serial});
            continue;
        }
        ++gate.closedLate;
        Drop(fd);
    }
}

void HeadGate::Impl::Shard::CloseAll()
{
    for (auto& [fd, connection] : connections) {
        connection.stream.reset();
        ::close(fd);
    }
    gate.waiting -= connections.size();
    connections.clear();
    deadlines.clear();
    CloseDescriptor(epoll);
    CloseDescriptor(stop);
}

bool HeadGate::Stream::Unread(int fd) const
{
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

HeadGate::HeadGate(Settings settings) : impl(std::make_unique<Impl>(std::move(settings))) {}

HeadGate::~HeadGate()
{
    Close();
    Release();
}

bool HeadGate::TakeOver(int port)
{
    if (impl->libraryFd >= 0)
        return false;
    const int library = ListeningSocketOnPort(port);
    if (library < 0)
        return false;
    Impl& gate = *impl;
    auto undo = [&gate] {
        for (auto& shard : gate.shards)
            shard->CloseAll();
        gate.shards.clear();
        CloseDescriptor(gate.listening);
        CloseDescriptor(gate.signal);
        return false;
    };
    gate.listening = ::fcntl(library, F_DUPFD_CLOEXEC, 0);
    if (gate.listening < 0)
        return undo();
    const int flags = ::fcntl(gate.listening, F_GETFL);
    if (flags < 0 || ::fcntl(gate.listening, F_SETFL, flags | O_NONBLOCK) != 0)
        return undo();
    gate.signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (gate.signal < 0)
        return undo();

    // The connections the gate may hold: its share of the descriptors the
    // process may open (two servers share them), beside those the library's
    // workers may hold and those the rest of the program keeps. Where the
    // limit leaves too few for that, a quarter of it.
    rlimit limit{};
    rlim_t open = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        open = limit.rlim_cur;
    const rlim_t reserved = DESCRIPTORS_KEPT + static_cast<rlim_t>(gate.settings.libraryConnections);
    gate.most = std::clamp<std::size_t>(
        static_cast<std::size_t>(open > 2 * reserved ? (open - reserved) / 2 : open / 4), 16, MOST_CONNECTIONS);
    const unsigned threads = std::max(1u, gate.settings.threads);
    for (unsigned i = 0; i < threads; ++i) {
        auto shard = std::make_unique<Impl::Shard>(gate);
        shard->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        shard->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event listen{};
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen.data.u64 = LISTEN_KEY;
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.u64 = STOP_KEY;
        const bool ready = shard->epoll >= 0 && shard->stop >= 0 &&
                           ::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, gate.listening, &listen) == 0 &&
                           ::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, shard->stop, &stop) == 0;
        gate.shards.push_back(std::move(shard));
        if (!ready)
            return undo();
    }

    // Known before the swap: from then on the library's accept() on its
    // descriptor reaches the gate.
    {
        Gates& gates = TheGates();
        const std::lock_guard<std::mutex> lock(gates.lock);
        gates.byDescriptor.emplace_back(library, &gate);
    }
    if (::dup3(gate.signal, library, O_CLOEXEC) < 0) {
        Gates& gates = TheGates();
        {
            const std::lock_guard<std::mutex> lock(gates.lock);
            gates.byDescriptor.pop_back();
        }
        return undo();
    }
    gate.libraryFd = library;
    for (auto& shard : gate.shards) {
        Impl::Shard* self = shard.get();
        shard->thread = std::thread([self] { self->Run(); });
    }
    // The library's master thread may be waiting on the listening socket
    // itself, from before the swap: such a wait looks at the descriptor
    // again only when the socket has news, and would then find the signal
    // unset until its own timeout of seconds. So the signal is set once (its
    // accept() then finds no connection) and a connection knocks, which the
    // gate closes as one that sent nothing. Only then are connections
    // accepted once their first bytes have come.
    Wake();
    Knock(gate.listening);
    if (gate.settings.deferAcceptSeconds > 0) {
        const int seconds = gate.settings.deferAcceptSeconds;
        ::setsockopt(gate.listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    return true;
}

void HeadGate::Close()
{
    Impl& gate = *impl;
    for (auto& shard : gate.shards) {
        const std::uint64_t one = 1;
        if (shard->stop >= 0 && ::write(shard->stop, &one, sizeof one) < 0) {
            // The counter cannot overflow with one write a shard.
        }
    }
    for (auto& shard : gate.shards) {
        if (shard->thread.joinable())
            shard->thread.join();
        shard->CloseAll();
    }
    gate.shards.clear();
    CloseDescriptor(gate.listening);
    const std::lock_guard<std::mutex> lock(gate.completeLock);
    for (Impl::Complete& item : gate.complete) {
        item.stream.reset();
        ::close(item.fd);
    }
    gate.complete.clear();
    gate.completeCount = 0;
}

void HeadGate::Wake()
{
    const std::uint64_t one = 1;
    if (impl->signal >= 0 && ::write(impl->signal, &one, sizeof one) < 0) {
        // Full counter: the library's descriptor is readable already.
    }
}

void HeadGate::Release()
{
    Impl& gate = *impl;
    if (gate.libraryFd >= 0) {
        Gates& gates = TheGates();
        const std::lock_guard<std::mutex> lock(gates.lock);
        auto& list = gates.byDescriptor;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&gate](const auto& entry) { return entry.second == &gate; }),
                   list.end());
        gate.libraryFd = -1;
    }
    CloseDescriptor(gate.signal);
}

std::size_t HeadGate::Waiting() const
{
    return impl->waiting.load();
}

std::uint64_t HeadGate::ClosedLate() const
{
    return impl->closedLate.load();
}

long HeadGate::HeadEnd(const char* data, std::size_t size, std::size_t seen)
{
    for (std::size_t i = seen >= 3 ? seen - 3 : 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7f)
            return -1;
        if (c == '\n' && i + 1 < size && data[i + 1] == '\n')
            return static_cast<long>(i + 2);
        if (c == '\r' && i + 3 < size && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return static_cast<long>(i + 4);
    }
    return 0;
}

}  // namespace platform

// The program's accept(). The web server library calls it by name on its
// listening descriptor; one that a gate replaced gets the gate's complete
// connections, every other descriptor the system's accept.
extern "C" int accept(int fd, sockaddr* __restrict address, socklen_t* __restrict length)
{
    platform::Gates& gates = platform::TheGates();
    {
        const std::lock_guard<std::mutex> lock(gates.lock);
        for (const auto& [descriptor, gate] : gates.byDescriptor) {
            if (descriptor == fd)
                return gate->Deliver(address, length);
        }
    }
    return ::accept4(fd, address, length, 0);
}
