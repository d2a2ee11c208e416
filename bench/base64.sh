#!/usr/bin/env bash
# Base64 of 20 MiB: the codec side by side with coreutils base64 on the same
# bytes (coreutils without line wrapping, best of five runs, output to /dev/null).
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((20 * 1024 * 1024)) /dev/urandom > "$work/data"

"$BUILD_DIR/bench/bench_base64" "$work/data" "$work/data.b64"

best() {
    local best_ns=0
    for _ in 1 2 3 4 5; do
        local start end took
        start=$(date +%s%N)
        "$@" > /dev/null
        end=$(date +%s%N)
        took=$((end - start))
        if [ "$best_ns" -eq 0 ] || [ "$took" -lt "$best_ns" ]; then best_ns=$took; fi
    done
    awk -v ns="$best_ns" 'BEGIN { ms = ns / 1e6; printf "%8.1f ms  %8.1f MiB/s\n", ms, 20 / (ms / 1000) }'
}
printf 'coreutils encode %s' "$(best base64 -w 0 "$work/data")"
echo
printf 'coreutils decode %s' "$(best base64 -d "$work/data.b64")"
echo
