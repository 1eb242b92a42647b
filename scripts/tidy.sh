#!/usr/bin/env bash
# clang-tidy with the committed .clang-tidy on the portable code: every src/ file that is not
# _windows / _posix. Uses the native build's compile database, so it runs after
# `cmake --preset native`. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
database=${1:-build/native}
tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$tidy" >/dev/null; then
  echo "tidy: $tidy not found (scripts/install-deps.sh test installs it)" >&2
  exit 2
fi
if [[ ! -f "$database/compile_commands.json" ]]; then
  echo "tidy: no $database/compile_commands.json; run cmake --preset native first" >&2
  exit 2
fi
version=$("$tidy" --version | sed -n 's/.*LLVM version \([0-9][0-9]*\).*/\1/p')
[[ "$version" == 14 || "$version" == 19 ]] || echo "tidy: clang-tidy $version (the checks were tried with 14 and 19)"

mapfile -t files < <(git ls-files -- 'src/*.cpp' | grep -vE '_(windows|posix)\.cpp$')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# GCC's own warning options in the database mean nothing to clang; each file is one job.
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p "$database" --quiet --extra-arg=-Wno-unknown-warning-option \
  >"$log" 2>&1 || status=$?
findings=$(grep -cE ': (warning|error): ' "$log" || true)
if ((status != 0 || findings != 0)); then
  grep -vE '^[0-9]+ warnings( and [0-9]+ errors)? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' "$log" >&2
  echo "tidy: $findings finding(s) in the portable code" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files, no findings (clang-tidy $version)"
