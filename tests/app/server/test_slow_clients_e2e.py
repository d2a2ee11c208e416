"""Slow clients against the real tessera: connections that stall or drip
must not keep the local servers from answering a page's request, and a
client's pause must not cut an answer or a body.

- 150 connections drip their request head and 150 their body, one byte a
  second: a NullOperation is answered; a connection that sends nothing, and
  one whose head never ends, are closed after the head timeout.
- 2,000 connections to 3495 send one byte and stall, and 2,000 to 3496
  stall in their TLS handshake (after one byte, 11 bytes, or all of the
  ClientHello); each is opened again when the server closes it. The
  program takes all of them in at once (they wait without a worker), and
  every NullOperation posted beside them on the same port is answered
  within the scaled 5 s (the times are printed).
- A 13 MB answer (a DataURL's reply passed on to the browser) whose client
  pauses 5 s after the first megabyte arrives whole, over HTTP and HTTPS.
- A chunked body that pauses 4 s between its chunks is read on.
- A connection carries one request: 450 connections that pipeline 2,000
  favicon requests in one write and never read, and 800 that ask for the
  favicon every 0.3 s as kept-alive clients would, each opened again when
  the server closes it, hold no worker between requests: every
  NullOperation posted beside them is answered within the scaled 2 s.

All traffic goes to the program's ports on loopback, in the test's own
network namespace (LOCK). The drip and the stalls are bounded in rounds and
time and stop when the test ends."""

import os
import socket
import ssl
import statistics
import sys
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
from deadlines import Deadline, scaled, wait_until  # noqa: E402
from favicon_clients import FaviconClients  # noqa: E402
from process_status import peer_ports  # noqa: E402
from stalled_connections import Stallers, client_hello  # noqa: E402
from tessera_harness import HTTP_PORT, HTTPS_PORT, Tessera  # noqa: E402
from test_dataurl import DataUrlServer  # noqa: E402
from test_hostile_bodies_e2e import raise_file_limit  # noqa: E402

HEAD_DRIPPERS = 150
BODY_DRIPPERS = 150
# The most drip rounds (one a second) a connection gets.
MAX_DRIP_ROUNDS = 120
NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
                  "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
STALLERS = 2000
# NullOperations posted beside the stalled connections, at least, and for at
# least as long as the server takes to close and see reopened all of them.
PROBES = 50
LARGE_ANSWER = 13 * 1000 * 1000
HEAD_START = b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
BODY_START = (b"POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nXMLRequest=")


def closed_by_peer(sock):
    """True once the server has closed the connection (EOF or reset)."""
    try:
        sock.setblocking(False)
        data = sock.recv(4096)
        return data == b"" or closed_after_answer(sock, data)
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        sock.setblocking(True)


def closed_after_answer(sock, data):
    """A server may answer an unfinished request (408) before it closes."""
    while True:
        try:
            more = sock.recv(4096)
        except BlockingIOError:
            return False
        except OSError:
            return True
        if not more:
            return True
        data += more


class Dripper:
    """Sends one byte a second on each of its connections until stopped or
    MAX_DRIP_ROUNDS have passed; a connection the server closed is left."""

    def __init__(self, sockets):
        self.sockets = list(sockets)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for _ in range(MAX_DRIP_ROUNDS):
            if self.stop.wait(1.0):
                return
            for sock in self.sockets:
                try:
                    sock.send(b"a", socket.MSG_DONTWAIT)
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def read_answer(sock, pause_after=None):
    """One answer (head and Content-Length bytes) from sock; after
    pause_after bytes the client stops reading for 5 s."""
    data = b""
    paused = pause_after is None
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in data[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= end + 4 + length:
                return data[:end], data[end + 4:end + 4 + length]
        if not paused and len(data) >= pause_after:
            # The client's own pause, longer than the head timeout.
            time.sleep(5)
            paused = True
        more = sock.recv(65536)
        if not more:
            return data, b""
        data += more


class SlowClients(unittest.TestCase):
    def test_slow_connections_leave_the_server_answering(self):
        with Tessera() as tessera:
            pid = tessera.process.pid
            heads, bodies = [], []
            dripper = None
            try:
                for _ in range(HEAD_DRIPPERS):
                    sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(10))
                    sock.sendall(HEAD_START)
                    heads.append(sock)
                for _ in range(BODY_DRIPPERS):
                    sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(10))
                    sock.sendall(BODY_START)
                    bodies.append(sock)
                dripper = Dripper(heads + bodies)
                # The program has taken every connection in: each was held
                # at some look, or closed by the program (on a slow machine
                # the first heads and bodies may have passed their time
                # before the last is taken). Each is recognised by its own
                # port, so a connection of the harness's that the server is
                # still closing counts for none.
                ports = [s.getsockname()[1] for s in heads + bodies]
                seen = set()
                def accepted():
                    held = peer_ports(pid, HTTP_PORT)
                    seen.update(port for port in ports if port in held)
                    return all(port in seen or closed_by_peer(s) for port, s in zip(ports, heads + bodies))
                self.assertTrue(wait_until(accepted, 30), "taken in: %d of %d" % (
                    len(seen), HEAD_DRIPPERS + BODY_DRIPPERS))

                status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION},
                                               timeout=5)
                self.assertEqual(status, 200)
                self.assertIn(b"NullOperationResponse", body)

                # A connection that sends nothing is closed after the head
                # timeout (once the wait for its first bytes is over); so is
                # one whose request head never ends.
                idle = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(10))
                try:
                    self.assertTrue(wait_until(lambda: closed_by_peer(idle), 30, poll=0.2))
                finally:
                    idle.close()
                self.assertTrue(wait_until(lambda: all(closed_by_peer(s) for s in heads), 30, poll=0.5))
            finally:
                if dripper:
                    dripper.close()
                for sock in heads + bodies:
                    sock.close()


class StalledConnections(unittest.TestCase):
    """NullOperations beside 2,000 connections that stall before their head
    is complete, and are opened again when closed."""

    def setUp(self):
        raise_file_limit(2 * STALLERS + 1024)

    def probe(self, tessera, stallers, https):
        port = HTTPS_PORT if https else HTTP_PORT
        # All of them at once, give or take those being opened again: a
        # server whose workers waited for their heads would hold no more
        # than it has workers, the rest waiting in the system's queue.
        held = lambda: len(peer_ports(tessera.process.pid, port))  # noqa: E731
        self.assertTrue(wait_until(lambda: held() >= STALLERS * 0.95, 120, poll=0.5),
                        "the program holds %d of %d (%d stalled)" % (held(), STALLERS, stallers.stalled()))
        reopened = stallers.reopened
        times, failures = [], []
        deadline = Deadline(300)
        # Beside at least one full round of closed and reopened connections.
        while len(times) + len(failures) < PROBES or stallers.reopened < reopened + STALLERS:
            self.assertFalse(deadline.passed(), "%d reopened" % (stallers.reopened - reopened))
            start = time.monotonic()
            try:
                status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION},
                                               https=https, timeout=5)
            except OSError as error:
                failures.append(repr(error))
                continue
            if status != 200 or b"NullOperationResponse" not in body:
                failures.append(status)
                continue
            times.append(time.monotonic() - start)
        print("NullOperation beside %d stalled connections on %d (%d reopened): median %.3f s, "
              "95th percentile %.3f s, worst %.3f s, %d answered, %d failed"
              % (STALLERS, port, stallers.reopened - reopened,
                 statistics.median(times) if times else -1, percentile(times, 0.95) if times else -1,
                 max(times) if times else -1, len(times), len(failures)), flush=True)
        self.assertEqual(failures, [])

    def test_one_byte_connections_on_the_http_port(self):
        with Tessera() as tessera:
            with Stallers(HTTP_PORT, [b"P"], STALLERS) as stallers:
                self.probe(tessera, stallers, https=False)

    def test_stalled_handshakes_on_the_https_port(self):
        hello = client_hello()
        with Tessera() as tessera:
            with Stallers(HTTPS_PORT, [hello[:1], hello[:11], hello], STALLERS) as stallers:
                self.probe(tessera, stallers, https=True)


class OneRequestAConnection(unittest.TestCase):
    """NullOperations beside connections that would keep a worker after
    their first request."""

    PROBES = 20

    def setUp(self):
        raise_file_limit(2 * 800 + 1024)

    def probe(self, tessera, clients, count):
        # Every connection has been answered (or closed) once and opened
        # again: the server closes a connection after its answer.
        self.assertTrue(wait_until(lambda: clients.closed >= count, 60, poll=0.2),
                        "closed by the server: %d of %d" % (clients.closed, count))
        times = []
        for _ in range(self.PROBES):
            start = time.monotonic()
            status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION},
                                           timeout=60)
            times.append(time.monotonic() - start)
            self.assertEqual(status, 200)
            self.assertIn(b"NullOperationResponse", body)
        print("NullOperation beside %d connections (%d closed by the server, %d favicon answers read): "
              "median %.3f s, worst %.3f s" % (count, clients.closed, clients.answers, statistics.median(times),
                                               max(times)), flush=True)
        self.assertLess(max(times), scaled(2.0), times)

    def test_pipelined_requests_whose_answers_are_never_read(self):
        with Tessera() as tessera:
            with FaviconClients(HTTP_PORT, 450, pipelined=2000) as clients:
                self.probe(tessera, clients, 450)

    def test_kept_alive_clients_asking_every_three_tenths_of_a_second(self):
        with Tessera() as tessera:
            with FaviconClients(HTTP_PORT, 800, every=0.3) as clients:
                # The clients ask again after their first answers: the probe
                # runs beside connections that keep asking.
                self.assertTrue(wait_until(lambda: clients.answers > 800, 60, poll=0.2),
                                "%d favicon answers read" % clients.answers)
                self.probe(tessera, clients, 800)


class PausingClients(unittest.TestCase):
    def test_large_answer_read_after_a_pause_arrives_whole(self):
        page = bytes((65 + (i + i // 4093) % 26) for i in range(LARGE_ANSWER))
        server = DataUrlServer([(200, [("Content-Type", "text/html")], page)])
        self.addCleanup(server.close)
        form = urllib.parse.urlencode({"XMLRequest": NULL_OPERATION, "DataURL": server.url()}).encode()
        with Tessera() as tessera:
            for https in (False, True):
                with self.subTest(https=https):
                    sock = socket.create_connection(("127.0.0.1", HTTPS_PORT if https else HTTP_PORT),
                                                    timeout=scaled(60))
                    if https:
                        context = ssl.create_default_context(cafile=tessera.ca_file())
                        sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
                    with sock:
                        sock.sendall(b"POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(form) + form)
                        head, body = read_answer(sock, pause_after=1000 * 1000)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
                    self.assertEqual(len(body), LARGE_ANSWER)
                    self.assertTrue(body == page, "the answer arrived changed")

    def test_chunked_body_that_pauses_is_read_on(self):
        form = urllib.parse.urlencode({"XMLRequest": NULL_OPERATION}).encode()
        with Tessera() as tessera:
            with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(60)) as sock:
                sock.sendall(b"POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (10, form[:10]))
                # The client's own pause, longer than the head timeout.
                time.sleep(4)
                rest = form[10:]
                sock.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(rest), rest))
                head, body = read_answer(sock)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:200])
            self.assertIn(b"NullOperationResponse", body)


if __name__ == "__main__":
    unittest.main()
