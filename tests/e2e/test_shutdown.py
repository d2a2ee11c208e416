"""End-to-end: the real tessera is told to end (SIGTERM) while a card
request's confirmation question is open on the display. The question is
answered as refused, the client gets the Security Layer error 6001, a request
still queued behind it is answered 503 instead of being dropped, and the
program exits promptly (the bench measures the real figure; the bound here
is generous). LOCK test (fixed ports)."""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deadlines import wait_until  # noqa: E402
from tessera_harness import Tessera  # noqa: E402
from test_card_requests import (CONFIRM_CARD_CHANNEL_CHAIN, CardSession, channel_request,  # noqa: E402
                                error_of, start_own_tessera)  # noqa: E402

NULLOP = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
          "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
PATH = "/http-security-layer-request"
SCRIPT = "<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"


class Answer:
    """A post made on a thread of its own; its result once it returned."""

    def __init__(self, tessera, xml):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(tessera, xml), daemon=True)
        self.thread.start()

    def _run(self, tessera, xml):
        try:
            status, _, body = tessera.post(PATH, {"XMLRequest": xml}, timeout=60)
            self.result = (status, body)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def wait(self, timeout):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("no answer within %s s" % timeout)
        if self.error:
            raise self.error
        return self.result


def wait_for_log(tessera, text, timeout):
    return wait_until(lambda: any(text in line for line in tessera.log_lines()), timeout, poll=0.05)


class StopWhileAQuestionIsOpen(unittest.TestCase):
    def setUp(self):
        # The question is shown and left open for the stop to refuse it.
        self.session = CardSession(dialogs=[{"title": "^CardChannel\\?$", "hold": True,
                                             "note": "question left open"}])
        self.tessera = self.session.tessera
        self.tessera.place_config("Commandchain.xml", CONFIRM_CARD_CHANNEL_CHAIN)
        start_own_tessera(self.tessera)
        self.addCleanup(self.tessera.cleanup)

    def test_sigterm_refuses_the_question_answers_the_clients_and_exits(self):
        card = Answer(self.tessera, channel_request(SCRIPT))
        # The access decision asks its question once the command was checked.
        self.assertTrue(wait_for_log(self.tessera, "Zugriffsschutz()", 60), "\n".join(self.tessera.log_lines()))
        # A request that arrives meanwhile waits in the queue behind it.
        queued = Answer(self.tessera, NULLOP)
        self.assertTrue(wait_for_log(self.tessera, "SendEvent", 20))
        wait_until(lambda: sum("SendEvent" in line for line in self.tessera.log_lines()) >= 2, 20, poll=0.05)
        # The question stays open: nobody answers it while the toolkit puts it
        # on the display.
        self.assertFalse(wait_until(lambda: not card.thread.is_alive(), 1.0),
                         "the question was answered without the user")
        self.assertIsNone(self.tessera.process.poll())

        began = time.monotonic()
        self.tessera.process.send_signal(signal.SIGTERM)
        code = self.tessera.wait_exit(20)
        elapsed = time.monotonic() - began
        print("SIGTERM to exit with a question open: %.0f ms" % (elapsed * 1000))
        self.assertIsNotNone(code, "tessera kept running with the question open:\n" +
                             "\n".join(self.tessera.log_lines()[-40:]))
        self.assertEqual(code, 0)

        status, body = card.wait(10)
        self.assertEqual(status, 200)
        error, text = error_of(body)
        self.assertEqual(error, 6001, text)

        try:
            status, body = queued.wait(10)
        except Exception:
            print("\n".join(self.tessera.log_lines()[-60:]))
            raise
        self.assertEqual(status, 503, body)

        lines = self.tessera.log_lines()
        self.assertTrue(any("request abandoned: shutting down" in line for line in lines))
        # The card was released on the way out.
        calls = self.session.trace_functions()
        self.assertNotIn("C_CardTransmit", calls)
        self.assertEqual(calls.count("C_Initialize"), calls.count("C_Finalize"), calls)


if __name__ == "__main__":
    unittest.main(verbosity=2)
