#!/usr/bin/env bash
# NullOperationRequest round trip through the Security Layer engine side by
# side with a plain CivetWeb handler answering the same bytes, over loopback;
# then 20 concurrent clients against both. Goal: within 2x at the median and
# no errors. Usage: bench/nullop.sh [requests] [requestsPerClient]
set -euo pipefail
source "$(dirname "$0")/common.bash"
"$BUILD_DIR/bench/bench_nullop" "${1:-2000}" "${2:-100}"
