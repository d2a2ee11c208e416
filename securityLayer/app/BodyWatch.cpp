#include "securityLayer/app/BodyWatch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "platform/OwnSockets.h"
#include "platform/UnlinkedFile.h"

namespace {

using Place = BodyWatch::Place;

double Seconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

// The budget of all bodies being received, on every server, and the bodies
// that take from it.
struct Budget {
    std::mutex mutex;
    // Signalled when room is given back or a waiting body may be dropped.
    std::condition_variable changed;
    std::size_t limit = BodyWatch::DEFAULT_BUDGET;
    std::size_t memoryLimit = BodyWatch::DEFAULT_MEMORY_BUDGET;
    BodyWatch::FolderRoom folderRoom = &platform::FreeRoom;
    // The room held, in all and in memory.
    std::size_t inUse = 0;
    std::size_t inMemory = 0;
    // The room claimed by bodies others gave way to, in all, in memory and
    // in files.
    std::size_t claimed = 0;
    std::size_t claimedMemory = 0;
    std::size_t claimedFile = 0;
    std::list<BodyWatch::Reading*> readings;
};

Budget& TheBudget()
{
    // Never destroyed: handlers may still run while the process ends.
    static Budget* const budget = new Budget;
    return *budget;
}

// Wakes the bodies that wait for budget (after a watch dropped bodies, one of
// which may be waiting).
void WakeWaitingBodies()
{
    Budget& budget = TheBudget();
    { const std::lock_guard<std::mutex> lock(budget.mutex); }
    budget.changed.notify_all();
}

std::size_t Over(std::size_t wanted, std::size_t available)
{
    return wanted > available ? wanted - available : 0;
}

const char* PlaceName(Place place)
{
    return place == Place::Memory ? "memory" : "the runtime folder";
}

}  // namespace

BodyWatch::Rules BodyWatch::RulesForWorkers(std::size_t workers)
{
    Rules rules;
    rules.heldBodies = std::max<std::size_t>(1, workers - workers / 4);
    return rules;
}

void BodyWatch::SetBudget(std::size_t bytes)
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    budget.limit = bytes;
}

void BodyWatch::SetMemoryBudget(std::size_t bytes)
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    budget.memoryLimit = bytes;
}

void BodyWatch::SetFolderRoom(FolderRoom room)
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    budget.folderRoom = room ? room : &platform::FreeRoom;
}

std::size_t BodyWatch::BudgetInUse()
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    return budget.inUse;
}

std::size_t BodyWatch::WaitingForRoom()
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    return static_cast<std::size_t>(
        std::count_if(budget.readings.begin(), budget.readings.end(), [](const Reading* r) { return r->waiting; }));
}

BodyWatch::Reading::Reading(BodyWatch& watch_, int localPort_, platform::Peer peer_, std::size_t announced_)
    : watch(watch_), localPort(localPort_), peer(peer_), announced(announced_), start(watch_.Now()),
      historyStart(watch_.HistoryStart(peer_.address, start)),
      slice(std::max<Clock::duration>(watch_.GetRules().window / SLICES, std::chrono::milliseconds(1))),
      leastRate(watch_.GetRules().leastRate), trial(watch_.GetRules().trial)
{
    {
        Budget& budget = TheBudget();
        const std::lock_guard<std::mutex> lock(budget.mutex);
        budget.readings.push_back(this);
    }
    watch.Add(this);
}

BodyWatch::Reading::~Reading()
{
    // Off the watch's list first: from then on nobody shuts this body's
    // socket, and the handler may close its connection.
    watch.Remove(this);
    Budget& budget = TheBudget();
    {
        const std::lock_guard<std::mutex> lock(budget.mutex);
        budget.readings.remove(this);
        if (givenTo) {
            // The room comes back kept for the body this one gave way to.
            const std::size_t back = std::min(givenTo->coming, room);
            givenTo->coming -= back;
            givenTo->claimed += back;
            budget.claimed += back;
            (givenTo->claimedIn == Place::Memory ? budget.claimedMemory : budget.claimedFile) += back;
        }
        GiveBackLocked();
    }
    budget.changed.notify_all();
}

void BodyWatch::Reading::Reads()
{
    const std::lock_guard<std::mutex> lock(progressLock);
    if (!readFrom)
        readFrom = watch.Now();
}

std::optional<BodyWatch::Clock::time_point> BodyWatch::Reading::ReadFrom() const
{
    const std::lock_guard<std::mutex> lock(progressLock);
    return readFrom;
}

void BodyWatch::Reading::Received(std::size_t total)
{
    const Clock::time_point now = watch.Now();
    const std::int64_t index = (now - start) / slice;
    {
        const std::lock_guard<std::mutex> lock(progressLock);
        Slice& current = slices[static_cast<std::size_t>(index) % SLICES];
        if (current.index != index)
            current = Slice{index, 0};
        current.bytes += total - counted;
        counted = total;
    }
}

std::size_t BodyWatch::Reading::RecentBytes(Clock::time_point now, double& seconds) const
{
    const std::int64_t last = (now - start) / slice;
    const std::int64_t first = std::max<std::int64_t>(0, last - static_cast<std::int64_t>(SLICES) + 1);
    seconds = Seconds(now - (start + first * slice));
    std::size_t bytes = 0;
    const std::lock_guard<std::mutex> lock(progressLock);
    for (const Slice& s : slices) {
        if (s.index >= first && s.index <= last)
            bytes += s.bytes;
    }
    return bytes;
}

double BodyWatch::Reading::RecentRate(Clock::time_point now) const
{
    double seconds = 0;
    const std::size_t bytes = RecentBytes(now, seconds);
    return seconds > 0 ? static_cast<double>(bytes) / seconds : std::numeric_limits<double>::infinity();
}

std::size_t BodyWatch::Reading::Counted() const
{
    const std::lock_guard<std::mutex> lock(progressLock);
    return counted;
}

double BodyWatch::Reading::RateForRoom(Clock::time_point now) const
{
    double seconds = 0;
    const std::size_t bytes = RecentBytes(now, seconds) + queued.load();
    // A body that goes on with its client's history counts over all of it:
    // what the client sends at once on every new connection is spread over
    // the time since it began, however long ago that is.
    const double history = Seconds(now - historyStart);
    return static_cast<double>(bytes) / std::max({seconds, history, Seconds(SHOWN_OVER)});
}

bool BodyWatch::Reading::EndedShort() const
{
    return dropped.load() || (announced > 0 && Counted() < announced);
}

std::size_t BodyWatch::Reading::Room() const
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    return room;
}

BodyWatch::Place BodyWatch::Reading::Where() const
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    return place;
}

void BodyWatch::Reading::DropClaimLocked()
{
    Budget& budget = TheBudget();
    budget.claimed -= claimed;
    if (claimedIn == Place::Memory)
        budget.claimedMemory -= claimed;
    else if (claimedIn == Place::File)
        budget.claimedFile -= claimed;
    claimed = 0;
    claimedIn = Place::None;
    // What has not come back yet goes back to all when it comes.
    if (coming > 0) {
        for (Reading* other : budget.readings) {
            if (other->givenTo == this)
                other->givenTo = nullptr;
        }
        coming = 0;
    }
}

void BodyWatch::Reading::GiveBackLocked()
{
    Budget& budget = TheBudget();
    budget.inUse -= room;
    if (place == Place::Memory)
        budget.inMemory -= room;
    room = 0;
    place = Place::None;
    DropClaimLocked();
}

void BodyWatch::Reading::TakeLocked(std::size_t total, Place where)
{
    Budget& budget = TheBudget();
    budget.inUse += total - room;
    if (place == Place::Memory)
        budget.inMemory -= room;
    if (where == Place::Memory)
        budget.inMemory += total;
    room = total;
    place = where;
    DropClaimLocked();
}

std::size_t BodyWatch::Reading::Offered() const
{
    return Counted() + queued.load();
}

bool BodyWatch::Reading::AllSent() const
{
    return announced > 0 && Offered() >= announced;
}

bool BodyWatch::Reading::Outranks(const Reading& other) const
{
    const std::size_t mine = Offered();
    const std::size_t its = other.Offered();
    return mine != its ? mine > its : start < other.start;
}

BodyWatch::Place BodyWatch::Reading::Grow(std::size_t total, Place first, bool other, const std::string& folder)
{
    Budget& budget = TheBudget();
    std::vector<std::string> notes;
    Place taken = Place::None;
    {
        std::unique_lock<std::mutex> lock(budget.mutex);
        total = std::max(total, room);
        const Place places[] = {first, first == Place::Memory ? Place::File : Place::Memory};
        const std::size_t choices = other ? 2 : 1;
        // Real time: this bounds a worker's wait, not a body's rate.
        const auto giveUp = std::chrono::steady_clock::now() + BUDGET_WAIT;
        while (!dropped.load()) {
            // The folder's room is read afresh each round: other programs
            // write there too.
            const std::optional<std::size_t> folderRoom =
                folder.empty() ? std::nullopt : budget.folderRoom(folder);
            const bool files = folderRoom.has_value();
            const std::size_t folderFree = folderRoom.value_or(0);
            std::size_t unwritten = 0;  // the room of other bodies' files not yet written
            std::size_t written = 0;    // what all bodies' files hold
            for (const Reading* reading : budget.readings) {
                if (reading->place != Place::File)
                    continue;
                const std::size_t bytes = std::min(reading->Counted(), reading->room);
                written += bytes;
                if (reading != this)
                    unwritten += reading->room - bytes;
            }
            const std::size_t mine = Counted();
            // The room that bodies must give back before total fits in where
            // (0: it fits now); none when where cannot hold a body at all.
            const auto shortOf = [&](Place where) -> std::optional<std::size_t> {
                const std::size_t all =
                    Over(budget.inUse - room + total + (budget.claimed - claimed), budget.limit);
                if (where == Place::Memory) {
                    const std::size_t held = budget.inMemory - (place == Place::Memory ? room : 0) +
                                             budget.claimedMemory - (claimedIn == Place::Memory ? claimed : 0);
                    return std::max(all, Over(held + total, budget.memoryLimit));
                }
                if (!files)
                    return std::nullopt;
                const std::size_t need = place == Place::File ? total - std::min(mine, total) : total;
                const std::size_t held = unwritten + budget.claimedFile - (claimedIn == Place::File ? claimed : 0);
                return std::max(all, Over(held + need, folderFree));
            };

            if (total <= FIRST_ROOM && place != Place::File) {
                TakeLocked(total, Place::Memory);
                taken = Place::Memory;
                break;
            }
            for (std::size_t i = 0; i < choices && taken == Place::None; ++i) {
                const std::optional<std::size_t> missing = shortOf(places[i]);
                if (missing && *missing == 0) {
                    TakeLocked(total, places[i]);
                    taken = places[i];
                }
            }
            if (taken != Place::None)
                break;

            const Clock::time_point now = watch.Now();
            const bool young = now - start < trial;
            const double rate = RateForRoom(now);
            const bool wellAbove = rate >= static_cast<double>(WELL_ABOVE * leastRate);
            // Others give way in the first place where enough of them may
            // (or where they already do): a body within its part takes the
            // room of those beyond theirs; a body well above the least rate,
            // once it has shown its rate (a young one waits for that), takes
            // the room of those below it, as they come, unless another body
            // that waits for room has sent more.
            bool outranked = young;
            for (const Reading* reading : budget.readings) {
                if (!outranked && reading != this && reading->waiting && reading->wantsRoom.load() &&
                    reading->watch.Now() - reading->start >= reading->trial)
                    outranked = reading->Outranks(*this);
            }
            bool stillMissing = false;
            for (std::size_t i = 0; i < choices; ++i) {
                const Place where = places[i];
                if (claimedIn != Place::None && where != claimedIn)
                    continue;
                const std::optional<std::size_t> missing = shortOf(where);
                if (!missing)
                    continue;
                // The room of bodies that give way already is on its way.
                const std::size_t need = *missing > coming ? *missing - coming : 0;
                if (need == 0)
                    break;
                const std::size_t capacity = where == Place::Memory
                                                 ? std::min(budget.limit, budget.memoryLimit)
                                                 : std::min(budget.limit, folderFree + written);
                const std::size_t fair = capacity / budget.readings.size();
                const bool withinFair = total <= fair;
                const bool rateRule = wellAbove && !outranked;
                if (!withinFair && !rateRule)
                    continue;
                std::vector<std::pair<double, Reading*>> candidates;
                for (Reading* reading : budget.readings) {
                    // A body that holds no more than its first room (a small
                    // request) never gives way.
                    if (reading == this || reading->place != where || reading->room <= FIRST_ROOM ||
                        reading->waiting || reading->givenTo || reading->dropped.load())
                        continue;
                    const Clock::time_point itsNow = reading->watch.Now();
                    if (itsNow - reading->start < reading->trial)
                        continue;
                    const double itsRate = reading->RateForRoom(itsNow);
                    if ((rateRule && itsRate * static_cast<double>(FASTER_BY) <= rate) ||
                        (withinFair && reading->room > fair &&
                         itsRate < static_cast<double>(WELL_ABOVE * reading->leastRate)))
                        candidates.emplace_back(itsRate, reading);
                }
                // The slowest first, and of equally slow ones the largest.
                std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
                    return a.first != b.first ? a.first < b.first : a.second->room > b.second->room;
                });
                std::size_t freed = 0;
                std::size_t count = 0;
                while (count < candidates.size() && freed < need)
                    freed += candidates[count++].second->room;
                // Within its part a body takes room only where it finds all
                // it needs; well above the least rate, it takes what there is
                // and waits for the rest.
                if (count == 0 || (freed < need && !rateRule)) {
                    stillMissing = stillMissing || rateRule;
                    continue;
                }
                for (std::size_t k = 0; k < count; ++k) {
                    Reading* slower = candidates[k].second;
                    // Its watch shuts its socket at the next look.
                    slower->givenTo = this;
                    slower->givingBack.store(true);
                    slower->dropped.store(true);
                }
                coming += freed;
                claimedIn = where;
                stillMissing = freed < need;
                notes.push_back("request bodies dropped for another (from port " + std::to_string(peer.port) +
                                ", " + std::to_string(Offered()) + " bytes sent) that needs room in " +
                                std::string(PlaceName(where)) + ": " + std::to_string(count) + ", holding " +
                                std::to_string(freed) + " bytes (" +
                                (rateRule ? "it arrives well above the least rate and faster than they"
                                          : "they held more than their part of " + std::to_string(fair)) +
                                ")");
                break;
            }
            // It waits for the room on its way, a young body for the end of
            // its trial, and a body well above the least rate for bodies to
            // fall below it or for those that sent more to be served.
            const bool wait = coming > 0 || stillMissing || young || (wellAbove && outranked);
            if (!wait || std::chrono::steady_clock::now() >= giveUp)
                break;
            // Woken when room comes back, and by the watch while bodies wait.
            waiting = true;
            wantsRoom.store(stillMissing || outranked);
            budget.changed.wait_until(lock, giveUp);
            waiting = false;
        }
        wantsRoom.store(false);
        if (taken == Place::None)
            DropClaimLocked();
    }
    for (const std::string& note : notes)
        Logger::getHandle()->Message(note);
    return taken;
}

BodyWatch::~BodyWatch()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void BodyWatch::SetRules(const Rules& rules_)
{
    const std::lock_guard<std::mutex> lock(mutex);
    rules = rules_;
}

BodyWatch::Rules BodyWatch::GetRules() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return rules;
}

void BodyWatch::Add(Reading* reading)
{
    bool first = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!thread.joinable())
            thread = std::thread([this] { Run(); });
        first = readings.empty();
        readings.push_back(reading);
    }
    if (first)
        wake.notify_all();
}

// The addresses a watch keeps a history for at most, so that a program that
// connects from many loopback addresses cannot grow the map without bound;
// beyond, a body that ends short leaves no history.
constexpr std::size_t MOST_HISTORIES = 4096;

BodyWatch::Clock::time_point BodyWatch::HistoryStart(std::uint32_t address, Clock::time_point start)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = histories.find(address);
    if (found == histories.end())
        return start;
    // While other bodies of the address are being received, a new
    // connection cannot be told from theirs (programs and browser tabs on
    // this machine share 127.0.0.1): it is a client of its own.
    if (std::any_of(readings.begin(), readings.end(),
                    [address](const Reading* reading) { return reading->peer.address == address; }))
        return start;
    const History& history = found->second;
    // Only one that ended within the window before (a test's clock may
    // have gone back meanwhile).
    if (history.lastEnd > start || start - history.lastEnd > rules.window || history.start > start) {
        histories.erase(found);
        return start;
    }
    return history.start;
}

void BodyWatch::Remove(Reading* reading)
{
    // Under the lock: while the watch looks, no handler returns, so the
    // connection of every body in the list is still open.
    const std::lock_guard<std::mutex> lock(mutex);
    readings.remove(reading);
    if (!reading->EndedShort())
        return;
    const Clock::time_point now = Now();
    std::erase_if(histories, [&](const auto& entry) {
        return entry.second.lastEnd > now || now - entry.second.lastEnd > rules.window;
    });
    const auto found = histories.find(reading->peer.address);
    if (found != histories.end()) {
        found->second.start = std::min(found->second.start, reading->historyStart);
        found->second.lastEnd = now;
    } else if (histories.size() < MOST_HISTORIES) {
        histories.emplace(reading->peer.address, History{reading->historyStart, now});
    }
}

void BodyWatch::ShutReading(int localPort, platform::Peer peer)
{
    const std::map<platform::Peer, int> sockets = platform::ConnectionsOnPort(localPort);
    const auto socket = sockets.find(peer);
    if (socket != sockets.end())
        platform::ShutDownReading(socket->second);
}

void BodyWatch::Reading::Refused()
{
    dropped.store(true);
    // Under the watch's lock, as when it shuts sockets itself.
    const std::lock_guard<std::mutex> lock(watch.mutex);
    if (!shut)
        ShutReading(localPort, peer);
    shut = true;
}

void BodyWatch::LookNow()
{
    const std::lock_guard<std::mutex> lock(mutex);
    Look(Now());
}

void BodyWatch::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (readings.empty()) {
            wake.wait(lock);
            continue;
        }
        wake.wait_for(lock, rules.tick);
        if (!stopping)
            Look(Now());
    }
}

void BodyWatch::Look(Clock::time_point now)
{
    // What the clients of all bodies have sent that nobody read yet: a body
    // is judged by what its client sent, not only by what was read, so that
    // one that waits for room, for a worker's turn or for the budget's lock
    // keeps the rate its client keeps.
    std::map<int, std::map<platform::Peer, std::size_t>> unread;  // local port -> peer -> bytes
    bool waiting = false;
    for (Reading* reading : readings) {
        auto port = unread.find(reading->localPort);
        if (port == unread.end())
            port = unread.emplace(reading->localPort, platform::UnreadOnPort(reading->localPort)).first;
        const auto found = port->second.find(reading->peer);
        reading->queued.store(found == port->second.end() ? 0 : found->second);
        waiting = waiting || reading->wantsRoom.load();
    }
    if (waiting)
        WakeWaitingBodies();

    std::vector<Reading*> tooSlow;
    std::vector<Reading*> forBudget;
    std::vector<std::pair<double, Reading*>> candidates;  // with the rate over the window
    std::size_t active = 0;
    for (Reading* reading : readings) {
        if (reading->dropped.load()) {
            // Dropped in favour of another body: its socket is still open.
            if (!reading->shut)
                forBudget.push_back(reading);
            continue;
        }
        // A body whose client has sent all of it waits for the server: it is
        // never dropped for being slow.
        if (reading->AllSent()) {
            ++active;
            continue;
        }
        // Not read yet: what it sent may be in the server's hands already.
        const std::optional<Clock::time_point> readFrom = reading->ReadFrom();
        if (!readFrom) {
            ++active;
            continue;
        }
        double seconds = 0;
        const std::size_t bytes = reading->RecentBytes(now, seconds) + reading->queued.load();
        const auto age = now - *readFrom;
        if (age >= rules.grace && static_cast<double>(bytes) < static_cast<double>(rules.leastRate) * seconds) {
            tooSlow.push_back(reading);
            continue;
        }
        ++active;
        // A body well above the least rate is never dropped for being one
        // too many: those at the least rate make way.
        const double rate =
            seconds > 0 ? static_cast<double>(bytes) / seconds : std::numeric_limits<double>::infinity();
        if (age >= rules.trial && rate < static_cast<double>(WELL_ABOVE * rules.leastRate))
            candidates.emplace_back(rate, reading);
    }
    std::vector<Reading*> drop = tooSlow;
    if (active > rules.heldBodies && !candidates.empty()) {
        // The slowest over the window first, and of equally slow ones the oldest.
        const std::size_t excess = std::min(active - rules.heldBodies, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                          candidates.end(), [](const auto& a, const auto& b) {
                              return a.first != b.first ? a.first < b.first : a.second->start < b.second->start;
                          });
        for (std::size_t i = 0; i < excess; ++i)
            drop.push_back(candidates[i].second);
    }
    const std::size_t dropped = drop.size();
    drop.insert(drop.end(), forBudget.begin(), forBudget.end());
    if (drop.empty())
        return;

    std::map<int, std::map<platform::Peer, int>> sockets;  // local port -> peer -> fd
    for (Reading* reading : drop) {
        auto port = sockets.find(reading->localPort);
        if (port == sockets.end())
            port = sockets.emplace(reading->localPort, platform::ConnectionsOnPort(reading->localPort)).first;
        reading->dropped.store(true);
        reading->shut = true;
        const auto socket = port->second.find(reading->peer);
        if (socket != port->second.end())
            platform::ShutDownReading(socket->second);
    }
    if (dropped == 0)
        return;
    // A body that waits for budget may be among them.
    WakeWaitingBodies();
    Logger::getHandle()->Message("request bodies dropped: " + std::to_string(tooSlow.size()) +
                                 " below the least rate, " + std::to_string(dropped - tooSlow.size()) +
                                 " slowest while too many arrive at once");
}
