#!/usr/bin/env bash
# Every test on a fresh Debian machine: installs what is missing, then builds and
# runs the tests natively (optimised, with ASan+UBSan, with TSan), runs the demo, cross-builds the
# Windows program and runs the same tests under Wine, and smoke-runs the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

run_preset() {
  local preset="$1"; shift
  echo "== $preset: build"
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset"
}

run_preset native
# The README's main job, as a new user runs it: the service supervising a core.
echo "== demo: the service running a core end to end"
bash scripts/demo.sh
run_preset asan
if [[ -f tests/core/CMakeLists.txt ]]; then
  # The supervisor and the control service have threads of their own worth racing.
  echo "== tsan: build"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  echo "== tsan: test"
  ctest --preset tsan -R '^(core|service)\.'
fi
# The Windows build also checks that it plans byte for byte what the Linux one does.
run_preset windows -DVESK_NATIVE_PROGRAM="$PWD/build/native/src/vesk-service"
# Wine's background processes stay up between test programs; stop them.
WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k 2>/dev/null || true
# The packages an administrator installs, made from the two builds above, then installed,
# upgraded and removed: the Windows installer under Wine (a fresh prefix per scenario),
# the Debian package in a scratch root.
echo "== packages: build, install, upgrade, remove"
bash scripts/package.sh
python3 tests/package/package_test.py
if [[ -x fuzz/smoke.sh ]]; then
  echo "== fuzz: smoke run"
  fuzz/smoke.sh
fi
echo "== all tests passed"
