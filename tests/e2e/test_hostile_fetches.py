"""End-to-end: all the outgoing transfers of one request share one deadline
(securityLayer/certnet/CurlTransfer.h), the total deadline of one transfer
from the timeout settings.
- An XML signature request with five LocRefContent addresses whose server
  drips each body a byte at a time (every fetch well inside one transfer's
  deadline, all five together far past it) ends with 4000, the error of a
  LocRefContent that cannot be fetched, instead of being signed; the fetches
  after the deadline are never made.
- A NullOperation posted beside it is answered once the deadline has ended
  the request, and the next request, with a deadline of its own, is signed
  with five addresses of the same server that answer at once.
No test asserts a time. LOCK test (fixed ports)."""

import http.server
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import wait_until  # noqa: E402
from tessera_harness import VENDOR_KEY  # noqa: E402
from test_card_requests import SL12, CardSession, close_session_and_server, error_of, start_own_tessera_beside  # noqa: E402
from xmlsig_e2e import ALLOW_XML_SIGNATURE_CHAIN, SIGN, SigningSession, data_object_info, request  # noqa: E402

NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>")

# One transfer may take 10 s to connect plus 10 s to receive (the least the
# settings allow): 20 s in all, and so may all the transfers of one request
# together.
TIMEOUTS = {"ConnectTimeout": 10000, "ReceiveTimeout": 10000, "SendTimeout": 10000}
# A body of 28 bytes, one every 0.5 s: each fetch takes about 14 s, well
# inside one transfer's deadline, at 2 bytes a second (above the low-speed
# limit of 1 byte a second); two take longer than the request may, five 70 s.
BODY = b"Tropfen, Tropfen, Tropfen..\n"
PACE = 0.5
ADDRESSES = 5


class DrippingServer:
    """A loopback HTTP server that announces each body at once and then sends
    it a byte at a time under /drip/, and at once under /fast/; it records
    every GET path and stops dripping when the client hangs up or the server
    is closed."""

    def __init__(self):
        owner = self
        self.gets = []
        self.closed = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.gets.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(BODY)))
                self.end_headers()
                try:
                    if not self.path.startswith("/drip/"):
                        self.wfile.write(BODY)
                        return
                    for byte in BODY:
                        # The server's own slowness, which is what is tested;
                        # no condition of the test stands behind it, and a
                        # loaded machine only makes it slower.
                        if owner.closed.wait(PACE):
                            return
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                except OSError:
                    pass  # the client gave up

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def close(self):
        self.closed.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def located_objects(server, prefix):
    return "".join(data_object_info("enveloping", "<sl:DataObject><sl:LocRefContent>" + server.url(
        "%s%d.txt" % (prefix, i)) + "</sl:LocRefContent></sl:DataObject>") for i in range(ADDRESSES))


class HostileFetches(SigningSession, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DrippingServer()
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)], user_values={VENDOR_KEY: TIMEOUTS})
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera_beside(cls.session.tessera, cls.server)

    @classmethod
    def tearDownClass(cls):
        close_session_and_server(cls.session, cls.server)

    def test_fetches_of_one_request_share_one_deadline(self):
        answers = {}

        def send(key, fields):
            try:
                answers[key] = self.session.tessera.post("/http-security-layer-request", fields, timeout=180)
            except Exception as error:  # reported below
                answers[key] = error

        self.session.clear_trace()
        hostile = threading.Thread(target=send, args=("hostile", {
            "XMLRequest": request(located_objects(self.server, "/drip/"))}))
        hostile.start()
        # posted once the worker is busy with the hostile request's fetches
        self.assertTrue(wait_until(lambda: "/drip/0.txt" in self.server.gets, 60))
        send("null", {"XMLRequest": NULL_OPERATION})
        hostile.join()
        for key in ("hostile", "null"):
            self.assertIsInstance(answers[key], tuple, answers[key])
            self.assertEqual(answers[key][0], 200)
        self.assertIn("NullOperationResponse", answers["null"][2].decode("utf-8"))
        code, text = error_of(answers["hostile"][2])
        self.assertEqual(code, 4000, text[:2000])
        self.assertNotIn("SignatureValue", text)
        self.assert_module_released()
        # the deadline ended the second fetch; no later one was started
        drips = [path for path in self.server.gets if path.startswith("/drip/")]
        self.assertLess(len(drips), ADDRESSES, drips)
        self.assertIsNone(self.session.tessera.process.poll(), self.session.tessera.output()[-3000:])

        # a new request has a deadline of its own
        self.assert_signed(self.post(request(located_objects(self.server, "/fast/"))))


if __name__ == "__main__":
    unittest.main()
