#!/usr/bin/env bash
# Builds the packages an administrator installs, into dist/:
#   vesk-service-<version>-x64.msi     the Windows installer (wixl, from the Windows build)
#   vesk-service_<version>-<revision>_amd64.deb
#                                      the Debian package (dpkg-deb, from the Linux build)
#   SHA256SUMS                         both packages' digests
# <version> is the one in src/version.h, <revision> the newest entry's of
# dist/linux/package/changelog. Neither package holds the proxy core.
#
# The programs are built in trees of the packages' own, without the tests and never the
# test trees (build/package-native with Debian's hardening flags, build/package-windows),
# so that the same commit gives the same bytes wherever and whenever it is built.
# Signing: see the VESK_SIGN_* variables below.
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

# Reproducible builds: every time in the packages (the programs, the cabinet's files, the
# installer's summary, the .deb's members) is the last commit's time, unless the caller
# sets one. Outside a git checkout there is no such time: the caller must give it.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
fi
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'"
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C

# Signing: with a certificate and key named, the Windows programs, the custom action's
# library and the installer are signed (Authenticode, SHA-256) by osslsigncode; without
# them the packages are unsigned, which is said once.
#   VESK_SIGN_PKCS12         a PKCS#12 file with the certificate chain and the key, and
#   VESK_SIGN_PASSWORD_FILE  a file whose first line is its password;
# or
#   VESK_SIGN_PKCS11_MODULE  a PKCS#11 module (a token or HSM), with
#   VESK_SIGN_PKCS11_CERT    the certificate (a file, or a pkcs11: URI) and
#   VESK_SIGN_PKCS11_KEY     the key's pkcs11: URI (and VESK_SIGN_PASSWORD_FILE for its PIN);
# and in both cases
#   VESK_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server, so that the signatures outlive the
#                            certificate; "none" signs without one (tests only).
sign_args=()
if [[ -n "${VESK_SIGN_PKCS12:-}" || -n "${VESK_SIGN_PKCS11_MODULE:-}" ]]; then
  [[ -n "${VESK_SIGN_TIMESTAMP_URL:-}" ]] || fail "signing needs VESK_SIGN_TIMESTAMP_URL (or 'none')"
  if [[ -n "${VESK_SIGN_PKCS12:-}" ]]; then
    [[ -f "$VESK_SIGN_PKCS12" && -f "${VESK_SIGN_PASSWORD_FILE:-}" ]] ||
      fail "VESK_SIGN_PKCS12 and VESK_SIGN_PASSWORD_FILE must name existing files"
    sign_args=(-pkcs12 "$VESK_SIGN_PKCS12" -readpass "$VESK_SIGN_PASSWORD_FILE")
  else
    [[ -n "${VESK_SIGN_PKCS11_CERT:-}" && -n "${VESK_SIGN_PKCS11_KEY:-}" ]] ||
      fail "VESK_SIGN_PKCS11_MODULE needs VESK_SIGN_PKCS11_CERT and VESK_SIGN_PKCS11_KEY"
    sign_args=(-pkcs11module "$VESK_SIGN_PKCS11_MODULE" -pkcs11cert "$VESK_SIGN_PKCS11_CERT"
               -key "$VESK_SIGN_PKCS11_KEY")
    [[ -n "${VESK_SIGN_PASSWORD_FILE:-}" ]] && sign_args+=(-readpass "$VESK_SIGN_PASSWORD_FILE")
  fi
  sign_args+=(-h sha256 -n "Vesk service" -i "https://vesk.invalid/")
  [[ "$VESK_SIGN_TIMESTAMP_URL" != none ]] && sign_args+=(-ts "$VESK_SIGN_TIMESTAMP_URL")
else
  echo "== package: no signing certificate named (VESK_SIGN_PKCS12 or VESK_SIGN_PKCS11_MODULE): unsigned"
fi

# sign FILE : signs FILE in place and checks the signature.
sign() {
  local file="$1" signed="$work/signed.$$"
  ((${#sign_args[@]})) || return 0
  osslsigncode sign "${sign_args[@]}" -in "$file" -out "$signed" >"$work/sign.log" 2>&1 ||
    { cat "$work/sign.log" >&2; fail "cannot sign $file"; }
  mv "$signed" "$file"
  check_signature "$file"
}
check_signature() {
  # Without a timestamp the certificate must be valid now; -ignore-timestamp checks the
  # signature and the chain alone either way.
  local chain=()
  [[ -n "${VESK_SIGN_CAFILE:-}" ]] && chain=(-CAfile "$VESK_SIGN_CAFILE")
  osslsigncode verify "${chain[@]}" -in "$1" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "the signature of $1 does not verify"; }
}

# build TREE TARGET... : builds the targets in a tree, quietly unless it fails.
build() {
  local tree="$1"; shift
  if ! nice cmake --build "$tree" --target "$@" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "building $* in $tree failed"
  fi
}

# configure TREE ARGS... : configures a tree of the packaging's own, without the tests,
# each time (so that flags given here always hold, whatever the tree held before).
configure() {
  local tree="$1"; shift
  if ! cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF "$@" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    fail "configuring $tree failed"
  fi
}

# The packages' programs come from trees of their own, never the test trees, so that the
# same commit gives the same bytes wherever it is built: no source paths (mapped to "."),
# no link times (the PE header's is left zero), the same flags.
prefix_map="-ffile-prefix-map=$repo=."

# ---- Windows: vesk-service.exe, veskctl.exe and the installer's custom action DLL
# The linker keeps what the toolchain file asks for: NX, ASLR and high-entropy ASLR.
windows_tree=build/package-windows
[[ -n "$override" ]] && windows_tree="build/package-windows-$override"
configure "$windows_tree" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
  -DVESK_VERSION_OVERRIDE="$override" -DCMAKE_CXX_FLAGS="$prefix_map"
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
setup_file_version=$(file_version "$setup_dll") || fail "cannot read the version of $setup_dll"
for v in "$service_file_version" "$veskctl_file_version" "$setup_file_version"; do
  [[ "$v" == "$version.0" ]] || fail "the Windows programs in $windows_tree are version $v, not $version.0"
done

# What goes into the installer, in a folder of its own: signed when signing, and with the
# one time, as the cabinet keeps the files' modification times.
msi_files="$work/msi-files"
mkdir -p "$msi_files"
cp "$service_exe" "$msi_files/vesk-service.exe"
cp "$veskctl_exe" "$msi_files/veskctl.exe"
cp "$setup_dll" "$msi_files/vesk-setup.dll"
cp dist/THIRD-PARTY-NOTICES.txt "$msi_files/THIRD-PARTY-NOTICES.txt"
cp dist/windows/vesk.ico "$msi_files/vesk.ico"
# Each padded to 8 bytes with its PE checksum written, so that a signature removed from
# it (osslsigncode remove-signature) gives back these bytes; then signed.
for f in vesk-service.exe veskctl.exe vesk-setup.dll; do
  python3 tools/pe_pad.py "$msi_files/$f" || fail "cannot prepare $f"
  sign "$msi_files/$f"
done
touch -d "@$SOURCE_DATE_EPOCH" "$msi_files"/*

msi="vesk-service-$version-x64.msi"
echo "== package: $msi"
# The product code follows from the upgrade code and the version: a rebuild of a version
# is the same product, and every version is a product of its own (a major upgrade).
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9a-fA-F-]*\)".*/\1/p' dist/windows/vesk-service.wxs)
[[ -n "$upgrade_code" ]] || fail "dist/windows/vesk-service.wxs names no UpgradeCode"
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
               "$upgrade_code" "$version")
# The package code names this one package: made from everything in it (the sources of the
# installer and the files it carries), so that every different package has its own and a
# rebuild of the same inputs the same one.
package_code=$(cat dist/windows/vesk-service.wxs "$msi_files"/* | sha256sum | cut -c1-32 |
               python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2] + input())).upper())' \
               "$upgrade_code" "$version")
# wixl finds sources by paths relative to the current folder only.
if ! (cd "$msi_files" && wixl -a x64 -D Version="$version" -D ProductCode="{$product_code}" \
       -D ServiceExe=vesk-service.exe -D VeskctlExe=veskctl.exe \
       -D SetupDll=vesk-setup.dll -D Notices=THIRD-PARTY-NOTICES.txt -D Icon=vesk.ico \
       -o "$work/$msi" "$repo/dist/windows/vesk-service.wxs") >"$work/wixl.log" 2>&1; then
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
# What wixl has no elements for, as Windows Installer 5 tables:
# - the service's recovery actions, set by the installer so that they hold from the
#   first start (restart after 5 s, twice; then nothing; the count starts again after a
#   day without failures, as the service sets them after an "sc create" install), and
#   the flag that makes a service stopping with an error count as failed;
# - the service folder's permissions: SYSTEM and Administrators full control, Users read
#   and execute, nothing inherited from the parent, whatever folder INSTALLDIR names
#   (a public property: "msiexec ... INSTALLDIR=D:\x\service" must not give ordinary
#   users a folder whose programs run as LocalSystem); the same for the folder above
#   (VESKDIR, made INSTALLDIR's parent), where the service trusts the client.
folder_sddl="D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
q() { msibuild "$work/$msi" -q "$1" || fail "cannot write the installer's table: $1"; }
q "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255), \`Command\` CHAR(255), \`Actions\` CHAR(255), \`DelayActions\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
q "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('VeskServiceRecovery', 'VeskService', 1, 86400, '1[~]1[~]0', '5000[~]5000[~]0', 'ServiceProgram')"
q "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
# ConfigType 4: SERVICE_CONFIG_FAILURE_ACTIONS_FLAG.
q "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('VeskServiceFailureFlag', 'VeskService', 1, 4, '1', 'ServiceProgram')"
# MsiConfigureServices applies both, after InstallServices and before StartServices.
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('ServiceFolder', 'INSTALLDIR', 'CreateFolder', '$folder_sddl')"
q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('RulesFolder', 'RULESDIR', 'CreateFolder', '$folder_sddl')"
q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('ClientFolder', 'VESKDIR', 'CreateFolder', '$folder_sddl')"
# The summary: the package code above (wixl writes a random one; this sets the subject
# again, as wixl does) and the one time (wixl writes the current one).
msibuild "$work/$msi" -s "Vesk service $version: runs and supervises the proxy core for the Vesk client" "Vesk" \
  "x64;1033" "{$package_code}" || fail "cannot set the package code"
python3 tools/msi_summary_time.py "$work/$msi" "$SOURCE_DATE_EPOCH" || fail "cannot set the installer's summary times"
# Signed last, after every edit.
sign "$work/$msi"
mv "$work/$msi" "$out/$msi"

if ((msi_only)); then
  echo "== package: wrote $out/$msi"
  exit 0
fi

# ---- Linux: vesk-service and veskctl, the systemd unit of dist/linux
# Built with Debian's hardening flags (stack protector, FORTIFY, full RELRO, PIE) and the
# same source-path mapping, in a tree of the package's own.
native_tree=build/package-native
flags=$(DEB_BUILD_MAINT_OPTIONS="hardening=+all" DEB_CXXFLAGS_MAINT_APPEND="$prefix_map" dpkg-buildflags --export=sh) ||
  fail "dpkg-buildflags failed"
eval "$flags"
configure "$native_tree" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_POSITION_INDEPENDENT_CODE=ON
echo "== package: Linux programs ($native_tree)"
build "$native_tree" vesk-service veskctl
[[ "$("$native_tree/src/vesk-service" version)" == "vesk-service $version" ]] ||
  fail "the Linux program in $native_tree is not version $version"

# The Debian revision and the release notes come from the package's changelog, whose
# newest entry must be this version.
deb_version=$(dpkg-parsechangelog -l dist/linux/package/changelog -S Version) || fail "cannot read the changelog"
[[ "${deb_version%-*}" == "$version" ]] ||
  fail "dist/linux/package/changelog's newest entry is $deb_version, not $version-N"
deb="vesk-service_${deb_version}_amd64.deb"
echo "== package: $deb"
maintainer=$(dpkg-parsechangelog -l dist/linux/package/changelog -S Maintainer)
[[ -n "${VESK_DEB_MAINTAINER:-}" ]] && maintainer="$VESK_DEB_MAINTAINER"
root="$work/deb"
home="$root/opt/vesk/service"
doc="$root/usr/share/doc/vesk-service"
install -d -m 755 "$home" "$home/rules" "$root/usr/lib/systemd/system" "$root/usr/sbin" \
  "$root/usr/lib/sysusers.d" "$root/usr/share/man/man8" "$doc" "$root/usr/share/lintian/overrides" "$root/DEBIAN"
install -m 755 "$native_tree/src/vesk-service" "$home/vesk-service"
install -m 755 "$native_tree/src/veskctl/veskctl" "$home/veskctl"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$home/vesk-service" "$home/veskctl"
# Across top-level folders a link is absolute (Debian Policy 10.5).
ln -s /opt/vesk/service/veskctl "$root/usr/sbin/veskctl"
install -m 644 dist/linux/vesk-service.service "$root/usr/lib/systemd/system/vesk-service.service"
install -m 644 dist/linux/package/sysusers.conf "$root/usr/lib/sysusers.d/vesk-service.conf"
gzip -9n <dist/linux/package/veskctl.8 >"$root/usr/share/man/man8/veskctl.8.gz"
install -m 644 dist/linux/package/README.Debian "$doc/README.Debian"
install -m 644 dist/linux/package/copyright "$doc/copyright"
install -m 644 dist/THIRD-PARTY-NOTICES.txt "$doc/THIRD-PARTY-NOTICES.txt"
install -m 644 dist/linux/package/lintian-overrides "$root/usr/share/lintian/overrides/vesk-service"
gzip -9n <dist/linux/package/changelog >"$doc/changelog.Debian.gz"
chmod 644 "$root/usr/share/man/man8/veskctl.8.gz" "$doc/changelog.Debian.gz"
for script in postinst prerm postrm; do
  install -m 755 "dist/linux/package/$script" "$root/DEBIAN/$script"
done

# The libraries the programs link, as the distribution's shared-library files name them.
mkdir -p "$work/shlibs/debian"
printf 'Source: vesk-service\n\nPackage: vesk-service\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$home/vesk-service" -e"$home/veskctl" 2>"$work/shlibdeps.log" |
          sed -n 's/^shlibs:Depends=//p') || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
[[ -n "$depends" ]] || fail "dpkg-shlibdeps found no dependencies"

# As dpkg-gencontrol counts it, whatever the file system: each file's size in KiB rounded
# up, and one for each folder and link.
installed_size=$(cd "$root" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
                 awk '$1 == "f" { n += int(($2 + 1023) / 1024); next } { n += 1 } END { print n }')
sed -e "s/@MAINTAINER@/$maintainer/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" -e "s/@DEB_VERSION@/$deb_version/" dist/linux/package/control.in >"$root/DEBIAN/control"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort | xargs md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "$out/$deb" >/dev/null

(cd "$out" && sha256sum "$msi" "$deb" >SHA256SUMS)
echo "== package: wrote $out/$msi, $out/$deb and $out/SHA256SUMS"
