// Connections to a local server wait here, without one of the server's
// worker threads, until their whole request head has arrived.
//
// The web server library hands every connection its master thread accepts
// to a worker, which then waits for the request head. The gate takes over the
// library's listening socket instead: threads of its own accept every
// connection and watch all of them at once; a connection whose head is
// complete goes on to the library, one whose head is not complete within the
// head timeout is closed. The library's listening descriptor is replaced by
// one that is readable while complete connections wait, and the program's
// accept() (defined here for the whole program: the library calls the C
// library's by name) gives them to the library's master thread one by one;
// on every other descriptor accept() is the system's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class HeadGate {
public:
    // How a connection's head arrives at the gate. By default in the clear:
    // the gate looks at the bytes without taking them, so the library reads
    // the whole head itself. A caller's stream may run a handshake first.
    class Stream {
    public:
        enum class Progress { Waiting, HeadComplete, Failed };
        virtual ~Stream() = default;
        // Goes as far as the socket allows; called whenever it may have
        // become readable or writable (the socket is non-blocking).
        virtual Progress Advance(int fd) = 0;
        // The connection goes on to the library as fd, right before the
        // library gets it; the stream is destroyed afterwards.
        virtual void HandOver(int fd) { (void)fd; }
        // The bytes that have arrived from the client so far: the head's
        // deadline counts from the last that came.
        virtual std::uint64_t Arrived() const = 0;
        // Whether bytes wait in the socket that the stream has not looked
        // at: they came in time while the gate was busy with others, so the
        // connection is not late (by default: any unread byte).
        virtual bool Unread(int fd) const;
    };
    // Makes the stream of a newly accepted connection on fd.
    using StreamFactory = std::function<std::unique_ptr<Stream>(int fd)>;

    struct Settings {
        // From a connection's acceptance, and again from every arrival of
        // bytes of its head (or of its handshake), to its complete head: a
        // slow machine's handshake goes on while it makes progress.
        std::chrono::milliseconds headTimeout{3000};
        // From a connection's acceptance to its complete head at most,
        // whatever progress it makes: a head that trickles in ends here.
        std::chrono::milliseconds headTotal{10000};
        // The connections the library's workers may hold at once (both
        // servers): descriptors the gates leave to them.
        std::size_t libraryConnections = 0;
        // A head that reaches this length without its end goes on as it is:
        // the library refuses it at once. The library's own limit.
        std::size_t maxHead = 16384;
        // Threads that accept and watch connections.
        unsigned threads = 1;
        // Null: heads in the clear.
        StreamFactory streams;
        // A new connection is accepted only once its first bytes have
        // arrived, or after about this many seconds without any (0: at
        // once): connections that send nothing cost nothing meanwhile.
        int deferAcceptSeconds = 10;
        // The clock of the deadlines (null: the steady clock); tests move
        // their own.
        std::function<std::chrono::steady_clock::time_point()> clock;
    };

    explicit HeadGate(Settings settings);
    // Close() and Release().
    ~HeadGate();
    HeadGate(const HeadGate&) = delete;
    HeadGate& operator=(const HeadGate&) = delete;

    // Takes over the socket of this process that listens on the IPv4 port
    // and starts watching. False (nothing changed) when there is none or a
    // step failed.
    bool TakeOver(int port);
    // Ends accepting and watching: closes the listening socket, every
    // connection whose head has not come and every complete one the library
    // has not taken yet. The library's replaced descriptor stays valid.
    void Close();
    // Makes the library's listening descriptor readable once, so that its
    // master thread's wait ends (while the library stops).
    void Wake();
    // Once the library has closed its listening descriptor: forgets it.
    void Release();

    // Connections waiting for their head now.
    std::size_t Waiting() const;
    // Connections closed because their head did not come in time.
    std::uint64_t ClosedLate() const;

    // The end of a request head as the library finds it (an empty line,
    // "\r\n\r\n" or "\n\n"): the head's length with that line, 0 while it
    // has not come, -1 when a control character comes first (the library
    // refuses the request at once). seen: the size of the same data at an
    // earlier call (0 at the first), whose bytes are not looked at again.
    static long HeadEnd(const char* data, std::size_t size, std::size_t seen = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace platform
