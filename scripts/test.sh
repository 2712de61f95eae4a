#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers and runs every test through CTest
# (the browser tests included: their npm packages are installed here from the lock file).
set -euo pipefail
source "$(dirname "$0")/env.sh"
t0=$(date +%s)
"$root/scripts/deps.sh" browser office media
(cd "$root/tests/browser" && { [ -f node_modules/playwright-core/package.json ] || npm ci --no-audit --no-fund --loglevel=error; })
t1=$(date +%s)
"$root/scripts/build.sh" test
t2=$(date +%s)
status=0
ctest --test-dir "$root/build/test" --output-on-failure --parallel "$jobs" --timeout 600 || status=$?
t3=$(date +%s)
echo "times: deps $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
command -v ccache >/dev/null && ccache --show-stats 2>/dev/null | grep -iE 'hit|miss' | head -4 || true
exit $status
