#!/usr/bin/env bash
# Making the local CA and server set: tessera's GenerateLocalCertificates side
# by side with openssl's command line making the same two RSA 4096-bit keys
# (both at the same time, as tessera does) and certificates (CA self-signed,
# server signed by it), over several rounds in one run; the medians are
# compared. RSA key making takes a random time, so use enough rounds.
# Goal: tessera within 1.5x of openssl's median.
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
ROUNDS=${ROUNDS:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tessera" "$work/openssl"
tessera_median=$("$BUILD_DIR/bench/bench_localca" "$work/tessera" "$ROUNDS" | tee /dev/stderr | awk '/median/ { print $3 }')
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\n' > "$work/server.ext"
times=()
for r in $(seq "$ROUNDS"); do
  start=$(date +%s%N)
  (
    cd "$work/openssl"
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out ca.key &
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out private.pem &
    wait
    openssl req -x509 -key ca.key -sha256 -days 7320 -out cacert.pem \
      -subj "/C=AT/CN=Quillon BKU (sha256)/serialNumber=bench" \
      -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign
    openssl req -new -key private.pem -out server.csr \
      -subj "/C=AT/CN=127.0.0.1/OU=BKU Zertifikat V7/serialNumber=bench"
    openssl x509 -req -in server.csr -CA cacert.pem -CAkey ca.key -sha256 -days 7320 -set_serial "$r" \
      -extfile "$work/server.ext" -out public.pem
  ) >/dev/null 2>&1
  end=$(date +%s%N)
  ms=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.1f", ns / 1e6 }')
  printf 'openssl round %d: %8s ms\n' "$r" "$ms"
  times+=("$ms")
done
openssl_median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
printf 'openssl median:   %8s ms\n' "$openssl_median"
awk -v t="$tessera_median" -v o="$openssl_median" \
  'BEGIN { printf "ratio tessera/openssl: %.2f (goal: at most 1.50)\n", t / o }'
