"""The waits' deadlines follow the machine when it gets busier after the run
chose its factor. The load is read from a source the test sets, never made by
loading the machine."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deadlines  # noqa: E402


class LoadFollowing(unittest.TestCase):
    def setUp(self):
        self.saved = dict(deadlines.sources)
        self.load = 0.0
        deadlines.sources["run"] = lambda: 1.0
        deadlines.sources["load"] = lambda: (self.load, self.load, 8, 8)

    def tearDown(self):
        deadlines.sources.update(self.saved)

    def test_the_rule_of_the_runs_scale(self):
        rows = [((0.5, 0.2, 8, 8), 1), ((24, 3, 8, 8), 4), ((3, 24, 8, 8), 4), ((0, 0, 2, 8), 4),
                ((8, 8, 2, 8), 8), ((400, 400, 8, 8), 10), ((6, 6, 8, 16), 1)]
        doubled = deadlines.largest_load_scale() / 10  # a sanitizer run doubles every factor
        for load, scale in rows:
            self.assertEqual(deadlines.scale_for_load(*load), scale * doubled, load)

    def test_a_wait_goes_on_when_the_load_rose_meanwhile(self):
        # 40 ms at factor 1; the condition holds after three times that.
        start = time.monotonic()

        def held():
            if time.monotonic() - start >= 0.01:
                self.load = 24.0  # three times the cores: factor 4
            return time.monotonic() - start >= 0.12

        self.assertTrue(deadlines.wait_until(held, 0.04, poll=0.001))

    def test_a_wait_on_a_quiet_machine_ends_at_its_limit(self):
        self.assertFalse(deadlines.wait_until(lambda: False, 0.02, poll=0.001))

    def test_the_deadline_moves_only_once(self):
        start = time.monotonic()
        deadline = deadlines.Deadline(0.02)
        self.load = 24.0
        while not deadline.passed():
            time.sleep(0.001)
        self.assertGreaterEqual(time.monotonic() - start, 0.08)
        self.load = 10000.0
        self.assertTrue(deadline.passed())
        self.assertEqual(deadline.left(), 0.0)

    def test_scaled_limits_are_never_below_what_the_load_gives_now(self):
        doubled = deadlines.largest_load_scale() / 10  # a sanitizer run doubles every factor
        self.assertEqual(deadlines.scaled(1), max(1, doubled))
        self.load = 24.0
        self.assertEqual(deadlines.scaled(1), 4 * doubled)
        self.load = 10000.0
        self.assertEqual(deadlines.scaled(1), 10 * doubled)


if __name__ == "__main__":
    unittest.main()
