#!/usr/bin/env bash
# NullOperationRequest round trip through the Security Layer engine side by
# side with a plain CivetWeb handler answering the same bytes, over loopback;
# then 20 concurrent clients against both. Goal: within 2x at the median and
# no errors. Usage: bench/nullop.sh [requests] [requestsPerClient]
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
export TESSERA_USER_HIVE="$work/user.reg" TESSERA_MACHINE_HIVE="$work/machine.reg"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$BUILD_DIR/bench/bench_nullop" "${1:-2000}" "${2:-100}"
