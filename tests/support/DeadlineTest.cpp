// The waits' deadlines follow the machine when it gets busier after the run
// chose its factor. The load is read from a source the test sets, never made
// by loading the machine.
#include "tests/support/Deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;
using testsupport::MachineLoad;

namespace {

class LoadFollowing : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SetTimeScaleForTesting(1.0, [this] { return MachineLoad{load.load(), load.load(), 8, 8}; });
  }
  void TearDown() override { testsupport::ResetTimeScaleForTesting(); }
  std::atomic<double> load{0.0};
};

TEST(ScaleForLoad, FollowsTheRuleOfTheRunsScale) {
  struct Row {
    MachineLoad load;
    double scale;
  } rows[] = {
      {{0.5, 0.2, 8, 8}, 1},     // a quiet machine
      {{24, 3, 8, 8}, 4},        // three times the cores waiting: the larger average counts
      {{3, 24, 8, 8}, 4},
      {{0, 0, 2, 8}, 4},         // two cores of eight
      {{8, 8, 2, 8}, 8},
      {{400, 400, 8, 8}, 10},    // never past the largest
      {{6, 6, 8, 16}, 1},        // rounded to a whole number
  };
  // A sanitizer run doubles every factor.
  const double doubled = testsupport::LargestLoadScale() / 10.0;
  for (const Row& row : rows)
    EXPECT_EQ(testsupport::ScaleForLoad(row.load), row.scale * doubled)
        << row.load.load1 << "/" << row.load.load5 << " on " << row.load.cores << " of " << row.load.online;
}

// The limit is 40 ms at the run's factor 1; the condition holds after three
// times that. On a quiet machine the wait runs out; when the load rises to a
// factor of 4 meanwhile, the same wait goes on and passes.
TEST_F(LoadFollowing, AWaitGoesOnWhenTheLoadRoseMeanwhile) {
  const auto start = std::chrono::steady_clock::now();
  auto heldAfterThreeLimits = [&] { return std::chrono::steady_clock::now() - start >= 120ms; };
  std::atomic<bool> raised{false};
  bool met = testsupport::WaitUntil(heldAfterThreeLimits, 40ms, [&] {
    if (!raised && std::chrono::steady_clock::now() - start >= 10ms) {
      load = 24.0;  // three times the cores: factor 4
      raised = true;
    }
    std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(met);
}

TEST_F(LoadFollowing, AWaitOnAQuietMachineEndsAtItsLimit) {
  int looks = 0;
  bool met = testsupport::WaitUntil([&] { ++looks; return false; }, 20ms);
  EXPECT_FALSE(met);
  EXPECT_GT(looks, 0);
}

// The deadline moves once, to the limit at the factor the load gives when it
// first runs out; a later rise moves it no further.
TEST_F(LoadFollowing, TheDeadlineMovesOnlyOnce) {
  const auto start = std::chrono::steady_clock::now();
  testsupport::Deadline deadline(20ms);  // made at factor 1
  load = 24.0;                           // factor 4 when it runs out
  while (!deadline.Passed()) std::this_thread::sleep_for(1ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  load = 10000.0;
  EXPECT_TRUE(deadline.Passed());
  EXPECT_EQ(deadline.Left(), 0ms);
}

TEST_F(LoadFollowing, ScaledLimitsAreNeverBelowWhatTheLoadGivesNow) {
  // A sanitizer run doubles every factor the load gives.
  const int doubled = static_cast<int>(testsupport::LargestLoadScale() / 10.0);
  EXPECT_EQ(testsupport::Scaled(100ms), 100ms * doubled);
  load = 24.0;
  EXPECT_EQ(testsupport::Scaled(100ms), 400ms * doubled);
  EXPECT_EQ(testsupport::ScaledSeconds(3), 12 * doubled);
  load = 10000.0;
  EXPECT_EQ(testsupport::Scaled(100ms), 1000ms * doubled);
}

}  // namespace
