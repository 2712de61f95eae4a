#!/usr/bin/env bash
# The remote door wall's status round over 32 simulated controllers against the
# same reads from a plain client: builds optimised, runs bench/remote_wall.mjs in
# headless Chromium (the pinned playwright-core of the browser tests).
# Usage: bench/remote_wall.sh [rounds]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
"$root/scripts/deps.sh" browser
"$root/scripts/build.sh" bench veko-roveva veko-controller-sim
if [ ! -f "$root/tests/browser/node_modules/playwright-core/package.json" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
VEKO_BINARY="$root/build/bench/bin/veko-roveva" exec node "$root/bench/remote_wall.mjs" "${1:-7}"
