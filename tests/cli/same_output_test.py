#!/usr/bin/env python3
"""The Windows program plans exactly what the Linux one does: the same bytes on
standard output and standard error and the same exit code, for the shipped
example, the test inputs and generated profiles of several shapes.

usage: same_output_test.py native-program runner... windows-program
"""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE = sys.argv[1]
WINDOWS = sys.argv[2:]


def inputs():
    yield "examples/profile.json", (ROOT / "examples/profile.json").read_bytes()
    for path in sorted((ROOT / "tests/data/build-config").glob("*.json")):
        yield str(path.relative_to(ROOT)), path.read_bytes()
    generator = ROOT / "bench/gen-profile.py"
    for seed, nodes in (("a", 1), ("b", 2), ("c", 40), ("d", 300)):
        doc = subprocess.run([sys.executable, str(generator), "--nodes", str(nodes), "--seed", seed],
                             check=True, capture_output=True).stdout
        yield f"generated seed={seed} nodes={nodes}", doc
    yield "empty input", b""
    yield "refused profile", b'{"source":{"outbounds":[]}}'


def run(command, stdin):
    p = subprocess.run(command + ["build-config"], input=stdin, capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


failures = 0
for name, stdin in inputs():
    want = run([NATIVE], stdin)
    got = run(WINDOWS, stdin)
    if got != want:
        failures += 1
        print(f"DIFFERENT: {name}: native exit {want[0]}, {len(want[1])} bytes; windows exit {got[0]}, {len(got[1])} bytes")
        if got[2] != want[2]:
            print(f"  stderr native {want[2]!r} windows {got[2]!r}")
    else:
        print(f"same: {name} (exit {want[0]}, {len(want[1])} bytes)")
sys.exit(1 if failures else 0)
