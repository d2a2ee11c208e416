#include "securityLayer/app/BodyWatch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "platform/OwnSockets.h"

namespace {

double Seconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

// The budget of all bodies being received, on every server, and the bodies
// that take from it.
struct Budget {
    std::mutex mutex;
    // Signalled when budget is given back or a waiting body may be dropped.
    std::condition_variable changed;
    std::size_t limit = BodyWatch::DEFAULT_BUDGET;
    std::size_t inUse = 0;
    // The budget of bodies dropped in favour of others, not yet given back.
    std::size_t comingBack = 0;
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

std::size_t BodyWatch::BudgetInUse()
{
    Budget& budget = TheBudget();
    const std::lock_guard<std::mutex> lock(budget.mutex);
    return budget.inUse;
}

BodyWatch::Reading::Reading(BodyWatch& watch_, int localPort_, int peerPort_)
    : watch(watch_), localPort(localPort_), peerPort(peerPort_), start(watch_.Now()),
      slice(std::max<Clock::duration>(watch_.GetRules().window / SLICES, std::chrono::milliseconds(1)))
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
        budget.inUse -= reserved;
        if (givingBack.load())
            budget.comingBack -= reserved;
    }
    budget.changed.notify_all();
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

bool BodyWatch::Reading::Reserve(std::size_t bytes)
{
    Budget& budget = TheBudget();
    std::string note;
    bool taken = false;
    {
        std::unique_lock<std::mutex> lock(budget.mutex);
        // Real time: this bounds a worker's wait, not a body's rate.
        const auto giveUp = std::chrono::steady_clock::now() + BUDGET_WAIT;
        while (!dropped.load() && bytes <= budget.limit) {
            if (budget.inUse <= budget.limit - bytes) {
                budget.inUse += bytes;
                reserved += bytes;
                taken = true;
                break;
            }
            if (budget.comingBack == 0) {
                // The fair part: the budget shared by every body being
                // received. Only a body that stays within it takes the place
                // of the slowest body beyond it.
                const std::size_t fair = budget.limit / budget.readings.size();
                if (reserved + bytes > fair)
                    break;
                Reading* slowest = nullptr;
                double slowestRate = 0;
                for (Reading* other : budget.readings) {
                    if (other == this || other->reserved <= fair || other->waiting || other->dropped.load())
                        continue;
                    const double rate = other->RecentRate(other->watch.Now());
                    if (!slowest || rate < slowestRate ||
                        (rate == slowestRate && other->reserved > slowest->reserved)) {
                        slowest = other;
                        slowestRate = rate;
                    }
                }
                if (!slowest)
                    break;
                // Its watch shuts its socket at the next look.
                slowest->givingBack.store(true);
                slowest->dropped.store(true);
                budget.comingBack += slowest->reserved;
                note = "request body dropped for another: it held " + std::to_string(slowest->reserved) +
                       " bytes of the budget, more than its part of " + std::to_string(fair);
            }
            if (std::chrono::steady_clock::now() >= giveUp)
                break;
            waiting = true;
            budget.changed.wait_until(lock, giveUp);
            waiting = false;
        }
    }
    if (!note.empty())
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

void BodyWatch::Remove(Reading* reading)
{
    // Under the lock: while the watch looks, no handler returns, so the
    // connection of every body in the list is still open.
    const std::lock_guard<std::mutex> lock(mutex);
    readings.remove(reading);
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
        double seconds = 0;
        const std::size_t bytes = reading->RecentBytes(now, seconds);
        const auto age = now - reading->start;
        if (age >= rules.grace && static_cast<double>(bytes) < static_cast<double>(rules.leastRate) * seconds) {
            tooSlow.push_back(reading);
            continue;
        }
        ++active;
        if (age >= rules.trial)
            candidates.emplace_back(seconds > 0 ? static_cast<double>(bytes) / seconds
                                                : std::numeric_limits<double>::infinity(),
                                    reading);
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

    std::map<int, std::map<int, int>> sockets;  // local port -> peer port -> fd
    for (Reading* reading : drop) {
        auto port = sockets.find(reading->localPort);
        if (port == sockets.end())
            port = sockets.emplace(reading->localPort, platform::ConnectionsOnPort(reading->localPort)).first;
        reading->dropped.store(true);
        reading->shut = true;
        const auto socket = port->second.find(reading->peerPort);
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
