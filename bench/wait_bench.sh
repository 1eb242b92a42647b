#!/usr/bin/env bash
# Builds the optimised service, the stand-in core and the held-status benchmark, and
# runs it as root: what 60 sessions holding a status over a quiet core cost the service
# in context switches, and how soon a new line of the core reaches its owner's held
# status (p50, p99).
#   bench/wait_bench.sh [build folder] [seconds per part, default 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
seconds=${2:-10}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" -DVESK_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" -j2 --target vesk-service standin-core vesk_client 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
g++ -std=c++20 -O2 -I"$root/src" "$root/bench/wait_bench.cpp" "$build/src/client/libvesk_client.a" -pthread \
  -o "$build/wait_bench"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr)"
"$build/wait_bench" "$build/src/vesk-service" "$build/tools/standin-core/standin-core" "$seconds"
