#!/usr/bin/env bash
# Builds the optimised service, the stand-in core and the control service benchmark,
# and runs it: round-trip latency under load beside a line-echo floor, memory after
# many sessions, wake-ups at rest, and the bounds under hostile clients ("load" or
# "bounds" runs only that part; "budget" only its 256 lines just under 1 MiB).
#   bench/service_bench.sh [build folder] [seconds per load step] [all|load|bounds|budget]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
seconds=${2:-3}
part=${3:-all}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" -DVESK_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" -j2 --target vesk-service standin-core vesk_client 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
lib="$build/src/client/libvesk_client.a"
g++ -std=c++20 -O2 -I"$root/src" "$root/bench/service_bench.cpp" "$lib" -pthread -o "$build/service_bench"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)"
"$build/service_bench" "$build/src/vesk-service" "$build/tools/standin-core/standin-core" "$seconds" "$part"
