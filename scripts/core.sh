#!/usr/bin/env bash
# Builds the proxy core (sing-box) from its Go module at the pinned release, for Linux and for
# Windows x64, into build/core/<version>/ (outside the tracked files), and reuses that build
# when it is there. Only the install command line and the version pin live here; the core's
# source comes from the Go module proxy into Go's own module cache.
#
#   bash scripts/core.sh          # build (or reuse) both; prints the two paths
#   bash scripts/core.sh --print  # print the folder the builds go to, build nothing
#
# Build tags, the smallest set the planned configuration and the tests need:
#   with_clash_api  the control API the service probes and the client asks (experimental.clash_api)
#   with_gvisor     the TUN inbound's default stack ("mixed" needs gVisor; without it the core
#                   falls back to "system", which is not what users of the official builds get)
#   with_quic       the QUIC node types the planner runs: hysteria, hysteria2, tuic
#   with_utls       uTLS fingerprints and REALITY on a subscription's TLS nodes
set -euo pipefail
cd "$(dirname "$0")/.."

# The pinned release: the newest 1.14.x that the module proxy listed when it was pinned.
core_version=v1.14.1
core_module=github.com/sagernet/sing-box
core_tags=with_clash_api,with_gvisor,with_quic,with_utls
go_needed=1.24   # the core's go.mod asks for this or newer

out="$PWD/build/core/$core_version"
if [[ "${1:-}" == "--print" ]]; then
  echo "$out"
  exit 0
fi

linux="$out/sing-box"
windows="$out/sing-box.exe"
if [[ -x "$linux" && -f "$windows" ]]; then
  echo "core: sing-box $core_version already built (cache warm): $linux, $windows"
  exit 0
fi

fail() { echo "core: $*" >&2; exit 1; }
if ! command -v go >/dev/null; then
  [[ -x /usr/local/go/bin/go ]] && export PATH="/usr/local/go/bin:$PATH"
fi
command -v go >/dev/null || fail "Go is missing: the core needs Go $go_needed or newer.
  On Debian: apt-get install golang-go (Debian 13 has 1.24; on Debian 12 use bookworm-backports:
  apt-get install -t bookworm-backports golang-go), or install Go from its official release
  into /usr/local/go and put /usr/local/go/bin on the PATH."
have=$(go env GOVERSION)       # go1.26.8
have=${have#go}
if [[ "$(printf '%s\n%s\n' "$go_needed" "$have" | sort -V | head -n1)" != "$go_needed" ]]; then
  fail "Go $have is too old: the core $core_version needs Go $go_needed or newer.
  On Debian 12: apt-get install -t bookworm-backports golang-go, or install the official release."
fi

echo "core: building sing-box $core_version from its module with Go $have (tags $core_tags)"
start=$SECONDS
# A GOPATH of our own only to receive the programs; the module and build caches stay Go's own,
# so a second build (or the other platform's) reuses what was downloaded and compiled.
gopath=$(mktemp -d)
trap 'rm -rf "$gopath"' EXIT
export GOMODCACHE="${GOMODCACHE:-$(go env GOMODCACHE)}" GOCACHE="${GOCACHE:-$(go env GOCACHE)}"
export GOFLAGS="-mod=mod" GOTOOLCHAIN=local
ldflags="-s -w -buildid= -X $core_module/constant.Version=${core_version#v}"

# Reaching the module proxy is the first thing that can fail: say so plainly.
if ! list=$(go list -m "$core_module@$core_version" 2>&1); then
  fail "cannot fetch $core_module@$core_version from the Go module proxy ($(go env GOPROXY)):
$list"
fi

install_core() {
  GOPATH="$gopath" CGO_ENABLED=0 go install -trimpath -tags "$core_tags" -ldflags "$ldflags" \
    "$core_module/cmd/sing-box@$core_version"
}
echo "core: linux/amd64"
install_core
echo "core: windows/amd64"
GOOS=windows GOARCH=amd64 install_core

mkdir -p "$out"
install -m 0755 "$gopath/bin/sing-box" "$linux.tmp" && mv "$linux.tmp" "$linux"
install -m 0755 "$gopath/bin/windows_amd64/sing-box.exe" "$windows.tmp" && mv "$windows.tmp" "$windows"
echo "core: built in $((SECONDS - start)) s: $linux, $windows ($(du -sh "$out" | cut -f1) on disk;" \
  "module cache $(du -sh "$GOMODCACHE" 2>/dev/null | cut -f1), build cache $(du -sh "$GOCACHE" 2>/dev/null | cut -f1))"
"$linux" version | head -n1
