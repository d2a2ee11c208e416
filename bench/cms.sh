#!/usr/bin/env bash
# A 10 MB CMS signature (enveloping, CAdES, SHA-256, RSA 2048) made by
# CmsSigner::Entry on the virtual card, in-process and without the viewer,
# side by side with `openssl cms -sign -binary -nodetach -cades -nosmimecap
# -md sha256 -outform PEM` on the same content, key and certificate (mean of N
# runs each). Goal: within 1.2x of openssl. The signature made here is checked
# with `openssl cms -verify -cades` so that a broken one does not pass as fast.
# Then the whole 10 MB request through the real tessera (bench/cms_request.py),
# once as application/octet-stream (the viewer shows a notice) and once as
# text/plain over 10 MB of text (Base64 of random bytes in lines of 76; the
# viewer shows the text).
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
N=${N:-5}
SIZE_MB=${SIZE_MB:-10}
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
cert="$BUILD_DIR/data/virtualcard/certs/rsa2048-sig.pem"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$work/content.bin"

card_ms=$("$BUILD_DIR/bench/bench_cms" "$work/card.json" "$work/content.bin" "$N" "$work/response.xml")
python3 - "$work/response.xml" "$work/ours.der" <<'PY'
import base64, sys
text = open(sys.argv[1], encoding="utf-8").read()
value = text[text.find("<sl:CMSSignature>") + 17:text.find("</sl:CMSSignature>")]
open(sys.argv[2], "wb").write(base64.b64decode(value.replace("&#xD;", "").replace("\r", "").replace("\n", "")))
PY
openssl cms -verify -cades -binary -inform DER -in "$work/ours.der" -CAfile "$BUILD_DIR/data/virtualcard/certs/ca.pem" \
    -out "$work/ours.out" 2>/dev/null
cmp -s "$work/ours.out" "$work/content.bin" || { echo "our signature does not verify" >&2; exit 1; }

start=$(date +%s%N)
for _ in $(seq "$N"); do
    openssl cms -sign -binary -nodetach -cades -nosmimecap -md sha256 -outform PEM -in "$work/content.bin" \
        -signer "$cert" -inkey "$work/key.pem" -out "$work/openssl.pem"
done
end=$(date +%s%N)
openssl_ms=$(awk -v ns=$((end - start)) -v n="$N" 'BEGIN { printf "%.3f", ns / 1e6 / n }')
awk -v c="$card_ms" -v o="$openssl_ms" -v s="$SIZE_MB" 'BEGIN {
    printf "%d MB content\nCmsSigner::Entry  %9.3f ms\nopenssl cms -sign %9.3f ms\nratio             %9.2f (goal <= 1.2)\n", s, c, o, c / o }'

if [ "${WITH_REQUEST:-1}" = 1 ]; then
    # The real program binds the fixed ports: run it in a network namespace of its own.
    script=$(cd "$(dirname "$0")" && pwd)/cms_request.py
    head -c $((SIZE_MB * 1024 * 1024 * 3 / 4)) "$work/content.bin" | base64 -w 76 > "$work/content.txt"
    for run in "application/octet-stream $work/content.bin" "text/plain $work/content.txt"; do
        set -- $run
        TESSERA_BUILD_DIR="$BUILD_DIR" unshare --net sh -c \
            "ip link set lo up && xvfb-run -a python3 '$script' '$2' '$openssl_ms' '$1'"
    done
fi
