#!/usr/bin/env python3
"""The command line as a user meets it: arguments, exit codes and the exact bytes
on standard output and standard error, for the native program or the Windows one
under Wine (the words before the program path are the runner, e.g. the Wine script).

usage: cli_test.py [runner...] program example.json
"""
import json
import os
import subprocess
import sys
import unittest

RUNNER = sys.argv[1:-2]
PROGRAM = sys.argv[-2]
EXAMPLE = sys.argv[-1]
USAGE = b"usage: vesk-service run | debug | build-config | version\n"
MIB = 1024 * 1024


def run(*args, stdin=b"", env=None):
    p = subprocess.run(RUNNER + [PROGRAM, *args], input=stdin, capture_output=True, timeout=120, env=env)
    return p.returncode, p.stdout, p.stderr


def profile(outbounds, **settings):
    return json.dumps({"source": {"outbounds": outbounds}, **settings}).encode()


NODE = {"type": "vless", "tag": "n1", "server": "a.example.test", "server_port": 443}


class CommandLine(unittest.TestCase):
    def test_usage_for_no_or_unknown_command(self):
        for args in ([], [""], ["Run"], ["help"], ["VERSION"], ["build_config"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (2, b"", USAGE))

    def test_the_interrupt_helpers_role_takes_no_command_word(self):
        # The Windows program sends a stopping core its Ctrl+C when started with no
        # argument and a process id in this variable; every command word keeps its
        # meaning whatever the variable holds.
        role = "VESK_INTERRUPT_CONSOLE_OF"
        for value in ("4", "4294967292", "x"):
            env = dict(os.environ, **{role: value})
            for args in (["version"], ["help"], [""], ["Run"], ["version", "extra"]):
                with self.subTest(value=value, args=args):
                    self.assertEqual(run(*args, env=env), run(*args))
            with self.subTest(value=value, args=["build-config"]):
                doc = profile([NODE])
                self.assertEqual(run("build-config", stdin=doc, env=env), run("build-config", stdin=doc))
        # A value that is no process id is no role: the usage, as without it.
        for value in ("", "0", "x1", " 4", "12345678901", "4294967296"):
            with self.subTest(value=value):
                self.assertEqual(run(env=dict(os.environ, **{role: value})), (2, b"", USAGE))
        # A process id with no argument: on Windows the helper, which finds no console
        # of that process and ends with 3, saying nothing; elsewhere the usage.
        helper = run(env=dict(os.environ, **{role: "4294967292"}))
        self.assertEqual(helper, (3, b"", b"") if PROGRAM.endswith(".exe") else (2, b"", USAGE))

    def test_version_ignores_further_arguments(self):
        self.assertEqual(run("version"), (0, b"vesk-service 1.0.71\n", b""))
        self.assertEqual(run("version", "--help", "x"), (0, b"vesk-service 1.0.71\n", b""))


class BuildConfig(unittest.TestCase):
    def plan(self, stdin):
        code, out, err = run("build-config", stdin=stdin)
        self.assertEqual((code, err), (0, b""), err)
        self.assertTrue(out.endswith(b"\n") and not out.endswith(b"\n\n"))
        self.assertEqual(out.count(b"\n"), 1)
        return out

    def test_example_profile(self):
        with open(EXAMPLE, "rb") as f:
            out = self.plan(f.read())
        doc = json.loads(out)
        self.assertEqual(sorted(doc), ["dns", "experimental", "inbounds", "log", "outbounds", "route"])
        self.assertEqual(doc["experimental"]["clash_api"]["external_controller"], "127.0.0.1:51234")
        # Compact, and every object's keys in ascending order.
        self.assertEqual(out, json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode() + b"\n")

    def test_trailing_text_is_ignored(self):
        doc = profile([NODE])
        self.assertEqual(self.plan(doc + b"  {not json at all"), self.plan(doc))

    def test_profile_numbers_and_html_characters_pass_through_as_written(self):
        node = b'{"type":"vless","tag":"a<b>&c","server":"s.test","server_port":443,"x":1.50,"y":1e3,"z":-0}'
        out = self.plan(b'{"source":{"outbounds":[' + node + b"]}}")
        self.assertIn(b'"x":1.50', out)
        self.assertIn(b'"y":1e3', out)
        self.assertIn(b'"z":-0', out)
        self.assertIn(b'"tag":"a<b>&c"', out)
        self.assertNotIn(b"\\u003c", out)

    def test_decoding_errors(self):
        cases = [
            b"",
            b"   ",
            b"{",
            b'{"port": 7.5, "source": {"outbounds": []}}',
            b'{"port": "80"}',
            b"[]",
        ]
        for stdin in cases:
            with self.subTest(stdin=stdin):
                code, out, err = run("build-config", stdin=stdin)
                self.assertEqual((code, out), (1, b""))
                self.assertTrue(err.startswith(b"json: ") and err.endswith(b"\n") and err.count(b"\n") == 1, err)

    def test_refused_profile(self):
        for stdin in (b"{}", b"null", profile([]), profile([{"type": "direct", "tag": "d"}])):
            with self.subTest(stdin=stdin):
                self.assertEqual(run("build-config", stdin=stdin), (1, b"", b"config_invalid\n"))

    def test_eight_mebibyte_limit(self):
        doc = profile([NODE])
        # A document that ends within the limit is read, whatever follows it.
        padded = doc + b" " * (8 * MIB - len(doc)) + b"garbage"
        self.assertEqual(self.plan(padded), self.plan(doc))
        # One whose first value does not end within it is cut off there.
        padding = b'"' + b"x" * (8 * MIB) + b'"'
        long_doc = b'{"pad":' + padding + b',"source":{"outbounds":[' + json.dumps(NODE).encode() + b"]}}"
        code, out, err = run("build-config", stdin=long_doc)
        self.assertEqual((code, out, err), (1, b"", b"json: unexpected end of input\n"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
