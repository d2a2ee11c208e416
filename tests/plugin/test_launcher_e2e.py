"""End to end: tessera-launcher with plug_tessera.so starts, watches and
stops the real tessera, which runs in the harness's private home with the
build tree as its installation folder. LOCK test (fixed ports, and the
process list must hold only this test's programs)."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import deadlines  # noqa: E402
from tessera_harness import (HTTP_PORT, HTTPS_PORT, VENDOR_KEY, Tessera,  # noqa: E402
                             foreign_listeners, port_open)

RUNNING = "aktivieren/deaktivieren"


def own_tessera_pids():
    """The user's processes whose program file is named tessera."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat("/proc/" + entry).st_uid != os.getuid():
                continue
            if os.path.basename(os.readlink("/proc/%s/exe" % entry)) == "tessera":
                pids.append(int(entry))
        except OSError:
            continue
    return pids


def wait_until(predicate, timeout):
    return deadlines.wait_until(predicate, timeout, poll=0.05)


def listening():
    return port_open(HTTP_PORT) and port_open(HTTPS_PORT)


def closed():
    return not port_open(HTTP_PORT) and not port_open(HTTPS_PORT)


class Launcher:
    """tessera-launcher reading its commands from a pipe."""

    def __init__(self, tessera, manual=False):
        build = tessera.build_dir
        args = [os.path.join(build, "bin", "tessera-launcher"),
                "--module", os.path.join(build, "lib", "plug_tessera.so")]
        if manual:
            args.append("--manual")
        self.lines = queue.Queue()
        self.seen = []
        # tessera inherits the launcher's standard output: lines are read as
        # they come and never up to the end of the pipe.
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=tessera.env, cwd=tessera.home, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.process.stdout.close()

    def result(self, command, timeout=30):
        deadline = deadlines.Deadline(timeout)
        while True:
            for line in self.seen:
                if line.startswith(command + ": "):
                    self.seen.remove(line)
                    return line[len(command) + 2:]
            left = deadline.left()
            if left <= 0:
                raise AssertionError("no result for %r within %s s; output: %r" % (command, timeout, self.seen))
            try:
                self.seen.append(self.lines.get(timeout=left))
            except queue.Empty:
                pass

    def run(self, command, timeout=30):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.result(command, timeout)

    def end(self, timeout=30):
        """Closes the input (the launcher then stops and ends); its exit code."""
        self.process.stdin.close()
        return self.process.wait(deadlines.scaled(timeout))

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdin.closed:
            self.process.stdin.close()


class LauncherWithRealTessera(unittest.TestCase):
    def make_tessera(self, **kwargs):
        user_values = kwargs.pop("user_values", {})
        t = Tessera(machine_values={VENDOR_KEY: {"InstallDir": os.environ["TESSERA_BUILD_DIR"]}},
                    user_values=user_values, **kwargs)
        self.addCleanup(t.cleanup)
        self.addCleanup(self.end_leftovers)
        taken = foreign_listeners()
        if taken:
            self.fail("ports %s are taken by a program this test did not start" % taken)
        self.assertEqual(own_tessera_pids(), [], "a tessera runs already")
        return t

    def launcher(self, t, manual=False):
        launcher = Launcher(t, manual)
        self.addCleanup(launcher.kill)
        return launcher

    def end_leftovers(self):
        for pid in own_tessera_pids():
            os.kill(pid, signal.SIGTERM)
        if not wait_until(lambda: not own_tessera_pids(), 15):
            for pid in own_tessera_pids():
                os.kill(pid, signal.SIGKILL)

    def assert_log_ends_with_shutdown(self, t):
        lines = [line for line in t.log_lines() if line.strip()]
        tail = "\n".join(lines[-8:])
        self.assertIn("InitAndTerminate::Terminate()", "\n".join(lines))
        self.assertIn("dtor: Application", tail)
        self.assertIn("close LibLogging", lines[-1], tail)

    def test_start_toggle_and_stop_with_the_launcher(self):
        t = self.make_tessera()
        launcher = self.launcher(t)
        self.assertEqual(launcher.result("start", 30), "1")
        self.assertTrue(wait_until(listening, 60), "tessera does not listen on 3495 and 3496")
        first = own_tessera_pids()
        self.assertEqual(len(first), 1)

        # A second start changes nothing.
        self.assertEqual(launcher.run("start"), "0")
        self.assertFalse(wait_until(lambda: own_tessera_pids() != first, 0.5), "a second tessera was started")
        self.assertEqual(own_tessera_pids(), first)
        self.assertEqual(launcher.run("status " + RUNNING), "1")

        # The menu's switch stops it through its close path, well before the kill.
        started = time.monotonic()
        self.assertEqual(launcher.run("do doSecurityLayer", 40), "1")
        took = time.monotonic() - started
        print("stop through the menu took %.1f s" % took)
        self.assertEqual(own_tessera_pids(), [])
        self.assertTrue(closed())
        self.assert_log_ends_with_shutdown(t)
        self.assertEqual(launcher.run("status " + RUNNING), "0")

        # The switch starts it again, and the launcher's end stops it.
        self.assertEqual(launcher.run("do doSecurityLayer"), "1")
        self.assertTrue(wait_until(listening, 60), "tessera does not listen after the second start")
        self.assertEqual(len(own_tessera_pids()), 1)
        self.assertEqual(launcher.run("status " + RUNNING), "1")
        self.assertEqual(launcher.end(40), 0)
        self.assertEqual(launcher.result("stop", 5), "1")
        self.assertEqual(own_tessera_pids(), [])
        self.assertTrue(closed())
        self.assert_log_ends_with_shutdown(t)

    def test_start_and_stop_with_the_launcher_can_be_disabled(self):
        t = self.make_tessera(user_values={VENDOR_KEY: {"DisableFunctions_StartWithLauncher": 1}})
        launcher = self.launcher(t)
        self.assertEqual(launcher.result("start"), "0")
        self.assertFalse(wait_until(own_tessera_pids, 1), "tessera was started")
        self.assertEqual(own_tessera_pids(), [])
        self.assertEqual(launcher.end(), 0)
        self.assertEqual(launcher.result("stop", 5), "0")
        t.cleanup()

        t = self.make_tessera(user_values={VENDOR_KEY: {"DisableFunctions_StopWithLauncher": 1}})
        launcher = self.launcher(t)
        self.assertEqual(launcher.result("start", 30), "1")
        self.assertTrue(wait_until(listening, 60))
        self.assertEqual(launcher.run("stop"), "0")
        self.assertEqual(launcher.end(), 0)
        self.assertEqual(launcher.result("stop", 5), "0")
        self.assertTrue(listening())
        self.assertEqual(len(own_tessera_pids()), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
