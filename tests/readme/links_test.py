#!/usr/bin/env python3
"""Checks that every relative link of README.md and docs/*.md resolves: the file or folder
it names exists in the repository, and the anchor after "#", if any, is one that GitHub
makes for a heading of the named Markdown file (or of the same file, for "#anchor"
alone). Links inside code (indented or fenced blocks, `code spans`) are text, not links;
links with a scheme (https:, mailto:) are left alone.

GitHub's anchor for a heading: its text as shown (a link's text, a code span's content,
without emphasis marks), in lower case, with every character that is not a letter, a
digit, a space, "-" or "_" removed, and each space made "-"; the second heading with the
same anchor gets "-1", the third "-2", and so on. An HTML element's id or an <a name>
is an anchor as well.

usage: links_test.py [repository]
"""
import os
import re
import sys
import tempfile
import unittest

REPO = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)(?:\s+#+)?\s*$")
HTML_ANCHOR = re.compile(r"<[a-zA-Z][^>]*\s(?:id|name)=\"([^\"]+)\"")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)(?:[^\n]|\n(?![ \t]*\n))+?(?<!`)\1(?!`)")


def prose(text):
    """`text` with its code blocks made blank lines and its code spans (which may go on over a line end, not over a
    blank line) made spaces, so that what is left is prose and every character stays on its line."""
    lines = []
    fence = None
    previous_blank = True
    in_indented = False
    for line in text.splitlines():
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            lines.append("")
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            lines.append("")
            continue
        if line.startswith("    ") and (previous_blank or in_indented):
            in_indented = True
            lines.append("")
            continue
        if line.strip():
            in_indented = False
        previous_blank = not line.strip()
        lines.append(line)
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), "\n".join(lines))


def anchor_text(heading):
    """A heading's text as GitHub shows it."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "")
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w)|~~)", "", text)
    return re.sub(r"<[^>]+>", "", text)


def slug(heading):
    text = anchor_text(heading).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor that GitHub makes for the Markdown `text`."""
    seen = {}
    found = set(HTML_ANCHOR.findall(prose(text)))
    fence = None
    for line in text.splitlines():
        stripped = line.lstrip()
        if fence:
            fence = None if stripped.startswith(fence) else fence
            continue
        if stripped.startswith("```") or stripped.startswith("~~~"):
            fence = stripped[:3]
            continue
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(text):
    """(line number, target) of every link in the Markdown `text`."""
    text = prose(text)
    out = [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INLINE_LINK.finditer(text)]
    for number, line in enumerate(text.splitlines(), 1):
        match = REFERENCE.match(line)
        if match:
            out.append((number, match.group(1)))
    return sorted(out)


def broken(repo, name):
    """What is wrong with each relative link of the document `name` (relative to `repo`)."""
    path = os.path.join(repo, name)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = []
    for number, target in links(text):
        if not target or SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        if os.path.relpath(where, repo).startswith(".."):
            problems.append(f"{name}:{number}: {target}: outside the repository")
            continue
        if not os.path.exists(where):
            problems.append(f"{name}:{number}: {target}: no such file")
            continue
        if not anchor:
            continue
        if os.path.isdir(where) or not where.endswith(".md"):
            problems.append(f"{name}:{number}: {target}: an anchor into a file that is not Markdown")
            continue
        with open(where, encoding="utf-8") as f:
            if anchor not in anchors(f.read()):
                problems.append(f"{name}:{number}: {target}: no heading there makes the anchor #{anchor}")
    return problems


def documents(repo):
    names = ["README.md"]
    folder = os.path.join(repo, "docs")
    if os.path.isdir(folder):
        names += sorted("docs/" + f for f in os.listdir(folder) if f.endswith(".md"))
    return names


class Anchors(unittest.TestCase):
    def test_headings_make_githubs_anchors(self):
        cases = [
            ("Set-up on a fresh Debian 12 machine", "set-up-on-a-fresh-debian-12-machine"),
            ("Linux (systemd), by hand", "linux-systemd-by-hand"),
            ("The service's events", "the-services-events"),
            ('From start to "running"', "from-start-to-running"),
            ("The control client: veskctl", "the-control-client-veskctl"),
            ("`build-config` beside jq", "build-config-beside-jq"),
            ("The **budget** and _the_ caps", "the-budget-and-the-caps"),
            ("A [link](x.md) in it", "a-link-in-it"),
            ("rules_sets and 1.14", "rules_sets-and-114"),
            ("Ünïcode stays", "ünïcode-stays"),
            ("two  spaces", "two--spaces"),
        ]
        for heading, expected in cases:
            with self.subTest(heading=heading):
                self.assertEqual(slug(heading), expected)

    def test_repeated_headings_are_numbered_and_code_is_not_a_heading(self):
        text = "# Top\n\n## Linux\n\n    # Linux in a block\n\n```\n## Fenced\n```\n\n## Linux\n\n### Linux\n"
        self.assertEqual(anchors(text), {"top", "linux", "linux-1", "linux-2"})


class Broken(unittest.TestCase):
    def check(self, files, name):
        with tempfile.TemporaryDirectory() as repo:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
                with open(os.path.join(repo, path), "w", encoding="utf-8") as f:
                    f.write(text)
            return broken(repo, name)

    def test_finds_each_kind_of_broken_link(self):
        target = "# Guide\n\n## Linux (systemd), by hand\n"
        cases = [
            ("[x](docs/missing.md)", "no such file"),
            ("[x](docs/guide.md#linux-systemd)", "no heading there"),
            ("[x](#nowhere)", "no heading there"),
            ("[x](docs/guide.md#Linux-systemd-by-hand)", "no heading there"),
            ("[x](../outside.md)", "outside the repository"),
            ("[x](docs#guide)", "not Markdown"),
            ("[x]: docs/gone.md", "no such file"),
            ("![picture](docs/missing.png)", "no such file"),
            ("text [x](docs/missing.md) more [y](docs/guide.md)", "no such file"),
            ("a link [over a\nline end](docs/guide.md#no-such)", "no heading there"),
            ("`a code span` [x](docs/missing.md) `over a\nline end`", "no such file"),
        ]
        for line, problem in cases:
            with self.subTest(line=line):
                problems = self.check({"README.md": f"# Top\n\n{line}\n", "docs/guide.md": target}, "README.md")
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(problem, problems[0])
                self.assertTrue(problems[0].startswith("README.md:3: "), problems[0])

    def test_passes_good_links_and_leaves_code_and_other_schemes_alone(self):
        readme = ("# Top\n\n## Two words\n\n[a](docs/guide.md) [b](docs/guide.md#linux-systemd-by-hand) [c](#two-words)\n"
                  "[d](docs/) [e](https://example.com/x.md#y) [f](mailto:a@example.com) `[g](nowhere.md)` ``a `[j](x.md)\n"
                  "over a line end`` `[k](no.md)`\n\n"
                  "    [h](nowhere.md)\n\n```\n[i](nowhere.md)\n```\n")
        guide = "# Guide\n\n## Linux (systemd), by hand\n\n[up](../README.md#top)\n"
        files = {"README.md": readme, "docs/guide.md": guide}
        self.assertEqual(self.check(files, "README.md"), [])
        self.assertEqual(self.check(files, "docs/guide.md"), [])


class Repository(unittest.TestCase):
    def test_every_relative_link_resolves(self):
        problems = [p for name in documents(REPO) for p in broken(REPO, name)]
        self.assertEqual(problems, [], "broken links:\n" + "\n".join(problems))

    def test_every_document_is_linked_from_the_readme(self):
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            linked = {os.path.normpath(t.partition("#")[0]) for _, t in links(f.read())}
        self.assertEqual([n for n in documents(REPO)[1:] if n not in linked], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
