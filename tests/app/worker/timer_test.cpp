// The timer with a shortened time base: polls every 10 ms and counts event
// intervals in units of 10 ms instead of seconds.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "securityLayer/app/QuillonTimer.h"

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
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Probe {
    std::atomic<int> calls{0};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::chrono::milliseconds work{0};
    std::atomic<bool> release{true};

    static void Callback(void* data)
    {
        auto* probe = static_cast<Probe*>(data);
        const int now = ++probe->active;
        int seen = probe->maxActive;
        while (now > seen && !probe->maxActive.compare_exchange_weak(seen, now)) {
        }
        ++probe->calls;
        // The test releases the callback; a test that failed before doing so
        // must not leave the timer thread waiting for ever.
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!probe->release && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(probe->work);
        --probe->active;
    }
};

TEST(QuillonTimer, SingleShotFiresOnceAfterItsDelayAndIsRemoved)
{
    Probe probe;
    Timer timer(Fast());
    const auto start = std::chrono::steady_clock::now();
    timer.AddEvent(10, true, &Probe::Callback, &probe);
    ASSERT_TRUE(Eventually([&] { return timer.EventCount() == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // never early
    std::this_thread::sleep_for(100ms);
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
    Timer timer(Fast());
    QuillonTimer::TimerEvent* event = timer.AddEvent(1, true, &Probe::Callback, &probe);
    ASSERT_NE(event, nullptr);
    event->disable();
    EXPECT_FALSE(event->isEnabled());
    std::this_thread::sleep_for(100ms);  // well past the due time
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(timer.EventCount(), 1u);

    event->enable();
    EXPECT_TRUE(Eventually([&] { return probe.calls == 1 && timer.EventCount() == 0; }));
}

TEST(QuillonTimer, SlowPeriodicCallbackNeverOverlapsItself)
{
    Probe probe;
    probe.work = 50ms;  // five intervals
    {
        Timer timer(Fast());
        timer.AddEvent(1, false, &Probe::Callback, &probe);
        ASSERT_TRUE(Eventually([&] { return probe.calls >= 3; }));
    }
    EXPECT_EQ(probe.maxActive, 1);
    EXPECT_EQ(probe.active, 0);
}

TEST(QuillonTimer, DestroyingNeverFiresPendingEvents)
{
    Probe probe;
    {
        Timer timer(Fast());
        timer.AddEvent(1000, true, &Probe::Callback, &probe);
        timer.AddEvent(1000, false, &Probe::Callback, &probe);
        std::this_thread::sleep_for(30ms);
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
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed);
    probe.release = true;
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(probe.active, 0);
}

}  // namespace
