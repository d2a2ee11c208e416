// One source of test deadlines. Every wait in a test has a deadline that
// scales with the factor in TESSERA_TEST_TIME_SCALE (default 1, never below
// 1), which scripts/time-scale raises on small or loaded machines for
// scripts/test and .ci/run. Only waits scale (for the program, its dialogs,
// its servers), which a loaded machine stretches; a processor-time budget or
// a count of work never does. Tests wait for a condition, never for time:
// WaitUntil polls the condition until it holds or the scaled deadline
// passes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// The factor from TESSERA_TEST_TIME_SCALE; 1 when unset, unreadable or below 1.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("TESSERA_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || !(value >= 1.0) || value > 1000.0) return 1.0;
    return value;
  }();
  return scale;
}

// A time limit of a test scaled by the factor.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * TimeScale()));
}

// Scaled seconds as a whole number, for interfaces that take seconds.
inline long ScaledSeconds(long seconds) {
  return static_cast<long>(static_cast<double>(seconds) * TimeScale() + 0.999);
}

// A point in time a scaled limit from now.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + Scaled(limit)) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  std::chrono::milliseconds Left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Polls `condition` until it holds (true) or the scaled limit passes (false).
// Between polls `between` runs: by default a short pause of the polling
// thread; a GUI test passes a function that runs the toolkit's pending events.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      const std::function<void()>& between = {}) {
  Deadline deadline(limit);
  for (;;) {
    if (condition()) return true;
    if (deadline.Passed()) return condition();
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace testsupport
