// The work budget in unit tests: the program's own limits (but for the
// wall-clock ceiling, below), which legitimate work meets as it does in the
// program. The budget counts the worker's processor time, which a loaded
// machine does not stretch, so it takes no time scale
// (tests/support/Deadline.h). A test that wants to reach the end of a budget
// quickly lowers it for a scope with SmallWorkBudget, runs the hostile work
// inside that scope, and lets legitimate work run outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "libs/workbudget/WorkBudget.h"

namespace testsupport {

// The wall-clock ceiling of a budget a test judges by a clock of its own
// (looks of a test clock): beyond the reach of any run, so that a loaded
// sanitizer build, whose work takes minutes of real time, never ends it.
constexpr std::chrono::milliseconds kBeyondTheWallClock = std::chrono::hours(1);

// Legitimate work in a test run meets the program's processor-time deadline
// and memory cap as it does in the program; the wall-clock ceiling, which a
// busy machine stretches without bound (a sanitizer build at a load of forty
// passes it), is put beyond the run's reach from the start. The ceiling's own
// rows give limits and clocks of their own.
inline const bool kCeilingBeyondTheRun = [] {
  WorkBudget::LimitsInUse().wallTime = kBeyondTheWallClock;
  return true;
}();

class SmallWorkBudget {
 public:
  SmallWorkBudget() : SmallWorkBudget({std::chrono::milliseconds(500), std::size_t{64} << 20}) {}
  // Other limits for the scope (a memory cap with the usual deadline, say).
  explicit SmallWorkBudget(const WorkBudget::Limits& limits) { WorkBudget::LimitsInUse() = limits; }
  ~SmallWorkBudget() { WorkBudget::LimitsInUse() = saved_; }
  SmallWorkBudget(const SmallWorkBudget&) = delete;
  SmallWorkBudget& operator=(const SmallWorkBudget&) = delete;

 private:
  WorkBudget::Limits saved_ = WorkBudget::LimitsInUse();
};

// A request whose time was spent when it began: made under a budget of no
// time, on a clock that moves a millisecond at each look.
inline std::unique_ptr<WorkBudget::Request> SpentRequest() {
  struct LookingClock {
    static WorkBudget::Clock::time_point Now() {
      static long looks = 0;
      return WorkBudget::Clock::time_point(std::chrono::milliseconds(++looks));
    }
  };
  SmallWorkBudget nothingLeft({std::chrono::milliseconds(0), WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget,
                               &LookingClock::Now});
  return std::make_unique<WorkBudget::Request>();
}

}  // namespace testsupport
