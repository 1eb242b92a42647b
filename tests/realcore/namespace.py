"""What the real-core test drivers share: the real core itself, and a network
namespace of the driver's own to run it in.

The real core reaches out as soon as it runs: its URL-test groups probe through the
nodes, and it downloads the remote rule sets. Each driver therefore runs whole inside
a fresh network namespace that holds only a loopback interface, so that nothing it
starts can reach any other address, and a rule-set download fails at once, as on a
machine without a network. Making the namespace needs root and iproute2; where either
is missing the driver says so and fails."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

INSIDE = "VESK_REALCORE_NAMESPACE"


def require_core(path):
    """Fails the driver, naming the script that builds it, when the real core is not at `path`."""
    if not os.access(path, os.X_OK):
        sys.exit(f"the real core is not at {path}: build it with `bash scripts/core.sh` (it needs Go and the Go "
                 "module proxy once; the build is cached in build/core/)")


def run_inside_own_namespace(prefix):
    """Re-runs this driver inside a network namespace of its own and exits with its
    exit code; returns at once when already inside one."""
    if os.environ.get(INSIDE):
        links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
        names = [line.split(":")[1].strip() for line in links.splitlines()]
        if names != ["lo"]:
            sys.exit(f"the namespace {os.environ[INSIDE]} should hold only the loopback interface, not {names}")
        return
    if os.geteuid() != 0:
        sys.exit("these tests run the real core in a network namespace of their own, which needs root: "
                 "run them as root (sudo ctest ...)")
    if shutil.which("ip") is None:
        sys.exit("these tests need `ip` (iproute2) for their network namespace: apt-get install iproute2")
    if not os.path.exists("/dev/net/tun"):
        sys.exit("/dev/net/tun is missing: the planned configuration's TUN inbound needs it")
    name = f"{prefix}-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"], check=True)
        code = subprocess.run(["ip", "netns", "exec", name, sys.executable, *sys.argv],
                              env=dict(os.environ, **{INSIDE: name})).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", name])
    sys.exit(code)


def compile_rule_set(core, source, target):
    """Compiles the rule-set source `source` (a JSON-ready dict) into the binary file
    `target` with the core's own compiler."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(source, f)
    try:
        done = subprocess.run([core, "rule-set", "compile", "-o", target, f.name], capture_output=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"the core did not compile {target}: {done.stderr!r}")
    finally:
        os.unlink(f.name)


# Small rule-set sources: one of domain rules (the geosite kind) and one of address
# rules (the geoip kind).
SITES = {"version": 3, "rules": [{"domain_suffix": ["sites.example.test"]}]}
ADDRESSES = {"version": 3, "rules": [{"ip_cidr": ["203.0.113.0/24"]}]}
BUILT_IN = {"geosite-cn": SITES, "geoip-cn": ADDRESSES, "geosite-category-ads-all": SITES}
