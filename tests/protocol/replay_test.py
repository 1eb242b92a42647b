#!/usr/bin/env python3
"""Replays the transcripts of the protocol reference against the service and checks
every request and reply it sees against the protocol's JSON Schema, so that neither
the reference nor the schema can drift from what the service does.

The service runs in debug mode from a scratch service folder, with the stand-in core
as its core, a fresh copy for each transcript. On Linux the test speaks to the Unix
socket itself; the Windows programs run under Wine and the test speaks to the named
pipe through `veskctl send`, which passes request and reply lines byte for byte.

A transcript is a fenced code block whose info string is "transcript". An HTML comment
right before it may set the stand-in's switches (`<!-- core: STANDIN_LINES=2 -->`,
written to the stand-in's switch file before the service starts; `core: none` leaves
the service folder without a core) and may keep a transcript to one platform
(`posix`). Its lines:

    A> {"op":"hello"}              request line on connection A (any letter names one)
    A< {"ok":true,...}             the reply expected next on A
    A: closes                      the client closes connection A
    A: ends                        the service closes connection A (nothing more comes)
    service: stops                 the service is stopped as its console's Ctrl+C stops it
    # ...                          a comment

A reply must equal the one written, but for the values that differ from run to run
("port", "secret", "version", "core"), which must only have the same JSON type. A
status request is asked again, every 50 ms for up to 30 s, until its reply equals the
one written, unless more requests are pending on its connection: a transcript shows
the state it waits for, not the steps on the way. Requests written one after another
are sent before their replies are read.
Every reply seen, those on the way included, must be valid under the schema's reply
for its request. A request that is answered with success must be valid under the
schema's request for its "op".

Beside the transcripts, the reference's byte-level rules (line ends, what follows the
first value, a byte-order mark, the size limit) are checked here as a table.

usage: replay_test.py [runner...] vesk-service standin-core veskctl protocol.md protocol.schema.json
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
import threading
import time

try:
    import jsonschema
except ImportError:
    raise SystemExit("protocol replay test: the Python module jsonschema is missing: install Debian's "
                     "python3-jsonschema (bash scripts/install-deps.sh test)")

RUNNER = sys.argv[1:-5]
SERVICE, STANDIN, VESKCTL, REFERENCE, SCHEMA = sys.argv[-5:]
WINDOWS = SERVICE.endswith(".exe")
EXE = ".exe" if WINDOWS else ""
PLATFORM = "windows" if WINDOWS else "posix"
VARYING = {"port", "secret", "version", "core"}
POLL_LIMIT = 30.0
REPLY_LIMIT = 60.0


def build_tree(path):
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(os.path.join(folder, "CMakeCache.txt")) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    return folder


if RUNNER and "VESK_WINEPREFIX" not in os.environ:
    # Every copy runs in the build tree's one Wine prefix (see tests/veskctl/support.py).
    os.environ["VESK_WINEPREFIX"] = os.path.join(build_tree(SERVICE), "wineprefix")


# The schema and its parts.

with open(SCHEMA, encoding="utf-8") as f:
    SCHEMA_DOCUMENT = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA_DOCUMENT)


def part(name):
    """A validator of one definition of the schema, with the schema's others beside it."""
    return jsonschema.Draft202012Validator({"$defs": SCHEMA_DOCUMENT["$defs"], "$ref": "#/$defs/" + name})


WHOLE = jsonschema.Draft202012Validator(SCHEMA_DOCUMENT)
OPS = sorted(SCHEMA_DOCUMENT["$defs"]["replies"]["properties"])


def reply_validator(op):
    """The schema's reply to a request of `op`; an op the service does not know gets a failure."""
    return part("replies/properties/" + op) if op in OPS else part("failure")


def check_reply(op, reply, where):
    errors = sorted(reply_validator(op).iter_errors(reply), key=str)
    if errors:
        raise AssertionError(f"{where}: the reply {reply!r} to {op!r} is not valid under the schema: {errors[0].message}")
    if not WHOLE.is_valid(reply):
        raise AssertionError(f"{where}: the reply {reply!r} is not valid under the schema as a whole")


def first_value(line):
    """The first JSON value of a request line, as the service reads it."""
    return json.JSONDecoder().raw_decode(line.lstrip())[0]


def op_of(request):
    """The op a request names: its key "op", failing that one in another letter case."""
    if not isinstance(request, dict):
        return None
    keys = [k for k in request if k == "op"] or [k for k in request if k.lower() == "op"]
    return request[keys[-1]] if keys else None


def check_request(request, where):
    """`request` with its keys spelled as the schema spells them must be valid under the schema's request."""
    op = op_of(request)
    if op not in OPS:
        raise AssertionError(f"{where}: the request {request!r} was answered with success but its op is not in the "
                             "schema")
    schema = SCHEMA_DOCUMENT["$defs"]["requests"]["properties"][op]
    names = {k.lower(): k for k in schema.get("properties", {})}
    canonical = {names.get(k.lower(), k): v for k, v in request.items()}
    errors = sorted(part("requests/properties/" + op).iter_errors(canonical), key=str)
    if errors:
        raise AssertionError(f"{where}: the request {request!r} was answered with success but is not valid under "
                             f"the schema: {getattr(errors[0], 'message', errors[0])}")


# The transcripts.

class Transcript:
    def __init__(self, line, switches, only, steps):
        self.line = line  # where it begins in the reference
        self.switches = switches  # None: no core
        self.only = only
        self.steps = steps  # (line number, who, kind, text)


STEP = re.compile(r"^(?P<who>[A-Z]|service)(?P<kind>[<>:]) ?(?P<text>.*)$")


def transcripts(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```transcript":
            i += 1
            continue
        switches, only = {}, None
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        if j >= 0 and (m := re.fullmatch(r"<!--\s*core:(.*?)-->", lines[j].strip())):
            for word in m.group(1).split():
                if word == "none":
                    switches = None
                elif word in ("posix", "windows"):
                    only = word
                else:
                    key, _, value = word.partition("=")
                    switches[key] = value
        start = i + 1
        i += 1
        steps = []
        while i < len(lines) and lines[i].strip() != "```":
            text = lines[i].rstrip()
            i += 1
            if not text or text.startswith("#"):
                continue
            m = STEP.match(text)
            if not m:
                raise SystemExit(f"{path}:{i}: not a transcript line: {text!r}")
            steps.append((i, m.group("who"), m.group("kind"), m.group("text")))
        found.append(Transcript(start, switches, only, steps))
        i += 1
    if not found:
        raise SystemExit(f"{path}: no transcript found")
    return found


def same(expected, got):
    """Whether reply `got` is the one written, the varying values compared by type."""
    if isinstance(expected, dict):
        if not isinstance(got, dict) or expected.keys() != got.keys():
            return False
        for key, value in expected.items():
            if key in VARYING:
                if type(value) is not type(got[key]):
                    return False
            elif not same(value, got[key]):
                return False
        return True
    if isinstance(expected, list):
        return isinstance(got, list) and len(expected) == len(got) and all(map(same, expected, got))
    return type(expected) is type(got) and expected == got


# The service and its connections.

class Service:
    """The service in debug mode in a scratch service folder of its own."""

    def __init__(self, switches):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="vesk-protocol-"))
        self.home = os.path.join(self.root, "service")
        os.makedirs(self.home)
        self.program = os.path.join(self.home, "vesk-service" + EXE)
        shutil.copy(SERVICE, self.program)
        self.veskctl = os.path.join(self.home, "veskctl" + EXE)
        shutil.copy(VESKCTL, self.veskctl)
        if switches is not None:
            shutil.copy(STANDIN, os.path.join(self.home, "sing-box" + EXE))
            with open(os.path.join(self.home, "standin-switches"), "w") as f:
                f.writelines(f"{k}={v}\n" for k, v in switches.items())
        self.log = open(os.path.join(self.root, "service.log"), "wb")
        self.process = subprocess.Popen(RUNNER + [self.program, "debug"], stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, cwd=self.home)
        deadline = time.monotonic() + 60
        while True:
            try:
                probe = self.connect()
                probe.request(b'{"op":"hello"}')
                probe.close()
                return
            except (OSError, AssertionError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.finish()
                    raise RuntimeError("the service did not come up")
                time.sleep(0.2)

    def connect(self):
        return VeskctlConnection(self) if WINDOWS else SocketConnection(self)

    def stop(self):
        """Stops it as Ctrl+C in its console does; it must end with 0."""
        self.process.send_signal(signal.SIGINT)
        code = self.process.wait(timeout=60)
        if code != 0:
            raise AssertionError(f"the service ended with {code} on its stop")

    def finish(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class SocketConnection:
    def __init__(self, service):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.settimeout(REPLY_LIMIT)
        self.socket.connect(os.path.join(service.home, "vesk.sock"))
        self.pending = b""

    def send(self, data):
        self.socket.sendall(data)

    def reply(self):
        """The next reply line without its line end, or None when the service has closed the connection."""
        while b"\n" not in self.pending:
            got = self.socket.recv(65536)
            if not got:
                if self.pending:
                    raise AssertionError(f"a reply without its line end: {self.pending!r}")
                return None
            self.pending += got
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def request(self, line):
        self.send(line + b"\n")
        got = self.reply()
        if got is None:
            raise AssertionError(f"no reply to {line!r}: the service closed the connection")
        return got

    def close(self):
        self.socket.close()


class VeskctlConnection:
    """A connection through `veskctl send`, a request line at a time."""

    def __init__(self, service):
        self.process = subprocess.Popen(RUNNER + [service.veskctl, "send"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=service.home)
        self.lines = []
        self.arrived = threading.Condition()
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.arrived:
                self.lines.append(line)
                self.arrived.notify_all()
        with self.arrived:
            self.ended = True
            self.arrived.notify_all()

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def reply(self):
        with self.arrived:
            if not self.arrived.wait_for(lambda: self.lines or self.ended, REPLY_LIMIT):
                raise AssertionError("no reply in time")
            if not self.lines:
                return None
            return self.lines.pop(0).rstrip(b"\n")

    def request(self, line):
        self.send(line + b"\n")
        got = self.reply()
        if got is None:
            raise AssertionError(f"no reply to {line!r}: the connection ended")
        return got

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=REPLY_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def decoded(line, where):
    try:
        return json.loads(line)
    except ValueError as e:
        raise AssertionError(f"{where}: the reply {line!r} is not JSON: {e}")


def replay(transcript):
    service = Service(transcript.switches)
    connections = {}
    asked = {}  # per connection: the requests sent and not yet matched with their replies, oldest first
    try:
        for number, who, kind, text in transcript.steps:
            where = f"{REFERENCE}:{number}"
            if who == "service":
                if text != "stops":
                    raise SystemExit(f"{where}: unknown service step {text!r}")
                service.stop()
                continue
            if kind == ">":
                if who not in connections:
                    connections[who] = service.connect()
                connections[who].send(text.encode() + b"\n")
                asked.setdefault(who, []).append(text)
            elif kind == "<":
                if not asked.get(who):
                    raise SystemExit(f"{where}: a reply with no request before it")
                line = asked[who].pop(0)
                request = first_value(line)
                op = op_of(request)
                expected = json.loads(text)
                got = connections[who].reply()
                if got is None:
                    raise AssertionError(f"{where}: the connection ended with no reply to {line}")
                reply = decoded(got, where)
                check_reply(op, reply, where)
                deadline = time.monotonic() + POLL_LIMIT
                # Asked again only when nothing else is pending on the connection, whose
                # replies would come first.
                while op == "status" and not asked[who] and not same(expected, reply) and time.monotonic() < deadline:
                    time.sleep(0.05)
                    reply = decoded(connections[who].request(line.encode()), where)
                    check_reply(op, reply, where)
                if not same(expected, reply):
                    raise AssertionError(f"{where}: the reply to {line}\n  is   {json.dumps(reply, sort_keys=True)}"
                                         f"\n  not  {text}")
                if reply.get("ok") is True:
                    check_request(request, where)
            elif text == "closes":
                connections.pop(who).close()
            elif text == "ends":
                got = connections[who].reply()
                if got is not None:
                    raise AssertionError(f"{where}: a reply came where the connection was to end: {got!r}")
                connections.pop(who).close()
            else:
                raise SystemExit(f"{where}: unknown step {text!r}")
    finally:
        for c in connections.values():
            c.close()
        service.finish()


# The byte-level rules, each a request as bytes and the one reply it gets, or None
# when the service ends the connection without one.
HELLO = {"core": "0.0.0-stand-in", "ok": True, "protocol": ["reason", "plan", "wait", "core"], "version": "1.0.71"}


def bad(decoding):
    """A bad request's reply: the decoder's message in its reason."""
    return {"error": "bad request", "ok": False, "reason": f"The request could not be read ({decoding})."}


RULES = [
    ("a line ended by CR LF", b'{"op":"hello"}\r\n', HELLO),
    ("only the first value of a line is read", b'{"op":"hello"} {"op":"status"} garbage\n', HELLO),
    ("keys that name no field are ignored", b'{"op":"hello","client":"x"}\n', HELLO),
    ("a key's letter case does not matter", b'{"OP":"hello"}\n', HELLO),
    ("a byte-order mark is refused", b'\xef\xbb\xbf{"op":"hello"}\n',
     bad("json: invalid character byte 0xef at offset 0")),
    ("an empty line", b'\n', bad("json: unexpected end of input")),
    ("a line that is not an object", b'["hello"]\n', bad("json: the input must be an object, not an array")),
    ("a value of the wrong type", b'{"op":"status","since":"0"}\n',
     bad('json: "since" must be an integer, not a string')),
    ("an op the service does not know", b'{"op":"Hello"}\n',
     {"error": "unknown op", "ok": False, "reason": 'The service has no request of that "op"; it knows hello, status, '
                                                   "connect, plan, disconnect, ruleSets and putRuleSet."}),
    ("a line of exactly 8 MiB, its line end not counted",
     b'{"op":"hello","pad":"' + b"x" * (8 * 1024 * 1024 - 23) + b'"}\r\n', HELLO),
    ("a line of 8 MiB and one byte ends the connection",
     b'{"op":"hello","pad":"' + b"x" * (8 * 1024 * 1024 - 22) + b'"}\n', None),
]


def check_rules():
    # veskctl send refuses a line over the limit itself, so that rule is the socket's alone.
    service = Service({})
    try:
        for name, data, expected in RULES:
            if WINDOWS and expected is None:
                continue
            c = service.connect()
            try:
                c.send(data)
                got = c.reply()
                if expected is None:
                    if got is not None:
                        raise AssertionError(f"{name}: a reply came where the connection was to end: {got[:200]!r}")
                    print(f"ok: {name}")
                    continue
                if got is None:
                    raise AssertionError(f"{name}: the connection ended with no reply")
                reply = decoded(got, name)
                op = "hello" if expected is HELLO else None
                check_reply(op, reply, name)
                if reply != expected:
                    raise AssertionError(f"{name}: the reply is {reply!r}, not {expected!r}")
                # The connection goes on after any of these.
                after = decoded(c.request(b'{"op":"hello"}'), name)
                if after != HELLO:
                    raise AssertionError(f"{name}: the next request got {after!r}")
            finally:
                c.close()
            print(f"ok: {name}")
    finally:
        service.finish()


def check_turned_away():
    """A client beyond its user's 16 sessions is answered before it sends anything, and
    the connection then closes (the socket's alone: veskctl sends before it reads)."""
    service = Service({})
    held = []
    try:
        for _ in range(16):
            c = service.connect()
            c.request(b'{"op":"hello"}')
            held.append(c)
        extra = service.connect()
        held.append(extra)
        got = extra.reply()
        if got is None:
            raise AssertionError("the 17th connection of one user ended with no reply")
        reply = decoded(got, "the 17th connection")
        check_reply(None, reply, "the 17th connection")
        if reply.get("error") != "too many connections":
            raise AssertionError(f"the 17th connection of one user got {reply!r}")
        if extra.reply() is not None:
            raise AssertionError("the 17th connection stayed open after too many connections")
        print("ok: a client beyond its user's sessions is answered before it sends anything")
    finally:
        for c in held:
            c.close()
        service.finish()


def main():
    passed = failed = skipped = 0
    for t in transcripts(REFERENCE):
        if t.only and t.only != PLATFORM:
            print(f"skipped: the transcript at {REFERENCE}:{t.line} (for {t.only} only)")
            skipped += 1
            continue
        try:
            replay(t)
            print(f"ok: the transcript at {REFERENCE}:{t.line}")
            passed += 1
        except AssertionError as e:
            print(f"FAILED: the transcript at {REFERENCE}:{t.line}: {e}")
            failed += 1
    checks = [check_rules] + ([] if WINDOWS else [check_turned_away])
    for check in checks:
        try:
            check()
            passed += 1
        except AssertionError as e:
            print(f"FAILED: {check.__doc__.splitlines()[0] if check.__doc__ else check.__name__}: {e}")
            failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
