#!/usr/bin/env bash
# Formats the C++ sources (src, tests, tools, fuzz, bench) with the committed .clang-format.
#   scripts/format.sh           rewrites every file that differs
#   scripts/format.sh --check   changes nothing; names each file that differs and fails
# The code lays out the same with clang-format 14 (Debian 12) and 19 (Debian 13); another
# version may lay some lines out differently, so the check says which version it ran with.
set -euo pipefail
cd "$(dirname "$0")/.."
checked_with=" 14 19 "

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "format: $formatter not found (scripts/install-deps.sh test installs it)" >&2
  exit 2
fi
version=$("$formatter" --version | sed -n 's/.*clang-format version \([0-9][0-9]*\).*/\1/p')
note=""
[[ "$checked_with" == *" $version "* ]] || note=" (the layout was checked with clang-format${checked_with% })"

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
                                     'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
if ((check)); then
  # One run over every file; each difference is reported as "<file>:<line>:<col>: error: ...".
  status=0
  report=$("$formatter" --style=file --dry-run --Werror --ferror-limit=1 "${files[@]}" 2>&1) || status=$?
  mapfile -t differ < <(sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: code should be clang-formatted.*/\1/p' \
                        <<<"$report" | sort -u)
  if ((status != 0 && ${#differ[@]} == 0)); then
    echo "format: clang-format $version failed:" >&2
    echo "$report" >&2
    exit 2
  fi
  if ((${#differ[@]})); then
    echo "format: clang-format $version$note would change ${#differ[@]} file(s); run scripts/format.sh:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files as clang-format $version lays them out$note"
else
  "$formatter" --style=file -i "${files[@]}"
  echo "format: ${#files[@]} files formatted with clang-format $version$note"
fi
