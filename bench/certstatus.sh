#!/usr/bin/env bash
# Certificate status: VerifyCertificate with OCSP against openssl ocsp on
# loopback, side by side with the openssl ocsp client on the same files, and
# CheckCrl of a 100,000-entry CRL side by side with openssl verify -crl_check.
# The goal is within 2x of openssl (whose figures include its process start).
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
SRC_DIR=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-50}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/"
python3 "$SRC_DIR/tests/certnet/testpki.py" "$work/pki" "$url" "http://127.0.0.1:1/crl" "http://127.0.0.1:1/crl2"
pki="$work/pki"
openssl ocsp -index "$pki/ca_inter/index.txt" -port "$port" -rsigner "$pki/responder" -rkey "$pki/responder.key" \
    -CA "$pki/inter" -nmin 10 -ignore_err >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# 100,000 revoked serials in the intermediate's database, then its CRL
python3 - "$pki/ca_inter/index.txt" <<'PY'
import sys
with open(sys.argv[1], "a") as f:
    for i in range(100000):
        f.write("R\t350101000000Z\t260101000000Z\t%X\tunknown\t/CN=revoked %d\n" % (0x100000 + i, i))
PY
openssl ca -gencrl -config "$pki/ca_inter/ca.cnf" -cert "$pki/inter" -keyfile "$pki/inter.key" \
    -out "$work/big.pem" 2>/dev/null
openssl crl -in "$work/big.pem" -outform DER | base64 -w 0 > "$work/big.b64"
echo "CRL: $(stat -c %s "$work/big.pem") bytes PEM, $(grep -c . <(openssl crl -in "$work/big.pem" -noout -text | grep 'Serial Number')) entries"

"$BUILD_DIR/bench/bench_certstatus" "$pki" "$ROUNDS" "$work/big.b64"

cat "$pki/root" "$pki/inter" > "$work/bundle.pem"
per_call() {
    local start end
    start=$(date +%s%N)
    for _ in $(seq "$ROUNDS"); do "$@" >/dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v ns="$((end - start))" -v n="$ROUNDS" 'BEGIN { printf "%8.2f ms per call\n", ns / 1e6 / n }'
}
printf 'openssl ocsp client          %s' "$(per_call openssl ocsp -issuer "$pki/inter" -cert "$pki/good" -url "$url" -CAfile "$work/bundle.pem")"
echo
printf 'openssl verify -crl_check    %s' "$(per_call openssl verify -crl_check -CAfile "$work/bundle.pem" -CRLfile "$work/big.pem" "$pki/crlonly")"
echo
