#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; installs nothing that is
# already there. Usage: scripts/deps.sh [extra-group ...]
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libsqlite3-dev libfmt-dev libssl-dev nlohmann-json3-dev libargon2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iputils-ping
)
for group in "$@"; do
  case "$group" in
    bench) packages+=(nginx) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
