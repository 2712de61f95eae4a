#!/usr/bin/env bash
# Runs one of the headless-Chromium benchmarks against the optimised server:
# builds it, installs the pinned playwright-core of the browser tests when missing
# and runs the given script with its arguments.
# Usage: bench/chromium.sh <script.mjs> [arguments]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
script="$1"
shift
"$root/scripts/deps.sh" browser
"$root/scripts/build.sh" bench veko-roveva veko-controller-sim
if [ ! -f "$root/tests/browser/node_modules/playwright-core/package.json" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
VEKO_BINARY="$root/build/bench/bin/veko-roveva" exec node "$root/bench/$script" "$@"
