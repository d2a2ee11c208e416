"""Hostile request bodies against the real tessera: a local program opens
hundreds of connections that announce bodies and then send them slowly, or
not at all.

- 400 connections announce 60 MB bodies that never come: the program's
  resident memory stays below 300 MiB, and a NullOperation posted beside
  them is answered within the scaled 5 s.
- 450 and 1,000 connections drip their bodies one byte every 5 s: a
  NullOperation is answered within the scaled 5 s, and two legitimate posts
  sent beside them are answered: 20 MB at 1 MB a second, and 1 MB with a
  pause of 12 s in the middle.
- A few connections announce 60 MB, send a large part of it at once and
  then nothing: 5 that send 17 MB each, after which a NullOperation is
  answered within the scaled 5 s; 2 that send 34 MB each, after which a
  legitimate 20 MB post is answered, and beside which a 60 MB post at 3 MB
  a second is answered.
- 8 and 16 connections send 8.5 MB and then keep just above the least rate:
  a legitimate 20 MB post at 1 MB a second beside them is answered, and no
  body had to give way to another.
- Rounds of connections that send 17 MB and stall: once they are gone, the
  program's resident memory comes back to within 100 MiB of what it was.
- 1,000 connections that send nothing: a NullOperation beside them is
  answered within the scaled 5 s.
- A client from 127.0.0.2 on the same port as a legitimate one from
  127.0.0.1 announces 999,999,999 bytes and is refused: the refusal ends
  its own connection's reading, and the legitimate post is answered.

All traffic goes to the program's HTTP port on loopback, in the test's own
network namespace (LOCK). Every loop is bounded in count and time, and the
drip stops when a case ends."""

import os
import resource
import selectors
import socket
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from deadlines import Deadline, scaled, wait_until  # noqa: E402
from process_status import memory, peak_memory, peer_ports, socket_inodes, tcp_connections, unread_bytes  # noqa: E402
from tessera_harness import HTTP_PORT, Tessera  # noqa: E402

NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
                  "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
MIB = 1024 * 1024
ANNOUNCERS = 400
ANNOUNCED = 60000000
MEMORY_LIMIT = 300 * MIB
DRIPPER_COUNTS = (450, 1000)
DRIP_INTERVAL = 5.0
# The most drip rounds a connection gets.
MAX_DRIP_ROUNDS = 30
LARGE_BODY = 20 * MIB
LARGE_RATE = MIB  # bytes a second
PAUSED_BODY = MIB
PAUSE = 12.0
# Connections that send part of an announced body at once, then stall, and
# the request that must be answered after them.
STALLED = (
    (5, 17000000, "null operation"),
    (2, 34000000, "large post"),
    (2, 34000000, "paced 60 MB post"),
)
PACED_BODY = 60000000
PACED_RATE = 3000000  # bytes a second
# Connections that send a large part of their body at once and then keep
# just above the least rate, and how much they send at once.
TRICKLER_COUNTS = (8, 16)
TRICKLE_START = 8500000
TRICKLE_RATE = 80 * 1024  # bytes a second
TRICKLE_STEP = 0.25  # seconds between sends
# Rounds of stalled bodies whose memory must be given back afterwards.
RETURN_ROUNDS = 3
RETURN_BODIES = 5
RETURN_SENT = 17000000
MEMORY_GIVEN_BACK = 100 * MIB
# Connections that send nothing at all.
SILENT = 1000


def post_head(length):
    return ("POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % length).encode()


def null_operation_form(size):
    """A form of exactly size bytes: the NullOperation and a padding field."""
    form = b"XMLRequest=" + urllib.parse.quote(NULL_OPERATION).encode() + b"&Padding="
    return form + b"x" * (size - len(form))


def raise_file_limit(needed):
    """Connections of the test (and of the program, which inherits it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft != resource.RLIM_INFINITY and soft < needed:
        raise unittest.SkipTest("needs %d open files, the limit is %d" % (needed, soft))


def closed_by_peer(sock):
    """True once the server has closed the connection (after any answer)."""
    try:
        while True:
            data = sock.recv(65536, socket.MSG_DONTWAIT)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


class Connections:
    """count connections to the HTTP port, each sending head once it is
    connected. Connecting goes on beside the test (a server that has taken
    all it can leaves the rest waiting in the system's queue); open() waits
    until each is connected or refused."""

    def __init__(self, count, head):
        self.head = head
        self.connected = []
        self.failed = 0
        self.pending = {}
        self.selector = selectors.DefaultSelector()
        for _ in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", HTTP_PORT))
            self.pending[sock.fileno()] = sock
            self.selector.register(sock, selectors.EVENT_WRITE)

    def settle(self, seconds):
        """Takes in the connections that became ready within seconds."""
        for key, _ in self.selector.select(timeout=seconds):
            sock = self.pending.pop(key.fd)
            self.selector.unregister(sock)
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                sock.close()
                self.failed += 1
                continue
            try:
                sock.sendall(self.head)
            except OSError:
                sock.close()
                self.failed += 1
                continue
            self.connected.append(sock)
        return not self.pending

    def open(self, seconds):
        deadline = Deadline(seconds)
        while not self.settle(min(0.2, deadline.left())) and not deadline.passed():
            pass
        return not self.pending

    def close(self):
        for sock in list(self.pending.values()) + self.connected:
            sock.close()
        self.selector.close()


class Dripper:
    """Sends one byte every DRIP_INTERVAL on each connection it is given,
    until stopped or MAX_DRIP_ROUNDS have passed."""

    def __init__(self, connections):
        self.connections = connections
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        for _ in range(MAX_DRIP_ROUNDS):
            self.connections.settle(0)
            for sock in list(self.connections.connected):
                try:
                    sock.send(b"a", socket.MSG_DONTWAIT)
                except OSError:
                    pass
            if self.stop.wait(DRIP_INTERVAL):
                return

    def close(self):
        self.stop.set()
        self.thread.join()


class PacedPost:
    """A legitimate post sent in pieces: (bytes, seconds to wait after them)."""

    def __init__(self, body, pieces):
        self.body = body
        self.pieces = pieces
        self.answer = None
        self.error = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(60)) as sock:
                # The head goes out with the first piece, as a browser sends
                # a form.
                head = post_head(len(self.body))
                at = 0
                for size, pause in self.pieces:
                    sock.sendall(head + self.body[at:at + size])
                    head = b""
                    at += size
                    if pause and self.stop.wait(pause):
                        return
                answer = b""
                while b"NullOperationResponse" not in answer or not answer.rstrip().endswith(b">"):
                    data = sock.recv(65536)
                    if not data:
                        break
                    answer += data
                self.answer = answer
        except OSError as error:
            self.error = error

    def wait(self):
        self.thread.join(scaled(120))
        self.stop.set()
        return self.answer, self.error


def stall(count, sent):
    """count connections that announce ANNOUNCED bytes and send sent of them
    at once; a connection the program refuses meanwhile is kept all the
    same (it is closed)."""
    connections = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=scaled(30))
        connections.append(sock)
        try:
            sock.sendall(post_head(ANNOUNCED) + b"XMLRequest=" + b"x" * (sent - 11))
        except OSError:
            pass
        # Blocking without a time limit, so that closed_by_peer's reads
        # return at once.
        sock.settimeout(None)
    return connections


def read_or_closed(sock):
    """The program has read every byte sent on sock, or closed it."""
    return closed_by_peer(sock) or unread_bytes(HTTP_PORT, sock.getsockname()[1]) == 0


def large_post():
    body = null_operation_form(LARGE_BODY)
    return PacedPost(body, [(LARGE_RATE, 1.0)] * (LARGE_BODY // LARGE_RATE))


def paced_60_mb_post():
    body = null_operation_form(PACED_BODY)
    return PacedPost(body, [(PACED_RATE, 1.0)] * (PACED_BODY // PACED_RATE))


class Trickler:
    """Sends TRICKLE_RATE on each connection it is given, in steps of
    TRICKLE_STEP, until stopped or the announced bodies are sent."""

    def __init__(self, connections):
        self.connections = connections
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        step = b"x" * int(TRICKLE_RATE * TRICKLE_STEP)
        for _ in range(int((ANNOUNCED - TRICKLE_START) / len(step))):
            for sock in self.connections:
                try:
                    sock.send(step, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            if self.stop.wait(TRICKLE_STEP):
                return

    def close(self):
        self.stop.set()
        self.thread.join()


def paused_post():
    body = null_operation_form(PAUSED_BODY)
    return PacedPost(body, [(PAUSED_BODY // 2, PAUSE), (PAUSED_BODY - PAUSED_BODY // 2, 0)])


class HostileBodies(unittest.TestCase):
    def assert_null_operation_answered(self, tessera):
        status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION},
                                       timeout=5)
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)

    def assert_legitimate_answer(self, name, post):
        answer, error = post.wait()
        self.assertIsNone(error, name)
        self.assertTrue(answer and answer.startswith(b"HTTP/1.1 200"), "%s: %r" % (name, (answer or b"")[:200]))
        self.assertIn(b"NullOperationResponse", answer, name)

    def test_announced_bodies_take_no_memory_before_they_come(self):
        raise_file_limit(ANNOUNCERS + 200)
        with Tessera() as tessera:
            pid = tessera.process.pid
            announcers = []

            def taken_in():
                """Every announcer is held by the program or closed by it."""
                held = peer_ports(pid, HTTP_PORT)
                return all(sock.getsockname()[1] in held or closed_by_peer(sock)
                           for group in announcers for sock in group.connected)

            try:
                # Opened in groups, each taken in by the program before the
                # next, so that a program that reserves announced bodies
                # fails early instead of taking all the machine's memory.
                for _ in range(ANNOUNCERS // 10):
                    group = Connections(10, post_head(ANNOUNCED))
                    announcers.append(group)
                    self.assertTrue(group.open(30), "connections not taken in")
                    self.assertTrue(wait_until(lambda: taken_in() or memory(pid) >= MEMORY_LIMIT, 10, poll=0.05),
                                    "announcers not taken in")
                    self.assertLess(peak_memory(pid), MEMORY_LIMIT)
                self.assert_null_operation_answered(tessera)
                self.assertLess(peak_memory(pid), MEMORY_LIMIT)
            finally:
                for group in announcers:
                    group.close()

    def test_body_drippers_leave_the_server_answering(self):
        for count in DRIPPER_COUNTS:
            with self.subTest(drippers=count):
                raise_file_limit(count + 200)
                with Tessera() as tessera:
                    drippers = Connections(count, post_head(100000) + b"XMLRequest=")
                    dripper = Dripper(drippers)
                    large = paused = None
                    try:
                        # Every dripper is in before the others come.
                        self.assertTrue(wait_until(lambda: not drippers.pending, 30, poll=0.1),
                                        "%d drippers not connected" % len(drippers.pending))
                        large = large_post()
                        paused = paused_post()
                        self.assert_null_operation_answered(tessera)
                        # ... while drippers hold workers.
                        held = peer_ports(tessera.process.pid, HTTP_PORT)
                        self.assertTrue(any(sock.getsockname()[1] in held for sock in drippers.connected))
                        self.assert_legitimate_answer("paused post", paused)
                        self.assert_legitimate_answer("large post", large)
                        self.assert_null_operation_answered(tessera)
                    finally:
                        dripper.close()
                        for post in (large, paused):
                            if post:
                                post.stop.set()
                        drippers.close()

    def test_stalled_bodies_give_the_budget_back_to_a_page(self):
        for count, sent, then in STALLED:
            with self.subTest(connections=count, sent=sent):
                with Tessera() as tessera:
                    stalled = stall(count, sent)
                    try:
                        self.assertTrue(wait_until(lambda: all(read_or_closed(s) for s in stalled), 30, poll=0.1),
                                        "the stalled bodies were not read")
                        if then == "null operation":
                            self.assert_null_operation_answered(tessera)
                        elif then == "large post":
                            self.assert_legitimate_answer(then, PacedPost(null_operation_form(LARGE_BODY),
                                                                          [(LARGE_BODY, 0)]))
                        else:
                            self.assert_legitimate_answer(then, paced_60_mb_post())
                    finally:
                        for sock in stalled:
                            sock.close()

    def test_bodies_at_the_least_rate_leave_room_for_a_legitimate_post(self):
        for count in TRICKLER_COUNTS:
            with self.subTest(tricklers=count):
                with Tessera() as tessera:
                    tricklers = stall(count, TRICKLE_START)
                    trickler = Trickler(tricklers)
                    large = None
                    try:
                        self.assertTrue(wait_until(lambda: all(read_or_closed(s) for s in tricklers), 30, poll=0.1),
                                        "the trickled bodies were not read")
                        large = large_post()
                        self.assert_legitimate_answer("large post", large)
                        # The room sufficed for all: no body was dropped for
                        # another. (Whether a trickler kept the least rate is
                        # the sending machine's load, so the program may
                        # rightly have dropped one as too slow.)
                        given_way = [line for line in tessera.log_lines() if "dropped for another" in line]
                        self.assertEqual(given_way, [])
                    finally:
                        if large:
                            large.stop.set()
                        trickler.close()
                        for sock in tricklers:
                            sock.close()

    def test_memory_of_ended_bodies_is_given_back(self):
        with Tessera() as tessera:
            pid = tessera.process.pid
            self.assert_null_operation_answered(tessera)
            idle = memory(pid)
            for _ in range(RETURN_ROUNDS):
                stalled = stall(RETURN_BODIES, RETURN_SENT)
                try:
                    self.assertTrue(wait_until(lambda: all(read_or_closed(s) for s in stalled), 30, poll=0.1),
                                    "the stalled bodies were not read")
                finally:
                    for sock in stalled:
                        sock.close()
            # The bodies end as their connections close; what they took
            # goes back to the system.
            self.assertTrue(wait_until(lambda: memory(pid) < idle + MEMORY_GIVEN_BACK, 30, poll=0.2),
                            "resident %d MiB, idle %d MiB" % (memory(pid) // MIB, idle // MIB))
            self.assert_null_operation_answered(tessera)

    def test_silent_connections_leave_the_workers_free(self):
        raise_file_limit(SILENT + 200)
        with Tessera() as tessera:
            silent = Connections(SILENT, b"")
            try:
                self.assertTrue(silent.open(30), "%d connections not made" % len(silent.pending))
                self.assert_null_operation_answered(tessera)
            finally:
                silent.close()

    def test_a_refusal_ends_only_its_own_connection_among_same_ports(self):
        with Tessera() as tessera:
            pid = tessera.process.pid
            form = null_operation_form(200000)
            # Taken in before the legitimate connection and after it: a
            # lookup by the port alone finds one of the two, whichever
            # descriptor it meets last.
            for other_first in (True, False):
                with self.subTest(other_first=other_first), socket.socket() as legitimate, \
                        socket.socket() as other:
                    legitimate.settimeout(scaled(30))
                    other.settimeout(scaled(30))
                    legitimate.bind(("127.0.0.1", 0))
                    port = legitimate.getsockname()[1]
                    other.bind(("127.0.0.2", port))

                    def held():
                        """The program's connections from the port."""
                        inodes = socket_inodes(pid)
                        return sum(1 for local, peer, _, inode in tcp_connections()
                                   if local == HTTP_PORT and peer == port and inode in inodes)

                    def start_other():
                        other.connect(("127.0.0.1", HTTP_PORT))
                        other.sendall(b"POST /http-security-layer-request HTTP/1.1\r\n")

                    def start_legitimate():
                        legitimate.connect(("127.0.0.1", HTTP_PORT))
                        legitimate.sendall(post_head(len(form)) + form[:1000])

                    for count, start in enumerate((start_other, start_legitimate) if other_first
                                                  else (start_legitimate, start_other), 1):
                        start()
                        self.assertTrue(wait_until(lambda: held() == count, 10, poll=0.05))
                    other.sendall(b"Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  b"Content-Length: 999999999\r\n\r\nXMLRequest=")
                    refusal = b""
                    while True:
                        try:
                            data = other.recv(65536)
                        except ConnectionResetError:
                            break
                        if not data:
                            break
                        refusal += data
                    self.assertTrue(refusal.startswith(b"HTTP/1.1 413"), refusal[:200])
                    answer = b""
                    try:
                        legitimate.sendall(form[1000:])
                        while not answer.rstrip().endswith(b">"):
                            data = legitimate.recv(65536)
                            if not data:
                                break
                            answer += data
                    except OSError as error:
                        self.fail("the legitimate post broke off: %r after %r" % (error, answer[:300]))
                    self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:300])
                    self.assertIn(b"NullOperationResponse", answer)

if __name__ == "__main__":
    unittest.main()
