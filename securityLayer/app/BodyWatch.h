// The request bodies one server's worker threads are receiving. A worker
// that reads a body is held for as long as the body takes, so hostile local
// clients that announce bodies and send them slowly, or not at all, could
// take every worker and a great deal of memory. The watch bounds both:
//   - every body must keep a least average rate once a grace time has
//     passed (a browser on loopback sends tens of megabytes a second);
//   - only so many bodies are read at once: beyond that, the slowest body
//     that has had its trial time is dropped, so that new requests keep
//     finding workers;
//   - the buffers of all bodies being received, on all servers together,
//     stay within a byte budget.
// A dropped body's read ends at once (its socket's reading side is shut
// down); its handler answers 503 and closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

class BodyWatch {
public:
    struct Rules {
        // Bodies read at once before the slowest is dropped.
        std::size_t heldBodies = 300;
        // Time every body has before the least rate applies.
        std::chrono::milliseconds grace{30000};
        // Least average rate (bytes a second) once the grace time is over.
        std::size_t leastRate = 64 * 1024;
        // A body younger than this is never dropped for others.
        std::chrono::milliseconds trial{100};
        // How often the watch looks while bodies are being read.
        std::chrono::milliseconds tick{25};
    };

    // Rules for a server with this many worker threads: a quarter of them
    // stays free of bodies.
    static Rules RulesForWorkers(std::size_t workers);

    // The buffers of all bodies being received at once, on every server.
    static constexpr std::size_t DEFAULT_BUDGET = 128u * 1024u * 1024u;
    static void SetBudget(std::size_t bytes);
    static std::size_t BudgetInUse();

    // One body being received on a connection of the server on localPort
    // from the peer's port; it is watched from construction to destruction.
    class Reading {
    public:
        Reading(BodyWatch& watch, int localPort, int peerPort);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

        // The bytes received so far (the handler's count after each read).
        void Received(std::size_t total) { received.store(total); }
        // Takes bytes from the shared budget for a larger buffer; false (and
        // nothing taken) when the budget would be exceeded.
        bool Reserve(std::size_t bytes);
        // True once the watch has dropped the body.
        bool Dropped() const { return dropped.load(); }

    private:
        friend class BodyWatch;
        BodyWatch& watch;
        const int localPort;
        const int peerPort;
        const std::chrono::steady_clock::time_point start;
        std::atomic<std::size_t> received{0};
        std::atomic<bool> dropped{false};
        std::size_t reserved = 0;
    };

    BodyWatch() = default;
    ~BodyWatch();
    BodyWatch(const BodyWatch&) = delete;
    BodyWatch& operator=(const BodyWatch&) = delete;

    void SetRules(const Rules& rules);
    Rules GetRules() const;

private:
    void Add(Reading* reading);
    void Remove(Reading* reading);
    void Run();
    // One look at every body; called with the lock held.
    void Look(std::chrono::steady_clock::time_point now);

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::list<Reading*> readings;
    Rules rules;
    std::thread thread;
    bool stopping = false;
};
