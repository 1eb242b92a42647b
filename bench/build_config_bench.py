#!/usr/bin/env python3
"""Times `vesk-service build-config` beside `jq -c -S .` on the same inputs.

usage: build_config_bench.py PROGRAM RUNS INPUT... [--refused INPUT]

The input after --refused is a hostile one that build-config must refuse, such as a
list of 4 million zeros where user rules belong: its row shows the peak memory of
that refusal beside the bound that a realistic profile keeps (a peak of at most 5
times the input).

Each input is fed to both programs RUNS times, alternating between them so that
both see the same machine load. Output goes to /dev/null. For every run the wall
time and the peak resident memory are taken; the table shows the medians and their
ratios. The peak comes from GNU time (`/usr/bin/time -f %M`): a child forked from
this Python process would report Python's own peak, which survives the exec.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


GOAL_PEAK_PER_INPUT = 5
REFUSAL = 'json: "routes[0]" must be an object, not a number 0'


def measure(argv, path, refused=False):
    """Wall seconds and peak resident KiB of one run of argv with `path` on stdin.
    A refused input must end with exit code 1 and the refusal on standard error."""
    with open(path, "rb") as stdin, open(os.devnull, "wb") as stdout, tempfile.NamedTemporaryFile("r") as peak, \
            tempfile.TemporaryFile() as stderr:
        start = time.perf_counter()
        code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv, stdin=stdin, stdout=stdout,
                               stderr=stderr)
        wall = time.perf_counter() - start
        stderr.seek(0)
        said = stderr.read().decode(errors="replace").strip()
        if refused:
            if code != 1 or said != REFUSAL:
                sys.exit("%s did not refuse %s as expected: exit code %d, %r" % (argv[0], path, code, said))
        elif code != 0:
            sys.exit("%s failed on %s with exit code %d: %s" % (argv[0], path, code, said))
        return wall, int(peak.read().split()[-1])


def outbounds(path):
    with open(path, "rb") as f:
        return len(json.load(f)["source"]["outbounds"])


def main():
    args = sys.argv[1:]
    refused = None
    if "--refused" in args:
        at = args.index("--refused")
        refused = args[at + 1]
        del args[at:at + 2]
    program, runs, inputs = args[0], int(args[1]), args[2:]
    ours = [program, "build-config"]
    theirs = ["jq", "-c", "-S", "."]
    rows = []
    for path in inputs:
        size = os.path.getsize(path)
        samples = {"ours": [], "jq": []}
        for _ in range(runs):
            samples["ours"].append(measure(ours, path))
            samples["jq"].append(measure(theirs, path))
        t_ours = statistics.median(s[0] for s in samples["ours"])
        t_jq = statistics.median(s[0] for s in samples["jq"])
        m_ours = statistics.median(s[1] for s in samples["ours"]) * 1024
        m_jq = statistics.median(s[1] for s in samples["jq"]) * 1024
        rows.append((size, outbounds(path), t_ours, t_jq, m_ours, m_jq))

    mib = 1024 * 1024
    print("median of %d runs each; wall time and peak resident memory per run" % runs)
    print("%9s %9s | %9s %9s %6s | %9s %9s %8s %8s | %10s" %
          ("input", "outbounds", "ours", "jq", "time", "ours", "jq", "ours", "jq", "ours"))
    print("%9s %9s | %9s %9s %6s | %9s %9s %8s %8s | %10s" %
          ("MiB", "", "ms", "ms", "ratio", "peak MiB", "peak MiB", "/input", "/input", "us/outbnd"))
    for size, count, t_ours, t_jq, m_ours, m_jq in rows:
        print("%9.2f %9d | %9.1f %9.1f %6.3f | %9.1f %9.1f %8.2f %8.2f | %10.2f" %
              (size / mib, count, t_ours * 1e3, t_jq * 1e3, t_ours / t_jq, m_ours / mib, m_jq / mib,
               m_ours / size, m_jq / size, t_ours * 1e6 / count))
    if len(rows) >= 2:
        (s0, c0, t0, _, m0, _), (s1, c1, t1, _, m1, _) = rows[0], rows[-1]
        print("from %.2f to %.2f MiB: %.1fx the outbounds took %.1fx the time (%.1f ms more, %.2f us per extra "
              "outbound) and %.1fx the memory" % (s0 / mib, s1 / mib, c1 / c0, t1 / t0, (t1 - t0) * 1e3,
                                                    (t1 - t0) * 1e6 / (c1 - c0), m1 / m0))
    if refused is not None:
        size = os.path.getsize(refused)
        samples = {"ours": [], "jq": []}
        for _ in range(runs):
            samples["ours"].append(measure(ours, refused, refused=True))
            samples["jq"].append(measure(theirs, refused))
        t_ours = statistics.median(s[0] for s in samples["ours"])
        t_jq = statistics.median(s[0] for s in samples["jq"])
        m_ours = statistics.median(s[1] for s in samples["ours"]) * 1024
        m_jq = statistics.median(s[1] for s in samples["jq"]) * 1024
        print("refused input, a list of zeros where user rules belong (build-config fails at \"routes[0]\")")
        print("%9s | %9s %9s %8s | %9s %9s %8s" % ("input", "ours", "ours", "ours", "jq", "jq", "jq"))
        print("%9s | %9s %9s %8s | %9s %9s %8s" % ("MiB", "ms", "peak MiB", "/input", "ms", "peak MiB", "/input"))
        print("%9.2f | %9.1f %9.1f %8.2f | %9.1f %9.1f %8.2f" %
              (size / mib, t_ours * 1e3, m_ours / mib, m_ours / size, t_jq * 1e3, m_jq / mib, m_jq / size))
        print("goal: a peak of at most %d times the input: %s" %
              (GOAL_PEAK_PER_INPUT, "met" if m_ours <= GOAL_PEAK_PER_INPUT * size else "MISSED"))


if __name__ == "__main__":
    main()
