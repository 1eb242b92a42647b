#!/usr/bin/env bash
# The planner's speed and memory beside `jq -c -S .`: builds the optimised program,
# generates inputs of 1 MiB and 7.9 MiB (about 16,000 outbounds) with gen-profile.py
# and a hostile 8 MiB input that build-config must refuse (4 million zeros as user
# rules), and prints the medians of several runs and their ratios.
#   bench/build_config_bench.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
runs=${2:-11}
command -v jq >/dev/null || { echo "build_config_bench: jq is missing (scripts/install-deps.sh bench)" >&2; exit 2; }
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" >/dev/null
fi
if ! log=$(cmake --build "$build" -j2 --target vesk-service 2>&1); then
  echo "$log" >&2
  exit 1
fi

inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
for size in 1 7.9; do
  python3 "$root/bench/gen-profile.py" --size-mib "$size" >"$inputs/profile-$size.json"
done
# {"routes":[0,0,...,0]}, exactly the 8 MiB that build-config reads.
python3 -c 'import sys; n = (8 * 1024 * 1024 - 14) // 2; sys.stdout.write("{\"routes\":[0" + ",0" * n + "]}")' \
  >"$inputs/refused-8.json"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)"
echo "jq: $(jq --version); program: $build/src/vesk-service"
python3 "$root/bench/build_config_bench.py" "$build/src/vesk-service" "$runs" \
  "$inputs/profile-1.json" "$inputs/profile-7.9.json" --refused "$inputs/refused-8.json"
