#!/usr/bin/env bash
# The launcher menu's running check (`status aktivieren/deaktivieren`: a scan
# of /proc for the user's processes named tessera) side by side in one run
# with `pgrep -x -U "$(id -u)" tessera`, which does the same scan:
#   - one process per query: tessera-launcher --manual "status ..." against
#     one pgrep run (both pay their start-up), median of the runs;
#   - many queries in one launcher process, per query, against the pgrep run.
# Goal: no slower than pgrep. The process table is the machine's own, plus
# 200 idle processes so that the scan has something to walk.
# Usage: bench/plugin_status.sh [runs]
set -euo pipefail
source "$(dirname "$0")/common.bash"
RUNS=${1:-50}
export TESSERA_BUILD_DIR="$BUILD_DIR"
python3 - "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time

runs = int(sys.argv[1])
build = os.environ["TESSERA_BUILD_DIR"]
launcher = [os.path.join(build, "bin", "tessera-launcher"),
            "--module", os.path.join(build, "lib", "plug_tessera.so"), "--manual"]
query = "status aktivieren/deaktivieren"
pgrep = ["pgrep", "-x", "-U", str(os.getuid()), "tessera"]

idle = [subprocess.Popen(["sleep", "600"]) for _ in range(200)]
try:
    def timed(args, stdin=None):
        begin = time.perf_counter()
        out = subprocess.run(args, input=stdin, capture_output=True, text=True)
        return (time.perf_counter() - begin) * 1000, out

    # Both must give the same answer (a tessera of the user may run).
    answer = "1" if subprocess.run(pgrep, capture_output=True).returncode == 0 else "0"
    one_launcher, one_pgrep = [], []
    for _ in range(runs):
        ms, out = timed(launcher + [query])
        if out.stdout.strip() != query + ": " + answer:
            sys.exit("the launcher answered %r, pgrep %s" % (out.stdout, answer))
        one_launcher.append(ms)
        ms, out = timed(pgrep)
        one_pgrep.append(ms)

    many = runs * 20
    total, out = timed(launcher, "\n".join([query] * many) + "\n")
    if out.stdout.count(query + ": " + answer) != many:
        sys.exit("the launcher did not answer every query")
    per_query = total / many

    processes = len([p for p in os.listdir("/proc") if p.isdigit()])
    print("processes in the table: %d" % processes)
    print("%-44s %8.2f ms (median of %d)" % ("tessera-launcher, one query per process", statistics.median(one_launcher), runs))
    print("%-44s %8.2f ms (median of %d)" % ("pgrep -x -U uid tessera, one run", statistics.median(one_pgrep), runs))
    print("%-44s %8.3f ms (%d queries in one process)" % ("tessera-launcher, per query", per_query, many))
    verdict = "met" if per_query <= statistics.median(one_pgrep) else "NOT met"
    print("goal (a query no slower than pgrep): %s" % verdict)
finally:
    for p in idle:
        p.kill()
        p.wait()
PY
