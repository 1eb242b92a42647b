#!/usr/bin/env python3
"""The built-in remote rule sets without a network, through the service as a client
meets it. With a region that is not "global" (and with ads blocked) the planned
configuration names remote rule sets whose initial files are in the service folder's
rules/. The service runs in debug mode from a folder of its own with the real core,
and `veskctl connect` starts the core:

- with every file in place (compiled by the core's own `rule-set compile` from small
  sources written here), the core starts from them and runs;
- with a file missing or damaged, the core cannot download the set either (the
  namespace has no network) and ends: its last line names the set, it reaches the
  status of the connection that started it, and veskctl says which file is missing
  or damaged and where it belongs.

The driver runs whole in a network namespace of its own (namespace.py).

usage: rule_sets_test.py vesk-service veskctl sing-box
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import namespace

SERVICE, VESKCTL, CORE = sys.argv[1:4]
LIMIT = 30.0  # seconds for the service to come up, and for a run to start or end

INPUT = {
    "source": {"outbounds": [{"type": "vless", "tag": "Tokyo", "server": "tokyo.example.test", "server_port": 443,
                              "uuid": "52be8795-7aa7-4fd7-8ae7-e509cc396c17"},
                             {"type": "trojan", "tag": "Osaka", "server": "osaka.example.test", "server_port": 443,
                              "password": "p", "tls": {"enabled": True}}]},
    "region": "cn", "blockAds": True,
}


class Lines:
    """A running program whose standard output is read line by line as it comes."""

    def __init__(self, *args):
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.seen = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, wanted):
        deadline = time.monotonic() + LIMIT
        while wanted not in self.seen:
            try:
                line = self.queue.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {wanted!r} within {LIMIT} s: {self.seen!r}") from None
            if line is None:
                raise AssertionError(f"output ended before {wanted!r}: {self.seen!r}, {self.process.stderr.read()!r}")
            self.seen.append(line)

    def finish(self, interrupt):
        """Interrupts it (or lets it end by itself), and gives its exit code, every
        output line and its standard error."""
        if interrupt:
            self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"it did not end within {LIMIT} s: {self.seen!r}") from None
        while (line := self.queue.get(timeout=LIMIT)) is not None:
            self.seen.append(line)
        with self.process.stdout, self.process.stderr as err:
            return code, self.seen, err.read()


class RuleSets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="vesk-rule-sets-"))
        cls.home = os.path.join(cls.root, "service")
        cls.rules = os.path.join(cls.home, "rules")
        os.makedirs(cls.rules)
        for program, name in ((SERVICE, "vesk-service"), (VESKCTL, "veskctl"), (CORE, "sing-box")):
            shutil.copy(program, os.path.join(cls.home, name))
        cls.veskctl = os.path.join(cls.home, "veskctl")
        cls.input = os.path.join(cls.root, "input.json")
        with open(cls.input, "w") as f:
            json.dump(INPUT, f)
        cls.service = subprocess.Popen([os.path.join(cls.home, "vesk-service"), "debug"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + LIMIT
        while subprocess.run([cls.veskctl, "status"], capture_output=True).returncode != 0:
            if time.monotonic() > deadline or cls.service.poll() is not None:
                cls.tearDownClass()
                raise RuntimeError("the service did not come up")
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        if cls.service.poll() is None:
            cls.service.send_signal(signal.SIGINT)
            try:
                cls.service.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                cls.service.kill()
                cls.service.wait()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        # Every built-in set in place, as the core compiles it.
        for tag, source in namespace.BUILT_IN.items():
            namespace.compile_rule_set(CORE, source, os.path.join(self.rules, tag + ".srs"))

    def connect(self, *options):
        return Lines(self.veskctl, *options, "connect", self.input)

    def test_the_core_starts_from_the_files_placed_in_rules(self):
        run = self.connect()
        run.wait_for("state: running")
        code, lines, err = run.finish(interrupt=True)
        self.assertEqual(code, 0, (lines, err))
        self.assertEqual(lines[-2:], ["state: stopped", "end: stopped"])
        # Each set came from its file: a set the core could not load names its file in a warning.
        self.assertFalse([line for line in lines if "load initial rule-set" in line], lines)

    def test_a_missing_file_is_named_with_the_folder_it_belongs_in(self):
        missing = os.path.join(self.rules, "geoip-cn.srs")
        os.unlink(missing)
        code, lines, err = self.connect().finish(interrupt=False)
        self.assertEqual(code, 1, (lines, err))
        # The core warned that the file is missing, then ended on the failed download.
        self.assertTrue(any(f"load initial rule-set from {missing}: open {missing}: no such file or directory" in line
                            for line in lines), lines)
        last = lines[-3]
        self.assertTrue(last.startswith("FATAL[") and "start service: " in last, lines)
        self.assertIn('initial rule-set: geoip-cn: Get "https://', last)
        self.assertEqual(lines[-2:], ["state: stopped", "end: exited 1"])
        self.assertIn("the core ended by itself (exited 1); its last lines above may say why\n", err)
        self.assertIn(f"the core could not start its rule set geoip-cn: the file geoip-cn.srs is missing from "
                      f"{self.rules}, the folder rules of the service folder, and the core could not download it; put "
                      "geoip-cn.srs there\n", err)
        # Only the set that failed is named.
        self.assertNotIn("geosite-cn", err)

    def test_a_damaged_file_is_named_and_the_last_line_reaches_the_status(self):
        damaged = os.path.join(self.rules, "geosite-category-ads-all.srs")
        with open(damaged, "wb") as f:
            f.write(b"SRS\x03" + b"\xff" * 64)
        code, lines, err = self.connect("--json").finish(interrupt=False)
        self.assertEqual(code, 1, (lines, err))
        replies = [json.loads(line) for line in lines]
        logs = [text for reply in replies for text in reply.get("logs") or []]
        self.assertTrue(any(f"load initial rule-set from {damaged}: " in text for text in logs), logs)
        final = replies[-1]
        self.assertEqual((final["state"], final["end"]), ("stopped", "exited 1"))
        self.assertTrue(logs[-1].startswith("FATAL["), logs)
        self.assertIn("initial rule-set: geosite-category-ads-all: ", logs[-1])
        self.assertIn(f"the core could not start its rule set geosite-category-ads-all: {damaged} is there but the "
                      "core could not load it (damaged, or not a rule set), and it could not download the set either; "
                      f"replace geosite-category-ads-all.srs in {self.rules}, the folder rules of the service folder\n",
                      err)


if __name__ == "__main__":
    namespace.require_core(CORE)
    namespace.run_inside_own_namespace("vesk-rule-sets")
    unittest.main(argv=sys.argv[:1])
