#!/usr/bin/env python3
"""The real core accepts what the planner plans. For a table of inputs that together
cover every setting and every node type the planner runs, `vesk-service build-config`
plans the configuration; the core's `check` must accept it, and the core started with
it (`run`) must answer on its control API and stop on an interrupt.

`check` alone proves too little: it decodes the configuration strictly and builds its
parts, but resolves no tag between them (a route "final" that names no outbound
passes it), so every plan is also run. The rule-set files that the plans name are
compiled by the core itself into the rules folder first: `check` reads the local
(uploaded) ones, and `run` starts the remote ones from their initial files, since it
could not download them here.

The driver runs whole in a network namespace of its own (namespace.py).

usage: plans_test.py vesk-service sing-box
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import namespace

SERVICE, CORE = sys.argv[1:3]
PORT = 9090  # the control API's port, free in the namespace of the driver's own
SECRET = "0123456789abcdef0123456789abcdef"
START_LIMIT = 20.0  # seconds, as long as the service waits for the control API
STOP_LIMIT = 8.0  # seconds, the service's grace before it ends the core by force

UUID = "52be8795-7aa7-4fd7-8ae7-e509cc396c17"
TLS = {"enabled": True, "server_name": "node.example.test"}
# One node of every type the planner runs, with the fields each type needs and no more.
NODES = {
    "vless": {"server_port": 443, "uuid": UUID},
    "vmess": {"server_port": 443, "uuid": UUID},
    "trojan": {"server_port": 443, "password": "p", "tls": TLS},
    "shadowsocks": {"server_port": 8388, "method": "aes-256-gcm", "password": "p"},
    "socks": {"server_port": 1080},
    "http": {"server_port": 8080},
    "hysteria": {"server_port": 443, "up_mbps": 10, "down_mbps": 50, "tls": TLS},
    "hysteria2": {"server_port": 443, "password": "p", "tls": TLS},
    "tuic": {"server_port": 443, "uuid": UUID, "password": "p", "tls": TLS},
    "ssh": {"server_port": 22, "user": "u", "password": "p"},
    "anytls": {"server_port": 443, "password": "p", "tls": TLS},
    "shadowtls": {"server_port": 443, "version": 3, "password": "p", "tls": TLS},
}


def node(kind, tag=None, **more):
    return {"type": kind, "tag": tag or f"{kind} node", "server": f"{kind}.example.test", **NODES[kind], **more}


EVERY_NODE = [node(kind) for kind in NODES]
# A chain of detours: a node through a relay node, the relay through the profile's own direct outbound.
CHAIN = [node("vless", "chained", detour="relay"), node("shadowsocks", "relay", detour="out"),
         {"type": "direct", "tag": "out"}]
# The profile's domain reject rules, which the planner takes over.
REFUSALS = {"rules": [{"action": "reject", "domain": ["ads.example.test"], "domain_suffix": ["track.example.test"]}]}

# Every rule kind, with an IPv6 network and a port range besides.
RULE_VALUES = [("domain", "www.example.test"), ("suffix", "example.test"), ("keyword", "tracker"),
               ("cidr", "198.51.100.0/24"), ("cidr", "2001:DB8::/32"), ("program", "App.exe"), ("port", "443"),
               ("port", "1000:2000"), ("set", "geosite-mine"), ("set", "geoip-mine")]
# Every action: a country with a group, one whose listed names are no node's, and one not listed.
ACTIONS = ["proxy", "direct", "block", "via:JP", "via:US", "via:DE"]
EVERY_RULE = [{"kind": k, "value": v, "action": a} for k, v in RULE_VALUES for a in ACTIONS]
COUNTRIES = {"JP": ["vless node", "hysteria2 node", "chained"], "US": ["no such node"]}
HOSTS = [{"name": "nas.example.test", "address": "192.168.1.10"},
         {"name": "nas.example.test", "address": "2001:DB8::10"},
         {"name": "v6.example.test", "address": "fd00::20"}]
NAME_SERVERS = [{"domain": "corp.example.test", "server": "10.0.0.53"},
                {"domain": "lab.example.test", "server": "2001:DB8::35"}]

EVERYTHING_ON = {
    "source": {"outbounds": EVERY_NODE + CHAIN, "route": REFUSALS},
    "selected": "auto", "mode": "Rule", "tun": True, "mixed": 7890, "region": "cn", "blockAds": True,
    "fakeIp": True, "ipv6": True, "unmatchedDirect": True,
    "bypass": ["Game.exe"], "direct": ["files.example.test"], "proxied": ["proxied.example.test"],
    "routes": EVERY_RULE, "countries": COUNTRIES, "hosts": HOSTS, "nameServers": NAME_SERVERS,
    "remoteDns": "https://dns.example.test:8443/resolve", "directDns": "2001:DB8::53",
}
EVERYTHING_OFF = {
    "source": {"outbounds": [node("vless")]},
    "mode": "Direct", "tun": False, "mixed": 0, "region": "global", "blockAds": False, "fakeIp": False,
    "ipv6": False, "unmatchedDirect": False,
}

# Each form of the two DNS choices: presets, addresses with and without port and
# path, a host name, and texts that fall back to the default.
REMOTE_FORMS = ["", "cloudflare", "google", "quad9", "https://9.9.9.9:5053", "https://[2620:fe::fe]/dns-query",
                "https://Dns.Example.TEST/resolve", "https://dns.example.test:8443/q", "dns.example.test", "Google"]
DIRECT_FORMS = ["", "alidns", "dnspod", "cloudflare", "google", "quad9", " 8.8.4.4 ", "2001:DB8::53", "8.8.4.4:53",
                "https://1.1.1.1"]


def dns_case(i, remote, direct):
    """A plan with one remote and one direct DNS form; the other settings turn with
    `i`, so that every mode, fake IP with and without IPv6, TUN and mixed on and off,
    and each region meet these forms."""
    return {
        "source": {"outbounds": [node("vless"), node("trojan")]},
        "remoteDns": remote, "directDns": direct,
        "mode": ["Rule", "Global", "Direct", "rule", ""][i % 5],
        "fakeIp": i % 4 in (0, 1), "ipv6": i % 2 == 0, "tun": i % 3 != 0, "mixed": 7890 if i % 3 == 0 else -1,
        "region": ["cn", "global", "Global"][i % 3], "blockAds": i % 2 == 1, "unmatchedDirect": i % 3 == 2,
        "selected": "trojan node" if i % 2 else "",
        "routes": [{"kind": "suffix", "value": "jp.example.test", "action": "via:JP"},
                   {"kind": "domain", "value": "p.example.test", "action": "proxy"}],
        "countries": {"JP": ["vless node"]},
        "hosts": HOSTS if i % 2 else [], "nameServers": NAME_SERVERS if i % 2 == 0 else [],
    }


REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def from_file(path):
    with open(os.path.join(REPOSITORY, path), "rb") as f:
        return json.load(f)


# A profile as subscriptions publish it: the node shapes seen in the wild, nodes whose
# "domain_resolver" names the profile's own DNS servers, and fields of older cores.
PUBLISHED_CASE = from_file("tests/data/build-config/published-profile.json")
PUBLISHED = PUBLISHED_CASE["source"]
PROXY_TYPES = set(NODES)

CASES = [("every node type and every setting on", EVERYTHING_ON), ("every setting off", EVERYTHING_OFF),
         ("the example profile", from_file("examples/profile.json")),
         ("a published profile", PUBLISHED_CASE),
         ("a published profile, every setting on", dict(EVERYTHING_ON, source=PUBLISHED)),
         # The odd settings of the build-config test (its profile holds keys no core knows, on purpose).
         ("the build-config test's settings", dict(from_file("tests/data/build-config/every-setting.json"),
                                                    source=EVERYTHING_ON["source"]))]
CASES += [(f"a lone {kind} node", {"source": {"outbounds": [node(kind)]}, "region": "global"}) for kind in NODES]
CASES += [(f"remoteDns {r!r}, directDns {d!r}", dns_case(i, r, d))
          for i, (r, d) in enumerate(zip(REMOTE_FORMS, DIRECT_FORMS))]


def plan(case, rules):
    """The configuration `build-config` plans for `case`, with the rules folder, port and secret of this driver."""
    request = dict(case, rules=rules, port=PORT, secret=SECRET)
    done = subprocess.run([SERVICE, "build-config"], input=json.dumps(request).encode(), capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"build-config refused the case: {done.stderr!r}")
    return done.stdout


def control_api_answers():
    request = urllib.request.Request(f"http://127.0.0.1:{PORT}/", headers={"Authorization": f"Bearer {SECRET}"})
    try:
        with urllib.request.urlopen(request, timeout=1) as answer:
            return answer.status == 200
    except (urllib.error.URLError, OSError):
        return False


class Output:
    """The core's joined output, read to its end on a thread of its own."""

    def __init__(self, process):
        self.data = b""
        self.thread = threading.Thread(target=self._read, args=(process.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        with stream:
            self.data = stream.read()

    def text(self):
        self.thread.join(timeout=10)
        return self.data.decode(errors="replace")


class Plans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="vesk-plans-")
        cls.rules = os.path.join(cls.scratch, "rules")
        os.makedirs(os.path.join(cls.rules, "sets"))

    def place_rule_sets(self, config):
        """Compiles a file for every rule set the plan names, where it looks for it:
        the built-in ones in rules/, the uploaded ones in rules/sets/. A set named
        "geoip-..." holds address rules, any other domain rules."""
        for entry in json.loads(config)["route"]["rule_set"]:
            path = entry.get("path") or entry["initial_path"]
            if not os.path.exists(path):
                source = namespace.ADDRESSES if entry["tag"].startswith("geoip-") else namespace.SITES
                namespace.compile_rule_set(CORE, source, path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def check(self, config):
        done = subprocess.run([CORE, "check", "--disable-color", "-c", "stdin"], input=config, capture_output=True,
                              timeout=60)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""), "the core's check refused the plan")

    def run_core(self, config):
        """Starts the core with `config`; it must answer on its control API, then end
        by itself on an interrupt, with exit code 0."""
        core = subprocess.Popen([CORE, "run", "--disable-color", "-c", "stdin"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = Output(core)
        try:
            core.stdin.write(config)
            core.stdin.close()
            deadline = time.monotonic() + START_LIMIT
            while not control_api_answers():
                if core.poll() is not None:
                    self.fail(f"the core ended with {core.returncode} before it answered:\n{output.text()}")
                if time.monotonic() > deadline:
                    self.fail(f"the core did not answer within {START_LIMIT} s:\n{output.text()}")
                time.sleep(0.05)
            core.send_signal(signal.SIGINT)
            try:
                code = core.wait(timeout=STOP_LIMIT)
            except subprocess.TimeoutExpired:
                self.fail(f"the core did not end within {STOP_LIMIT} s of the interrupt:\n{output.text()}")
            self.assertEqual(code, 0, output.text())
            self.assertNotIn("FATAL", output.text())
        finally:
            if core.poll() is None:
                core.kill()
                core.wait()

    def test_the_core_accepts_and_runs_every_plan(self):
        for name, case in CASES:
            with self.subTest(case=name):
                config = plan(case, self.rules)
                self.place_rule_sets(config)
                self.check(config)
                self.run_core(config)

    def test_a_published_profile_keeps_every_node(self):
        # Every proxy of the profile is planned under its own tag, with only what the
        # planner changes inside nodes changed: each resolver names a DNS server of
        # the plan, and no field that the core refuses at start is left.
        config = json.loads(plan(PUBLISHED_CASE, self.rules))
        planned = {o["tag"]: o for o in config["outbounds"]}
        servers = {s["tag"] for s in config["dns"]["servers"]}
        for outbound in PUBLISHED["outbounds"]:
            if outbound["type"] not in PROXY_TYPES:
                continue
            with self.subTest(node=outbound["tag"]):
                got = planned.get(outbound["tag"])
                self.assertIsNotNone(got, "the node was left out")
                resolver = got.get("domain_resolver")
                if resolver is not None:
                    self.assertIn(resolver if isinstance(resolver, str) else resolver["server"], servers)
                # Everything else as written, less the legacy fields.
                want = json.loads(json.dumps(outbound))
                want.pop("domain_resolver", None)
                want.pop("domain_strategy", None)
                for field in ("pq_signature_schemes_enabled", "dynamic_record_sizing_disabled"):
                    want.get("tls", {}).get("ech", {}).pop(field, None)
                self.assertEqual({k: v for k, v in got.items() if k != "domain_resolver"}, want)
        self.assertEqual(planned["legacy domain_strategy"]["domain_resolver"],
                         {"server": "local-dns", "strategy": "prefer_ipv4"})
        self.assertEqual(planned["resolver object"]["domain_resolver"],
                         {"server": "local-dns", "strategy": "ipv4_only", "rewrite_ttl": 60})
        self.assertIs(planned["tcp_multi_path"]["tcp_multi_path"], True)

    def test_the_table_covers_what_it_claims(self):
        # Each node type, each rule kind and action, each DNS form, and each value of
        # the switches reaches at least one plan, as planned.
        configs = {name: json.loads(plan(case, self.rules)) for name, case in CASES}
        types = {o["type"] for c in configs.values() for o in c["outbounds"]}
        self.assertLessEqual(set(NODES) | {"selector", "urltest", "direct"}, types)
        every = configs[CASES[0][0]]
        route_keys = {k for r in every["route"]["rules"] for k in r}
        self.assertLessEqual({"domain", "domain_suffix", "domain_keyword", "ip_cidr", "process_name", "port",
                              "port_range", "rule_set"}, route_keys)
        outbounds = {r.get("outbound", r.get("action")) for r in every["route"]["rules"]}
        self.assertLessEqual({"proxy", "direct", "reject", "via-JP", "resolve", "sniff", "hijack-dns"}, outbounds)
        self.assertEqual([o["tag"] for o in every["outbounds"] if o["tag"].startswith("via-")], ["via-JP"])
        self.assertEqual({s["tag"] for s in every["dns"]["servers"]},
                         {"local-dns", "proxy-dns", "proxy-dns-JP", "own-dns-1", "own-dns-2", "fake-dns"})
        self.assertEqual([s["type"] for s in every["route"]["rule_set"]], ["remote"] * 3 + ["local"] * 2)
        self.assertEqual([i["type"] for i in every["inbounds"]], ["mixed", "tun"])
        modes = {c["experimental"]["clash_api"]["default_mode"] for c in configs.values()}
        self.assertEqual(modes, {"Rule", "Global", "Direct"})
        servers = {(s["tag"], s.get("server")) for c in configs.values() for s in c["dns"]["servers"]}
        for address in ("1.1.1.1", "8.8.8.8", "9.9.9.9", "2620:fe::fe", "dns.example.test"):
            self.assertIn(("proxy-dns", address), servers)
        for address in ("223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8", "9.9.9.9", "8.8.4.4", "2001:db8::53"):
            self.assertIn(("local-dns", address), servers)
        switches = {(bool(c["inbounds"]), any(s["tag"] == "fake-dns" for s in c["dns"]["servers"]),
                     c["dns"]["strategy"]) for c in configs.values()}
        self.assertLessEqual({(True, True, "prefer_ipv4"), (True, True, "ipv4_only"), (True, False, "prefer_ipv4"),
                              (False, False, "ipv4_only")}, switches)


if __name__ == "__main__":
    namespace.require_core(CORE)
    namespace.run_inside_own_namespace("vesk-plans")
    unittest.main(argv=sys.argv[:1])
