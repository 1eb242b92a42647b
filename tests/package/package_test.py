#!/usr/bin/env python3
"""The packages that scripts/package.sh made: built again from a copy of the sources
and compared byte for byte; signed with a throwaway certificate; and installed,
upgraded and removed the way an administrator does it:

- the Debian package: its files and modes, its control fields, lintian, and an
  install, removal and purge into a scratch root (the maintainer scripts run with
  DPKG_ROOT, so nothing on this machine is enabled or started);
- the Windows installer, under Wine, each scenario in a fresh prefix: a silent
  install (the service registered and running, the client answered), an upload, an
  upgrade in place to a package of the next version (built here with scripts/package.sh
  --version) with a handle of the service held open elsewhere, an uninstall; and a
  downgrade, refused.

Run it after scripts/package.sh, from anywhere: python3 tests/package/package_test.py
It needs the Windows stand-in core of build/windows (or build/package-windows) and
build/windows's hold-service.exe.
"""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
import pe_version  # noqa: E402


def source_version():
    with open(os.path.join(REPO, "src", "version.h")) as f:
        found = re.search(r'^inline constexpr std::string_view version = "(\d+\.\d+\.\d+)";$', f.read(), re.M)
    return found.group(1)


VERSION = source_version()
major, minor, patch = VERSION.split(".")
NEXT = f"{major}.{minor}.{int(patch) + 1}"
DIST = os.path.join(REPO, "dist")
MSI = os.path.join(DIST, f"vesk-service-{VERSION}-x64.msi")
DEB_VERSION = f"{VERSION}-1"
DEB = os.path.join(DIST, f"vesk-service_{DEB_VERSION}_amd64.deb")
NEXT_DIR = os.path.join(REPO, "build", "package-next")
NEXT_MSI = os.path.join(NEXT_DIR, f"vesk-service-{NEXT}-x64.msi")
UNIT = os.path.join(REPO, "dist", "linux", "vesk-service.service")
RULE_SET = b"SRS\x03" + b"rule set that survives upgrades"
DOWNGRADE_MESSAGE = "A newer version of [ProductName] is already installed"


def run(*command, env=None, timeout=300, cwd=None):
    """Runs a command to its end with its output in a file, not a pipe: a Wine command
    may leave background processes that would hold a pipe open."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                           timeout=timeout, cwd=cwd)
        out.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace")


def hold_service_program():
    path = os.path.join(REPO, "build", "windows", "tests", "package", "hold-service.exe")
    if not os.path.exists(path):
        raise AssertionError(f"{path} is missing: build it (cmake --preset windows && "
                             "cmake --build --preset windows --target hold-service)")
    return path


def standin_core():
    for tree in ("windows", "package-windows"):
        path = os.path.join(REPO, "build", tree, "tools", "standin-core", "standin-core.exe")
        if os.path.exists(path):
            return path
    raise unittest.SkipTest("no Windows stand-in core: build build/windows first")


# ---------------------------------------------------------------------------------------
# The Debian package


class DebianPackage(unittest.TestCase):
    def test_files_and_modes(self):
        code, listing = run("dpkg-deb", "-c", DEB)
        self.assertEqual(code, 0, listing)
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner)
        directory, program, data, link = "drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx"
        expected = {
            "/": directory, "/opt/": directory, "/opt/vesk/": directory, "/opt/vesk/service/": directory,
            "/opt/vesk/service/rules/": directory,
            "/opt/vesk/service/vesk-service": program, "/opt/vesk/service/veskctl": program,
            "/usr/": directory, "/usr/lib/": directory, "/usr/lib/systemd/": directory,
            "/usr/lib/systemd/system/": directory, "/usr/lib/systemd/system/vesk-service.service": data,
            "/usr/lib/sysusers.d/": directory, "/usr/lib/sysusers.d/vesk-service.conf": data,
            "/usr/sbin/": directory, "/usr/sbin/veskctl": link,
            "/usr/share/": directory, "/usr/share/man/": directory, "/usr/share/man/man8/": directory,
            "/usr/share/man/man8/veskctl.8.gz": data,
            "/usr/share/doc/": directory, "/usr/share/doc/vesk-service/": directory,
            "/usr/share/doc/vesk-service/README.Debian": data,
            "/usr/share/doc/vesk-service/THIRD-PARTY-NOTICES.txt": data,
            "/usr/share/doc/vesk-service/changelog.Debian.gz": data,
            "/usr/share/doc/vesk-service/copyright": data,
            "/usr/share/lintian/": directory, "/usr/share/lintian/overrides/": directory,
            "/usr/share/lintian/overrides/vesk-service": data,
        }
        self.assertIn("./usr/sbin/veskctl -> /opt/vesk/service/veskctl", listing)
        self.assertEqual({p: m for p, (m, _) in entries.items()}, expected)
        self.assertEqual({o for _, o in entries.values()}, {"root/root"})

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Section", "Description", "Homepage",
                     "Installed-Size"):
            code, value = run("dpkg-deb", "-f", DEB, name)
            self.assertEqual(code, 0, value)
            fields[name] = value.strip()
        self.assertEqual(fields["Package"], "vesk-service")
        self.assertEqual(fields["Version"], DEB_VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertTrue(fields["Homepage"].startswith("https://"), fields["Homepage"])
        # adduser makes the account vesk-core in postinst.
        for library in ("adduser", "libc6", "libssl3", "libstdc++6"):
            self.assertIn(library, fields["Depends"])
        # The package says where the core goes.
        self.assertIn("/opt/vesk/service/sing-box", fields["Description"])
        code, scripts = run("dpkg-deb", "-I", DEB)
        for script in ("postinst", "prerm", "postrm", "md5sums"):
            self.assertIn(script, scripts)
        # Installed-Size as dpkg-gencontrol counts it: each file in KiB rounded up, one per
        # folder and link; the same whatever file system the package was built on.
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run("dpkg-deb", "-x", DEB, root)[0], 0)
            size = 0
            for top, folders, files in os.walk(root):
                size += len(folders)
                for name in files:
                    path = os.path.join(top, name)
                    size += 1 if os.path.islink(path) else (os.path.getsize(path) + 1023) // 1024
            self.assertEqual(int(fields["Installed-Size"]), size)
        # The copyright names its upstream contact; the changelog's newest entry is this version.
        with tempfile.TemporaryDirectory() as root:
            run("dpkg-deb", "-x", DEB, root)
            with open(os.path.join(root, "usr/share/doc/vesk-service/copyright")) as f:
                self.assertRegex(f.read(), r"(?m)^Upstream-Contact: .+@")
            code, version = run("sh", "-c", f"zcat {root}/usr/share/doc/vesk-service/changelog.Debian.gz | "
                                             "dpkg-parsechangelog -l - -S Version")
            self.assertEqual((code, version.strip()), (0, DEB_VERSION))

    def test_lintian_finds_no_error_no_warning_and_no_hardening_tag(self):
        # -I shows the informational tags too, where lintian puts some hardening ones
        # (hardening-no-fortify-functions, hardening-no-bindnow).
        code, report = run("lintian", "-I", "--fail-on", "error,warning", "--allow-root", DEB, timeout=600)
        tags = [line for line in report.splitlines() if re.match(r"^[EW]: ", line) or "hardening" in line]
        self.assertEqual(tags, [], report)
        self.assertEqual(code, 0, report)

    def test_the_linux_programs_are_hardened(self):
        """Stack protector, FORTIFY, full RELRO, PIE: what lintian checks, read back directly."""
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run("dpkg-deb", "-x", DEB, root)[0], 0)
            for name in ("vesk-service", "veskctl"):
                path = os.path.join(root, "opt/vesk/service", name)
                code, header = run("readelf", "-h", "-d", "-l", "--dyn-syms", "-W", path)
                self.assertEqual(code, 0, header)
                self.assertRegex(header, r"Type:\s+DYN", name)  # PIE
                self.assertIn("GNU_RELRO", header, name)
                self.assertRegex(header, r"\(FLAGS\)\s+BIND_NOW", name)
                self.assertIn("__stack_chk_fail", header, name)
                # FORTIFY shows as checked calls where the compiler could not prove a size:
                # there are some in the service (veskctl has none: see the lintian overrides).
                if name == "vesk-service":
                    self.assertRegex(header, r"__\w+_chk@", name)

    def test_the_programs_are_the_linux_build_of_this_version(self):
        with tempfile.TemporaryDirectory() as root:
            code, out = run("dpkg-deb", "-x", DEB, root)
            self.assertEqual(code, 0, out)
            code, out = run(os.path.join(root, "opt/vesk/service/vesk-service"), "version")
            self.assertEqual((code, out), (0, f"vesk-service {VERSION}\n"))
            with open(os.path.join(root, "usr/lib/systemd/system/vesk-service.service"), "rb") as packaged, \
                    open(UNIT, "rb") as source:
                self.assertEqual(packaged.read(), source.read())

    def scratch_root(self, root):
        """A dpkg database in `root`, and a function that runs dpkg on it."""
        admin = os.path.join(root, "var/lib/dpkg")
        os.makedirs(os.path.join(root, "etc"))  # where systemd-sysusers writes the account
        os.makedirs(os.path.join(admin, "info"))
        os.makedirs(os.path.join(admin, "updates"))
        open(os.path.join(admin, "status"), "w").close()

        def dpkg(*arguments):
            # The scratch root has none of the libraries installed: dependencies are not
            # this test's subject.
            return run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--log=/dev/null",
                       *arguments)
        return dpkg

    def test_install_remove_and_purge_in_a_scratch_root(self):
        with tempfile.TemporaryDirectory() as root:
            dpkg = self.scratch_root(root)

            def tree():
                found = set()
                for top, folders, files in os.walk(root):
                    rel = os.path.relpath(top, root)
                    if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
                        continue
                    for name in folders + files:
                        found.add(os.path.normpath(os.path.join("/", rel, name)))
                return found

            def accounts():
                names = ("vesk-core:", "vesk-check:")
                with open(os.path.join(root, "etc/passwd")) as f:
                    users = sorted(line.split(":") for line in f if line.startswith(names))
                with open(os.path.join(root, "etc/group")) as f:
                    groups = sorted(line.split(":") for line in f if line.startswith(names))
                return users, groups

            home = os.path.join(root, "opt/vesk/service")
            code, out = dpkg("-i", DEB)
            self.assertEqual(code, 0, out)
            # No core yet: the scripts say where it goes.
            self.assertIn("put sing-box (1.14 or later)", out)
            self.assertIn("at /opt/vesk/service/sing-box; the service finds it at the client's next connection", out)
            listing = tree()
            for path in ("/opt/vesk/service/vesk-service", "/opt/vesk/service/veskctl", "/opt/vesk/service/rules",
                         "/usr/lib/systemd/system/vesk-service.service", "/usr/sbin/veskctl"):
                self.assertIn(path, listing)
            self.assertEqual(sorted(os.listdir(home)), ["rules", "vesk-service", "veskctl"])
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, "vesk-service")).st_mode), 0o755)
            # Enabled for multi-user.target, in the scratch root's own /etc.
            wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/vesk-service.service")
            self.assertEqual(os.readlink(wants), "/usr/lib/systemd/system/vesk-service.service")
            # The accounts the core and the check run as: each a system user with its own
            # group, no home, no login, and neither sharing the other's ids.
            users, groups = accounts()
            self.assertEqual([u[0] for u in users], ["vesk-check", "vesk-core"], users)
            self.assertEqual([g[0] for g in groups], ["vesk-check", "vesk-core"], groups)
            for user, group in zip(users, groups):
                _, _, uid, gid, _, user_home, shell = user
                self.assertLess(int(uid), 1000)
                self.assertEqual(gid, group[2])
                self.assertEqual((user_home, shell.strip()), ("/nonexistent", "/usr/sbin/nologin"))
            self.assertNotEqual(users[0][2], users[1][2])
            self.assertNotEqual(groups[0][2], groups[1][2])

            # What the service makes while it runs: an upload, the lock in its folder, the
            # socket; and the lock file of an older version.
            os.makedirs(os.path.join(home, "rules/sets"))
            with open(os.path.join(home, "rules/sets/geosite-kept"), "wb") as f:
                f.write(RULE_SET)
            os.mkdir(os.path.join(home, "lock"), 0o700)
            open(os.path.join(home, "lock/vesk.lock"), "w").close()
            open(os.path.join(home, "vesk.lock"), "w").close()
            open(os.path.join(home, "vesk.sock"), "w").close()

            # The same version again (as an upgrade runs the scripts): one account, the same one.
            code, out = dpkg("-i", DEB)
            self.assertEqual(code, 0, out)
            self.assertEqual(accounts(), (users, groups))

            code, out = dpkg("-r", "vesk-service")
            self.assertEqual(code, 0, out)
            self.assertIn("uploaded rule sets stay in /opt/vesk/service/rules/sets", out)
            self.assertEqual(sorted(os.listdir(home)), ["lock", "rules", "vesk.lock", "vesk.sock"])
            self.assertEqual(os.listdir(os.path.join(home, "rules/sets")), ["geosite-kept"])
            self.assertFalse(os.path.exists(os.path.join(root, "usr/lib/systemd/system/vesk-service.service")))

            # The core an administrator put there is not the package's: purge leaves it, and
            # the account too (files it owns must not pass to a later account).
            shutil.copy("/bin/true", os.path.join(home, "sing-box"))
            code, out = dpkg("-P", "vesk-service")
            self.assertEqual(code, 0, out)
            self.assertIn("the proxy core, is not this package's and stays", out)
            self.assertEqual(os.listdir(home), ["sing-box"])
            self.assertFalse(os.path.lexists(wants))
            self.assertEqual(accounts(), (users, groups))
            os.remove(os.path.join(home, "sing-box"))

            # Installed again and purged with nothing left behind, the folders go too.
            self.assertEqual(dpkg("-i", DEB)[0], 0)
            self.assertEqual(dpkg("-P", "vesk-service")[0], 0)
            self.assertFalse(os.path.exists(os.path.join(root, "opt/vesk")))

    def test_purge_removes_nothing_through_a_link(self):
        """rules/ and rules/sets/ were the children's to write: a link made there must not
        lead purge's removal elsewhere."""
        for linked in ("rules", "rules/sets"):
            with self.subTest(linked=linked), tempfile.TemporaryDirectory() as root:
                dpkg = self.scratch_root(root)
                code, out = dpkg("-i", DEB)
                self.assertEqual(code, 0, out)
                home = os.path.join(root, "opt/vesk/service")
                elsewhere = os.path.join(root, "elsewhere")
                os.makedirs(os.path.join(elsewhere, "sets"))
                for name in ("precious", "sets/precious"):
                    with open(os.path.join(elsewhere, name), "w") as f:
                        f.write("not the package's")
                # Removed, then purged: the link is made in between, where it meets purge alone.
                self.assertEqual(dpkg("-r", "vesk-service")[0], 0)
                os.makedirs(home, exist_ok=True)  # an empty folder goes with the removal
                if linked == "rules":
                    shutil.rmtree(os.path.join(home, "rules"), ignore_errors=True)
                    os.symlink(elsewhere, os.path.join(home, "rules"))
                else:
                    os.makedirs(os.path.join(home, "rules"), exist_ok=True)
                    os.symlink(os.path.join(elsewhere, "sets"), os.path.join(home, "rules/sets"))
                code, out = dpkg("-P", "vesk-service")
                self.assertEqual(code, 0, out)
                self.assertIn("is a symbolic link, not the package's folder", out)
                for name in ("precious", "sets/precious"):
                    with open(os.path.join(elsewhere, name)) as f:
                        self.assertEqual(f.read(), "not the package's", name)
                self.assertTrue(os.path.islink(os.path.join(home, linked)))

    def test_upgrade_with_a_running_service_and_no_core(self):
        """An upgrade on a host where systemd runs: prerm stops the service, postinst reloads
        systemd (it must read the new unit) and starts the service through deb-systemd-invoke
        (which starts only an enabled unit, as policy-rc.d allows), core or no core. systemd
        is not running here: the scripts run in a mount namespace whose /run says it is,
        with the commands they call recorded instead of run."""
        with tempfile.TemporaryDirectory() as scratch:
            scripts = os.path.join(scratch, "control")
            self.assertEqual(run("dpkg-deb", "-e", DEB, scripts)[0], 0)
            stubs = os.path.join(scratch, "bin")
            os.makedirs(stubs)
            calls = os.path.join(scratch, "calls")
            for name in ("systemctl", "deb-systemd-invoke", "deb-systemd-helper", "adduser", "systemd-sysusers"):
                with open(os.path.join(stubs, name), "w") as f:
                    f.write(f'#!/bin/sh\necho "{name} $*" >>{calls}\n')
                os.chmod(os.path.join(stubs, name), 0o755)
            # The upgrade as dpkg runs it: old prerm upgrade, new postinst configure OLD.
            steps = (f"sh {scripts}/prerm upgrade {DEB_VERSION} && "
                     f"sh {scripts}/postinst configure 1.0.70-1")
            code, out = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && " + steps,
                            env=dict(os.environ, PATH=stubs + ":" + os.environ["PATH"]))
            self.assertEqual(code, 0, out)
            with open(calls) as f:
                recorded = f.read().splitlines()
            self.assertFalse(os.path.exists("/opt/vesk/service/sing-box"), "this test needs a host without the core")
            self.assertEqual([c for c in recorded if not c.startswith(("deb-systemd-helper", "adduser"))], [
                "deb-systemd-invoke stop vesk-service.service",
                "systemctl --system daemon-reload",
                "deb-systemd-invoke start vesk-service.service",
            ])
            for account in ("vesk-core", "vesk-check"):
                self.assertIn(f"adduser --system --group --no-create-home --home /nonexistent --quiet {account}",
                              recorded)
            self.assertIn("put sing-box (1.14 or later)", out)

    def test_checksums(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(set(sums), {os.path.basename(MSI), os.path.basename(DEB)})
        for name, digest in sums.items():
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)


# ---------------------------------------------------------------------------------------
# Reproducible: two builds, the same bytes


def first_difference(a, b):
    """The first byte offset where two byte strings differ, or None."""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def tree_files(top):
    found = {}
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = f.read()
    return found


def compare_trees(a, b, what):
    """The first file that differs between two folders, named, with its first differing byte."""
    first, second = tree_files(a), tree_files(b)
    if set(first) != set(second):
        return f"{what}: only in one build: {sorted(set(first) ^ set(second))}"
    for name in sorted(first):
        at = first_difference(first[name], second[name])
        if at is not None:
            return f"{what}: {name} differs from byte {at}"
    return None


def describe_deb_difference(a, b, scratch):
    """Which member of two .deb files differs, and in the file-system tree which file."""
    for label, path in (("first", a), ("second", b)):
        os.makedirs(os.path.join(scratch, label, "control"))
        run("dpkg-deb", "-R", path, os.path.join(scratch, label, "tree"))
        code, listing = run("dpkg-deb", "--verbose", "-c", path)
        with open(os.path.join(scratch, label, "listing"), "w") as f:
            f.write(listing)
    found = compare_trees(os.path.join(scratch, "first", "tree"), os.path.join(scratch, "second", "tree"),
                          "the packaged files (DEBIAN/ is the control part)")
    if found:
        return found
    with open(os.path.join(scratch, "first", "listing")) as f, open(os.path.join(scratch, "second", "listing")) as g:
        for x, y in zip(f.read().splitlines(), g.read().splitlines()):
            if x != y:
                return f"the data archive's entries differ in their metadata: {x!r} against {y!r}"
    return "the files and their metadata are the same: the archive's packing differs"


def describe_msi_difference(a, b, scratch, same_is_none=False):
    """Which table, stream or summary field of two installers differs; in the cabinet, which file."""
    for label, path in (("first", a), ("second", b)):
        folder = os.path.join(scratch, label)
        os.makedirs(folder)
        # msidump writes binary columns (Binary/, Icon/) into the current folder.
        code, out = run("msidump", "-t", "-s", "-d", folder, path, cwd=folder)
        assert code == 0, out
        code, out = run("msiinfo", "suminfo", path)
        with open(os.path.join(folder, "summary information"), "w") as f:
            f.write(out)
    found = compare_trees(os.path.join(scratch, "first"), os.path.join(scratch, "second"),
                          "the installer's tables (*.idt), streams (_Streams/) and summary")
    if found and "vesk.cab" in found:
        for label, path in (("first", a), ("second", b)):
            os.makedirs(os.path.join(scratch, "cab-" + label))
            run("msiextract", "-C", os.path.join(scratch, "cab-" + label), path)
        return found + "; in it: " + (compare_trees(os.path.join(scratch, "cab-first"),
                                                    os.path.join(scratch, "cab-second"), "the cabinet's files")
                                      or "the same files, packed differently")
    if found or same_is_none:
        return found
    return "the tables, streams and summary are the same: the compound file's layout differs"


def describe_difference(a, b):
    with tempfile.TemporaryDirectory() as scratch:
        if a.endswith(".deb"):
            return describe_deb_difference(a, b, scratch)
        if a.endswith(".msi"):
            return describe_msi_difference(a, b, scratch)
        with open(a, "rb") as f, open(b, "rb") as g:
            return f"differs from byte {first_difference(f.read(), g.read())}"


def source_copy(destination):
    """The sources as this tree has them, committed or not, without .git and without builds."""
    code, listing = run("git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    assert code == 0, listing
    for name in sorted(set(filter(None, listing.split("\0")))):
        source = os.path.join(REPO, name)
        if os.path.lexists(source):
            target = os.path.join(destination, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target, follow_symlinks=False)


class Reproducible(unittest.TestCase):
    def test_a_second_build_elsewhere_gives_the_same_bytes(self):
        """The packages of scripts/package.sh (dist/), built again from a copy of the same
        sources in another folder, at another time, reusing nothing: the same bytes."""
        code, epoch = run("git", "-C", REPO, "log", "-1", "--format=%ct")
        self.assertEqual(code, 0, epoch)
        with tempfile.TemporaryDirectory(prefix="vesk-rebuild-") as scratch:
            copy = os.path.join(scratch, "sources")
            source_copy(copy)
            env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
            # Outside a git checkout there is no commit time to use: the script says so.
            code, out = run("bash", os.path.join(copy, "scripts", "package.sh"), env=env)
            self.assertNotEqual(code, 0, out)
            self.assertIn("not a git checkout: set SOURCE_DATE_EPOCH", out)

            started = time.monotonic()
            code, out = run("bash", os.path.join(copy, "scripts", "package.sh"),
                            env=dict(env, SOURCE_DATE_EPOCH=epoch.strip()), timeout=3600)
            self.assertEqual(code, 0, out)
            print(f"\n  second build: {time.monotonic() - started:.0f} s", file=sys.stderr)
            for name in (os.path.basename(MSI), os.path.basename(DEB), "SHA256SUMS"):
                first, second = os.path.join(DIST, name), os.path.join(copy, "dist", name)
                with open(first, "rb") as f, open(second, "rb") as g:
                    if f.read() != g.read():
                        self.fail(f"{name}: {describe_difference(first, second)}")


# ---------------------------------------------------------------------------------------
# Signed with a certificate


def make_certificate(folder):
    """A throwaway code-signing certificate and key, as PKCS#12 with a password file."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    p12, password = os.path.join(folder, "signing.p12"), os.path.join(folder, "password")
    with open(password, "w") as f:
        f.write("throwaway-test-password\n")
    code, out = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Vesk test signer", "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature")
    assert code == 0, out
    code, out = run("openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                    "-passout", f"file:{password}")
    assert code == 0, out
    return p12, password, cert


def signature_removed(path, scratch):
    out = os.path.join(scratch, os.path.basename(path) + ".unsigned")
    code, log = run("osslsigncode", "remove-signature", "-in", path, "-out", out)
    assert code == 0, log
    with open(out, "rb") as f:
        return f.read()


class Signed(unittest.TestCase):
    """package.sh with a certificate: every Windows program, the installer's library and
    then the installer signed and verified; the signatures removed, the unsigned bytes."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vesk-signed-")
        p12, password, cls.cert = make_certificate(cls.scratch)
        cls.out = os.path.join(cls.scratch, "dist")
        env = dict(os.environ, VESK_SIGN_PKCS12=p12, VESK_SIGN_PASSWORD_FILE=password, VESK_SIGN_CAFILE=cls.cert,
                   VESK_SIGN_TIMESTAMP_URL="none")
        code, cls.log = run("bash", os.path.join(REPO, "scripts", "package.sh"), "--msi-only", "--out", cls.out,
                            env=env, timeout=1800)
        assert code == 0, cls.log
        cls.msi = os.path.join(cls.out, os.path.basename(MSI))
        cls.files = os.path.join(cls.scratch, "files")
        code, out = run("msiextract", "-C", cls.files, cls.msi)
        assert code == 0, out
        cls.unsigned_files = os.path.join(cls.scratch, "unsigned-files")
        code, out = run("msiextract", "-C", cls.unsigned_files, MSI)
        assert code == 0, out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def programs(self, top):
        found = {}
        for folder, _, files in os.walk(top):
            for name in files:
                if name.endswith((".exe", ".dll")):
                    found[name] = os.path.join(folder, name)
        return found

    def test_every_signature_verifies(self):
        self.assertNotIn("unsigned", self.log)
        programs = self.programs(self.files)
        self.assertEqual(set(programs), {"vesk-service.exe", "veskctl.exe"})
        for path in list(programs.values()) + [self.msi]:
            code, out = run("osslsigncode", "verify", "-CAfile", self.cert, "-in", path)
            self.assertEqual(code, 0, f"{path}: {out}")
            self.assertIn("Signature verification: ok", out, path)
            self.assertIn("CN=Vesk test signer", out, path)
        # The custom action's library is in the Binary table, signed too.
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(run("msidump", "-t", "-s", "-d", folder, self.msi, cwd=folder)[0], 0)
            library = os.path.join(folder, "_Streams", "Binary.VeskSetup")
            code, out = run("osslsigncode", "verify", "-CAfile", self.cert, "-in", library)
            self.assertEqual(code, 0, out)

    def test_removing_the_signatures_gives_the_unsigned_programs(self):
        signed, unsigned = self.programs(self.files), self.programs(self.unsigned_files)
        for name, path in signed.items():
            with open(unsigned[name], "rb") as f:
                expected = f.read()
            with open(path, "rb") as f:
                self.assertNotEqual(f.read(), expected, name)
            self.assertEqual(signature_removed(path, self.scratch), expected, name)

    def test_removing_the_installers_signature_gives_its_unsigned_contents(self):
        """Signed as package.sh signs it (last), the reproducible installer of dist/ has
        the same tables, streams and summary once its signature is removed. (Not the same
        bytes: the signer writes the compound file anew, in an order of its own.)"""
        signed = os.path.join(self.scratch, "resigned.msi")
        code, out = run("osslsigncode", "sign", "-pkcs12", os.path.join(self.scratch, "signing.p12"), "-readpass",
                        os.path.join(self.scratch, "password"), "-h", "sha256", "-in", MSI, "-out", signed)
        self.assertEqual(code, 0, out)
        unsigned = os.path.join(self.scratch, "unsigned.msi")
        with open(unsigned, "wb") as f:
            f.write(signature_removed(signed, self.scratch))
        with tempfile.TemporaryDirectory() as folder:
            self.assertIsNone(describe_msi_difference(MSI, unsigned, folder, same_is_none=True))

    def test_the_signed_installer_installs(self):
        wine = WinePrefix()
        try:
            code, log = wine.msiexec("/i", self.msi)
            self.assertEqual(code, 0, log[-3000:])
            self.assertEqual(wine.wait_running(), "RUNNING")
            code, out = wine.run("reg", "add", r"HKLM\SOFTWARE\Vesk", "/v", "AllowAnyClient", "/t", "REG_DWORD",
                                 "/d", "1", "/f", "/reg:64")
            code, out = wine.veskctl("hello")
            self.assertEqual((code, out.strip()), (0, f"vesk-service {VERSION}"))
        finally:
            wine.close()


# ---------------------------------------------------------------------------------------
# The Windows installer


def msi_property(package, name):
    code, table = run("msiinfo", "export", package, "Property")
    assert code == 0, table
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    raise KeyError(name)


def msi_table(package, name):
    # msiinfo writes a table's binary columns (the Icon table's) into the current folder.
    with tempfile.TemporaryDirectory() as folder:
        code, table = run("msiinfo", "export", os.path.abspath(package), name, cwd=folder)
    assert code == 0, table
    return [line.split("\t") for line in table.splitlines()[3:]]


class WinePrefix:
    """A fresh Wine prefix, booted to the end (msiexec fails in a prefix that is still
    booting), with Wine's crash debugger off."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vesk-msi-")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.run("wineboot", "-i")
        run("wineserver", "-w", env=self.env)
        for name, value in (("Debugger", ""), ("Auto", "0")):
            self.run("reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug", "/v", name,
                     "/t", "REG_SZ", "/d", value, "/f")
        self.service = os.path.join(self.path, "drive_c", "Program Files", "Vesk", "service")

    def run(self, *command, timeout=300):
        return run("wine", *command, env=self.env, timeout=timeout)

    def msiexec(self, action, package, *properties):
        """Runs msiexec silently; its exit code, and its log with Wine's own installer errors."""
        log = os.path.join(self.path, f"msiexec-{time.monotonic_ns()}.log")
        env = dict(self.env, WINEDEBUG="-all,err+msi")
        code, out = run("wine", "msiexec", action, package, "/qn", "/l*v", log, *properties, env=env)
        with open(log, encoding="utf-8", errors="replace") as f:
            return code, out + f.read()

    def registry(self, key):
        """The values of a key of the 64-bit registry as name -> (type, data); None if absent."""
        code, out = self.run("reg", "query", key, "/reg:64")
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            found = re.match(r"^    (\S.*?)    (REG_\w+)    (.*)$", line)
            if found:
                values[found.group(1)] = (found.group(2), found.group(3))
        return values

    def state(self):
        code, out = self.run("sc", "query", "VeskService")
        found = re.search(r"STATE\s+:\s+\d+\s+(\w+)", out)
        return found.group(1) if found else f"not registered ({code})"

    def wait_running(self, limit=60):
        return self.wait_state("RUNNING", limit)

    def wait_state(self, wanted, limit=60):
        """The service's state once it is `wanted`, or the last one seen after `limit` seconds."""
        deadline = time.monotonic() + limit
        while (state := self.state()) != wanted and time.monotonic() < deadline:
            time.sleep(0.5)
        return state

    def wait_gone(self, limit=60):
        """Whether the service is no longer registered, waiting up to `limit` seconds."""
        deadline = time.monotonic() + limit
        while not (gone := self.state().startswith("not registered")) and time.monotonic() < deadline:
            time.sleep(0.5)
        return gone

    def wait_program_ended(self, name, limit=60):
        """Whether no process of this prefix runs the program `name` (a service that reported
        itself stopped may still be ending), waiting up to `limit` seconds."""
        def running():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        command = f.read()
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        environment = f.read().split(b"\0")
                except OSError:
                    continue
                if name.encode() in command and f"WINEPREFIX={self.path}".encode() in environment:
                    return True
            return False
        deadline = time.monotonic() + limit
        while (still := running()) and time.monotonic() < deadline:
            time.sleep(0.2)
        return not still

    def hold_service(self):
        """Starts a process that holds a handle of the service open (as the Services console
        does) until its standard input is closed; returns it once the handle is open."""
        with tempfile.TemporaryFile() as out:
            holder = subprocess.Popen(["wine", hold_service_program(), "VeskService"], stdin=subprocess.PIPE,
                                      stdout=out, stderr=subprocess.STDOUT, env=self.env)
            deadline = time.monotonic() + 60
            while holder.poll() is None and time.monotonic() < deadline:
                out.seek(0)
                if b"held" in out.read():
                    return holder
                time.sleep(0.2)
            self.release(holder)
            out.seek(0)
            raise AssertionError(f"hold-service did not open the service ({holder.returncode}): {out.read()!r}")

    def release(self, holder):
        holder.stdin.close()
        try:
            holder.wait(timeout=60)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()

    def veskctl(self, *arguments):
        return self.run(r"C:\Program Files\Vesk\service\veskctl.exe", *arguments, timeout=120)

    def installed(self):
        """Every file and folder under C:\\Program Files\\Vesk, relative to it."""
        top = os.path.dirname(self.service)
        found = set()
        for folder, folders, files in os.walk(top):
            for name in folders + files:
                found.add(os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "\\"))
        return found

    def close(self):
        run("wineserver", "-k", env=self.env)
        shutil.rmtree(self.path, ignore_errors=True)


class WindowsInstaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The next version's package: the same sources built with the next version.
        code, out = run("bash", os.path.join(REPO, "scripts", "package.sh"), "--version", NEXT, "--out", NEXT_DIR,
                        timeout=1800)
        assert code == 0, out

    def assertRegistered(self, wine, version):
        service = wine.registry(r"HKLM\SYSTEM\CurrentControlSet\Services\VeskService")
        self.assertIsNotNone(service, "the service is not registered")
        self.assertEqual(service["ImagePath"][1], r'"C:\Program Files\Vesk\service\vesk-service.exe" run')
        self.assertEqual(service["Start"][1], "0x2")  # automatic
        self.assertEqual(service["Type"][1], "0x10")  # own process
        self.assertEqual(service["ObjectName"][1], "LocalSystem")
        self.assertEqual(service["DisplayName"][1], "Vesk service")
        self.assertTrue(service["Description"][1])
        self.assertEqual(wine.wait_running(), "RUNNING")
        source = wine.registry(r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VeskService")
        self.assertEqual(source["EventMessageFile"],
                         ("REG_EXPAND_SZ", r"C:\Program Files\Vesk\service\vesk-service.exe"))
        self.assertEqual(source["TypesSupported"], ("REG_DWORD", "0x7"))
        for name in ("vesk-service.exe", "veskctl.exe"):
            info = pe_version.read(os.path.join(wine.service, name))
            self.assertEqual(info["fileVersion"], version + ".0", name)
        code, out = wine.veskctl("hello")
        self.assertEqual((code, out.strip()), (0, f"vesk-service {version}"))

    def test_tables(self):
        """What Windows Installer is asked to do, read from the package itself."""
        service = msi_table(MSI, "ServiceInstall")
        self.assertEqual(len(service), 1)
        _, name, display, kind, start, error, _, _, account, _, arguments, component, _ = service[0]
        self.assertEqual((name, display, kind, start, error, account, arguments, component),
                         ("VeskService", "Vesk service", "16", "2", str(0x8000 | 1), "LocalSystem", "run",
                          "ServiceProgram"))  # own process, automatic, normal errors and vital
        # Start at install, stop at install and uninstall, delete at uninstall; wait for each.
        self.assertEqual(msi_table(MSI, "ServiceControl"),
                         [["VeskService", "VeskService", str(0x1 | 0x2 | 0x20 | 0x80), "", "1", "ServiceProgram"]])
        files = {row[2]: row for row in msi_table(MSI, "File")}
        self.assertEqual(set(files), {"vesk-service.exe", "veskctl.exe", "THIRD-PARTY-NOTICES.txt"})
        for name in ("vesk-service.exe", "veskctl.exe"):
            self.assertEqual((files[name][4], files[name][5]), (VERSION + ".0", "1033"))
        self.assertEqual([row[0] for row in msi_table(MSI, "MsiFileHash")], ["NoticesTxt"])
        self.assertEqual(msi_table(MSI, "LaunchCondition"), [["NOT WIX_DOWNGRADE_DETECTED", DOWNGRADE_MESSAGE +
                                                               ". Uninstall it first to install this older one."]])
        self.assertEqual(msi_property(MSI, "ALLUSERS"), "1")
        self.assertEqual(msi_property(MSI, "ProductVersion"), VERSION)
        self.assertEqual(msi_property(MSI, "UpgradeCode"), msi_property(NEXT_MSI, "UpgradeCode"))
        self.assertNotEqual(msi_property(MSI, "ProductCode"), msi_property(NEXT_MSI, "ProductCode"))
        # Every package its own package code (the summary's revision number).
        codes = [re.search(r"Revision number \(UUID\): (\{[0-9A-F-]+\})", run("msiinfo", "suminfo", m)[1]).group(1)
                 for m in (MSI, NEXT_MSI)]
        self.assertNotEqual(codes[0], codes[1])
        # The components keep their GUIDs across versions, so that an upgrade goes over them.
        self.assertEqual(msi_table(MSI, "Component"), msi_table(NEXT_MSI, "Component"))
        rows = msi_table(MSI, "InstallExecuteSequence")
        sequence = {row[0]: int(row[2]) for row in rows}
        # In place: the old product is removed after the new one's files and service are in.
        self.assertLess(sequence["InstallExecute"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallFinalize"])
        self.assertLess(sequence["InstallServices"], sequence["InstallExecute"])
        # The switch goes with the service's component, never with an older version's removal.
        conditions = {row[0]: row[1] for row in rows}
        self.assertEqual(conditions["RemoveAllowAnyClient"],
                         'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE AND $ServiceProgram=2')
        self.assertLess(sequence["StopServices"], sequence["InstallFiles"])
        self.assertLess(sequence["InstallServices"], sequence["SetServiceImagePath"])
        self.assertLess(sequence["SetServiceImagePath"], sequence["MsiConfigureServices"])
        self.assertLess(sequence["MsiConfigureServices"], sequence["StartServices"])
        # Recovery in the package: restart after 5 s twice, then nothing; reset after a day;
        # and the flag that counts a stop with an error as a failure.
        self.assertEqual(msi_table(MSI, "MsiServiceConfigFailureActions"),
                         [["VeskServiceRecovery", "VeskService", "1", "86400", "", "", "1[~]1[~]0",
                           "5000[~]5000[~]0", "ServiceProgram"]])
        self.assertEqual(msi_table(MSI, "MsiServiceConfig"),
                         [["VeskServiceFailureFlag", "VeskService", "1", "4", "1", "ServiceProgram"]])
        # The folders' permissions, wherever INSTALLDIR points.
        sddl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
        self.assertEqual(sorted(msi_table(MSI, "MsiLockPermissionsEx")),
                         [["ClientFolder", "VESKDIR", "CreateFolder", sddl, ""],
                          ["RulesFolder", "RULESDIR", "CreateFolder", sddl, ""],
                          ["ServiceFolder", "INSTALLDIR", "CreateFolder", sddl, ""]])
        self.assertIn(["INSTALLDIR", "ServiceProgram"], msi_table(MSI, "CreateFolder"))
        # The folder above the service folder, where the service trusts the client, is
        # locked too: VESKDIR is made INSTALLDIR's parent before the folders are resolved.
        self.assertIn(["VESKDIR", "ClientFolder"], msi_table(MSI, "CreateFolder"))
        self.assertIn(["VESKDIR", "ProgramFiles64Folder", "Vesk"], msi_table(MSI, "Directory"))
        self.assertIn(["INSTALLDIR", "VESKDIR", "service"], msi_table(MSI, "Directory"))
        self.assertEqual(conditions["SetClientFolder"], "INSTALLDIR AND NOT Installed")
        self.assertLess(sequence["SetClientFolder"], sequence["CostFinalize"])
        # Add/Remove Programs.
        self.assertEqual(msi_property(MSI, "ARPPRODUCTICON"), "vesk.ico")
        self.assertEqual([row[0] for row in msi_table(MSI, "Icon")], ["vesk.ico"])
        for name in ("ARPHELPLINK", "ARPURLINFOABOUT"):
            self.assertTrue(msi_property(MSI, name).startswith("https://"), name)

    def test_install_upload_upgrade_uninstall(self):
        wine = WinePrefix()
        try:
            code, log = wine.msiexec("/i", MSI)
            self.assertEqual(code, 0, log[-3000:])
            self.assertEqual(wine.installed(), {"service", r"service\vesk-service.exe", r"service\veskctl.exe",
                                                r"service\THIRD-PARTY-NOTICES.txt", r"service\rules"})
            self.assertIn(r"SetServiceImagePath: VeskService ran C:\Program Files\Vesk\service\vesk-service.exe run, "
                          r'now runs "C:\Program Files\Vesk\service\vesk-service.exe" run', log)
            uninstall = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall" + "\\"
            entry = wine.registry(uninstall + msi_property(MSI, "ProductCode"))
            self.assertEqual(entry["InstallLocation"][1].rstrip("\\"), r"C:\Program Files\Vesk\service")
            self.assertTrue(entry["HelpLink"][1].startswith("https://"), entry)
            self.assertTrue(entry["URLInfoAbout"][1].startswith("https://"), entry)
            # (Wine does not write DisplayIcon from ARPPRODUCTICON; the tables test reads the icon.)
            # The client test lets veskctl in with the switch; and the stand-in as the core,
            # which test-loads uploaded rule sets.
            code, out = wine.run("reg", "add", r"HKLM\SOFTWARE\Vesk", "/v", "AllowAnyClient", "/t", "REG_DWORD",
                                 "/d", "1", "/f", "/reg:64")
            self.assertEqual(code, 0, out)
            # Wine keeps no failure actions, so the service's own recovery set-up fails there
            # (service.recovery_windows_test shows its calls); the service runs all the same.
            self.assertRegistered(wine, VERSION)
            shutil.copy(standin_core(), os.path.join(wine.service, "sing-box.exe"))

            rule_set = os.path.join(wine.path, "geosite-kept.srs")
            with open(rule_set, "wb") as f:
                f.write(RULE_SET)
            code, out = wine.veskctl("put-rule-set", "geosite-kept", "Z:" + rule_set.replace("/", "\\"))
            self.assertEqual(code, 0, out)
            listed = f"geosite-kept  {hashlib.sha256(RULE_SET).hexdigest()}"
            code, out = wine.veskctl("rule-sets")
            self.assertEqual((code, out.strip()), (0, listed))

            # What an administrator added to the service's settings (here a value of its own in
            # the service's key, which deleting and making the service again would lose).
            service_key = r"HKLM\SYSTEM\CurrentControlSet\Services\VeskService"
            code, out = wine.run("reg", "add", service_key, "/v", "AdminNote", "/t", "REG_SZ", "/d", "kept", "/f",
                                 "/reg:64")
            self.assertEqual(code, 0, out)

            # The next version replaces this one in place and runs, with a handle of the service
            # held open elsewhere all along (the Services console, a monitoring agent): a service
            # deleted and made again fails there with 1072, marked for deletion. The upload, the
            # administrator's settings and the switch (which the old version's removal must
            # leave: the newer one shares the service's component) are still there.
            holder = wine.hold_service()
            try:
                # Windows Installer's StopServices waits for the old service to stop (Wait=yes)
                # before InstallFiles replaces its program; Wine's sends the stop and goes on. When
                # the old program is still running then, Wine writes the new one beside it for a
                # rename at the next reboot and exits 3010, "reboot required" (194, its low byte),
                # although every action succeeded. So the test does the wait that Windows does.
                code, out = wine.run("sc", "stop", "VeskService")
                self.assertEqual(code, 0, out)
                self.assertEqual(wine.wait_state("STOPPED"), "STOPPED")
                self.assertTrue(wine.wait_program_ended("vesk-service.exe"))
                code, log = wine.msiexec("/i", NEXT_MSI)
                self.assertEqual(code, 0, log[-3000:])
                self.assertRegistered(wine, NEXT)
            finally:
                wine.release(holder)
            # Wine deletes a service marked for deletion when its last handle closes: the
            # service is still there, and running, once the held handle is gone.
            self.assertRegistered(wine, NEXT)
            self.assertEqual(wine.registry(service_key)["AdminNote"], ("REG_SZ", "kept"))
            self.assertEqual(wine.registry(r"HKLM\SOFTWARE\Vesk")["AllowAnyClient"], ("REG_DWORD", "0x1"))
            code, out = wine.veskctl("rule-sets")
            self.assertEqual((code, out.strip()), (0, listed))
            self.assertIsNone(wine.registry(uninstall + msi_property(MSI, "ProductCode")))
            self.assertIsNotNone(wine.registry(uninstall + msi_property(NEXT_MSI, "ProductCode")))

            # Uninstalled: no service, no program files, no event source; the upload and the
            # core, which the installer did not make, stay.
            code, log = wine.msiexec("/x", NEXT_MSI)
            self.assertEqual(code, 0, log[-3000:])
            # Windows Installer waits for the service to stop (Wait=yes) before deleting it;
            # Wine's sends the stop and goes on, and deletes the service once its process ends.
            self.assertTrue(wine.wait_gone(), wine.state())
            self.assertIsNone(wine.registry(r"HKLM\SYSTEM\CurrentControlSet\Services\VeskService"))
            self.assertIsNone(
                wine.registry(r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VeskService"))
            self.assertIsNone(wine.registry(uninstall + msi_property(NEXT_MSI, "ProductCode")))
            # The switch goes with the product; the key (the client's too) stays.
            self.assertIn(r"RemoveAllowAnyClient: removed HKLM\SOFTWARE\Vesk AllowAnyClient", log)
            self.assertEqual(wine.registry(r"HKLM\SOFTWARE\Vesk"), {})
            self.assertEqual(wine.installed(), {"service", r"service\sing-box.exe", r"service\rules",
                                                r"service\rules\sets", r"service\rules\sets\geosite-kept.srs"})
        finally:
            wine.close()

    def test_a_service_folder_of_the_administrators_own_locks_the_folder_above_it(self):
        """INSTALLDIR=C:\\Vesk\\service makes C:\\Vesk\\ the client's folder, which the package
        locks (Wine keeps no permissions: its log says which folder was made the client's,
        and the tables test reads the lock); one directly in a drive's root is refused."""
        wine = WinePrefix()
        try:
            drive = os.path.join(wine.path, "drive_c")
            code, log = wine.msiexec("/i", MSI, r"INSTALLDIR=C:\service")
            # ERROR_INSTALL_FAILURE (1603), as Wine passes it on to Linux: its low byte.
            self.assertEqual(code, 1603 & 0xFF, log[-3000:])
            self.assertIn(r"SetClientFolder: INSTALLDIR C:\service lies directly in a drive's root", log)
            self.assertFalse(os.path.exists(os.path.join(drive, "service", "vesk-service.exe")))

            code, log = wine.msiexec("/i", MSI, r"INSTALLDIR=C:\Vesk\service")
            self.assertEqual(code, 0, log[-3000:])
            self.assertRegex(log, r"(?m)SetClientFolder: the client's folder is C:\\Vesk\\\r?$")
            self.assertTrue(os.path.isfile(os.path.join(drive, "Vesk", "service", "vesk-service.exe")))
            self.assertFalse(os.path.exists(os.path.join(drive, "Program Files", "Vesk")))
            self.assertEqual(wine.wait_running(), "RUNNING")
        finally:
            wine.close()

    def test_downgrade_is_refused(self):
        wine = WinePrefix()
        try:
            code, log = wine.msiexec("/i", NEXT_MSI)
            self.assertEqual(code, 0, log[-3000:])
            code, log = wine.msiexec("/i", MSI)
            # ERROR_INSTALL_FAILURE (1603), as Wine passes it on to Linux: its low byte.
            self.assertEqual(code, 1603 & 0xFF, log[-3000:])
            # The launch condition that carries the downgrade message refused it. (Wine's
            # installer does not write that message to the log; Windows shows it.)
            self.assertIn(f"WIX_DOWNGRADE_DETECTED = {msi_property(NEXT_MSI, 'ProductCode')}", log)
            self.assertIn('action L"LaunchConditions" returned 1603', log)
            # The newer version stays installed and running.
            self.assertEqual(wine.wait_running(), "RUNNING")
            info = pe_version.read(os.path.join(wine.service, "vesk-service.exe"))
            self.assertEqual(info["fileVersion"], NEXT + ".0")
        finally:
            wine.close()


if __name__ == "__main__":
    for path in (MSI, DEB):
        if not os.path.exists(path):
            sys.exit(f"package_test: {path} is missing: run scripts/package.sh first")
    unittest.main(verbosity=2)
