// FtpTransferTest.cpp -- data connections on the wire: downloads, uploads, listings, ABOR and sessions that end mid-transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/FTPServer.h"
#include "tests/engine/FtpTestServer.h"

namespace orvanti::test {
namespace {

using engine::TFTPServerThread;

// The exact reply a session gives to PWD at the root; tests send PWD after a failure or an abort
// and compare with it to show that the session still answers in step.
const char* const kPwdRoot = "257 \"/\" is  is working directory.\r\n";

// ---------------------------------------------------------------- downloads

class TestFtpRetrieveData : public FtpServerTest {};

// A 300000-byte binary payload fetched over a passive channel must come back byte for byte. The
// control connection must carry exactly 150 then 226, and the logged path must be absolute even
// though RETR named the file relative to the root.
TEST_F(TestFtpRetrieveData, BinaryBytesArriveUnchanged) {
  const std::string payload = BinaryPayload(300000);
  files.Put("/bin.dat", payload);
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("TYPE A"), "200 Type set to A.\r\n");  // recorded, changes nothing
  std::string replies;
  // Comparing with the original payload after TYPE A shows that no byte was translated on the way.
  EXPECT_EQ(Retrieve(c, "bin.dat", &replies), payload);
  EXPECT_EQ(replies, std::string(kOpening150) + kClosing226);
  EXPECT_EQ(LastEvent(), "retr /bin.dat");
}

// All cases share one session and run in order, so each depends on the one before. The case
// without REST must get the whole file, which proves that the offset 100 from the first case was
// used up. Malformed, negative and out-of-range offsets are still answered 350, but the transfer
// then starts at 0.
TEST_F(TestFtpRetrieveData, RestartOffsets) {
  const std::string file = BinaryPayload(1000);
  files.Put("/f", file);
  RawFtpClient c = Login();
  struct Case {
    const char* rest;  // nullptr: no REST before the RETR
    std::string bytes;
    std::string replies;
  };
  const std::string ok = std::string(kOpening150) + kClosing226;
  // REST 1000 on the 1000-byte file yields no data and a normal 226. REST 1001 lies past the end
  // and yields 150 then 426. 2147483648 is one more than the largest 32-bit signed value.
  const Case cases[] = {
      {"REST 100", file.substr(100), ok},
      {nullptr, file, ok},  // the offset served one transfer only
      {"REST 1000", "", ok},
      {"REST 1001", "", std::string(kOpening150) + kAborted426},
      {"REST abc", file, ok},
      {"REST -5", file, ok},
      {"REST 2147483648", file, ok},
  };
  for (const Case& k : cases) {
    if (k.rest) {
      // Every REST form, malformed ones included, gets the same 350 reply, so the reply alone
      // never shows whether an offset was accepted.
      EXPECT_EQ(c.Command(k.rest), "350 Requested file action pending further information.\r\n");
    }
    std::string replies;
    // The streamed text names the REST line, so a failure points at its case.
    EXPECT_EQ(Retrieve(c, "f", &replies), k.bytes) << (k.rest ? k.rest : "no REST");
    EXPECT_EQ(replies, k.replies) << (k.rest ? k.rest : "no REST");
  }
}

// The passive socket gives RETR a channel, so the 550 comes from the missing file and not from a
// 425. SIZE then serves as a probe: its event still reports rest=7, which shows that a failed RETR
// does not use up a pending offset.
TEST_F(TestFtpRetrieveData, MissingFileKeepsTheRestartOffset) {
  RawFtpClient c = Login();
  RawSocket data = c.OpenPasv();
  c.Command("REST 7");
  EXPECT_EQ(c.Command("RETR nothing"), "550 Requested action aborted: local error in processing.\r\n");
  c.Command("SIZE x");
  EXPECT_EQ(LastEvent(), "size /x rest=7 allo=0");
}

TEST_F(TestFtpRetrieveData, ActiveConnectionsAndReuse) {
  // The real default: active connections come from port 20 where the
  // system lets us bind it, from a port of its choice where not.
  server.DefaultDataPort = 20;
  files.Put("/f", "active bytes");
  RawListener listener;
  ASSERT_TRUE(listener.Open());
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("PORT " + listener.PortArgument()), "200 PORT Command successful.\r\n");
  // An active channel connects again for every transfer.
  for (int round = 0; round < 2; ++round) {
    // The 150 arrives before the server connects back, so Accept comes after the reply. The server
    // closes the data connection after the bytes, which is what ends ReadUntilClose; only then is
    // the 226 read.
    EXPECT_EQ(c.Command("RETR f"), kOpening150);
    RawSocket data = listener.Accept();
    ASSERT_TRUE(data.Valid()) << "round " << round;
    EXPECT_EQ(data.ReadUntilClose(), "active bytes");
    EXPECT_EQ(c.ReadReply(), kClosing226);
  }
  // REIN keeps the channel: after a new login the same PORT serves.
  EXPECT_EQ(c.Command("REIN"), "220 Service ready for new user.\r\n");
  EXPECT_EQ(c.Command("USER alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS secret"), "230 User logged in, proceed.\r\n");
  // Transferring without a new PORT after REIN and a fresh login proves that the earlier address
  // was kept.
  EXPECT_EQ(c.Command("RETR f"), kOpening150);
  RawSocket data = listener.Accept();
  ASSERT_TRUE(data.Valid());
  EXPECT_EQ(data.ReadUntilClose(), "active bytes");
  EXPECT_EQ(c.ReadReply(), kClosing226);
}

// The listener lives only inside the block, so by the time of the PORT command nobody listens on
// its port. PORT is still accepted with 200. The failure shows only after RETR, as 150 followed by
// 426, and PWD then shows that the session carries on.
TEST_F(TestFtpRetrieveData, ActiveConnectionRefusedGoesOn) {
  files.Put("/f", "x");
  RawFtpClient c = Login();
  std::uint16_t port;
  {
    RawListener gone;  // a port nobody listens on any more
    ASSERT_TRUE(gone.Open());
    port = gone.Port();
  }
  // The port is split into a high and a low byte, for example 50000 gives 195 and 80, because
  // 195*256+80 = 50000.
  EXPECT_EQ(c.Command("PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256)),
            "200 PORT Command successful.\r\n");
  EXPECT_EQ(c.Command("RETR f"), kOpening150);
  EXPECT_EQ(c.ReadReply(), kAborted426);
  EXPECT_EQ(c.Command("PWD"), kPwdRoot);
}

// After one passive transfer the channel is spent, and nobody connects again. Each later transfer
// command still sends its opening reply (125 for LIST, 150 for the others), and then 426 when no
// connection comes.
TEST_F(TestFtpRetrieveData, IdlePassiveChannelIsNotReused) {
  files.Put("/f", "once");
  RawFtpClient c = Login();
  EXPECT_EQ(Retrieve(c, "f"), "once");
  struct Case {
    const char* line;
    const char* first;
  };
  for (Case k : {Case{"RETR f", kOpening150}, Case{"STOR g", kOpening150}, Case{"LIST", kOpening125}}) {
    EXPECT_EQ(c.Command(k.line), k.first) << k.line;
    EXPECT_EQ(c.ReadReply(), kAborted426) << k.line;
  }
  EXPECT_FALSE(files.Get("/g")) << "a store that cannot connect opens no file";
  EXPECT_EQ(c.Command("PWD"), kPwdRoot);
}

// With no PASV or PORT at all, each of the six transfer commands is refused with 425 straight
// away.
TEST_F(TestFtpRetrieveData, NoDataChannelIs425) {
  files.Put("/f", "x");
  RawFtpClient c = Login();
  for (const char* line : {"RETR f", "STOR f", "APPE f", "STOU", "LIST", "NLST"}) {
    EXPECT_EQ(c.Command(line), kNoChannel425) << line;
  }
  // Draining for 100 ms catches any reply that might trail the 425s.
  EXPECT_EQ(c.Drain(100), "") << "no 150 and no late reply";
  auto events = Events();
  EXPECT_EQ(events.back(), "after alice") << "no handler was asked for a stream";
}

TEST_F(TestFtpRetrieveData, DataConnectionFromAnotherHostIsRefused) {
  {
    RawListener probe;
    if (!probe.Open("127.0.0.2")) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  files.Put("/secret", "not for strangers");
  RawFtpClient c = Login();
  std::string reply;
  RawSocket thief = c.OpenPasv(&reply, "127.0.0.2");
  ASSERT_TRUE(thief.Valid()) << reply;
  EXPECT_EQ(c.Command("RETR secret"), kOpening150);
  EXPECT_EQ(c.ReadReply(), kAborted426);
  bool closed = false;
  EXPECT_EQ(thief.ReadUntilClose(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(c.Command("PWD"), kPwdRoot);
  // A new PASV, connected from the control client's own address, still delivers the file.
  EXPECT_EQ(Retrieve(c, "secret"), "not for strangers") << "the client itself still gets it";
}

TEST_F(TestFtpRetrieveData, TwoSessionsTransferAtOnce) {
  // 3 << 20 is 3145728 bytes. The second argument gives each payload its own content, so bytes
  // mixed up between the sessions would fail the comparison.
  const std::string one = BinaryPayload(3 << 20, 1), two = BinaryPayload(3 << 20, 2);
  files.Put("/one", one);
  files.Put("/two", two);
  // Both sessions ask for the default data port: one of them cannot have it.
  server.DefaultDataPort = 20;
  RawFtpClient a = Login(), b = Login();
  RawSocket da = a.OpenPasv(), db = b.OpenPasv();
  EXPECT_EQ(a.Command("RETR one"), kOpening150);
  EXPECT_EQ(b.Command("RETR two"), kOpening150);
  std::string ga, gb;
  // The second data socket is read on its own thread, so both transfers are drained at the same
  // time.
  std::thread reader([&] { gb = db.ReadUntilClose(10000); });
  ga = da.ReadUntilClose(10000);
  reader.join();
  // EXPECT_TRUE with == keeps a failure message down to the two sizes instead of printing
  // megabytes of payload.
  EXPECT_TRUE(ga == one) << "sizes " << ga.size() << " / " << one.size();
  EXPECT_TRUE(gb == two) << "sizes " << gb.size() << " / " << two.size();
  EXPECT_EQ(a.ReadReply(), kClosing226);
  EXPECT_EQ(b.ReadReply(), kClosing226);
}

// ---------------------------------------------------------------- uploads

class TestFtpStoreData : public FtpServerTest {};

// After CWD /dir, a relative STOR lands at /dir/up.bin. A later shorter STOR truncates the file,
// and an empty upload still creates an empty file.
TEST_F(TestFtpStoreData, BinaryBytesStoredUnchanged) {
  const std::string payload = BinaryPayload(500000, 3);
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("CWD /dir"), "250 CWD Command successful.\r\n");
  EXPECT_EQ(Store(c, "STOR up.bin", payload), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(LastEvent(), "stor /dir/up.bin");
  EXPECT_TRUE(files.Get("/dir/up.bin") == payload);
  // A second STOR replaces the bytes: the stream is cut where they end.
  EXPECT_EQ(Store(c, "STOR up.bin", "short"), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(files.Get("/dir/up.bin"), "short");
  EXPECT_EQ(Store(c, "STOR empty", ""), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(files.Get("/dir/empty"), "");
}

// APPE after REST 4 ignores the offset and appends 2 bytes, giving 12. REST 3 followed by STOR
// "XY" over "0123456789ab" keeps "012", writes "XY" and cuts the rest, giving "012XY". An APPE to
// a file that does not exist creates it.
TEST_F(TestFtpStoreData, AppendAndRestart) {
  files.Put("/f", "0123456789");
  RawFtpClient c = Login();
  const std::string ok = std::string(kOpening150) + kClosing226;
  EXPECT_EQ(c.Command("REST 4"), "350 Requested file action pending further information.\r\n");
  EXPECT_EQ(Store(c, "APPE f", "ab"), ok);
  EXPECT_EQ(LastEvent(), "stor /f append");
  EXPECT_EQ(files.Get("/f"), "0123456789ab");
  // APPE left the offset pending: the next RETR starts at 4.
  EXPECT_EQ(Retrieve(c, "f"), "456789ab");
  EXPECT_EQ(c.Command("REST 3"), "350 Requested file action pending further information.\r\n");
  EXPECT_EQ(Store(c, "STOR f", "XY"), ok);
  EXPECT_EQ(files.Get("/f"), "012XY") << "a restarted store keeps the bytes before the offset";
  EXPECT_EQ(Store(c, "APPE new", "fresh"), ok);
  EXPECT_EQ(files.Get("/new"), "fresh");
}

// ALLO 5000 pre-sizes the stream to 5000, yet the stored file holds exactly the 1000 bytes sent.
// REST 7000 on the 8000-byte file g, with "tail" sent, gives 7004 bytes: the first 7000 are kept
// and the end of the data cuts the file. An append to the 6000-byte file h gives 6001 bytes.
TEST_F(TestFtpStoreData, ReservedSizeNeverLeavesPadding) {
  RawFtpClient c = Login();
  const std::string data = BinaryPayload(1000, 4);
  EXPECT_EQ(c.Command("ALLO 5000"), "200 ALLO Command successful.\r\n");
  EXPECT_EQ(Store(c, "STOR f", data), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(largestStoreSize.load(), 5000) << "the stream was pre-sized";
  EXPECT_TRUE(files.Get("/f") == data);
  // The reservation stays for later stores, but never cuts a restarted one.
  files.Put("/g", std::string(8000, 'g'));
  // Command reads and drops the 350, keeping the control replies in step for the next Store.
  c.Command("REST 7000");
  EXPECT_EQ(Store(c, "STOR g", "tail"), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(files.Get("/g"), std::string(7000, 'g') + "tail");
  // Nor an append.
  files.Put("/h", std::string(6000, 'h'));
  EXPECT_EQ(Store(c, "APPE h", "!"), std::string(kOpening150) + kClosing226);
  EXPECT_EQ(files.Get("/h"), std::string(6000, 'h') + "!");
}

// STOU ignores its argument and names each upload Tmp followed by a number in the current
// directory. There must be three uploads, three distinct names and exactly three files, so none
// replaced another.
TEST_F(TestFtpStoreData, StouNeverReplacesAFile) {
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("CWD /in"), "250 CWD Command successful.\r\n");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Store(c, "STOU ignored", "unique " + std::to_string(i)), std::string(kOpening150) + kClosing226);
    std::string ev = LastEvent();
    // "stor /in/Tmp<n> new": a name in the current directory, n from 0 to 191.
    const std::string head = "stor /in/Tmp", tail = " new";
    ASSERT_TRUE(ev.size() > head.size() + tail.size() && ev.compare(0, head.size(), head) == 0 &&
                ev.compare(ev.size() - tail.size(), tail.size(), tail) == 0)
        << ev;
    // For "stor /in/Tmp42 new", head is 12 characters and tail is 4, which leaves "42".
    const std::string number = ev.substr(head.size(), ev.size() - head.size() - tail.size());
    ASSERT_TRUE(number.find_first_not_of("0123456789") == std::string::npos) << ev;
    EXPECT_LE(std::stoi(number), 191);
    EXPECT_EQ(std::to_string(std::stoi(number)), number) << "no leading zeros";
    // Skipping the 5 characters of "stor " leaves the path, for example "/in/Tmp42".
    names.push_back(ev.substr(5, ev.size() - 5 - tail.size()));
  }
  std::sort(names.begin(), names.end());
  // After sorting, unique returns end only when no two neighbours are equal.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "three different files";
  EXPECT_EQ(files.Names().size(), 3u);
}

// The client sends "half" and then closes the data socket. The server takes that close as the end
// of the upload, replies 226 and keeps the 4 bytes.
TEST_F(TestFtpStoreData, ClientClosingEarlyKeepsWhatArrived) {
  RawFtpClient c = Login();
  RawSocket data = c.OpenPasv();
  EXPECT_EQ(c.Command("STOR part"), kOpening150);
  data.SendAll("half");
  data.Close();
  EXPECT_EQ(c.ReadReply(), kClosing226);
  EXPECT_EQ(files.Get("/part"), "half");
}

// ---------------------------------------------------------------- listings

class TestFtpListingCmds : public FtpServerTest {
 protected:
  // The data bytes and control replies of one LIST or NLST line.
  std::pair<std::string, std::string> List(RawFtpClient& c, const std::string& line) {
    // A fresh passive channel is opened for each call, since a channel serves a single transfer.
    RawSocket data = c.OpenPasv();
    std::string replies = c.Command(line);
    std::string bytes;
    // Data is read only after the opening 125; any other first reply is the whole answer, and
    // bytes stays empty.
    if (replies == kOpening125) {
      bytes = data.ReadUntilClose();
      replies += c.ReadReply();
    }
    return {bytes, replies};
  }
  // STAT replies are single "211 " lines, not "211-" lines, so ReadReply would stop after the
  // first one; reading a set count of lines gets the whole block.
  static std::string ReadLines(RawFtpClient& c, int n) {
    std::string all;
    for (int i = 0; i < n; ++i) all += c.ReadLine();
    return all;
  }
};

TEST_F(TestFtpListingCmds, ListNlstAndStat) {
  RawFtpClient c = Login();
  const std::string ok = std::string(kOpening125) + kClosing226;
  const std::string rootLines =
      "-rwx------   1     user    group     1234 Jan 05 2003  a.txt\r\n"
      "drwx------   1     user    group      512 Jan 05 2003  pub\r\n";
  struct Case {
    const char* line;
    std::string bytes;
    const char* event;
  };
  // Options such as -la, or -a and -l with two spaces between them, are skipped, and the path
  // after them is listed. NLST, even in lower case, sends bare names only.
  const Case cases[] = {
      {"LIST", rootLines, "list /"},
      {"LIST -la", rootLines, "list /"},  // options name no path
      {"LIST -la sub", "-rwx------   1     user    group        7 Jan 05 2003  inner.bin\r\n", "list /sub"},
      {"LIST -a  -l sub", "-rwx------   1     user    group        7 Jan 05 2003  inner.bin\r\n", "list /sub"},
      {"NLST", "a.txt\r\npub\r\n", "list /"},
      {"nlst sub", "inner.bin\r\n", "list /sub"},
      {"LIST empty", "", "list /empty"},
  };
  for (const Case& k : cases) {
    auto [bytes, replies] = List(c, k.line);
    EXPECT_EQ(bytes, k.bytes) << k.line;
    EXPECT_EQ(replies, ok) << k.line;
    EXPECT_EQ(LastEvent(), k.event) << k.line;
  }
  // STAT answers on the control connection, between two 211 lines.
  ASSERT_TRUE(c.SendLine("STAT"));
  // The root has two entries, so the reply is four lines: the opening 211, the two listing lines
  // and the closing 211. The sub directory has one entry, so its reply is three lines.
  EXPECT_EQ(ReadLines(c, 4),
            "211 File status okay; about to open data connection.\r\n" + rootLines + "211 End of Status\r\n");
  ASSERT_TRUE(c.SendLine("STAT sub"));
  EXPECT_EQ(ReadLines(c, 3),
            "211 File status okay; about to open data connection.\r\n"
            "-rwx------   1     user    group        7 Jan 05 2003  inner.bin\r\n"
            "211 End of Status\r\n");
  EXPECT_EQ(LastEvent(), "list /sub");
}

// In DOS emulation the logged path ends with a backslash. Listing lines carry a size for files and
// <DIR> for directories.
TEST_F(TestFtpListingCmds, DosStyleAndSeparator) {
  server.SetEmulateSystem(engine::ftpsDOS);
  server.OnListDirectory = [this](TFTPServerThread&, const std::string& path, engine::TFTPListItems& list) {
    Log("list " + path);
    AddEntry(list, "a.txt", engine::ekFile, 1234);
    AddEntry(list, "pub", engine::ekDirectory, 0);
  };
  RawFtpClient c = Login();
  auto [bytes, replies] = List(c, "LIST pub");
  EXPECT_EQ(LastEvent(), "list /pub\\");
  EXPECT_EQ(bytes,
            "01-05-03  02:30p                 1234  a.txt\r\n"
            "01-05-03  02:30p       <DIR>           pub\r\n");
}

// With no list handler, LIST, NLST and STAT each reply 550 at once, and the passive channel opened
// before them still serves the RETR that follows.
TEST_F(TestFtpListingCmds, MissingListHandlerIs550AndTheSessionGoesOn) {
  server.OnListDirectory = nullptr;
  RawFtpClient c = Login();
  const char* no = "550 No OnListDirectory event found!\r\n";
  RawSocket data = c.OpenPasv();
  EXPECT_EQ(c.Command("LIST"), no);
  EXPECT_EQ(c.Command("NLST"), no);
  EXPECT_EQ(c.Command("STAT"), no);
  EXPECT_EQ(c.Command("PWD"), kPwdRoot);
  files.Put("/f", "still usable");
  EXPECT_EQ(c.Command("RETR f"), kOpening150) << "the failed listing left the channel prepared";
  EXPECT_EQ(data.ReadUntilClose(), "still usable");
  EXPECT_EQ(c.ReadReply(), kClosing226);
}

// ---------------------------------------------------------------- ABOR

class TestFtpAbort : public FtpServerTest {};

TEST_F(TestFtpAbort, AborWithoutTransfer) {
  RawFtpClient c = Login();
  EXPECT_EQ(c.Command("ABOR"), "226 ABOR Command successful.\r\n");
  RawSocket data = c.OpenPasv();
  EXPECT_EQ(c.Command("ABOR"), "226 ABOR Command successful.\r\n") << "a prepared channel runs nothing";
}

// The four spellings include lower case and two forms that carry leading non-text bytes; each must
// still abort the transfer. After each abort, the channel is gone and the session answers
// normally.
TEST_F(TestFtpAbort, AborCutsARunningDownload) {
  const std::string words[] = {"ABOR", "abor", "\xFF\xF4\xFF\xF2" "ABOR", "\xFF\xF4\xFF\xFF" "abor"};
  RawFtpClient c = Login();
  for (const std::string& word : words) {
    RawSocket data = c.OpenPasv();
    EXPECT_EQ(c.Command("RETR slow"), kOpening150);
    // While it runs, gated commands are dropped unanswered; NOOP is not gated.
    ASSERT_TRUE(c.SendLine("PWD"));
    ASSERT_TRUE(c.SendLine("PORT 127,0,0,1,1,1"));
    // The NOOP comparison is what proves that PWD and PORT were dropped: any reply to them would
    // arrive first and be read in place of NOOP's reply.
    EXPECT_EQ(c.Command("NOOP"), kNoopReply) << word;
    EXPECT_EQ(c.Command("FEAT"), "502 Syntax error, command unrecognized.\r\n");
    ASSERT_TRUE(c.SendLine(word));
    EXPECT_EQ(c.ReadReply(), kAborted426) << word;
    EXPECT_EQ(c.ReadReply(), kClosing226) << word;
    bool closed = false;
    data.ReadUntilClose(kWaitMs, &closed);
    EXPECT_TRUE(closed);
    // The channel has ended for good.
    EXPECT_EQ(c.Command("RETR f"), kNoChannel425);
    EXPECT_EQ(c.Command("PWD"), kPwdRoot);
  }
}

// This runs 20 rounds of a download and an upload. The upload has bytes sent ahead of it, so it
// has data in flight when ABOR comes. ASSERT stops at the first failed round, before the replies
// can fall out of step.
TEST_F(TestFtpAbort, AborRightBehindTheTransferCommand) {
  // ABOR in the same packet as the command reaches a worker that may not
  // have begun yet; the client must hear 426 and 226 all the same.
  RawFtpClient c = Login();
  for (int round = 0; round < 20; ++round) {
    for (const char* line : {"RETR slow", "STOR hanging"}) {
      RawSocket data = c.OpenPasv();
      if (line[0] == 'S') data.SendAll("some");
      // A single Send puts the command and ABOR into one write, so they tend to arrive together.
      ASSERT_TRUE(c.Send(std::string(line) + "\r\nABOR\r\n"));
      ASSERT_EQ(c.ReadReply(), kOpening150) << line << " round " << round;
      ASSERT_EQ(c.ReadReply(), kAborted426) << line << " round " << round;
      ASSERT_EQ(c.ReadReply(), kClosing226) << line << " round " << round;
      ASSERT_EQ(c.Command("PWD"), kPwdRoot);
    }
  }
}

// ---------------------------------------------------------------- corner cases

class TestCornerCases : public FtpServerTest {};

// PWD is sent right after the 226, while the data is still unread. This runs 200 times to show
// that the session takes its next command as soon as the final reply is out. The 10 bytes wait in
// the socket until the end of each round.
TEST_F(TestCornerCases, NextCommandAfterTheFinalReplyIsAlwaysAnswered) {
  files.Put("/small", "0123456789");
  RawFtpClient c = Login();
  for (int i = 0; i < 200; ++i) {
    RawSocket data = c.OpenPasv();
    ASSERT_EQ(c.Command("RETR small"), kOpening150) << "round " << i;
    ASSERT_EQ(c.ReadReply(), kClosing226) << "round " << i;
    ASSERT_EQ(c.Command("PWD"), kPwdRoot) << "round " << i;
    ASSERT_EQ(data.ReadUntilClose(), "0123456789");
  }
}

// For each way of leaving, the session must be gone within 2 seconds of the close. The ended
// counter is cumulative, so each case must add exactly one disconnect.
TEST_F(TestCornerCases, ClientLeavingMidTransferEndsTheSession) {
  struct Case {
    const char* line;
    bool connectData;
  };
  const Case cases[] = {
      {"RETR slow", true},   // worker sending
      {"STOR open", true},   // worker waiting for bytes
      {"RETR slow", false},  // session waiting for the passive connection
  };
  int ended = 0;
  for (const Case& k : cases) {
    RawFtpClient c = Login();
    RawSocket data;
    // In the third case PASV is sent but nobody connects, so the session is still waiting for the
    // passive connection when the client leaves; the data socket stays invalid and the check at
    // the end is skipped.
    if (k.connectData)
      data = c.OpenPasv();
    else
      c.Command("PASV");
    EXPECT_EQ(c.Command(k.line), kOpening150);
    const auto t0 = std::chrono::steady_clock::now();
    c.Close();
    ++ended;
    EXPECT_TRUE(Eventually([&] { return server.SessionCount() == 0; })) << k.line << " " << k.connectData;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(disconnects.load(), ended);
    if (data.Valid()) {
      bool closed = false;
      data.ReadUntilClose(kWaitMs, &closed);
      EXPECT_TRUE(closed) << k.line;
    }
  }
}

// The three sessions sit in three states: sending, receiving, and waiting for a connection.
// SetActive(false) must return within 2 seconds, with no sessions left and three disconnects
// already counted when it returns.
TEST_F(TestCornerCases, DeactivationWithTransfersRunning) {
  RawFtpClient a = Login(), b = Login(), w = Login();
  RawSocket da = a.OpenPasv(), db = b.OpenPasv();
  EXPECT_EQ(a.Command("RETR slow"), kOpening150);
  EXPECT_EQ(b.Command("STOR up"), kOpening150);
  w.Command("PASV");
  EXPECT_EQ(w.Command("RETR slow"), kOpening150);  // its session now waits for a connection
  const auto t0 = std::chrono::steady_clock::now();
  server.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.SessionCount(), 0u);
  EXPECT_EQ(disconnects.load(), 3);
  for (RawFtpClient* c : {&a, &b, &w}) EXPECT_TRUE(c->WaitClosed());
  // And it starts again.
  RawFtpClient again = Login();
  EXPECT_EQ(again.Command("PWD"), kPwdRoot);
}

// QUIT gets 221 at once, even mid-transfer. Everything the server sends before it closes is
// collected, and it must be empty: no 426 or 226 may follow the goodbye.
TEST_F(TestCornerCases, QuitDuringATransfer) {
  RawFtpClient c = Login();
  RawSocket data = c.OpenPasv();
  EXPECT_EQ(c.Command("RETR slow"), kOpening150);
  EXPECT_EQ(c.Command("QUIT"), "221 Goodbye.\r\n");  // no gate on QUIT
  std::string extra;
  EXPECT_TRUE(c.WaitClosed(kWaitMs, &extra));
  EXPECT_EQ(extra, "") << "the cut transfer reports nothing after the goodbye";
  bool closed = false;
  data.ReadUntilClose(kWaitMs, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
}

// Forty clients connect and are all greeted. They send USER and PASS before reading any reply, so
// each session must handle two pipelined lines. Odd-numbered clients then drop the connection
// while the rest send QUIT; all 40 sessions must end and be counted as disconnects.
TEST_F(TestCornerCases, ManySessionsComeAndGo) {
  constexpr int kClients = 40;
  std::vector<RawFtpClient> clients(kClients);
  for (RawFtpClient& c : clients) ASSERT_TRUE(c.Connect(Port()));
  for (RawFtpClient& c : clients) EXPECT_EQ(c.ReadReply(), "220 FTP Server ready.\r\n");
  for (RawFtpClient& c : clients) c.SendLine("USER alice");
  for (RawFtpClient& c : clients) c.SendLine("PASS secret");
  for (RawFtpClient& c : clients) {
    EXPECT_EQ(c.ReadReply(), "331 User name okay, need password.\r\n");
    EXPECT_EQ(c.ReadReply(), "230 User logged in, proceed.\r\n");
  }
  EXPECT_EQ(server.SessionCount(), static_cast<std::size_t>(kClients));
  for (int i = 0; i < kClients; ++i) {
    if (i % 2)
      clients[i].Close();
    else
      EXPECT_EQ(clients[i].Command("QUIT"), "221 Goodbye.\r\n");
  }
  EXPECT_TRUE(Eventually([&] { return server.SessionCount() == 0; }));
  EXPECT_EQ(disconnects.load(), kClients);
}

// This builds a server of its own on a port chosen by the system and gives it a slow retrieve
// stream. Destroying that server in the middle of the RETR must close the client's control
// connection.
TEST_F(TestCornerCases, ServerDestroyedWhileActive) {
  files.Put("/f", "x");
  auto s = std::make_unique<engine::TFTPServer>();
  s->Bindings = {{"127.0.0.1", 0}};
  s->DefaultDataPort = 0;
  s->SetUserAccounts(&users);
  s->OnRetrieveFile = [](TFTPServerThread&, const std::string&, engine::TStreamPtr& stream) {
    stream = std::make_unique<TSlowStream>();
  };
  s->SetActive(true);
  RawFtpClient c;
  ASSERT_TRUE(c.Connect(s->BoundPort()));
  // The greeting and the reply to USER are read only to keep the replies in step; only the login
  // result is checked.
  c.ReadReply();
  c.Command("USER alice");
  EXPECT_EQ(c.Command("PASS secret"), "230 User logged in, proceed.\r\n");
  RawSocket data = c.OpenPasv();
  EXPECT_EQ(c.Command("RETR f"), kOpening150);
  s.reset();
  EXPECT_TRUE(c.WaitClosed());
}

}  // namespace
}  // namespace orvanti::test
