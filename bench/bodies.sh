#!/usr/bin/env bash
# Hostile request bodies and silent connections against the real tessera,
# each attack on a fresh program, with the figures that matter:
#   - memory: 10 connections that send 17 MB of a 60 MB body and then 80
#     KiB/s, reopened whenever they are dropped, for the given seconds; the
#     resident memory at rest, at its peak and 30 s after the attack ended;
#   - room: 8 and 16 connections that send 8.5 MB and then 80 KiB/s beside a
#     20 MB post at 1 MB/s, and 2 connections that send 34 MB and stall
#     beside a 60 MB post at 3 MB/s: the post's status and time;
#   - silent: 2,000 connections that send nothing, reopened when closed: the
#     time of a NullOperation posted beside them, every 2 s for the given
#     seconds (the worst and the median);
#   - one byte: 2,000 connections to 3495 that send one byte and stall, and
#     stalled handshakes: 2,000 to 3496 that stall after one byte, 11 bytes
#     or all of their ClientHello, each reopened when closed: the times of
#     NullOperations posted one after the other beside them on the same port
#     for the given seconds (median, 95th percentile, worst, and those not
#     answered within 120 s).
#   - least rate: 400 connections that send 1.1 MB (just past what a body
#     keeps in memory) and then 80 KiB/s, reopened whenever the program ends
#     them, for 20 s and then beside a 20 MB post at 1 MB/s: the post's
#     status and time, and the statuses of 5 NullOperations posted beside it;
#   - folder: the runtime folder on a tmpfs of 400 MB of its own (mounted in
#     the benchmark's namespace; skipped where that is not allowed), filled
#     by those connections, beside 20 MB at 1 MB/s and 60 MB at 3 MB/s; then
#     filled to the last byte by another program, beside posts of 2, 20 and
#     60 MB sent at once: each post's status and time;
#   - read back: a 2 MB post whose file cannot be read back (a library that
#     makes such reads fail is preloaded): its status.
#   - pipelined / kept alive: 450 connections that pipeline 2,000 favicon
#     requests in one write and never read, and 800 that ask for the favicon
#     every 0.3 s on their connection, each opened again when the server
#     closes it: NullOperations posted one after the other beside them for
#     the given seconds (median, worst, and those not answered within 60 s);
#   - bursts: the 400 MB runtime folder (as for folder) filled by 10 clients,
#     each from a loopback address of its own (127.0.0.2 and on), that send
#     36 to 50 MB at once and then 80 KiB/s, connecting again whenever their
#     body is ended, beside 20 MB and 60 MB posts at 2 MB/s from 127.0.0.1:
#     each post's status and time;
#   - queue: one page's 5 and 8 costly requests at once beside another
#     page's NullOperation (bench/queue.sh, with its default work budget):
#     the NullOperation's wait and the busy page's statuses.
# Uses the fixed ports 3495/3496: run it where nothing else listens there
# (for example in tests/support/netns-run). TESSERA_BUILD_DIR picks the
# build, so an older build can be measured the same way.
# BODIES_CASES picks some of them: a comma-separated list of memory, room,
# silent, onebyte, leastrate, folder, readback, pipelined, keptalive,
# bursts and queue (all by default).
# BODIES_BASELINE names another build folder (an older build, or main's):
# every case then runs on it too, right after this build's, in the same run.
# Usage: bench/bodies.sh [attack seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSERA_BUILD_DIR=${TESSERA_BUILD_DIR:-$ROOT/build}
export TESSERA_SOURCE_DIR=$ROOT
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a bash "$0" "$@"
fi
ulimit -n 8192 2>/dev/null || true
if [ -n "${BODIES_BASELINE:-}" ]; then
  for build in "$TESSERA_BUILD_DIR" "$BODIES_BASELINE"; do
    echo "=== $build"
    TESSERA_BUILD_DIR=$build BODIES_BASELINE= bash "$0" "$@"
  done
  exit 0
fi
python3 - "${1:-60}" <<'PY'
import os, resource, socket, statistics, sys, threading, time, urllib.parse
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "support"))
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "app", "server"))
from process_status import memory, peak_memory
from stalled_connections import Stallers, client_hello
from tessera_harness import HTTP_PORT, HTTPS_PORT, Tessera

seconds = int(sys.argv[1])
MB = 1000 * 1000
MIB = 1024 * 1024
NULLOP = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
          "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")


def head(length):
    return ("POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % length).encode()


def form(size):
    text = b"XMLRequest=" + urllib.parse.quote(NULLOP).encode() + b"&Padding="
    return text + b"x" * (size - len(text))


class Attack:
    """count connections that announce 60 MB, send first bytes at once and
    then rate bytes a second; dropped ones are reopened while reopen holds."""

    def __init__(self, count, first, rate, reopen):
        self.count, self.first, self.rate, self.reopen = count, first, rate, reopen
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=30) as s:
                    s.sendall(head(60 * MB) + b"XMLRequest=" + b"x" * (self.first - 11))
                    sent = self.first
                    while not self.stop.is_set() and sent < 60 * MB:
                        if self.rate:
                            s.sendall(b"x" * (self.rate // 4))
                            sent += self.rate // 4
                        self.stop.wait(0.25)
            except OSError:
                pass
            if not self.reopen:
                self.stop.wait()

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(60)


def paced_post(size, rate):
    body = form(size)
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=120) as s:
            s.sendall(head(size))
            for at in range(0, size, rate):
                s.sendall(body[at:at + rate])
                time.sleep(max(0.0, start + (at + rate) / rate - time.monotonic()))
            answer = s.recv(64)
    except OSError as error:
        return "error %s" % error, time.monotonic() - start
    return answer.split(b"\r\n")[0].decode(errors="replace"), time.monotonic() - start


def nullop_seconds(tessera, https=False):
    start = time.monotonic()
    try:
        status, _, _ = tessera.post("/http-security-layer-request", {"XMLRequest": NULLOP}, https=https,
                                    timeout=120)
    except Exception:
        status = None
    return time.monotonic() - start, status


print("build:", os.environ["TESSERA_BUILD_DIR"])
CASES = os.environ.get("BODIES_CASES", "memory,room,silent,onebyte,leastrate,folder,readback,pipelined,keptalive,"
                       "bursts,queue").split(",")


def want(case):
    return case in CASES


if want("memory"):
    with Tessera() as t:
        pid = t.process.pid
        nullop_seconds(t)
        idle = memory(pid)
        attack = Attack(10, 17 * MB, 80 * 1024, True)
        time.sleep(seconds)
        attack.end()
        peak = peak_memory(pid)
        time.sleep(30)
        print("memory: idle %d MiB, peak %d MiB, 30 s after the attack %d MiB"
              % (idle // MIB, peak // MIB, memory(pid) // MIB))

if want("room"):
    for count, first, rate, size, post_rate in ((8, int(8.5 * MB), 80 * 1024, 20 * MB, MB),
                                                (16, int(8.5 * MB), 80 * 1024, 20 * MB, MB),
                                                (2, 34 * MB, 0, 60 * MB, 3 * MB)):
        with Tessera() as t:
            attack = Attack(count, first, rate, False)
            time.sleep(3)
            status, took = paced_post(size, post_rate)
            attack.end()
            print("room: %d bodies of %.1f MB then %d B/s; %d MB post at %d MB/s: %s after %.1f s"
                  % (count, first / MB, rate, size // MB, post_rate // MB, status, took))

if want("silent"):
    with Tessera() as t:
        stop = threading.Event()

        def silent():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=60) as s:
                        s.recv(1)
                except OSError:
                    pass

        threads = [threading.Thread(target=silent, daemon=True) for _ in range(2000)]
        for th in threads:
            th.start()
        times = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            took, status = nullop_seconds(t)
            times.append(took)
            time.sleep(2)
        stop.set()
        print("silent: 2000 connections; NullOperation median %.2f s, worst %.2f s (%d posts)"
              % (statistics.median(times), max(times), len(times)))

import test_body_room_e2e as room


def timed_post(size, rate):
    """A post of size bytes at rate bytes a second (0: at once): its status
    and seconds."""
    start = time.monotonic()
    pieces = [(rate, 1.0)] * (size // rate) if rate else [(size, 0)]
    answer, error = room.PacedPost(room.null_operation_form(size), pieces).wait()
    status = room.status_of(answer) if not error else "error %s" % error
    return status, time.monotonic() - start


if want("leastrate"):
    with Tessera() as t:
        flood = room.Flood(room.HOSTILE_COUNT, room.HOSTILE_FIRST, room.HOSTILE_RATE)
        time.sleep(room.HOSTILE_LEAD)
        beside = room.Probes(t)
        status, took = timed_post(20 * MB, MB)
        nullops = beside.wait()
        flood.close()
        print("least rate: 400 bodies of 1.1 MB then 80 KiB/s; 20 MB post at 1 MB/s: %s after %.1f s; "
              "NullOperations beside it: %s" % (status, took, nullops))

if want("folder") and not room.own_file_systems():
    print("folder: skipped (a tmpfs of its own needs the benchmark's own namespaces, e.g. tests/support/netns-run)")
elif want("folder"):
    t = Tessera()
    folder = room.OwnFolderSystem(t, room.FOLDER_SIZE)
    try:
        t.start()
        flood = room.Flood(room.HOSTILE_COUNT, room.HOSTILE_FIRST, room.HOSTILE_RATE)
        time.sleep(room.HOSTILE_LEAD)
        for size, rate in ((20 * MB, MB), (60 * MB, 3 * MB)):
            status, took = timed_post(size, rate)
            print("folder of 400 MB filled by those bodies (%d MB free): %d MB post at %d MB/s: %s after %.1f s"
                  % (folder.free() // MB, size // MB, rate // MB, status, took))
        flood.close()
    finally:
        t.stop()
        folder.close()
        t.cleanup()
    t = Tessera()
    folder = room.OwnFolderSystem(t, room.FOLDER_SIZE)
    try:
        t.start()
        folder.fill()
        for size in (2 * MB, 20 * MB, 60 * MB):
            status, took = timed_post(size, 0)
            print("folder full (%d bytes free): %d MB post at once: %s after %.1f s"
                  % (folder.free(), size // MB, status, took))
    finally:
        t.stop()
        folder.close()
        t.cleanup()

if want("readback"):
    t = Tessera()
    module = os.path.join(t.build_dir, room.PRELOAD)
    if os.path.exists(module):
        t.env["LD_PRELOAD"] = ":".join(filter(None, [t.env.get("LD_PRELOAD"), module]))
        with t:
            status, took = timed_post(2 * MB, 0)
            print("read back: 2 MB post whose file cannot be read back: %s after %.1f s" % (status, took))
    else:
        t.cleanup()
        print("read back: skipped (%s is not built)" % module)

from favicon_clients import FaviconClients

for case, count, options in (("pipelined", 450, {"pipelined": 2000}), ("keptalive", 800, {"every": 0.3})):
    if not want(case):
        continue
    with Tessera() as t:
        with FaviconClients(HTTP_PORT, count, **options) as clients:
            times, lost = [], 0
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                took, status = nullop_seconds(t)
                if status == 200 and took < 60:
                    times.append(took)
                else:
                    lost += 1
            times.sort()
            print("%s: %d connections (%d closed by the server); NullOperation median %.2f s, worst %.2f s "
                  "(%d answered, %d not within 60 s)"
                  % (case, count, clients.closed, statistics.median(times) if times else -1,
                     times[-1] if times else -1, len(times), lost))

if want("bursts") and not room.own_file_systems():
    print("bursts: skipped (a tmpfs of its own needs the benchmark's own namespaces, e.g. tests/support/netns-run)")
elif want("bursts"):
    t = Tessera()
    folder = room.OwnFolderSystem(t, room.FOLDER_SIZE)
    try:
        t.start()
        flood = room.Flood(room.BURSTERS, (room.BURST_LEAST, room.BURST_MOST), room.HOSTILE_RATE,
                           sources=room.BURSTER_ADDRESSES)
        time.sleep(room.HOSTILE_LEAD)
        for size in (20 * MB, 60 * MB):
            status, took = timed_post(size, room.BURST_POST_RATE)
            print("bursts: 10 clients of 36-50 MB at once then 80 KiB/s, each from its own address, connecting "
                  "again, in a 400 MB folder; %d MB post at 2 MB/s: %s after %.1f s" % (size // MB, status, took))
        flood.close()
    finally:
        t.stop()
        folder.close()
        t.cleanup()

if want("queue"):
    import subprocess
    sys.stdout.flush()
    subprocess.run([os.path.join(os.environ["TESSERA_SOURCE_DIR"], "bench", "queue.sh")], check=False)

if want("onebyte"):
    hello = client_hello()
    for name, port, payloads in (("one byte", HTTP_PORT, [b"P"]),
                                 ("stalled handshakes", HTTPS_PORT, [hello[:1], hello[:11], hello])):
        with Tessera() as t:
            with Stallers(port, payloads, 2000) as stallers:
                while stallers.stalled() < 2000 and stallers.reopened == 0:
                    time.sleep(0.1)
                times, lost = [], 0
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    took, status = nullop_seconds(t, https=port == HTTPS_PORT)
                    if status == 200:
                        times.append(took)
                    else:
                        lost += 1
                reopened = stallers.reopened
            times.sort()
            print("%s: 2000 connections to %d, %d reopened; NullOperation median %.2f s, 95th percentile %.2f s, "
                  "worst %.2f s (%d answered, %d not)"
                  % (name, port, reopened, statistics.median(times) if times else -1,
                     times[min(len(times) - 1, int(0.95 * len(times)))] if times else -1,
                     times[-1] if times else -1, len(times), lost))
PY
