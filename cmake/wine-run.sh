#!/usr/bin/env bash
# Runs a Windows program under Wine, in the prefix VESK_WINEPREFIX or else the
# "wineprefix" folder of the program's build tree. The prefix is made on first
# use, with Wine's crash debugger switched off so a crashing test ends at once.
#
# Wine's own background processes (its server and system services) are started
# here, detached from our standard streams, and stay up between programs: started
# by the program itself they would inherit its output pipes and hold them open
# after it ends, so every test would wait for Wine to shut down. `wineserver -k`
# with the same WINEPREFIX stops them.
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

server_running() {
  local pid
  for pid in $(pgrep wineserver 2>/dev/null); do
    # The server may end meanwhile: the redirect's own complaint goes too.
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

(
  flock 9
  if [[ ! -f "$WINEPREFIX/.vesk-ready" ]]; then
    wine wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1 9>&- || true
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f </dev/null >/dev/null 2>&1 9>&- || true
    # The making of the prefix leaves its own server and service manager behind; end
    # them, so that the prefix has one service manager, the persistent server's.
    wineserver -k </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w </dev/null >/dev/null 2>&1 9>&- || true
    touch "$WINEPREFIX/.vesk-ready"
  fi
  if ! server_running; then
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    # The service manager and the services it starts keep this boot's standard error
    # and debug channels: Wine keeps no event log, but its ReportEventW writes on the
    # "eventlog" channel, so a service's events are appended to services.log.
    WINEDEBUG=-all,+eventlog wine wineboot </dev/null >/dev/null 2>>"$WINEPREFIX/services.log" 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
# Wine starts its desktop process (explorer.exe /desktop) on demand, from whichever
# program first needs a desktop, and hands it that program's standard error. It then
# outlives the program and keeps the test runner's output pipe open, so the runner
# waits for a test that has ended (seen under Wine 8 and 10). A watcher, detached
# from every stream, waits for this program (the same process once exec'd) to end and
# then ends a desktop process of this prefix that holds our standard error; Wine
# starts a new one for the next program that needs it.
stderr_pipe=$(readlink /proc/$$/fd/2 || true)
if [[ "$stderr_pipe" == pipe:* ]]; then
  (
    trap '' INT TERM
    while kill -0 $$ 2>/dev/null; do sleep 0.5; done
    for pid in $(pgrep -f 'explorer\.exe /desktop' 2>/dev/null); do
      [[ "$(readlink "/proc/$pid/fd/2" 2>/dev/null)" == "$stderr_pipe" ]] || continue
      { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
      kill "$pid" 2>/dev/null || true
    done
  ) </dev/null >/dev/null 2>&1 9>&- &
  disown
fi
exec wine "$@"
