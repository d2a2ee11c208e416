#include "securityLayer/app/BodyWatch.h"

#include <algorithm>
#include <map>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "platform/OwnSockets.h"

namespace {

std::atomic<std::size_t> budgetLimit{BodyWatch::DEFAULT_BUDGET};
std::atomic<std::size_t> budgetInUse{0};

double Seconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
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
    budgetLimit.store(bytes);
}

std::size_t BodyWatch::BudgetInUse()
{
    return budgetInUse.load();
}

BodyWatch::Reading::Reading(BodyWatch& watch_, int localPort_, int peerPort_)
    : watch(watch_), localPort(localPort_), peerPort(peerPort_), start(std::chrono::steady_clock::now())
{
    watch.Add(this);
}

BodyWatch::Reading::~Reading()
{
    watch.Remove(this);
    budgetInUse.fetch_sub(reserved);
}

bool BodyWatch::Reading::Reserve(std::size_t bytes)
{
    std::size_t inUse = budgetInUse.load();
    do {
        if (bytes > budgetLimit.load() || inUse > budgetLimit.load() - bytes)
            return false;
    } while (!budgetInUse.compare_exchange_weak(inUse, inUse + bytes));
    reserved += bytes;
    return true;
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
            Look(std::chrono::steady_clock::now());
    }
}

void BodyWatch::Look(std::chrono::steady_clock::time_point now)
{
    std::vector<Reading*> drop;
    std::vector<Reading*> candidates;
    std::size_t active = 0;
    for (Reading* reading : readings) {
        if (reading->dropped.load())
            continue;
        const auto age = now - reading->start;
        const double allowed = Seconds(rules.grace) +
                               static_cast<double>(reading->received.load()) / static_cast<double>(rules.leastRate);
        if (Seconds(age) > allowed) {
            drop.push_back(reading);
            continue;
        }
        ++active;
        if (age >= rules.trial)
            candidates.push_back(reading);
    }
    std::size_t tooSlow = drop.size();
    if (active > rules.heldBodies && !candidates.empty()) {
        // The slowest first, and of equally slow ones the oldest.
        auto rate = [now](const Reading* reading) {
            return static_cast<double>(reading->received.load()) / Seconds(now - reading->start);
        };
        const std::size_t excess = std::min(active - rules.heldBodies, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                          candidates.end(), [&rate](const Reading* a, const Reading* b) {
                              const double rateA = rate(a), rateB = rate(b);
                              return rateA != rateB ? rateA < rateB : a->start < b->start;
                          });
        drop.insert(drop.end(), candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    if (drop.empty())
        return;

    std::map<int, std::map<int, int>> sockets;  // local port -> peer port -> fd
    for (Reading* reading : drop) {
        auto port = sockets.find(reading->localPort);
        if (port == sockets.end())
            port = sockets.emplace(reading->localPort, platform::ConnectionsOnPort(reading->localPort)).first;
        reading->dropped.store(true);
        const auto socket = port->second.find(reading->peerPort);
        if (socket != port->second.end())
            platform::ShutDownReading(socket->second);
    }
    Logger::getHandle()->Message("request bodies dropped: " + std::to_string(tooSlow) + " below the least rate, " +
                                 std::to_string(drop.size() - tooSlow) + " slowest while too many arrive at once");
}
