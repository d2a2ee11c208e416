#!/usr/bin/env bash
# A 10 MB Base64-flagged secure viewer part fetched from "/secureviewer/",
# side by side with a plain CivetWeb handler answering the same decoded
# bytes, in one run over loopback. Goal: within 1.5 times the plain handler.
set -euo pipefail
source "$(dirname "$0")/common.bash"
"$BUILD_DIR/bench/bench_secureviewer" "${1:-40}"
