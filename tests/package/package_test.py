#!/usr/bin/env python3
"""The packages that scripts/package.sh made, installed, upgraded and removed the way
an administrator does it:

- the Debian package: its files and modes, its control fields, lintian, and an
  install, removal and purge into a scratch root (the maintainer scripts run with
  DPKG_ROOT, so nothing on this machine is enabled or started);
- the Windows installer, under Wine, each scenario in a fresh prefix: a silent
  install (the service registered and running, the client answered), an upload, an
  upgrade to a package of the next version (built here with scripts/package.sh
  --version), an uninstall; and a downgrade, refused.

Run it after scripts/package.sh, from anywhere: python3 tests/package/package_test.py
It needs the Windows stand-in core of build/windows (or build/package-windows).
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
DEB = os.path.join(DIST, f"vesk-service_{VERSION}_amd64.deb")
NEXT_DIR = os.path.join(REPO, "build", "package-next")
NEXT_MSI = os.path.join(NEXT_DIR, f"vesk-service-{NEXT}-x64.msi")
UNIT = os.path.join(REPO, "dist", "linux", "vesk-service.service")
RULE_SET = b"SRS\x03" + b"rule set that survives upgrades"
DOWNGRADE_MESSAGE = "A newer version of [ProductName] is already installed"


def run(*command, env=None, timeout=300):
    """Runs a command to its end with its output in a file, not a pipe: a Wine command
    may leave background processes that would hold a pipe open."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                           timeout=timeout)
        out.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace")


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
        directory, program, data = "drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--"
        expected = {
            "/": directory, "/lib/": directory, "/lib/systemd/": directory, "/lib/systemd/system/": directory,
            "/lib/systemd/system/vesk-service.service": data,
            "/opt/": directory, "/opt/vesk/": directory, "/opt/vesk/service/": directory,
            "/opt/vesk/service/rules/": directory,
            "/opt/vesk/service/vesk-service": program, "/opt/vesk/service/veskctl": program,
            "/usr/": directory, "/usr/share/": directory, "/usr/share/doc/": directory,
            "/usr/share/doc/vesk-service/": directory,
            "/usr/share/doc/vesk-service/README.Debian": data,
            "/usr/share/doc/vesk-service/changelog.gz": data,
            "/usr/share/doc/vesk-service/copyright": data,
            "/usr/share/lintian/": directory, "/usr/share/lintian/overrides/": directory,
            "/usr/share/lintian/overrides/vesk-service": data,
        }
        self.assertEqual({p: m for p, (m, _) in entries.items()}, expected)
        self.assertEqual({o for _, o in entries.values()}, {"root/root"})

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends", "Section", "Description"):
            code, value = run("dpkg-deb", "-f", DEB, name)
            self.assertEqual(code, 0, value)
            fields[name] = value.strip()
        self.assertEqual(fields["Package"], "vesk-service")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], "amd64")
        for library in ("libc6", "libssl3", "libstdc++6"):
            self.assertIn(library, fields["Depends"])
        # The package says where the core goes.
        self.assertIn("/opt/vesk/service/sing-box", fields["Description"])
        code, scripts = run("dpkg-deb", "-I", DEB)
        for script in ("postinst", "prerm", "postrm", "md5sums"):
            self.assertIn(script, scripts)

    def test_lintian_finds_no_error_and_no_warning(self):
        code, report = run("lintian", "--fail-on", "error,warning", "--allow-root", DEB, timeout=600)
        tags = [line for line in report.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(tags, [], report)
        self.assertEqual(code, 0, report)

    def test_the_programs_are_the_linux_build_of_this_version(self):
        with tempfile.TemporaryDirectory() as root:
            code, out = run("dpkg-deb", "-x", DEB, root)
            self.assertEqual(code, 0, out)
            code, out = run(os.path.join(root, "opt/vesk/service/vesk-service"), "version")
            self.assertEqual((code, out), (0, f"vesk-service {VERSION}\n"))
            with open(os.path.join(root, "lib/systemd/system/vesk-service.service"), "rb") as packaged, \
                    open(UNIT, "rb") as source:
                self.assertEqual(packaged.read(), source.read())

    def test_install_remove_and_purge_in_a_scratch_root(self):
        with tempfile.TemporaryDirectory() as root:
            admin = os.path.join(root, "var/lib/dpkg")
            os.makedirs(os.path.join(admin, "info"))
            os.makedirs(os.path.join(admin, "updates"))
            open(os.path.join(admin, "status"), "w").close()

            def dpkg(*arguments):
                # The scratch root has none of the libraries installed: dependencies are
                # not this test's subject.
                return run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
                           "--log=/dev/null", *arguments)

            def tree():
                found = set()
                for top, folders, files in os.walk(root):
                    rel = os.path.relpath(top, root)
                    if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
                        continue
                    for name in folders + files:
                        found.add(os.path.normpath(os.path.join("/", rel, name)))
                return found

            home = os.path.join(root, "opt/vesk/service")
            code, out = dpkg("-i", DEB)
            self.assertEqual(code, 0, out)
            # No core yet: the scripts say where it goes and how to start the service.
            self.assertIn("put sing-box (1.14 or later)", out)
            self.assertIn("/opt/vesk/service/sing-box, then run: systemctl start vesk-service", out)
            listing = tree()
            for path in ("/opt/vesk/service/vesk-service", "/opt/vesk/service/veskctl", "/opt/vesk/service/rules",
                         "/lib/systemd/system/vesk-service.service"):
                self.assertIn(path, listing)
            self.assertEqual(sorted(os.listdir(home)), ["rules", "vesk-service", "veskctl"])
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, "vesk-service")).st_mode), 0o755)
            # Enabled for multi-user.target, in the scratch root's own /etc.
            wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/vesk-service.service")
            self.assertEqual(os.readlink(wants), "/lib/systemd/system/vesk-service.service")

            # What the service makes while it runs: an upload, the lock file, the socket.
            os.makedirs(os.path.join(home, "rules/sets"))
            with open(os.path.join(home, "rules/sets/geosite-kept"), "wb") as f:
                f.write(RULE_SET)
            open(os.path.join(home, "vesk.lock"), "w").close()
            open(os.path.join(home, "vesk.sock"), "w").close()

            code, out = dpkg("-r", "vesk-service")
            self.assertEqual(code, 0, out)
            self.assertIn("uploaded rule sets stay in /opt/vesk/service/rules/sets", out)
            self.assertEqual(sorted(os.listdir(home)), ["rules", "vesk.lock", "vesk.sock"])
            self.assertEqual(os.listdir(os.path.join(home, "rules/sets")), ["geosite-kept"])
            self.assertFalse(os.path.exists(os.path.join(root, "lib/systemd/system/vesk-service.service")))

            # The core an administrator put there is not the package's: purge leaves it.
            shutil.copy("/bin/true", os.path.join(home, "sing-box"))
            code, out = dpkg("-P", "vesk-service")
            self.assertEqual(code, 0, out)
            self.assertIn("the proxy core, is not this package's and stays", out)
            self.assertEqual(os.listdir(home), ["sing-box"])
            self.assertFalse(os.path.lexists(wants))
            os.remove(os.path.join(home, "sing-box"))

            # Installed again and purged with nothing left behind, the folders go too.
            self.assertEqual(dpkg("-i", DEB)[0], 0)
            self.assertEqual(dpkg("-P", "vesk-service")[0], 0)
            self.assertFalse(os.path.exists(os.path.join(root, "opt/vesk")))

    def test_checksums(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(set(sums), {os.path.basename(MSI), os.path.basename(DEB)})
        for name, digest in sums.items():
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)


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
    code, table = run("msiinfo", "export", package, name)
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

    def msiexec(self, action, package):
        """Runs msiexec silently; its exit code, and its log with Wine's own installer errors."""
        log = os.path.join(self.path, f"msiexec-{time.monotonic_ns()}.log")
        env = dict(self.env, WINEDEBUG="-all,err+msi")
        code, out = run("wine", "msiexec", action, package, "/qn", "/l*v", log, env=env)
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
        deadline = time.monotonic() + limit
        while (state := self.state()) != "RUNNING" and time.monotonic() < deadline:
            time.sleep(0.5)
        return state

    def wait_gone(self, limit=60):
        """Whether the service is no longer registered, waiting up to `limit` seconds."""
        deadline = time.monotonic() + limit
        while not (gone := self.state().startswith("not registered")) and time.monotonic() < deadline:
            time.sleep(0.5)
        return gone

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
        self.assertEqual(set(files), {"vesk-service.exe", "veskctl.exe"})
        for row in files.values():
            self.assertEqual((row[4], row[5]), (VERSION + ".0", "1033"))
        self.assertEqual(msi_table(MSI, "MsiFileHash"), [])
        self.assertEqual(msi_table(MSI, "LaunchCondition"), [["NOT WIX_DOWNGRADE_DETECTED", DOWNGRADE_MESSAGE +
                                                               ". Uninstall it first to install this older one."]])
        self.assertEqual(msi_property(MSI, "ALLUSERS"), "1")
        self.assertEqual(msi_property(MSI, "ProductVersion"), VERSION)
        self.assertEqual(msi_property(MSI, "UpgradeCode"), msi_property(NEXT_MSI, "UpgradeCode"))
        self.assertNotEqual(msi_property(MSI, "ProductCode"), msi_property(NEXT_MSI, "ProductCode"))
        sequence = {row[0]: int(row[2]) for row in msi_table(MSI, "InstallExecuteSequence")}
        # The old version goes whole before anything new is installed.
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallInitialize"])
        self.assertLess(sequence["InstallServices"], sequence["SetServiceImagePath"])
        self.assertLess(sequence["SetServiceImagePath"], sequence["StartServices"])

    def test_install_upload_upgrade_uninstall(self):
        wine = WinePrefix()
        try:
            code, log = wine.msiexec("/i", MSI)
            self.assertEqual(code, 0, log[-3000:])
            self.assertEqual(wine.installed(), {"service", r"service\vesk-service.exe", r"service\veskctl.exe",
                                                r"service\rules"})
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

            # The next version replaces this one and runs; the upload is still there.
            code, log = wine.msiexec("/i", NEXT_MSI)
            self.assertEqual(code, 0, log[-3000:])
            self.assertRegistered(wine, NEXT)
            code, out = wine.veskctl("rule-sets")
            self.assertEqual((code, out.strip()), (0, listed))
            uninstall = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall" + "\\"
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
            self.assertEqual(wine.installed(), {"service", r"service\sing-box.exe", r"service\rules",
                                                r"service\rules\sets", r"service\rules\sets\geosite-kept.srs"})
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
