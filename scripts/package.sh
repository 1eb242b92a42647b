#!/usr/bin/env bash
# Builds the packages an administrator installs, into dist/:
#   vesk-service-<version>-x64.msi     the Windows installer (wixl, from the Windows build)
#   vesk-service_<version>_amd64.deb   the Debian package (dpkg-deb, from the Linux build)
#   SHA256SUMS                         both packages' digests
# <version> is the one in src/version.h. Neither package holds the proxy core.
#
# The builds are the test builds when they exist (build/native, build/windows), so the
# test command does not build twice; otherwise the script makes optimised builds of its
# own without the tests (build/package-native, build/package-windows).
#
# usage: scripts/package.sh [--msi-only] [--version N.N.N] [--out DIR]
#   --msi-only       the Windows installer alone (no SHA256SUMS)
#   --version V      a build that differs in its version alone (for upgrade tests), in
#                    build/package-windows-V; implies --msi-only
#   --out DIR        write the packages there instead of dist/
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

msi_only=0
override=""
out="$repo/dist"
while (($#)); do
  case "$1" in
    --msi-only) msi_only=1 ;;
    --version) override="${2:?--version needs N.N.N}"; msi_only=1; shift ;;
    --out) out="${2:?--out needs a folder}"; shift ;;
    *) echo "usage: scripts/package.sh [--msi-only] [--version N.N.N] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [[ -n "$override" && ! "$override" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package: --version must be N.N.N" >&2
  exit 2
fi

scripts/install-deps.sh package

fail() { echo "package: $*" >&2; exit 1; }

# The one version: the line of src/version.h that the build reads too.
version=$(sed -n 's/^inline constexpr std::string_view version = "\([0-9]*\.[0-9]*\.[0-9]*\)";$/\1/p' src/version.h)
[[ -n "$version" ]] || fail "src/version.h holds no version of the form N.N.N"
[[ -n "$override" ]] && version="$override"

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Reproducible timestamps: the last commit's time, unless the caller sets one.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}"

# build TREE TARGET... : builds the targets in an existing tree, quietly unless it fails.
build() {
  local tree="$1"; shift
  if ! nice cmake --build "$tree" --target "$@" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "building $* in $tree failed"
  fi
}

# configure TREE ARGS... : configures a tree of the packaging's own, without the tests.
configure() {
  local tree="$1"; shift
  if ! cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF "$@" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    fail "configuring $tree failed"
  fi
}

# ---- Windows: vesk-service.exe, veskctl.exe and the installer's custom action DLL
windows_tree=build/windows
if [[ -n "$override" ]]; then
  windows_tree="build/package-windows-$override"
  [[ -f "$windows_tree/CMakeCache.txt" ]] ||
    configure "$windows_tree" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DVESK_VERSION_OVERRIDE="$override"
elif [[ ! -f "$windows_tree/CMakeCache.txt" ]]; then
  windows_tree=build/package-windows
  [[ -f "$windows_tree/CMakeCache.txt" ]] ||
    configure "$windows_tree" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake"
fi
echo "== package: Windows programs ($windows_tree)"
build "$windows_tree" vesk-service veskctl vesk-setup
service_exe="$windows_tree/src/vesk-service.exe"
veskctl_exe="$windows_tree/src/veskctl/veskctl.exe"
setup_dll="$windows_tree/src/setup/vesk-setup.dll"

# The installer's File table needs each program's file version, which wixl does not
# read: take it from the programs themselves, and refuse programs of another version.
file_version() {
  python3 tools/pe_version.py "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["fileVersion"])'
}
service_file_version=$(file_version "$service_exe") || fail "cannot read the version of $service_exe"
veskctl_file_version=$(file_version "$veskctl_exe") || fail "cannot read the version of $veskctl_exe"
for v in "$service_file_version" "$veskctl_file_version"; do
  [[ "$v" == "$version.0" ]] || fail "the Windows programs in $windows_tree are version $v, not $version.0"
done

msi="vesk-service-$version-x64.msi"
echo "== package: $msi"
# The product code follows from the upgrade code and the version: a rebuild of a version
# is the same product, and every version is a product of its own (a major upgrade).
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9a-fA-F-]*\)".*/\1/p' dist/windows/vesk-service.wxs)
[[ -n "$upgrade_code" ]] || fail "dist/windows/vesk-service.wxs names no UpgradeCode"
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
               "$upgrade_code" "$version")
# wixl finds sources by paths relative to the current folder only.
if ! wixl -a x64 -D Version="$version" -D ProductCode="{$product_code}" \
       -D ServiceExe="$service_exe" -D VeskctlExe="$veskctl_exe" -D SetupDll="$setup_dll" \
       -o "$work/$msi" dist/windows/vesk-service.wxs >"$work/wixl.log" 2>&1; then
  cat "$work/wixl.log" >&2
  fail "wixl failed"
fi
# Versioned files carry their version and language, and no hash (that is for unversioned ones).
for row in "VeskServiceExe $service_file_version" "VeskctlExe $veskctl_file_version"; do
  set -- $row
  msibuild "$work/$msi" -q "UPDATE \`File\` SET \`Version\` = '$2', \`Language\` = '1033' WHERE \`File\` = '$1'" ||
    fail "cannot set the version of $1"
  msibuild "$work/$msi" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$1'" || fail "cannot drop the hash of $1"
done
# A service that cannot be made fails the install (msidbServiceInstallErrorControlVital,
# which wixl does not write) instead of leaving the programs without their service.
vital="UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ServiceInstall\` = 'VeskService'"
msibuild "$work/$msi" -q "$vital" || fail "cannot make the service vital"
mv "$work/$msi" "$out/$msi"

if ((msi_only)); then
  echo "== package: wrote $out/$msi"
  exit 0
fi

# ---- Linux: vesk-service and veskctl, the systemd unit of dist/linux
native_tree=build/native
if [[ ! -f "$native_tree/CMakeCache.txt" ]]; then
  native_tree=build/package-native
  [[ -f "$native_tree/CMakeCache.txt" ]] || configure "$native_tree" -DCMAKE_CXX_COMPILER=g++
fi
echo "== package: Linux programs ($native_tree)"
build "$native_tree" vesk-service veskctl
[[ "$("$native_tree/src/vesk-service" version)" == "vesk-service $version" ]] ||
  fail "the Linux program in $native_tree is not version $version"

deb="vesk-service_${version}_amd64.deb"
echo "== package: $deb"
maintainer="${VESK_DEB_MAINTAINER:-Vesk <packages@vesk.invalid>}"
root="$work/deb"
home="$root/opt/vesk/service"
doc="$root/usr/share/doc/vesk-service"
install -d -m 755 "$home" "$home/rules" "$root/lib/systemd/system" "$doc" "$root/usr/share/lintian/overrides" \
  "$root/DEBIAN"
install -m 755 "$native_tree/src/vesk-service" "$home/vesk-service"
install -m 755 "$native_tree/src/veskctl/veskctl" "$home/veskctl"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$home/vesk-service" "$home/veskctl"
install -m 644 dist/linux/vesk-service.service "$root/lib/systemd/system/vesk-service.service"
install -m 644 dist/linux/package/README.Debian "$doc/README.Debian"
install -m 644 dist/linux/package/copyright "$doc/copyright"
install -m 644 dist/linux/package/lintian-overrides "$root/usr/share/lintian/overrides/vesk-service"
{
  printf 'vesk-service (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"
for script in postinst prerm postrm; do
  install -m 755 "dist/linux/package/$script" "$root/DEBIAN/$script"
done

# The libraries the programs link, as the distribution's shared-library files name them.
mkdir -p "$work/shlibs/debian"
printf 'Source: vesk-service\n\nPackage: vesk-service\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$home/vesk-service" -e"$home/veskctl" 2>"$work/shlibdeps.log" |
          sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
[[ -n "$depends" ]] || fail "dpkg-shlibdeps found no dependencies"

installed_size=$(du -s -k --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@MAINTAINER@/$maintainer/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" dist/linux/package/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort | xargs md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$deb" >/dev/null

(cd "$out" && sha256sum "$msi" "$deb" >SHA256SUMS)
echo "== package: wrote $out/$msi, $out/$deb and $out/SHA256SUMS"
