#!/usr/bin/env bash
# One card request (load the module, open a session, sign a SHA-256 hash with
# RSA 2048, finalise) side by side with `openssl pkeyutl -sign` on the same
# key, both per request (mean of N runs). Goal: within 1.5x of openssl.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$BUILD_DIR/data/virtualcard/profiles/starcos-3.4.json" "$work/card.json"
chmod 600 "$work/card.json"
python3 - "$work/card.json" "$work/key.pem" <<'PY'
import json, os, sys
card = json.load(open(sys.argv[1]))["cards"]["card"]
key = next(o["keyPem"] for o in card["objects"] if o["label"] == "SK.CH.SIG")
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, key.encode())
os.close(fd)
PY
printf '<dsig:SignedInfo>benchmark</dsig:SignedInfo>' | openssl dgst -sha256 -binary > "$work/digest"

card_ms=$("$BUILD_DIR/bench/bench_cardsign" "$work/card.json" "$N")
start=$(date +%s%N)
for _ in $(seq "$N"); do
    openssl pkeyutl -sign -inkey "$work/key.pem" -in "$work/digest" -pkeyopt digest:sha256 -out "$work/sig"
done
end=$(date +%s%N)
openssl_ms=$(awk -v ns=$((end - start)) -v n="$N" 'BEGIN { printf "%.3f", ns / 1e6 / n }')
awk -v c="$card_ms" -v o="$openssl_ms" 'BEGIN {
    printf "card request     %8.3f ms\nopenssl pkeyutl  %8.3f ms\nratio            %8.2f (goal <= 1.5)\n", c, o, c / o }'
