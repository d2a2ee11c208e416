"""Slow clients against the real tessera: hundreds of connections that drip
their request head or their body one byte a second must not keep the local
server from answering a page's request, and a connection that sends nothing
is closed after the request timeout.

All traffic goes to the program's HTTP port on loopback, in the test's own
network namespace (LOCK). The drip is bounded in rounds and time and stops
when the test ends."""

import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from deadlines import scaled, wait_until  # noqa: E402
from process_status import peer_ports  # noqa: E402
from tessera_harness import HTTP_PORT, Tessera  # noqa: E402

HEAD_DRIPPERS = 150
BODY_DRIPPERS = 150
# The most drip rounds (one a second) a connection gets.
MAX_DRIP_ROUNDS = 120
NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
                  "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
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

                # A connection that sends nothing is closed after the request
                # timeout; so is one whose request head never ends.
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


if __name__ == "__main__":
    unittest.main()
