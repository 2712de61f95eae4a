#!/usr/bin/env bash
# Builds one flavour: "release" (the program), "test" (the tests, with
# AddressSanitizer and UBSan) or "bench" (optimised benchmarks).
# Usage: scripts/build.sh release|test|bench [target ...]
set -euo pipefail
source "$(dirname "$0")/env.sh"
flavour="${1:-release}"
shift || true
dir="$root/build/$flavour"
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DVEKO_BUILD_TESTS=OFF) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVEKO_SANITIZE=ON
              -DVEKO_BUILD_TESTS=ON -DVEKO_BUILD_BENCH=OFF) ;;
  bench) opts=(-DCMAKE_BUILD_TYPE=Release -DVEKO_BUILD_TESTS=ON -DVEKO_BUILD_BENCH=ON) ;;
  *) echo "build.sh: unknown flavour $flavour" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja "${opts[@]}"
fi
cmake --build "$dir" --parallel "$jobs" ${1:+--target "$@"}
