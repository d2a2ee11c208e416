#!/usr/bin/env bash
# Reading the full identity link in-process (card module loaded, identity
# link and certificates read, compressed XML written and transformed with the
# shipped stylesheet, card released) side by side with `pkcs11-tool
# --read-object` of the same object plus `xsltproc` on the same compressed
# XML, both per request (mean of N runs). Goal: within 2x of the tools.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$BUILD_DIR/data/virtualcard/profiles/starcos-3.4.json" "$work/card.json"
chmod 600 "$work/card.json"

ours_ms=$("$BUILD_DIR/bench/bench_identitylink" "$work/card.json" "$N" "$work/compressed.xml")
export TESSERA_CARD_PROFILE="$work/card.json"
start=$(date +%s%N)
for _ in $(seq "$N"); do
    pkcs11-tool --module "$BUILD_DIR/lib/libcalyxp11.so" --read-object --type data --label PERSONENBINDUNG \
        --output-file "$work/idl.der" >/dev/null 2>&1
    xsltproc "$BUILD_DIR/xslt/idl-test-1.xslt" "$work/compressed.xml" > "$work/full.xml"
done
end=$(date +%s%N)
tools_ms=$(awk -v ns=$((end - start)) -v n="$N" 'BEGIN { printf "%.3f", ns / 1e6 / n }')
awk -v c="$ours_ms" -v o="$tools_ms" 'BEGIN {
    printf "identity link read     %8.3f ms\npkcs11-tool + xsltproc %8.3f ms\nratio                  %8.2f (goal <= 2)\n", c, o, c / o }'
