#!/usr/bin/env bash
# Hand-over cost of a Security Layer request (queue, worker thread, answer)
# side by side with a plain CivetWeb handler that answers the same bytes, in
# one run over loopback. Goal: under 1 ms added at the median.
set -euo pipefail
source "$(dirname "$0")/common.bash"
"$BUILD_DIR/bench/bench_handover" "${1:-3000}"
