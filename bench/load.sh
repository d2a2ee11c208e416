#!/usr/bin/env bash
# Load and memory of the real tessera binary side by side with the bare
# CivetWeb handler (bench_minimal_civetweb) in one run:
#   - NullOperationRequest latency (p50, p99) and throughput with wrk at 1, 20
#     and 100 connections. Goals: p50 with one connection within 2x of the bare
#     handler; throughput with 100 connections at least that with 1.
#   - the peak resident memory above idle while one 60 MB post, and 16 at
#     once, are read and answered. Goal: under 2x the body's size for one post.
# The program runs with the settings a fresh user has (logging off). Uses the
# fixed ports 3495/3496 and 3497 for the bare handler: run it where nothing
# else listens there (for example in `unshare --net --map-root-user` with
# loopback up). Usage: [LOAD_POSTS=0] bench/load.sh [seconds per wrk run]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSERA_BUILD_DIR=${TESSERA_BUILD_DIR:-$ROOT/build}
export TESSERA_SOURCE_DIR=$ROOT
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)"; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a bash "$0" "$@"
fi
python3 - "${1:-5}" <<'PY'
import http.client, os, re, signal, subprocess, sys, tempfile, threading, time, urllib.parse
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "support"))
from tessera_harness import Tessera, port_open

seconds = int(sys.argv[1])
build = os.environ["TESSERA_BUILD_DIR"]
BARE_PORT = 3497
PATH = "/http-security-layer-request"
NULLOP = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
          "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")
FORM = "XMLRequest=" + urllib.parse.quote(NULLOP, safe="")
BIG = 60 * 1000 * 1000


def big_form():
    # A NullOperationRequest whose XML carries a 60 MB comment.
    head = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
            "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'><!--")
    tail = "--></sl:NullOperationRequest>"
    prefix = "XMLRequest=" + urllib.parse.quote(head, safe="")
    suffix = urllib.parse.quote(tail, safe="")
    return (prefix + "x" * (BIG - len(prefix) - len(suffix)) + suffix).encode()


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


clients = iter(range(1, 1 << 30))


def post(port, body, timeout=300):
    # A client of its own (its own Origin), as for wrk's requests.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", PATH, body=body, headers={"Content-Type": "application/x-www-form-urlencoded",
                                                   "Origin": "http://client-%d.test" % next(clients)})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def wrk(port, connections):
    script = os.path.join(tempfile.gettempdir(), "tessera-bench-post.lua")
    with open(script, "w") as f:
        # Every request its own Origin: each is a client of its own, as a
        # page in a browser is, and the queue caps what one requester may
        # have waiting (all of wrk's requests from one would be answered
        # 503 beyond the first few).
        f.write('wrk.method = "POST"\nwrk.body = "%s"\n'
                'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
                'local threads, counter = 0, 0\n'
                'function setup(thread) threads = threads + 1; thread:set("id", threads) end\n'
                'function request()\n'
                '  counter = counter + 1\n'
                '  wrk.headers["Origin"] = "http://client-" .. tostring(id) .. "-" .. counter .. ".test"\n'
                '  return wrk.format()\n'
                'end\n' % FORM)
    out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", "%ds" % seconds,
                          "--latency", "-s", script, "http://127.0.0.1:%d%s" % (port, PATH)],
                         capture_output=True, text=True, check=True).stdout

    def ms(label):
        m = re.search(r"^\s*%s\s+([\d.]+)(us|ms|s)\s*$" % label, out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"p50": ms("50%"), "p99": ms("99%"), "rps": rps, "non2xx": int(bad.group(1)) if bad else 0,
            "errors": errors.group(1).strip() if errors else "none"}


tessera = Tessera(logging=False)
bare = None
try:
    tessera.start(wait=True, timeout=60)
    bare = subprocess.Popen([os.path.join(build, "bench", "bench_minimal_civetweb"), str(BARE_PORT)])
    deadline = time.monotonic() + 10
    while not port_open(BARE_PORT) and time.monotonic() < deadline:
        time.sleep(0.02)
    for port in (3495, BARE_PORT):
        # The bare program adds its handler just after it starts listening.
        deadline = time.monotonic() + 10
        status, body = post(port, FORM.encode())
        while status == 404 and time.monotonic() < deadline:
            time.sleep(0.05)
            status, body = post(port, FORM.encode())
        if status != 200 or b"NullOperationResponse" not in body:
            sys.exit("unexpected answer from port %d: %d %r" % (port, status, body[:300]))
    time.sleep(1)

    print("NullOperationRequest with wrk, %d s per run (tessera | bare CivetWeb handler)" % seconds)
    print("%5s  %10s %10s  %10s %10s  %10s %10s  %s" % ("conns", "p50 ms", "bare", "p99 ms", "bare",
                                                    "req/s", "bare", "tessera errors"))
    results = {}
    for connections in (1, 20, 100):
        real = wrk(3495, connections)
        plain = wrk(BARE_PORT, connections)
        results[connections] = (real, plain)
        print("%5d  %10.3f %10.3f  %10.3f %10.3f  %10.0f %10.0f  non-2xx %d, socket errors: %s"
              % (connections, real["p50"], plain["p50"], real["p99"], plain["p99"], real["rps"], plain["rps"],
                 real["non2xx"], real["errors"]))
    one, hundred = results[1][0], results[100][0]
    print("p50 with 1 connection: %.2fx the bare handler (goal: within 2x)"
          % (one["p50"] / results[1][1]["p50"]))
    print("throughput with 100 connections: %.2fx that with 1 (goal: at least 1x)" % (hundred["rps"] / one["rps"]))

    # LOAD_POSTS=0 leaves the 60 MB posts out (for repeated latency runs).
    posts = os.environ.get("LOAD_POSTS", "1") != "0"
    body = big_form() if posts else b""
    servers = (("tessera", 3495, tessera.process.pid), ("bare", BARE_PORT, bare.pid)) if posts else ()
    for label, port, pid in servers:
        for count in (1, 16):
            time.sleep(1)
            idle = status_field(pid, "VmRSS")
            reset_peak(pid)
            answers = []
            threads = [threading.Thread(target=lambda: answers.append(post(port, body)[0])) for _ in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak = status_field(pid, "VmHWM")
            print("%-8s %2d x 60 MB post: idle %7.1f MiB, peak %7.1f MiB, above idle %7.1f MiB = %.2fx the "
                  "body size (answers %s)" % (label, count, idle, peak, peak - idle,
                                             (peak - idle) * 1048576 / BIG / count,
                                             sorted(set(answers))))
finally:
    if bare is not None:
        bare.send_signal(signal.SIGTERM)
        bare.wait(timeout=30)
    tessera.cleanup()
PY
