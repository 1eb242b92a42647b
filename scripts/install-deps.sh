#!/usr/bin/env bash
# Installs the Debian packages that the given jobs need and that are missing.
# Jobs: build (native), demo (the main job's end-to-end run), test (layout and static checks, native
# tests, sanitizers, Windows build under Wine, fuzz smoke), bench, package, core (the real core, built
# from its Go module by scripts/core.sh after the packages are in place).
# Works on Debian 12 and 13: where a package's name differs between releases, the name is
# chosen by what this machine's package lists offer (see pick below), not by the release's name.
set -euo pipefail
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"

# (grep reads to the end, not -q: under pipefail a writer cut off early would fail the test.)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep 'install ok installed' >/dev/null; }
available() { apt-cache policy "$1" 2>/dev/null | grep -E '^ +Candidate: [^(]' >/dev/null; }
listed=0
# Adds the first of the given names that is installed, or else the first the package lists
# offer (read again after an update if none is offered yet: a fresh machine has no lists).
pick() {
  local p
  for p in "$@"; do installed "$p" && { packages+=("$p"); return; }; done
  for _ in 1 2; do
    for p in "$@"; do available "$p" && { packages+=("$p"); return; }; done
    ((listed)) && break
    $sudo apt-get update -qq
    listed=1
  done
  echo "install-deps: none of these packages is available here: $*" >&2
  exit 1
}
# The sanitizer and fuzzer runtime of the release's clang: the unversioned package where the
# release has one, else the one named after clang's version (libclang-rt-14-dev, -19-dev).
clang_runtime() {
  local version
  # clang itself may not be installed yet: then the version its package depends on.
  version=$({ clang --version 2>/dev/null || true; } | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n1)
  [[ -n "$version" ]] || version=$({ apt-cache depends clang 2>/dev/null || true; } |
                                   sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n1)
  pick libclang-rt-dev ${version:+"libclang-rt-$version-dev"}
}

packages=(cmake ninja-build g++ python3 pkg-config git procps)
for job in "$@"; do
  case "$job" in
    build) ;;
    demo) packages+=(curl iproute2) ;;  # asks the core's control API; the real core runs in namespaces
    test) packages+=(libgtest-dev libre2-dev libssl-dev unicode-data clang
                     g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine
                     util-linux mount  # setpriv, unshare and mount for the Linux trust and privilege tests
                     curl iproute2  # the traffic tests: requests through the real core between namespaces
                     clang-format clang-tidy  # the layout check and the portable code's static checks
                     python3-jsonschema)  # the protocol reference's schema, checked against the service's replies
          clang_runtime ;;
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
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  ((listed)) || $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
for job in "$@"; do
  [[ "$job" == core ]] && bash "$(dirname "$0")/core.sh"
done
exit 0
