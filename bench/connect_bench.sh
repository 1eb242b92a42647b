#!/usr/bin/env bash
# Builds and runs the connect-to-running benchmark against a build tree: the native
# one, or the Windows one (then the benchmark is cross-built and run under Wine).
#   bench/connect_bench.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
runs=${2:-20}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" -DVESK_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" -j2 --target vesk_core standin-core 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
libs=("$build/src/core/libvesk_core.a" "$build/src/libvesk_events.a" "$build/src/libvesk_json.a")
if grep -q '^CMAKE_LINKER:.*mingw32' "$build/CMakeCache.txt"; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -static -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
    -D_WIN32_WINNT=0x0601 -I"$root/src" "$root/bench/connect_bench.cpp" "${libs[@]}" -lws2_32 \
    -o "$build/connect_bench.exe"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr), $(wine --version) (Windows build)"
  bash "$root/cmake/wine-run.sh" "$build/connect_bench.exe" "$build/tools/standin-core/standin-core.exe" "$runs"
else
  g++ -std=c++20 -O2 -I"$root/src" "$root/bench/connect_bench.cpp" "${libs[@]}" -pthread -o "$build/connect_bench"
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)"
  "$build/connect_bench" "$build/tools/standin-core/standin-core" "$runs"
fi
