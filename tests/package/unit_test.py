#!/usr/bin/env python3
"""The systemd unit's confinement (dist/linux/vesk-service.service), tried on the real
core making its TUN device and routes, as far as this machine allows.

systemd need not be PID 1 where this runs, so the unit itself is not started. Each
directive that could stop the core is reproduced instead by the kernel mechanism it
stands for, around the real core in a network namespace of its own (an uplink that is
one end of a veth pair whose other end is in the same namespace, with a default route,
so that nothing leaves the namespace):

- ProtectKernelTunables=yes: /proc/sys read-only, in a mount namespace of the test's;
- MemoryDenyWriteExecute=yes: prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN), the kernel's
  own form of it (Linux 6.3 and later), which the core inherits;
- SystemCallArchitectures=native and SystemCallFilter=@system-service: every system
  call the core makes while it comes up (traced with strace -f) is a native one, from
  the set that systemd-analyze lists for @system-service.

The unit's text is checked offline with systemd-analyze (verify, and its directives).
Needs root, /dev/net/tun, strace, and the real core (bash scripts/core.sh); without
them it fails and says why.

usage: python3 tests/package/unit_test.py
"""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT = os.path.join(REPO, "dist", "linux", "vesk-service.service")
TUN = "vesktun0"
CONFIG = {
    "log": {"level": "info"},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": TUN, "address": ["172.19.0.1/30"],
                  "mtu": 1500, "auto_route": True, "strict_route": True, "stack": "gvisor"}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"auto_detect_interface": True, "final": "direct"},
}
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1


def real_core():
    code = subprocess.run(["bash", os.path.join(REPO, "scripts", "core.sh"), "--print"], capture_output=True,
                          text=True, check=True)
    path = os.path.join(code.stdout.strip(), "sing-box")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"the real core is missing at {path}: run bash scripts/core.sh")
    return path


def system_service_calls():
    """The system calls of @system-service, its nested groups expanded."""
    def expand(group, seen):
        out = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True, text=True,
                             check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            word = line.strip()
            if not word or word.startswith("#"):
                continue
            if word.startswith("@"):
                if word not in seen:
                    seen.add(word)
                    calls |= expand(word, seen)
            else:
                calls.add(word)
        return calls
    return expand("@system-service", {"@system-service"})


def unit_allowed_calls():
    """What the unit's SystemCallFilter lines allow: @system-service less the calls of its
    "~" lines."""
    allowed = system_service_calls()
    for value in unit_directives()["SystemCallFilter"]:
        if value.startswith("~"):
            allowed -= set(value[1:].split())
    return allowed


def unit_directives():
    found = {}
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                key, _, value = line.partition("=")
                found.setdefault(key, []).append(value)
    return found


# Runs as the child: the namespace's uplink, /proc/sys read-only, MDWE, then the core
# under strace. Written out so that the core's own environment is the only one traced.
CHILD = r"""
set -e
ip link set lo up
ip link add up0 type veth peer name up1
ip addr add 10.99.0.2/24 dev up0
ip link set up1 up
ip link set up0 up
ip route add default via 10.99.0.1 dev up0
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
if echo 1 >/proc/sys/net/ipv4/ip_forward 2>/dev/null; then echo "child: /proc/sys is still writable"; exit 3; fi
exec python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(65, 1, 0, 0, 0) != 0:
    sys.exit("child: PR_SET_MDWE failed: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
' strace -f -qq -o "$TRACE" "$CORE" run -c "$CONFIG" -D "$WORK"
"""


class UnitText(unittest.TestCase):
    def test_the_unit_verifies_and_keeps_its_confinement(self):
        d = unit_directives()
        self.assertEqual(d["After"], ["network.target"])
        self.assertNotIn("Wants", d)
        for key, value in (("SystemCallArchitectures", "native"), ("MemoryDenyWriteExecute", "yes"),
                           ("ProtectKernelTunables", "yes"), ("SystemCallErrorNumber", "EPERM"),
                           ("NoNewPrivileges", "yes"), ("MemoryHigh", "2G"), ("MemoryMax", "3G")):
            self.assertEqual(d.get(key), [value], key)
        self.assertEqual(d["SystemCallFilter"][0], "@system-service")
        # No child can read or write the memory of another process through these calls.
        allowed = unit_allowed_calls()
        for call in ("process_vm_readv", "process_vm_writev", "ptrace", "pidfd_getfd"):
            self.assertNotIn(call, allowed)
        self.assertEqual(d["ReadOnlyPaths"],
                         ["/opt/vesk/service/vesk-service /opt/vesk/service/veskctl -/opt/vesk/service/sing-box"])
        self.assertEqual(set(d["CapabilityBoundingSet"][0].split()),
                         {"CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_NET_BIND_SERVICE", "CAP_SYS_PTRACE", "CAP_SETUID",
                          "CAP_SETGID", "CAP_SETPCAP", "CAP_KILL"})
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(UNIT, folder)
            # The programs it names are not installed here: only that complaint is allowed.
            p = subprocess.run(["systemd-analyze", "verify", os.path.join(folder, os.path.basename(UNIT))],
                               capture_output=True, text=True)
            complaints = [line for line in (p.stdout + p.stderr).splitlines()
                          if line and "is not executable: No such file or directory" not in line]
            self.assertEqual(complaints, [])

    def test_the_set_holds_what_the_service_needs_to_start_children_as_another_user(self):
        calls = unit_allowed_calls()
        # fork, setresuid and kill also end every process of the check's account.
        for call in ("setresuid", "setresgid", "setgroups", "capset", "prctl", "setrlimit", "prlimit64",
                     "pidfd_open", "ioctl", "socket", "bind", "fork", "kill"):
            self.assertIn(call, calls)


class ServiceUnderTheFilter(unittest.TestCase):
    def test_the_services_own_calls_are_in_the_set(self):
        """The packaged service (scripts/package.sh's build) starting, answering requests
        and stopping on SIGTERM, traced: native calls of @system-service only."""
        program = os.path.join(REPO, "build", "package-native", "src", "vesk-service")
        if not os.access(program, os.X_OK):
            self.fail(f"{program} is missing: run bash scripts/package.sh first")
        if shutil.which("strace") is None:
            self.fail("needs strace (apt-get install strace)")
        with tempfile.TemporaryDirectory() as work:
            folder = os.path.join(work, "service")
            os.makedirs(folder)
            shutil.copy(program, folder)
            trace = os.path.join(work, "trace")
            service = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, os.path.join(folder, "vesk-service"),
                                        "debug"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                socket_path = os.path.join(folder, "vesk.sock")
                deadline = time.monotonic() + 30
                while not os.path.exists(socket_path) and time.monotonic() < deadline:
                    time.sleep(0.2)
                import socket
                with socket.socket(socket.AF_UNIX) as client:
                    client.settimeout(10)
                    client.connect(socket_path)
                    client.sendall(b'{"op":"hello"}\n{"op":"status"}\n')
                    replies = b""
                    while replies.count(b"\n") < 2:
                        chunk = client.recv(4096)
                        if not chunk:
                            break
                        replies += chunk
                self.assertIn(b'"version"', replies)
            finally:
                # SIGTERM to the service itself (strace passes it on and ends with it).
                with open(f"/proc/{service.pid}/task/{service.pid}/children") as f:
                    for child in f.read().split():
                        os.kill(int(child), 15)
                try:
                    service.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    service.kill()
                    service.wait()
                    raise
            with open(trace, errors="replace") as f:
                traced = f.read()
            names = set(re.findall(r"^\d+\s+([a-z0-9_]+)\(", traced, re.M))
            self.assertTrue({"accept4", "accept"} & names, sorted(names))
            self.assertEqual(sorted(names - unit_allowed_calls()), [], "calls outside the unit's filter")


class RealCoreUnderTheUnitsLimits(unittest.TestCase):
    def test_tun_and_routes_come_up(self):
        if os.geteuid() != 0:
            self.fail("needs root: the core's TUN device and routes are made in a network namespace of the test's")
        if not os.path.exists("/dev/net/tun"):
            self.fail("needs /dev/net/tun for the core's TUN device")
        if shutil.which("strace") is None:
            self.fail("needs strace (apt-get install strace)")
        core = real_core()
        allowed = unit_allowed_calls()
        with tempfile.TemporaryDirectory() as work:
            config = os.path.join(work, "config.json")
            with open(config, "w") as f:
                json.dump(CONFIG, f)
            trace = os.path.join(work, "trace")
            log = open(os.path.join(work, "core.log"), "wb")
            env = dict(os.environ, CORE=core, CONFIG=config, WORK=work, TRACE=trace)
            child = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", CHILD],
                                     env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                state = self.wait_for_tun(child.pid)
            finally:
                os.killpg(child.pid, 2)
                try:
                    child.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    os.killpg(child.pid, 9)
                    child.wait()
                log.close()
            with open(os.path.join(work, "core.log"), errors="replace") as f:
                output = f.read()
            self.assertIsNotNone(state, "the core did not bring up its TUN device and routes:\n" + output[-4000:])
            link, routes, rules = state
            self.assertIn("172.19.0.1/30", link)
            self.assertRegex(routes, rf"dev {TUN}")
            self.assertTrue(rules.strip(), "no policy rules")
            # What the core called while it came up: native calls only, all within the set.
            with open(trace, errors="replace") as f:
                traced = f.read()
            self.assertNotIn("runs in 32 bit mode", traced)
            self.assertNotIn("runs in x32 mode", traced)
            names = set(re.findall(r"^\d+\s+([a-z0-9_]+)\(", traced, re.M))
            self.assertTrue({"socket", "ioctl"} <= names, sorted(names))
            self.assertEqual(sorted(names - allowed), [], "calls outside @system-service")
            # MDWE refuses executable and writable memory with EACCES: the core asked for none.
            refused = [line for line in traced.splitlines()
                       if re.search(r"\b(mmap|mprotect|pkey_mprotect)\(.*PROT_EXEC.*= -1 E", line)]
            self.assertEqual(refused, [])
            print(f"\n  the core made {len(names)} kinds of system call, all in @system-service", file=sys.stderr)

    def wait_for_tun(self, pid):
        """The TUN device's address, the routes through it and the policy rules, seen from
        the core's namespace; None if they do not come within 30 seconds."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            core = self.core_pid(pid)
            if core:
                ns = ["nsenter", "-t", str(core), "-n"]
                link = subprocess.run(ns + ["ip", "-o", "addr", "show", "dev", TUN], capture_output=True, text=True)
                routes = subprocess.run(ns + ["ip", "route", "show", "table", "all"], capture_output=True, text=True)
                rules = subprocess.run(ns + ["ip", "rule", "show"], capture_output=True, text=True)
                if link.returncode == 0 and "172.19.0.1" in link.stdout and f"dev {TUN}" in routes.stdout:
                    return link.stdout, routes.stdout, rules.stdout
            time.sleep(0.5)
        return None

    @staticmethod
    def core_pid(ancestor):
        """The pid of the sing-box process below `ancestor`."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/comm") as f:
                        if f.read().strip() == "sing-box" and RealCoreUnderTheUnitsLimits.descends(int(entry), ancestor):
                            return int(entry)
                except OSError:
                    continue
        return None

    @staticmethod
    def descends(pid, ancestor):
        while pid > 1:
            if pid == ancestor:
                return True
            try:
                with open(f"/proc/{pid}/stat") as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return False
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
