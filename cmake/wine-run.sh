#!/usr/bin/env bash
# Runs a Windows program under Wine, in the prefix VESK_WINEPREFIX or else the
# "wineprefix" folder beside the program's build tree. The prefix is made on first
# use, with Wine's crash debugger switched off so a crashing test ends at once.
set -euo pipefail
program="$1"
if [[ -z "${VESK_WINEPREFIX:-}" ]]; then
  dir=$(cd "$(dirname "$program")" && pwd)
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ "$dir" == / ]] && dir=$(cd "$(dirname "$program")" && pwd)
  VESK_WINEPREFIX="$dir/wineprefix"
fi
export WINEPREFIX="$VESK_WINEPREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [[ ! -f "$WINEPREFIX/.vesk-ready" ]]; then
    wine wineboot -i >/dev/null 2>&1 || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.vesk-ready"
  fi
  # Keep the server up between test programs rather than starting it for each.
  wineserver -p30 </dev/null >/dev/null 2>&1 || true
) 9>"$WINEPREFIX.lock"
exec wine "$@"
