"""What the Unicode table generators share: reading UnicodeData.txt's simple case
mappings and packing a code point table into runs {first, last, delta, stride, tag},
where every code point first, first + stride, ... up to last maps to itself plus delta
and carries the same tag."""
import sys


def read_case(path):
    """(upper, lower): code point -> simple upper-case / lower-case code point
    (UnicodeData.txt fields 12 and 13); ranges ("<..., First>") carry none."""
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


def make_runs(entries):
    """entries: code point -> (target, tag). Greedy runs of equal delta and tag and
    constant stride (1 or 2) over the sorted code points."""
    runs = []
    for cp in sorted(entries):
        target, tag = entries[cp]
        delta = target - cp
        if runs:
            first, last, run_delta, stride, run_tag = runs[-1]
            if run_delta == delta and run_tag == tag:
                step = cp - last
                if first == last and step in (1, 2):
                    runs[-1] = [first, cp, delta, step, tag]
                    continue
                if first != last and step == stride:
                    runs[-1][1] = cp
                    continue
        runs.append([cp, cp, delta, 1, tag])
    check_runs(runs, entries)
    return runs


def check_runs(runs, entries):
    """The runs give back exactly the table, and are sorted without overlap."""
    covered = {}
    previous_last = -1
    for first, last, delta, stride, tag in runs:
        if first <= previous_last:
            sys.exit("runs overlap")
        previous_last = last
        for cp in range(first, last + 1, stride):
            covered[cp] = (cp + delta, tag)
    if covered != entries:
        sys.exit("runs do not reproduce the table")
