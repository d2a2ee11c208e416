#!/usr/bin/env bash
# The processor time that the largest legitimate signature requests take in
# the signature library: the figures the work budget's deadline is chosen from
# (kTimeBudget in libs/common/WorkBudget.h, three times the largest). The
# most of N runs per request, on the worker thread's processor clock the
# budget reads, beside the mean wall-clock time.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-3}
"$BUILD_DIR/bench/bench_workbudget" "$N"
