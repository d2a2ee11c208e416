// One source of test deadlines. Every wait in a test has a deadline that
// scales with the factor in TESSERA_TEST_TIME_SCALE (default 1, never below
// 1), which scripts/time-scale raises on small or loaded machines for
// scripts/test and .ci/run. Only waits scale (for the program, its dialogs,
// its servers), which a loaded machine stretches; a processor-time budget or
// a count of work never does. Tests wait for a condition, never for time:
// WaitUntil polls the condition until it holds or the scaled deadline
// passes.
//
// The run's factor is chosen once, when the run starts; the machine may get
// busier afterwards. So a scaled limit is never less than what the machine's
// load gives now (the rule of scripts/time-scale, at most its largest
// factor), and a deadline that runs out looks at the load once more and, if
// it gives a larger factor than the deadline was made with, goes on to the
// limit at that factor.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

// What the rule of scripts/time-scale reads of the machine.
struct MachineLoad {
  double load1 = 0;   // load average of the last minute
  double load5 = 0;   // and of the last five
  int cores = 1;      // cores this process may run on
  int online = 1;     // cores of the machine
};

// The largest factor the load can give (scripts/time-scale); twice it for a
// sanitizer run, whose factors are all doubled.
inline double LargestLoadScale() {
  const char* sanitizers = std::getenv("TESSERA_TEST_SANITIZERS");
  return sanitizers != nullptr && std::string(sanitizers) == "1" ? 20.0 : 10.0;
}

// The factor the rule of scripts/time-scale gives for this load: 8 divided by
// the cores (the tests were tuned on 8), times one plus the load per online
// core, at most 10, rounded to a whole number; doubled for a sanitizer run.
inline double ScaleForLoad(const MachineLoad& load) {
  const int cores = std::max(load.cores, 1);
  const int online = std::max(load.online, cores);
  double scale = cores < 8 ? 8.0 / cores : 1.0;
  scale *= 1.0 + std::max(load.load1, load.load5) / online;
  scale = std::floor(std::min(scale, 10.0) + 0.5);
  return scale * (LargestLoadScale() / 10.0);
}

// The machine's load now, from /proc/loadavg and the process's affinity.
inline MachineLoad ReadMachineLoad() {
  MachineLoad load;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf", &load.load1, &load.load5) != 2) load.load1 = load.load5 = 0;
    std::fclose(f);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  load.online = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  load.cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : load.online;
  return load;
}

namespace detail {
struct ScaleSources {
  std::mutex lock;
  bool runGiven = false;
  double run = 1.0;
  std::function<MachineLoad()> load;  // empty: the machine's own
};
inline ScaleSources& Sources() {
  static ScaleSources sources;
  return sources;
}
}  // namespace detail

// The run's factor from TESSERA_TEST_TIME_SCALE; 1 when unset, unreadable or
// below 1.
inline double TimeScale() {
  detail::ScaleSources& s = detail::Sources();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.runGiven) return s.run;
  }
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

// The factor a wait gets now: the run's, or the larger one the machine's
// load gives now (never past the largest the load can give).
inline double CurrentTimeScale() {
  std::function<MachineLoad()> source;
  {
    std::lock_guard<std::mutex> guard(detail::Sources().lock);
    source = detail::Sources().load;
  }
  const double byLoad = ScaleForLoad(source ? source() : ReadMachineLoad());
  return std::max(TimeScale(), std::min(byLoad, LargestLoadScale()));
}

// For the tests of these helpers: the run's factor and the load they read
// instead of the environment's and the machine's. Reset with
// ResetTimeScaleForTesting.
inline void SetTimeScaleForTesting(double run, std::function<MachineLoad()> load) {
  std::lock_guard<std::mutex> guard(detail::Sources().lock);
  detail::Sources().runGiven = true;
  detail::Sources().run = run;
  detail::Sources().load = std::move(load);
}
inline void ResetTimeScaleForTesting() {
  std::lock_guard<std::mutex> guard(detail::Sources().lock);
  detail::Sources().runGiven = false;
  detail::Sources().load = nullptr;
}

// A time limit of a test scaled by the factor a wait gets now.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * CurrentTimeScale()));
}

// Scaled seconds as a whole number, for interfaces that take seconds.
inline long ScaledSeconds(long seconds) {
  return static_cast<long>(static_cast<double>(seconds) * CurrentTimeScale() + 0.999);
}

// A point in time a scaled limit from now. When it is reached, the load is
// read once more: if the machine got busier meanwhile, the deadline moves on
// to the limit at the factor that load gives.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : start_(std::chrono::steady_clock::now()), limit_(limit), scale_(CurrentTimeScale()),
        end_(start_ + Apply(scale_)) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= End(); }
  std::chrono::milliseconds Left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(End() - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

 private:
  std::chrono::steady_clock::duration Apply(double scale) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(limit_.count()) * scale));
  }
  // The end; once the first end is reached, the one the load gives then.
  std::chrono::steady_clock::time_point End() const {
    if (!looked_ && std::chrono::steady_clock::now() >= end_) {
      looked_ = true;
      const double now = CurrentTimeScale();
      if (now > scale_) end_ = start_ + Apply(now);
    }
    return end_;
  }

  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
  double scale_;
  mutable std::chrono::steady_clock::time_point end_;
  mutable bool looked_ = false;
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
