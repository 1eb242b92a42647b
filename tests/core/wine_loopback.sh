#!/usr/bin/env bash
# Runs a Windows test program under Wine in a network namespace of its own that holds
# loopback alone, with a Wine prefix of its own (the first argument) whose system
# processes start in that namespace too.
#
# Why: the real core asks Wine, for each network interface that carries a default route,
# for iphlpapi's InitializeIpInterfaceEntry, which Wine 8 lacks, and stops with a panic.
# Wine answers that question from its device process, so the prefix's own system processes
# must see no default route: a prefix booted here, used by nothing else. Wine 10 has the
# function and needs none of this; the namespace stays all the same, because it also keeps
# the real core's traffic on a loopback of the test's own, under every Wine.
set -euo pipefail
if [[ "${1:-}" != --inside ]]; then
  if [[ $EUID -ne 0 ]]; then
    echo "this test needs root: it runs the core under Wine in a network namespace of its own" >&2
    exit 1
  fi
  exec unshare --net -- bash "$0" --inside "$@"
fi
shift
ip link set lo up
export VESK_WINEPREFIX="$1"
shift
exec bash "$(dirname "$0")/../../cmake/wine-run.sh" "$@"
