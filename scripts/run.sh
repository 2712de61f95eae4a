#!/usr/bin/env bash
# Installs what is missing, builds the program and runs the server on the default
# data folder ($VEKO_ROVEVA_DATA, else ~/.local/share/veko-roveva).
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release
data="${VEKO_ROVEVA_DATA:-$HOME/.local/share/veko-roveva}"
mkdir -p -m 0700 "$data"
exec "$root/build/release/bin/veko-roveva" serve "$data/veko-roveva.sqlite" "$@"
