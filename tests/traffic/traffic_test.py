"""Traffic through the real core, the way the settings say (the bed: bed.py).

    traffic_test.py vesk-service veskctl sing-box page-server.py
"""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed import (BLOCKED, CLIENT, DIRECT, GLOBAL_DIRECT, IN_SET, NODE, START_LIMIT, US, VIA_US, Bed, _end, netns,
                 sh, CLIENT_NS)  # noqa: E402

BED = Bed(*sys.argv[1:5])


class Traffic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        BED.start()
        cls.bed = BED
        cls.nodes = BED.nodes
        cls.root = BED.root
        cls.dns = BED.dns

    @classmethod
    def tearDownClass(cls):
        BED.close()

    def fetch(self, target):
        return BED.fetch(target)

    def connect(self, nodes, selected, **settings):
        return BED.connect(nodes, selected, **settings)

    def veskctl(self, *args):
        return BED.veskctl(*args)

    def test_each_node_type_carries_the_page(self):
        self.assertEqual(self.fetch(NODE), f"from {CLIENT}", "without a core the page comes straight")
        for kind, node in self.nodes.items():
            if kind == "us":
                continue
            with self.subTest(node=kind), self.connect([node], kind):
                self.assertEqual(self.fetch(NODE), f"from {NODE}")

    def test_user_rules_route_as_they_say(self):
        set_source = os.path.join(self.root, "geoip-test-set.json")
        set_file = os.path.join(self.root, "geoip-test-set.srs")
        with open(set_source, "w") as f:
            json.dump({"version": 3, "rules": [{"ip_cidr": [f"{IN_SET}/32"]}]}, f)
        sh(BED.core, "rule-set", "compile", "--output", set_file, set_source)
        put = self.veskctl("put-rule-set", "geoip-test-set", set_file)
        self.assertEqual(put.returncode, 0, put.stderr)
        routes = [
            {"kind": "cidr", "value": f"{DIRECT}/32", "action": "direct"},
            {"kind": "cidr", "value": f"{BLOCKED}/32", "action": "block"},
            {"kind": "cidr", "value": f"{VIA_US}/32", "action": "via:US"},
            {"kind": "suffix", "value": "proxied.test", "action": "proxy"},
            {"kind": "set", "value": "geoip-test-set", "action": "direct"},
        ]
        hosts = [{"name": "page.proxied.test", "address": NODE}, {"name": "page.other.test", "address": NODE}]
        nodes = [self.nodes["shadowsocks"], self.nodes["us"]]
        with self.connect(nodes, "shadowsocks", routes=routes, hosts=hosts, countries={"US": ["🇺🇸 US 01"]}):
            self.assertEqual(self.fetch(NODE), f"from {NODE}", "unmatched: the selected node")
            self.assertEqual(self.fetch(DIRECT), f"from {CLIENT}", "direct")
            self.assertIsNone(self.fetch(BLOCKED), "block")
            self.assertEqual(self.fetch(VIA_US), f"from {US}", "via:US")
            self.assertEqual(self.fetch(IN_SET), f"from {CLIENT}", "the uploaded set's rule")
        with self.connect(nodes, "shadowsocks", routes=routes, hosts=hosts, unmatchedDirect=True):
            self.assertEqual(self.fetch("page.other.test"), f"from {CLIENT}", "unmatched goes direct")
            self.assertEqual(self.fetch("page.proxied.test"), f"from {NODE}", "proxy for the suffix")

    def test_names(self):
        hosts = [{"name": "page.hosts.test", "address": NODE}]
        servers = [{"domain": "ns.test", "server": NODE}]
        node = [self.nodes["shadowsocks"]]
        for fake in (False, True):
            with self.subTest(fakeIp=fake), self.connect(node, "shadowsocks", hosts=hosts, nameServers=servers,
                                                         fakeIp=fake):
                self.assertEqual(self.fetch("page.hosts.test"), f"from {NODE}", "the hosts override")
                asked = len(self.dns.asked)
                self.assertEqual(self.fetch("www.ns.test"), f"from {NODE}", "the name server's answer")
                self.assertIn("www.ns.test", self.dns.asked[asked:], "asked the bed's own DNS server")
                # A name no setting names: with fake IP, the core answers from its fake range and the
                # node resolves the name; without, the remote DNS server (behind the node) is asked.
                looked_up = sh(*netns(CLIENT_NS, "getent", "ahostsv4", "page.fake.test"), check=False).stdout.decode()
                first = looked_up.split()[0] if looked_up else ""
                if fake:
                    self.assertTrue(first.startswith(("198.18.", "198.19.")), f"a fake address, not {first!r}")
                    self.assertEqual(self.fetch("page.fake.test"), f"from {NODE}", "a fake address carries the name")
                else:
                    self.assertFalse(first.startswith(("198.18.", "198.19.")), f"no fake address: {first!r}")

    def test_modes(self):
        # A "direct" rule holds in every mode; Global sends what no such rule names by the node,
        # even with unmatched traffic set to go direct; Direct sends everything straight.
        routes = [{"kind": "cidr", "value": f"{GLOBAL_DIRECT}/32", "action": "direct"}]
        node = [self.nodes["shadowsocks"]]
        with self.connect(node, "shadowsocks", routes=routes, mode="Global", unmatchedDirect=True):
            self.assertEqual(self.fetch(NODE), f"from {NODE}", "Global: unmatched goes by the node")
            self.assertEqual(self.fetch(GLOBAL_DIRECT), f"from {CLIENT}", "Global: a direct rule still holds")
        with self.connect(node, "shadowsocks", routes=routes, mode="Rule", unmatchedDirect=True):
            self.assertEqual(self.fetch(NODE), f"from {CLIENT}", "Rule: unmatched goes direct, as set")
        with self.connect(node, "shadowsocks", mode="Direct"):
            self.assertEqual(self.fetch(NODE), f"from {CLIENT}", "Direct: everything straight")

    def test_the_node_goes_away_and_comes_back(self):
        with self.connect([self.nodes["shadowsocks"]], "shadowsocks") as connection:
            self.assertEqual(self.fetch(NODE), f"from {NODE}")
            _end(BED.node_server)
            try:
                self.assertIsNone(self.fetch(NODE), "no node, no page")
                self.assertIsNone(connection.process.poll(), "the session goes on")
                states = [line for line in connection.text().splitlines() if line.startswith("state: ")]
                self.assertEqual(states[-1], "state: running", "the core keeps running")
                # Another session sees the run as someone else's: it is still there.
                self.assertEqual(self.veskctl("status").stdout.decode(), "state: busy\n")
            finally:
                BED.start_nodes()
            deadline = time.monotonic() + START_LIMIT
            answer = None
            while answer != f"from {NODE}" and time.monotonic() < deadline:
                answer = self.fetch(NODE)
            self.assertEqual(answer, f"from {NODE}", "the node is back")
            started = time.monotonic()
            text = connection.close()
            took = time.monotonic() - started
        self.assertEqual(text.splitlines()[-2:], ["state: stopped", "end: stopped"], "stopped, not terminated")
        self.assertLess(took, 8, "stopped by the interrupt, well inside the grace")



if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
