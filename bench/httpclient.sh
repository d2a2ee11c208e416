#!/usr/bin/env bash
# HTTPClient GET of 10 MiB and POST of 1 MiB on loopback, side by side with
# the curl command line on the same server in one run: time per request and
# peak memory. The goal is within 1.5x of curl (whose figures include its
# process start).
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
ROUNDS=${ROUNDS:-20}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$port" <<'PY' &
import http.server, sys
BODY = b"g" * (10 * 1024 * 1024)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", str(len(BODY))); self.end_headers()
        self.wfile.write(BODY)
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0")); self.rfile.read(n)
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pid=$!
for _ in $(seq 100); do (echo > "/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port"
head -c 1048576 /dev/zero | tr '\0' 'p' > "$work/post.bin"

"$BUILD_DIR/bench/bench_httpclient" "$url/get" "$url/post" 1048576 "$ROUNDS"

per_call() {
    local start end
    start=$(date +%s%N)
    for _ in $(seq "$ROUNDS"); do "$@" >/dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v ns="$((end - start))" -v n="$ROUNDS" 'BEGIN { printf "%8.2f ms per request\n", ns / 1e6 / n }'
}
printf 'curl GET        %s\n' "$(per_call curl -s -o /dev/null --noproxy '*' "$url/get")"
printf 'curl POST       %s\n' "$(per_call curl -s -o /dev/null --noproxy '*' --data-binary "@$work/post.bin" "$url/post")"
/usr/bin/time -f 'curl GET peak RSS %M KiB' curl -s -o /dev/null --noproxy '*' "$url/get" 2>&1 || true
