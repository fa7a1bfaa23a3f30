"""test_program -- the whole program headless: start-up from its settings file, FTP with a real client, signals and exit."""

import ftplib
import io
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402

PROGRAM = None  # set in main
STARTED = "Orvanti FTP Server: Orvanti FTP server now STARTED"
STOPPED_LINE = "Orvanti FTP Server: Orvanti FTP server\n"
BIND_FAILED = "Orvanti FTP Server: Could not bind socket. Address and port are already in use."
CLIENT_TIMEOUT = 5


def payload(size):
    """Bytes of every value, in an order that shows a shifted or dropped block."""
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


class TestServingAndExit(unittest.TestCase):
    def setUp(self):
        self.port = e2elib.free_port()

    def user_section(self, home):
        return ("[alice]\r\nuserpassw=Wonder land\r\nuserrealname=Alice\r\nHomeDir=%s\r\n"
                "; kept as written\r\nALLOW_LIST=1\r\n" % home)

    def test_serves_files_and_writes_settings_back_on_sigterm(self):
        with e2elib.Program(PROGRAM) as prog:
            home = prog.path("home", "alice")
            os.makedirs(home)
            system = e2elib.settings_text({
                "ftpport": self.port, "maxconnections": 4, "greetmsg": "Welcome#13#10Have fun",
                "AutoActive": 1, "Launch": 0, "codepage": "utf-8"})
            users = self.user_section(home)
            prog.write_settings(system + users)
            prog.start()
            self.assertTrue(prog.wait_for_port(self.port), prog.output())
            self.assertTrue(prog.wait_for_output("listening on port %d" % self.port), prog.output())
            self.assertIn(STARTED + "\n", prog.output())

            data = payload(300_000)
            with ftplib.FTP() as ftp:
                welcome = ftp.connect("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
                self.assertEqual(welcome, "220-Welcome\n220 Have fun")
                ftp.login("ALICE", "Wonder land")
                self.assertEqual(ftp.pwd(), "/")
                ftp.storbinary("STOR data.bin", io.BytesIO(data))
                self.assertEqual(ftp.size("data.bin"), len(data))
                got = io.BytesIO()
                ftp.retrbinary("RETR data.bin", got.write)
                self.assertEqual(got.getvalue(), data)
                ftp.mkd("sub")
                # The directory's own "." and ".." entries are listed as the disk gives them.
                self.assertEqual(sorted(set(ftp.nlst()) - {".", ".."}), ["data.bin", "sub"])
                listing = []
                ftp.retrlines("LIST", listing.append)
                self.assertTrue(any(line.endswith(" data.bin") and line.startswith("-") for line in listing),
                                listing)
                self.assertTrue(any(line.endswith(" sub") and line.startswith("d") for line in listing), listing)
            with open(os.path.join(home, "data.bin"), "rb") as f:
                self.assertEqual(f.read(), data)

            # A wrong password and an unknown user are refused.
            with ftplib.FTP() as ftp:
                ftp.connect("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
                with self.assertRaises(ftplib.error_perm):
                    ftp.login("alice", "wonder land")

            # A client still connected (and logged in) does not hold the exit up.
            idle = ftplib.FTP()
            idle.connect("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
            idle.login("alice", "Wonder land")
            try:
                status, took = prog.stop(signal.SIGTERM, timeout=5)
            finally:
                idle.close()
            self.assertEqual(status, 0, prog.output())
            self.assertLess(took, 2.0)

            saved = prog.read_settings()
            sections = e2elib.parse_ini(saved)
            self.assertEqual(sections["system"], {
                "ftpport": str(self.port), "maxconnections": "4", "greetmsg": "Welcome#13#10Have fun",
                "AutoActive": "1", "Launch": "0", "codepage": "utf-8"})
            self.assertTrue(saved.endswith(users), saved)
            self.assertFalse(os.path.exists(prog.autostart_entry()))

    def test_no_settings_file_waits_stopped_and_sigint_creates_the_file(self):
        with e2elib.Program(PROGRAM) as prog:
            prog.start()
            self.assertTrue(prog.wait_for_output(STOPPED_LINE), prog.output())
            # Standard input is at its end from the start: the program goes on all the same.
            time.sleep(0.5)
            self.assertTrue(prog.running(), prog.output())
            self.assertNotIn(STARTED, prog.output())
            status, _ = prog.stop(signal.SIGINT)
            self.assertEqual(status, 0, prog.output())
            lines = [line for line in prog.read_settings().splitlines() if line]
            self.assertEqual(lines, ["[system]", "ftpport=21", "maxconnections=0", "greetmsg=", "Launch=0",
                                     "AutoActive=0"])

    def test_taken_port_is_reported_and_the_program_goes_on(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            settings = e2elib.settings_text({"ftpport": port, "AutoActive": 1, "Launch": 1, "codepage": "win32"})
            with e2elib.Program(PROGRAM, settings) as prog:
                prog.start()
                self.assertTrue(prog.wait_for_output(BIND_FAILED), prog.output())
                self.assertTrue(prog.running())
                self.assertNotIn(STARTED, prog.output())
                # The launch flag came before the start and was applied.
                self.assertTrue(os.path.exists(prog.autostart_entry()))
                with open(prog.autostart_entry()) as f:
                    self.assertIn(prog.exe, f.read())
                status, _ = prog.stop()
                self.assertEqual(status, 0, prog.output())
                sections = e2elib.parse_ini(prog.read_settings())
                self.assertEqual(sections["system"]["codepage"], "win32")
                self.assertEqual(sections["system"]["Launch"], "1")

    def test_failed_save_is_reported_and_the_exit_status_says_so(self):
        with e2elib.Program(PROGRAM) as prog:
            # A folder where the settings file should be: it reads as empty and cannot be written.
            os.mkdir(prog.ini)
            prog.start()
            self.assertTrue(prog.wait_for_output(STOPPED_LINE), prog.output())
            status, _ = prog.stop()
            self.assertEqual(status, 1, prog.output())
            self.assertIn("Orvanti FTP Server: Unable to write to %s\n" % prog.ini, prog.output())

    def test_terminal_commands_edit_start_and_quit(self):
        settings = e2elib.settings_text({"ftpport": self.port})
        with e2elib.Program(PROGRAM, settings, terminal=True) as prog:
            prog.start()
            self.assertTrue(prog.wait_for_output("type help"), prog.output())
            prog.type("start")
            self.assertTrue(prog.wait_for_port(self.port), prog.output())
            prog.type("max 500")
            self.assertTrue(prog.wait_for_output("max. connections: 100"), prog.output())
            prog.type("greeting Hello\\nWorld")
            prog.type("show")
            self.assertTrue(prog.wait_for_output("server: started"), prog.output())
            self.assertIn("Orvanti FTP Server: greeting: Hello#13#10World\n", prog.output())
            prog.type("quit")
            try:
                status = prog.proc.wait(timeout=5)
            except Exception:
                self.fail("quit did not end the program: " + prog.output())
            self.assertEqual(status, 0, prog.output())
            system = e2elib.parse_ini(prog.read_settings())["system"]
            self.assertEqual(system["ftpport"], str(self.port))
            self.assertEqual(system["maxconnections"], "100")
            self.assertEqual(system["greetmsg"], "Hello#13#10World")

    def test_terminal_hang_up_does_not_end_the_program(self):
        with e2elib.Program(PROGRAM, e2elib.settings_text({"ftpport": self.port, "AutoActive": 1}),
                            terminal=True) as prog:
            prog.start()
            self.assertTrue(prog.wait_for_port(self.port), prog.output())
            prog.close_terminal()
            time.sleep(0.5)
            self.assertTrue(prog.running(), prog.output())
            self.assertTrue(e2elib.wait_for_port(self.port, 2), prog.output())
            status, _ = prog.stop()
            self.assertEqual(status, 0, prog.output())


if __name__ == "__main__":
    PROGRAM = e2elib.program_path()
    unittest.main()
