#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) and runs each for a
# short while, so that they keep building and the seeds keep passing.
#   fuzz/smoke.sh [SECONDS per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "$(nproc)"
exec fuzz/run.sh "${1:-20}"
