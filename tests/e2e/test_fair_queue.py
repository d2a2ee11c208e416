"""End-to-end: one page must not hold the single request worker's queue.
The real program runs with its work budget lowered (the test library
tests/e2e/WorkBudgetModule.cpp), so that each costly request, a 300 KB
document under an XPath transform evaluated per node, spends its whole
budget and ends with 4007.
- One page (Origin https://busy.example) posts a costly request and, while
  the worker runs it, four more (and, in the second row, seven more); then
  another page posts a NullOperation. The other page's NullOperation is
  answered before any of the first page's later requests, within one
  request's budget plus a few seconds; with seven more, the three past the
  page's share of four waiting requests are answered 503 at once (before
  the running request ends), and the log names the page.
- One page's ordinary requests (NullOperation, GetProperties, a signature,
  and its share of four posted at once while another page's costly request
  runs) are all answered as before.
The rows judge the order of answers, never a time taken; waits have scaled
deadlines. LOCK test (fixed ports)."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import Deadline, scaled, wait_until  # noqa: E402
from test_card_requests import SL12, CardSession, error_of, start_own_tessera  # noqa: E402
from test_hostile_budget import lower_work_budget  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, BASE64_OBJECT, DSIG, SIGN, SigningSession,  # noqa: E402
                        data_object_info, request)

PATH = "/http-security-layer-request"
XPATH = "http://www.w3.org/TR/1999/REC-xpath-19991116"
NULL_OPERATION = "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>"
GET_PROPERTIES = "<?xml version='1.0' encoding='UTF-8'?><sl:GetPropertiesRequest xmlns:sl='" + SL12 + "'/>"
BUSY_PAGE = "https://busy.example"
OTHER_PAGE = "https://other.example"
# How many requests one page may have waiting besides the one that runs (the
# program's default).
SHARE = 4
REFUSED_TEXT = b"too many requests of this requester are waiting\r\n"

# The deadline each costly request runs into: processor time of the worker,
# which a loaded machine does not stretch, so it takes no time scale. The
# 300 KB request needs far more (about 30 s), so each one spends all of it,
# and the first is still running when the other page's request comes.
COSTLY_BUDGET_MS = 5000
# What the other page's NullOperation may wait: the running request's budget
# and a few seconds (scaled: waits stretch on a loaded machine).
OTHER_PAGE_WAIT = COSTLY_BUDGET_MS / 1000 + 20


def costly_request():
    """300 KB of XML under an XPath transform that counts every node of the
    document for each of its nodes."""
    items = "<e a='1'>text</e>" * (300 * 1024 // 17)
    content = "<sl:DataObject><sl:XMLContent><doc>" + items + "</doc></sl:XMLContent></sl:DataObject>"
    transforms = ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform Algorithm='" + XPATH + "'>"
                  "<dsig:XPath>count(//node()) &gt; 0</dsig:XPath></dsig:Transform></dsig:Transforms>")
    return request(data_object_info("enveloping", content, mime="application/xml", transforms=transforms))


class Post:
    """A post in a thread of its own: its status, body and the monotonic
    time its answer came (or the error)."""

    def __init__(self, tessera, xml, origin, timeout=400):
        self.answer = None
        self.error = None
        self.at = None

        def run():
            try:
                self.answer = tessera.post(PATH, {"XMLRequest": xml}, headers={"Origin": origin},
                                           timeout=timeout)
                self.at = time.monotonic()
            except Exception as error:  # reported by the test
                self.error = error

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def done(self):
        return not self.thread.is_alive()

    def status(self):
        return self.answer[0] if self.answer else None

    def body(self):
        return self.answer[2] if self.answer else b""


class FairQueue(SigningSession, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        lower_work_budget(cls.session.tessera, COSTLY_BUDGET_MS)
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def count_log(self, text):
        return sum(1 for line in self.session.tessera.log_lines() if text in line)

    def taken_posts(self):
        """Posts the request worker has taken so far."""
        return self.count_log("POST - HTTP oder HTTPS Request")

    def queued(self):
        """Requests the handlers have queued so far."""
        return self.count_log("SendEvent")

    def join(self, posts, seconds):
        deadline = Deadline(seconds)
        for post in posts:
            post.thread.join(deadline.left())
            self.assertTrue(post.done(), "no answer before the deadline")
            self.assertIsNone(post.error, post.error)

    def start_busy_page(self, count):
        """The busy page's first costly request, once the worker runs it, and
        count - 1 more, once each is queued or refused."""
        tessera = self.session.tessera
        xml = costly_request()
        taken = self.taken_posts()
        first = Post(tessera, xml, BUSY_PAGE)
        self.assertTrue(wait_until(lambda: self.taken_posts() > taken or first.done(), 120),
                        "the first request never reached the worker")
        self.assertFalse(first.done(), "the first request ended before the others came")
        queued = self.queued()
        later = [Post(tessera, xml, BUSY_PAGE) for _ in range(count - 1)]
        waiting = min(count - 1, SHARE)
        self.assertTrue(wait_until(lambda: self.queued() >= queued + waiting and
                                   sum(p.done() for p in later) >= count - 1 - waiting, 120),
                        "the busy page's requests were neither queued nor refused")
        self.assertFalse(first.done(), "the requests past the page's share were not refused at once: the first "
                         "request ended before")
        return first, later

    def assert_other_page_goes_next(self, count):
        first, later = self.start_busy_page(count)
        queued = self.queued()
        other = Post(self.session.tessera, NULL_OPERATION, OTHER_PAGE, timeout=OTHER_PAGE_WAIT)
        self.assertTrue(wait_until(lambda: self.queued() > queued or other.done(), OTHER_PAGE_WAIT),
                        "the other page's request was not queued")
        self.assertFalse(first.done(), "the busy page's first request ended before the other page's was queued")
        self.join([other], OTHER_PAGE_WAIT)
        self.assertEqual(other.status(), 200)
        self.assertIn(b"NullOperationResponse", other.body())
        self.join([first] + later, 60 + count * COSTLY_BUDGET_MS / 1000 * 4)

        refused = [p for p in later if p.status() == 503]
        served = [first] + [p for p in later if p.status() != 503]
        self.assertEqual(len(refused), max(0, count - 1 - SHARE))
        self.assertEqual(len(served), min(count, SHARE + 1))
        for post in refused:
            self.assertEqual(post.body(), REFUSED_TEXT)
            self.assertLess(post.at, first.at, "a refusal waited for the running request")
        for post in served:
            self.assertEqual(post.status(), 200, post.body()[:2000])
            code, text = error_of(post.body())
            self.assertEqual(code, 4007, text[:2000])
        # The other page waited for the busy page's running request only: it
        # was answered before any of the later ones, each of which spends a
        # whole budget after it.
        before_other = [p for p in served[1:] if p.at < other.at]
        self.assertEqual(len(before_other), 0, "the other page's NullOperation waited for %d of the busy page's "
                         "later requests" % len(before_other))
        if refused:
            self.assertEqual(self.count_log("request refused: its requester " + BUSY_PAGE + " has 5 requests "
                                            "waiting for the worker"), len(refused))

    def test_another_page_goes_next_beside_five_costly_requests(self):
        self.assert_other_page_goes_next(5)

    def test_past_its_share_a_page_is_refused_at_once_beside_eight(self):
        self.assert_other_page_goes_next(8)

    def test_a_pages_ordinary_requests_are_answered_as_before(self):
        tessera = self.session.tessera
        headers = {"Origin": OTHER_PAGE}
        status, _, body = tessera.post(PATH, {"XMLRequest": NULL_OPERATION}, headers=headers)
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)
        status, _, body = tessera.post(PATH, {"XMLRequest": GET_PROPERTIES}, headers=headers)
        self.assertEqual(status, 200)
        self.assertIn(b"GetPropertiesResponse", body)
        self.assert_signed(self.post(request(data_object_info("enveloping", BASE64_OBJECT)), headers=headers))
        # Its share posted at once while another page's request runs: all
        # are queued and answered.
        first, _ = self.start_busy_page(1)
        burst = [Post(tessera, NULL_OPERATION, OTHER_PAGE) for _ in range(SHARE)]
        self.join(burst + [first], 60 + COSTLY_BUDGET_MS / 1000 * 4)
        for post in burst:
            self.assertEqual(post.status(), 200)
            self.assertIn(b"NullOperationResponse", post.body())
        self.assertEqual(self.count_log("request refused: its requester " + OTHER_PAGE), 0)


if __name__ == "__main__":
    unittest.main()
