#!/usr/bin/env bash
# The real core through the service, in two network namespaces of the benchmark's own (root):
# connect to "running" against the core started by hand, disconnect to "stopped", a 256 MiB
# download through the TUN and a node against the same download straight, memory at rest.
#   bench/traffic_bench.sh [build folder] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
runs=${2:-20}
bash "$root/scripts/core.sh" >/dev/null
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset native -B "$build" -DVESK_TESTS=OFF >/dev/null
fi
if ! log=$(cmake --build "$build" -j2 --target vesk-service veskctl 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
core="$(bash "$root/scripts/core.sh" --print)/sing-box"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(uname -sr)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); core: $("$core" version | head -n1)"
python3 "$root/bench/traffic_bench.py" "$build/src/vesk-service" "$build/src/veskctl/veskctl" "$core" \
  "$root/tools/page-server.py" "$runs"
