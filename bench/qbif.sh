#!/usr/bin/env bash
# Remote card session rounds of one null operation each against the scripted
# HTTPS command server, side by side in one run with the curl command line
# posting the same bodies to the same server. The goal is within 2x of curl
# (whose figures include its process start).
set -euo pipefail
BUILD_DIR=${TESSERA_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-50}
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
python3 - "$ROUNDS" > "$work/scenario.json" <<'PY'
import json, sys
n = int(sys.argv[1])
rounds = [{"json": {"statusCode": 0, "commands": [{"id": i, "type": 10}]}} for i in range(1, n + 1)]
rounds.append({"json": {"statusCode": 0, "commands": [{"id": 0, "type": 3}]}})
print(json.dumps(rounds))
PY
mkfifo "$work/port"
python3 "$SOURCE_DIR/tests/remote/qbif_server.py" "$work" "$work/scenario.json" "$work/records.jsonl" > "$work/port" &
pid=$!
read -r _ port < "$work/port"
url="https://127.0.0.1:$port/cmd"

"$BUILD_DIR/bench/bench_qbif" "$url" "$ROUNDS"

# curl posts the bodies the session posted, one process per round.
python3 - "$work/records.jsonl" "$work" <<'PY'
import json, sys
for i, line in enumerate(open(sys.argv[1])):
    open("%s/body%d.json" % (sys.argv[2], i), "w").write(json.loads(line)["body"])
PY
count=$(ls "$work"/body*.json | wc -l)
start=$(date +%s%N)
for f in "$work"/body*.json; do
  curl -s -o /dev/null --noproxy '*' --cacert "$work/ca.pem" -H 'Content-Type: application/json' \
       --data-binary "@$f" "$url"
done
end=$(date +%s%N)
awk -v ns="$((end - start))" -v n="$count" 'BEGIN { printf "curl            %8.2f ms per round (%d rounds)\n", ns / 1e6 / n, n }'
