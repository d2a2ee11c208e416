// The body watch's rules on bodies without sockets (ports nobody uses), timed
// by a clock of the test's own that moves by steps: the least rate judged
// over the last window, and the budget's fair part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "securityLayer/app/BodyWatch.h"
#include "tests/support/Deadline.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::chrono::steady_clock::rep> fakeTicks{0};

BodyWatch::Clock::time_point FakeNow()
{
    return BodyWatch::Clock::time_point(BodyWatch::Clock::duration(fakeTicks.load()));
}

void SetFakeTime(std::chrono::milliseconds since)
{
    fakeTicks.store(std::chrono::duration_cast<BodyWatch::Clock::duration>(1000s + since).count());
}

// A watch on the test's clock whose own thread never looks on its own (the
// tests look after each step), with the default rules otherwise.
struct SteppedWatch {
    SteppedWatch()
    {
        SetFakeTime(0ms);
        watch.SetClock(&FakeNow);
        BodyWatch::Rules rules;
        rules.tick = std::chrono::hours(1);
        watch.SetRules(rules);
    }
    BodyWatch watch;
};

// The ports of bodies without a connection.
constexpr int NO_SERVER = 1;

TEST(BodyWatch, TheLeastRateIsJudgedOverTheLastWindowNotTheBodysWholeLife)
{
    // Bytes a body has received by second t of its life; whether it is
    // dropped by second 60, and if so in which seconds.
    struct Case {
        const char* name;
        std::function<std::size_t(int)> total;
        bool dropped;
        int droppedFrom;
        int droppedBy;
    };
    const std::size_t leastRate = BodyWatch::Rules{}.leastRate;
    const Case cases[] = {
        // Its whole-life average stays above the least rate for minutes;
        // it is dropped as soon as the grace time of 30 s is over.
        {"17 MB in the first second, then nothing", [](int) { return std::size_t{17000000}; }, true, 30, 30},
        {"1 byte every 5 s", [](int t) { return static_cast<std::size_t>(t / 5 + 1); }, true, 30, 30},
        {"twice the least rate", [&](int t) { return 2 * leastRate * static_cast<std::size_t>(t + 1); }, false, 0, 0},
        // The pause lies beyond the grace time.
        {"four times the least rate with a pause of 12 s after second 40",
         [&](int t) { return 4 * leastRate * static_cast<std::size_t>((t <= 40 ? t : t < 52 ? 40 : t - 11) + 1); },
         false, 0, 0},
        // Within a window of its last byte.
        {"four times the least rate until second 40, then nothing",
         [&](int t) { return 4 * leastRate * static_cast<std::size_t>((t <= 40 ? t : 40) + 1); }, true, 41, 60},
    };
    SteppedWatch stepped;
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, static_cast<int>(i) + 1));
    std::vector<int> droppedAt(std::size(cases), -1);
    for (int second = 0; second <= 60; ++second) {
        SetFakeTime(std::chrono::seconds(second));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (!bodies[i]->Dropped())
                bodies[i]->Received(cases[i].total(second));
        }
        stepped.watch.LookNow();
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (bodies[i]->Dropped() && droppedAt[i] < 0)
                droppedAt[i] = second;
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(bodies[i]->Dropped(), cases[i].dropped);
        if (cases[i].dropped) {
            EXPECT_GE(droppedAt[i], cases[i].droppedFrom);
            EXPECT_LE(droppedAt[i], cases[i].droppedBy);
        }
        EXPECT_FALSE(bodies[i]->DroppedForBudget());
    }
}

class BodyBudget : public ::testing::Test {
protected:
    static constexpr std::size_t KIB = 1024;
    void SetUp() override { BodyWatch::SetBudget(1024 * KIB); }
    void TearDown() override
    {
        bodies.clear();
        BodyWatch::SetBudget(BodyWatch::DEFAULT_BUDGET);
    }
    BodyWatch::Reading& Body(std::size_t reserved)
    {
        bodies.push_back(std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, static_cast<int>(bodies.size()) + 1));
        EXPECT_TRUE(bodies.back()->Reserve(reserved));
        return *bodies.back();
    }
    SteppedWatch stepped;
    std::vector<std::unique_ptr<BodyWatch::Reading>> bodies;
};

// A body that needs budget while others hold it all, and that stays within
// its part (the budget divided by the bodies being received), takes the
// place of the slowest body beyond its part; small bodies and faster ones
// keep theirs.
TEST_F(BodyBudget, ABodyWithinItsPartTakesThePlaceOfTheSlowestBeyondIts)
{
    BodyWatch::Reading& stalled = Body(400 * KIB);
    stalled.Received(400 * KIB);
    BodyWatch::Reading& fast = Body(400 * KIB);
    BodyWatch::Reading& small = Body(100 * KIB);
    SetFakeTime(9s);
    fast.Received(4096 * KIB);
    SetFakeTime(10s);
    ASSERT_EQ(BodyWatch::BudgetInUse(), 900 * KIB);

    // Four bodies: a part is 256 KiB.
    auto newcomer = std::make_unique<BodyWatch::Reading>(stepped.watch, NO_SERVER, 100);
    auto taken = std::async(std::launch::async, [&newcomer] { return newcomer->Reserve(200 * KIB); });
    ASSERT_TRUE(testsupport::WaitUntil([&stalled] { return stalled.Dropped(); }, 10s));
    EXPECT_TRUE(stalled.DroppedForBudget());
    stepped.watch.LookNow();  // shuts its socket (there is none)
    EXPECT_FALSE(fast.Dropped());
    EXPECT_FALSE(small.Dropped());
    // It waits for the dropped body to give its budget back.
    EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
    bodies.erase(bodies.begin());
    ASSERT_EQ(taken.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(BodyWatch::BudgetInUse(), 700 * KIB);
}

TEST_F(BodyBudget, ABodyThatWouldHoldMoreThanItsPartIsRefusedAndNobodyGivesWay)
{
    BodyWatch::Reading& stalled = Body(600 * KIB);
    Body(300 * KIB);
    SetFakeTime(10s);
    BodyWatch::Reading newcomer(stepped.watch, NO_SERVER, 100);
    EXPECT_FALSE(newcomer.Reserve(400 * KIB)) << "beyond the part of 341 KiB";
    EXPECT_FALSE(stalled.Dropped());
    EXPECT_EQ(BodyWatch::BudgetInUse(), 900 * KIB);
}

}  // namespace
