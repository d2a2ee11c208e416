"""End-to-end: the real tessera follows its desktop session on the system bus.

A private bus daemon stands in for the system bus (the program finds it
through DBUS_SYSTEM_BUS_ADDRESS), and the login manager on it is
python3-dbusmock's logind template, driven with gdbus. The session turning
inactive stops both servers, turning active again starts them on the same
ports; lock and unlock are only logged.
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deadlines import scaled, wait_until  # noqa: E402
from tessera_harness import HTTP_PORT, HTTPS_PORT, Tessera, port_open  # noqa: E402
from test_startup import assert_in_order  # noqa: E402

LOGIN = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MOCK = "org.freedesktop.DBus.Mock"
SESSION_INTERFACE = "org.freedesktop.login1.Session"


def session_path(session_id):
    return "%s/session/%s" % (MANAGER_PATH, session_id)


def python_with_dbusmock():
    """An interpreter that has the dbusmock module (the Debian one has)."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and subprocess.run([candidate, "-c", "import dbusmock"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    return None


class PrivateSystemBus:
    """A bus daemon of the test's own with the login manager mock on it."""

    def __init__(self, folder):
        self.folder = folder
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
             "--address=unix:path=" + os.path.join(folder, "system_bus_socket")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.daemon.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("the private bus daemon did not start")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen([python_with_dbusmock(), "-m", "dbusmock", "--system", "--template", "logind"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus.NameHasOwner", LOGIN,
                                            check=False).startswith("(true"), 30):
            self.close()
            raise RuntimeError("the login manager mock did not appear on the bus")

    def call(self, destination, path, method, *args, check=True):
        result = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", destination,
                                 "--object-path", path, "--method", method] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=scaled(20))
        if check and result.returncode != 0:
            raise RuntimeError("gdbus %s failed: %s" % (method, result.stderr.decode(errors="replace")))
        return result.stdout.decode(errors="replace").strip()

    def add_session(self, session_id):
        self.call(LOGIN, MANAGER_PATH, MOCK + ".AddSession", session_id, "seat0", "1000", "tester", "true")

    def answer_session_by_pid(self, session_id):
        self.call(LOGIN, MANAGER_PATH, MOCK + ".AddMethod", "org.freedesktop.login1.Manager",
                  "GetSessionByPID", "u", "o", 'ret = "%s"' % session_path(session_id))

    def set_active(self, session_id, active):
        self.call(LOGIN, session_path(session_id), MOCK + ".UpdateProperties", SESSION_INTERFACE,
                  "{'Active': <%s>}" % ("true" if active else "false"))

    def signal(self, session_id, name):
        # The template's Lock and Unlock methods emit the signals of that name.
        self.call(LOGIN, session_path(session_id), SESSION_INTERFACE + "." + name)

    def close(self):
        for process in (self.mock, self.daemon):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=scaled(10))
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.daemon.stdout:
            self.daemon.stdout.close()


def both_ports(open_):
    return all(port_open(port) == open_ for port in (HTTP_PORT, HTTPS_PORT))


def log_has(t, text):
    return any(text in line for line in t.log_lines())


@unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("gdbus") and python_with_dbusmock(),
                     "needs dbus-daemon, gdbus and python3-dbusmock (scripts/setup)")
class DesktopSession(unittest.TestCase):
    def start_with_bus(self, bus, session_env):
        t = Tessera(dialogs=[], extra_env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        self.addCleanup(t.cleanup)
        t.env.pop("XDG_SESSION_ID", None)
        t.env.update(session_env)
        t.start(timeout=30)
        return t

    def check_session_changes(self, t, bus, own):
        other = "c2" if own == "c1" else "c1"
        self.assertTrue(wait_until(lambda: log_has(t, "desktop session: following " + session_path(own)),
                                   30), "\n".join(t.log_lines()[-30:]))

        # Another session turning inactive changes nothing here.
        bus.set_active(other, False)
        bus.signal(other, "Lock")
        bus.set_active(own, False)
        self.assertTrue(wait_until(lambda: both_ports(False), 30), "the servers still answer")
        self.assertTrue(wait_until(lambda: log_has(t, "WTS_CONSOLE_DISCONNECT"), 30))
        self.assertIsNone(t.process.poll())

        bus.set_active(own, True)
        self.assertTrue(wait_until(lambda: both_ports(True), 30), "the servers did not come back")
        for https in (False, True):
            self.assertEqual(t.get("/favicon.ico", https=https)[0], 200, "https=%s" % https)

        bus.signal(own, "Lock")
        self.assertTrue(wait_until(lambda: log_has(t, "WTS_SESSION_LOCK"), 30))
        self.assertEqual(t.get("/favicon.ico")[0], 200)
        bus.signal(own, "Unlock")
        self.assertTrue(wait_until(lambda: log_has(t, "WTS_SESSION_UNLOCK"), 30))
        for https in (False, True):
            self.assertEqual(t.get("/favicon.ico", https=https)[0], 200, "https=%s" % https)

        self.assertEqual(t.stop(timeout=20), 0)
        lines = t.log_lines()
        assert_in_order(self, lines, ["WTS_CONSOLE_DISCONNECT", "WTS_CONSOLE_CONNECT",
                                      "WTS_SESSION_LOCK", "WTS_SESSION_UNLOCK"])
        # Each change was seen once: the other session's went unnoticed.
        for text in ("WTS_CONSOLE_DISCONNECT", "WTS_CONSOLE_CONNECT", "WTS_SESSION_LOCK",
                     "WTS_SESSION_UNLOCK"):
            self.assertEqual(sum(line.endswith(": " + text) for line in lines), 1, text)
        self.assertEqual(t.dialog_errors(), [])

    def test_session_changes_stop_and_start_the_servers(self):
        # The session comes from XDG_SESSION_ID when set, else from the
        # process id; the other session's changes are not this program's.
        cases = [
            ("by process id", "c1", {}),
            ("by XDG_SESSION_ID", "c2", {"XDG_SESSION_ID": "c2"}),
        ]
        for label, own, session_env in cases:
            with self.subTest(label):
                folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tessera-bus-%d-%s" % (os.getpid(), own))
                os.makedirs(folder, exist_ok=True)
                self.addCleanup(shutil.rmtree, folder, True)
                bus = PrivateSystemBus(folder)
                self.addCleanup(bus.close)
                for session_id in ("c1", "c2"):
                    bus.add_session(session_id)
                bus.answer_session_by_pid("c1")

                t = self.start_with_bus(bus, session_env)
                try:
                    self.check_session_changes(t, bus, own)
                finally:
                    # A failed case leaves neither its program on the ports nor its bus.
                    t.kill()
                    bus.close()

    def test_without_a_bus_or_a_session_the_program_starts_and_serves(self):
        folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tessera-nobus-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, folder, True)
        bus = PrivateSystemBus(folder)
        self.addCleanup(bus.close)  # a bus whose login manager knows no session
        cases = [
            ("no bus", "unix:path=" + os.path.join(folder, "no-such-socket"), "desktop session: no system bus"),
            ("no session", bus.address, "desktop session: no session of this process"),
        ]
        for label, address, expected in cases:
            with self.subTest(label):
                t = Tessera(dialogs=[], extra_env={"DBUS_SYSTEM_BUS_ADDRESS": address})
                self.addCleanup(t.cleanup)
                t.env.pop("XDG_SESSION_ID", None)
                t.start(timeout=30)
                try:
                    for https in (False, True):
                        self.assertEqual(t.get("/favicon.ico", https=https)[0], 200, "https=%s" % https)
                    self.assertEqual(t.stop(timeout=20), 0)
                finally:
                    t.kill()
                lines = t.log_lines()
                self.assertEqual(sum(expected in line for line in lines), 1, "\n".join(lines[-30:]))
                self.assertFalse(any("WTS_" in line for line in lines))


if __name__ == "__main__":
    unittest.main()
