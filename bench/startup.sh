#!/usr/bin/env bash
# Start-up time of the real tessera binary until both ports listen, its
# resident memory when idle, and the time from SIGTERM to exit, over a few
# runs. Uses the fixed ports 3495/3496: nothing else may be listening there.
# Usage: bench/startup.sh [runs]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSERA_BUILD_DIR=${TESSERA_BUILD_DIR:-$ROOT/build}
export TESSERA_SOURCE_DIR=$ROOT
RUNS=${1:-5}
run() {
  python3 - "$RUNS" <<'PY'
import os, statistics, sys, time
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "support"))
from tessera_harness import Tessera

runs = int(sys.argv[1])
startup, rss, stop = [], [], []
for _ in range(runs):
    t = Tessera()
    try:
        begin = time.monotonic()
        t.start(wait=False)
        if not t.wait_listening(timeout=60):
            sys.exit("tessera did not start:\n" + t.output())
        startup.append((time.monotonic() - begin) * 1000)
        time.sleep(3)  # idle: servers up, no requests
        with open("/proc/%d/status" % t.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss.append(int(line.split()[1]) / 1024)
        begin = time.monotonic()
        if t.stop(timeout=30) is None:
            sys.exit("tessera did not stop")
        stop.append((time.monotonic() - begin) * 1000)
    finally:
        t.cleanup()

def show(name, values, unit):
    print("%-28s median %8.1f %s   min %8.1f   max %8.1f   (%d runs)"
          % (name, statistics.median(values), unit, min(values), max(values), len(values)))

show("start-up to listening", startup, "ms")
show("resident memory when idle", rss, "MiB")
show("SIGTERM to exit", stop, "ms")
PY
}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a bash "$0" "$RUNS"
fi
run
