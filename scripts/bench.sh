#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them one after another (or only those
# named: scripts/bench.sh pool http). Each prints its ratio against a baseline.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$root/scripts/deps.sh" bench
"$root/scripts/build.sh" bench
cd "$root/build/bench/bench"
names=("$@")
((${#names[@]})) || mapfile -t names < <(find . -maxdepth 1 -type f -executable -printf '%f\n' | sort)
for n in "${names[@]}"; do
  echo "== $n"
  "./$n"
done
