"""What the veskctl test drivers share: the programs under test (from the command
line: [runner...] veskctl vesk-service standin-core example.json, the runner being
e.g. the Wine script), running them, and a service folder with the service running
in debug mode."""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

RUNNER = sys.argv[1:-4]
VESKCTL, SERVICE, STANDIN, EXAMPLE = sys.argv[-4:]
WINDOWS = VESKCTL.endswith(".exe")


def build_tree(path):
    """The build tree that holds `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(os.path.join(folder, "CMakeCache.txt")) and os.path.dirname(folder) != folder:
        folder = os.path.dirname(folder)
    return folder


if RUNNER and "VESK_WINEPREFIX" not in os.environ:
    # Every program runs in the build tree's one Wine prefix, also the copies made in
    # scratch folders: the Wine script would otherwise make a prefix (and leave its
    # Wine server running) beside each copy.
    os.environ["VESK_WINEPREFIX"] = os.path.join(build_tree(VESKCTL), "wineprefix")
EXE = ".exe" if WINDOWS else ""
PIPE = r"\\.\pipe\Vesk"
NOWHERE = r"\\.\pipe\VeskNobodyListens" if WINDOWS else os.path.join(tempfile.gettempdir(), "vesk-nobody.sock")
PROFILE = {"source": {"outbounds": [{"type": "vless", "tag": "Tokyo", "server": "t.example", "server_port": 443}]},
           "region": "global"}
SRS = b"SRS\x03" + b"rule-set body"
VERSION = b"1.0.71"
# The service's hello line with the stand-in core in its folder.
HELLO = b'{"core":"0.0.0-stand-in","ok":true,"protocol":["reason","plan","wait","core"],"version":"1.0.71"}\n'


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


def windows_path(path):
    """A path of this machine as Wine shows it to a Windows program."""
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def shown_path(path):
    """A path as the programs under test see it."""
    return windows_path(path) if WINDOWS else os.path.realpath(path)


def write_file(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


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
    its environment, which the core inherits. `core` is the program put in as the
    core (None: no core at all); `program` the name the service is copied under."""

    def __init__(self, core=STANDIN, program="vesk-service", **standin):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="veskctl-test-"))
        self.home = os.path.join(self.root, "service")
        os.makedirs(self.home)
        self.veskctl = os.path.join(self.home, "veskctl" + EXE)
        shutil.copy(VESKCTL, self.veskctl)
        self.program = os.path.join(self.home, program + EXE)
        shutil.copy(SERVICE, self.program)
        if core is not None:
            shutil.copy(core, os.path.join(self.home, "sing-box" + EXE))
        self.endpoint = PIPE if WINDOWS else os.path.join(self.home, "vesk.sock")
        env = dict(os.environ, **{k: str(v) for k, v in standin.items()})
        self.log = open(os.path.join(self.root, "service.log"), "wb")
        self.process = subprocess.Popen(RUNNER + [self.program, "debug"], stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)
        self.wait_until_up()

    def wait_until_up(self):
        """Waits until the service answers veskctl, or, for a service under another
        name, until veskctl finds it there and will not talk to it."""
        deadline = time.monotonic() + 60
        while True:
            code, out, err = self.ctl("--json", "status")
            if code == 0:
                self.fresh_status = out
                return
            if b"will not talk to the server" in err:
                return
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"the service did not come up: {err!r}")
            time.sleep(0.2)

    def ctl(self, *args, stdin=b""):
        """veskctl from the service folder, with its default endpoint."""
        return run(self.veskctl, *args, stdin=stdin)

    def kill(self):
        """Ends the service at once, as a crash would."""
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)
