#!/usr/bin/env bash
# Every test on a fresh Debian machine: installs what is missing (the real core too, built from its
# Go module by scripts/core.sh, or reused from build/core/), then builds and
# runs the tests natively (optimised, with ASan+UBSan, with TSan), runs the demo, cross-builds the
# Windows program and runs the same tests under Wine, and smoke-runs the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test core
jobs=$(nproc)

# Every Wine server this command started ends with it, passed or failed: each prefix under
# build/ is told `wineserver -k`, which ends the server with its service manager and device
# processes. A server whose prefix has been removed meanwhile is found by its environment
# and ended by its process id, with the processes of that prefix.
# It runs as the EXIT trap: a server that ends while it is being looked at is not a failure,
# so errexit and pipefail are off here, and the run's own status is what the command exits with.
end_wine_servers() {
  local status=$? prefix pid server_prefix pids
  set +e +o pipefail
  if command -v wineserver >/dev/null; then
    while IFS= read -r prefix; do
      WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
    done < <(find "$PWD/build" -name system.reg -printf '%h\n' 2>/dev/null | sort -u)
  fi
  for pid in $(pgrep -f wineserver 2>/dev/null); do
    server_prefix=$({ tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
    [[ "$server_prefix" == "$PWD/build/"* && ! -d "$server_prefix" ]] || continue
    pids=$pid
    for p in $(pgrep -f '\.exe' 2>/dev/null); do
      { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$server_prefix" && pids+=" $p"
    done
    kill $pids 2>/dev/null || true
  done
  exit "$status"
}
trap end_wine_servers EXIT

run_preset() {
  local preset="$1"; shift
  echo "== $preset: build"
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset"
}

# The layout first: cheap, and a failure names the files to run scripts/format.sh on.
echo "== format: the C++ files as .clang-format lays them out"
scripts/format.sh --check

run_preset native
# The portable code's static checks, on the native build's compile database.
echo "== tidy: clang-tidy on the portable code"
scripts/tidy.sh
# The README's main job, as a new user runs it: the service supervising a core.
echo "== demo: the service running a core end to end"
bash scripts/demo.sh
# Every command line of the Linux sections of the README and docs/, run as shown after the main job.
echo "== readme: the documents' Linux command lines, and their links"
python3 tests/readme/readme_test.py
python3 tests/readme/links_test.py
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
# The packages an administrator installs, built in trees of their own, then built again
# from a copy of the sources and compared, signed with a test certificate, installed,
# upgraded and removed: the Windows installer under Wine (a fresh prefix per scenario),
# the Debian package in a scratch root; and the unit's confinement tried on the real core.
echo "== packages: build, rebuild and compare, sign, install, upgrade, remove"
bash scripts/package.sh
python3 tests/package/package_test.py
python3 tests/package/unit_test.py
if [[ -x fuzz/smoke.sh ]]; then
  echo "== fuzz: smoke run"
  fuzz/smoke.sh
fi
echo "== all tests passed"
