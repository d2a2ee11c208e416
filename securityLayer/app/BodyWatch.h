// The request bodies one server's worker threads are receiving. A worker
// that reads a body is held for as long as the body takes, so hostile local
// clients that announce bodies and send them slowly, or not at all, could
// take every worker and a great deal of memory. The watch bounds both:
//   - every body must keep a least rate once a grace time has passed,
//     judged over the last window of its life (a browser on loopback sends
//     tens of megabytes a second): a fast start buys no more than a window
//     of silence;
//   - only so many bodies are read at once: beyond that, the slowest body
//     that has had its trial time is dropped, so that new requests keep
//     finding workers;
//   - the room of all bodies being received (their buffers, or their files
//     once they are larger), on all servers together, stays within a byte
//     budget, and no body keeps more than a fair part of
//     it while another body waits: a body whose buffer cannot grow, and that
//     would still hold no more than the budget divided by the number of
//     bodies being received, takes the place of the slowest body holding
//     more than that.
// A dropped body's read ends at once (its socket's reading side is shut
// down); its handler answers 503 and closes the connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

class BodyWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        // Bodies read at once before the slowest is dropped.
        std::size_t heldBodies = 300;
        // Time every body has before the least rate applies.
        std::chrono::milliseconds grace{30000};
        // Least rate (bytes a second) once the grace time is over.
        std::size_t leastRate = 64 * 1024;
        // The stretch of a body's life, up to now, over which its rate is
        // judged (and the slowest bodies are found). Longer than a pause of
        // 12 s that a legitimate client may make in a body, so that a body
        // that goes on after such a pause keeps its place; short enough
        // that a body that stops gives its buffer back within 20 s once
        // the grace time is over.
        std::chrono::milliseconds window{20000};
        // A body younger than this is never dropped for others.
        std::chrono::milliseconds trial{100};
        // How often the watch looks while bodies are being read.
        std::chrono::milliseconds tick{25};
    };

    // Rules for a server with this many worker threads: a quarter of them
    // stays free of bodies.
    static Rules RulesForWorkers(std::size_t workers);

    // The room of all bodies being received at once, on every server (most
    // of it in files, not in memory): eight times the largest body the
    // handler takes (64 MiB), so that bodies that arrive at the least rate
    // leave a fair part for a legitimate post of that size.
    static constexpr std::size_t DEFAULT_BUDGET = 512u * 1024u * 1024u;
    // How long a body whose buffer cannot grow waits for the budget of a
    // body dropped in its favour (which comes back within milliseconds).
    static constexpr std::chrono::milliseconds BUDGET_WAIT{5000};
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
        void Received(std::size_t total);
        // Takes bytes from the shared budget for a larger buffer. When they
        // are not free, and this body would hold no more than its fair part,
        // the slowest body holding more than its own is dropped and this one
        // waits for what it gives back. False (nothing taken) when the
        // budget stays short, or this body is dropped meanwhile.
        bool Reserve(std::size_t bytes);
        // True once the body has been dropped.
        bool Dropped() const { return dropped.load(); }
        // True when it was dropped because another body needed its budget.
        bool DroppedForBudget() const { return givingBack.load(); }

    private:
        friend class BodyWatch;
        // The bytes that arrived in one twentieth of the window.
        struct Slice {
            std::int64_t index = -1;
            std::size_t bytes = 0;
        };
        static constexpr std::size_t SLICES = 20;
        // The bytes received in the window up to now, and the seconds that
        // stretch of the body's life lasts (less than the window while the
        // body is younger).
        std::size_t RecentBytes(Clock::time_point now, double& seconds) const;
        double RecentRate(Clock::time_point now) const;

        BodyWatch& watch;
        const int localPort;
        const int peerPort;
        const Clock::time_point start;
        const Clock::duration slice;
        std::atomic<bool> dropped{false};
        // Under progressLock (the handler writes, the watch and the budget read).
        mutable std::mutex progressLock;
        std::size_t counted = 0;
        std::array<Slice, SLICES> slices{};
        // The watch's own (under its lock): the socket was shut.
        bool shut = false;
        // The budget's (under its lock).
        std::size_t reserved = 0;
        bool waiting = false;
        std::atomic<bool> givingBack{false};
    };

    BodyWatch() = default;
    ~BodyWatch();
    BodyWatch(const BodyWatch&) = delete;
    BodyWatch& operator=(const BodyWatch&) = delete;

    void SetRules(const Rules& rules);
    Rules GetRules() const;
    // The clock bodies are timed by (tests set their own; by default the
    // steady clock).
    void SetClock(Clock::time_point (*now)()) { clock.store(now); }
    // Looks at every body now, as the watch's thread does every tick (for
    // tests that move their clock by steps).
    void LookNow();

private:
    Clock::time_point Now() const { return clock.load()(); }
    void Add(Reading* reading);
    void Remove(Reading* reading);
    void Run();
    // One look at every body; called with the lock held.
    void Look(Clock::time_point now);

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::list<Reading*> readings;
    Rules rules;
    std::atomic<Clock::time_point (*)()> clock{&Clock::now};
    std::thread thread;
    bool stopping = false;
};
