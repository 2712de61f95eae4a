#!/usr/bin/env bash
# Runs the browser tests (the files given, or all): installs the pinned playwright-core when it is missing
# (it never downloads a browser; the tests use the system's chromium).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ "$#" -eq 0 ]; then
  set -- ./*.test.mjs
fi
exec node --test --test-concurrency=1 "$@"
