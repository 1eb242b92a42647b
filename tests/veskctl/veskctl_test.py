#!/usr/bin/env python3
"""veskctl against the service in debug mode, with the stand-in as its core, the way
an administrator or a script uses it: exit codes, the bytes on standard output and
what standard error says. Runs the native programs, or the Windows ones under Wine
(the words before the four programs are the runner, e.g. the Wine script).

usage: veskctl_test.py [runner...] veskctl vesk-service standin-core example.json
"""
import hashlib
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
import urllib.error
import urllib.request

RUNNER = sys.argv[1:-4]
VESKCTL, SERVICE, STANDIN, EXAMPLE = sys.argv[-4:]
WINDOWS = VESKCTL.endswith(".exe")
EXE = ".exe" if WINDOWS else ""
NOWHERE = r"\\.\pipe\VeskNobodyListens" if WINDOWS else os.path.join(tempfile.gettempdir(), "vesk-nobody.sock")
PROFILE = {"source": {"outbounds": [{"type": "vless", "tag": "Tokyo", "server": "t.example", "server_port": 443}]},
           "region": "global"}
SRS = b"SRS\x03" + b"rule-set body"


def runner_free(err):
    """Standard error without the runner script's own complaints: the Wine script
    looks through other processes' environments, and one that ends meanwhile makes
    the shell say so."""
    if not RUNNER:
        return err
    noise = RUNNER[0].encode() + b": "
    return b"".join(l for l in err.splitlines(keepends=True) if not l.startswith(noise))


def run(program, *args, stdin=b"", timeout=120):
    p = subprocess.run(RUNNER + [program, *args], input=stdin, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, runner_free(p.stderr)


class Lines:
    """A running program whose standard output is read line by line as it comes."""

    def __init__(self, program, *args):
        self.process = subprocess.Popen(RUNNER + [program, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.seen = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line)
        self.queue.put(None)

    def wait_until(self, found, limit=60):
        """Reads lines until `found(line)` holds for one; fails on the end of the output or after `limit` seconds."""
        deadline = time.monotonic() + limit
        while not any(found(line) for line in self.seen):
            line = self.queue.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise AssertionError(f"output ended first: {self.seen!r}")
            self.seen.append(line)

    def wait_for(self, wanted, limit=60):
        """Reads lines until one equals `wanted`."""
        self.wait_until(lambda line: line == wanted, limit)

    def finish(self, interrupt=True, limit=60):
        """Interrupts it (or lets it end), and gives exit code, all output lines and standard error."""
        if interrupt:
            self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        while (line := self.queue.get(timeout=limit)) is not None:
            self.seen.append(line)
        self.process.stdout.close()
        with self.process.stderr as err:
            return code, self.seen, runner_free(err.read())

    def close(self):
        """Ends it if a failed test left it running, so that it does not hold the core for the next test."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class ServiceFolder:
    """A service folder (the service, the stand-in as the core, veskctl beside them)
    and the service running from it in debug mode, with the stand-in's switches in
    its environment, which the core inherits."""

    def __init__(self, **standin):
        self.root = tempfile.mkdtemp(prefix="veskctl-test-")
        self.home = os.path.join(self.root, "service")
        os.makedirs(self.home)
        self.veskctl = os.path.join(self.home, "veskctl" + EXE)
        shutil.copy(VESKCTL, self.veskctl)
        shutil.copy(SERVICE, os.path.join(self.home, "vesk-service" + EXE))
        shutil.copy(STANDIN, os.path.join(self.home, "sing-box" + EXE))
        env = dict(os.environ, **{k: str(v) for k, v in standin.items()})
        self.log = open(os.path.join(self.root, "service.log"), "wb")
        self.process = subprocess.Popen(RUNNER + [os.path.join(self.home, "vesk-service" + EXE), "debug"],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        # The first status of the fresh service, taken once it answers.
        deadline = time.monotonic() + 60
        while True:
            code, out, err = self.ctl("--json", "status")
            if code == 0:
                self.fresh_status = out
                break
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"the service did not come up: {err!r}")
            time.sleep(0.2)

    def ctl(self, *args, stdin=b""):
        """veskctl from the service folder, with its default endpoint."""
        return run(self.veskctl, *args, stdin=stdin)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


def write_file(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class WithoutService(unittest.TestCase):
    """What veskctl decides before, or without, reaching a service."""

    def test_usage_errors(self):
        cases = [
            [],
            ["nothing"],
            ["Hello"],
            ["hello", "extra"],
            ["connect"],
            ["connect", "a.json", "b.json"],
            ["put-rule-set", "geosite-x"],
            ["--endpoint"],
            ["--endpoint="],
            ["--bogus", "hello"],
            ["hello", "--follow"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run(VESKCTL, *args)
                self.assertEqual((code, out), (2, b""))
                self.assertTrue(err.startswith(b"veskctl: "), err)
                self.assertIn(b"\nusage: veskctl ", err)

    def test_help(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                code, out, err = run(VESKCTL, *args)
                self.assertEqual((code, err), (0, b""))
                self.assertTrue(out.startswith(b"usage: veskctl "), out)
                for command in (b"hello", b"status", b"connect", b"disconnect", b"rule-sets", b"put-rule-set", b"send"):
                    self.assertIn(b"\n  " + command + b" ", out)

    def test_unreachable_service(self):
        with tempfile.TemporaryDirectory() as folder:
            rule_set = write_file(folder, "r.srs", SRS)
            profile = write_file(folder, "p.json", json.dumps(PROFILE).encode())
            for args in (["hello"], ["status"], ["status", "--follow"], ["disconnect"], ["rule-sets"], ["send"],
                         ["--json", "hello"], ["connect", profile], ["put-rule-set", "geosite-x", rule_set]):
                with self.subTest(args=args):
                    code, out, err = run(VESKCTL, "--endpoint", NOWHERE, *args, stdin=b'{"op":"hello"}\n')
                    self.assertEqual((code, out), (3, b""))
                    self.assertTrue(err.startswith(b"veskctl: cannot reach the service at " + NOWHERE.encode() + b": "),
                                    err)
                    self.assertIn(b"check that the service is running", err)
                    self.assertIn(b"may open its", err)

    def test_input_files_are_checked_before_connecting(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = [
                ("connect", os.path.join(folder, "missing.json")),
                ("connect", write_file(folder, "empty.json", b"")),
                ("connect", write_file(folder, "broken.json", b'{"source":')),
                ("connect", write_file(folder, "list.json", b"[]")),
                ("connect", write_file(folder, "no-source.json", b'{"region":"global"}')),
                ("connect", write_file(folder, "source-list.json", b'{"source":[]}')),
                ("connect", write_file(folder, "huge.json", b'{"source":{},"pad":"' + b"x" * (8 << 20) + b'"}')),
                ("put-rule-set", os.path.join(folder, "missing.srs")),
                ("put-rule-set", write_file(folder, "huge.srs", b"SRS\x01" + b"x" * (4 << 20))),
            ]
            for command, path in cases:
                with self.subTest(path=os.path.basename(path)):
                    args = [command, path] if command == "connect" else [command, "geosite-x", path]
                    code, out, err = run(VESKCTL, "--endpoint", NOWHERE, *args)
                    self.assertEqual((code, out), (2, b""))
                    self.assertTrue(err.startswith(b"veskctl: cannot "), err)
                    self.assertIn(path.encode(), err)


class WithService(unittest.TestCase):
    """A service of the class's own, its core run with the class's stand-in switches,
    and a profile to connect with."""

    switches = {}

    @classmethod
    def setUpClass(cls):
        cls.service = ServiceFolder(**cls.switches)
        cls.folder = tempfile.mkdtemp(prefix="veskctl-input-")
        cls.profile = write_file(cls.folder, "profile.json", json.dumps(PROFILE).encode())

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def ctl(self, *args, stdin=b""):
        return self.service.ctl(*args, stdin=stdin)

    def connect(self, *args):
        """veskctl with its output read as it comes; ended at the test's end if still running."""
        lines = Lines(self.service.veskctl, *args)
        self.addCleanup(lines.close)
        return lines

    def follow_another_connection(self):
        """`status --follow`, and a connect whose core the follower has seen stopped and then busy."""
        follower = self.connect("status", "--follow")
        follower.wait_for(b"state: stopped\n")
        owner = self.connect("connect", self.profile)
        owner.wait_for(b"state: running\n")
        follower.wait_for(b"state: busy\n")
        return follower, owner


class Service(WithService):
    """One service, whose core prints three lines and its configuration, and then runs until stopped."""

    switches = {"STANDIN_LINES": 3, "STANDIN_SHOW_CONFIG": 1}

    def test_a_fresh_service_is_stopped_with_no_end(self):
        self.assertEqual(self.service.fresh_status, b'{"end":"","ok":true,"state":"stopped"}\n')

    def test_hello(self):
        self.assertEqual(self.ctl("hello"), (0, b"vesk-service 1.0.71\n", b""))
        self.assertEqual(self.ctl("--json", "hello"), (0, b'{"ok":true,"version":"1.0.71"}\n', b""))
        self.assertEqual(self.ctl("hello", "--json"), (0, b'{"ok":true,"version":"1.0.71"}\n', b""))

    def test_send_passes_lines_byte_for_byte(self):
        requests = (b'{"op":"hello"}\n'
                    b"\n"
                    b"   \n"
                    b"null\n"
                    b"[1]\n"
                    b'{"op":"Hello"}\r\n'
                    b'{"op":"hello","since":"x"}\n'
                    b'{"op":"hello"} {"op":"nothing"}\n'
                    b'{"op":"ruleSets","x":"<&>"}\n'
                    b'{"op":"hello"}')  # the last line has no line end
        hello = b'{"ok":true,"version":"1.0.71"}\n'
        bad = b'{"error":"bad request","ok":false}\n'
        unknown = b'{"error":"unknown op","ok":false}\n'
        code, out, err = self.ctl("send", stdin=requests)
        self.assertEqual(err, b"")
        lines = out.splitlines(keepends=True)
        self.assertEqual(lines[:8], [hello, bad, bad, unknown, bad, unknown, bad, hello])
        self.assertTrue(lines[8].startswith(b'{"ok":true,"sets":{'), lines[8])
        self.assertEqual(lines[9:], [hello])
        self.assertEqual(code, 1)  # some replies were errors

        self.assertEqual(self.ctl("send", stdin=b'{"op":"hello"}\n{"op":"hello"}\n'), (0, hello * 2, b""))
        self.assertEqual(self.ctl("send", stdin=b""), (0, b"", b""))
        # A request longer than veskctl's buffer goes out in pieces.
        long_request = b'{"op":"hello","pad":"' + b"x" * (3 << 20) + b'"}\n'
        self.assertEqual(self.ctl("send", stdin=long_request + b'{"op":"hello"}\n'), (0, hello * 2, b""))

    def test_connect_until_interrupted(self):
        c = self.connect("connect", self.profile)
        c.wait_for(b"state: running\n")
        c.wait_for(b"line 3\n")
        port = next(int(l[6:]) for l in c.seen if l.startswith(b"port: "))
        secret = next(l[8:].strip().decode() for l in c.seen if l.startswith(b"secret: "))
        self.assertRegex(secret, "^[0-9a-f]{32}$")
        # The first status may already find the core answering.
        self.assertIn(c.seen[0], (b"state: starting\n", b"state: running\n"))
        self.assertEqual(c.seen[1:3], [f"port: {port}\n".encode(), f"secret: {secret}\n".encode()])

        # The planned configuration reached the core: its control API answers behind the secret.
        config = json.loads(next(l[7:] for l in c.seen if l.startswith(b"config ")))
        self.assertEqual(config["experimental"]["clash_api"],
                         {**config["experimental"]["clash_api"], "external_controller": f"127.0.0.1:{port}",
                          "secret": secret})
        request = urllib.request.Request(f"http://127.0.0.1:{port}/version",
                                         headers={"Authorization": f"Bearer {secret}"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/version", timeout=10)
        self.assertEqual(refused.exception.code, 401)

        # Other connections see only that the core is busy, and cannot take it or stop it.
        code, out, err = self.ctl("status")
        self.assertEqual((code, out), (0, b"state: busy\n"))
        self.assertIn(b"the core is running for another client's connection", err)
        code, out, err = self.ctl("disconnect")
        self.assertEqual((code, out), (1, b"state: busy\n"))
        self.assertIn(b"only that connection can stop it", err)
        code, out, err = self.ctl("connect", self.profile)
        self.assertEqual((code, out), (1, b""))
        self.assertIn(b"(busy)", err)

        code, lines, err = c.finish()
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(lines[-3:], [b"stand-in: interrupted\n", b"state: stopped\n", b"end: stopped\n"])
        for line in (b"stand-in: started\n", b"line 1\n", b"line 2\n", b"line 3\n", b"state: running\n"):
            self.assertEqual(lines.count(line), 1, line)
        self.assertEqual(self.ctl("status"), (0, b"state: stopped\nend: stopped\n", b""))

    def test_connect_json_prints_reply_lines_with_each_core_line_once(self):
        c = self.connect("--json", "connect", self.profile)
        c.wait_until(lambda line: b'"state":"running"' in line)
        code, lines, err = c.finish()
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(lines[0], b'{"ok":true}\n')
        replies = [json.loads(l) for l in lines]
        self.assertIn({"ok": True}, replies[1:])  # the disconnect's reply
        statuses = [r for r in replies if "state" in r]
        self.assertIn(statuses[0]["state"], ("starting", "running"))
        self.assertEqual(statuses[-1], {**statuses[-1], "state": "stopped", "end": "stopped"})
        core_lines = [line for r in statuses for line in (r["logs"] or [])]
        self.assertEqual([l for l in core_lines if not l.startswith("config ")],
                         ["stand-in: started", "line 1", "line 2", "line 3", "stand-in: interrupted"])
        for line in lines:
            self.assertEqual(line, json.dumps(json.loads(line), separators=(",", ":"), sort_keys=True,
                                              ensure_ascii=False).encode() + b"\n")

    def test_follow_shows_each_change_once(self):
        follower, owner = self.follow_another_connection()
        time.sleep(1)  # a few polls with nothing new
        self.assertEqual(owner.finish()[0], 0)
        follower.wait_for(b"end: stopped\n")
        time.sleep(1)
        code, lines, err = follower.finish()
        self.assertEqual((code, err), (0, b""))
        # Before the run: stopped (with the end of an earlier test's run, if any).
        self.assertEqual(lines[0], b"state: stopped\n")
        self.assertIn(lines[1:-3], ([], [b"end: stopped\n"]), lines)
        self.assertEqual(lines[-3:], [b"state: busy\n", b"state: stopped\n", b"end: stopped\n"])

    def test_connect_refused_profile(self):
        empty = write_file(self.folder, "nothing-to-run.json", b'{"source":{"outbounds":[]}}')
        code, out, err = self.ctl("connect", empty)
        self.assertEqual((code, out), (1, b""))
        self.assertIn(b"(config_invalid)", err)
        self.assertEqual(self.ctl("--json", "connect", empty)[:2], (1, b'{"error":"config_invalid","ok":false}\n'))

    def test_rule_sets(self):
        path = write_file(self.folder, "demo.srs", SRS)
        digest = hashlib.sha256(SRS).hexdigest().encode()
        self.assertEqual(self.ctl("put-rule-set", "geosite-veskctl", path), (0, b"geosite-veskctl  " + digest + b"\n",
                                                                              b""))
        code, out, err = self.ctl("rule-sets")
        self.assertEqual((code, err), (0, b""))
        self.assertIn(b"geosite-veskctl  " + digest + b"\n", out.splitlines(keepends=True))
        code, out, err = self.ctl("--json", "rule-sets")
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(json.loads(out)["sets"]["geosite-veskctl"], digest.decode())

        cases = [
            ("GeoSite-x", SRS, b'its name "GeoSite-x" does not fit the pattern\n'),
            ("geosite-", SRS, b'its name "geosite-" does not fit the pattern\n'),
            ("geoip-cn", SRS, b'"geoip-cn" is the name of a rule set the service brings itself\n'),
            ("geosite-short", b"SRS\x01", b"the file holds 4 bytes\n"),
            ("geosite-version", b"SRS\x06body", b'the file does not start with "SRS" and a version byte from 1 to 5\n'),
            ("geosite-magic", b"srs\x01body", b'the file does not start with "SRS" and a version byte from 1 to 5\n'),
        ]
        for name, data, reason in cases:
            with self.subTest(name=name):
                bad = write_file(self.folder, "bad.srs", data)
                code, out, err = self.ctl("put-rule-set", name, bad)
                self.assertEqual((code, out), (1, b""))
                self.assertIn(b"(rule_set_invalid): " + reason, err)
                self.assertIn(b"5 to 4194304 bytes", err)
                self.assertEqual(self.ctl("--json", "put-rule-set", name, bad)[:2],
                                 (1, b'{"error":"rule_set_invalid","ok":false}\n'))
        self.assertNotIn(b"geosite-short", self.ctl("rule-sets")[1])


class CoreThatEnds(WithService):
    """A service whose core leaves by itself with status 3 soon after it starts."""

    switches = {"STANDIN_LINES": 2, "STANDIN_EXIT": 3, "STANDIN_EXIT_AFTER_MS": 2000}

    def test_connect_ends_when_the_core_ends(self):
        c = self.connect("connect", self.profile)
        c.wait_for(b"state: running\n")
        code, lines, err = c.finish(interrupt=False)
        self.assertEqual(code, 1)
        self.assertEqual(lines[-2:], [b"state: stopped\n", b"end: exited 3\n"])
        for line in (b"stand-in: started\n", b"line 1\n", b"line 2\n"):
            self.assertEqual(lines.count(line), 1, line)
        self.assertIn(b"the core ended by itself (exited 3)", err)
        self.assertEqual(self.ctl("status"), (0, b"state: stopped\nend: exited 3\n", b""))


class CoreSlowToStop(WithService):
    """A service whose core ignores Ctrl+C, so that stopping it lasts the whole grace period."""

    switches = {"STANDIN_IGNORE_INTERRUPT": 1}

    def test_follow_shows_the_end_once_the_run_has_stopped(self):
        follower, owner = self.follow_another_connection()
        # While the core is being stopped, others see it busy with the end already set.
        owner.process.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 30
        while self.ctl("--json", "status")[1] != b'{"end":"stopped","ok":true,"state":"busy"}\n':
            self.assertLess(time.monotonic(), deadline, "the stopping run was never seen")
            time.sleep(0.05)
        self.assertEqual(owner.finish(interrupt=False)[0], 0)
        follower.wait_for(b"end: stopped\n")
        code, lines, err = follower.finish()
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(lines, [b"state: stopped\n", b"state: busy\n", b"state: stopped\n", b"end: stopped\n"])


@unittest.skipIf(WINDOWS, "outside debug mode the Windows service runs only under the service manager")
class Untrusted(unittest.TestCase):
    """The service in service mode admits only the desktop client and root; veskctl run
    by anyone else is turned away."""

    def test_untrusted_says_why(self):
        root = tempfile.mkdtemp(prefix="veskctl-test-")
        home = os.path.join(root, "service")
        os.makedirs(home)
        # Run by root, veskctl would be served: it runs as "nobody" then.
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if os.geteuid() == 0 else []
        os.chmod(root, 0o755)
        os.chmod(home, 0o755)
        veskctl = os.path.join(home, "veskctl")
        shutil.copy(VESKCTL, veskctl)
        shutil.copy(SERVICE, os.path.join(home, "vesk-service"))
        shutil.copy(STANDIN, os.path.join(home, "sing-box"))
        service = subprocess.Popen([os.path.join(home, "vesk-service"), "run"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(os.path.join(home, "vesk.sock")) and time.monotonic() < deadline:
                time.sleep(0.05)
            for args in (["hello"], ["status"], ["rule-sets"], ["disconnect"]):
                with self.subTest(args=args):
                    code, out, err = run(*user, veskctl, *args)
                    self.assertEqual((code, out), (1, b""))
                    self.assertIn(b"turned this program away (untrusted)", err)
                    self.assertIn(os.path.join(root, "Vesk").encode(), err)
                    self.assertIn(b"debug mode", err)
            untrusted = b'{"error":"untrusted","ok":false}\n'
            self.assertEqual(run(*user, veskctl, "--json", "hello")[:2], (1, untrusted))
            self.assertEqual(run(*user, veskctl, "send", stdin=b'{"op":"hello"}\n{"op":"hello"}\n')[:2], (1, untrusted))
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=30)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
