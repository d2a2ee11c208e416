// QuillonTimer: a small timer library. Each Timer has one polling thread that
// checks its events once per poll period and runs every due event's callback
// on a thread of its own, so a slow callback does not delay the others.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

namespace QuillonTimer {

// One event of a timer; owned and deleted by the timer.
class TimerEvent {
public:
    virtual void enable() = 0;         // the event may fire
    virtual void disable() = 0;        // the event does not fire while disabled
    virtual bool isEnabled() = 0;

protected:
    ~TimerEvent() = default;
};

using TimerCallback = void (*)(void* userData);

// The time base of a timer. Production timers poll once a second and count
// event intervals in seconds; tests shorten both.
struct TimerTiming {
    boost::posix_time::time_duration pollPeriod = boost::posix_time::seconds(1);
    boost::posix_time::time_duration intervalUnit = boost::posix_time::seconds(1);
    // The clock due times are kept in: UTC wall time when null. Tests give a
    // clock of their own. (The pause between polls is always real time.)
    boost::posix_time::ptime (*now)() = nullptr;
};

namespace intern {
class TimerImpl;
}

class Timer {
public:
    // Starts the polling thread; throws boost::thread_resource_error when it
    // cannot be created.
    Timer();
    explicit Timer(const TimerTiming& timing);
    // Stops and joins the polling thread, waits for callbacks that are still
    // running and deletes every event. Pending events never fire.
    // Must not be called from a callback of this timer.
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Adds an event that is first due intervalSeconds from now; a periodic
    // event is then due every intervalSeconds (missed periods are skipped).
    // callback may be null. The timer keeps the ownership.
    TimerEvent* AddEvent(int intervalSeconds, bool singleShot, TimerCallback callback, void* userData);

    // Number of events still listed (finished single-shot events are removed
    // by the polling thread).
    std::size_t EventCount() const;

private:
    std::unique_ptr<intern::TimerImpl> impl;
};

}  // namespace QuillonTimer
