#!/usr/bin/env bash
# GET /api/health over LAN HTTPS against the local listener of the same server, and
# full handshakes against openssl s_server on the same certificate. Builds
# optimised, runs bench/lan_https. Usage: bench/lan_https.sh [requests] [clients] [handshakes]
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"
"$root/scripts/build.sh" bench bench_lan_https
exec "$root/build/bench/bench/lan_https" "${1:-4000}" "${2:-64}" "${3:-500}"
