#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; installs nothing that is
# already there. Usage: scripts/deps.sh [extra-group ...]
# Groups: bench (benchmark peers), browser (headless Chromium, Node.js and npm for
# the browser tests, sqlite3 for their fixtures, a CJK font for readable screenshots),
# office (LibreOffice and unzip, which open the workbooks and archives the tests write),
# media (rsvg-convert and zbarimg, which draw and read back the QR codes the tests make,
# and x264, which encodes the video the RTSP camera stand-in streams).
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config git
  libsqlite3-dev libfmt-dev libssl-dev nlohmann-json3-dev libargon2-dev zlib1g-dev libcurl4-openssl-dev libqrencode-dev
  libopenh264-dev libturbojpeg0-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iputils-ping openssl curl unzip
)
for group in "$@"; do
  case "$group" in
    bench) packages+=(nginx wrk) ;;
    browser) packages+=(chromium nodejs npm sqlite3 fonts-wqy-microhei) ;;
    office) packages+=(libreoffice-calc-nogui unzip) ;;
    media) packages+=(librsvg2-bin zbar-tools x264) ;;
    *) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
  # A Node.js from another Debian source brings its own npm.
  case "$1" in
    nodejs) command -v node >/dev/null ;;
    npm) command -v npm >/dev/null ;;
    *) return 1 ;;
  esac
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
