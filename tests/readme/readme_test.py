#!/usr/bin/env python3
"""Runs every command line of the Linux sections of the README and of the manual in
docs/, document after document in the order listed below and in the order shown in
each, in a scratch folder after the main job (scripts/demo.sh), and fails when one
fails, so that the documents cannot drift from what works.

The command lines are read from the documents themselves: the lines of their indented
code blocks. In a block of "$ " lines, a command is a "$ " line with the lines that
complete it, and the other lines are its output; in any other block, each line is a
command, and what follows two spaces and "#" is a comment. Which sections ("## "
headings, or the "# " title before the first of them) are Linux is said below; a
block in a section this test does not know, or a file in docs/ that it does not list,
fails it, so that a new section or document is decided on, not passed over.

What the test changes, each with its reason, is listed below: the install root
/opt/vesk and the other system folders become folders of the scratch root (no root
rights, nothing written outside it), the placeholders for the core and the desktop
client (which the user brings) become the stand-in core and a stand-in file, and a few
commands are skipped: those that need a running systemd, and those that scripts/test.sh
runs itself. The scratch folder holds the repository's files and the programs the main
job built, where it left them (build/demo). A command whose comment or output says it
runs until Ctrl+C is given a few seconds and then interrupted, and must then end with 0.

usage: readme_test.py [repository]
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
MAIN_JOB = "build/demo"
PROGRAMS = ["src/vesk-service", "src/veskctl/veskctl", "tools/standin-core/standin-core"]

# The documents, in the order their commands run (the service that the install lines start serves the veskctl lines
# after them), each with its sections whose code blocks are Linux command lines and its sections that are not Linux.
DOCUMENTS = [
    ("README.md", ["Set-up on a fresh Debian machine (12 or 13)", "Commands"], []),
    ("docs/install.md", ["Linux", "Unsigned packages", "Linux (systemd), by hand"], ["Windows", "Windows, by hand"]),
    ("docs/administering.md", [], ["Windows, silent install"]),
    ("docs/events.md", ["Linux"], []),
    ("docs/veskctl.md", ["The control client: veskctl", "A connect, as it looks"], []),
    ("docs/protocol.md", [], []),
    ("docs/build-config.md", ["Example"], []),
    ("docs/commands.md", [], []),
    ("docs/core.md", [], []),
    ("docs/packaging.md", [], []),
    ("docs/building.md", ["Debian 13", "Building by hand"], []),
    ("docs/posix.md", [], []),
    ("docs/performance.md", [], []),
    ("docs/attack-surface.md", [], []),
]

# Command text as the documents have it -> (reason, what the test does in its place or None).
SKIPPED = {
    "bash scripts/demo.sh": ("the main job: scripts/test.sh ran it just before this test, and it made " + MAIN_JOB,
                             "main job"),
    "bash scripts/test.sh": ("the test command itself, which runs this test", None),
    "sudo bash scripts/debian13.sh": (
        "runs the whole test command again in a Debian 13 tree that it lays out first; it takes as long as the test "
        "command itself", None),
    "sudo apt install ./vesk-service_1.0.71-1_amd64.deb": (
        "installs the package into this machine; the test command's package step installs, removes and purges the "
        "same package in a scratch root (tests/package/package_test.py)", None),
    "sudo cp /path/to/sing-box /opt/vesk/service/sing-box": (
        "puts the core into the folder that the package install above makes, which this test skips; the by-hand "
        "install lines below put the core in place as well, and are run", None),
    "sha256sum -c SHA256SUMS": (
        "checks downloaded packages, which the scratch folder does not have; the package step checks dist/SHA256SUMS "
        "against the packages (tests/package/package_test.py)", None),
    "sudo useradd --system --no-create-home --shell /usr/sbin/nologin --user-group vesk-core": (
        "adds a system account to this machine; the privilege test runs the service with that account in a mount "
        "namespace of its own (tests/service/privilege_posix_test.cpp)", None),
    "sudo useradd --system --no-create-home --shell /usr/sbin/nologin --user-group vesk-check": (
        "adds the check's system account to this machine; the privilege test runs the service with it in a mount "
        "namespace of its own (tests/service/privilege_posix_test.cpp)", None),
    "journalctl -u vesk-service": ("reads the journal of the installed unit, which needs a running systemd", None),
    "journalctl -u vesk-service -p warning": ("the same, warnings and errors only", None),
    "systemctl status vesk-service": ("asks a running systemd about the installed unit", None),
    "sudo apt remove vesk-service": (
        "removes the installed package; the package step tests removal in a scratch root", None),
    "sudo apt purge vesk-service": (
        "purges the installed package; the package step tests purging in a scratch root", None),
    "vesk-service run": ("the service in the foreground for systemd, which the unit's lines below start", None),
    "vesk-service build-config": ("reads its input on standard input; the build-config section runs it on its example",
                                  None),
    "sudo systemctl daemon-reload && sudo systemctl enable --now vesk-service": (
        "needs a running systemd; in its place the test starts the installed service the way the Commands section "
        "shows it for a console (vesk-service debug, which serves every client), so that the veskctl lines have a "
        "service to talk to", "start service"),
    "cmake --preset native  && cmake --build --preset native  && ctest --preset native": (
        "scripts/test.sh builds and tests this preset itself (run_preset native)", None),
    "cmake --preset asan    && cmake --build --preset asan    && ctest --preset asan": (
        "scripts/test.sh builds and tests this preset itself (run_preset asan)", None),
    "cmake --preset windows && cmake --build --preset windows && ctest --preset windows": (
        "the Windows build; scripts/test.sh builds and tests it itself (run_preset windows)", None),
}

# Files the documents' commands take as the user's own, made in the working folder.
FIXTURES = {
    "demo.srs": (b"SRS\x03demo rule set", "the rule-set file that `veskctl put-rule-set` uploads"),
    "requests.txt": (b'{"op":"hello"}\n{"op":"status"}\n', "the request lines that `veskctl send` reads"),
}

UNTIL_CTRL_C = 3.0  # seconds a command that runs until Ctrl+C is given before it is interrupted


def substitutions(root, standin, client):
    """Text in a command -> (its replacement, why)."""
    return [
        (re.compile(r"^sudo "), "", "the scratch root needs no root rights (and sudo may not be installed)"),
        (re.compile(r"&& sudo "), "&& ", "the same, within a line"),
        (re.compile(r"/path/to/sing-box"), standin, "the core the user brings: the stand-in core of the main job"),
        (re.compile(r"/path/to/Vesk"), client, "the desktop client the user brings: a stand-in file"),
        (re.compile(r"(?<![\w.])/opt/vesk"), root + "/opt/vesk", "the install root, in the scratch root"),
        (re.compile(r"(?<![\w.])/etc/systemd/system"), root + "/etc/systemd/system", "a system folder, in the scratch root"),
        (re.compile(r"(?<![\w.])/usr/local/bin"), root + "/usr/local/bin", "a system folder, in the scratch root"),
    ]


class Command:
    def __init__(self, section, text, comment="", output=""):
        self.section = section
        self.text = text
        self.comment = comment
        self.output = output

    @property
    def until_ctrl_c(self):
        return "Ctrl+C" in self.comment or "^C" in self.output


def complete(text):
    try:
        shlex.split(text, comments=True)
        return True
    except ValueError:
        return False


def blocks(text):
    """(section, lines) for each indented code block, in order."""
    section = ""
    block = []
    found = []
    previous_blank = True
    for line in text.splitlines():
        indented = line.startswith("    ")
        if block and not indented and line.strip():
            found.append((section, block))
            block = []
        if indented and (block or previous_blank):
            block.append(line[4:])
        elif line.startswith("## ") or (line.startswith("# ") and not section):
            section = line[line.index(" "):].strip()
        previous_blank = not line.strip() or (block and indented)
    if block:
        found.append((section, block))
    return found


def commands(name, text, linux, not_linux):
    out = []
    for section, lines in blocks(text):
        if section in not_linux:
            continue
        if section not in linux:
            raise SystemExit(f"readme test: a code block in {name}, section {section!r}, which this test does not "
                             "know as Linux or not: add the section to that document's lists in DOCUMENTS")
        lines = [l.rstrip() for l in lines]
        while lines and not lines[-1]:
            lines.pop()
        if lines and lines[0].startswith("$ "):
            i = 0
            while i < len(lines):
                if not lines[i].startswith("$ "):
                    raise SystemExit(f"readme test: output before any command in {section!r}: {lines[i]!r}")
                text = lines[i][2:]
                i += 1
                while not complete(text) and i < len(lines):
                    text += "\n" + lines[i]
                    i += 1
                output = []
                while i < len(lines) and not lines[i].startswith("$ "):
                    output.append(lines[i])
                    i += 1
                out.append(Command(f"{name}: {section}", text, output="\n".join(output)))
        else:
            for line in lines:
                text, _, comment = line.partition("  #")
                if not text.strip() or text.strip().startswith("#"):
                    continue  # a blank line, or a comment going on from the line above
                out.append(Command(f"{name}: {section}", text.strip(), comment=comment.strip()))
    return out


def scratch_copy(scratch):
    """The repository's files and the main job's programs, in `scratch`."""
    files = subprocess.run(["git", "-C", REPO, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           check=True, capture_output=True).stdout.split(b"\0")
    work = os.path.join(scratch, "repository")
    for name in filter(None, (f.decode() for f in files)):
        source = os.path.join(REPO, name)
        if not os.path.isfile(source) or name.startswith("build/"):
            continue
        target = os.path.join(work, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    for program in PROGRAMS:
        source = os.path.join(REPO, MAIN_JOB, program)
        if not os.access(source, os.X_OK):
            raise SystemExit(f"readme test: {os.path.join(MAIN_JOB, program)} is missing: run the main job first "
                             "(bash scripts/demo.sh)")
        target = os.path.join(work, MAIN_JOB, program)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    return work


def documented_commands():
    listed = [name for name, _, _ in DOCUMENTS]
    unlisted = sorted(set("docs/" + f for f in os.listdir(os.path.join(REPO, "docs")) if f.endswith(".md")) -
                      set(listed))
    if unlisted:
        raise SystemExit(f"readme test: documents that this test does not list: {unlisted}: add each to DOCUMENTS, "
                         "where its commands are to run")
    found = []
    for name, linux, not_linux in DOCUMENTS:
        with open(os.path.join(REPO, name), encoding="utf-8") as f:
            found += commands(name, f.read(), linux, not_linux)
    return found


def main():
    found = documented_commands()
    texts = [c.text for c in found]
    stale = [text for text in SKIPPED if text not in texts]
    if stale:
        raise SystemExit(f"readme test: skipped commands that the documents no longer have: {stale}")

    scratch = os.path.realpath(tempfile.mkdtemp(prefix="vesk-readme-"))
    service = None
    failures = []
    try:
        work = scratch_copy(scratch)
        root = os.path.join(scratch, "root")
        for folder in ("etc/systemd/system", "usr/local/bin", "opt"):
            os.makedirs(os.path.join(root, folder))
        client = os.path.join(scratch, "Vesk")
        with open(client, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(client, 0o755)
        replace = substitutions(root, os.path.join(work, MAIN_JOB, PROGRAMS[2]), client)
        for name, (data, _) in FIXTURES.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        # The synopses name the programs by name: the installed ones once installed, else the main job's.
        env = dict(os.environ, PATH=os.pathsep.join([os.path.join(root, "usr/local/bin"),
                                                      os.path.join(work, MAIN_JOB, "src"),
                                                      os.path.join(work, MAIN_JOB, "src/veskctl"),
                                                      os.environ.get("PATH", "")]))
        env.pop("VESK_WINEPREFIX", None)

        for c in found:
            print(f"\n[{c.section}] $ {c.text}", flush=True)
            if c.text in SKIPPED:
                reason, instead = SKIPPED[c.text]
                print(f"    skipped: {reason}")
                if instead == "main job":
                    if not all(os.access(os.path.join(work, MAIN_JOB, p), os.X_OK) for p in PROGRAMS):
                        failures.append(f"{c.text}: the main job's programs are not there")
                elif instead == "start service":
                    program = os.path.join(root, "opt/vesk/service/vesk-service")
                    if not os.access(program, os.X_OK):
                        failures.append(f"{c.text}: the installed service {program} is not there to start")
                        continue
                    service = subprocess.Popen([program, "debug"], cwd=work, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
                    socket_path = os.path.join(root, "opt/vesk/service/vesk.sock")
                    deadline = time.monotonic() + 30
                    while not os.path.exists(socket_path) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    print(f"    instead: {program} debug (process {service.pid})")
                continue
            text = c.text
            for pattern, replacement, _ in replace:
                text = pattern.sub(lambda _: replacement, text)
            if text != c.text:
                print(f"    as: {text}")
            process = subprocess.Popen(["bash", "-o", "pipefail", "-c", text], cwd=work, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       start_new_session=c.until_ctrl_c)
            try:
                if c.until_ctrl_c:
                    try:
                        process.wait(timeout=UNTIL_CTRL_C)
                        failures.append(f"{c.text}: ended by itself with {process.returncode}, before Ctrl+C")
                    except subprocess.TimeoutExpired:
                        # Ctrl+C goes to the terminal's foreground process group: the command's.
                        os.killpg(process.pid, signal.SIGINT)
                        print("    ^C")
                out, _ = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                process.kill()
                out, _ = process.communicate()
                failures.append(f"{c.text}: did not end within 120 s")
            for line in out.decode(errors="replace").splitlines()[:12]:
                print("    | " + line[:150])
            print(f"    exit code {process.returncode}")
            if process.returncode != 0 and not any(f.startswith(c.text + ":") for f in failures):
                failures.append(f"{c.text}: exit code {process.returncode}")
    finally:
        if service is not None:
            service.send_signal(signal.SIGINT)
            try:
                service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("substitutions:", *(f"  {p.pattern} -> {why}" for p, _, why in replace), sep="\n")
    print("files made for the commands:", *(f"  {name}: {why}" for name, (_, why) in FIXTURES.items()), sep="\n")
    if failures:
        print("documented commands that failed:", *("  " + f for f in failures), sep="\n")
        return 1
    skipped = sum(c.text in SKIPPED for c in found)
    print(f"all {len(found) - skipped} documented command lines that were run passed ({skipped} skipped)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
