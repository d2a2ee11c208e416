"""Room for request bodies against the real tessera: hostile bodies that hold
room at the least rate, a runtime folder too small for them or full, and a
body whose file cannot be read back.

- 400 connections send 1.1 MB (just past what a body keeps in memory) and
  then 80 KiB a second, opened again whenever the program ends them: a
  legitimate 20 MB post at 1 MB a second beside them is answered, and no
  NullOperation posted meanwhile is refused.
- The runtime folder, where large bodies wait, is a file system of 400 MB
  of its own (a tmpfs mounted in the test's namespace): filled by the same
  bodies, legitimate posts of 20 MB at 1 MB a second and 60 MB at 3 MB a
  second are answered; filled to the last byte by another program, posts of
  2, 20 and 60 MB are answered (they wait in memory).
- In the same folder, 10 clients, each of a loopback address of its own
  (127.0.0.2 and on), that send 36 to 50 MB at once and then 80 KiB a
  second, and connect again at once whenever the program ends their body:
  legitimate posts of 20 MB and 60 MB at 2 MB a second from 127.0.0.1 are
  answered (a burst on a new connection buys no rate).
- A body whose file cannot be read back (a library preloaded by this test
  makes reads of the program's nameless files fail) is answered 503, logged
  and never processed; the program goes on answering.

All traffic goes to the program's HTTP port on loopback, in the test's own
namespaces (LOCK). The hostile connections stop when a case ends."""

import ctypes
import errno
import os
import random
import selectors
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deadlines import scaled, wait_until  # noqa: E402
from tessera_harness import HTTP_PORT, Tessera, private_network  # noqa: E402
from test_hostile_bodies_e2e import (NULL_OPERATION, PacedPost, null_operation_form, post_head,  # noqa: E402
                                     raise_file_limit)

MB = 1000 * 1000
MIB = 1024 * 1024
# The hostile bodies: announced, sent at once, then a rate kept in steps.
HOSTILE_COUNT = 400
HOSTILE_ANNOUNCED = 60 * MB
HOSTILE_FIRST = 1100000
HOSTILE_RATE = 80 * 1024  # just above the program's least rate
HOSTILE_STEP = 0.25  # seconds between sends
# The runtime folder's own file system.
FOLDER_SIZE = 400 * MB
# How long the hostile bodies go on before the legitimate posts come: a
# window of the program's, so that they are judged by the rate they keep,
# not by what they sent at once.
HOSTILE_LEAD = 20.0
# Clients that send a burst and then the rate above, connecting again
# whenever the program ends their body, each from an address of its own,
# and the legitimate posts' rate (also bench/bodies.sh).
BURSTERS = 10
BURSTER_ADDRESSES = ["127.0.0.%d" % (2 + i) for i in range(BURSTERS)]
BURST_LEAST = 36 * MB
BURST_MOST = 50 * MB
BURST_POST_RATE = 2 * MB
# NullOperations posted while a legitimate post goes on.
PROBES = 5
PRELOAD = os.path.join("tests", "libtessera_body_readback_fault_preload.so")


def status_of(answer):
    """The status code of an HTTP answer's first line, None without one."""
    parts = (answer or b"").split(b"\r\n", 1)[0].split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[0].startswith(b"HTTP/") and parts[1].isdigit() else None


class Flood:
    """count connections that each announce `announced` bytes, send `first`
    of them at once (or, for a pair of numbers, as many bytes between them
    as chance picks for each connection) and then `rate` bytes a second,
    each opened again at once when the program ends it (answers it, drops
    it, closes it). With `sources` (count addresses), each client connects
    from an address of its own, again from it when it connects again;
    otherwise from 127.0.0.1. One thread drives them all; `ended` counts the
    connections the program ended, `answers` their status codes."""

    CHUNK = b"x" * 65536

    def __init__(self, count, first, rate, announced=HOSTILE_ANNOUNCED, sources=None):
        self.count, self.first, self.rate, self.announced = count, first, rate, announced
        self.sources = sources
        self.head = post_head(announced) + b"XMLRequest="
        self.opened = 0
        self.ended = 0
        self.answers = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def counts(self):
        with self.lock:
            return self.opened, self.ended, dict(self.answers)

    def run(self):
        selector = selectors.DefaultSelector()
        slots = {}  # socket -> [head bytes sent, body bytes due, body bytes sent, answer, client]
        step = int(self.rate * HOSTILE_STEP)
        next_step = time.monotonic()
        try:
            while not self.stop.is_set():
                while len(slots) < self.count:
                    client = min(set(range(self.count)) - {slot[4] for slot in slots.values()})
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    if self.sources:
                        sock.bind((self.sources[client], 0))
                    sock.setblocking(False)
                    sock.connect_ex(("127.0.0.1", HTTP_PORT))
                    first = random.randint(*self.first) if isinstance(self.first, tuple) else self.first
                    slots[sock] = [0, first - len(b"XMLRequest="), 0, b"", client]
                    selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
                    with self.lock:
                        self.opened += 1
                if time.monotonic() >= next_step:
                    next_step += HOSTILE_STEP
                    for sock, slot in slots.items():
                        slot[1] = min(slot[1] + step, self.announced - len(b"XMLRequest="))
                        selector.modify(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
                ended = []
                for key, mask in selector.select(timeout=max(0.0, min(0.05, next_step - time.monotonic()))):
                    sock = key.fileobj
                    slot = slots[sock]
                    if mask & selectors.EVENT_READ:
                        try:
                            data = sock.recv(65536)
                        except BlockingIOError:
                            data = None
                        except OSError:
                            data = b""
                        if data:
                            slot[3] += data[:64]
                        elif data is not None:
                            ended.append(sock)
                            continue
                    if mask & selectors.EVENT_WRITE:
                        try:
                            if slot[0] < len(self.head):
                                slot[0] += sock.send(self.head[slot[0]:])
                            elif slot[2] < slot[1]:
                                slot[2] += sock.send(self.CHUNK[:min(len(self.CHUNK), slot[1] - slot[2])])
                            else:
                                selector.modify(sock, selectors.EVENT_READ)
                        except BlockingIOError:
                            pass
                        except OSError:
                            ended.append(sock)
                for sock in ended:
                    answer = slots.pop(sock)[3]
                    selector.unregister(sock)
                    sock.close()
                    with self.lock:
                        self.ended += 1
                        code = status_of(answer)
                        self.answers[code] = self.answers.get(code, 0) + 1
        finally:
            for sock in slots:
                sock.close()
            selector.close()

    def close(self):
        self.stop.set()
        self.thread.join(scaled(30))


class Probes:
    """PROBES NullOperations posted one after another beside a legitimate
    post, each sent whole with its head, as a browser sends a small form;
    every status code the program answered them with."""

    def __init__(self):
        self.statuses = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        form = urllib.parse.urlencode({"XMLRequest": NULL_OPERATION}).encode()
        for _ in range(PROBES):
            answer, error = PacedPost(form, [(len(form), 0)]).wait()
            if error is not None:
                self.statuses.append(str(error))
            else:
                self.statuses.append(status_of(answer) if b"NullOperationResponse" in answer
                                     else (status_of(answer), answer[:80]))

    def wait(self):
        self.thread.join(scaled(300))
        return self.statuses


def libc_call(name, *args):
    libc = ctypes.CDLL(None, use_errno=True)
    if getattr(libc, name)(*args) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (name, os.strerror(error)))


class OwnFolderSystem:
    """A tmpfs of `size` bytes mounted on the tessera home's runtime folder
    (XDG_RUNTIME_DIR, under which the program makes its private temporary
    folder) in the test's own mount namespace; unmounted again by close."""

    def __init__(self, tessera, size):
        self.path = tessera.env["XDG_RUNTIME_DIR"]
        libc_call("mount", b"tmpfs", self.path.encode(), b"tmpfs", 0,
                  ("size=%d,mode=0700" % size).encode())

    def free(self):
        stat = os.statvfs(self.path)
        return stat.f_bavail * stat.f_frsize

    def fill(self):
        """Another program's file takes every byte left."""
        filler = os.open(os.path.join(self.path, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            block = MIB
            while block:
                try:
                    os.write(filler, b"\0" * block)
                except OSError as error:
                    if error.errno != errno.ENOSPC:
                        raise
                    block //= 2
        finally:
            os.close(filler)

    def close(self):
        subprocess.run(["umount", "-l", self.path], check=False)


def own_file_systems():
    """Whether the test may mount a file system of its own here: it runs as
    root of namespaces of its own (tests/support/netns-run)."""
    return private_network() and os.geteuid() == 0


class BodyRoom(unittest.TestCase):
    def assert_answered(self, name, post, tessera):
        answer, error = post.wait()
        if error is not None or status_of(answer) != 200 or b"NullOperationResponse" not in answer:
            # What the program said of this body: which rule refused it.
            said = [line for line in tessera.log_lines() if " %d bytes announced" % len(post.body) in line]
            self.fail("%s: %r, %r\n%s" % (name, error, (answer or b"")[:300], "\n".join(said[-20:])))

    def assert_bodies_hold_room(self, tessera, flood):
        """The hostile bodies have taken all the room there was (the program
        refused one for room), and have gone on for HOSTILE_LEAD."""
        self.assertTrue(wait_until(lambda: any("take all the room allowed" in line for line in tessera.log_lines()),
                                   60, poll=0.5),
                        "the hostile bodies did not take all the room: %r" % (flood.counts(),))
        flood.stop.wait(HOSTILE_LEAD)

    def start(self, own_folder=False):
        raise_file_limit(HOSTILE_COUNT + 300)
        tessera = Tessera()
        self.addCleanup(tessera.cleanup)
        folder = None
        if own_folder:
            if not own_file_systems():
                self.skipTest("a tmpfs of its own needs the test's own namespaces (tests/support/netns-run)")
            folder = OwnFolderSystem(tessera, FOLDER_SIZE)
            self.addCleanup(folder.close)
        tessera.start()
        self.addCleanup(tessera.stop)
        return tessera, folder

    def flood(self):
        flood = Flood(HOSTILE_COUNT, HOSTILE_FIRST, HOSTILE_RATE)
        self.addCleanup(flood.close)
        return flood

    def test_a_post_beside_bodies_just_past_memory_at_the_least_rate(self):
        tessera, _ = self.start()
        flood = self.flood()
        self.assert_bodies_hold_room(tessera, flood)
        probes = Probes()
        large = PacedPost(null_operation_form(20 * MB), [(MB, 1.0)] * 20)
        self.assert_answered("20 MB post", large, tessera)
        statuses = probes.wait()
        if statuses != [200] * PROBES:
            # What the program said of bodies other than the hostile ones.
            lines = [line for line in tessera.log_lines()
                     if "bytes announced" in line and " %d bytes announced" % HOSTILE_ANNOUNCED not in line]
            self.fail("NullOperations beside the hostile bodies: %r\n%s" % (statuses, "\n".join(lines[-40:])))

    def test_posts_when_bodies_at_the_least_rate_fill_the_runtime_folder(self):
        tessera, folder = self.start(own_folder=True)
        flood = self.flood()
        # Their files hold more than half of the folder, and the rest is
        # their room to come.
        self.assertTrue(wait_until(lambda: folder.free() < FOLDER_SIZE // 2, 60, poll=0.2),
                        "the hostile bodies did not fill the folder: %d bytes free" % folder.free())
        self.assert_bodies_hold_room(tessera, flood)
        for name, size, rate in (("20 MB post", 20 * MB, MB), ("60 MB post", 60 * MB, 3 * MB)):
            with self.subTest(name):
                self.assert_answered(name, PacedPost(null_operation_form(size), [(rate, 1.0)] * (size // rate)),
                                     tessera)

    def test_posts_beside_clients_that_reconnect_and_burst(self):
        tessera, folder = self.start(own_folder=True)
        flood = Flood(BURSTERS, (BURST_LEAST, BURST_MOST), HOSTILE_RATE, sources=BURSTER_ADDRESSES)
        self.addCleanup(flood.close)
        # They fill the folder, and go on for a window of the program's.
        self.assertTrue(wait_until(lambda: folder.free() < FOLDER_SIZE // 4, 60, poll=0.2),
                        "the bursts did not fill the folder: %d bytes free" % folder.free())
        flood.stop.wait(HOSTILE_LEAD)
        for name, size in (("20 MB post", 20 * MB), ("60 MB post", 60 * MB)):
            with self.subTest(name):
                self.assert_answered(name, PacedPost(null_operation_form(size),
                                                     [(BURST_POST_RATE, 1.0)] * (size // BURST_POST_RATE)),
                                     tessera)
        opened, ended, answers = flood.counts()
        # They did connect again: the row is about clients that do.
        self.assertGreater(opened, BURSTERS, (opened, ended, answers))

    def test_posts_wait_in_memory_when_another_program_fills_the_runtime_folder(self):
        tessera, folder = self.start(own_folder=True)
        folder.fill()
        self.assertEqual(folder.free(), 0)
        for size in (2 * MB, 20 * MB, 60 * MB):
            with self.subTest(size=size):
                self.assert_answered("%d MB post" % (size // MB), PacedPost(null_operation_form(size), [(size, 0)]),
                                     tessera)

    def test_a_body_whose_file_cannot_be_read_back_is_refused(self):
        tessera = Tessera()
        self.addCleanup(tessera.cleanup)
        module = os.path.join(tessera.build_dir, PRELOAD)
        self.assertTrue(os.path.exists(module), module)
        tessera.env["LD_PRELOAD"] = ":".join(filter(None, [tessera.env.get("LD_PRELOAD"), module]))
        tessera.start()
        self.addCleanup(tessera.stop)
        answer, error = PacedPost(null_operation_form(2 * MB), [(2 * MB, 0)]).wait()
        self.assertIsNone(error)
        self.assertEqual(status_of(answer), 503, (answer or b"")[:300])
        # A body kept in memory is processed as ever.
        status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION})
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)
        lines = tessera.log_lines()
        refused = [i for i, line in enumerate(lines) if "could not be read back" in line]
        self.assertEqual(len(refused), 1, "\n".join(lines[-40:]))
        processed = [i for i, line in enumerate(lines) if line.endswith(": securitylayer request")]
        self.assertEqual(len(processed), 1, "only the NullOperation is processed:\n" + "\n".join(lines[-40:]))
        self.assertGreater(processed[0], refused[0])


if __name__ == "__main__":
    unittest.main()
