// The timer with a shortened time base: polls every 10 ms and counts event
// intervals in units of 10 ms instead of seconds.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "securityLayer/app/QuillonTimer.h"
#include "tests/support/Deadline.h"

using namespace std::chrono_literals;
using QuillonTimer::Timer;
using QuillonTimer::TimerTiming;

namespace {

TimerTiming Fast()
{
    TimerTiming timing;
    timing.pollPeriod = boost::posix_time::milliseconds(10);
    timing.intervalUnit = boost::posix_time::milliseconds(10);
    return timing;
}

// Waits until condition holds; false after a generous bound (only a hang
// reaches it).
bool Eventually(const std::function<bool()>& condition)
{
    return testsupport::WaitUntil(condition, 30s);
}

// The test's own clock for due times: it stands where the test puts it and
// moves on by one microsecond at each read, so that a periodic event of no
// interval fires at every poll.
struct TestClock {
    static boost::posix_time::ptime Now()
    {
        return Base() + boost::posix_time::microseconds(micros.fetch_add(1));
    }
    static void Set(boost::posix_time::time_duration at) { micros = at.total_microseconds(); }
    static boost::posix_time::ptime Base()
    {
        return boost::posix_time::ptime(boost::gregorian::date(2030, 1, 1));
    }
    static inline std::atomic<long long> micros{0};
};

struct Probe {
    std::atomic<int> calls{0};
    // The test clock's time at the first call (tests on the test clock).
    std::atomic<long long> firstCallAtMicros{-1};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    // A callback with a ticker keeps running until the ticker (a periodic
    // event of the same timer) has fired `busyTicks` more times: the timer
    // has gone round while this callback was still at work.
    struct Probe* ticker = nullptr;
    int busyTicks = 0;
    std::atomic<bool> stopping{false};  // ends the wait for the ticker
    std::atomic<bool> release{true};

    static void Callback(void* data)
    {
        auto* probe = static_cast<Probe*>(data);
        const int now = ++probe->active;
        int seen = probe->maxActive;
        while (now > seen && !probe->maxActive.compare_exchange_weak(seen, now)) {
        }
        if (++probe->calls == 1)
            probe->firstCallAtMicros = TestClock::micros.load();
        // The test releases the callback; a test that failed before doing so
        // must not leave the timer thread waiting for ever.
        testsupport::WaitUntil([probe] { return probe->release.load(); }, 30s);
        if (probe->ticker != nullptr) {
            Probe* ticker = probe->ticker;
            const int from = ticker->calls;
            testsupport::WaitUntil([ticker, from, probe] { return probe->stopping || ticker->calls >= from + probe->busyTicks; },
                                   30s);
        }
        --probe->active;
    }
};

// A periodic event firing every interval unit: once it has fired `ticks`
// more times, the timer has polled well past any due time of one unit.
// Declared before the timer, so that it outlives the timer's threads.
struct Ticker {
    void Start(Timer& timer) { timer.AddEvent(1, false, &Probe::Callback, &probe); }
    bool WentRound(int ticks)
    {
        const int from = probe.calls;
        return Eventually([&] { return probe.calls >= from + ticks; });
    }
    Probe probe;
};

TEST(QuillonTimer, SingleShotFiresOnceAfterItsDelayNeverEarlierAndIsRemoved)
{
    using boost::posix_time::microseconds;
    using boost::posix_time::milliseconds;
    TestClock::Set(milliseconds(0));
    TimerTiming timing = Fast();
    timing.now = &TestClock::Now;
    Probe probe;
    Ticker ticker;
    Timer timer(timing);
    // A periodic event of no interval: it fires at every poll.
    timer.AddEvent(0, false, &Probe::Callback, &ticker.probe);
    timer.AddEvent(10, true, &Probe::Callback, &probe);  // due at 100 ms

    // Just before its due time the timer polls, and polls again, without it.
    TestClock::Set(milliseconds(100) - microseconds(200));
    ASSERT_TRUE(ticker.WentRound(3));
    EXPECT_EQ(probe.calls, 0) << "fired before its due time";

    TestClock::Set(milliseconds(101));
    ASSERT_TRUE(Eventually([&] { return probe.calls == 1 && timer.EventCount() == 1; }));
    EXPECT_GE(probe.firstCallAtMicros, 100000) << "fired before its due time";
    ASSERT_TRUE(ticker.WentRound(20));
    EXPECT_EQ(probe.calls, 1);
}

TEST(QuillonTimer, NullCallbackStillFinishes)
{
    Timer timer(Fast());
    timer.AddEvent(1, true, nullptr, nullptr);
    EXPECT_TRUE(Eventually([&] { return timer.EventCount() == 0; }));
}

TEST(QuillonTimer, DisabledEventWaitsUntilEnabled)
{
    Probe probe;
    Ticker ticker;
    Timer timer(Fast());
    ticker.Start(timer);
    QuillonTimer::TimerEvent* event = timer.AddEvent(1, true, &Probe::Callback, &probe);
    ASSERT_NE(event, nullptr);
    event->disable();
    EXPECT_FALSE(event->isEnabled());
    ASSERT_TRUE(ticker.WentRound(10));  // well past the due time
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(timer.EventCount(), 2u);

    event->enable();
    EXPECT_TRUE(Eventually([&] { return probe.calls == 1 && timer.EventCount() == 1; }));
}

TEST(QuillonTimer, SlowPeriodicCallbackNeverOverlapsItself)
{
    Probe probe;
    probe.busyTicks = 5;  // five intervals
    {
        Ticker ticker;
        Timer timer(Fast());
        ticker.Start(timer);
        probe.ticker = &ticker.probe;
        timer.AddEvent(1, false, &Probe::Callback, &probe);
        ASSERT_TRUE(Eventually([&] { return probe.calls >= 3; }));
        probe.stopping = true;
    }
    EXPECT_EQ(probe.maxActive, 1);
    EXPECT_EQ(probe.active, 0);
}

TEST(QuillonTimer, DestroyingNeverFiresPendingEvents)
{
    Probe probe;
    {
        Ticker ticker;
        Timer timer(Fast());
        ticker.Start(timer);
        timer.AddEvent(1000, true, &Probe::Callback, &probe);
        timer.AddEvent(1000, false, &Probe::Callback, &probe);
        ASSERT_TRUE(ticker.WentRound(3));
    }
    EXPECT_EQ(probe.calls, 0);
}

// The event a running callback belongs to must outlive it: destruction waits
// for the callback instead of freeing the event under it.
TEST(QuillonTimer, DestroyingWaitsForARunningCallback)
{
    Probe probe;
    probe.release = false;
    auto timer = std::make_unique<Timer>(Fast());
    timer->AddEvent(1, false, &Probe::Callback, &probe);
    ASSERT_TRUE(Eventually([&] { return probe.active == 1; }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        timer.reset();
        destroyed = true;
    });
    // Destruction must not finish while the callback runs.
    EXPECT_FALSE(testsupport::WaitUntil([&] { return destroyed.load(); }, 50ms));
    probe.release = true;
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(probe.active, 0);
}

}  // namespace
