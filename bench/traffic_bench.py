#!/usr/bin/env python3
"""The real core through the service, measured in the traffic tests' bed (two network
namespaces of the bench's own; needs root, /dev/net/tun and the real core).

    traffic_bench.py vesk-service veskctl sing-box page-server.py [runs]

Prints, each a median of `runs` (at least 20):
  - connect to "running": from the connect request to the first status that says
    "running", over the service's own socket, polled every 5 ms; against the core's own
    time to answer its control API when started by hand with the same configuration
    (the same planner's output, the same TUN), polled the same way. Goal: at most 1.2x.
  - disconnect to "stopped": from the disconnect request to the status "stopped".
  - a 256 MiB download (median of 3) through the TUN and a shadowsocks node, against the
    same download straight, in the same namespaces (the core's and the TUN's cost, with this plan).
  - the service's and the core's resident memory at rest while connected.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "traffic"))
from bed import CLIENT_NS, NODE, PAGE_PORT, Bed, netns  # noqa: E402

RUNS = max(20, int(sys.argv[5]) if len(sys.argv) > 5 else 20)
POLL = 0.005
DOWNLOAD = 256 * 1024 * 1024


class Session:
    """One connection to the service's socket: a request, a reply, a line each."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")

    def ask(self, request):
        self.file.write(json.dumps(request).encode() + b"\n")
        self.file.flush()
        return json.loads(self.file.readline())

    def wait_state(self, wanted, limit=30):
        deadline = time.monotonic() + limit
        since = 0
        while time.monotonic() < deadline:
            reply = self.ask({"op": "status", "since": since})
            since = reply.get("next", since)
            if reply.get("state") == wanted:
                return reply
            time.sleep(POLL)
        raise SystemExit(f"no \"{wanted}\" within {limit} s")

    def close(self):
        self.file.close()
        self.sock.close()


def by_hand(bed, profile, port, secret):
    """The core started by hand in the client's namespace with the planner's configuration for
    the same profile and the same port, secret and rules folder that connect would use; the
    time until its API answers (asked from the client's namespace by a helper in it)."""
    request = dict(profile, rules=os.path.join(bed.home, "rules"), port=port, secret=secret, tun=True, mixed=0)
    config = subprocess.run([os.path.join(bed.home, "vesk-service"), "build-config"], input=json.dumps(request).encode(),
                            capture_output=True, check=True).stdout
    # A helper in the client's namespace starts the core itself, as the service does there, and
    # times it from the start to the API's first answer; its own start is not counted.
    helper = (
        "import subprocess,sys,time,urllib.request\n"
        "config=sys.stdin.buffer.read()\n"
        f"r=urllib.request.Request('http://127.0.0.1:{port}/version',headers={{'Authorization':'Bearer {secret}'}})\n"
        "t=time.monotonic()\n"
        f"core=subprocess.Popen([{bed.core!r},'run','-c','stdin','--disable-color'],stdin=subprocess.PIPE,"
        f"stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL,cwd={bed.home!r})\n"
        "core.stdin.write(config); core.stdin.close()\n"
        "while True:\n"
        "  try:\n"
        "    urllib.request.urlopen(r,timeout=1).read(); break\n"
        f"  except OSError: time.sleep({POLL!r})\n"
        "took=time.monotonic()-t\n"
        "core.send_signal(2); core.wait(timeout=30)\n"
        "print(took)\n"
    )
    p = subprocess.run(netns(CLIENT_NS, sys.executable, "-c", helper), input=config, capture_output=True,
                       timeout=120, check=True)
    return float(p.stdout)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def download(bed):
    """Seconds for the 256 MiB page, fetched on the client side."""
    p = subprocess.run(netns(CLIENT_NS, "curl", "-sS", "-o", "/dev/null", "-w", "%{time_total}",
                             f"http://{NODE}:{PAGE_PORT}/bytes/{DOWNLOAD}"), capture_output=True, timeout=600,
                       check=True)
    return float(p.stdout)


def main():
    bed = Bed(*sys.argv[1:5])
    bed.start()
    try:
        node = bed.nodes["shadowsocks"]
        profile = {"source": {"outbounds": [node]}, "selected": "shadowsocks", "region": "global",
                   "blockAds": False, "mode": "Rule"}
        session = Session(os.path.join(bed.home, "vesk.sock"))
        connects, stops, hands = [], [], []
        straight = statistics.median(download(bed) for _ in range(3))
        through = rest = None
        port, secret = 0, ""
        for run in range(RUNS):
            # By hand first, with the port and secret of the service's previous run (any free
            # port does); the order alternates so that neither always follows the other's stop.
            if run % 2 == 0 and run:
                hands.append(by_hand(bed, profile, port, secret))
            started = time.monotonic()
            reply = session.ask(dict(profile, op="connect"))
            if not reply.get("ok"):
                raise SystemExit(f"connect: {reply}")
            status = session.wait_state("running")
            connects.append(time.monotonic() - started)
            port, secret = status["port"], status["secret"]
            if run == 0:
                core_pid = int(subprocess.run(["pgrep", "-n", "-f", os.path.join(bed.home, "sing-box")],
                                              capture_output=True).stdout.split()[0])
                time.sleep(2)
                rest = (rss_kib(bed.service.pid), rss_kib(core_pid))
                through = statistics.median(download(bed) for _ in range(3))
            started = time.monotonic()
            session.ask({"op": "disconnect"})
            session.wait_state("stopped")
            stops.append(time.monotonic() - started)
            if run % 2 == 1 or not run:
                hands.append(by_hand(bed, profile, port, secret))
        session.close()
    finally:
        bed.close()
    connect, hand = statistics.median(connects), statistics.median(hands)
    print(f"runs: {RUNS}")
    print(f"connect to running: median {connect * 1000:.0f} ms (min {min(connects) * 1000:.0f}, "
          f"max {max(connects) * 1000:.0f})")
    print(f"core by hand to its API answering: median {hand * 1000:.0f} ms (min {min(hands) * 1000:.0f}, "
          f"max {max(hands) * 1000:.0f})")
    print(f"ratio: {connect / hand:.2f}x (goal: at most 1.2x)")
    print(f"disconnect to stopped: median {statistics.median(stops) * 1000:.0f} ms")
    mib = DOWNLOAD / (1024 * 1024)
    print(f"256 MiB straight: {straight:.2f} s ({mib / straight:.0f} MiB/s); through the TUN and a shadowsocks "
          f"node: {through:.2f} s ({mib / through:.0f} MiB/s); ratio {through / straight:.2f}x")
    print(f"at rest while connected: the service {rest[0] / 1024:.1f} MiB, the core {rest[1] / 1024:.1f} MiB resident")


if __name__ == "__main__":
    main()
