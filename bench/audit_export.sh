#!/usr/bin/env bash
# The audit log screen's CSV export of 100,000 of 1,000,000 rows in headless Chromium
# against the same page requests from a plain client: builds optimised, runs
# bench/audit_export.mjs (the pinned playwright-core of the browser tests).
# Usage: bench/audit_export.sh
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
"$root/scripts/deps.sh" browser
"$root/scripts/build.sh" bench veko-roveva
if [ ! -f "$root/tests/browser/node_modules/playwright-core/package.json" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
VEKO_BINARY="$root/build/bench/bin/veko-roveva" exec node "$root/bench/audit_export.mjs"
