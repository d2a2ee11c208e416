/*
 * Implements the timer behind a pimpl facade. A TimerImpl owns the event list and one polling
 * thread. Each scan starts a thread for every enabled, idle and overdue event, and removes
 * finished single-shot events. Each firing runs its callback without the lock, then relocks to
 * reschedule. The destructor stops the poller before it joins the firings that are still running.
 */
#include "securityLayer/app/QuillonTimer.h"

#include <atomic>
#include <list>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace QuillonTimer {
namespace intern {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

static ptime NowUtc()
{
    return boost::posix_time::microsec_clock::universal_time();
}

class TimerEventImpl final : public TimerEvent {
public:
    // The first due time is one step after creation: interval 10 with a 10 ms test unit is due
    // after 100 ms. step must stay declared before dueTime, which is computed from it.
    TimerEventImpl(int interval, bool once, TimerCallback function, void* data, const time_duration& unit,
                   const ptime& now)
        : intervalSeconds(interval), singleShot(once), callback(function), userData(data),
          step(unit * interval), dueTime(now + step)
    {
    }

    void enable() override { enabled = true; }
    void disable() override { enabled = false; }
    bool isEnabled() override { return enabled; }

    const int intervalSeconds;
    const bool singleShot;
    const TimerCallback callback;
    void* const userData;
    const time_duration step;   // intervalSeconds in the timer's time base
    ptime dueTime;              // guarded by the timer's lock
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    // This is atomic because enable and disable change it without the timer's lock.
    std::atomic<bool> enabled{true};
    boost::thread thread;       // the last firing; joined before the next one and before deletion
};

class TimerImpl {
public:
    explicit TimerImpl(const TimerTiming& time) : timing(time)
    {
        poller = boost::thread(&TimerImpl::run, this);
    }

    ~TimerImpl()
    {
        {
            boost::lock_guard<boost::mutex> guard(lock);
            // running is cleared under the lock, and the notify ends the poller's current pause at
            // once instead of after the poll period.
            running = false;
        }
        wake.notify_all();
        if (poller.joinable())
            poller.join();

        // Callbacks still running use their event; wait for them before the
        // events go away. They need the lock to finish, so it is not held here.
        std::list<std::unique_ptr<TimerEventImpl>> left;
        {
            boost::lock_guard<boost::mutex> guard(lock);
            left.swap(events);
        }
        for (auto& event : left) {
            if (event->thread.joinable())
                event->thread.join();
        }
    }

    TimerEvent* AddEvent(int intervalSeconds, bool singleShot, TimerCallback callback, void* userData)
    {
        auto event = std::make_unique<TimerEventImpl>(intervalSeconds, singleShot, callback, userData,
                                                      timing.intervalUnit, Now());
        TimerEventImpl* result = event.get();
        boost::lock_guard<boost::mutex> guard(lock);
        events.push_back(std::move(event));
        // The list keeps ownership, and the scan deletes a single-shot event once it has fired.
        return result;
    }

    std::size_t EventCount()
    {
        boost::lock_guard<boost::mutex> guard(lock);
        return events.size();
    }

private:
    void run()
    {
        // The lock is held for the whole scan and released only inside timed_wait, so AddEvent and
        // finishing firings wait at most one scan.
        boost::unique_lock<boost::mutex> guard(lock);
        while (running) {
            const ptime now = Now();
            for (auto& event : events) {
                // Due means strictly after dueTime. A running event is skipped, so no event ever
                // has two firings at once.
                if (!event->enabled || event->running || event->finished || !(now > event->dueTime))
                    continue;
                if (event->thread.joinable())
                    event->thread.join();  // the previous firing has already cleared running
                event->running = true;
                try {
                    event->thread = boost::thread(&TimerImpl::Fire, this, event.get());
                } catch (const boost::thread_resource_error&) {
                    event->running = false;  // tried again at the next poll
                }
            }
            for (auto it = events.begin(); it != events.end();) {
                TimerEventImpl& event = **it;
                // Fire cleared running under the lock that is held here, so it has left its locked
                // section and the join is brief.
                if (event.finished && !event.running) {
                    if (event.thread.joinable())
                        event.thread.join();
                    it = events.erase(it);
                } else {
                    ++it;
                }
            }
            // The pause is always real time, even with a test clock. The loop absorbs spurious
            // wakeups and ends when running is cleared.
            const ptime until = NowUtc() + timing.pollPeriod;
            while (running && NowUtc() < until)
                wake.timed_wait(guard, until);
        }
    }

    void Fire(TimerEventImpl* event)
    {
        // Without the lock, a slow callback does not stall the poller, and it may call AddEvent.
        if (event->callback)
            event->callback(event->userData);

        boost::lock_guard<boost::mutex> guard(lock);
        if (event->singleShot) {
            event->finished = true;
        } else if (event->step <= time_duration(0, 0, 0)) {
            event->dueTime = Now();
        } else {
            // Missed periods are skipped: with a 10 s step, due at 100 s and now 135 s, the due
            // time moves to 140 s.
            const ptime now = Now();
            while (event->dueTime < now)
                event->dueTime += event->step;
        }
        // running is cleared last under the lock, so the poller sees it together with the new due
        // time or the finished flag.
        event->running = false;
    }

    ptime Now() const { return timing.now ? timing.now() : NowUtc(); }

    const TimerTiming timing;
    bool running = true;  // guarded by lock
    boost::mutex lock;    // guards events, running and every event's dueTime
    boost::condition_variable wake;
    std::list<std::unique_ptr<TimerEventImpl>> events;
    boost::thread poller;
};

}  // namespace intern

Timer::Timer() : Timer(TimerTiming()) {}

Timer::Timer(const TimerTiming& timing) : impl(std::make_unique<intern::TimerImpl>(timing)) {}

Timer::~Timer() = default;

TimerEvent* Timer::AddEvent(int intervalSeconds, bool singleShot, TimerCallback callback, void* userData)
{
    if (!impl)
        return nullptr;
    return impl->AddEvent(intervalSeconds, singleShot, callback, userData);
}

std::size_t Timer::EventCount() const
{
    return impl ? impl->EventCount() : 0;
}

}  // namespace QuillonTimer
