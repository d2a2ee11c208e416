"""End-to-end: requests as large as sites and attackers post them, against
the real tessera and its real work budget.
- Fifteen million small elements (a 60 MB post) end with 4000 (the request
  cannot be processed) within the work budget: reading the request stops at
  the budget's memory cap, tessera's memory never passes 1 GB, and a
  NullOperation posted beside it is answered. After a 20 MB version tessera
  is back within 100 MB of where it started.
- Three requests with an XPath transform over 5 MB each, posted at once: each
  is answered with its signature or the work's own error 4007, never with the
  server's 503.
- A 5 MB document under an XPath transform is signed, and a NullOperation
  posted beside it is answered within a few seconds of the signature.
No test asserts a time taken; the waits have scaled deadlines. LOCK test
(fixed ports)."""

import os
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import scaled, wait_until  # noqa: E402
from process_status import memory, reset_peak_memory  # noqa: E402
from test_card_requests import SL12, error_of  # noqa: E402
from xmlsig_e2e import DSIG, SigningProgram, data_object_info, request  # noqa: E402

PATH = "/http-security-layer-request"
XPATH = "http://www.w3.org/TR/1999/REC-xpath-19991116"
NULL_OPERATION = "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>"
MB = 1000 * 1000
GIB = 1024 * 1024 * 1024
# The local server waits this long for an answer (Part of the server: 300 s);
# a client that waits longer sees the server's 503 when it comes.
SERVER_WAIT = 300


def small_elements(count):
    """A signature request whose XML content is count empty elements."""
    content = "<sl:DataObject><sl:XMLContent><doc>" + "<a/>" * count + "</doc></sl:XMLContent></sl:DataObject>"
    return request(data_object_info("enveloping", content, mime="application/xml"))


def rows(size):
    text = []
    length = 0
    i = 0
    while length < size:
        row = "<row n='%d'><name>Zeile %d</name><value>%s</value></row>" % (i, i, "x" * 40)
        text.append(row)
        length += len(row)
        i += 1
    return "".join(text)


def xpath_request(size):
    """A document of size bytes under the usual XPath transform of an
    enveloped signature."""
    content = "<sl:DataObject><sl:XMLContent><doc>" + rows(size) + "</doc></sl:XMLContent></sl:DataObject>"
    transforms = ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform Algorithm='" + XPATH + "'>"
                  "<dsig:XPath>not(ancestor-or-self::dsig:Signature)</dsig:XPath></dsig:Transform>"
                  "</dsig:Transforms>")
    return request(data_object_info("enveloping", content, mime="application/xml", transforms=transforms))


def multipart(xml):
    """The request as a browser posts a large form: multipart, its bytes as they are."""
    boundary = "tessera-large-request"
    body = (("--%s\r\nContent-Disposition: form-data; name=\"XMLRequest\"\r\n"
             "Content-Type: text/xml; charset=UTF-8\r\n\r\n" % boundary).encode("ascii") + xml.encode("utf-8") +
            ("\r\n--%s--\r\n" % boundary).encode("ascii"))
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class LargeRequests(SigningProgram, unittest.TestCase):
    def pid(self):
        return self.session.tessera.process.pid

    def post_raw(self, body, headers, answers, key):
        """Posts body; stores (status, body, monotonic time of the answer) or the error under key."""
        try:
            status, _, content = self.session.tessera.request("POST", PATH, body=body, headers=headers,
                                                               timeout=SERVER_WAIT + 120)
            answers[key] = (status, content, time.monotonic())
        except Exception as error:  # reported by the caller
            answers[key] = error

    def post_form(self, xml, answers, key):
        body = urllib.parse.urlencode({"XMLRequest": xml}).encode("utf-8")
        self.post_raw(body, {"Content-Type": "application/x-www-form-urlencoded"}, answers, key)

    def taken_requests(self):
        return sum(1 for line in self.session.tessera.log_lines() if "POST - HTTP oder HTTPS Request" in line)

    def beside(self, post, answers, key):
        """Starts post in a thread, waits until the request worker took it,
        then posts a NullOperation, which queues behind it; returns the
        thread."""
        taken = self.taken_requests()
        thread = threading.Thread(target=post)
        thread.start()
        self.assertTrue(wait_until(lambda: self.taken_requests() > taken, 180), "the request never reached the worker")
        self.post_form(NULL_OPERATION, answers, key)
        thread.join()

    def assert_signature_made(self, response):
        """The answer is a signature with its value from the card. (The
        oracle verifies signatures under XPath transforms in the other tests;
        over 5 MB it needs minutes itself.)"""
        code, text = error_of(response.encode("utf-8"))
        self.assertIsNone(code, text[:2000])
        self.assertIn("<sl:CreateXMLSignatureResponse xmlns:sl=\"" + SL12 + "\">", response)
        self.assertRegex(response, r"<dsig:SignatureValue Id=\"signaturevalue-1-1\">[A-Za-z0-9+/=]{40,}"
                                   r"</dsig:SignatureValue>")

    def answered(self, answers, key):
        self.assertIsInstance(answers[key], tuple, answers[key])
        status, content, _ = answers[key]
        self.assertEqual(status, 200, content[:2000])
        return content

    def test_fifteen_million_small_elements_end_within_the_budget(self):
        pid = self.pid()
        self.assertIn(b"NullOperationResponse", self.session.tessera.post(PATH, {"XMLRequest": NULL_OPERATION})[2])

        # 20 MB: an error, and the memory it took given back.
        started = memory(pid, "VmRSS")
        answers = {}
        self.post_raw(*multipart(small_elements(5 * 1000 * 1000)), answers, "20 MB")
        code, text = error_of(self.answered(answers, "20 MB"))
        self.assertEqual(code, 4000, text[:2000])
        self.assertTrue(wait_until(lambda: memory(pid, "VmRSS") < started + 100 * MB, 60),
                        "%d MB held, %d MB before" % (memory(pid, "VmRSS") // MB, started // MB))

        # 60 MB, with a NullOperation posted beside it.
        reset_peak_memory(pid)
        answers = {}
        body, headers = multipart(small_elements(15 * 1000 * 1000))
        self.beside(lambda: self.post_raw(body, headers, answers, "60 MB"), answers, "beside")
        code, text = error_of(self.answered(answers, "60 MB"))
        self.assertEqual(code, 4000, text[:2000])
        self.assertIn(b"NullOperationResponse", self.answered(answers, "beside"))
        self.assertLess(memory(pid, "VmHWM"), GIB)
        self.assertIsNone(self.session.tessera.process.poll(), self.session.tessera.output()[-3000:])

    def test_three_xpath_requests_at_once_end_with_their_own_answers(self):
        xml = xpath_request(5 * MB)
        answers = {}
        threads = [threading.Thread(target=self.post_form, args=(xml, answers, i)) for i in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for i in range(3):
            with self.subTest(request=i):
                content = self.answered(answers, i).decode("utf-8")
                code, text = error_of(content.encode("utf-8"))
                if code is None:
                    self.assert_signature_made(content)
                else:
                    self.assertEqual(code, 4007, text[:2000])
        self.assert_module_released()

    def test_a_null_operation_beside_an_xpath_signature_follows_it(self):
        answers = {}
        xml = xpath_request(5 * MB)
        self.beside(lambda: self.post_form(xml, answers, "signature"), answers, "beside")
        content = self.answered(answers, "signature").decode("utf-8")
        self.assert_signature_made(content)
        self.assertIn(b"NullOperationResponse", self.answered(answers, "beside"))
        # The NullOperation waited for the signature's work and no longer:
        # its answer came before a few seconds after the signature's passed.
        signed_at = answers["signature"][2]
        beside_at = answers["beside"][2]
        self.assertLess(beside_at, signed_at + scaled(5), "the NullOperation came %.1f s after the signature"
                        % (beside_at - signed_at))
        self.assert_module_released()


if __name__ == "__main__":
    unittest.main()
