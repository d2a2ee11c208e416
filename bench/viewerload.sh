#!/usr/bin/env bash
# The secure viewer's web view loading 10 MB text, XML and Base64 text parts
# from "/secureviewer/", beside the same bytes from a plain CivetWeb handler:
# times to the load's commit, the first non-blank screen and the load's end.
# Goal: the first screen within 1 s. Then ordinary documents and the largest
# laid-out markup parts: load to "Sign" enabled without and with the check of
# the drawn page (alone with a second argument "check"). Then requests of 2,
# 30 and 300 small parts in the viewer itself: Frame to "Sign" enabled (alone
# with a second argument "parts"). With "dense", only the densest list, at
# three sizes and with its items as blocks. Needs a display; runs under xvfb-run.
set -euo pipefail
source "$(dirname "$0")/common.bash"
xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD_DIR/bench/bench_viewerload" "${1:-3}" ${2:-}
