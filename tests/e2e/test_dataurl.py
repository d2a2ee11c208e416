"""End-to-end cases of the DataURL delivery against the real tessera: python3
DataURL servers on loopback receive the posted response and answer with the
replies that decide what follows (another pass, a page or redirect for the
browser, an acknowledgement, or error 2007). Fixed ports: a LOCK test."""

import http.server
import os
import select
import socket
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessera_harness import VENDOR_KEY, Tessera  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import scaled, wait_until  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"
NULL_REQUEST = DECL + "<sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>"
NULL_RESPONSE = DECL + "<sl:NullOperationResponse xmlns:sl='" + SL12 + "' />"


def hung_up(connection, seconds):
    """True once the peer has closed the connection; waits at most seconds
    for it (the pace of a slow server, never a test's wait)."""
    readable, _, _ = select.select([connection], [], [], seconds)
    if not readable:
        return False
    try:
        return connection.recv(4096, socket.MSG_PEEK) == b""
    except OSError:
        return True


def error_code(text):
    start = text.find("<sl:ErrorCode>")
    if start < 0 or "ErrorResponse" not in text:
        return None
    return int(text[start + 14:text.find("</sl:ErrorCode>")])


class DataUrlServer:
    """Records each POST (path, headers, form) and answers with the next
    scripted reply: (status, [(header, value)], body bytes) or a callable
    (writer, connection) writing raw bytes to the socket. The last reply
    repeats.

    contexts: server-side ssl.SSLContexts for HTTPS, one per connection in
    order (the last one repeats), so that a server can show one certificate
    and then another; connections counts the accepted connections."""

    def __init__(self, replies, contexts=None):
        self.replies = list(replies)
        self.posts = []
        self.connections = 0
        self.https = bool(contexts)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length).decode("utf-8")
                outer.posts.append({"path": self.path, "headers": dict(self.headers.items()), "raw": raw,
                                    "form": urllib.parse.parse_qs(raw, keep_blank_values=True)})
                reply = outer.replies.pop(0) if len(outer.replies) > 1 else outer.replies[0]
                if callable(reply):
                    reply(self.wfile, self.connection)
                    self.close_connection = True
                    return
                status, headers, body = reply
                self.send_response_only(status)
                for name, value in headers:
                    self.send_header(name, value)
                if not any(name.lower() in ("content-length", "transfer-encoding") for name, _ in headers):
                    self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True

        class Server(http.server.ThreadingHTTPServer):
            def get_request(self):
                connection, address = self.socket.accept()
                outer.connections += 1
                if contexts:
                    context = contexts[min(outer.connections, len(contexts)) - 1]
                    # the handshake runs in the handler's thread
                    connection = context.wrap_socket(connection, server_side=True,
                                                     do_handshake_on_connect=False)
                return connection, address

            def handle_error(self, request, client_address):
                pass  # a client that refuses the certificate ends its connection

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/data", host="127.0.0.1"):
        return "%s://%s:%d%s" % ("https" if self.https else "http", host, self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def response(self, index=0):
        return self.posts[index]["form"]["XMLResponse"][0]


def ok(kind="text/plain"):
    return (200, [("Content-Type", kind)], b"<ok/>")


class DataUrlEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tessera = Tessera()
        try:
            cls.tessera.start(wait=True, timeout=120)
        except Exception:
            cls.tessera.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tessera.cleanup()

    def serve(self, replies):
        server = DataUrlServer(replies)
        self.addCleanup(server.close)
        return server

    def send(self, form):
        return self.tessera.post(PATH, form, timeout=60)

    def test_post_body_and_headers(self):
        server = self.serve([ok()])
        status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url(), "x_": "a b&",
                                     "hdr__": "X-Forwarded-Thing:  value one  "})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)  # case A: the command's response
        self.assertEqual(len(server.posts), 1)
        post = server.posts[0]
        self.assertEqual(post["form"]["XMLResponse"][0], NULL_RESPONSE)
        self.assertEqual(post["form"]["ResponseType"][0], "HTTP-Security-Layer-RESPONSE")
        self.assertEqual(post["form"]["x_"][0], "a b&")
        self.assertTrue(post["raw"].startswith("XMLResponse="))
        self.assertTrue(post["raw"].endswith("&ResponseType=HTTP-Security-Layer-RESPONSE"))
        headers = {k.lower(): v for k, v in post["headers"].items()}
        self.assertEqual(headers["content-type"], "application/x-www-form-urlencoded")
        self.assertEqual(headers["user-agent"], "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0")
        self.assertRegex(headers["calyxclient"], r"^\d+\.\d+\.\d+\.\d+$")
        self.assertEqual(headers["x-forwarded-thing"], "value one")
        self.assertNotIn("expect", headers)

    def test_second_pass_and_307_to_a_second_server(self):
        second = self.serve([ok("text/xml")])
        first = self.serve([(200, [("Content-Type", "text/xml; charset=UTF-8")], NULL_REQUEST.encode()),
                            (307, [("Content-Type", "text/xml"), ("location", second.url("/next"))],
                             NULL_REQUEST.encode())])
        status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": first.url()})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)
        self.assertEqual(len(first.posts), 2)   # B, then C
        self.assertEqual(len(second.posts), 1)  # the Location of C
        self.assertEqual(second.posts[0]["path"], "/next")
        self.assertEqual(second.response(), NULL_RESPONSE)

    def test_form_reply_is_a_new_submission(self):
        form = urllib.parse.urlencode({"XMLRequest": NULL_REQUEST}).encode()
        server = self.serve([(200, [("Content-Type", "application/x-www-form-urlencoded")], form)])
        status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)  # the new form has no DataURL
        self.assertEqual(len(server.posts), 1)

    def test_replies_for_the_browser(self):
        rows = [
            ((302, [("Location", "http://example.invalid/done")], b"moved"), 302, b"moved"),
            ((200, [("Content-Type", "text/html")], b"<html>final page</html>"), 200, b"<html>final page</html>"),
        ]
        for reply, status_expected, body_expected in rows:
            with self.subTest(status=reply[0]):
                server = self.serve([reply])
                status, headers, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
                self.assertEqual(status, status_expected)
                self.assertEqual(body, body_expected)
                if status == 302:
                    self.assertEqual(headers.get("Location"), "http://example.invalid/done")

    def test_chunked_reply_reaches_the_browser_without_the_header(self):
        def chunked(out, _connection):
            out.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                      b"Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        server = self.serve([chunked])
        status, headers, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
        self.assertEqual(status, 200)
        self.assertEqual(body, b"hello world")
        self.assertNotIn("transfer-encoding", {k.lower() for k in headers})

    def test_error_statuses_give_2007(self):
        # Replies that make the post itself fail (no status line, binary
        # garbage, an announced length over 20 MiB, a server that is down or
        # silent) open the retry dialog first: DataUrlFailuresEndToEnd.
        for reply in [(500, [("Content-Type", "text/xml")], b"<ok/>"),
                      (999, [("Content-Type", "text/xml")], b"<ok/>"),
                      (404, [("Content-Type", "text/html")], b"\x00\xff binary")]:
            with self.subTest(status=reply[0]):
                server = self.serve([reply])
                status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
                self.assertEqual(status, 200)
                self.assertEqual(error_code(body.decode("utf-8")), 2007)
        # and the server keeps serving
        status, _, body = self.send({"XMLRequest": NULL_REQUEST})
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)

    def test_garbage_next_request_error_goes_to_the_data_url(self):
        server = self.serve([(200, [("Content-Type", "text/xml")], b"<not a request"), ok("text/xml")])
        status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
        self.assertEqual(status, 200)
        self.assertEqual(len(server.posts), 2)
        second = server.response(1)
        self.assertEqual(error_code(second), 3000)
        self.assertEqual(body.decode("utf-8"), second)  # acknowledged: the browser gets it too

    def test_redirect_url_with_data_url(self):
        server = self.serve([ok()])
        status, headers, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url(),
                                           "RedirectURL": "http://example.invalid/after"})
        self.assertIn(status, (302, 303, 307))
        self.assertEqual(headers.get("Location"), "http://example.invalid/after")
        # the browser has its redirect first; the post follows
        wait_until(lambda: server.posts, 20)
        self.assertEqual(len(server.posts), 1)
        self.assertEqual(server.response(), NULL_RESPONSE)

    def test_pass_cap(self):
        server = self.serve([(200, [("Content-Type", "text/xml")], NULL_REQUEST.encode())])
        status, _, body = self.send({"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
        self.assertEqual(status, 200)
        self.assertLessEqual(len(server.posts), 40)
        self.assertEqual(error_code(body.decode("utf-8")), 2007)


class DataUrlFailuresEndToEnd(unittest.TestCase):
    """Posts that fail (nothing listening, a scheme other than http and
    https, no answer, a reply that is no HTTP answer, one announcing more than
    20 MiB) open the communication-error
    dialog; answered "Abbrechen", the browser gets 2007, and the program goes
    on serving."""

    @classmethod
    def setUpClass(cls):
        timeouts = {"ReceiveTimeout": 2000, "SendTimeout": 2000, "ConnectTimeout": 2000}
        cls.tessera = Tessera(
            dialogs=[{"title": "^Kommunikationsfehler$", "answer": "6239", "repeat": True,
                      "note": "communication error: Abbrechen"}],
            user_values={VENDOR_KEY: timeouts})
        try:
            cls.tessera.start(wait=True, timeout=120)
        except Exception:
            cls.tessera.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tessera.cleanup()

    def test_failed_posts_end_in_2007_after_abbrechen(self):
        def silent(_out, connection):
            # no answer at all, until the program gives up on the post
            hung_up(connection, scaled(120))

        def trickle(out, connection):
            # a 200 announcing 600 bytes, sent at three bytes a second: the
            # whole body would take 200 s, so only the program's total
            # deadline for a transfer (connect plus receive timeout) ends it
            out.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 600\r\n\r\n")
            for _ in range(600):
                if hung_up(connection, 1 / 3):
                    return
                try:
                    out.write(b" ")
                except OSError:
                    return

        def raw(data):
            return lambda out, _connection: out.write(data)

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            down = "http://127.0.0.1:%d/data" % s.getsockname()[1]  # bound, never listening
            rows = [
                ("down", None),
                # the client posts only to http and https: another scheme's
                # post fails like any other
                ("ftp", "ftp://127.0.0.1:1/x"),
                ("file", "file:///etc/passwd"),
                ("silent", silent),
                ("trickle", trickle),
                ("garbage", raw(b"\x00\xff\xfe\x01 binary\r\n\r\n\x00")),
                ("header-less", raw(b"<ok/>")),
                ("over-size", raw(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                                  b"Content-Length: 20971521\r\n\r\n<ok/>")),
            ]
            for name, reply in rows:
                with self.subTest(reply=name):
                    before = len(self.tessera.dialogs())
                    url = down
                    if isinstance(reply, str):
                        url = reply
                    elif reply is not None:
                        server = DataUrlServer([reply])
                        self.addCleanup(server.close)
                        url = server.url()
                    status, _, body = self.tessera.post(PATH, {"XMLRequest": NULL_REQUEST, "DataURL": url},
                                                        timeout=120)
                    self.assertEqual(status, 200)
                    self.assertEqual(error_code(body.decode("utf-8")), 2007)
                    shown = self.tessera.dialogs()[before:]
                    self.assertEqual([d["title"] for d in shown], ["Kommunikationsfehler"])
                    if reply is not None and not isinstance(reply, str):
                        self.assertEqual(len(server.posts), 1)
        self.assertEqual(self.tessera.dialog_errors(), [])
        # the program goes on serving
        status, _, body = self.tessera.post(PATH, {"XMLRequest": NULL_REQUEST}, timeout=60)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)


if __name__ == "__main__":
    unittest.main()
