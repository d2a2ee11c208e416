#!/usr/bin/env bash
# Start-up of the real tessera binary side by side with the minimal CivetWeb
# program (bench_minimal_civetweb, the same two ports, HTTPS with the same
# certificate) in one run: time from exec until both ports listen, resident
# memory when idle, and the time from SIGTERM to exit; medians over a few runs
# against the goals (listening within 300 ms, idle under 60 MiB, exit within
# 500 ms). Each run starts tessera twice in a new home: the first start of a
# new user (no certificates yet: the local CA and the server certificate are
# made, their two RSA 4096-bit keys at the same time on two threads, and the
# CA is installed with certutil) and a later start in the same home, which
# finds the set valid and makes nothing. Both columns are printed side by
# side; the goals are those of a later start (a first start waits for its
# keys, seconds on a loaded machine). The program runs with the settings a
# fresh user has (logging off).
# Uses the fixed ports 3495/3496: nothing else may be listening there (run it
# in `unshare --net --map-root-user` with loopback up to be sure).
# Usage: bench/startup.sh [runs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSERA_BUILD_DIR=${TESSERA_BUILD_DIR:-$ROOT/build}
export TESSERA_SOURCE_DIR=$ROOT
RUNS=${1:-5}
run() {
  python3 - "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "support"))
from tessera_harness import CLOSED_PROXY, Tessera, port_open

runs = int(sys.argv[1])
build = os.environ["TESSERA_BUILD_DIR"]
figures = {"tessera first start": ([], [], []), "tessera": ([], [], []), "minimal CivetWeb": ([], [], [])}


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def measure(name, start, pid_of, stop):
    startup, rss, stopping = figures[name]
    begin = time.monotonic()
    process = start()
    deadline = begin + 60
    while not (port_open(3495, timeout=0.05) and port_open(3496, timeout=0.05)):
        if process.poll() is not None or time.monotonic() > deadline:
            sys.exit("%s did not start listening" % name)
        time.sleep(0.002)
    startup.append((time.monotonic() - begin) * 1000)
    time.sleep(3)  # idle: servers up, no requests
    rss.append(rss_mib(pid_of()))
    begin = time.monotonic()
    stop()
    stopping.append((time.monotonic() - begin) * 1000)


for _ in range(runs):
    # A new user's home: no certificates; the update check fails at once.
    t = Tessera(logging=False, prepare=False, extra_env={"https_proxy": CLOSED_PROXY, "HTTPS_PROXY": CLOSED_PROXY})
    try:
        def start_tessera():
            t.start(wait=False)
            return t.process

        def stop_tessera():
            if t.stop(timeout=30) is None:
                sys.exit("tessera did not stop")

        for name in ("tessera first start", "tessera"):
            measure(name, start_tessera, lambda: t.process.pid, stop_tessera)
            while port_open(3495) or port_open(3496):
                time.sleep(0.05)

        certificate = os.path.join(t.env["XDG_DATA_HOME"], "Quillon GmbH", "Velmora", "certs", "keyandcert.pem")
        holder = {}

        def start_minimal():
            holder["p"] = subprocess.Popen([os.path.join(build, "bench", "bench_minimal_civetweb"),
                                            "3495", "3496", certificate])
            return holder["p"]

        def stop_minimal():
            holder["p"].terminate()
            holder["p"].wait(timeout=30)

        measure("minimal CivetWeb", start_minimal, lambda: holder["p"].pid, stop_minimal)
        while port_open(3495) or port_open(3496):
            time.sleep(0.05)
    finally:
        t.cleanup()

print("medians of %d runs          %12s %12s %18s   goal (later start)"
      % (runs, "first start", "later start", "minimal CivetWeb"))
goals = ("< 300 ms", "< 60 MiB", "< 500 ms")
for i, (label, unit) in enumerate((("exec to both ports listening", "ms"), ("resident memory when idle", "MiB"),
                                   ("SIGTERM to exit", "ms"))):
    first = figures["tessera first start"][i]
    real = figures["tessera"][i]
    bare = figures["minimal CivetWeb"][i]
    print("%-30s %8.1f %-3s %8.1f %-3s %14.1f %-3s   %s   (later start min %.1f, max %.1f; first start max %.1f)"
          % (label, statistics.median(first), unit, statistics.median(real), unit, statistics.median(bare), unit,
             goals[i], min(real), max(real), max(first)))
PY
}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a bash "$0" "$RUNS"
fi
run
