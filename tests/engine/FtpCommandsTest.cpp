// FtpCommandsTest.cpp -- the commands without a data connection on the wire: paths, files, information, settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/FTPServer.h"
#include "tests/engine/FtpTestServer.h"

namespace orvanti::test {
namespace {

using engine::TFTPServerThread;

// One step of a session: the line sent, the exact reply bytes expected, and the newest handler
// event the step must add.
struct Exchange {
  const char* line;
  const char* reply;
  const char* event;  // the handler call it causes; nullptr: none
};

// The fixture's handlers record events, and Run checks each step against that log.
class TestFtpCmdsSemantic : public FtpServerTest {
 protected:
  // Runs the lines in order on one logged-in session.
  void Run(RawFtpClient& c, const std::vector<Exchange>& steps) {
    for (const Exchange& s : steps) {
      const std::size_t before = Events().size();
      EXPECT_EQ(c.Command(s.line), s.reply) << s.line;
      auto events = Events();
      if (s.event)
        EXPECT_EQ(events.size() > before ? events.back() : "<none>", s.event) << s.line;
      else
        EXPECT_EQ(events.size(), before) << s.line << " fired " << events.back();
    }
  }
};

TEST_F(TestFtpCmdsSemantic, DirectoryAndFileCommands) {
  // The seeded content gives SIZE a 1024-byte file and an empty one.
  files.Put("/docs/f.bin", std::string(1024, 'x'));
  files.Put("/zero", "");
  RawFtpClient c = Login();
  // Path arguments reach the handlers already resolved against the current directory. From /docs,
  // "../a/./b//c/" becomes /a/./b/c/: ".." folds docs, "." stays, the double slash collapses, and
  // the trailing slash is kept. CWD with no argument re-walks the current directory, so /etc/../x
  // becomes /x/. CDUP hands "../" over unresolved. The next "CWD .." yields "/", which shows the
  // directory was left as /up. RNFR keeps its whole argument, space included, across repeated
  // RNTOs. An RNTO with no RNFR sends an empty source.
  Run(c, {
             {"PWD", "257 \"/\" is  is working directory.\r\n", nullptr},
             {"CWD docs", "250 CWD Command successful.\r\n", "cd /docs"},
             {"XPWD", "257 \"/docs\" is  is working directory.\r\n", nullptr},
             {"SIZE f.bin", "213 1024\r\n", "size /docs/f.bin rest=0 allo=0"},
             {"SIZE missing", "550 Requested action aborted: local error in processing.\r\n",
              "size /docs/missing rest=0 allo=0"},
             {"SIZE /zero", "213 0\r\n", "size /zero rest=0 allo=0"},
             {"cwd ../a/./b//c/", "250 CWD Command successful.\r\n", "cd /a/./b/c/"},
             {"CWD /etc/../x", "250 CWD Command successful.\r\n", "cd /etc/../x"},
             {"PWD", "257 \"/etc/../x\" is  is working directory.\r\n", nullptr},
             // The walk folds the current directory's own ".." too.
             {"CWD", "250 CWD Command successful.\r\n", "cd /x/"},
             {"CDUP", "212 \"/up\" is  is working directory.\r\n", "cd ../"},
             {"XCUP ignored", "212 \"/up\" is  is working directory.\r\n", "cd ../"},
             {"CWD ..", "250 CWD Command successful.\r\n", "cd /"},
             {"CWD ..", "250 CWD Command successful.\r\n", "cd "},  // above the root: empty
             {"PWD", "257 \"\" is  is working directory.\r\n", nullptr},
             {"CWD /", "250 CWD Command successful.\r\n", "cd /"},
             {"MKD new dir", "257 Requested file action okay, completed.\r\n", "mkd /new dir"},
             {"XMKD a/b", "257 Requested file action okay, completed.\r\n", "mkd /a/b"},
             {"PWD", "257 \"/\" is  is working directory.\r\n", nullptr},
             {"RMD old", "250 Requested file action okay, completed.\r\n", "rmd /old"},
             {"XRMD /x/y", "250 Requested file action okay, completed.\r\n", "rmd /x/y"},
             // DELE, RNFR and RNTO hand their arguments over as sent.
             {"DELE sub/file.txt", "250 Requested file action okay, completed.\r\n", "dele sub/file.txt"},
             {"RNTO early", "250 Requested file action okay, completed.\r\n", "ren >early"},
             {"RNFR a b", "350 Requested file action pending further information.\r\n", nullptr},
             {"RNTO c", "250 Requested file action okay, completed.\r\n", "ren a b>c"},
             {"RNTO d", "250 Requested file action okay, completed.\r\n", "ren a b>d"},
         });
}

TEST_F(TestFtpCmdsSemantic, DosSeparatorForCwdAndCdup) {
  // DOS emulation makes CWD join with a backslash, so "/" and "sub" give "/\sub", and CDUP sends
  // "..\". MKD still joins with "/", giving "..\/x".
  server.SetEmulateSystem(engine::ftpsDOS);
  RawFtpClient c = Login();
  Run(c, {
             {"CWD sub", "250 CWD Command successful.\r\n", "cd /\\sub"},
             {"CDUP", "212 \"..\\\" is  is working directory.\r\n", "cd ..\\"},
             {"MKD x", "257 Requested file action okay, completed.\r\n", "mkd ..\\/x"},
         });
}

TEST_F(TestFtpCmdsSemantic, FallbacksWithoutHandlers) {
  // With a handler unset, each command answers without an event. CDUP and XCUP report "CWD", and
  // XMKD and XRMD report their base command. DELE and RNTO get "not taken", while RNFR still
  // answers 350 because it only records the name.
  server.OnChangeDirectory = nullptr;
  server.OnMakeDirectory = nullptr;
  server.OnRemoveDirectory = nullptr;
  server.OnDeleteFile = nullptr;
  server.OnRenameFile = nullptr;
  server.OnGetFileSize = nullptr;
  server.OnRetrieveFile = nullptr;
  server.OnStoreFile = nullptr;
  RawFtpClient c = Login();
  Run(c, {
             {"CWD x", "550 \"CWD\" Command not implemented.\r\n", nullptr},
             {"CDUP", "550 \"CWD\" Command not implemented.\r\n", nullptr},
             {"XCUP", "550 \"CWD\" Command not implemented.\r\n", nullptr},
             {"PWD", "257 \"/\" is  is working directory.\r\n", nullptr},
             {"MKD x", "550 \"MKD\" Command not implemented.\r\n", nullptr},
             {"XMKD x", "550 \"MKD\" Command not implemented.\r\n", nullptr},
             {"RMD x", "550 \"RMD\" Command not implemented.\r\n", nullptr},
             {"XRMD x", "550 \"RMD\" Command not implemented.\r\n", nullptr},
             {"DELE x", "550 Requested file action not taken.\r\n", nullptr},
             {"RNFR x", "350 Requested file action pending further information.\r\n", nullptr},
             {"RNTO y", "550 Requested file action not taken.\r\n", nullptr},
             {"SIZE x", "550 \"SIZE\" Command not implemented.\r\n", nullptr},
             // Missing transfer handlers answer before any data channel is asked for.
             {"RETR x", "550 \"RETR\" Command not implemented.\r\n", nullptr},
             {"STOR x", "550 \"STOR\" Command not implemented.\r\n", nullptr},
             {"STOU", "550 \"STOU\" Command not implemented.\r\n", nullptr},
             {"APPE x", "550 \"APPE\" Command not implemented.\r\n", nullptr},
             {"NOOP", kNoopReply, nullptr},
         });
}

// A failing handler is answered 550 with its message on these rows, and the session goes on.
TEST_F(TestFtpCmdsSemantic, FailureCodeRows) {
  RawFtpClient c = Login();
  const char* rows[] = {"CWD x", "CDUP", "XCUP", "MKD x", "XMKD x", "RMD x", "XRMD x", "DELE x",
                        "RNTO x", "SIZE x", "STAT", "STAT x"};
  // With failHandlers set, each handler fails, and these rows answer 550 with the handler's
  // message.
  failHandlers = true;
  for (const char* line : rows) EXPECT_EQ(c.Command(line), "550 boom\r\n") << line;
  // The transfer rows fail before anything is announced, so their channel stays usable.
  const char* transferRows[] = {"RETR x", "STOR x", "APPE x", "STOU", "LIST", "NLST x"};
  for (const char* line : transferRows) {
    // The passive channel is opened while handlers still succeed, so only the transfer command
    // itself fails. Each data socket closes at the end of its iteration.
    failHandlers = false;
    RawSocket data = c.OpenPasv();
    failHandlers = true;
    EXPECT_EQ(c.Command(line), "550 boom\r\n") << line;
  }
  failHandlers = false;
  EXPECT_EQ(c.Command("PWD"), "257 \"/\" is  is working directory.\r\n") << "a failed CWD changes nothing";
}

// Without a failure code on the row, a failing handler ends the session silently.
TEST_F(TestFtpCmdsSemantic, FailureOnRowsWithoutCodeEndsSession) {
  // PASV has no failure code, so its failing handler closes the connection without sending a
  // reply.
  server.OnPASV = [this](TFTPServerThread&, std::string&, std::uint16_t&) { MaybeFail(); };
  RawFtpClient c = Login();
  failHandlers = true;
  ASSERT_TRUE(c.SendLine("PASV"));
  std::string extra;
  EXPECT_TRUE(c.WaitClosed(kWaitMs, &extra));
  EXPECT_EQ(extra, "");
  // The disconnect counter is updated asynchronously, so Eventually polls it instead of reading it
  // at once.
  EXPECT_TRUE(Eventually([&] { return disconnects.load() == 1; }));
}

TEST_F(TestFtpCmdsSemantic, InformationalCommandsByteForByte) {
  RawFtpClient c = Login();
  const char* dirStyle = "214 UNIX directory structure.\r\n";
  // SYST ignores any argument. Only "help" with exactly one blank and nothing after it, in any
  // case, gives the SITE list; a trailing or doubled blank falls back to the style line. Repeated
  // SITE DIRSTYLE gives the same answer each time. FEAT is unknown, OPTS and ACCT get 202, and
  // SMNT reports success without an event.
  Run(c, {
             {"SYST", "215 WIN32\r\n", nullptr},
             {"SYST x", "215 WIN32\r\n", nullptr},
             {"SITE", dirStyle, nullptr},
             {"SITE help", "214-The following SITE commands are supported:\r\n214  HELP  DIRSTYLE\r\n", nullptr},
             {"SITE HELP ", dirStyle, nullptr},
             {"SITE  HELP", dirStyle, nullptr},
             {"SITE DIRSTYLE", dirStyle, nullptr},
             {"SITE DIRSTYLE", dirStyle, nullptr},
             {"HELP", "214 HELP Command\r\n", nullptr},
             {"HELP SITE", "214 HELP Command\r\n", nullptr},
             {"FEAT", "502 Syntax error, command unrecognized.\r\n", nullptr},
             {"OPTS UTF8 ON", "202 \"OPTS\" Command not implemented.\r\n", nullptr},
             {"OPTS", "202 \"OPTS\" Command not implemented.\r\n", nullptr},
             {"NOOP x", kNoopReply, nullptr},
             {"ACCT", "202 \"ACCT\" Command not implemented.\r\n", nullptr},
             {"SMNT x", "250 Requested file action okay, completed.\r\n", nullptr},
         });
  // QUIT accepts an argument, replies 221, and then closes the connection.
  EXPECT_EQ(c.Command("QUIT now"), "221 Goodbye.\r\n");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(TestFtpCmdsSemantic, SystemTypeAndSiteFollowEmulation) {
  struct Case {
    engine::TFTPSystems system;
    const char* syst;
    const char* site;
  };
  const Case cases[] = {
      {engine::ftpsDOS, "215 Windows 9x/NT.\r\n", "214 MS-DOS directory structure.\r\n"},
      {engine::ftpsUNIX, "215 UNIX type: L8.\r\n", "214 UNIX directory structure.\r\n"},
      {engine::ftpsVAX, "215 UNIX type: L8.\r\n", "214 VAX/VMS directory structure.\r\n"},
  };
  for (const Case& k : cases) {
    // The server is deactivated before the settings change, and each case logs in afresh. DOS
    // emulation answers SYST with its own fixed text, while UNIX and VAX return SystemType. SITE
    // names the emulated structure.
    server.SetActive(false);
    server.SystemType = "UNIX type: L8.";
    server.SetEmulateSystem(k.system);
    RawFtpClient c = Login();
    EXPECT_EQ(c.Command("SYST"), k.syst);
    EXPECT_EQ(c.Command("SITE"), k.site);
  }
}

TEST_F(TestFtpCmdsSemantic, HelpReplyIsTakenWhenTheTableIsBuilt) {
  // Multi-line help uses "214-" on every line but the last. HELP works before login.
  server.HelpReply = {"first", "second"};
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("HELP"), "214-first\r\n214 second\r\n");
  // After a restart with new HelpReply text, a new session still gets the first text, so the table
  // is built only once.
  server.SetActive(false);
  server.HelpReply = {"changed"};
  RawFtpClient d = Connect();
  EXPECT_EQ(d.Command("HELP"), "214-first\r\n214 second\r\n");
}

TEST_F(TestFtpCmdsSemantic, TypeStruModeTable) {
  RawFtpClient c = Login();
  const char* bad = "501 Syntax error in parameters or arguments.\r\n";
  const char* unsupported = "504 Command not implemented for that parameter.\r\n";
  // The letters are not case-sensitive. A known letter the server does not support gets 504, and a
  // missing argument, an extra parameter or a two-letter value gets 501.
  Run(c, {
             {"TYPE a", "200 Type set to A.\r\n", nullptr},
             {"TYPE I", "200 Type set to I.\r\n", nullptr},
             {"TYPE E", unsupported, nullptr},
             {"TYPE", bad, nullptr},
             {"TYPE A N", bad, nullptr},
             {"STRU f", "200 Structure set to F.\r\n", nullptr},
             {"STRU r", "200 Structure set to R.\r\n", nullptr},
             {"STRU P", "200 Structure set to P.\r\n", nullptr},
             {"STRU x", unsupported, nullptr},
             {"STRU", bad, nullptr},
             {"MODE s", "200 Mode set to S.\r\n", nullptr},
             {"MODE B", "200 Mode set to B.\r\n", nullptr},
             {"MODE c", "200 Mode set to C.\r\n", nullptr},
             {"MODE Z", unsupported, nullptr},
             {"MODE SS", bad, nullptr},
         });
}

TEST_F(TestFtpCmdsSemantic, RestAndAlloParsing) {
  RawFtpClient c = Login();
  const char* pending = "350 Requested file action pending further information.\r\n";
  const char* allo = "200 ALLO Command successful.\r\n";
  struct Case {
    std::string line;
    const char* reply;
    const char* state;  // what SIZE then sees
  };
  // REST always replies 350. An invalid, negative, missing or above-2147483647 offset sets the
  // offset to 0 instead of keeping the last one. A plain ALLO number, or "R" followed by a blank
  // and a number, sets the size. "1000 R 512", a missing argument, or text sets it to 0. "Rx"
  // leaves it unchanged.
  const Case cases[] = {
      {"REST 100", pending, "rest=100 allo=0"},
      {"REST abc", pending, "rest=0 allo=0"},
      {"REST 100", pending, "rest=100 allo=0"},
      {"REST -5", pending, "rest=0 allo=0"},
      {"REST 2147483647", pending, "rest=2147483647 allo=0"},
      {"REST 2147483648", pending, "rest=0 allo=0"},
      {"REST 99999999999999999999", pending, "rest=0 allo=0"},
      {"REST", pending, "rest=0 allo=0"},
      {"ALLO 1000", allo, "rest=0 allo=1000"},
      {"ALLO", allo, "rest=0 allo=0"},
      {"ALLO 1000 R 512", allo, "rest=0 allo=0"},
      {"ALLO R 1000", allo, "rest=0 allo=1000"},
      {"ALLO Rx", allo, "rest=0 allo=1000"},  // "R" without its blank changes nothing
      {"ALLO r 700", allo, "rest=0 allo=700"},
      {"ALLO abc", allo, "rest=0 allo=0"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.Command(k.line), k.reply) << k.line;
    EXPECT_EQ(c.Command("SIZE f"), "550 Requested action aborted: local error in processing.\r\n");
    // The SIZE event reports the offset and size currently stored, which makes the parsed values
    // visible.
    EXPECT_EQ(LastEvent(), std::string("size /f ") + k.state) << k.line;
  }
}

TEST_F(TestFtpCmdsSemantic, PortRefusalsKeepTheSessionAndChannel) {
  files.Put("/f", "payload");
  RawListener listener;
  ASSERT_TRUE(listener.Open());
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("PORT " + listener.PortArgument()), "200 PORT Command successful.\r\n");
  // The port goes out as two bytes: for example, 50000 is 195,80. 383 is 256 + 127, so it would
  // pass as 127 if cast to a byte.
  const std::string p1 = std::to_string(listener.Port() / 256), p2 = std::to_string(listener.Port() % 256);
  const char* illegal = "501 Illegal PORT command.\r\n";
  const std::string refused[] = {
      "PORT 127,0,0,2," + p1 + "," + p2,  // another host: no bounce
      "PORT 127,0,0,1,256," + p2,
      "PORT 127,0,0,1,-1," + p2,
      "PORT 383,0,0,1," + p1 + "," + p2,  // would wrap to 127 in a byte
      "PORT 127,0,0,1,a," + p2,
      "PORT 127,0,0,1," + p1,
      "PORT 127,0,0,1," + p1 + "," + p2 + ",9",
      "PORT",
  };
  // Each refused PORT gets 501 and leaves the channel from the first PORT in place, which is why
  // the RETR below reaches the listener.
  for (const std::string& line : refused) EXPECT_EQ(c.Command(line), illegal) << line;
  // The first channel is still in place.
  EXPECT_EQ(c.Command("RETR f"), kOpening150);
  RawSocket data = listener.Accept();
  ASSERT_TRUE(data.Valid());
  EXPECT_EQ(data.ReadUntilClose(), "payload");
  EXPECT_EQ(c.ReadReply(), kClosing226);
}

TEST_F(TestFtpCmdsSemantic, PasvReplyAndOnPasv) {
  RawFtpClient c = Login();
  std::string reply;
  RawSocket data = c.OpenPasv(&reply);
  auto first = ParsePasv(reply);
  ASSERT_TRUE(first) << reply;
  // The reply gives the loopback address and the port as high and low bytes.
  EXPECT_EQ(reply, "227 Entering Passive Mode (127,0,0,1," + std::to_string(first->second / 256) + "," +
                       std::to_string(first->second % 256) + ").\r\n");
  EXPECT_TRUE(data.Valid());

  server.SetActive(false);
  // OnPASV receives the address and DefaultDataPort. Setting the port to 0 lets the system choose
  // one, so the reply carries neither 0 nor 20.
  server.DefaultDataPort = 20;
  server.OnPASV = [this](TFTPServerThread&, std::string& ip, std::uint16_t& port) {
    Log("pasv " + ip + " " + std::to_string(port));
    port = 0;  // the system chooses
  };
  RawFtpClient d = Login();
  data = d.OpenPasv(&reply);
  EXPECT_EQ(LastEvent(), "pasv 127.0.0.1 20");
  auto addr = ParsePasv(reply);
  ASSERT_TRUE(addr) << reply;
  EXPECT_NE(addr->second, 0);
  EXPECT_NE(addr->second, 20);
  EXPECT_TRUE(data.Valid());
}

}  // namespace
}  // namespace orvanti::test
