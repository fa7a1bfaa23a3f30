"""test_clients -- real FTP clients (curl, lftp, wget, Python's ftplib and a raw gvfs-style session) against the built program."""

import ftplib
import io
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402

PROGRAM = None  # set in main
USER, PASSWORD = "carol", "Sh3ll-7"
CLIENT_TIMEOUT = 15  # seconds; generous for sanitizer builds
TOOL_TIMEOUT = 90    # seconds for one run of an external client
SERVER = None        # the one program all tests of this file talk to

# lftp as a script runs it: no TLS, one try, short time-outs, stop at the first error.
LFTP_BASE = "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes"
LFTP_MODES = {
    "passive": "set ftp:passive-mode on",
    "active": "set ftp:passive-mode off; set ftp:port-ipv4 127.0.0.1",
}


class Server:
    """The program with one account whose home lies in the program's temp folder."""

    def __init__(self):
        self.port = e2elib.free_port()
        self.prog = e2elib.Program(PROGRAM)
        self.home = self.prog.path("home", USER)
        os.makedirs(self.home)
        self.prog.write_settings(e2elib.settings_text(
            {"ftpport": self.port, "maxconnections": 0, "AutoActive": 1, "codepage": "win32"},
            {USER: {"userpassw": PASSWORD, "HomeDir": self.home}}))
        self.prog.start()
        if not self.prog.wait_for_port(self.port):
            output = self.prog.output()
            self.prog.__exit__(None, None, None)
            raise RuntimeError("the program did not listen on %d:\n%s" % (self.port, output))

    def url(self, path=""):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (USER, PASSWORD, self.port, path)

    def disk(self, *parts):
        return os.path.join(self.home, *parts)

    def ftp(self):
        client = ftplib.FTP()
        client.connect("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
        client.login(USER, PASSWORD)
        return client


def setUpModule():
    global SERVER
    SERVER = Server()


def tearDownModule():
    try:
        status, _ = SERVER.prog.stop(signal.SIGTERM)
        if status != 0:
            raise AssertionError("exit status %d:\n%s" % (status, SERVER.prog.output()))
    finally:
        SERVER.prog.__exit__(None, None, None)


def run_tool(testcase, argv, cwd=None, timeout=TOOL_TIMEOUT):
    """Runs a client to its end; fails the test with its output unless it exits with 0."""
    env = dict(os.environ, LC_ALL="C.UTF-8", HOME=cwd or tempfile.gettempdir())
    try:
        done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        testcase.fail("%s did not end within %d s:\n%s\n%s" % (argv[0], timeout, e.stdout, e.stderr))
    testcase.assertEqual(done.returncode, 0, "%s\nstdout:\n%s\nstderr:\n%s\nserver:\n%s" % (
        argv, done.stdout.decode(errors="replace")[-4000:], done.stderr.decode(errors="replace")[-4000:],
        SERVER.prog.output()))
    return done


def file_digest(path):
    with open(path, "rb") as f:
        return e2elib.sha256(f.read())


class ScratchMixin:
    def scratch(self):
        folder = tempfile.mkdtemp(prefix="orvanti-client-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


class TestCurl(ScratchMixin, unittest.TestCase):
    def setUp(self):
        self.curl = e2elib.require_tool(self, "curl")

    def curl_run(self, *args):
        return run_tool(self, [self.curl, "-sS", "--max-time", "60", *args]).stdout

    def test_upload_download_listing_and_resume_in_both_modes(self):
        work = self.scratch()
        rng = random.Random(11)
        for mode, flags in (("passive", ["--ftp-pasv"]), ("active", ["-P", "127.0.0.1"])):
            with self.subTest(mode=mode):
                data = rng.randbytes(700_001)
                local = os.path.join(work, mode + ".bin")
                with open(local, "wb") as f:
                    f.write(data)
                remote = "curl/%s/up load.bin" % mode
                self.curl_run(*flags, "--ftp-create-dirs", "-T", local, SERVER.url(remote.replace(" ", "%20")))
                self.assertEqual(file_digest(SERVER.disk(*remote.split("/"))), e2elib.sha256(data))

                back = os.path.join(work, mode + ".back")
                self.curl_run(*flags, "-o", back, SERVER.url(remote.replace(" ", "%20")))
                self.assertEqual(file_digest(back), e2elib.sha256(data))

                # A partial copy is completed from where it stops (REST, then RETR).
                partial = os.path.join(work, mode + ".part")
                with open(partial, "wb") as f:
                    f.write(data[:123_457])
                self.curl_run(*flags, "-C", "-", "-o", partial, SERVER.url(remote.replace(" ", "%20")))
                self.assertEqual(file_digest(partial), e2elib.sha256(data))

                listing = self.curl_run(*flags, SERVER.url("curl/%s/" % mode)).decode()
                rows = [row for row in listing.splitlines() if row.endswith(" up load.bin")]
                self.assertEqual(len(rows), 1, listing)
                self.assertRegex(rows[0], r"^-rwx------   1     user    group +700001 [A-Z][a-z]{2} \d\d ")
                names = self.curl_run(*flags, "--list-only", SERVER.url("curl/%s/" % mode)).decode()
                self.assertIn("up load.bin", names.splitlines())

    def test_quote_commands_before_and_after_the_transfer(self):
        os.makedirs(SERVER.disk("quote"))
        with open(SERVER.disk("quote", "old.txt"), "wb") as f:
            f.write(b"renamed by quote\n")
        # Before, right after the login (so still in the root): MKD; after the listing,
        # in the listed folder: RNFR/RNTO (a leading "-" sends a command after the transfer).
        self.curl_run("-Q", "MKD quote/x", "-Q", "-RNFR old.txt", "-Q", "-RNTO new.txt", SERVER.url("quote/"))
        self.assertTrue(os.path.isdir(SERVER.disk("quote", "x")))
        self.assertFalse(os.path.exists(SERVER.disk("quote", "old.txt")))
        with open(SERVER.disk("quote", "new.txt"), "rb") as f:
            self.assertEqual(f.read(), b"renamed by quote\n")
        # A refused quote command fails the run: curl's exit status 21 ("quote error").
        done = subprocess.run([self.curl, "-sS", "--max-time", "60", "-Q", "DELE missing.txt", SERVER.url("quote/")],
                              capture_output=True, timeout=TOOL_TIMEOUT)
        self.assertEqual(done.returncode, 21, done.stderr)
        self.assertIn(b"550", done.stderr)


class TestLftp(ScratchMixin, unittest.TestCase):
    def setUp(self):
        self.lftp = e2elib.require_tool(self, "lftp")

    def lftp_run(self, mode, commands, cwd):
        script = "%s; %s; open -u %s,%s -p %d 127.0.0.1; %s; quit" % (
            LFTP_BASE, LFTP_MODES[mode], USER, PASSWORD, SERVER.port, commands)
        return run_tool(self, [self.lftp, "-d", "-c", script], cwd=cwd)

    def test_mirror_up_and_back_in_both_modes(self):
        for mode in LFTP_MODES:
            with self.subTest(mode=mode):
                work = self.scratch()
                digests = e2elib.make_tree(os.path.join(work, "src"), count=50, seed=mode)
                remote = "/lftp-%s" % mode
                self.lftp_run(mode, "mirror -R src %s; mirror %s back" % (remote, remote), work)
                on_disk = SERVER.disk(remote[1:])
                self.assertEqual(e2elib.tree_digests(on_disk), digests)
                self.assertEqual(e2elib.tree_digests(os.path.join(work, "back")), digests)
                self.assertEqual(e2elib.tree_folders(os.path.join(work, "back")),
                                 e2elib.tree_folders(os.path.join(work, "src")))

    def test_interrupted_get_is_aborted_and_the_session_goes_on(self):
        work = self.scratch()
        data = random.Random(5).randbytes(24 << 20)
        os.makedirs(SERVER.disk("lftp-abort"))
        with open(SERVER.disk("lftp-abort", "big.bin"), "wb") as f:
            f.write(data)
        # A throttled get in the background, killed after a second: lftp sends ABOR on
        # the control connection and then lists on the same session.
        done = self.lftp_run("passive", "cd /lftp-abort; set net:limit-rate 500000; get big.bin -o part.bin &; "
                             "sleep 1; kill all; set net:limit-rate 0; cls -1", work)
        log = done.stderr.decode(errors="replace") + done.stdout.decode(errors="replace")
        self.assertIn("---> ABOR", log)
        after_abor = log[log.index("---> ABOR"):]
        self.assertRegex(after_abor, r"<--- 426 Data connection closed abnormally\.\s*\n"
                                     r"(?:.*\n)*?<--- 226 Closing data connection\.", log)
        self.assertIn("---> LIST", after_abor)
        self.assertIn("big.bin", done.stdout.decode(errors="replace"))
        partial = os.path.join(work, "part.bin")
        if os.path.exists(partial):
            with open(partial, "rb") as f:
                got = f.read()
            self.assertLess(len(got), len(data))
            self.assertEqual(got, data[:len(got)])


class TestWget(ScratchMixin, unittest.TestCase):
    def test_recursive_download_in_both_modes(self):
        wget = e2elib.require_tool(self, "wget")
        digests = e2elib.make_tree(SERVER.disk("wget", "tree"), count=50, seed="wget")
        for mode, flags in (("passive", []), ("active", ["--no-passive-ftp"])):
            with self.subTest(mode=mode):
                work = self.scratch()
                run_tool(self, [wget, "-r", "-l", "inf", "-nH", "-q", "--restrict-file-names=nocontrol", *flags,
                                SERVER.url("wget/")], cwd=work)
                self.assertEqual(e2elib.tree_digests(os.path.join(work, "wget", "tree")), digests)


class TestFtplib(unittest.TestCase):
    def setUp(self):
        self.ftp = SERVER.ftp()
        self.addCleanup(self.ftp.close)

    def test_every_command_the_client_offers(self):
        ftp = self.ftp
        self.assertEqual(ftp.pwd(), "/")
        self.assertEqual(ftp.mkd("ftplib"), "")  # 257 without a quoted name
        self.assertEqual(ftp.voidcmd("MKD ftplib/made/deep"), "257 Requested file action okay, completed.")
        self.assertTrue(os.path.isdir(SERVER.disk("ftplib", "made", "deep")))
        self.assertEqual(ftp.cwd("ftplib"), "250 CWD Command successful.")
        self.assertEqual(ftp.pwd(), "/ftplib")
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP Command successful.")
        self.assertEqual(ftp.voidcmd("SYST"), "215 WIN32")
        self.assertEqual(ftp.voidcmd("TYPE I"), "200 Type set to I.")
        self.assertEqual(ftp.sendcmd("HELP"), "214 HELP Command")

        data = random.Random(3).randbytes(3 * 32768 + 17)
        self.assertEqual(ftp.storbinary("STOR caf\u00e9.bin", io.BytesIO(data), blocksize=5000),
                         "226 Closing data connection.")
        # The code page takes UTF-8 names from the wire onto the disk unchanged.
        self.assertEqual(file_digest(SERVER.disk("ftplib", "caf\u00e9.bin")), e2elib.sha256(data))
        self.assertEqual(ftp.size("caf\u00e9.bin"), len(data))
        for offset in (0, 1, 32768, len(data) - 1, len(data)):
            got = io.BytesIO()
            ftp.retrbinary("RETR caf\u00e9.bin", got.write, rest=offset)
            self.assertEqual(got.getvalue(), data[offset:], offset)

        ftp.storlines("STOR lines.txt", io.BytesIO(b"one\ntwo\r\n\nthree"))
        with open(SERVER.disk("ftplib", "lines.txt"), "rb") as f:
            self.assertEqual(f.read(), b"one\r\ntwo\r\n\r\nthree\r\n")
        lines = []
        ftp.retrlines("RETR lines.txt", lines.append)
        self.assertEqual(lines, ["one", "two", "", "three"])

        self.assertEqual(sorted(set(ftp.nlst()) - {".", ".."}), ["caf\u00e9.bin", "lines.txt", "made"])
        rows = []
        ftp.dir(rows.append)
        by_name = {row.rsplit(" ", 1)[1]: row for row in rows}
        self.assertTrue(by_name["made"].startswith("drwx------   1     user    group      512 "), rows)
        self.assertRegex(by_name["caf\u00e9.bin"], r"^-rwx------   1     user    group +%d " % len(data))

        self.assertEqual(ftp.rename("lines.txt", "renamed.txt"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(SERVER.disk("ftplib", "lines.txt")))
        self.assertTrue(os.path.isfile(SERVER.disk("ftplib", "renamed.txt")))
        self.assertEqual(ftp.delete("renamed.txt"), "250 Requested file action okay, completed.")
        self.assertFalse(os.path.exists(SERVER.disk("ftplib", "renamed.txt")))
        ftp.rmd("made/deep")
        self.assertFalse(os.path.exists(SERVER.disk("ftplib", "made", "deep")))

        # STAT sends its listing between two 211 lines that are not a multi-line reply:
        # read the rest of it line by line.
        self.assertEqual(ftp.sendcmd("STAT"), "211 File status okay; about to open data connection.")
        status = []
        while not status or not status[-1].startswith("211 "):
            status.append(ftp.getline())
        self.assertEqual(status[-1], "211 End of Status")
        self.assertTrue(any(line.endswith(" caf\u00e9.bin") for line in status), status)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP Command successful.")

        self.assertEqual(ftp.quit(), "221 Goodbye.")

    def test_refusals_reach_the_client_as_errors(self):
        ftp = self.ftp
        ftp.mkd("refusals")
        ftp.mkd("refusals/full")
        ftp.storbinary("STOR refusals/full/f", io.BytesIO(b"x"))
        cases = [
            (lambda: ftp.cwd("refusals/missing"), "550 No such directory."),
            (lambda: ftp.delete("refusals/missing"), "550 No such file."),
            (lambda: ftp.size("refusals/missing"), "550 No such file."),
            (lambda: ftp.rmd("refusals/full"), "550 Directory not empty."),
            (lambda: ftp.retrbinary("RETR refusals/missing", lambda b: None),
             "550 Requested action aborted: local error in processing."),
            (lambda: ftp.sendcmd("MDTM refusals/full/f"), "500 Syntax error, command unrecognized."),
        ]
        for call, reply in cases:
            with self.subTest(reply=reply):
                with self.assertRaises(ftplib.error_perm) as caught:
                    call()
                self.assertEqual(str(caught.exception), reply)
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP Command successful.")
        other = ftplib.FTP()
        other.connect("127.0.0.1", SERVER.port, timeout=CLIENT_TIMEOUT)
        with other, self.assertRaises(ftplib.error_perm) as caught:
            other.login(USER, PASSWORD + "x")
        self.assertEqual(str(caught.exception), "530 Not logged in.")

    # ftplib sends "ABOR\r\n" as urgent data: the server must keep its last byte inline.
    def test_abort_of_a_slowly_read_download(self):
        ftp = self.ftp
        data = random.Random(8).randbytes(16 << 20)
        os.makedirs(SERVER.disk("ftplib-abort"), exist_ok=True)
        with open(SERVER.disk("ftplib-abort", "big.bin"), "wb") as f:
            f.write(data)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR ftplib-abort/big.bin")
        got = b""
        with conn:
            for _ in range(5):
                got += conn.recv(8192)
                time.sleep(0.05)
            ftp.sock.settimeout(5)  # the replies come at once or not at all
            reply = ftp.abort()
        self.assertEqual(got, data[:len(got)])
        self.assertEqual(reply, "426 Data connection closed abnormally.")
        self.assertEqual(ftp.getresp(), "226 Closing data connection.")
        self.assertEqual(ftp.pwd(), "/")
        # The aborted download left the file free for the next one.
        copy = io.BytesIO()
        ftp.retrbinary("RETR ftplib-abort/big.bin", copy.write)
        self.assertEqual(e2elib.sha256(copy.getvalue()), e2elib.sha256(data))


class TestGvfsStyleSession(unittest.TestCase):
    """The command order of a desktop file manager's FTP back-end, on a raw socket."""

    def setUp(self):
        self.sock = socket.create_connection(("127.0.0.1", SERVER.port), timeout=CLIENT_TIMEOUT)
        self.addCleanup(self.sock.close)
        self.buffer = b""

    def reply(self):
        """One reply line (every reply here is a single line)."""
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                self.fail("connection closed; got %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8")

    def command(self, line, expected_code):
        self.sock.sendall(line.encode("utf-8") + b"\r\n")
        got = self.reply()
        self.assertEqual(got[:4], "%d " % expected_code, "%s -> %s" % (line, got))
        return got

    def passive(self):
        text = self.command("PASV", 227)
        fields = [int(x) for x in re.search(r"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", text).group(1).split(",")]
        self.assertEqual(fields[:4], [127, 0, 0, 1])
        return socket.create_connection(("127.0.0.1", fields[4] * 256 + fields[5]), timeout=CLIENT_TIMEOUT)

    def read_all(self, data_sock):
        chunks = []
        with data_sock:
            while True:
                chunk = data_sock.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def test_login_list_change_directory_and_download(self):
        payload = random.Random(21).randbytes(250_000)
        os.makedirs(SERVER.disk("gvfs", "docs"))
        with open(SERVER.disk("gvfs", "docs", "report.pdf"), "wb") as f:
            f.write(payload)
        self.assertEqual(self.reply()[:3], "220")
        self.command("USER " + USER, 331)
        self.command("PASS " + PASSWORD, 230)
        self.command("TYPE I", 200)
        self.command("CWD /gvfs", 250)
        data = self.passive()
        self.command("LIST -a", 125)
        listing = self.read_all(data).decode("utf-8")
        self.assertEqual(self.reply(), "226 Closing data connection.")
        # The ls option is not taken for a path: the current directory is listed.
        names = {row.rsplit(" ", 1)[1] for row in listing.split("\r\n") if row}
        self.assertEqual(names - {".", ".."}, {"docs"}, listing)
        self.assertTrue(listing.endswith("\r\n"))
        self.command("CWD docs", 250)
        self.assertEqual(self.command("PWD", 257), '257 "/gvfs/docs" is  is working directory.')
        data = self.passive()
        self.command("RETR report.pdf", 150)
        self.assertEqual(e2elib.sha256(self.read_all(data)), e2elib.sha256(payload))
        self.assertEqual(self.reply(), "226 Closing data connection.")
        self.command("QUIT", 221)
        self.assertEqual(self.sock.recv(100), b"")


if __name__ == "__main__":
    PROGRAM = e2elib.program_path()
    unittest.main()
