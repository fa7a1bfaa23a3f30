"""e2elib -- runs the built program headless in a throw-away folder for end-to-end tests.

Every wait here is bounded; every server listens on 127.0.0.1 only as far as
the tests are concerned (they connect to loopback and nowhere else).
"""

import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PROGRAM_NAME = "orvanti-ftp"
SETTINGS_NAME = PROGRAM_NAME + ".ini"
TITLE = "Orvanti FTP Server"


def program_path():
    """The built program, from the command line (argv[1]) or ORVANTI_FTP_PROGRAM."""
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        return os.path.abspath(sys.argv.pop(1))
    path = os.environ.get("ORVANTI_FTP_PROGRAM")
    if path:
        return os.path.abspath(path)
    sys.exit("usage: %s PATH-TO-orvanti-ftp [unittest options]" % sys.argv[0])


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings_text(system=None, users=None, newline="\r\n"):
    """An INI text: section system from a dict, then one section per user (dict of dicts)."""
    lines = []
    if system is not None:
        lines.append("[system]")
        lines.extend("%s=%s" % (k, v) for k, v in system.items())
        lines.append("")
    for name, keys in (users or {}).items():
        lines.append("[%s]" % name)
        lines.extend("%s=%s" % (k, v) for k, v in keys.items())
        lines.append("")
    return newline.join(lines) + newline


def parse_ini(text):
    """Sections as {name: {key: value}} with names as written (no case folding)."""
    sections, current = {}, None
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
        elif current is not None and "=" in line and not line.startswith(";"):
            key, value = line.split("=", 1)
            current[key.strip()] = value.strip()
    return sections


def wait_for_port(port, timeout=10.0, proc=None):
    """True once 127.0.0.1:port accepts a connection; False when time runs out or proc exits."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Program:
    """The program copied into a temp folder with its settings file, run headless.

    Use as a context manager; the folder and any process still running are
    cleaned up on exit.
    """

    def __init__(self, program, settings=None, terminal=False):
        self.folder = tempfile.mkdtemp(prefix="orvanti-e2e-")
        self.exe = os.path.join(self.folder, PROGRAM_NAME)
        self.ini = os.path.join(self.folder, SETTINGS_NAME)
        self.config_home = os.path.join(self.folder, "config")
        self.output_path = os.path.join(self.folder, "output.txt")
        shutil.copy2(program, self.exe)
        if settings is not None:
            self.write_settings(settings)
        # With terminal, standard input is a pseudo-terminal that type() writes to.
        self.terminal = terminal
        self._tty_master = None
        self.proc = None
        self._output = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def write_settings(self, text):
        with open(self.ini, "w", newline="") as f:
            f.write(text)

    def read_settings(self):
        with open(self.ini, newline="") as f:
            return f.read()

    def autostart_entry(self):
        return os.path.join(self.config_home, "autostart", PROGRAM_NAME + ".desktop")

    def start(self):
        env = dict(os.environ)
        # Headless: no display of any kind.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # The launch-at-log-on entry goes into the test's folder, never the user's.
        env["XDG_CONFIG_HOME"] = self.config_home
        self._output = open(self.output_path, "wb")
        stdin = subprocess.DEVNULL
        slave = None
        if self.terminal:
            self._tty_master, slave = pty.openpty()
            stdin = slave
        try:
            self.proc = subprocess.Popen([self.exe], cwd=self.folder, env=env, stdin=stdin,
                                         stdout=self._output, stderr=subprocess.STDOUT)
        finally:
            if slave is not None:
                os.close(slave)
        return self

    def type(self, line):
        """Types one line at the program's terminal."""
        os.write(self._tty_master, line.encode() + b"\n")

    def close_terminal(self):
        """Hangs up the program's terminal (its input ends)."""
        if self._tty_master is not None:
            os.close(self._tty_master)
            self._tty_master = None

    def wait_for_port(self, port, timeout=10.0):
        return wait_for_port(port, timeout, self.proc)

    def wait_for_output(self, text, timeout=10.0):
        """True once the program has printed text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Sends sig and waits; returns (exit status, seconds taken). Kills and fails on time-out."""
        began = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the program did not end within %.1f s of %s" % (timeout, sig.name))
        finally:
            self._close_output()
        return status, time.monotonic() - began

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.close_terminal()
        self._close_output()

    def _close_output(self):
        if self._output is not None:
            self._output.close()
            self._output = None

    def output(self):
        try:
            with open(self.output_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


# --- Helpers of the client and robustness tests -------------------------------

import hashlib  # noqa: E402
import random  # noqa: E402


def require_tool(testcase, name):
    """The path of an installed client program. A missing one fails the test,
    or skips it when ORVANTI_E2E_ALLOW_SKIP=1."""
    path = shutil.which(name)
    if path is None:
        if os.environ.get("ORVANTI_E2E_ALLOW_SKIP") == "1":
            testcase.skipTest("%s is not installed" % name)
        testcase.fail("%s is not installed (ORVANTI_E2E_ALLOW_SKIP=1 skips instead)" % name)
    return path


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_tree(root, count=50, seed=None, names=None):
    """count files of random bytes in nested folders below root, one empty folder
    too; returns {relative path: SHA-256}. Sizes cover 0 bytes, the 32 KiB
    transfer chunk and its neighbours, and one file of about 1 MiB."""
    rng = random.Random(seed)
    folders = ["", "a", "a/b", "a/b/c", "a/b/c/d", "sp ace", "sp ace/x", "caf\u00e9", "e"]
    names = names or ["f", "data", "n\u00e4me", "with blank", "x.y.z"]
    sizes = [0, 1, 32767, 32768, 32769, 1 << 20]
    digests = {}
    os.makedirs(os.path.join(root, "empty folder"), exist_ok=True)
    for i in range(count):
        folder = folders[i % len(folders)]
        rel = "%s%s%d.bin" % (folder + "/" if folder else "", names[i % len(names)], i)
        size = sizes[i] if i < len(sizes) else rng.randrange(0, 200_000)
        data = rng.randbytes(size)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        digests[rel] = sha256(data)
    return digests


def tree_digests(root):
    """{relative path: SHA-256} of every regular file below root."""
    digests = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                digests[os.path.relpath(path, root).replace(os.sep, "/")] = sha256(f.read())
    return digests


def tree_folders(root):
    """The relative paths of every folder below root."""
    return {os.path.relpath(os.path.join(folder, d), root).replace(os.sep, "/")
            for folder, dirs, _ in os.walk(root) for d in dirs}


def thread_count(pid):
    """Threads of a running process (Linux)."""
    return len(os.listdir("/proc/%d/task" % pid))


def fd_count(pid):
    """Open file descriptors of a running process (Linux)."""
    return len(os.listdir("/proc/%d/fd" % pid))


def wait_until(predicate, timeout, step=0.05):
    """True once predicate() is true; False when timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
