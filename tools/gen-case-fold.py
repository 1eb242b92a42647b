#!/usr/bin/env python3
"""Writes src/service/case_fold.inc, the simple case folding table of the service's
path comparison, from CaseFolding.txt (mappings of status C and S) and UnicodeData.txt
(fields 12 and 13, the simple upper- and lower-case mappings).

The table is a sorted list of runs {first, last, delta, stride, pair}: every code
point first, first + stride, ... up to last folds to itself plus delta. `pair` is
true when each of those code points and its folded form are each other's simple
upper- and lower-case forms and lie in the Basic Multilingual Plane ("É"/"é",
"K"/"k"); it is false for the foldings that join a third character to a pair
(U+212A KELVIN SIGN, U+017F LONG S, U+03C2 FINAL SIGMA), that join characters
without a simple case mapping between them (U+1E9E to U+00DF), and for everything
above U+FFFF. Windows compares file names by upper-casing each UTF-16 unit and keeps
all of those apart, so the path comparison folds only the runs marked `pair`.

Usage: tools/gen-case-fold.py [CaseFolding.txt] [output]
Defaults: /usr/share/unicode/CaseFolding.txt (Debian package unicode-data) and
src/service/case_fold.inc beside this script's tree. UnicodeData.txt is read from
the folder of CaseFolding.txt.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DATA = "/usr/share/unicode/CaseFolding.txt"
DEFAULT_OUT = os.path.join(HERE, "..", "src", "service", "case_fold.inc")


def read_folding(path):
    """Code point -> folded code point, for the mappings of status C and S."""
    folding = {}
    with open(path, encoding="utf-8") as data:
        for number, line in enumerate(data, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            fields = [f.strip() for f in text.split(";")]
            if len(fields) != 4 or fields[3] != "":
                sys.exit(f"{path}:{number}: expected 'code; status; mapping;'")
            status = fields[1]
            if status not in ("C", "F", "S", "T"):
                sys.exit(f"{path}:{number}: unknown status {status!r}")
            if status not in ("C", "S"):
                continue
            target = fields[2].split()
            if len(target) != 1:
                sys.exit(f"{path}:{number}: status {status} maps to {len(target)} code points")
            code = int(fields[0], 16)
            if code in folding:
                sys.exit(f"{path}:{number}: U+{code:04X} folded twice")
            folding[code] = int(target[0], 16)
    for code, target in folding.items():
        if target in folding:
            sys.exit(f"U+{code:04X} folds to U+{target:04X}, which folds again")
    return folding


def read_case(path):
    """(upper, lower): code point -> simple upper-case / lower-case code point."""
    upper, lower = {}, {}
    with open(path, encoding="utf-8") as data:
        for number, line in enumerate(data, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) != 15:
                sys.exit(f"{path}:{number}: expected 15 fields, found {len(fields)}")
            code = int(fields[0], 16)
            if fields[12]:
                upper[code] = int(fields[12], 16)
            if fields[13]:
                lower[code] = int(fields[13], 16)
    return upper, lower


def file_version(path, name):
    """The version in the first line of a Unicode data file ("# Name-15.0.0.txt"), or None."""
    with open(path, encoding="utf-8") as f:
        found = re.search(rf"{name}-(\d+\.\d+\.\d+)\.txt", f.readline())
        return found.group(1) if found else None


def is_pair(code, target, upper, lower):
    """code and target are each other's simple upper- and lower-case forms, in the BMP."""
    if code > 0xFFFF or target > 0xFFFF:
        return False
    up = lambda c: upper.get(c, c)
    low = lambda c: lower.get(c, c)
    return (up(target) == code and low(code) == target) or (up(code) == target and low(target) == code)


def make_runs(entries):
    """Greedy runs of equal delta and pair flag and constant stride (1 or 2)."""
    runs = []
    for cp in sorted(entries):
        target, pair = entries[cp]
        delta = target - cp
        if runs:
            first, last, run_delta, stride, run_pair = runs[-1]
            if run_delta == delta and run_pair == pair:
                step = cp - last
                if first == last and step in (1, 2):
                    runs[-1] = [first, cp, delta, step, pair]
                    continue
                if first != last and step == stride:
                    runs[-1][1] = cp
                    continue
        runs.append([cp, cp, delta, 1, pair])
    return runs


def check_runs(runs, entries):
    """The runs give back exactly the table, and are sorted without overlap."""
    covered = {}
    previous_last = -1
    for first, last, delta, stride, pair in runs:
        if first <= previous_last:
            sys.exit("runs overlap")
        previous_last = last
        for cp in range(first, last + 1, stride):
            covered[cp] = (cp + delta, pair)
    if covered != entries:
        sys.exit("runs do not reproduce the table")


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_DATA
    out = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_OUT
    folder = os.path.dirname(os.path.abspath(data))
    try:
        version = file_version(data, "CaseFolding")
    except OSError as e:
        sys.exit(f"{data}: {e.strerror}")
    if version is None:
        sys.exit(f"{data}: no version in the first line")
    # UnicodeData.txt names no version; its release's DerivedCoreProperties.txt does.
    try:
        other = file_version(os.path.join(folder, "DerivedCoreProperties.txt"), "DerivedCoreProperties")
    except OSError:
        other = None
    if other is not None and other != version:
        sys.exit(f"CaseFolding.txt is Unicode {version} but the data beside it is Unicode {other}")
    folding = read_folding(data)
    unicode_data = os.path.join(folder, "UnicodeData.txt")
    try:
        upper, lower = read_case(unicode_data)
    except OSError as e:
        sys.exit(f"{unicode_data}: {e.strerror}")
    entries = {cp: (target, is_pair(cp, target, upper, lower)) for cp, target in folding.items()}
    runs = make_runs(entries)
    check_runs(runs, entries)
    pairs = sum(1 for _, pair in entries.values() if pair)
    lines = [
        "// Generated by tools/gen-case-fold.py from CaseFolding.txt (statuses C and S) and "
        f"UnicodeData.txt (Unicode {version}); do not edit.",
        f"// {len(entries)} simple case foldings ({pairs} of them upper/lower-case pairs) in "
        f"{len(runs)} runs of {{first, last, delta, stride, pair}}.",
    ]
    lines += [
        f"{{0x{first:04X}, 0x{last:04X}, {delta}, {stride}, {'true' if pair else 'false'}}},"
        for first, last, delta, stride, pair in runs
    ]
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
