#!/usr/bin/env bash
# Builds and runs the rule-set listing benchmark against a native build tree.
#   bench/kept_bench.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
runs=${2:-7}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" >/dev/null 2>&1
fi
if ! log=$(cmake --build "$build" -j2 --target vesk_sets 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
libs=()
for module in sets events core planner json; do
  lib="$build/src/$module/libvesk_$module.a"
  [[ -f "$lib" ]] || lib="$build/src/libvesk_$module.a"
  [[ -f "$lib" ]] && libs+=("$lib")
done
g++ -std=c++20 -O2 -I"$root/src" "$root/bench/kept_bench.cpp" "${libs[@]}" -lcrypto -pthread -o "$build/kept_bench"
"$build/kept_bench" "$runs"
