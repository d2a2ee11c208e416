// The request bodies one server's worker threads are receiving. A worker
// that reads a body is held for as long as the body takes, so hostile local
// clients that announce bodies and send them slowly, or not at all, could
// take every worker and a great deal of memory or disk. The watch bounds
// both:
//   - every body must keep a least rate once a grace time has passed,
//     judged over the last window of its life (a browser on loopback sends
//     tens of megabytes a second): a fast start buys no more than a window
//     of silence;
//   - only so many bodies are read at once: beyond that, the slowest bodies
//     that have had their trial time are dropped, so that new requests keep
//     finding workers; a body well above the least rate never is;
//   - a body is judged by what its client has sent, read or still waiting
//     to be read, so that one the server is slow to read keeps its
//     client's rate; one whose client has sent all it announced waits for
//     the server and is never dropped for being slow; its grace and trial
//     times count from its handler's first read, since the bytes that came
//     with the head are in the server's hands, counted nowhere, until then;
//   - the room of all bodies being received, on all servers together, has
//     two places: memory (a body's buffer) and the runtime folder (a body's
//     file). All room stays within a byte budget, memory within a memory
//     budget, and files within what the folder's file system has free, read
//     as bodies grow. A body grows where it should (small ones in memory,
//     large ones in a file) and, when that place is short, in the other;
//     only when neither can take it do others give way, in the place it
//     needs:
//       - a body that would then hold no more than its fair part (the
//         place's room divided by the bodies being received) takes the room
//         of the slowest bodies holding more than theirs that are not well
//         above the least rate;
//       - a body well above the least rate (four times it, what it sent at
//         once counted over at least a second) takes, once it has had its
//         trial, the room of bodies that arrive at most half as fast as it,
//         the slowest first, as they come; bodies that wait for room at the
//         same time are served in the order of what their clients have
//         sent (read, or waiting to be read);
//       - the rate a body is judged by here is its client's: a client that
//         connects again after a body that did not arrive whole (dropped,
//         refused, or given up) goes on with the history of that body, so
//         that the new body's rate counts over all the time since the
//         history began, not only over its own short life: what a client
//         sends at once on every new connection buys no rate. A client is
//         known by its address; a body that begins while others of its
//         address are being received is a client of its own (the address
//         may be shared: browser tabs and programs on 127.0.0.1);
//     so bodies that arrive at the least rate never make a post that
//     arrives well above it fail. The first room of every body, enough for
//     a small request, is never refused, and such a body never gives way.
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/OwnSockets.h"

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
        // A body younger than this is never dropped for others: it has not
        // yet shown its rate (what it sent at once counts over a second).
        std::chrono::milliseconds trial{1000};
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
    // The part of it bodies may hold in memory at once.
    static constexpr std::size_t DEFAULT_MEMORY_BUDGET = 64u * 1024u * 1024u;
    // The room every body gets in memory, whatever the budgets: a small
    // request (a NullOperation) is never refused for room.
    static constexpr std::size_t FIRST_ROOM = 16u * 1024u;
    // A body is well above the least rate at this many times it, and takes
    // the room of bodies this many times slower than itself.
    static constexpr std::size_t WELL_ABOVE = 4;
    static constexpr std::size_t FASTER_BY = 2;
    // A body's rate, when room is shared out, counts over at least this
    // long: what it sent at once buys no more than that much a second.
    static constexpr std::chrono::milliseconds SHOWN_OVER{1000};
    // How long a body whose room cannot grow waits: for the end of its
    // trial, for the room of bodies dropped in its favour (which comes back
    // within milliseconds), and, well above the least rate, for bodies that
    // may give way or for those served before it.
    static constexpr std::chrono::milliseconds BUDGET_WAIT{5000};
    static void SetBudget(std::size_t bytes);
    static void SetMemoryBudget(std::size_t bytes);
    static std::size_t BudgetInUse();
    // The bodies that wait for room now.
    static std::size_t WaitingForRoom();
    // Where a body's room is: in memory or in a file of the runtime folder.
    enum class Place { None, Memory, File };
    // What the file system of a folder has free for files, in bytes (none
    // when it cannot be told); by default the file system's own figure.
    using FolderRoom = std::optional<std::size_t> (*)(const std::string& folder);
    static void SetFolderRoom(FolderRoom room);

    // One body being received on a connection of the server on localPort
    // from the peer (its address and port: local clients may connect from
    // any loopback address), of the length its head announced (0: none); it
    // is watched from construction to destruction.
    class Reading {
    public:
        Reading(BodyWatch& watch, int localPort, platform::Peer peer, std::size_t announced = 0);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

        // The handler is about to read the body (it says so before every
        // read): the body is judged from its first read on. Until then the
        // server may hold bytes that came with the head, which no count
        // shows, while the worker waits for a lock or for its turn.
        void Reads();
        // The bytes received so far (the handler's count after each read).
        void Received(std::size_t total);
        // Makes the body's room total bytes, in the place given first or
        // (when other is true) in the other one, and returns the place; the
        // room it held in the other place is given back. Files are made in
        // folder (empty: no files; the place is then memory). When neither
        // place can take it, bodies give way as the rules above say and this
        // one waits for their room; None (nothing changed) when none may give
        // way, their room does not come back in time, or this body is
        // dropped meanwhile.
        Place Grow(std::size_t total, Place first, bool other, const std::string& folder);
        // The room the body holds, and where.
        std::size_t Room() const;
        Place Where() const;
        // The body is refused: the rest of it is never read. The reading
        // side of its socket is shut now, as for a dropped body, so that a
        // client that goes on sending holds no worker after the refusal.
        void Refused();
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
        // The body's rate when room is shared out: the bytes of the window,
        // with those sent but not yet read, over the window's time, or over
        // its client's history's when longer, counted as at least
        // SHOWN_OVER.
        double RateForRoom(Clock::time_point now) const;
        // Whether the body ended before it arrived whole.
        bool EndedShort() const;
        // The bytes received, and sent but not yet read.
        std::size_t Offered() const;
        // Its client has sent every byte it announced: it waits for the
        // server, not for its client.
        bool AllSent() const;
        // Whether this body goes before other for room: it has sent more
        // (or as much, and began earlier).
        bool Outranks(const Reading& other) const;
        std::size_t Counted() const;
        // When the handler first read the body; nothing before that.
        std::optional<Clock::time_point> ReadFrom() const;
        // With the budget's lock held: gives back the room claimed from
        // others; gives back everything; makes the room total in where.
        void DropClaimLocked();
        void GiveBackLocked();
        void TakeLocked(std::size_t total, Place where);

        BodyWatch& watch;
        const int localPort;
        const platform::Peer peer;
        const std::size_t announced;
        const Clock::time_point start;
        // When its client's history began: its own start, or that of a body
        // of the same address that ended short within the window before
        // (when no other body of the address is being received).
        const Clock::time_point historyStart;
        const Clock::duration slice;
        // From the watch's rules when the body began.
        const std::size_t leastRate;
        const Clock::duration trial;
        std::atomic<bool> dropped{false};
        // Under progressLock (the handler writes, the watch and the budget read).
        mutable std::mutex progressLock;
        std::size_t counted = 0;
        std::optional<Clock::time_point> readFrom;
        std::array<Slice, SLICES> slices{};
        // The watch's own (under its lock): the socket was shut.
        bool shut = false;
        // The budget's (under its lock): the room held and where; the room
        // that bodies dropped in its favour gave back, kept from others until
        // this body takes it or gives up, and the room they have not given
        // back yet; the body this one gives way to; whether it waits.
        std::size_t room = 0;
        Place place = Place::None;
        std::size_t claimed = 0;
        Place claimedIn = Place::None;
        std::size_t coming = 0;
        Reading* givenTo = nullptr;
        bool waiting = false;
        std::atomic<bool> givingBack{false};
        // While it waits for bodies to give way: set by the budget. The bytes
        // its client has sent that nobody read yet, kept by the watch at
        // every look: a body is judged by what its client sent, also while
        // the server is slow to read it.
        std::atomic<bool> wantsRoom{false};
        std::atomic<std::size_t> queued{0};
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
    // Shuts the reading side of the connection of the server on localPort
    // from the peer (a body refused before it was watched).
    static void ShutReading(int localPort, platform::Peer peer);

private:
    Clock::time_point Now() const { return clock.load()(); }
    // The start of the history a body of this address that begins at start
    // goes on with.
    Clock::time_point HistoryStart(std::uint32_t address, Clock::time_point start);
    void Add(Reading* reading);
    void Remove(Reading* reading);
    void Run();
    // One look at every body; called with the lock held.
    void Look(Clock::time_point now);

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::list<Reading*> readings;
    // Under the lock: by client address, the history of its bodies that
    // ended short (when it began, and when the last of them ended); an
    // entry older than the window is forgotten.
    struct History {
        Clock::time_point start;
        Clock::time_point lastEnd;
    };
    std::map<std::uint32_t, History> histories;
    Rules rules;
    std::atomic<Clock::time_point (*)()> clock{&Clock::now};
    std::thread thread;
    bool stopping = false;
};
