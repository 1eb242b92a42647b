#!/usr/bin/env python3
"""veskctl against the service in debug mode, with the stand-in as its core, the way
an administrator or a script uses it: exit codes, the bytes on standard output and
what standard error says, message by message. Runs the native programs, or the
Windows ones under Wine (the words before the four programs are the runner, e.g. the
Wine script).

usage: veskctl_test.py [runner...] veskctl vesk-service standin-core example.json
"""
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import (EXE, HELLO, NOWHERE, PIPE, PROFILE, RUNNER, SERVICE, SRS, STANDIN, VERSION, VESKCTL, WINDOWS,  # noqa: E402
                     Lines, ServiceFolder, run, shown_path, write_file)

HINT = b"try 'veskctl --help'\n"
NO_SUCH_ENDPOINT = (b"there is no pipe of that name, so the service is not running" if WINDOWS else
                    b"there is no socket there, so no service is running in that folder")


def joined(folder, name):
    """`name` in `folder`, a folder as the programs under test show it."""
    return folder + ("\\" if WINDOWS else "/") + name


class WithoutService(unittest.TestCase):
    """What veskctl decides before, or without, reaching a service."""

    def test_usage_errors_give_the_reason_and_where_help_is(self):
        long_socket = "/tmp/" + "x" * 120
        cases = [
            ([], b"no command"),
            (["nothing"], b"unknown command nothing"),
            (["Hello"], b"unknown command Hello"),
            (["hello", "extra"], b"hello takes no arguments"),
            (["version", "extra"], b"version takes no arguments"),
            (["connect"], b"connect takes one argument"),
            (["connect", "a.json", "b.json"], b"connect takes one argument"),
            (["put-rule-set", "geosite-x"], b"put-rule-set takes two arguments"),
            (["--endpoint"], b"--endpoint needs a socket or pipe"),
            (["--endpoint="], b"--endpoint needs a socket or pipe"),
            (["--bogus", "hello"], b"unknown option --bogus"),
            (["hello", "--follow"], b"--follow goes with status only"),
        ]
        if not WINDOWS:
            # A socket address holds 107 bytes of path: a longer one is no endpoint at all.
            cases.append((["--endpoint", long_socket, "hello"],
                          b"--endpoint: a socket path has at most 107 bytes, and " + long_socket.encode() + b" has 125"))
        for args, reason in cases:
            with self.subTest(args=args):
                self.assertEqual(run(VESKCTL, *args), (2, b"", b"veskctl: " + reason + b"\n" + HINT))

    def test_version_is_veskctls_own(self):
        for args in (["--version"], ["version"], ["--json", "version"], ["--endpoint", NOWHERE, "--version"]):
            with self.subTest(args=args):
                self.assertEqual(run(VESKCTL, *args), (0, b"veskctl " + VERSION + b"\n", b""))

    def test_help(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                code, out, err = run(VESKCTL, *args)
                self.assertEqual((code, err), (0, b""))
                self.assertTrue(out.startswith(b"usage: veskctl "), out)
                for command in (b"hello", b"status", b"connect", b"disconnect", b"rule-sets", b"put-rule-set", b"send",
                                b"version"):
                    self.assertIn(b"\n  " + command + b" ", out)

    def test_unreachable_service(self):
        advice = (b"check that the service is running (sc query VeskService, or vesk-service debug in a console)\n"
                  b"and that this user may open its pipe (administrators and users signed in at this computer may);\n"
                  b"another pipe: --endpoint \\\\.\\pipe\\NAME\n" if WINDOWS else
                  b"check that the service is running (vesk-service debug in its folder, or: systemctl status "
                  b"vesk-service)\na service in another folder: --endpoint FOLDER/vesk.sock\n")
        with tempfile.TemporaryDirectory() as folder:
            rule_set = write_file(folder, "r.srs", SRS)
            profile = write_file(folder, "p.json", json.dumps(PROFILE).encode())
            for args in (["hello"], ["status"], ["status", "--follow"], ["disconnect"], ["rule-sets"], ["send"],
                         ["--json", "hello"], ["connect", profile], ["put-rule-set", "geosite-x", rule_set]):
                with self.subTest(args=args):
                    self.assertEqual(run(VESKCTL, "--endpoint", NOWHERE, *args, stdin=b'{"op":"hello"}\n'),
                                     (3, b"", b"veskctl: cannot reach the service at " + NOWHERE.encode() + b": " +
                                      NO_SUCH_ENDPOINT + b"\n" + advice))

    @unittest.skipIf(WINDOWS, "the pipe is the only endpoint on Windows")
    def test_in_a_service_folder_the_error_names_its_socket_and_the_fallback(self):
        fallback = "/opt/vesk/service/vesk.sock"
        if os.path.exists(fallback):
            self.skipTest(f"an installed service listens at {fallback}, so the fallback would answer")
        with tempfile.TemporaryDirectory() as scratch:
            home = os.path.join(os.path.realpath(scratch), "service")
            os.makedirs(home)
            veskctl = os.path.join(home, "veskctl")
            shutil.copy(VESKCTL, veskctl)
            shutil.copy(SERVICE, os.path.join(home, "vesk-service"))
            expected = (
                f"veskctl: cannot reach the service of this program's folder {home}: it is not running "
                f"(there is no socket {home}/vesk.sock)\n"
                f"veskctl: nor the installed one at {fallback}: there is no socket there, so no service is running in "
                f"that folder\n"
                f"start the service of this folder: {home}/vesk-service debug (it serves every client until Ctrl+C)\n"
                f"without --endpoint veskctl looks for vesk.sock beside its own program, then at {fallback}\n"
                f"a service in another folder: --endpoint FOLDER/vesk.sock\n").encode()
            self.assertEqual(run(veskctl, "hello"), (3, b"", expected))
            # A program that is not in a service folder names only the place it tried.
            os.remove(os.path.join(home, "vesk-service"))
            code, out, err = run(veskctl, "hello")
            self.assertEqual((code, out), (3, b""))
            self.assertTrue(err.startswith(f"veskctl: cannot reach the service at {fallback}: there is no socket "
                                           f"there".encode()), err)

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
        self.assertEqual(self.ctl("--json", "hello"), (0, HELLO, b""))
        self.assertEqual(self.ctl("hello", "--json"), (0, HELLO, b""))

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
        hello = HELLO

        def failed(error, reason):
            return json.dumps({"error": error, "ok": False, "reason": reason}, separators=(",", ":")).encode() + b"\n"

        def bad(decoding):
            return failed("bad request", "The request could not be read (" + decoding + ").")

        unknown = failed("unknown op", 'The service has no request of that "op"; it knows hello, status, connect, '
                                       "plan, disconnect, ruleSets and putRuleSet.")
        code, out, err = self.ctl("send", stdin=requests)
        self.assertEqual(err, b"")
        lines = out.splitlines(keepends=True)
        self.assertEqual(lines[:8], [hello, bad("json: unexpected end of input"), bad("json: unexpected end of input"),
                                     unknown, bad("json: the input must be an object, not an array"), unknown,
                                     bad('json: "since" must be an integer, not a string'), hello])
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

    def test_nodes_left_out_are_named_with_why(self):
        tokyo = {"type": "vless", "tag": "Tokyo", "server": "t.example", "server_port": 443}
        oslo = {"type": "wireguard", "tag": "Oslo", "server": "o.example"}
        bern = {"type": "tor", "tag": "Bern"}
        group = {"type": "selector", "tag": "Pick", "outbounds": ["Tokyo", "Oslo"]}
        with_file = {"type": "trojan", "tag": "Paris", "server": "p.example", "tls": {"certificate_path": "/etc/c"}}
        untyped = {"tag": "Rome", "server": "r.example"}
        refused = b"veskctl: cannot start the core: the service cannot plan a configuration from this profile " \
                  b"(config_invalid): "
        unknown = b'veskctl:   "%s": its type "%s" is not one the service runs\n'
        # The service's reason says what is wrong and which outbounds it left out.
        cases = [
            ("all of unknown types",
             [oslo, group, bern],
             b'the profile has no node of a type the service runs; left out: "Oslo" (its type "wireguard" is not one '
             b'the service runs), "Bern" (its type "tor" is not one the service runs)\n'),
            ("one naming a file, one without a type, one not an object",
             [with_file, untyped, 7],
             b'the profile has no node of a type the service runs; left out: "Paris" (it names a file on this '
             b'machine (a key ending in "_path"), which the core is never given), "Rome" (it has no "type"), an '
             b"outbound without a tag (it is not a JSON object)\n"),
            ("only groups", [group, {"type": "direct", "tag": "d"}],
             b"the profile has no node of a type the service runs\n"),
            ("none", [], b'the profile\'s "outbounds" list is empty\n'),
            ("a detour to nowhere", [dict(tokyo, detour="Nowhere")],
             b'the detour "Nowhere" of "Tokyo" names no outbound of the profile that the service keeps\n'),
        ]
        for name, outbounds, reason in cases:
            with self.subTest(name):
                path = write_file(self.folder, "refused.json", json.dumps({"source": {"outbounds": outbounds}}).encode())
                self.assertEqual(self.ctl("connect", path), (1, b"", refused + reason))
                code, out, err = self.ctl("--json", "connect", path)
                self.assertEqual((code, err), (1, refused + reason))
                self.assertEqual(json.loads(out)["error"], "config_invalid")
                self.assertEqual(self.ctl("plan", path),
                                 (1, b"", refused.replace(b"start the core", b"plan a run of the core") + reason))
        no_list = write_file(self.folder, "no-list.json", b'{"source":{"outbounds":{}}}')
        self.assertEqual(self.ctl("connect", no_list), (1, b"", refused + b'the profile has no "outbounds" list\n'))

        # Beside a node that runs, one that does not is named, and the core runs without it.
        path = write_file(self.folder, "some.json", json.dumps({"source": {"outbounds": [oslo, tokyo, group]}}).encode())
        c = self.connect("connect", path)
        c.wait_for(b"state: running\n")
        code, lines, err = c.finish()
        self.assertEqual((code, err), (0, b"veskctl: 1 of the profile's nodes is left out, and the core runs without "
                                          b'it:\n' + unknown % (b"Oslo", b"wireguard")))
        config = json.loads(next(l[7:] for l in lines if l.startswith(b"config ")))
        self.assertEqual([o["tag"] for o in config["outbounds"] if o["type"] not in ("selector", "direct")], ["Tokyo"])

    def test_plan_says_what_connect_runs_and_starts_nothing(self):
        tokyo = {"type": "vless", "tag": "Tokyo", "server": "t.example", "server_port": 443}
        oslo = {"type": "wireguard", "tag": "Oslo", "server": "o.example"}
        group = {"type": "selector", "tag": "Pick", "outbounds": ["Tokyo", "Oslo"]}
        routes = [{"kind": "set", "value": "geosite-missing", "action": "proxy"},
                  {"kind": "domain", "value": "ok.example", "action": "direct"},
                  {"kind": "bogus", "value": "x", "action": "proxy"}]
        path = write_file(self.folder, "plan.json",
                          json.dumps({"source": {"outbounds": [oslo, tokyo, group]}, "routes": routes}).encode())
        self.assertEqual(self.ctl("plan", path), (0, (
            b"the core would run 1 node:\n"
            b"  Tokyo\n"
            b"left out, 1 outbound:\n"
            b'  "Oslo": its type "wireguard" is not one the service runs\n'
            b"dropped, 2 rules:\n"
            b"  set geosite-missing -> proxy: it names a rule set that the service does not hold\n"
            b"  bogus x -> proxy: its kind is not one of domain, suffix, keyword, cidr, program, port and set\n"), b""))
        code, out, err = self.ctl("--json", "plan", path)
        self.assertEqual((code, err), (0, b""))
        reply = json.loads(out)
        self.assertEqual(reply["nodes"], ["Tokyo"])
        self.assertEqual([d["rule"] for d in reply["dropped"]], [routes[0], routes[2]])
        self.assertEqual(self.ctl("status")[1].splitlines()[0], b"state: stopped", "the plan started a core")

        # Connect runs what the plan said, and says what it leaves out.
        c = self.connect("connect", path)
        c.wait_for(b"state: running\n")
        code, lines, err = c.finish()
        self.assertEqual((code, err), (0, b"veskctl: 1 of the profile's nodes is left out, and the core runs without "
                                          b'it:\nveskctl:   "Oslo": its type "wireguard" is not one the service runs\n'))
        config = json.loads(next(l[7:] for l in lines if l.startswith(b"config ")))
        self.assertEqual(config["outbounds"][0]["outbounds"], reply["nodes"])
        self.assertNotIn("geosite-missing", json.dumps(config))
        self.assertIn("ok.example", json.dumps(config))

    def test_send_stops_at_a_line_longer_than_the_service_reads(self):
        hello = b'{"op":"hello"}'
        answer = HELLO
        limit = 8 << 20
        longest = hello + b" " * (limit - len(hello))  # as long as a request line may be
        cases = [
            ("8 MiB", longest + b"\n" + hello + b"\n", (0, answer * 2, b"")),
            ("8 MiB and a carriage return", longest + b"\r\n" + hello + b"\n", (0, answer * 2, b"")),
            ("8 MiB at the end of the input", hello + b"\n" + longest, (0, answer * 2, b"")),
            ("one byte more", hello + b"\n" + longest + b" \n" + hello + b"\n",
             (2, answer, b"veskctl: line 2 of the input has more than 8388608 bytes (8 MiB), the longest request line "
                         b"the service reads, and it ends the connection at a longer one; veskctl stopped at that "
                         b"line (1 reply before it)\n")),
            ("one byte more at the end of the input", longest + b" ",
             (2, b"", b"veskctl: line 1 of the input has more than 8388608 bytes (8 MiB), the longest request line "
                      b"the service reads, and it ends the connection at a longer one; veskctl stopped at that line "
                      b"(0 replies before it)\n")),
        ]
        for name, stdin, result in cases:
            with self.subTest(name):
                self.assertEqual(self.ctl("send", stdin=stdin), result)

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

        # What veskctl tells from the file, and the service's own reason.
        not_a_name = "The rule set was refused: the name is not a rule-set name."
        no_header = "The rule set was refused: it does not begin with SRS."
        cases = [
            ("GeoSite-x", SRS, b'its name "GeoSite-x" does not fit the pattern\n', not_a_name),
            ("geosite-", SRS, b'its name "geosite-" does not fit the pattern\n', not_a_name),
            ("geoip-cn", SRS, b'"geoip-cn" is the name of a rule set the service brings itself\n',
             "The rule set was refused: the name is that of a built-in set."),
            ("geosite-short", b"SRS\x01", b"the file holds 4 bytes\n",
             "The rule set was refused: its size, 4 bytes, is outside 5 bytes to 4 MiB."),
            ("geosite-version", b"SRS\x06body", b'the file does not start with "SRS" and a version byte from 1 to 5\n',
             "The rule set was refused: its format version 6 is not from 1 to 5."),
            ("geosite-magic", b"srs\x01body", b'the file does not start with "SRS" and a version byte from 1 to 5\n',
             no_header),
        ]
        for name, data, said, reason in cases:
            with self.subTest(name=name):
                bad = write_file(self.folder, "bad.srs", data)
                code, out, err = self.ctl("put-rule-set", name, bad)
                self.assertEqual((code, out), (1, b""))
                self.assertIn(b"(rule_set_invalid): " + said, err)
                self.assertIn(b"5 to 4194304 bytes", err)
                code, out, err = self.ctl("--json", "put-rule-set", name, bad)
                self.assertEqual(code, 1)
                self.assertEqual(json.loads(out), {"error": "rule_set_invalid", "ok": False, "reason": reason})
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
        self.assertEqual(err, b"veskctl: the core ended by itself (exited 3); its last lines above may say why\n")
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


class CoreCrashes(WithService):
    """A service whose core crashes soon after it has printed its first line."""

    switches = {"STANDIN_CRASH_AFTER_MS": 1500}

    def test_the_crash_is_named(self):
        status, meaning = (b"3221225477", b"0xC0000005, an access violation") if WINDOWS else (b"139", b"SIGSEGV")
        c = self.connect("connect", self.profile)
        code, lines, err = c.finish(interrupt=False)
        self.assertEqual(code, 1)
        self.assertEqual(lines[-2:], [b"state: stopped\n", b"end: exited " + status + b" (" + meaning + b")\n"])
        self.assertEqual(lines.count(b"stand-in: started\n"), 1)
        self.assertEqual(err, b"veskctl: the core ended by itself (exited " + status + b": " + meaning +
                         b"); its last lines above may say why\n")
        self.assertEqual(self.ctl("status"),
                         (0, b"state: stopped\nend: exited " + status + b" (" + meaning + b")\n", b""))
        self.assertEqual(self.ctl("--json", "status")[1],
                         b'{"end":"exited ' + status + b'","ok":true,"state":"stopped"}\n')


@unittest.skipIf(WINDOWS, "signals are POSIX's")
class SilentCoreEndedBySignal(unittest.TestCase):
    """A core that prints nothing and is ended by a signal: the status names the
    signal as shells do (128 and its number), and nothing points at lines that are
    not there."""

    def test_the_signal_is_named(self):
        scratch = tempfile.mkdtemp(prefix="veskctl-core-")
        self.addCleanup(shutil.rmtree, scratch, True)
        core = write_file(scratch, "core", b"#!/bin/sh\nulimit -c 0\nkill -SEGV $$\n")
        os.chmod(core, 0o755)
        service = ServiceFolder(core=core)
        self.addCleanup(service.stop)
        profile = write_file(scratch, "profile.json", json.dumps(PROFILE).encode())
        for sig, status, name in (("SEGV", b"139", b"SIGSEGV"), ("KILL", b"137", b"SIGKILL"),
                                  ("ABRT", b"134", b"SIGABRT")):
            with self.subTest(name):
                write_file(service.home, "sing-box", b"#!/bin/sh\nulimit -c 0\nkill -%s $$\n" % sig.encode())
                code, out, err = service.ctl("connect", profile)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(keepends=True)[-2:],
                                 [b"state: stopped\n", b"end: exited " + status + b" (" + name + b")\n"])
                self.assertEqual(err, b"veskctl: the core ended by itself (exited " + status + b": " + name +
                                 b"); it printed nothing\n")


class ServiceGoesAway(unittest.TestCase):
    """The service ending under a connect and a watch: veskctl says what happened."""

    def watch(self, service):
        profile = write_file(service.root, "profile.json", json.dumps(PROFILE).encode())
        owner = Lines(service.veskctl, "connect", profile)
        self.addCleanup(owner.close)
        follower = Lines(service.veskctl, "status", "--follow")
        self.addCleanup(follower.close)
        owner.wait_for(b"state: running\n")
        follower.wait_for(b"state: busy\n")
        return owner, follower

    def closed(self, service, core):
        return (b"veskctl: the service at " + service.endpoint.encode() + b" closed the connection without a reply: "
                b"it has stopped or restarted" +
                (b", and the core it ran for this connection has stopped with it" if core else b"") + b"\n")

    def test_a_crashed_service(self):
        service = ServiceFolder()
        self.addCleanup(service.stop)
        owner, follower = self.watch(service)
        service.kill()
        code, _, err = owner.finish(interrupt=False)
        self.assertEqual((code, err), (3, self.closed(service, True)))
        code, _, err = follower.finish(interrupt=False)
        self.assertEqual((code, err), (3, self.closed(service, False)))

    def test_a_stopped_service(self):
        service = ServiceFolder()
        self.addCleanup(service.stop)
        owner, follower = self.watch(service)
        service.process.send_signal(signal.SIGINT)
        # The service stops the core first and answers meanwhile; a poll may see the run
        # stopped before the connection ends.
        code, lines, err = owner.finish(interrupt=False)
        stopped = (b"veskctl: the service stopped the core, not this connection: the service is stopping or "
                   b"restarting (stopped)\n")
        self.assertIn((code, err), [(3, self.closed(service, True)), (1, stopped)])
        code, _, err = follower.finish(interrupt=False)
        self.assertEqual((code, err), (3, self.closed(service, False)))


class NoCore(unittest.TestCase):
    """A service folder without the core: veskctl, which can see the folder, says so."""

    def test_upload_and_connect_say_the_core_is_missing(self):
        service = ServiceFolder(core=None)
        self.addCleanup(service.stop)
        folder = shown_path(service.home)
        core = joined(folder, "sing-box" + EXE)
        missing = f"the service folder {folder} has no core ({core})".encode()
        rule_set = write_file(service.root, "demo.srs", SRS)
        # The service fails on its side, with the platform's error, not rule_set_invalid.
        code, out, err = service.ctl("put-rule-set", "geosite-demo", rule_set)
        self.assertEqual((code, out), (1, b""))
        self.assertRegex(err, re.escape(b"veskctl: cannot upload the rule set: " + missing +
                                        b", and the service keeps a rule set only once the core has loaded it: put "
                                        b"sing-box there (the service said: cannot start " + core.encode() + b": ") +
                         b"[^\n]+\\)\n$")
        code, out, err = service.ctl("--json", "put-rule-set", "geosite-demo", rule_set)
        reply = json.loads(out)
        self.assertTrue(reply["error"].startswith("cannot start " + core + ": "), reply)
        self.assertEqual(reply["reason"], "The service could not have the core test-load the file (" +
                         reply["error"] + ").")
        profile = write_file(service.root, "profile.json", json.dumps(PROFILE).encode())
        code, out, err = service.ctl("connect", profile)
        self.assertEqual((code, out), (1, b""))
        self.assertRegex(err, re.escape(b"veskctl: cannot start the core: " + missing +
                                        b": put sing-box, the 1.14 line or newer, there (the service said: cannot start " +
                                        core.encode() + b": ") + b"[^\n]+\\)\n$")
        code, out, err = service.ctl("--json", "connect", profile)
        reply = json.loads(out)
        self.assertTrue(reply["error"].startswith("cannot start " + core + ": "), reply)
        self.assertEqual(reply["reason"], "The service could not start the core (" + reply["error"] + ").")


class ServerCheck(unittest.TestCase):
    """veskctl sends nothing to a server that is not the service."""

    NOTHING_SENT = b"; nothing was sent (it could receive a profile with its nodes' credentials)\n"

    def setUp(self):
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="veskctl-check-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.profile = write_file(self.scratch, "profile.json", json.dumps(PROFILE).encode())

    def test_the_service_under_another_name(self):
        service = ServiceFolder(program="impostor")
        self.addCleanup(service.stop)
        for args in (["hello"], ["connect", self.profile]):
            with self.subTest(args=args):
                code, out, err = service.ctl(*args)
                self.assertEqual((code, out), (3, b""))
                if WINDOWS:
                    self.assertRegex(err, re.escape(
                        b"veskctl: will not talk to the server at " + PIPE.encode() + b": it is " +
                        shown_path(service.program).encode() + b" (process ") + b"[0-9]+" + re.escape(
                        b"), not a program named vesk-service.exe (and no service VeskService is registered)" +
                        self.NOTHING_SENT) + b"$")
                else:
                    user = f"{pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()})"
                    self.assertEqual(err, (
                        f"veskctl: will not talk to the server at {service.endpoint}: it is served by {service.program} "
                        f"(process {service.process.pid}, user {user}), not by a program named vesk-service").encode()
                        + self.NOTHING_SENT)

    def serve_once(self, path, command):
        """A server on the socket `path`, run as `command` (a Python program's words before
        its own): it takes one connection and prints what it received."""
        server = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_UNIX)\n"
                  "s.bind(sys.argv[1]); s.listen(1)\n"
                  "print('up', flush=True)\n"
                  "c, _ = s.accept(); c.settimeout(10); got = b''\n"
                  "try:\n"
                  "    while (more := c.recv(65536)): got += more\n"
                  "except OSError: pass\n"
                  "print(repr(got), flush=True)\n")
        process = subprocess.Popen(command + [sys.executable, "-c", server, path], stdout=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        self.assertEqual(process.stdout.readline(), b"up\n")
        return process

    @unittest.skipIf(WINDOWS, "a Unix socket's peer")
    def test_another_program_receives_nothing(self):
        path = os.path.join(self.scratch, "vesk.sock")
        server = self.serve_once(path, [])
        user = f"{pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()})"
        self.assertEqual(run(VESKCTL, "--endpoint", path, "connect", self.profile), (3, b"", (
            f"veskctl: will not talk to the server at {path}: it is served by {os.path.realpath(sys.executable)} "
            f"(process {server.pid}, user {user}), not by a program named vesk-service").encode() + self.NOTHING_SENT))
        self.assertEqual(server.communicate(timeout=30)[0], b"b''\n")

    @unittest.skipIf(WINDOWS, "a Unix socket's peer")
    def test_another_user_receives_nothing(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv to run a server as another user")
        os.chmod(self.scratch, 0o777)
        path = os.path.join(self.scratch, "vesk.sock")
        nobody = pwd.getpwnam("nobody")
        server = self.serve_once(path, ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                                        "--clear-groups", "--"])
        self.assertEqual(run(VESKCTL, "--endpoint", path, "connect", self.profile), (3, b"", (
            f"veskctl: will not talk to the server at {path}: it is served by process {server.pid} of user nobody "
            f"(uid {nobody.pw_uid}), neither root nor this user").encode() + self.NOTHING_SENT))
        self.assertEqual(server.communicate(timeout=30)[0], b"b''\n")

    @unittest.skipUnless(WINDOWS, "the service manager's registration is Windows'")
    def test_with_a_registered_service_only_its_running_process(self):
        service = ServiceFolder()
        self.addCleanup(service.stop)
        self.addCleanup(run, "sc.exe", "delete", "VeskService")
        elsewhere = r"C:\Program Files\Vesk\service\vesk-service.exe"
        program = shown_path(service.program)
        # While the registered service is stopped, a server is refused whatever its program:
        # the registered program itself, run by hand by anyone, is not the service.
        for command_line in (f'"{elsewhere}" run', f'"{program}" run', f"{program} run"):
            with self.subTest(command_line):
                run("sc.exe", "delete", "VeskService")
                code, out, err = run("sc.exe", "create", "VeskService", "binPath=", command_line)
                self.assertEqual(code, 0, out + err)
                code, out, err = service.ctl("hello")
                self.assertEqual((code, out), (3, b""))
                self.assertRegex(err, re.escape(
                    b"veskctl: will not talk to the server at " + PIPE.encode() + b": it is " + program.encode() +
                    b" (process ") + b"[0-9]+" + re.escape(
                    b"), and the registered service VeskService is not running (STOPPED)" + self.NOTHING_SENT) + b"$")

        # The service started by the service manager is talked to: it turns veskctl away
        # (untrusted), unless the AllowAnyClient switch is set.
        service.process.send_signal(signal.SIGINT)
        service.process.wait(timeout=30)
        code, out, err = run("net.exe", "start", "VeskService")
        self.assertEqual(code, 0, out + err)
        self.addCleanup(run, "net.exe", "stop", "VeskService")
        code, out, err = service.ctl("hello")
        self.assertIn(code, (0, 1), err)
        self.assertNotIn(b"will not talk", err)
        if code == 1:
            self.assertIn(b"turned this program away (untrusted)", err)


@unittest.skipIf(WINDOWS, "a Unix socket's peer, served by a copy of Python named vesk-service")
class FollowPace(unittest.TestCase):
    """How status --follow asks: held statuses where the service's hello lists "wait",
    polls every 250 ms where it does not. A scripted service records every request."""

    SERVICE = ("import json, socket, sys, time\n"
               "s = socket.socket(socket.AF_UNIX)\n"
               "s.bind(sys.argv[1]); s.listen(1)\n"
               "features = json.loads(sys.argv[2])\n"
               "print('up', flush=True)\n"
               "c, _ = s.accept(); f = c.makefile('rwb')\n"
               "for line in f:\n"
               "    request = json.loads(line); print(json.dumps(request, sort_keys=True), flush=True)\n"
               "    if request['op'] == 'hello' and features == 'refused':\n"
               "        reply = {'ok': False, 'error': 'busy'}\n"
               "    elif request['op'] == 'hello':\n"
               "        reply = {'ok': True, 'version': '1.0.71'}\n"
               "        if features is not None: reply['protocol'] = features\n"
               "    else:\n"
               "        time.sleep(request.get('wait', 0) / 1000)  # a quiet core: held to the end\n"
               "        reply = {'ok': True, 'state': 'stopped', 'end': '', 'logs': None, 'next': 0}\n"
               "    f.write(json.dumps(reply).encode() + b'\\n'); f.flush()\n")

    def follow(self, features):
        """The requests of a status --follow of 1.6 s against a service with `features`."""
        scratch = os.path.realpath(tempfile.mkdtemp(prefix="veskctl-pace-"))
        self.addCleanup(shutil.rmtree, scratch, True)
        program = os.path.join(scratch, "vesk-service")
        shutil.copy(os.path.realpath(sys.executable), program)
        path = os.path.join(scratch, "vesk.sock")
        server = subprocess.Popen([program, "-c", self.SERVICE, path, json.dumps(features)], stdout=subprocess.PIPE)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline(), b"up\n")
        ctl = subprocess.Popen([VESKCTL, "--endpoint", path, "status", "--follow"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        time.sleep(1.6)
        ctl.send_signal(signal.SIGINT)
        out, err = ctl.communicate(timeout=30)
        self.assertEqual((ctl.returncode, out, err), (0, b"state: stopped\n", b""))
        server.kill()
        return [json.loads(line) for line in server.communicate(timeout=30)[0].splitlines()]

    def test_a_service_that_holds_statuses_is_asked_to(self):
        requests = self.follow(["wait", "core"])
        self.assertEqual(requests[:2], [{"op": "status"}, {"op": "hello"}])
        held = requests[2:]
        self.assertTrue(held, requests)
        self.assertTrue(all(r == {"op": "status", "wait": 1000} for r in held), requests)

    def test_an_older_service_is_polled(self):
        for features in (None, [], ["core"], "refused"):
            with self.subTest(features=features):
                requests = self.follow(features)
                self.assertEqual(requests[:2], [{"op": "status"}, {"op": "hello"}])
                polls = requests[2:]
                self.assertTrue(polls, requests)
                self.assertTrue(all(r == {"op": "status"} for r in polls), requests)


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
            untrusted = (b'{"error":"untrusted","ok":false,"reason":"The service admits only its trusted client '
                         b'program, and this connection comes from another program; nothing it sent was read."}\n')
            self.assertEqual(run(*user, veskctl, "--json", "hello")[:2], (1, untrusted))
            self.assertEqual(run(*user, veskctl, "send", stdin=b'{"op":"hello"}\n{"op":"hello"}\n')[:2], (1, untrusted))
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=30)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
