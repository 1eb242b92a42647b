#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) on Debian 13 (trixie) on a Debian 12 machine: lays out
# a trixie tree with debootstrap from this machine's own configured Debian mirror, clones the
# committed HEAD into it, and runs the test command there as root, in a mount and PID namespace of
# its own whose root is the tree (pivot_root, not chroot, so that the tests' network namespaces
# and their mounts work as on a real machine). The network is the machine's (apt and the Go module
# proxy are reached as here). Not part of the test command: it takes about as long as the test
# command itself, plus the tree's packages.
#
#   bash scripts/debian13.sh [--shell] [TREE]
#
# TREE defaults to /var/tmp/vesk-debian13 (outside the work tree, so that the test command's own
# clean-up of build/ never walks into it); a tree already laid out there is reused, its clone
# replaced. --shell opens a shell in the tree instead of running the tests.
# Lent to the tree when the machine has them: the Go toolchain at /usr/local/go (read-only), Go's
# module cache as a read-only file proxy in front of the machine's own (GOPROXY), so the core
# builds without downloading its modules again, and the machine's trusted certificates. Prints
# what it ran and how it ended; the whole output is also kept in TREE/run.log.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
shell=0
if [[ "${1:-}" == "--shell" ]]; then
  shell=1
  shift
fi
base=${1:-/var/tmp/vesk-debian13}
root="$base/root"
suite=trixie

fail() { echo "debian13: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, namespaces, pivot_root)"
command -v unshare >/dev/null || fail "unshare is missing (apt-get install util-linux)"
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# This machine's mirrors, as apt itself reads them from /etc/apt/sources.list(.d): the Debian
# archive is the site that serves the machine's own release, the security archive the one that
# serves <release>-security. The tree gets the same sites with trixie's suites.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n "$codename" ]] || fail "cannot tell this machine's Debian release from /etc/os-release"
targets=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Created-By: Packages' 2>/dev/null | sort -u)
mirror=$(awk -v r="$codename" '$2 == r {print $1; exit}' <<<"$targets")
security=$(awk -v r="$codename-security" '$2 == r {print $1; exit}' <<<"$targets")
[[ -n "$mirror" ]] || fail "no configured apt source serves $codename (run apt-get update first?)"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$base"
log="$base/run.log"
exec > >(tee "$log") 2>&1

# debootstrap removes its own work folder when it has finished; a tree that still has it was
# interrupted and is laid out again.
if [[ ! -f "$root/etc/debian_version" || -d "$root/debootstrap" ]]; then
  rm -rf "$root"
  echo "debian13: debootstrap $suite from $mirror into $root"
  debootstrap --variant=minbase --keyring="$keyring" "$suite" "$root" "$mirror"
fi
{
  echo "deb $mirror $suite main"
  echo "deb $mirror $suite-updates main"
  [[ -z "$security" ]] || echo "deb $security $suite-security main"
} >"$root/etc/apt/sources.list"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The committed HEAD, as CI takes it: a clone, so git ls-files (the layout and tidy checks) works.
rm -rf "$root/work/vesk"
mkdir -p "$root/work"
git clone --quiet --no-hardlinks "$repo" "$root/work/vesk"
commit=$(git -C "$root/work/vesk" log -1 --format='%h %s')
dirty=""
[[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ]] || dirty=" (uncommitted changes here are not in it)"

go_root=""
[[ -x /usr/local/go/bin/go ]] && go_root=/usr/local/go
mod_cache=""
if [[ -n "$go_root" ]]; then
  mod_cache=$("$go_root/bin/go" env GOMODCACHE)
  [[ -d "$mod_cache/cache/download" ]] || mod_cache=""
fi
# The machine's trusted certificates, so that HTTPS (the Go module proxy) is reached as here.
certificates=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}
[[ -f "$certificates" ]] || certificates=""
host_proxy=$([[ -n "$go_root" ]] && "$go_root/bin/go" env GOPROXY || echo "https://proxy.golang.org,direct")

echo "debian13: tree $root: Debian $(cat "$root/etc/debian_version") from $mirror"
echo "debian13: sources $commit$dirty"
echo "debian13: lent read-only: ${go_root:-no Go toolchain}${mod_cache:+, Go module cache $mod_cache}${certificates:+, certificates $certificates}"
if ((shell)); then
  inner="cd /work/vesk && exec bash -i"
else
  echo "debian13: running bash scripts/test.sh in the tree ($(date -u '+%Y-%m-%d %H:%M UTC'))"
  inner="cd /work/vesk && bash scripts/test.sh"
fi

# Inside the new namespaces: the tree becomes / (pivot_root) with its own /proc for the new PID
# namespace, the machine's /dev (for /dev/net/tun) and /sys, fresh /tmp and /run, and the lent
# folders bound read-only. The old root is detached, so nothing outside the tree is reachable.
status=0
unshare --mount --pid --fork --kill-child --propagation private env \
  ROOT="$root" GO_ROOT="$go_root" MOD_CACHE="$mod_cache" HOST_PROXY="$host_proxy" CERTIFICATES="$certificates" INNER="$inner" \
  bash -euo pipefail -c '
    mount --bind "$ROOT" "$ROOT"
    mount -t proc proc "$ROOT/proc"
    mount --rbind /sys "$ROOT/sys"
    mount --rbind /dev "$ROOT/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
    path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    proxy=""
    if [[ -n "$GO_ROOT" ]]; then
      mkdir -p "$ROOT/usr/local/go"
      mount --bind "$GO_ROOT" "$ROOT/usr/local/go"
      mount -o remount,bind,ro "$ROOT/usr/local/go"
      path=/usr/local/go/bin:$path
    fi
    if [[ -n "$MOD_CACHE" ]]; then
      mkdir -p "$ROOT/srv/go-modules"
      mount --bind "$MOD_CACHE/cache/download" "$ROOT/srv/go-modules"
      mount -o remount,bind,ro "$ROOT/srv/go-modules"
      proxy="file:///srv/go-modules,$HOST_PROXY"
    fi
    certificates=""
    if [[ -n "$CERTIFICATES" ]]; then
      touch "$ROOT/srv/certificates.crt"
      mount --bind "$CERTIFICATES" "$ROOT/srv/certificates.crt"
      mount -o remount,bind,ro "$ROOT/srv/certificates.crt"
      certificates=/srv/certificates.crt
    fi
    mkdir -p "$ROOT/.old-root"
    cd "$ROOT"
    pivot_root . .old-root
    umount -l /.old-root
    rmdir /.old-root
    exec env -i HOME=/root PATH="$path" LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI="$CI"} \
      ${proxy:+GOPROXY="$proxy"} ${certificates:+SSL_CERT_FILE="$certificates"} bash -c "$INNER"
  ' || status=$?
((shell)) && exit "$status"
if ((status == 0)); then
  echo "debian13: the test command passed on Debian $(cat "$root/etc/debian_version") ($commit)"
else
  echo "debian13: the test command FAILED (exit $status) on Debian $(cat "$root/etc/debian_version") ($commit)"
fi
exit "$status"
