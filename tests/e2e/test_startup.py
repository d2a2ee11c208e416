"""End-to-end start-up and shutdown of the real tessera binary."""

import os
import re
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tessera_harness import (HTTP_PORT, HTTPS_PORT, MIDDLEWARE_KEY, VENDOR_KEY,  # noqa: E402
                             Tessera, port_open)

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[ A-Z]{13} \(\d+\): ")


def assert_in_order(test, lines, expected):
    """Each expected text appears in a later line than the one before."""
    position = 0
    for text in expected:
        for index in range(position, len(lines)):
            if text in lines[index]:
                position = index + 1
                break
        else:
            test.fail("%r missing or out of order in the log:\n%s" % (text, "\n".join(lines[-40:])))


class RunningInstance(unittest.TestCase):
    def test_serves_both_ports_ignores_a_second_start_and_stops_on_sigterm(self):
        first = Tessera(dialogs=[])  # any dialog fails the test
        self.addCleanup(first.cleanup)
        first.start()

        for https in (False, True):
            status, headers, body = first.get("/favicon.ico", https=https)
            self.assertEqual(status, 200, "https=%s" % https)
            self.assertGreater(len(body), 0)

        # The request worker runs on the queued-request event and hands the
        # request to the Security Layer engine installed at start-up.
        null_operation = ('<?xml version="1.0" encoding="UTF-8"?><sl:NullOperationRequest '
                          'xmlns:sl="http://www.buergerkarte.at/namespaces/securitylayer/1.2#"/>')
        status, _headers, body = first.post("/http-security-layer-request", {"XMLRequest": null_operation})
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)

        # A second start in the same session ends silently; the first serves on.
        second = Tessera(dialogs=[])
        self.addCleanup(second.cleanup)
        second.env["XDG_RUNTIME_DIR"] = first.env["XDG_RUNTIME_DIR"]
        second.start(wait=False)
        self.assertEqual(second.wait_exit(20), 255, "second instance kept running or crashed")
        self.assertNotIn("rror", second.output())
        self.assertEqual(second.dialog_errors(), [], "the second start showed a dialog")
        self.assertEqual(first.get("/favicon.ico")[0], 200)
        self.assertIsNone(first.process.poll())

        started = time.monotonic()
        code = first.stop(timeout=20)
        self.assertIsNotNone(code, "no exit within 20 s of SIGTERM")
        print("shutdown took %.1f s" % (time.monotonic() - started))
        self.assertFalse(port_open(HTTP_PORT))
        self.assertFalse(port_open(HTTPS_PORT))
        self.assertEqual(first.dialog_errors(), [])
        self.assertFalse(os.path.exists(os.path.join(first.env["XDG_RUNTIME_DIR"], "tessera", "tessera.pid")))

        lines = first.log_lines()
        assert_in_order(self, lines, [
            "-----------CONFIGURATION-----------",
            "InitAndTerminate::Initialize()",
            "dtor: MainDialog",
            "tessera Beenden",
            "released SessionCache",
            "SchemaCache::Destroy",
            "released BkuConfig",
            "released StylesheetWhitelist",
            "released DontAskAgain",
            "release AppImages",
            "released SettingsStore",
            "released Paths",
            "InitAndTerminate::Terminate()",
            "release ExtendedRegexCache",
            "mg_exit_library",
            "dtor: Application",
            "before destory logger",
        ])
        dated = [line for line in lines if line[:2] == "20"]
        self.assertGreater(len(dated), 20)
        for line in dated:
            self.assertRegex(line, LOG_LINE)
        self.assertTrue(any(re.search(r"^\S+ \S+      MESSAGE \(\d+\): tessera Beenden$", l) for l in lines))

        mode = stat.S_IMODE(os.stat(first.log_path()).st_mode)
        self.assertEqual(mode, 0o600, oct(mode))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(first.log_path())).st_mode), 0o700)


class SecondStartInAnotherEnvironment(unittest.TestCase):
    """The single-instance lock is one per user: a second start finds the first
    also when only one of them has a session folder (XDG_RUNTIME_DIR)."""

    def test_second_start_ends_silently_and_the_first_serves_on(self):
        for name, first_has_session, second_has_session in [
            ("second without XDG_RUNTIME_DIR", True, False),
            ("first without XDG_RUNTIME_DIR", False, True),
        ]:
            with self.subTest(name):
                first = Tessera()
                self.addCleanup(first.cleanup)
                if not first_has_session:
                    del first.env["XDG_RUNTIME_DIR"]
                first.start()

                # The same user (home and state folder) in another session.
                second = Tessera(prepare=False)
                self.addCleanup(second.cleanup)
                own_session = second.env["XDG_RUNTIME_DIR"]
                second.env = dict(first.env)
                second.env.pop("XDG_RUNTIME_DIR", None)
                if second_has_session:
                    second.env["XDG_RUNTIME_DIR"] = own_session
                second.start(wait=False)
                self.assertEqual(second.wait_exit(20), 255, "%s: second instance kept running or crashed" % name)
                self.assertNotIn("rror", second.output())

                # Only the first instance wrote a pid file, and it still serves.
                state = os.path.join(first.env["XDG_STATE_HOME"], "Quillon GmbH", "Velmora")
                session = os.path.join(own_session, "tessera")
                self.assertFalse(os.path.exists(os.path.join(session, "tessera.pid")), name)
                pid_dir = os.path.join(first.env["XDG_RUNTIME_DIR"], "tessera") if first_has_session else state
                with open(os.path.join(pid_dir, "tessera.pid"), encoding="ascii") as f:
                    self.assertEqual(int(f.read()), first.process.pid, name)
                if first_has_session:
                    self.assertFalse(os.path.exists(os.path.join(state, "tessera.pid")), name)
                self.assertIsNone(first.process.poll(), name)
                status, _headers, body = first.post("/http-security-layer-request", {"XMLRequest": (
                    '<sl:NullOperationRequest xmlns:sl="http://www.buergerkarte.at/namespaces/securitylayer/1.2#"/>')})
                self.assertEqual(status, 200, name)
                self.assertIn(b"NullOperationResponse", body)
                self.assertIsNotNone(first.stop(timeout=20), "%s: no exit after SIGTERM" % name)


class SilentEnd(unittest.TestCase):
    CASES = [
        ("installation inactive", dict(machine_values={VENDOR_KEY: {"Inaktiv": "yes"}})),
        ("installation inactive, any case", dict(machine_values={VENDOR_KEY: {"Inaktiv": "YES"}})),
        ("no card middleware", dict(delete_machine_keys=[MIDDLEWARE_KEY])),
    ]

    def test_start_up_ends_without_listening(self):
        for name, options in self.CASES:
            with self.subTest(name):
                instance = Tessera(dialogs=[], **options)
                self.addCleanup(instance.cleanup)
                instance.start(wait=False)
                listened = instance.wait_listening(timeout=8)
                code = instance.wait_exit(20)
                self.assertFalse(listened, name)
                # OnInit refused: the toolkit's error exit code, not a crash
                self.assertEqual(code, 255, "%s: still running or crashed" % name)
                self.assertFalse(port_open(HTTP_PORT))
                self.assertEqual(instance.dialog_errors(), [], "%s: a dialog was shown" % name)


class UnhandledFault(unittest.TestCase):
    """A fault nothing handles ends the process with exit code 1 after a line
    in the log. The fault is made by a test library preloaded into the
    program (tests/e2e/FaultInjectionModule.cpp), on the GUI thread once the
    main loop runs."""

    CASES = [
        ("exception caught nowhere", "throw", "exception caught nowhere (fault injected by the test)"),
        ("invalid memory access", "segv", "signal SIGSEGV"),
        ("abort", "abort", "signal SIGABRT"),
    ]

    def test_fault_ends_the_process_with_exit_code_1(self):
        for name, fault, text in self.CASES:
            with self.subTest(name):
                instance = Tessera(dialogs=[])
                self.addCleanup(instance.cleanup)
                module = os.path.join(instance.build_dir, "tests", "libtessera_fault_injection_preload.so")
                self.assertTrue(os.path.exists(module), module)
                instance.env["LD_PRELOAD"] = ":".join(filter(None, [instance.env.get("LD_PRELOAD"), module]))
                instance.env["TESSERA_TEST_FAULT"] = fault
                instance.start(wait=False)
                code = instance.wait_exit(30)
                output = instance.output()
                self.assertEqual(code, 1, "%s: exit code %s\n%s" % (name, code, output))
                if fault == "segv" and "AddressSanitizer" in output:
                    # The sanitizer build keeps its own report of an invalid access.
                    continue
                self.assertIn("unhandled fault: " + text, output)
                lines = instance.log_lines()
                self.assertTrue(any(line.startswith(": ERROR: unhandled fault: " + text) for line in lines),
                                "%s:\n%s" % (name, "\n".join(lines[-20:])))
                self.assertEqual(instance.dialog_errors(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
