#!/usr/bin/env bash
# What the worker threads of a server cost: bench_nullop with each count in
# turn (the NullOperationRequest round trip through the engine side by side
# with a plain CivetWeb handler, and 20 concurrent clients), with the
# resident memory the server's start adds at rest. The program runs two
# servers, each with the count in securityLayer/app/WebServer.h.
# Usage: bench/workers.sh [requests] [counts...]
set -euo pipefail
source "$(dirname "$0")/common.bash"
requests=${1:-2000}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(50 100 200 400 800)
for workers in "${counts[@]}"; do
  echo "== $workers workers"
  "$BUILD_DIR/bench/bench_nullop" "$requests" 100 "$workers" | grep -v "^classification"
done
