"""One source of test deadlines for the Python tests.

Every wait has a deadline that scales with the factor in
TESSERA_TEST_TIME_SCALE (default 1, never below 1), which scripts/time-scale
raises on small or loaded machines for scripts/test and .ci/run. Only waits
scale (for the program, its dialogs, its servers), which a loaded machine
stretches; a processor-time budget or a count of work never does. Tests wait
for a condition, never for time: wait_until polls the condition until it
holds or the scaled deadline passes.

The run's factor is chosen once, when the run starts; the machine may get
busier afterwards. So a scaled limit is never less than what the machine's
load gives now (the rule of scripts/time-scale, at most its largest factor),
and a deadline that runs out looks at the load once more and, if it gives a
larger factor than the deadline was made with, goes on to the limit at that
factor (tests/support/Deadline.h does the same for C++).
"""

import math
import os
import time


def _run_scale():
    try:
        value = float(os.environ.get("TESSERA_TEST_TIME_SCALE", "1") or "1")
    except ValueError:
        return 1.0
    if not value >= 1.0 or value > 1000.0:
        return 1.0
    return value


def read_machine_load():
    """(load1, load5, cores this process may use, online cores)."""
    try:
        with open("/proc/loadavg", encoding="ascii") as f:
            load1, load5 = (float(v) for v in f.read().split()[:2])
    except (OSError, ValueError):
        load1 = load5 = 0.0
    online = os.cpu_count() or 1
    try:
        cores = len(os.sched_getaffinity(0)) or online
    except OSError:
        cores = online
    return load1, load5, cores, online


# What the helpers read: replaced by the tests of the helpers themselves.
sources = {"run": _run_scale, "load": read_machine_load}


def largest_load_scale():
    """The largest factor the load can give; twice it for a sanitizer run."""
    return 20.0 if os.environ.get("TESSERA_TEST_SANITIZERS") == "1" else 10.0


def scale_for_load(load1, load5, cores, online):
    """The rule of scripts/time-scale: 8 / the cores (the tests were tuned on
    8), times one plus the load per online core, at most 10, rounded to a
    whole number; doubled for a sanitizer run."""
    cores = max(cores, 1)
    online = max(online, cores)
    scale = 8.0 / cores if cores < 8 else 1.0
    scale *= 1.0 + max(load1, load5) / online
    scale = math.floor(min(scale, 10.0) + 0.5)
    return scale * largest_load_scale() / 10.0


def time_scale():
    """The run's factor from TESSERA_TEST_TIME_SCALE; 1 when unset, unreadable or below 1."""
    return sources["run"]()


def current_time_scale():
    """The factor a wait gets now: the run's, or the larger one the machine's
    load gives now (never past the largest the load can give)."""
    by_load = min(scale_for_load(*sources["load"]()), largest_load_scale())
    return max(time_scale(), by_load)


def scaled(seconds):
    """A time limit of a test, in seconds, scaled by the factor a wait gets now."""
    return seconds * current_time_scale()


class Deadline:
    """A point in time a scaled limit from now. When it is reached, the load
    is read once more: if the machine got busier meanwhile, the deadline moves
    on to the limit at the factor that load gives."""

    def __init__(self, seconds):
        self.start = time.monotonic()
        self.seconds = seconds
        self.scale = current_time_scale()
        self.end = self.start + seconds * self.scale
        self._looked = False

    def _end(self):
        if not self._looked and time.monotonic() >= self.end:
            self._looked = True
            now = current_time_scale()
            if now > self.scale:
                self.end = self.start + self.seconds * now
        return self.end

    def passed(self):
        return time.monotonic() >= self._end()

    def left(self):
        return max(0.0, self._end() - time.monotonic())


def wait_until(condition, seconds, poll=0.02):
    """Polls condition() until it is true (returns its value) or the scaled
    limit passes (returns the last value, false)."""
    deadline = Deadline(seconds)
    while True:
        value = condition()
        if value:
            return value
        if deadline.passed():
            return condition()
        time.sleep(poll)
