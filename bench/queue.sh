#!/usr/bin/env bash
# One page's costly requests beside another page's NullOperation, against the
# real tessera: the busy page (Origin https://busy.example) posts 5, and then
# 8, requests at once, each a 300 KB document under an XPath transform
# evaluated per node (each spends the whole work budget); a second later the
# other page posts a NullOperation. Printed for each case: the time the
# NullOperation waited, how many of the busy page's requests were answered
# before it, the busy page's statuses (200: its own answer, 503: refused)
# and the slowest refusal. The work budget is lowered to the given
# milliseconds of processor time by the test library that the end-to-end
# tests preload (build/tests/libtessera_work_budget_preload.so), so that a
# case takes seconds, not minutes.
# Uses the fixed ports 3495/3496: run it where nothing else listens there
# (for example in tests/support/netns-run). TESSERA_BUILD_DIR picks the
# build, so an older build can be measured the same way.
# Usage: bench/queue.sh [budget milliseconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSERA_BUILD_DIR=${TESSERA_BUILD_DIR:-$ROOT/build}
export TESSERA_SOURCE_DIR=$ROOT
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a bash "$0" "$@"
fi
python3 - "${1:-5000}" <<'PY'
import os, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "support"))
sys.path.insert(0, os.path.join(os.environ["TESSERA_SOURCE_DIR"], "tests", "e2e"))
from test_card_requests import CardSession, start_own_tessera
from test_fair_queue import NULL_OPERATION, PATH, costly_request
from test_hostile_budget import lower_work_budget
from xmlsig_e2e import ALLOW_XML_SIGNATURE_CHAIN

budget_ms = int(sys.argv[1])


def post(tessera, xml, origin, answers, key):
    start = time.monotonic()
    try:
        status, _, _ = tessera.post(PATH, {"XMLRequest": xml}, headers={"Origin": origin}, timeout=900)
    except Exception as error:
        status = type(error).__name__
    answers[key] = (status, start, time.monotonic())


session = CardSession(dialogs=[])
lower_work_budget(session.tessera, budget_ms)
session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
start_own_tessera(session.tessera)
try:
    xml = costly_request()
    print("work budget %d ms; build %s" % (budget_ms, os.environ["TESSERA_BUILD_DIR"]))
    for count in (5, 8):
        answers = {}
        busy = [threading.Thread(target=post, args=(session.tessera, xml, "https://busy.example", answers, i))
                for i in range(count)]
        for thread in busy:
            thread.start()
        time.sleep(1)  # the other page comes a second later (load, not a wait for a condition)
        post(session.tessera, NULL_OPERATION, "https://other.example", answers, "other")
        for thread in busy:
            thread.join()
        status, start, end = answers["other"]
        before = sum(1 for i in range(count) if answers[i][0] == 200 and answers[i][2] < end)
        statuses = [answers[i][0] for i in range(count)]
        refusals = [answers[i][2] - answers[i][1] for i in range(count) if answers[i][0] == 503]
        print("%d costly requests of one page: other page's NullOperation %s after %.1f s, "
              "%d of the busy page's answered before it; busy page: %d x 200, %d x 503%s" %
              (count, status, end - start, before, statuses.count(200), statuses.count(503),
               ", slowest refusal %.2f s" % max(refusals) if refusals else ""))
finally:
    session.close()
PY
