"""test_robustness -- the built program under load, bad input, vanishing clients and a flood of connections: it keeps serving, frees what each session held, and still stops at once."""

import collections
import ftplib
import io
import os
import random
import re
import signal
import socket
import struct
import sys
import threading
import time
import traceback
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402

PROGRAM = None  # set in main
USER, PASSWORD = "dave", "L0ad-pw"
TIMEOUT = 15          # seconds for any single client wait; generous for sanitizer builds
LOAD_SECONDS = 20     # how long the hundred clients keep working
ABUSE_SECONDS = 8     # how long the bad-input connections keep going
SETTLE_SECONDS = 15   # how long sessions may take to be cleaned up after their clients left
STOP_LIMIT = 2.0      # seconds SIGTERM may take with clients connected
BIG = 16 << 20        # larger than every socket buffer on the way, so a download is mid-way for long
LIMIT_REPLY = b"Maximum connection limit reached for.\r\n"
NOOP_REPLY = b"200 NOOP Command successful."
REPLY_LINE = re.compile(rb"^[1-5]\d\d[ -]")
# At most this many clients between connect() and the greeting at one time. The
# server speaks first, and a burst beyond its listen backlog of 15 makes the kernel
# answer with SYN cookies and drop the handshake's last ACK: such a client believes
# it is connected and waits for a greeting that never comes. Sessions still run
# all at once; only their arrival is paced.
ARRIVALS = threading.BoundedSemaphore(10)


class Server:
    """The program with one account, started from a fresh settings file."""

    def __init__(self, maxconnections=0, greeting=""):
        self.port = e2elib.free_port()
        self.prog = e2elib.Program(PROGRAM)
        self.home = self.prog.path("home")
        os.makedirs(self.home)
        self.prog.write_settings(e2elib.settings_text(
            {"ftpport": self.port, "maxconnections": maxconnections, "greetmsg": greeting, "AutoActive": 1,
             "codepage": "win32"},
            {USER: {"userpassw": PASSWORD, "HomeDir": self.home}}))
        self.prog.start()
        if not self.prog.wait_for_port(self.port):
            output = self.prog.output()
            self.close()
            raise RuntimeError("the program did not listen on %d:\n%s" % (self.port, output))
        # What the idle program holds after one whole session has come and gone (a
        # sanitizer's helper thread starts only with the first threads of a session).
        # Finished threads wait up to 2 s for the next session before they end, so the
        # samples run past that.
        with self.ftp() as ftp:
            ftp.storbinary("STOR warm-up.bin", io.BytesIO(b"warm-up"))
            ftp.retrbinary("RETR warm-up.bin", lambda _: None)
        samples = []
        for _ in range(30):
            time.sleep(0.1)
            samples.append((e2elib.thread_count(self.pid), e2elib.fd_count(self.pid)))
        self.threads = min(t for t, _ in samples)
        self.fds = min(f for _, f in samples)

    @property
    def pid(self):
        return self.prog.proc.pid

    def close(self):
        self.prog.__exit__(None, None, None)

    def disk(self, *parts):
        return os.path.join(self.home, *parts)

    def write(self, rel, data):
        path = self.disk(*rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(self.disk(*rel.split("/")), "rb") as f:
            return f.read()

    def ftp(self):
        client = connect_ftp(self.port)
        client.login(USER, PASSWORD)
        return client

    def assert_serving(self, testcase):
        """A fresh client logs in, stores and reads back a file."""
        data = os.urandom(50_000)
        with self.ftp() as ftp:
            ftp.storbinary("STOR check.bin", io.BytesIO(data))
            got = io.BytesIO()
            ftp.retrbinary("RETR check.bin", got.write)
            testcase.assertEqual(got.getvalue(), data)
            testcase.assertEqual(ftp.voidcmd("NOOP"), NOOP_REPLY.decode())

    def assert_settled(self, testcase):
        """Every session of a client that left is gone: threads and descriptors are back to idle."""
        settled = e2elib.wait_until(
            lambda: not self.prog.running() or (e2elib.thread_count(self.pid) <= self.threads
                                                 and e2elib.fd_count(self.pid) <= self.fds), SETTLE_SECONDS)
        testcase.assertTrue(self.prog.running(), "the program ended:\n" + self.prog.output())
        testcase.assertTrue(settled, "still %d threads (idle: %d) and %d descriptors (idle: %d) after %d s" % (
            e2elib.thread_count(self.pid), self.threads, e2elib.fd_count(self.pid), self.fds, SETTLE_SECONDS))

    def assert_stops_at_once(self, testcase):
        status, took = self.prog.stop(signal.SIGTERM, timeout=10)
        testcase.assertEqual(status, 0, self.prog.output())
        testcase.assertLess(took, STOP_LIMIT, "SIGTERM took %.2f s" % took)
        return took


class Raw:
    """A control connection on a plain socket: bytes exactly as sent and received."""

    opened = []  # every socket made here, closed by close_all() whatever path a client took
    lock = threading.Lock()

    def __init__(self, port, greeted=True):
        self.port = port
        self.buffer = b""
        with ARRIVALS:
            self.sock = Raw.track(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
            self.first = self.line()  # the greeting, or the refusal of a full server
        if greeted and not self.first.startswith(b"220"):
            raise AssertionError("greeting %r" % self.first)

    @classmethod
    def track(cls, sock):
        with cls.lock:
            cls.opened.append(sock)
        return sock

    @classmethod
    def close_all(cls):
        with cls.lock:
            for sock in cls.opened:
                sock.close()
            cls.opened.clear()

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; unread %r" % self.buffer[:200])
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def send(self, data):
        self.sock.sendall(data)

    def cmd(self, text):
        self.send(text if isinstance(text, bytes) else text.encode() + b"\r\n")
        return self.line()

    def expect(self, text, reply):
        got = self.cmd(text)
        if not got.startswith(reply):
            raise AssertionError("%r answered %r, expected %r" % (text[:60], got, reply))
        return got

    def login(self):
        self.expect("USER " + USER, b"331 ")
        self.expect("PASS " + PASSWORD, b"230 ")

    def pasv(self):
        reply = self.expect("PASV", b"227 ")
        f = [int(x) for x in re.search(rb"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", reply).group(1).split(b",")]
        return Raw.track(socket.create_connection((".".join(map(str, f[:4])), f[4] * 256 + f[5]), timeout=TIMEOUT))

    def until_closed(self, timeout=TIMEOUT):
        """All bytes the server still sends before it closes the connection."""
        self.sock.settimeout(timeout)
        data = self.buffer
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return data
                data += chunk
        except ConnectionResetError:
            return data

    def reset(self):
        reset(self.sock)

    def close(self):
        self.sock.close()


def connect_ftp(port):
    client = ftplib.FTP()
    with ARRIVALS:
        client.connect("127.0.0.1", port, timeout=TIMEOUT)
    return client


def reset(sock):
    """Closes with SO_LINGER 0: the peer sees a reset, not an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def read_some(sock, count):
    got = b""
    while len(got) < count:
        chunk = sock.recv(count - len(got))
        if not chunk:
            break
        got += chunk
    return got


def run_threads(targets, join_timeout):
    """Runs each callable on its own thread; returns the failures as texts."""
    failures = []
    lock = threading.Lock()

    def guarded(name, target):
        try:
            target()
        except Exception:  # every failure of a client thread is reported, not raised on the thread
            with lock:
                failures.append("%s: %s" % (name, traceback.format_exc(limit=3)))

    threads = [threading.Thread(target=guarded, args=(name, target), daemon=True) for name, target in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + join_timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    hung = sum(t.is_alive() for t in threads)
    if hung:
        failures.append("%d client threads still running after %d s" % (hung, join_timeout))
    return failures


def normal_client(server, seconds, rounds_done, tag):
    """A well-behaved client that uploads, lists and downloads until time runs out, checking every byte."""
    rng = random.Random(tag)
    deadline = time.monotonic() + seconds
    folder = "normal-%s" % tag
    with server.ftp() as ftp:
        ftp.mkd(folder)
        ftp.cwd(folder)
        while time.monotonic() < deadline:
            n = rounds_done[tag]
            data = rng.randbytes(rng.choice([0, 1, 4096, 32768, 100_000]))
            ftp.storbinary("STOR r%d.bin" % n, io.BytesIO(data))
            got = io.BytesIO()
            ftp.retrbinary("RETR r%d.bin" % n, got.write)
            if got.getvalue() != data:
                raise AssertionError("round %d: %d bytes back for %d sent" % (n, len(got.getvalue()), len(data)))
            if "r%d.bin" % n not in ftp.nlst():
                raise AssertionError("round %d: the file is not listed" % n)
            rounds_done[tag] += 1


class TestServingUnderAbuse(unittest.TestCase):
    """Load, bad input and vanishing clients against one program, in the order of the
    test names; the last test stops it with clients still connected."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.shared = random.Random(1).randbytes(300_000)
        cls.big = random.Random(2).randbytes(BIG)
        cls.server.write("shared/common.bin", cls.shared)
        cls.server.write("shared/big.bin", cls.big)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        if not self.server.prog.running():
            self.skipTest("the program is no longer running")
        self.addCleanup(Raw.close_all)

    def test_1_hundred_concurrent_clients(self):
        server = self.server
        deadline = time.monotonic() + LOAD_SECONDS
        stored = {}  # worker -> {name: data}
        rounds = collections.Counter()
        peak = []
        # All hundred are logged in at one moment: the program then runs a thread per session.
        everyone_in = threading.Barrier(100, action=lambda: peak.append(e2elib.thread_count(server.pid)))

        def log_in(i):
            ftp = connect_ftp(server.port)
            if i % 4 == 0:
                try:
                    ftp.login(USER, PASSWORD + "x")
                    raise AssertionError("a wrong password was taken")
                except ftplib.error_perm as e:
                    if str(e) != "530 Not logged in.":
                        raise
            ftp.login(USER, PASSWORD)
            ftp.set_pasv(i % 3 != 1)  # every third client in active mode
            return ftp

        def one_round(i, ftp, rng, mine):
            folder = "/load/w%d" % i
            if not mine:
                ftp.mkd(folder)
            ftp.cwd(folder)
            name = "f%d.bin" % rounds[i]
            data = rng.randbytes(rng.choice([0, 1, 1500, 32768, 65_537]))
            ftp.storbinary("STOR " + name, io.BytesIO(data))
            mine[name] = data
            got = io.BytesIO()
            ftp.retrbinary("RETR " + name, got.write)
            if got.getvalue() != data:
                raise AssertionError("%s: %d bytes back for %d" % (name, len(got.getvalue()), len(data)))
            if ftp.size(name) != len(data):
                raise AssertionError("%s: wrong SIZE" % name)
            if sorted(set(ftp.nlst()) - {".", ".."}) != sorted(mine):
                raise AssertionError("listing of %s differs" % folder)
            common = io.BytesIO()
            ftp.retrbinary("RETR /shared/common.bin", common.write)
            if common.getvalue() != self.shared:
                raise AssertionError("common.bin came back different")
            rounds[i] += 1

        def worker(i):
            rng = random.Random(1000 + i)
            mine = stored.setdefault(i, {})
            try:
                first = log_in(i)
            except BaseException:
                everyone_in.abort()
                raise
            with first:
                everyone_in.wait(timeout=LOAD_SECONDS + 2 * TIMEOUT)
                one_round(i, first, rng, mine)
            while time.monotonic() < deadline:
                with log_in(i) as ftp:
                    one_round(i, ftp, rng, mine)

        failures = run_threads([("client %d" % i, lambda i=i: worker(i)) for i in range(100)],
                               LOAD_SECONDS + 4 * TIMEOUT)
        self.assertEqual(failures, [], "\n".join(failures[:5]))
        sys.stderr.write("\n  %d rounds of 100 clients; %d threads with all of them logged in\n" % (
            sum(rounds.values()), peak[0] if peak else 0))
        self.assertGreaterEqual(peak[0], server.threads + 100, "threads with all hundred logged in")
        self.assertEqual(len(rounds), 100, "clients that never finished a round: %s" %
                         sorted(set(range(100)) - set(rounds)))
        # What the clients stored is on the disk, byte for byte.
        for i, files in stored.items():
            for name, data in files.items():
                self.assertEqual(server.read("load/w%d/%s" % (i, name)), data, (i, name))
        server.assert_settled(self)
        server.assert_serving(self)

    def test_2_bad_input_on_twenty_connections_while_a_client_works(self):
        server = self.server
        port = server.port

        def overlong_line():
            raw = Raw(port)
            try:
                raw.send(b"NOOP " + b"A" * 16384 + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                return
            left = raw.until_closed()
            if left:
                raise AssertionError("a reply to an over-long line: %r" % left[:80])

        def overlong_without_line_end():
            raw = Raw(port)
            try:
                for _ in range(20):
                    raw.send(b"X" * 1000)
            except (BrokenPipeError, ConnectionResetError):
                return
            if raw.until_closed():
                raise AssertionError("a reply to 20000 bytes without a line end")

        def cr_flood():
            raw = Raw(port)
            try:
                raw.send(b"\r" * 17000)
            except (BrokenPipeError, ConnectionResetError):
                return
            if raw.until_closed():
                raise AssertionError("a reply to a run of CRs")

        def longest_line_taken():
            raw = Raw(port)
            raw.expect(b"A" * 16383 + b"\r\n", b"500 Syntax error, command unrecognized.")
            raw.expect("NOOP", NOOP_REPLY)
            raw.close()

        def nul_bytes():
            raw = Raw(port)
            raw.expect(b"NOOP\x00\r\n", b"500 ")
            raw.expect(b"\x00\x00\x00\r\n", b"500 ")
            raw.expect(b"USER \x00" + USER.encode() + b"\r\n", b"331 ")
            raw.expect(b"PASS " + PASSWORD.encode() + b"\x00\r\n", b"530 Not logged in.")
            raw.expect("NOOP", NOOP_REPLY)
            raw.close()

        def empty_lines():
            raw = Raw(port)
            raw.send(b"\r\n" * 5000 + b"\n" * 1000 + b"NOOP\r\n")
            if raw.line() != NOOP_REPLY:
                raise AssertionError("empty lines were answered")
            raw.close()

        def telnet_noise():
            raw = Raw(port)
            raw.send(b"\xff\xf4\xff\xf2\r\n\xff\xfb\x01\xff\xfd\x03\r\n")
            for _ in range(2):
                if not raw.line().startswith(b"500 "):
                    raise AssertionError("Telnet bytes not answered 500")
            raw.expect("NOOP", NOOP_REPLY)
            raw.close()

        def byte_by_byte():
            raw = Raw(port)
            for b in b"USER " + USER.encode() + b"\r\n":
                raw.send(bytes([b]))
                time.sleep(0.01)
            if not raw.line().startswith(b"331 "):
                raise AssertionError("a command sent byte by byte was not taken")
            raw.close()

        def half_command_then_rest():
            raw = Raw(port)
            raw.send(b"NOO")
            time.sleep(1.0)
            raw.send(b"P\r\n")
            if raw.line() != NOOP_REPLY:
                raise AssertionError("a command sent in two parts was not taken")
            raw.close()

        def half_command_abandoned():
            raw = Raw(port)
            raw.send(b"USER " + USER.encode() + b"\r\nPASS " + PASSWORD.encode()[:3])
            raw.line()
            time.sleep(0.5)
            raw.close()

        def half_command_reset():
            raw = Raw(port)
            raw.login()
            raw.send(b"RETR /shared/comm")
            time.sleep(0.2)
            raw.reset()

        def random_garbage(seed):
            def run():
                rng = random.Random(seed)
                raw = Raw(port)
                # Lines of random bytes, never one starting with a command word a
                # client could mean (the first byte is outside ASCII letters).
                lines = [bytes([rng.randrange(128, 256)]) + rng.randbytes(rng.randrange(0, 300)).replace(b"\n", b"")
                         for _ in range(40)]
                raw.send(b"\r\n".join(lines) + b"\r\nNOOP\r\n")
                while True:
                    line = raw.line()
                    if line == NOOP_REPLY:
                        break
                    if not REPLY_LINE.match(line):
                        raise AssertionError("not a reply line: %r" % line[:80])
                raw.close()
            return run

        def hostile_paths():
            raw = Raw(port)
            raw.login()
            raw.expect("CWD " + "../" * 3000, b"250 ")
            raw.expect("PWD", b'257 "/" is  is working directory.')
            raw.pasv()  # so that RETR gets as far as the file
            raw.expect(b"RETR \xff\xfe.bin\r\n", b"550 ")
            raw.expect(b"SIZE /../../../../etc/passwd\r\n", b"550 ")
            raw.expect("MKD " + "d/" * 300, b"257 ")
            raw.expect("RMD " + "d/" * 300, b"250 ")
            raw.expect("NOOP", NOOP_REPLY)
            raw.close()

        def bad_numbers():
            # A malformed PORT may be refused or may end the session; neither may harm the server.
            for line in (b"PORT 1,2,3", b"PORT a,b,c,d,e,f", b"PORT 127,0,0,1,99999999999,1",
                         b"PORT 127,0,0,1,-1,-1", b"REST -1", b"REST 99999999999999", b"ALLO R x",
                         b"TYPE", b"TYPE XY", b"MODE \x00"):
                raw = Raw(port)
                raw.login()
                replies = []
                try:
                    raw.send(line + b"\r\nNOOP\r\n")
                    while not replies or replies[-1] != NOOP_REPLY:
                        replies.append(raw.line())
                except (EOFError, ConnectionResetError, BrokenPipeError):
                    continue  # the session ended
                finally:
                    raw.close()
                # At most one reply to the bad line, then the NOOP's.
                if len(replies) > 2 or not REPLY_LINE.match(replies[0]):
                    raise AssertionError("%r: %r" % (line, replies))

        def reset_after_greeting():
            Raw(port).reset()

        rows = [overlong_line, overlong_without_line_end, cr_flood, longest_line_taken, nul_bytes, empty_lines,
                telnet_noise, byte_by_byte, half_command_then_rest, half_command_abandoned, half_command_reset,
                hostile_paths, bad_numbers, reset_after_greeting]
        rows += [random_garbage(seed) for seed in range(20 - len(rows))]
        self.assertEqual(len(rows), 20)
        deadline = time.monotonic() + ABUSE_SECONDS

        def repeat(row):
            while time.monotonic() < deadline:
                row()

        rounds = collections.Counter()
        targets = [(getattr(row, "__name__", "row"), lambda row=row: repeat(row)) for row in rows]
        targets.append(("normal client", lambda: normal_client(server, ABUSE_SECONDS, rounds, "abuse")))
        failures = run_threads(targets, ABUSE_SECONDS + 4 * TIMEOUT)
        self.assertEqual(failures, [], "\n".join(failures[:5]))
        self.assertGreater(rounds["abuse"], 3)
        server.assert_settled(self)
        server.assert_serving(self)

    def test_3_clients_that_vanish_mid_transfer(self):
        server = self.server
        port = server.port
        big = self.big

        def start_download(raw):
            raw.login()
            raw.expect("TYPE I", b"200 ")
            data = raw.pasv()
            raw.expect("RETR /shared/big.bin", b"150 ")
            head = read_some(data, 100_000)
            if head != big[:len(head)] or not head:
                raise AssertionError("the start of the download is wrong")
            return data

        def download_both_reset():
            raw = Raw(port)
            data = start_download(raw)
            reset(data)
            raw.reset()

        def download_data_reset_control_stays():
            raw = Raw(port)
            data = start_download(raw)
            reset(data)
            raw.sock.settimeout(TIMEOUT)
            if raw.line() != b"426 Data connection closed abnormally.":
                raise AssertionError("a reset data connection was not reported")
            raw.expect("NOOP", NOOP_REPLY)
            # The same session downloads the file whole afterwards.
            data = raw.pasv()
            raw.expect("RETR /shared/big.bin", b"150 ")
            with data:
                got = read_some(data, BIG + 1)
            if got != big:
                raise AssertionError("the repeated download differs")
            if raw.line() != b"226 Closing data connection.":
                raise AssertionError("the repeated download was not completed")
            raw.expect("NOOP", NOOP_REPLY)
            raw.reset()

        def download_control_closed_data_unread():
            raw = Raw(port)
            data = start_download(raw)
            raw.close()
            time.sleep(0.5)
            # The server cuts the data connection when the session ends.
            got = 0
            try:
                while True:
                    chunk = data.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
            except ConnectionResetError:
                pass
            data.close()
            if got + 100_000 >= BIG:
                raise AssertionError("the whole file was sent after the client left")

        def vanish_before_data_connection():
            raw = Raw(port)
            raw.login()
            raw.expect("PASV", b"227 ")
            raw.expect("RETR /shared/big.bin", b"150 ")
            raw.reset()

        def vanish_in_active_download():
            listener = Raw.track(socket.create_server(("127.0.0.1", 0)))
            with listener:
                raw = Raw(port)
                raw.login()
                p = listener.getsockname()[1]
                raw.expect("PORT 127,0,0,1,%d,%d" % (p // 256, p % 256), b"200 ")
                raw.expect("RETR /shared/big.bin", b"150 ")
                listener.settimeout(TIMEOUT)
                data, _ = listener.accept()
                Raw.track(data)
                read_some(data, 50_000)
                reset(data)
                raw.reset()

        def upload(name, part, then):
            raw = Raw(port)
            raw.login()
            data = raw.pasv()
            raw.expect("STOR /vanish/" + name, b"150 ")
            data.sendall(part)
            then(raw, data)

        def upload_both_reset(name):
            upload(name, os.urandom(200_000), lambda raw, data: (reset(data), raw.reset()))

        def upload_data_closed_cleanly(name):
            part = os.urandom(150_000)

            def then(raw, data):
                data.close()
                raw.sock.settimeout(TIMEOUT)
                if raw.line() != b"226 Closing data connection.":
                    raise AssertionError("a store ended by the client was not completed")
                raw.reset()
                if server.read("vanish/" + name) != part:
                    raise AssertionError("the bytes of a store cut short by the client are not kept")
            upload(name, part, then)

        def upload_control_reset_data_streams(name):
            sent = []

            def then(raw, data):
                raw.reset()
                # The session's end cuts the data connection: sending fails soon.
                data.settimeout(TIMEOUT)
                until = time.monotonic() + TIMEOUT
                try:
                    while time.monotonic() < until:
                        chunk = os.urandom(65536)
                        data.sendall(chunk)
                        sent.append(chunk)
                except OSError:
                    data.close()
                    return
                raise AssertionError("the data connection stayed open after the client left")
            upload(name, b"", then)
            stored = e2elib.wait_until(lambda: os.path.exists(server.disk("vanish", name)), TIMEOUT)
            if stored:
                got = server.read("vanish/" + name)
                if got != b"".join(sent)[:len(got)]:
                    raise AssertionError("the kept bytes of a cut store are not what was sent")

        os.makedirs(server.disk("vanish"), exist_ok=True)
        rows = [("download, both reset", download_both_reset),
                ("download, data reset", download_data_reset_control_stays),
                ("download, control closed", download_control_closed_data_unread),
                ("before the data connection", vanish_before_data_connection),
                ("active download, both reset", vanish_in_active_download)]
        uploads = [("upload, both reset", upload_both_reset),
                   ("upload, data closed", upload_data_closed_cleanly),
                   ("upload, control reset", upload_control_reset_data_streams)]
        targets = []
        for copy in range(3):
            targets += [("%s #%d" % (name, copy), fn) for name, fn in rows]
            targets += [("%s #%d" % (name, copy), lambda fn=fn, n="%s-%d" % (fn.__name__, copy): fn(n))
                        for name, fn in uploads]
        failures = run_threads(targets, 6 * TIMEOUT)
        self.assertEqual(failures, [], "\n".join(failures[:5]))
        server.assert_settled(self)
        # Nothing is left locked: every name that a vanished client stored is stored anew.
        with server.ftp() as ftp:
            for name in sorted(os.listdir(server.disk("vanish"))):
                data = os.urandom(10_000)
                ftp.storbinary("STOR /vanish/" + name, io.BytesIO(data))
                self.assertEqual(server.read("vanish/" + name), data, name)
        server.assert_serving(self)

    def test_4_sigterm_ends_it_at_once_with_clients_connected(self):
        server = self.server
        port = server.port
        clients = []
        try:
            clients.append(Raw(port))                      # greeted, nothing sent
            half = Raw(port)
            half.send(b"NOO")                              # a command half sent
            clients.append(half)
            for _ in range(2):
                idle = Raw(port)
                idle.login()                               # logged in, idle
                clients.append(idle)
            for _ in range(2):                             # a download the client does not read
                raw = Raw(port)
                raw.login()
                data = raw.pasv()
                raw.expect("RETR /shared/big.bin", b"150 ")
                clients += [raw, data]
            stalled = Raw(port)                            # an upload the client does not feed
            stalled.login()
            data = stalled.pasv()
            stalled.expect("STOR stalled.bin", b"150 ")
            clients += [stalled, data]
            waiting = Raw(port)                            # the server waits for the data connection
            waiting.login()
            waiting.expect("PASV", b"227 ")
            waiting.expect("RETR /shared/common.bin", b"150 ")
            clients.append(waiting)
            server.assert_stops_at_once(self)
        finally:
            for c in clients:
                c.close()


class TestConnectionLimit(unittest.TestCase):
    LIMIT = 20

    def setUp(self):
        self.server = Server(maxconnections=self.LIMIT, greeting="Limit test")
        self.addCleanup(self.server.close)
        self.addCleanup(Raw.close_all)

    def greeted_or_refused(self, results, lock, hold):
        """Connects once; records the first bytes and keeps greeted connections open in hold."""
        raw = Raw(self.server.port, greeted=False)
        first = raw.first + b"\r\n"
        if first == b"220 Limit test\r\n":
            with lock:
                hold.append(raw)
                results.append("greeted")
            return
        rest = raw.until_closed()
        raw.close()
        with lock:
            results.append("refused" if first + rest == LIMIT_REPLY else "odd: %r" % (first + rest))

    def flood(self, count, hold):
        results, lock = [], threading.Lock()
        failures = run_threads([("flood %d" % i, lambda: self.greeted_or_refused(results, lock, hold))
                                for i in range(count)], 4 * TIMEOUT)
        self.assertEqual(failures, [], "\n".join(failures[:5]))
        return collections.Counter(results)

    def test_flood_past_the_limit(self):
        server = self.server
        hold = []
        self.addCleanup(lambda: [raw.close() for raw in hold])
        # Twenty at once fill the limit; half of them log in.
        self.assertEqual(self.flood(self.LIMIT, hold), {"greeted": self.LIMIT})
        for raw in hold[:10]:
            raw.login()
        # The next ones, one by one and then many at once, get the limit line and are closed.
        for _ in range(3):
            self.assertEqual(self.flood(1, hold), {"refused": 1})
        self.assertEqual(self.flood(40, hold), {"refused": 40})
        for raw in hold[10:]:
            raw.expect("NOOP", NOOP_REPLY)                 # the admitted ones still work

        # They leave: half with QUIT, half with a reset.
        for raw in hold[:10]:
            raw.expect("QUIT", b"221 Goodbye.")
            raw.close()
        for raw in hold[10:]:
            raw.reset()
        hold.clear()
        server.assert_settled(self)
        # New clients are served again, exactly up to the limit.
        self.assertEqual(self.flood(self.LIMIT + 10, hold), {"greeted": self.LIMIT, "refused": 10})
        for raw in hold[:3]:
            raw.login()
            raw.expect("PWD", b'257 "/" is  is working directory.')
        server.assert_stops_at_once(self)


if __name__ == "__main__":
    PROGRAM = e2elib.program_path()
    unittest.main()
