#!/usr/bin/env bash
# The memory a secure viewer part costs: the program's peak while the store
# takes it in (kernel high-water mark and GNU time), and the view's web
# process once the first screen is drawn and once all is laid out, beside the
# same bytes as plain text. Goals: the program holds a part a few times at
# most; the web process stays within a few hundred MB for the largest part.
# Needs a display; runs under xvfb-run.
set -euo pipefail
source "$(dirname "$0")/common.bash"
xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD_DIR/bench/bench_viewermemory"
