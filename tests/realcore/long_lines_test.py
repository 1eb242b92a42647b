#!/usr/bin/env python3
"""A core that writes very long lines, through the service as a client meets it. A
node whose server name is 1 MiB long makes the real core repeat that name in the line
of every connection it cannot open. The service runs in debug mode from a folder of
its own with the real core; a client connects with that node, and connections made
into the core's TUN device fail one after another. Then:

- each such line reaches the status cut, with a marker of how much was cut, and the
  lines after it keep coming;
- a status reply of the whole ring stays within a few tens of MiB, and so does the
  service's memory (its peak resident size), also while a client that never reads
  holds a reply.

The driver runs whole in a network namespace of its own (namespace.py). It prints the
peaks it measured.

usage: long_lines_test.py vesk-service sing-box
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import namespace

SERVICE, CORE = sys.argv[1:3]
LIMIT = 30.0  # seconds for the service to come up and the core to run
NAME = "n" * (1024 * 1024) + ".example.test"
INPUT = {"op": "connect",
         "source": {"outbounds": [{"type": "vless", "tag": "Tokyo", "server": NAME, "server_port": 443,
                                   "uuid": "52be8795-7aa7-4fd7-8ae7-e509cc396c17"}]},
         "region": "global"}
# What the service may hold for the ring, its copy and one reply of it, and the
# rest of its working memory: far below what 500 lines of 1 MiB would take.
MOST_REPLY = 16 * 1024 * 1024
MOST_RESIDENT = 160 * 1024 * 1024


def peak_resident(pid):
    """The process's peak resident size in bytes (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for {pid}")


class Client:
    """A connection to the service's socket, one request and reply at a time."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def ask(self, request):
        self.send(request)
        while b"\n" not in self.buffer:
            got = self.sock.recv(1 << 20)
            if not got:
                raise AssertionError("the service closed the connection")
            self.buffer += got
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def send(self, request):
        self.sock.sendall(json.dumps(request).encode() + b"\n")

    def close(self):
        self.sock.close()


class LongLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="vesk-long-lines-"))
        cls.home = os.path.join(cls.root, "service")
        os.makedirs(os.path.join(cls.home, "rules"))
        for program, name in ((SERVICE, "vesk-service"), (CORE, "sing-box")):
            shutil.copy(program, os.path.join(cls.home, name))
        cls.socket = os.path.join(cls.home, "vesk.sock")
        cls.service = subprocess.Popen([os.path.join(cls.home, "vesk-service"), "debug"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + LIMIT
        while not os.path.exists(cls.socket):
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

    def status(self, client):
        reply = client.ask({"op": "status", "since": 0})
        return len(reply), json.loads(reply)

    def test_lines_of_a_megabyte_are_cut_and_the_service_stays_small(self):
        owner = Client(self.socket)
        self.assertEqual(json.loads(owner.ask(INPUT)), {"ok": True})
        deadline = time.monotonic() + LIMIT
        while self.status(owner)[1]["state"] != "running":
            self.assertLess(time.monotonic(), deadline, f"the core did not come up: {self.status(owner)[1]}"[:3000])
            time.sleep(0.2)
        # Connections into the TUN device, each of which the core cannot open through the node,
        # until the cut lines fill the ring's 2 MiB.
        cut = re.compile(r" \[(\d+) bytes cut\]$")
        deadline = time.monotonic() + 4 * LIMIT
        biggest = 0
        while True:
            for port in range(32):
                with socket.socket() as s:
                    s.settimeout(0.2)
                    try:
                        s.connect(("198.51.100.7", 1000 + port))
                    except OSError:
                        pass
            size, reply = self.status(owner)
            biggest = max(biggest, size)
            logs = reply["logs"] or []
            kept = sum(len(line.encode()) for line in logs)
            full = kept > 2 * 1024 * 1024 - 16 * 1024 and reply["next"] > len(logs) + 100
            if full or time.monotonic() > deadline:
                break
        long_lines = [line for line in logs if cut.search(line)]
        self.assertGreater(kept, 2 * 1024 * 1024 - 16 * 1024, logs[-5:])
        self.assertLessEqual(kept, 2 * 1024 * 1024)
        self.assertLess(len(logs), 500, "the ring's bytes, not its lines, bound it")
        self.assertGreater(reply["next"], len(logs) + 100, "older lines have left")
        self.assertGreater(len(long_lines), 200)
        for line in long_lines:
            self.assertLessEqual(len(line.encode()), 8 * 1024 + 64)
            self.assertGreater(int(cut.search(line).group(1)), 1000 * 1000)
        # A client that asks for the whole ring and never reads its reply.
        idle = Client(self.socket)
        for _ in range(4):
            idle.send({"op": "status", "since": 0})
        size, reply = self.status(owner)
        biggest = max(biggest, size)
        self.assertEqual(reply["state"], "running")
        peak = peak_resident(self.service.pid)
        print(f"long lines: {len(long_lines)} cut lines of {len(logs)} kept ({kept} bytes), {reply['next']} taken; "
              f"largest status reply {biggest} bytes; service peak resident {peak / 1024 / 1024:.1f} MiB",
              file=sys.stderr)
        self.assertLess(biggest, MOST_REPLY)
        self.assertLess(peak, MOST_RESIDENT)
        idle.close()
        self.assertEqual(json.loads(owner.ask({"op": "disconnect"})), {"ok": True})
        owner.close()


if __name__ == "__main__":
    namespace.require_core(CORE)
    namespace.run_inside_own_namespace("vesk-long-lines")
    unittest.main(argv=sys.argv[:1])
