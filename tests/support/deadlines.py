"""One source of test deadlines for the Python tests.

Every wait has a deadline that scales with the factor in
TESSERA_TEST_TIME_SCALE (default 1, never below 1), which scripts/time-scale
raises on small or loaded machines for scripts/test and .ci/run. Only waits
scale (for the program, its dialogs, its servers), which a loaded machine
stretches; a processor-time budget or a count of work never does. Tests wait
for a condition, never for time: wait_until polls the condition until it
holds or the scaled deadline passes.
"""

import os
import time


def time_scale():
    """The factor from TESSERA_TEST_TIME_SCALE; 1 when unset, unreadable or below 1."""
    try:
        value = float(os.environ.get("TESSERA_TEST_TIME_SCALE", "1") or "1")
    except ValueError:
        return 1.0
    if not value >= 1.0 or value > 1000.0:
        return 1.0
    return value


def scaled(seconds):
    """A time limit of a test, in seconds, scaled by the factor."""
    return seconds * time_scale()


class Deadline:
    """A point in time a scaled limit from now."""

    def __init__(self, seconds):
        self.end = time.monotonic() + scaled(seconds)

    def passed(self):
        return time.monotonic() >= self.end

    def left(self):
        return max(0.0, self.end - time.monotonic())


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
