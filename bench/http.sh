#!/usr/bin/env bash
# GET /api/health on veko-roveva against nginx serving the same body, 64 concurrent
# clients, then the same under wrk. Installs nginx and wrk when missing, builds
# optimised, runs bench/http.
# Usage: bench/http.sh [requests] [clients]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" bench bench_http veko-roveva
exec "$root/build/bench/bench/http" "${1:-20000}" "${2:-64}" "$(command -v nginx || echo /usr/sbin/nginx)" \
  "$(command -v wrk || echo /usr/bin/wrk)"
