// FtpSessionTest.cpp -- the server on the wire: greeting, line rules, dispatch, limits, activation and login.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/FTPServer.h"
#include "engine/RFCReply.h"
#include "net/Errors.h"
#include "tests/engine/FtpTestServer.h"

namespace orvanti::test {
namespace {

using engine::TFTPServerThread;

// ---------------------------------------------------------------- greeting, lines, dispatch

class TestTcpServer : public FtpServerTest {};

// Each greeting text is split into lines, and every line but the last takes a hyphen after the
// code. So "a\r\nb" becomes "220-a" and "220 b". The NOOP that follows shows the client took
// exactly the greeting: a stray extra line would be read in place of the NOOP reply.
TEST_F(TestTcpServer, GreetingShapes) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"FTP Server ready.", "220 FTP Server ready.\r\n"},
      {"a\r\nb", "220-a\r\n220 b\r\n"},
      // A code without lines still ends in a blank, or clients wait for more.
      {"", "220 \r\n"},
  };
  for (const Case& c : cases) {
    engine::TFTPServer s;
    s.Bindings = {{"127.0.0.1", 0}};
    s.Greeting.SetCodeAndText(220, c.text);
    s.SetActive(true);
    RawFtpClient client;
    ASSERT_TRUE(client.Connect(s.BoundPort()));
    EXPECT_EQ(client.ReadReply(), c.wire) << "greeting text: " << c.text;
    EXPECT_EQ(client.Command("NOOP"), kNoopReply);
  }
}

// The verb matches without regard to case and must be followed by the end of the line or by a
// blank, after which anything is ignored. A leading blank, a tab or extra letters make the line
// unknown. The client is not logged in, yet unknown verbs get 500 and not 530.
TEST_F(TestTcpServer, LineMatchingRules) {
  RawFtpClient c = Connect();
  struct Case {
    std::string bytes;
    const char* reply;
  };
  const Case cases[] = {
      {"NOOP\r\n", kNoopReply},
      {"noop\r\n", kNoopReply},
      {"nOoP\r\n", kNoopReply},
      {"NOOP \r\n", kNoopReply},
      {"NOOP anything at all\r\n", kNoopReply},
      {"NOOP\n", kNoopReply},  // a bare LF ends a line too
      {"NOOPX\r\n", kUnknown},
      {" NOOP\r\n", kUnknown},
      {"NOOP\tx\r\n", kUnknown},
      {"NOOP\r\r\n", kUnknown},  // only one CR is taken off: the line is NOOP CR
      {"CWDX /\r\n", kUnknown},
      {"XYZZY\r\n", kUnknown},
      {"\xFF\xF4\xFF\xF2" "ABORX\r\n", kUnknown},
  };
  // All cases share one connection, so each line must get exactly one reply and leave the session
  // running for the next.
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(k.bytes));
    EXPECT_EQ(c.ReadReply(), k.reply) << "line: " << k.bytes;
  }
}

// Three empty lines, ended by CRLF, a bare LF and CRLF, are skipped silently. The final Drain
// checks that no late replies to them arrive after the NOOP's.
TEST_F(TestTcpServer, EmptyLinesGetNoReply) {
  RawFtpClient c = Connect();
  ASSERT_TRUE(c.Send("\r\n\n\r\n"));
  ASSERT_TRUE(c.Send("NOOP\r\n"));
  EXPECT_EQ(c.ReadReply(), kNoopReply);
  EXPECT_EQ(c.Drain(100), "");
}

// The limit counts every byte before the LF, including the CR. 16383 X plus CR is 16384 and is
// accepted. 16384 X plus CR is 16385 and closes the session. 16384 X plus a bare LF is 16384 again
// and is accepted.
TEST_F(TestTcpServer, LineLengthBoundary) {
  // 16383 bytes and CR: 16384 before the LF, the most allowed.
  {
    RawFtpClient c = Connect();
    ASSERT_TRUE(c.Send(std::string(16383, 'X') + "\r\n"));
    EXPECT_EQ(c.ReadReply(), kUnknown);
    EXPECT_EQ(c.Command("NOOP"), kNoopReply);
  }
  // 16384 bytes and CR: one too many; the session ends without a word.
  {
    RawFtpClient c = Connect();
    ASSERT_TRUE(c.Send(std::string(16384, 'X') + "\r\n"));
    std::string extra;
    EXPECT_TRUE(c.WaitClosed(kWaitMs, &extra));
    EXPECT_EQ(extra, "");
  }
  // 16384 bytes and a bare LF: exactly the limit.
  {
    RawFtpClient c = Connect();
    ASSERT_TRUE(c.Send(std::string(16384, 'X') + "\n"));
    EXPECT_EQ(c.ReadReply(), kUnknown);
  }
  // A flood without any LF is cut off as well, long before it ends.
  {
    RawFtpClient c = Connect();
    // The send result is not checked because the server may close the connection while the 200000
    // bytes are still going out.
    c.Send(std::string(200000, 'X'));  // may fail part-way once the server closes
    EXPECT_TRUE(c.WaitClosed());
  }
  // Every connection above has ended by now, including the two the server cut off, so no session
  // may be left behind.
  EXPECT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
}

// The fixed seed makes the junk the same on every run. Lines of 0 to 299 random bytes stay far
// below the line limit, so the session is never cut for length. Their endings alternate between LF
// and CRLF.
TEST_F(TestTcpServer, GarbageNeverHurtsTheSession) {
  RawFtpClient c = Connect();
  std::mt19937 rng(1234);
  std::string junk;
  for (int line = 0; line < 200; ++line) {
    const int len = static_cast<int>(rng() % 300);
    for (int i = 0; i < len; ++i) {
      char b = static_cast<char>(rng() & 0xFF);
      // Any LF is turned into a NUL, so random bytes never end a line early and the junk holds
      // exactly 200 lines plus the three added below.
      if (b == '\n') b = '\0';
      junk.push_back(b);
    }
    junk += line % 2 ? "\r\n" : "\n";
  }
  // The string constructors with an explicit length keep the embedded NULs. Seven and five bytes
  // include the CRLF.
  junk += std::string("US\0ER\r\n", 7) + "\x80\xFF\xFE\r\n" + std::string("\0\0\0\r\n", 5);
  ASSERT_TRUE(c.Send(junk));
  ASSERT_TRUE(c.SendLine("NOOP"));
  // Every junk line gets at most a reply; the NOOP after them is answered.
  std::string all;
  EXPECT_TRUE(Eventually([&] {
    all += c.Drain(50);
    // kNoopReply is 30 bytes long. The poll keeps collecting until the text ends with it, which
    // happens only once the replies to all the junk lines have come in ahead of it.
    return all.size() >= 30 && all.compare(all.size() - 30, 30, kNoopReply) == 0;
  }));
  // A second NOOP on the same connection proves the session is still running after the flood.
  EXPECT_EQ(c.Command("NOOP"), kNoopReply);
}

// Code 0 makes the refusal a bare text line with no code, as the wire table below shows. The
// second client reads that line and then the close, and it never gets a session.
TEST_F(TestTcpServer, ConnectionLimit) {
  server.MaxConnections = 1;
  server.MaxConnectionReply.SetCodeAndText(0, "Maximum connection limit reached for.");
  RawFtpClient first = Login();

  RawFtpClient second;
  ASSERT_TRUE(second.Connect(Port()));
  std::string got;
  EXPECT_TRUE(second.WaitClosed(kWaitMs, &got));
  EXPECT_EQ(got, "Maximum connection limit reached for.\r\n");
  EXPECT_EQ(first.Command("PWD"), "257 \"/\" is  is working directory.\r\n");

  EXPECT_EQ(first.Command("QUIT"), "221 Goodbye.\r\n");
  // The third connection waits until the first session is gone, since under a limit of one it
  // could otherwise still be refused.
  ASSERT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  RawFtpClient third = Connect();  // greeted normally
  EXPECT_EQ(third.Command("NOOP"), kNoopReply);
  // Only the first client's session ended through OnDisconnect. The refused one never had a
  // session and the third is still open.
  EXPECT_EQ(disconnects.load(), 1) << "a refused client never has a session";
}

TEST_F(TestTcpServer, QuitClosesAndDisconnectFiresOnce) {
  RawFtpClient c = Connect();
  // Text after QUIT is ignored. The 221 is the last thing sent, and the close follows with no
  // extra bytes.
  EXPECT_EQ(c.Command("QUIT with any text"), "221 Goodbye.\r\n");
  std::string extra;
  EXPECT_TRUE(c.WaitClosed(kWaitMs, &extra));
  EXPECT_EQ(extra, "");
  ASSERT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  EXPECT_EQ(disconnects.load(), 1);
}

// The client sends an unfinished line and leaves the scope, which closes its socket. The server
// has to end the session on that end of input alone, with no command to act on.
TEST_F(TestTcpServer, ClientThatLeavesEndsItsSession) {
  {
    RawFtpClient c = Connect();
    c.Send("NOO");  // half a line, then gone
  }
  ASSERT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  EXPECT_EQ(disconnects.load(), 1);
}

// The failing CWD handler's message is split into lines, and each line takes the row's 550, with a
// hyphen on all but the last.
TEST_F(TestTcpServer, TwoLineFailureMessageOnA550Row) {
  failMessage = "a\r\nb";
  RawFtpClient c = Login();
  failHandlers = true;
  EXPECT_EQ(c.Command("CWD x"), "550-a\r\n550 b\r\n");
  // The NOOP after the failure shows that a throwing handler only fails its own command and does
  // not end the session.
  failHandlers = false;
  EXPECT_EQ(c.Command("NOOP"), kNoopReply);
}

// CR, LF and CRLF each end a line. "\r\r\n" is a CR and then a CRLF, which makes two breaks and so
// an empty middle line. "\n\r" is also two breaks. A break at the very end adds nothing, and empty
// text has no lines at all.
TEST(TestReplies, SplittingAndWireForm) {
  struct Split {
    std::string text;
    std::vector<std::string> lines;
  };
  const Split splits[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},  // a break at the very end adds no line
      {"\r\n", {""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {" x \r\n\r\n", {" x ", ""}},
  };
  for (const Split& k : splits) EXPECT_EQ(engine::SplitLines(k.text), k.lines) << k.text;

  struct Wire {
    int code;
    std::string text;
    std::string wire;
  };
  // A positive code prefixes every line, with a hyphen before all lines but the last. Code 0 or -1
  // sends the lines bare. A code with empty text still gives one "220 " line, while code 0 with
  // empty text gives nothing.
  const Wire wires[] = {
      {200, "ok", "200 ok\r\n"},
      {214, "a\rb\r\nc", "214-a\r\n214-b\r\n214 c\r\n"},
      {220, "", "220 \r\n"},
      {211, "\r\n123 x", "211-\r\n211 123 x\r\n"},  // lines go out as they are
      {0, "plain", "plain\r\n"},
      {-1, "a\nb", "a\r\nb\r\n"},
      {0, "", ""},
  };
  for (const Wire& k : wires) {
    engine::TRFCReply r(k.code, k.text);
    EXPECT_EQ(r.FormatForWire(), k.wire) << k.code << " " << k.text;
    // In these cases HasContent is true exactly when the wire form is not empty, so the {0, ""}
    // case has no content.
    EXPECT_EQ(r.HasContent(), !k.wire.empty());
  }
}

// The fixture installs no OnPASV, so one is set here that fails like the others. PASS has no code
// of its own and falls back to ReplyExceptionCode 451, while CWD keeps its 550.
TEST_F(TestTcpServer, ServerWideFailureCode) {
  // With a server-wide code, rows without their own code answer failures too.
  server.ReplyExceptionCode = 451;
  server.OnPASV = [this](TFTPServerThread&, std::string&, std::uint16_t&) { MaybeFail(); };
  RawFtpClient c = Login();
  failHandlers = true;
  EXPECT_EQ(c.Command("PASV"), "451 boom\r\n");
  EXPECT_EQ(c.Command("CWD x"), "550 boom\r\n") << "the row's own code comes first";
  failHandlers = false;
  EXPECT_EQ(c.Command("NOOP"), kNoopReply);
}

// ---------------------------------------------------------------- activation

TEST_F(TestTcpServer, DeactivateWithoutClients) {
  // Port() activates the server, so there is a listener to take down.
  Port();
  const auto t0 = std::chrono::steady_clock::now();
  server.SetActive(false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(server.Active());
  EXPECT_GE(ms, 200);  // one waiting step
  EXPECT_LT(ms, 1500);
}

// Deactivation ends both the logged-in session and the one that never logged in, and OnDisconnect
// fires for each. The listener is closed as well, so a new connect to the same port fails.
TEST_F(TestTcpServer, DeactivateClosesClientSessions) {
  RawFtpClient a = Login();
  RawFtpClient b = Connect();
  const std::uint16_t port = server.BoundPort();
  const auto t0 = std::chrono::steady_clock::now();
  server.SetActive(false);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 2000);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.SessionCount(), 0u);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(disconnects.load(), 2);
  RawSocket late;
  EXPECT_FALSE(late.Connect("127.0.0.1", port, nullptr, 500));
}

// The CWD handler blocks on the condition variable. The five-second bound keeps it from hanging
// the run forever if the test stops before it sets release.
TEST_F(TestTcpServer, DeactivationTimesOutOnAStuckSession) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  server.TerminateWaitTime = 600;  // two waiting steps
  server.OnChangeDirectory = [&](TFTPServerThread&, std::string&) {
    Log("stuck");
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
  };
  RawFtpClient c = Login();
  ASSERT_TRUE(c.SendLine("CWD x"));
  // Deactivation starts only after the session thread has logged "stuck", so the session is surely
  // inside the blocking handler.
  ASSERT_TRUE(Eventually([&] { return LastEvent() == "stuck"; }));
  const std::uint16_t port = server.BoundPort();
  // The wait for the session ends after TerminateWaitTime and throws. The server still reports
  // active, but its listener is already closed.
  EXPECT_THROW(server.SetActive(false), net::ETerminateThreadTimeout);
  EXPECT_TRUE(server.Active()) << "still reading active";
  RawSocket late;
  EXPECT_FALSE(late.Connect("127.0.0.1", port, nullptr, 500)) << "the listener is gone already";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Once released, the handler returns and the session can end, so this second call succeeds and
  // OnDisconnect has fired once.
  server.SetActive(false);  // the session has ended now
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(disconnects.load(), 1);
}

// While holder occupies the port, activation throws ECouldNotBindSocket and the server stays
// inactive. The 41 command handlers are already in place after the failed attempt. They are still
// 41 after two more activations, so the table is not appended to again.
TEST_F(TestTcpServer, BindFailureAndReactivation) {
  RawListener holder;
  ASSERT_TRUE(holder.Open());
  server.Bindings = {{"127.0.0.1", holder.Port()}};
  try {
    server.SetActive(true);
    FAIL() << "activation on a held port succeeded";
  } catch (const net::ECouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.CommandHandlers.Count(), 41u);

  const std::uint16_t held = holder.Port();
  holder = RawListener();  // frees the port
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.BoundPort(), held);
  server.SetActive(false);
  server.SetActive(true);
  EXPECT_EQ(server.CommandHandlers.Count(), 41u) << "the table is built once";
  RawFtpClient c;
  ASSERT_TRUE(c.Connect(held));
  EXPECT_EQ(c.ReadReply(), "220 FTP Server ready.\r\n");
}

// The probe finds a port that is free and then releases it. The first activation, with no
// bindings, binds DefaultPort and records it in Bindings. The later change of DefaultPort to
// 65000, or to 65001 if the first port was 65000, does not move the recorded binding.
TEST_F(TestTcpServer, BindingsStayAfterDefaultPortChanges) {
  engine::TFTPServer s;
  RawListener probe;  // a port that is free right now
  ASSERT_TRUE(probe.Open());
  const std::uint16_t first = probe.Port();
  probe = RawListener();
  s.DefaultPort = first;
  s.SetActive(true);
  s.SetActive(false);
  s.DefaultPort = first == 65000 ? 65001 : 65000;
  s.SetActive(true);
  EXPECT_EQ(s.BoundPort(), first);
  ASSERT_EQ(s.Bindings.size(), 1u);
  EXPECT_EQ(s.Bindings[0].Port, first);
}

// SetEmulateSystem rewrites SystemType only when it equals one of the two known texts, ignoring
// case, with nothing extra; "UNIX type: L8. " with a trailing blank stays. DOS picks the Windows
// text, UNIX and VAX pick the UNIX text, and Other leaves it unchanged. EmulateSystem returns the
// value set in every case.
TEST(TestEmulateSystem, SetterTable) {
  struct Case {
    const char* before;
    engine::TFTPSystems value;
    const char* after;
  };
  const Case cases[] = {
      {"UNIX type: L8.", engine::ftpsDOS, "Windows 9x/NT."},
      {"unix TYPE: l8.", engine::ftpsDOS, "Windows 9x/NT."},
      {"Windows 9x/NT.", engine::ftpsUNIX, "UNIX type: L8."},
      {"Windows 9x/NT.", engine::ftpsVAX, "UNIX type: L8."},
      {"Windows 9x/NT.", engine::ftpsOther, "Windows 9x/NT."},
      {"UNIX type: L8.", engine::ftpsOther, "UNIX type: L8."},
      {"WIN32", engine::ftpsDOS, "WIN32"},
      {"WIN32", engine::ftpsUNIX, "WIN32"},
      {"UNIX type: L8. ", engine::ftpsDOS, "UNIX type: L8. "},
  };
  for (const Case& c : cases) {
    engine::TFTPServer s;
    s.SystemType = c.before;
    s.SetEmulateSystem(c.value);
    EXPECT_EQ(s.SystemType, c.after) << c.before << " -> " << int(c.value);
    EXPECT_EQ(s.EmulateSystem(), c.value);
  }
  engine::TFTPServer fresh;
  EXPECT_EQ(fresh.EmulateSystem(), engine::ftpsDOS);
  EXPECT_EQ(fresh.SystemType, "WIN32");
}

// ---------------------------------------------------------------- login

class TestFtpAuthentication : public FtpServerTest {};

// Every command in the list gets 530 before login, including the prefixed ABOR and the lowercase
// abor. The second table lists the commands answered anyway, each with a fixed reply.
TEST_F(TestFtpAuthentication, BeforeLoginEveryGatedCommandIs530) {
  RawFtpClient c = Connect();
  const char* gated[] = {"CWD /", "CDUP", "REIN", "PORT 127,0,0,1,1,1", "PASV", "TYPE I", "STRU F", "MODE S",
                         "RETR f", "STOR f", "STOU", "APPE f", "ALLO 5", "REST 5", "RNFR a", "RNTO b", "ABOR",
                         "\xFF\xF4\xFF\xFF" "ABOR", "abor", "DELE f", "RMD d", "MKD d", "PWD", "LIST", "NLST",
                         "SITE HELP", "SYST", "STAT", "XMKD d", "XRMD d", "XPWD", "XCUP", "OPTS UTF8 ON", "SIZE f"};
  for (const char* line : gated) EXPECT_EQ(c.Command(line), kNotLoggedIn) << line;

  struct Fixed {
    const char* line;
    const char* reply;
  };
  const Fixed open[] = {
      {"ACCT x", "202 \"ACCT\" Command not implemented.\r\n"},
      {"SMNT /x", "250 Requested file action okay, completed.\r\n"},
      {"HELP", "214 HELP Command\r\n"},
      {"HELP anything", "214 HELP Command\r\n"},
      {"NOOP", kNoopReply},
      {"FEAT", "502 Syntax error, command unrecognized.\r\n"},
  };
  for (const Fixed& f : open) EXPECT_EQ(c.Command(f.line), f.reply) << f.line;
  // The fixture's handlers all log, so an empty log shows that none of them ran for any of these
  // commands.
  EXPECT_TRUE(Events().empty()) << "no handler runs before login";
  EXPECT_EQ(c.Command("QUIT"), "221 Goodbye.\r\n");
  EXPECT_TRUE(c.WaitClosed());
}

// The steps run in order on one connection. A refused PASS keeps the announced user, so PASS can
// be retried without USER. A PASS while logged in is checked again, and a wrong one logs out. USER
// and REIN both log out, and after REIN a PASS needs USER first. dora's first attribute "1" marks
// her account disabled. With anonymous logins off, "anonymous" is an ordinary name that has no
// account.
TEST_F(TestFtpAuthentication, NamedLoginFlows) {
  RawFtpClient c = Connect();
  const char* userOk = "331 User name okay, need password.\r\n";
  const char* loggedIn = "230 User logged in, proceed.\r\n";
  const char* pwd = "257 \"/\" is  is working directory.\r\n";
  struct Step {
    const char* line;
    const char* reply;
  };
  const Step steps[] = {
      {"PASS secret", "503 Login with USER first.\r\n"},
      {"USER", "332 Need account for login.\r\n"},
      {"PASS secret", kNotLoggedIn},  // checked against the empty name
      {"USER alice", userOk},
      {"PASS wrong", kNotLoggedIn},
      {"PWD", kNotLoggedIn},
      {"PASS secret", loggedIn},  // a refused named user may try again without USER
      {"PWD", pwd},
      {"PASS secret", loggedIn},  // checked again while logged in
      {"PASS wrong", kNotLoggedIn},
      {"PWD", kNotLoggedIn},  // ... and a refusal logs out
      {"PASS secret", loggedIn},
      {"USER bob", userOk},  // a new USER logs out
      {"PWD", kNotLoggedIn},
      {"USER dora", userOk},
      {"PASS secret", kNotLoggedIn},  // disabled account
      {"USER anonymous", userOk},     // anonymous logins are off: an ordinary name
      {"PASS a@b.c", kNotLoggedIn},
      {"user ALICE", userOk},
      {"PASS secret", loggedIn},
      {"REIN", "220 Service ready for new user.\r\n"},
      {"PWD", kNotLoggedIn},
      {"PASS secret", "503 Login with USER first.\r\n"},
      {"USER alice", userOk},
      {"PASS secret", loggedIn},
      {"PWD", pwd},
  };
  for (const Step& s : steps) EXPECT_EQ(c.Command(s.line), s.reply) << s.line;
  auto events = Events();
  // Logins as "alice" succeed four times in the steps above. "user ALICE" succeeds too, but
  // LoginName keeps the case as typed, so it logs "after ALICE".
  EXPECT_EQ(std::count(events.begin(), events.end(), "after alice"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "after ALICE"), 1);
}

// Only the single blank after PASS is removed. "PASS  two  words " yields " two  words ", which
// matches the stored password, while the line with one fewer blank does not.
TEST_F(TestFtpAuthentication, PasswordWithBlanksIsTakenWhole) {
  users.Accounts()[0].Password = " two  words ";
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS two  words"), kNotLoggedIn);
  EXPECT_EQ(c.Command("PASS  two  words "), "230 User logged in, proceed.\r\n");
}

// FTP, Guest, anonymous and ftp are all taken as anonymous names, whatever their case. The strict
// check wants "@" or "." in the password. An empty PASS also forgets the user, so the next PASS
// gets 503.
TEST_F(TestFtpAuthentication, AnonymousRules) {
  server.AllowAnonymousLogin = true;
  const char* anonOk = "331 Anonymous login OK, send e-mail as password.\r\n";
  const char* anonIn = "230 Anonymous user logged in, proceed.\r\n";
  struct Step {
    const char* line;
    const char* reply;
  };
  const Step strict[] = {
      {"USER FTP", anonOk},
      {"PASS", kNotLoggedIn},  // empty: refused and the user forgotten
      {"PASS x@y", "503 Login with USER first.\r\n"},
      {"USER Guest", anonOk},
      {"PASS nobody", kNotLoggedIn},  // neither "@" nor "."
      {"USER anonymous", anonOk},
      {"PASS me.", anonIn},  // a "." alone is enough
      {"PWD", "257 \"/\" is  is working directory.\r\n"},
      {"USER alice", "331 User name okay, need password.\r\n"},  // named users still work
      {"PASS secret", "230 User logged in, proceed.\r\n"},
  };
  {
    RawFtpClient c = Connect();
    for (const Step& s : strict) EXPECT_EQ(c.Command(s.line), s.reply) << s.line;
  }
  // The server is taken down before the setting changes, and Connect activates it again through
  // Port().
  server.SetActive(false);
  server.AnonymousPassStrictCheck = false;
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("USER ftp"), anonOk);
  EXPECT_EQ(c.Command("PASS x"), anonIn);
}

// With no store, each PASS calls OnUserLogin with ok starting false. The wrong password and the
// right one make two calls.
TEST_F(TestFtpAuthentication, OnUserLoginWhenThereIsNoStore) {
  std::atomic<int> calls{0};
  server.SetUserAccounts(nullptr);
  server.OnUserLogin = [&](TFTPServerThread&, const std::string& user, const std::string& pass, bool& ok) {
    ++calls;
    EXPECT_FALSE(ok) << "the flag starts false";
    ok = user == "carol" && pass == "pw";
  };
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("USER carol"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS nope"), kNotLoggedIn);
  EXPECT_EQ(c.Command("PASS pw"), "230 User logged in, proceed.\r\n");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(LastEvent(), "after carol");
}

// With neither a store nor OnUserLogin, every PASS is refused. The second refusal is 530 and not
// 503, so the user stays announced.
TEST_F(TestFtpAuthentication, NeitherStoreNorEventRefuses) {
  server.SetUserAccounts(nullptr);
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS secret"), kNotLoggedIn);
  EXPECT_EQ(c.Command("PASS secret"), kNotLoggedIn) << "the user stays announced";
}

// The manager is destroyed at the end of its scope, after which UserAccounts() reports nullptr.
// Logins then go to OnUserLogin, which accepts only "event".
TEST_F(TestFtpAuthentication, DestroyedStoreFallsBackToOnUserLogin) {
  server.OnUserLogin = [](TFTPServerThread&, const std::string&, const std::string& pass, bool& ok) {
    ok = pass == "event";
  };
  {
    accounts::TUserManager temporary;
    server.SetUserAccounts(&temporary);
  }
  EXPECT_EQ(server.UserAccounts(), nullptr);
  RawFtpClient c = Connect();
  EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS event"), "230 User logged in, proceed.\r\n");
}

// Each case builds its own server, so only the handler set here throws. With the store set,
// OnUserLogin plays no part. Without it, OnUserLogin is the check. In both cases the session
// closes with no reply to PASS.
TEST_F(TestFtpAuthentication, FailingLoginHandlersEndTheSession) {
  struct Case {
    bool afterLogin;  // which handler fails: OnAfterUserLogin or OnUserLogin
  };
  for (Case k : {Case{true}, Case{false}}) {
    engine::TFTPServer s;
    s.Bindings = {{"127.0.0.1", 0}};
    if (k.afterLogin) {
      s.SetUserAccounts(&users);
      s.OnAfterUserLogin = [](TFTPServerThread&) { throw std::runtime_error("after"); };
    } else {
      s.OnUserLogin = [](TFTPServerThread&, const std::string&, const std::string&, bool&) {
        throw std::runtime_error("login");
      };
    }
    s.SetActive(true);
    RawFtpClient c;
    ASSERT_TRUE(c.Connect(s.BoundPort()));
    // The greeting is read and dropped so that the next read is the reply to USER.
    c.ReadReply();
    EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
    ASSERT_TRUE(c.SendLine("PASS secret"));
    std::string extra;
    EXPECT_TRUE(c.WaitClosed(kWaitMs, &extra));
    EXPECT_EQ(extra, "") << "afterLogin=" << k.afterLogin;
  }
}

// Each prefixed form and the lowercase one is taken as ABOR. It gets 530 before login, where ABORX
// got 500 in LineMatchingRules, and 226 once logged in.
TEST_F(TestFtpAuthentication, TelnetAborWords) {
  RawFtpClient c = Connect();
  const std::string words[] = {"\xFF\xF4\xFF\xFF" "ABOR", "\xFF\xF4\xFF\xF2" "ABOR", "\xFF\xF4\xFF" "ABOR",
                               "\xFF\xF4\xFF\xFF" "abor"};
  for (const std::string& w : words) EXPECT_EQ(c.Command(w), kNotLoggedIn);
  EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS secret"), "230 User logged in, proceed.\r\n");
  for (const std::string& w : words) EXPECT_EQ(c.Command(w), "226 ABOR Command successful.\r\n");
}

}  // namespace
}  // namespace orvanti::test
