#!/usr/bin/env bash
# The remote door wall's status round over 32 simulated controllers against the
# same reads from a plain client, in headless Chromium.
# Usage: bench/remote_wall.sh [rounds]
exec "$(dirname "$0")/chromium.sh" remote_wall.mjs "${1:-7}"
