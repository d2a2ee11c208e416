#!/usr/bin/env bash
# Hand-over cost of a Security Layer request (queue, worker thread, answer)
# side by side with a plain CivetWeb handler that answers the same bytes, in
# one run over loopback. Goal: under 1 ms added at the median.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
export TESSERA_USER_HIVE="$work/user.reg" TESSERA_MACHINE_HIVE="$work/machine.reg"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$BUILD_DIR/bench/bench_handover" "${1:-3000}"
