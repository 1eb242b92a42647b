#!/usr/bin/env bash
# Installs the Debian packages that the given jobs need and that are missing.
# Jobs: build (native), demo (the main job's end-to-end run), test (layout and static checks, native
# tests, sanitizers, Windows build under Wine, fuzz smoke), bench, package, core (the real core, built
# from its Go module by scripts/core.sh after the packages are in place).
set -euo pipefail

packages=(cmake ninja-build g++ python3 pkg-config git procps)
for job in "$@"; do
  case "$job" in
    build) ;;
    demo) packages+=(curl iproute2) ;;  # asks the core's control API; the real core runs in namespaces
    test) packages+=(libgtest-dev libre2-dev libssl-dev unicode-data clang libclang-rt-14-dev
                     g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine
                     util-linux mount  # setpriv, unshare and mount for the Linux trust and privilege tests
                     clang-format clang-tidy  # the layout check and the portable code's static checks
                     python3-jsonschema) ;;  # the protocol reference's schema, checked against the service's replies
    bench) packages+=(libssl-dev jq time clang) ;;
    # The Windows cross build, wixl and msibuild for the installer, osslsigncode to sign it,
    # dpkg-dev (dpkg-shlibdeps, dpkg-buildflags), lintian and man-db for the Debian package;
    # systemd (systemd-analyze, systemd-sysusers), strace, iproute2 and util-linux for the
    # unit's and the maintainer scripts' tests.
    package) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools wixl msitools osslsigncode dpkg-dev lintian
                        binutils man-db systemd strace iproute2 util-linux) ;;
    core) packages+=(iproute2) ;;  # the real core's tests run it in network namespaces of their own
    *) echo "install-deps: unknown job '$job'" >&2; exit 2 ;;
  esac
done
packages+=(libssl-dev)  # the rule-set store's SHA-256 on Linux

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for job in "$@"; do
  [[ "$job" == core ]] && bash "$(dirname "$0")/core.sh"
done
exit 0
