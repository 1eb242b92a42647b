#!/usr/bin/env python3
"""veskctl on a terminal: the status line of `connect` and `status --follow` under a
pseudo-terminal 40 columns wide (fitted to the width, redrawn for a new width at a
resize, the time in the current state, gone at the end), and texts from elsewhere
shown with their control characters made visible. POSIX only: a Windows console is
no pseudo-terminal.

usage: terminal_test.py veskctl vesk-service standin-core example.json
"""
import fcntl
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import PROFILE, Lines, ServiceFolder, write_file  # noqa: E402

ESCAPE = re.compile(rb"\x1b\[K")


def set_columns(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


class Terminal:
    """A program on a pseudo-terminal of its own (its controlling terminal, so that it
    gets SIGWINCH), everything it writes kept with the widths the terminal had."""

    def __init__(self, program, *args, columns):
        self.master, slave = pty.openpty()
        set_columns(slave, columns)
        self.process = subprocess.Popen(
            [program, *args], stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0), env=dict(os.environ, TERM="xterm"))
        os.close(slave)
        self.output = bytearray()
        self.widths = [(0, columns)]  # (position in the output, columns from there on)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                got = os.read(self.master, 65536)
            except OSError:
                return
            if not got:
                return
            with self.lock:
                self.output += got

    def text(self):
        with self.lock:
            return bytes(self.output)

    def wait_until(self, found, limit=30):
        deadline = time.monotonic() + limit
        while not found(self.text()):
            if time.monotonic() > deadline:
                raise AssertionError(f"not seen in time: {self.text()!r}")
            time.sleep(0.05)

    def resize(self, columns):
        with self.lock:
            self.widths.append((len(self.output), columns))
        set_columns(self.master, columns)

    def finish(self, interrupt=True, limit=60):
        if interrupt:
            self.process.send_signal(signal.SIGINT)
        code = self.process.wait(timeout=limit)
        self.reader.join(timeout=limit)
        os.close(self.master)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def screen(self):
        """The rows a terminal that does not reflow shows after all the output: it wraps
        at the right edge, cuts rows when it narrows, and knows carriage return, line
        feed and "erase to the end of the line"."""
        data = self.text()
        rows = [""]
        row = col = 0
        widths = list(self.widths)
        width = widths.pop(0)[1]
        i = 0
        while i < len(data):
            while widths and widths[0][0] <= i:
                width = widths.pop(0)[1]
                rows = [r[:width] for r in rows]
                col = min(col, width)
            if data.startswith(b"\x1b[K", i):
                rows[row] = rows[row][:col]
                i += 3
                continue
            # One character: a control byte or a whole UTF-8 sequence.
            size = 1 if data[i] < 0x80 else (2 if data[i] < 0xe0 else 3 if data[i] < 0xf0 else 4)
            char = data[i:i + size].decode("utf-8", "replace")
            i += size
            if char == "\r":
                col = 0
            elif char == "\n":
                row += 1
                col = 0
                if row == len(rows):
                    rows.append("")
            elif ord(char) < 0x20 or char == "\x7f":
                raise AssertionError(f"a control character reached the terminal: {char!r} in {data!r}")
            else:
                if col >= width:
                    row += 1
                    col = 0
                    if row == len(rows):
                        rows.append("")
                line = rows[row].ljust(col)
                rows[row] = line[:col] + char + line[col + 1:]
                col += 1
        while rows and rows[-1] == "":
            rows.pop()
        return rows

    def bars(self):
        """Every status line drawn: (position in the output, its text)."""
        data = self.text()
        found = []
        for m in ESCAPE.finditer(data):
            start = m.end()
            end = start
            while end < len(data) and data[end] not in b"\r\n\x1b":
                end += 1
            if data.startswith(b"[", start) and (end == len(data) or data[end] != 0x0a and data[end] != 0x0d
                                                 or data.startswith(b"\r\x1b[K", end)):
                found.append((start, data[start:end].decode()))
        return found


class StatusLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = ServiceFolder(STANDIN_LINES=2)
        cls.folder = tempfile.mkdtemp(prefix="veskctl-terminal-")
        cls.profile = write_file(cls.folder, "profile.json", json.dumps(PROFILE).encode())

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def terminal(self, *args, columns=40):
        t = Terminal(self.service.veskctl, *args, columns=columns)
        self.addCleanup(t.close)
        return t

    def assertFits(self, t, columns, after=0, before=None):
        drawn = [(at, bar) for at, bar in t.bars() if at >= after and (before is None or at < before)]
        self.assertTrue(drawn, "no status line drawn")
        for at, bar in drawn:
            self.assertLessEqual(len(bar), columns - 1, bar)
        return [bar for _, bar in drawn]

    def test_connect_fits_follows_a_resize_and_leaves_no_trace(self):
        t = self.terminal("connect", self.profile)
        t.wait_until(lambda out: b"state: running\r\n" in out and b"line 2\r\n" in out)
        # Right after a draw: the next comes with the clock's next second, or at the resize.
        drawn = len(t.bars())
        t.wait_until(lambda out: len(t.bars()) > drawn)
        resized_at = len(t.text())
        t.resize(30)
        t.wait_until(lambda out: any(at >= resized_at for at, _ in t.bars()), limit=2)
        t.wait_until(lambda out: len(out) > resized_at and out.count(b"[running") >= 2)
        time.sleep(1.2)
        code = t.finish()
        self.assertEqual(code, 0, t.text())

        before = self.assertFits(t, 40, 0, resized_at)
        after = self.assertFits(t, 30, resized_at)
        self.assertTrue(any(len(bar) > 29 for bar in before if bar not in after), before)
        # The time is the current state's, counted from its start: a run this connection
        # started has no "+" (the time before the watch is known).
        running = [bar for bar in before + after if bar.startswith("[running ")]
        self.assertTrue(running)
        self.assertTrue(all(re.match(r"\[running 0:0[0-9]\]", bar) for bar in running), running)
        self.assertTrue(running[0].startswith("[running 0:00]"), running)
        # What fits at 40 columns: the port and the count of lines; the hint does not.
        self.assertTrue(all(re.fullmatch(r"\[running 0:0[0-9]\] port [0-9]+ - [0-9] lines", bar)
                            for bar in before if bar.startswith("[running")), before)

        # Only the printed lines stay, each once: no row of the status line, no fragment.
        rows = t.screen()
        self.assertFalse([row for row in rows if row.startswith("[")], rows)
        self.assertIn(rows[0], ("state: starting", "state: running"))
        for line in ("state: running", "stand-in: started", "line 1", "line 2", "stand-in: interrupted",
                     "state: stopped", "end: stopped"):
            self.assertEqual(rows.count(line), 1, (line, rows))
        self.assertEqual(rows[-2:], ["state: stopped", "end: stopped"])

    def test_follow_shows_a_state_older_than_the_watch_with_a_plus(self):
        owner = Lines(self.service.veskctl, "connect", self.profile)
        self.addCleanup(owner.close)
        owner.wait_for(b"state: running\n")
        time.sleep(2.2)
        t = self.terminal("status", "--follow")
        t.wait_until(lambda out: re.search(rb"\[busy 0:0[1-9]\+\]", out) is not None)
        self.assertEqual(owner.finish()[0], 0)
        t.wait_until(lambda out: b"end: stopped\r\n" in out)
        t.wait_until(lambda out: b"[stopped 0:01]" in out)
        self.assertEqual(t.finish(), 0)
        bars = self.assertFits(t, 40)
        busy = [bar for bar in bars if bar.startswith("[busy")]
        stopped = [bar for bar in bars if bar.startswith("[stopped")]
        # The busy state began before the watch: its time has a "+", and the first one
        # shows the time since the watch began, already past the two seconds slept.
        self.assertTrue(busy and all(re.match(r"\[busy [0-9]+:[0-9]{2}\+\]", bar) for bar in busy), busy)
        self.assertTrue(stopped and all(re.match(r"\[stopped 0:0[0-9]\]", bar) for bar in stopped), stopped)
        self.assertTrue(stopped[0].startswith("[stopped 0:00]"), stopped)
        self.assertTrue(all(bar.endswith("+] - Ctrl+C ends the watch") for bar in busy), busy)
        rows = t.screen()
        self.assertEqual(rows, ["state: busy", "state: stopped", "end: stopped"])


class ControlCharacters(unittest.TestCase):
    """A core whose lines, and a profile whose node names, hold control characters."""

    def test_are_shown_escaped_on_a_terminal(self):
        scratch = tempfile.mkdtemp(prefix="veskctl-terminal-")
        self.addCleanup(shutil.rmtree, scratch, True)
        core = write_file(scratch, "core", b"#!/bin/sh\n"
                                           b"printf 'title \\033]0;owned\\007 clear \\033[2J end\\n'\n"
                                           b"printf 'c1 \\302\\233 csi\\n'\n"
                                           b"exec sleep 60\n")
        os.chmod(core, 0o755)
        service = ServiceFolder(core=core)
        self.addCleanup(service.stop)
        outbounds = [PROFILE["source"]["outbounds"][0], {"type": "wireguard", "tag": "Oslo\x1b[31m"}]
        profile = write_file(scratch, "profile.json", json.dumps({"source": {"outbounds": outbounds}}).encode())

        t = Terminal(service.veskctl, "connect", profile, columns=80)
        self.addCleanup(t.close)
        t.wait_until(lambda out: b"csi" in out)
        self.assertEqual(t.finish(), 0)
        out = t.text()
        self.assertEqual(set(re.findall(rb"\x1b.", out)), {b"\x1b["})
        self.assertEqual(re.findall(rb"\x1b\[.", out), [b"\x1b[K"] * len(re.findall(rb"\x1b\[.", out)))
        self.assertNotIn(b"\x07", out)
        self.assertNotIn(b"\xc2\x9b", out)
        rows = t.screen()
        self.assertIn(r"title \x1b]0;owned\x07 clear \x1b[2J end", rows)
        self.assertIn(r"c1 \u009b csi", rows)
        self.assertIn(r'veskctl:   "Oslo\x1b[31m": its type "wireguard" is not one the service runs', rows)

        # A reply line keeps its meaning: the same text, escaped the JSON way.
        t = Terminal(service.veskctl, "--json", "connect", profile, columns=80)
        self.addCleanup(t.close)
        t.wait_until(lambda out: b"csi" in out)
        self.assertEqual(t.finish(), 0)
        out = t.text()
        self.assertNotIn(b"\xc2\x9b", out)
        logs = [line for row in out.split(b"\r\n") if row.startswith(b"{")
                for line in (json.loads(row).get("logs") or [])]
        self.assertIn("c1 \u009b csi", logs)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
