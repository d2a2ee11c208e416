// platform's termination relay: SIGTERM and SIGINT reach the callback on the
// relay thread, once per signal; stopping restores the default handling.
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;

    void Add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Waits up to 10 s (scaled) for n calls; the calls seen.
    std::vector<std::thread::id> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, testsupport::Scaled(std::chrono::seconds(10)), [&] { return threads.size() >= n; });
        return threads;
    }
};

bool HasDefaultHandling(int signal)
{
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

TEST(TerminationRelay, EachSignalCallsBackOnTheRelayThreadUntilStopped)
{
    Calls calls;
    Calls ignored;
    ASSERT_TRUE(platform::StartTerminationRelay([&] { calls.Add(); }));
    // A second start while the relay runs keeps the first callback.
    ASSERT_TRUE(platform::StartTerminationRelay([&] { ignored.Add(); }));
    EXPECT_FALSE(HasDefaultHandling(SIGTERM));
    EXPECT_FALSE(HasDefaultHandling(SIGINT));

    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGTERM);
    const auto seen = calls.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& id : seen)
        EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_TRUE(ignored.threads.empty());

    platform::StopTerminationRelay();
    EXPECT_TRUE(HasDefaultHandling(SIGTERM));
    EXPECT_TRUE(HasDefaultHandling(SIGINT));
    platform::StopTerminationRelay();  // without a relay: nothing happens

    // A new relay can be started after a stop.
    Calls again;
    ASSERT_TRUE(platform::StartTerminationRelay([&] { again.Add(); }));
    raise(SIGINT);
    EXPECT_EQ(again.WaitFor(1).size(), 1u);
    platform::StopTerminationRelay();
    EXPECT_EQ(calls.threads.size(), 3u);
}

}  // namespace
