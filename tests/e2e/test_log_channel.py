"""End-to-end: the log's debugger channel keeps nothing.

In a default run no log line reaches the system log (a private /dev/log in
the test's own mount namespace reads what would) nor standard error, while
the log file has its lines; with TESSERA_DEBUG_CHANNEL=stderr the log lines
also appear on standard error, and still none in the system log. LOCK test
(fixed ports)."""

import os
import sys
import syslog
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import wait_until  # noqa: E402
from private_syslog import PrivateSyslog  # noqa: E402
from tessera_harness import Tessera  # noqa: E402

NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
                  "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
# A line every request writes to the log.
REQUEST_LINE = "SendEvent"


class LogChannel(unittest.TestCase):
    def setUp(self):
        self.syslog = PrivateSyslog()
        self.addCleanup(self.syslog.close)
        # The stand-in socket receives what a program sends to the system log.
        syslog.syslog(syslog.LOG_DEBUG, "probe")
        self.assertTrue(wait_until(lambda: any("probe" in line for line in self.syslog.lines()), 5))
        self.syslog.clear()

    def test_log_lines_go_to_standard_error_only_when_asked(self):
        cases = [
            ("default run", {}, False),
            ("channel asked for", {"TESSERA_DEBUG_CHANNEL": "stderr"}, True),
            ("another value", {"TESSERA_DEBUG_CHANNEL": "syslog"}, False),
        ]
        for name, env, on_stderr in cases:
            with self.subTest(name):
                with Tessera(extra_env=env, log_level=5) as tessera:
                    status, _, body = tessera.post("/http-security-layer-request",
                                                   {"XMLRequest": NULL_OPERATION})
                    self.assertEqual(status, 200)
                    self.assertIn(b"NullOperationResponse", body)
                    self.assertEqual(tessera.stop(), 0)
                    self.assertTrue(any(REQUEST_LINE in line for line in tessera.log_lines()))
                    self.assertEqual(REQUEST_LINE in tessera.output(), on_stderr)
                    sent = self.syslog.lines()
                    self.assertEqual(len(sent), 0, "to the system log: %r" % sent[:2])


if __name__ == "__main__":
    unittest.main()
