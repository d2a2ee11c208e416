#!/usr/bin/env bash
# The work the largest legitimate signature requests cost under the work
# budget: the figures its deadline and memory cap are chosen from (kTimeBudget
# and kMemoryBudget in libs/workbudget/WorkBudget.h, three times the largest
# processor time), measured as the program does the work (the request's
# parses, its schema validation and the signature library's calls under one
# budget). The most of N runs per request on the worker thread's processor
# clock the budget reads, beside the wall-clock time and the memory the budget
# held.
# Then the same requests under the program's own budget on a machine loaded
# LOAD times its cores (default 8): every one must still be signed there, its
# wall-clock time within the ceiling (kWallTimeBudget). The load is stress-ng's
# processor workers, LOAD per core the bench may use (its affinity, e.g.
# taskset -c 2-7), pinned to those same cores and bounded in time
# (LOAD_SECONDS, default 900), so that the rest of a shared machine is spared.
# A request that is not signed is printed with why: the budget's clock, its
# ceiling, its memory, or another error. LOAD=0 skips it.
# SKIP="text ..." leaves out the requests whose name holds one of the texts.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-3}
LOAD=${LOAD:-8}
skip=()
for text in ${SKIP:-}; do skip+=("--skip=$text"); done
echo "-- the work of each request, without limits"
"$BUILD_DIR/bench/bench_workbudget" "$N" "${skip[@]}"
# The XPath transform's trees: XPath true() over 10 MB of 357,000 rows and
# over 5 MB of 1.25 million empty elements, the bytes the budget held per node
# of the document beside the process's peak resident memory (/usr/bin/time),
# then each under the program's own budget, which it must fit.
echo "-- XPath transforms over many small nodes: the memory their trees hold"
for doc in rows empty; do
  /usr/bin/time -f "   process peak resident: %M KiB" "$BUILD_DIR/bench/bench_xpathmemory" "--case=$doc"
done
"$BUILD_DIR/bench/bench_xpathmemory" --limits || echo "   not every document was signed"
[ "$LOAD" -gt 0 ] || exit 0
cores=$(taskset -pc $$ | sed 's/.*: //')
workers=$((LOAD * $(nproc)))
echo "-- under the program's budget, beside $workers stress-ng workers on cores $cores"
stress-ng --cpu "$workers" --taskset "$cores" --timeout "${LOAD_SECONDS:-900}" --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT
"$BUILD_DIR/bench/bench_workbudget" 1 --limits "${skip[@]}"
echo "-- XPath transforms over many small nodes, under the program's budget, beside the same load"
"$BUILD_DIR/bench/bench_xpathmemory" --limits
