"""A command server that would hold the real tessera with long waits: the
program ends promptly when told to stop during a NullOperation's wait, and
without the user's Yes nothing of the session runs.

The browser (http.client) starts the session at "/quillonbku/start", the
scripted HTTPS command server (qbif_server.py) answers, the preloaded dialog
driver answers the consent question. Fixed ports: LOCK."""

import contextlib
import json
import os
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import wait_until  # noqa: E402
from qbif_command_server import CommandServer  # noqa: E402
from tessera_harness import Tessera  # noqa: E402

LONG_NAP = {"json": {"statusCode": 0, "commands": [{"id": 2, "type": 10, "sleep": 59999}]}}


class SessionHold(unittest.TestCase):
    @contextlib.contextmanager
    def session(self, consent, scenario):
        """The program with its consent question answered `consent` and a
        command server playing scenario."""
        folder = tempfile.mkdtemp(prefix="remote-hold-")
        tessera = Tessera(dialogs=[{"title": "^Card access$", "answer": consent, "note": "consent question"}])
        server = CommandServer(folder, scenario)
        try:
            tessera.start(wait=True, timeout=120)
            yield tessera, server
        finally:
            tessera.stop()
            server.close()
            errors = tessera.dialog_errors()
            tessera.cleanup()
        self.assertEqual(errors, [])

    @staticmethod
    def start_query(server, session_id):
        return "/quillonbku/start?" + urllib.parse.urlencode({"sessionid": session_id, "cmdurl": server.url()})

    def test_sigterm_during_a_long_null_operation_ends_the_program_promptly(self):
        scenario = [{"json": {"statusCode": 0, "commands": [
            {"id": 1, "type": 4, "url": "https://127.0.0.1/go"}, {"id": 2, "type": 10, "sleep": 59999}]}}]
        with self.session("yes", scenario + [LONG_NAP] * 100) as (tessera, server):
            status, _, _ = tessera.get(self.start_query(server, "hold-1"), timeout=60)
            self.assertEqual(status, 307)
            self.assertTrue(wait_until(lambda: any("QBIF:Worker Command: Read Null Operation" in line
                                                   for line in tessera.log_lines()), 30))
            # Far sooner than the wait the server asked for.
            self.assertEqual(tessera.stop(timeout=15), 0)
            self.assertEqual(len(server.posts()), 1)
            self.assertIn("QBIF:Worker session ended by shutdown", "\n".join(tessera.log_lines()))

    def test_without_the_users_yes_no_command_runs(self):
        scenario = [{"json": {"statusCode": 0, "commands": [
            {"id": 2, "type": 10, "sleep": 59999}, {"id": 1, "type": 4, "url": "https://127.0.0.1/go"}]}}]
        with self.session("no", scenario + [LONG_NAP] * 100) as (tessera, server):
            # The session never redirects: the browser waits in vain.
            with self.assertRaises(OSError):
                tessera.get(self.start_query(server, "hold-2"), timeout=1)
            self.assertTrue(wait_until(lambda: any("QBIF:Worker destroy pkcs11" in line
                                                   for line in tessera.log_lines()), 30))
            self.assertFalse([line for line in tessera.log_lines() if "QBIF:Worker Command:" in line])
            self.assertEqual(len(server.posts()), 1)
            self.assertEqual([d.get("note") for d in tessera.dialogs()], ["consent question"])
            self.assertEqual(tessera.stop(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
