"""The traffic tests' bed, shared with the traffic benchmark.

Two network namespaces of the bed's own, joined by a veth pair (documentation
addresses, 192.0.2.0/24 on the link and 198.51.100.0/24 behind it; never this
machine's own network). The server side holds a
page server that answers with the address it was asked from, a DNS server of the
bed's own, and a second real core serving one proxy inbound per node type. The
client side runs the service in debug mode with the real core, whose TUN inbound
takes the namespace's traffic; veskctl connects there with profiles that name those
nodes, and curl fetches pages there.

Addresses on the server side (198.51.100.0/24): NODE (.1) holds the page server, the DNS server and
every node's inbound, whose traffic leaves from NODE; US (.3) holds a second
shadowsocks node whose traffic leaves from US; .4 to .9 are more addresses of the
same page server, so that rules can tell them apart. A page answered "from CLIENT"
came straight from the client side; "from NODE" or "from US" came through that node.
"""
import base64
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

CORE = "sing-box"  # set by Bed
# The veth link is 192.0.2.0/24; the servers' addresses are in a network of their own behind it
# (198.51.100.0/24, routed through the link), since the TUN's routes leave directly
# connected networks alone.
CLIENT, GATEWAY = "192.0.2.2", "192.0.2.1"
NODE, US = "198.51.100.1", "198.51.100.3"
SERVER_EXTRA = [f"198.51.100.{n}" for n in range(4, 10)]
BLOCKED, DIRECT, VIA_US, GLOBAL_DIRECT, IN_SET = SERVER_EXTRA[:5]
PAGE_PORT, DNS_PORT = 8080, 53
TUN_PEER = "172.19.0.2"  # inside the TUN inbound's 172.19.0.1/30: the namespace's resolver
TAG = f"{os.getpid() % 100000}"
CLIENT_NS, SERVER_NS = f"vesk-traffic-c{TAG}", f"vesk-traffic-s{TAG}"
SECRET = uuid.uuid4()
PASSWORD = uuid.uuid4().hex
SS_KEY = base64.b64encode(os.urandom(16)).decode()
# Every wait below is bounded by one of these.
START_LIMIT = 30
FETCH_LIMIT = 10


def need(condition, what):
    """A missing requirement fails the test with the reason: it never passes silently."""
    if not condition:
        raise AssertionError(f"the traffic tests need {what}")


def netns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def sh(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, capture_output=True, timeout=60, **kwargs)


def tls_pair():
    """A self-signed certificate for the TLS nodes, made by the core itself."""
    out = sh(CORE, "generate", "tls-keypair", "node.test").stdout.decode()
    key = re.search(r"-----BEGIN PRIVATE KEY-----.*?-----END PRIVATE KEY-----", out, re.S).group(0)
    cert = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out, re.S).group(0)
    return cert.splitlines(), key.splitlines()


# The node types the test serves, each as (inbound on the node server, the profile's node).
# Left out: "ssh" (needs an SSH server; the core serves none) and "shadowtls" (needs a TLS
# handshake server of another's); "hysteria" (version 1) is served by the core but is left to
# hysteria2, its successor. Ports from 20001 on NODE.
def node_types(cert, key):
    tls_in = {"enabled": True, "certificate": cert, "key": key}
    tls_out = {"enabled": True, "server_name": "node.test", "insecure": True}
    quic_in = dict(tls_in, alpn=["h3"])
    quic_out = dict(tls_out, alpn=["h3"])
    user = str(SECRET)
    return {
        "shadowsocks": ({"method": "2022-blake3-aes-128-gcm", "password": SS_KEY},
                        {"method": "2022-blake3-aes-128-gcm", "password": SS_KEY}),
        "vmess": ({"users": [{"uuid": user, "alterId": 0}]}, {"uuid": user, "security": "auto", "alter_id": 0}),
        "vless": ({"users": [{"uuid": user}]}, {"uuid": user}),
        "trojan": ({"users": [{"password": PASSWORD}], "tls": tls_in}, {"password": PASSWORD, "tls": tls_out}),
        "socks": ({"users": [{"username": "vesk", "password": PASSWORD}]},
                  {"version": "5", "username": "vesk", "password": PASSWORD}),
        "http": ({"users": [{"username": "vesk", "password": PASSWORD}]}, {"username": "vesk", "password": PASSWORD}),
        "hysteria2": ({"users": [{"password": PASSWORD}], "tls": quic_in}, {"password": PASSWORD, "tls": quic_out}),
        "tuic": ({"users": [{"uuid": user, "password": PASSWORD}], "tls": quic_in},
                 {"uuid": user, "password": PASSWORD, "tls": quic_out}),
        "anytls": ({"users": [{"password": PASSWORD}], "tls": tls_in}, {"password": PASSWORD, "tls": tls_out}),
    }


def node_server_config(types):
    inbounds = []
    nodes = {}
    for index, (kind, (inbound, outbound)) in enumerate(types.items()):
        port = 20001 + index
        inbounds.append(dict(inbound, type=kind, tag=kind, listen=NODE, listen_port=port))
        nodes[kind] = dict(outbound, type=kind, tag=kind, server=NODE, server_port=port)
    ss_in, ss_out = types["shadowsocks"]
    inbounds.append(dict(ss_in, type="shadowsocks", tag="us", listen=US, listen_port=20001))
    nodes["us"] = dict(ss_out, type="shadowsocks", tag="🇺🇸 US 01", server=US, server_port=20001)
    config = {
        "log": {"level": "warn"},
        "inbounds": inbounds,
        "outbounds": [{"type": "direct", "tag": "from-node", "inet4_bind_address": NODE},
                      {"type": "direct", "tag": "from-us", "inet4_bind_address": US}],
        "route": {"rules": [{"inbound": ["us"], "outbound": "from-us"}], "final": "from-node"},
    }
    return config, nodes


class DNSServer:
    """A DNS server of the bed's own: every A question under `zone` is answered with
    `answer`, anything else with NXDOMAIN. It keeps the names it was asked."""

    def __init__(self, ns, address, zone, answer):
        self.zone, self.answer, self.asked = zone, socket.inet_aton(answer), []
        # Bound inside the server's namespace: a helper process binds and passes the socket.
        self.sock = _socket_in(ns, address, DNS_PORT)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if len(data) < 12:
                continue
            ident, _flags, qd = struct.unpack("!HHH", data[:6])
            pos, labels = 12, []
            while pos < len(data) and data[pos]:
                labels.append(data[pos + 1:pos + 1 + data[pos]].decode("ascii", "replace"))
                pos += 1 + data[pos]
            question = data[12:pos + 5]
            qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0] if pos + 3 <= len(data) else 0
            name = ".".join(labels).lower()
            self.asked.append(name)
            ours = name == self.zone or name.endswith("." + self.zone)
            if ours and qtype == 1:
                answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + self.answer
                reply = struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + answer
            else:
                rcode = 0x8180 if ours else 0x8183
                reply = struct.pack("!HHHHHH", ident, rcode, 1, 0, 0, 0) + question
            self.sock.sendto(reply, peer)

    def close(self):
        self.sock.close()


def _socket_in(ns, address, port):
    """A UDP socket bound in another namespace: setns in a thread of our own would move the
    whole test, so a short helper binds it there and hands the descriptor over."""
    parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    helper = (
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        f"s.bind(({address!r},{port}))\n"
        f"c=socket.socket(fileno={child.fileno()})\n"
        "socket.send_fds(c,[b'x'],[s.fileno()])\n"
    )
    subprocess.run(netns(ns, sys.executable, "-c", helper), check=True, timeout=30,
                   pass_fds=(child.fileno(),))
    _, fds, _, _ = socket.recv_fds(parent, 16, 1)
    parent.close()
    child.close()
    return socket.socket(fileno=fds[0])


class Connection:
    """`veskctl connect FILE` on the client side: the session that keeps the core."""

    def __init__(self, home, profile):
        self.home = home
        path = os.path.join(home, "..", f"profile-{time.monotonic_ns()}.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        self.out = open(path + ".out", "w+")
        self.process = subprocess.Popen(netns(CLIENT_NS, os.path.join(home, "veskctl"), "connect", path),
                                        stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if "state: running" in self.text().splitlines():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.close()
        raise AssertionError(f"the core did not reach \"running\":\n{self.text()}")

    def text(self):
        self.out.seek(0)
        return self.out.read()

    def close(self):
        """Disconnects (Ctrl+C to veskctl) and gives veskctl's whole output."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=START_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.out.closed:
            self.closed_text = self.text()
            self.out.close()
        return self.closed_text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Bed:
    """The two namespaces, the servers and the service: `start` lays them out, `close` removes them."""

    def __init__(self, service, veskctl, core, page_server):
        global CORE
        CORE = core
        self.service_program, self.veskctl_program, self.page_server = service, veskctl, page_server
        self.core = core
        self.cleanups = []

    def start(self):
        need(os.geteuid() == 0, "root (network namespaces and a TUN device of their own)")
        need(os.path.exists("/dev/net/tun"), "/dev/net/tun")
        need(shutil.which("ip"), "ip (iproute2)")
        need(shutil.which("curl"), "curl")
        need(os.access(CORE, os.X_OK), f"the real core at {CORE}: bash scripts/core.sh builds it")
        try:
            self._lay_out()
        except BaseException:
            self.close()
            raise

    def _lay_out(self):
        self.root = tempfile.mkdtemp(prefix="vesk-traffic-")
        self.cleanups.append(lambda: shutil.rmtree(self.root, ignore_errors=True))
        for ns in (CLIENT_NS, SERVER_NS):
            sh("ip", "netns", "add", ns)
            self.cleanups.append(lambda ns=ns: _end_namespace(ns))
        # The client's resolver is an address inside the TUN's own network, so its queries go to
        # the core; the server side's (the node server resolves the names it is sent) is the
        # bed's own DNS server. Neither namespace ever asks this machine's resolver.
        for ns, server in ((CLIENT_NS, TUN_PEER), (SERVER_NS, NODE)):
            resolv = f"/etc/netns/{ns}"
            os.makedirs(resolv, exist_ok=True)
            with open(os.path.join(resolv, "resolv.conf"), "w") as f:
                f.write(f"nameserver {server}\noptions timeout:2 attempts:3\n")
            self.cleanups.append(lambda resolv=resolv: shutil.rmtree(resolv, ignore_errors=True))
        veth_c, veth_s = f"vtc{TAG}", f"vts{TAG}"
        sh("ip", "link", "add", veth_c, "type", "veth", "peer", "name", veth_s)
        sh("ip", "link", "set", veth_c, "netns", CLIENT_NS)
        sh("ip", "link", "set", veth_s, "netns", SERVER_NS)
        sh("ip", "-n", CLIENT_NS, "addr", "add", f"{CLIENT}/24", "dev", veth_c)
        sh("ip", "-n", SERVER_NS, "addr", "add", f"{GATEWAY}/24", "dev", veth_s)
        for address in [NODE, US] + SERVER_EXTRA:
            sh("ip", "-n", SERVER_NS, "addr", "add", f"{address}/32", "dev", veth_s)
        for ns, dev in ((CLIENT_NS, veth_c), (SERVER_NS, veth_s)):
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "-n", ns, "link", "set", dev, "up")
        sh("ip", "-n", CLIENT_NS, "route", "add", "default", "via", GATEWAY)
        sh("ip", "-n", SERVER_NS, "route", "add", "default", "via", CLIENT)

        ready = os.path.join(self.root, "page.ready")
        self.page = subprocess.Popen(netns(SERVER_NS, sys.executable, self.page_server, "0.0.0.0", str(PAGE_PORT), ready),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: _end(self.page))
        self.dns = DNSServer(SERVER_NS, NODE, "test", NODE)
        self.cleanups.append(self.dns.close)

        cert, key = tls_pair()
        self.node_config, self.nodes = node_server_config(node_types(cert, key))
        self.node_file = os.path.join(self.root, "nodes.json")
        with open(self.node_file, "w") as f:
            json.dump(self.node_config, f)
        sh(CORE, "check", "-c", self.node_file)
        self.start_nodes()
        self.cleanups.append(lambda: _end(self.node_server))

        deadline = time.monotonic() + START_LIMIT
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        need(os.path.exists(ready), "the page server to start")

        self.home = os.path.join(self.root, "service")
        os.makedirs(os.path.join(self.home, "rules"))
        shutil.copy(self.service_program, os.path.join(self.home, "vesk-service"))
        shutil.copy(self.veskctl_program, os.path.join(self.home, "veskctl"))
        shutil.copy(CORE, os.path.join(self.home, "sing-box"))
        self.service = subprocess.Popen(netns(CLIENT_NS, os.path.join(self.home, "vesk-service"), "debug"),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.cleanups.append(lambda: _end(self.service, signal.SIGINT))
        deadline = time.monotonic() + START_LIMIT
        while self.veskctl("hello").returncode != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        need(self.veskctl("hello").returncode == 0, "the service to answer")

    def start_nodes(self):
        self.node_server = subprocess.Popen(netns(SERVER_NS, CORE, "run", "-c", self.node_file, "--disable-color"),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready when the last inbound listens.
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            listening = sh(*netns(SERVER_NS, "ss", "-Htln")).stdout.decode()
            if f"{US}:20001" in listening:
                return
            time.sleep(0.1)
        raise AssertionError("the node server did not start")

    def close(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception as e:  # every cleanup runs; the first failure is reported
                print(f"cleanup: {e}", file=sys.stderr)

    def veskctl(self, *args):
        return subprocess.run(netns(CLIENT_NS, os.path.join(self.home, "veskctl"), *args), capture_output=True,
                              timeout=60)

    def fetch(self, target):
        """The page at `target` (an address or a name) fetched on the client side: the answer, or None."""
        p = subprocess.run(netns(CLIENT_NS, "curl", "-sS", "-m", str(FETCH_LIMIT), f"http://{target}:{PAGE_PORT}/"),
                           capture_output=True, timeout=FETCH_LIMIT + 10)
        return p.stdout.decode().strip() if p.returncode == 0 else None

    def connect(self, nodes, selected, **settings):
        profile = {"source": {"outbounds": nodes}, "selected": selected, "region": "global", "blockAds": False,
                   "mode": "Rule"}
        profile.update(settings)
        return Connection(self.home, profile)


def _end(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _end_namespace(ns):
    pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)
