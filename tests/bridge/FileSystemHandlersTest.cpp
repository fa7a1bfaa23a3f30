// FileSystemHandlersTest.cpp -- the file-system handlers driven through the real FTP engine over loopback sockets.
#include "bridge/FileSystemHandlers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/bridge/FtpTestClient.h"

namespace orvanti::bridge {
namespace {

namespace fs = std::filesystem;
using accounts::TAccountRight;
using test::TFtpReply;
using test::TFtpTestClient;
using namespace std::string_literals;

// Content of the file placed beside the home directory; every confinement step reads it back and
// compares it with this text, so any write, append or truncation reaching it through a session
// shows as a mismatch.
constexpr const char* kSentinel = "sentinel: must never change";

// Creates or truncates the file. On failure, ASSERT_TRUE here returns only from this helper, so
// the calling test goes on unless it checks for fatal failures itself.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

// The file's bytes, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Returning a marker instead of an empty string keeps a missing file apart from an existing
  // empty one in every comparison.
  if (!in) return "<missing>";
  // Reading to end of stream through istreambuf_iterator keeps every byte, including NUL, CR and
  // LF, exactly as stored.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every byte value, CR LF pairs and lone CRs and LFs, so that any text-mode
// conversion or truncation shows.
std::string BinaryPayload(std::size_t size) {
  std::string s;
  s.reserve(size);
  // i * 7 % 256 walks through all 256 byte values because 7 and 256 share no factor. For example,
  // i = 0 gives 0, i = 1 gives 7 and i = 37 gives 3.
  for (std::size_t i = 0; s.size() < size; ++i) {
    s += static_cast<char>(i * 7 % 256);
    // The s suffix makes the literal a std::string of five characters including the trailing NUL;
    // appending it as a plain char pointer would stop before the NUL. The block is inserted at i =
    // 0, 97, 194 and so on.
    if (i % 97 == 0) s += "\r\n\n\r\0"s;
  }
  // The last append can overshoot by up to five bytes, so the result is cut back to the exact
  // size. For size 3, the loop yields 0x00 followed by the five-byte block, and resizing leaves
  // 0x00, CR, LF.
  s.resize(size);
  return s;
}

// Sets a file's modification time to a local wall-clock time.
void SetLocalMtime(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies on that date, so the result is the
  // stated local wall-clock time.
  tm.tm_isdst = -1;
  // Both entries are filled, so access and modification time are set to the same second with zero
  // nanoseconds.
  const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The listing line whose name field is exactly name (the text after the last blank).
const std::string* LineFor(const std::vector<std::string>& lines, const std::string& name) {
  // Needing a blank before the name and a line longer than the name stops "." from matching the
  // ".." line and "d" from matching "dead". The first matching line is returned.
  for (const auto& l : lines)
    if (l.size() > name.size() && l.ends_with(" " + name)) return &l;
  return nullptr;
}

// Each test gets a fresh temporary base holding the home directory and the sentinel file, plus a
// server on a loopback port with the handlers attached. TearDown stops the server before removing
// the tree.
class FileSystemHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal pointer.
    char tmpl[] = "/tmp/orvanti_fsh_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    ASSERT_TRUE(fs::create_directory(home_));
    // SECURITY: a file beside the home directory that no session may reach.
    WriteFile(base_ + "/secret.txt", kSentinel);
    // The fixture account alice is rooted at home_. Other tests add more accounts on the same
    // manager.
    AddAccount("alice", home_);

    // Port 0 lets the system pick a free port for both control and data; BoundPort reads the
    // chosen control port back once the server is active.
    server_.Bindings = {{"127.0.0.1", 0}};
    server_.DefaultDataPort = 0;
    // The listing lines asserted below, with permission string, owner and group columns, follow
    // this emulation mode.
    server_.SetEmulateSystem(engine::ftpsUNIX);
    server_.SetUserAccounts(&users_);
    // Handlers are attached before SetActive so that no session can start without them.
    handlers_.Attach(server_);
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }

  void TearDown() override {
    // The server is stopped before the files are removed, so no session is still working in the
    // tree during cleanup.
    server_.SetActive(false);
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing out of TearDown.
    fs::remove_all(base_, ec);
  }

  // Only the second attribute is varied by these tests: it carries the home directory, and the
  // account without a home passes an empty string there. denied is a bit value taken from
  // TAccountRight.
  accounts::TUserAccount& AddAccount(const std::string& name, const std::string& home, std::uint32_t denied = 0) {
    auto& a = users_.Accounts().Add();
    a.UserName = name;
    a.Password = "pw";
    a.Attributes = {"0", home, "1", "1", "1", "1", "1", "1"};
    a.DeniedRights = denied;
    return a;
  }

  std::unique_ptr<TFtpTestClient> Connect(const std::string& user = "alice") {
    auto c = std::make_unique<TFtpTestClient>(port_);
    // EXPECT rather than ASSERT, so a failed greeting or login is reported and the client is still
    // returned to the test.
    EXPECT_EQ(c->Greeting.Code, 220);
    EXPECT_TRUE(c->Login(user, "pw")) << user;
    return c;
  }

  // Maps a path relative to the session's home onto the real disk path used for checks.
  std::string Disk(const std::string& rel) const { return home_ + "/" + rel; }

  std::string base_, home_;
  accounts::TUserManager users_;
  // Shared with the handlers by reference; tests change it before calling Connect, so new sessions
  // see the new code-page mode.
  std::atomic<int> mode_{cpWin32};
  // Members are built in declaration order, so users_ and mode_ exist before handlers_ takes them.
  // server_ is destroyed before handlers_ because destruction runs in reverse order.
  TFileSystemHandlers handlers_{users_, mode_};
  engine::TFTPServer server_;
  std::uint16_t port_ = 0;
};

std::string Pwd(TFtpTestClient& c) {
  const TFtpReply r = c.Cmd("PWD");
  EXPECT_EQ(r.Code, 257);
  const std::string& t = r.Lines.at(0);
  // Takes the text between the first and last double quote. For example, 257 "/a" is working
  // directory gives /a. With no quote, or only one, the result is "<bad>".
  const auto open = t.find('"'), close = t.rfind('"');
  return open == std::string::npos || close == open ? "<bad>" : t.substr(open + 1, close - open - 1);
}

// --- navigation ----------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, LoginStartsAtRootAndDirectoryChangesFollowTheDisk) {
  fs::create_directories(Disk("a/b"));
  WriteFile(Disk("file.txt"), "x");
  auto c = Connect();
  // The reply text is compared byte for byte, spacing included.
  EXPECT_EQ(c->Cmd("PWD").Lines.at(0), "257 \"/\" is  is working directory.");

  struct Row {
    std::string command;
    int code;
    std::string text;  // empty: not checked
    std::string pwdAfter;
  };
  // Rows run in order on one session, so each starts in the directory the previous row left. PWD
  // is checked after every row, which shows that failing commands such as CWD /nowhere/..x leave
  // the directory unchanged. CDUP answers 212 and names the new directory.
  const Row rows[] = {
      {"CWD a", 250, "CWD Command successful.", "/a"},
      {"CWD b", 250, "", "/a/b"},
      {"CDUP", 212, "\"/a\" is  is working directory.", "/a"},
      {"XCUP", 212, "", "/"},
      {"CDUP", 212, "\"/\" is  is working directory.", "/"},  // stays at the root
      {"CWD ..", 250, "", "/"},                                  // never an empty directory
      {"CWD /a/b", 250, "", "/a/b"},
      {"CWD ../../..", 250, "", "/"},
      {"CWD missing", 550, "No such directory.", "/"},
      {"CWD file.txt", 550, "No such directory.", "/"},
      {"CWD a", 250, "", "/a"},
      {"CWD /nowhere/..x", 550, "No such directory.", "/a"},
      {"CDUP", 212, "", "/"},
  };
  // reply.Text() is compared only for rows whose expected text is non-empty.
  for (const Row& r : rows) {
    const TFtpReply reply = c->Cmd(r.command);
    EXPECT_EQ(reply.Code, r.code) << r.command;
    if (!r.text.empty()) { EXPECT_EQ(reply.Text(), r.text) << r.command; }
    EXPECT_EQ(Pwd(*c), r.pwdAfter) << r.command;
  }
}

// --- listings ------------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, ListShowsEveryEntryIncludingDotsHiddenFilesAndLinks) {
  fs::create_directories(Disk("sub/d"));
  WriteFile(Disk("sub/f.bin"), "abc");
  WriteFile(Disk("sub/.hidden"), "");
  fs::create_symlink("f.bin", Disk("sub/link.bin"));
  fs::create_symlink("nowhere", Disk("sub/dead"));
  // Setting the seconds apart by one does not change the lines checked below; an entry dated in
  // 2003 is shown with the year, not a time of day.
  SetLocalMtime(Disk("sub/f.bin"), 2003, 1, 5, 14, 30, 1);
  SetLocalMtime(Disk("sub/d"), 2003, 1, 5, 14, 30, 0);
  auto c = Connect();

  test::TFtpTestClient::TTransfer t;
  const auto lines = c->ListLines("LIST sub", &t);
  // A listing opens with 125 and ends with 226 on the control connection.
  EXPECT_EQ(t.First.Code, 125);
  EXPECT_EQ(t.Final.Lines.at(0), "226 Closing data connection.");

  const std::string* f = LineFor(lines, "f.bin");
  ASSERT_NE(f, nullptr);
  // Permissions, link count, owner and group are fixed strings whatever the real mode and owner
  // are; only the size, the date and the name come from the disk.
  EXPECT_EQ(*f, "-rwx------   1     user    group        3 Jan 05 2003  f.bin");
  const std::string* d = LineFor(lines, "d");
  ASSERT_NE(d, nullptr);
  // Directories show a size of 512 here, not their size on disk.
  EXPECT_EQ(*d, "drwx------   1     user    group      512 Jan 05 2003  d");
  for (const char* dots : {".", ".."}) {
    const std::string* l = LineFor(lines, dots);
    ASSERT_NE(l, nullptr) << dots;
    EXPECT_TRUE(l->starts_with("drwx------   1     user    group      512 ")) << *l;
  }
  ASSERT_NE(LineFor(lines, ".hidden"), nullptr);
  const std::string* link = LineFor(lines, "link.bin");
  ASSERT_NE(link, nullptr);
  // The link shows the target's 3-byte size, so links are followed rather than shown as links.
  EXPECT_TRUE(link->starts_with("-rwx------   1     user    group        3 ")) << *link;  // followed
  // The dangling link need not appear at all, but if it is listed it must look like an empty plain
  // file.
  if (const std::string* dead = LineFor(lines, "dead")) {
    EXPECT_TRUE(dead->starts_with("-rwx------   1     user    group        0 ")) << *dead;
  }

  // NLST gives the same entries, names only.
  const auto names = c->ListLines("NLST sub");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{".", "..", "d", "f.bin", ".hidden", "link.bin", "dead"}));
  // Comparing counts as well as sets shows NLST repeats no name and yields as many lines as LIST.
  EXPECT_EQ(names.size(), lines.size());

  // Options are not a path: "LIST -la" lists the current directory.
  ASSERT_EQ(c->Cmd("CWD sub").Code, 250);
  // After CWD sub, both forms list sub, the session's current directory.
  EXPECT_NE(LineFor(c->ListLines("LIST -la"), "f.bin"), nullptr);
  EXPECT_NE(LineFor(c->ListLines("LIST"), ".hidden"), nullptr);

  // A directory that does not exist lists as empty.
  const auto none = c->ListLines("LIST /missing", &t);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(t.First.Code, 125);
  EXPECT_EQ(t.Final.Code, 226);
}

TEST_F(FileSystemHandlersTest, LargeDirectoryListsEveryEntry) {
  constexpr int kEntries = 10000;
  fs::create_directory(Disk("many"));
  for (int i = 0; i < kEntries; ++i) {
    const std::string p = Disk("many/entry_" + std::to_string(i) + ".dat");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto c = Connect();
  const auto lines = c->ListLines("LIST many");
  // 10000 files plus the "." and ".." entries gives 10002 lines.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kEntries + 2));
}

// --- transfers -------------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, TransfersAreByteExact) {
  // 300000 bytes cover every byte value many times, along with the CR/LF mixes inserted every 97
  // steps.
  const std::string payload = BinaryPayload(300000);
  auto c = Connect();
  // The test expects the stored and returned bytes to be identical after switching to ASCII type.
  ASSERT_EQ(c->Cmd("TYPE A").Code, 200);  // the type changes nothing

  auto t = c->Send("STOR data.bin", payload);
  EXPECT_EQ(t.First.Code, 150);
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(ReadFile(Disk("data.bin")), payload);

  t = c->Receive("RETR data.bin");
  EXPECT_EQ(t.First.Code, 150);
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(t.Data, payload);

  // APPE adds after the existing 300000 bytes, so the file becomes the payload followed by tail CR
  // LF.
  t = c->Send("APPE data.bin", "tail\r\n");
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(ReadFile(Disk("data.bin")), payload + "tail\r\n");

  // STOR over an existing file replaces it entirely.
  t = c->Send("STOR data.bin", "short");
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(ReadFile(Disk("data.bin")), "short");

  // APPE never creates a file.
  t = c->Send("APPE none.bin", "x");
  // The refusal comes as the first reply, before any data connection is used.
  EXPECT_EQ(t.First.Code, 550);
  EXPECT_FALSE(fs::exists(Disk("none.bin")));

  // Neither a directory nor a missing file is retrieved.
  fs::create_directory(Disk("dir"));
  EXPECT_EQ(c->Receive("RETR dir").First.Code, 550);
  EXPECT_EQ(c->Receive("RETR none.bin").First.Code, 550);
  // STOR onto a directory name is refused the same way.
  EXPECT_EQ(c->Send("STOR dir", "x").First.Code, 550);
}

TEST_F(FileSystemHandlersTest, RestartedTransfersKeepWhatIsStored) {
  WriteFile(Disk("r.txt"), "HELLOWORLD");
  auto c = Connect();
  // The restart offset for STOR keeps the first five bytes: HELLOWORLD plus "there" written from
  // offset 5 gives HELLOthere.
  ASSERT_EQ(c->Cmd("REST 5").Code, 350);
  auto t = c->Send("STOR r.txt", "there");
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(ReadFile(Disk("r.txt")), "HELLOthere");

  ASSERT_EQ(c->Cmd("REST 7").Code, 350);
  // RETR from offset 7 of HELLOthere yields the last three bytes, "ere".
  t = c->Receive("RETR r.txt");
  EXPECT_EQ(t.Data, "ere");
  // The offset applies to one transfer only; the next RETR starts from byte 0 again.
  EXPECT_EQ(c->Receive("RETR r.txt").Data, "HELLOthere");
}

TEST_F(FileSystemHandlersTest, StouNeverOverwrites) {
  // Every name but one is taken: STOU must find the free one.
  for (int i = 0; i < 192; ++i)
    if (i != 117) WriteFile(Disk("Tmp" + std::to_string(i)), "keep");
  auto c = Connect();
  auto t = c->Send("STOU", "fresh");
  EXPECT_EQ(t.First.Code, 150);
  EXPECT_EQ(t.Final.Code, 226);
  EXPECT_EQ(ReadFile(Disk("Tmp117")), "fresh");
  // Every other name still holds "keep", so the search skipped existing files instead of
  // overwriting them.
  for (int i = 0; i < 192; ++i)
    if (i != 117) { ASSERT_EQ(ReadFile(Disk("Tmp" + std::to_string(i))), "keep") << i; }

  // With no free name left the store fails and nothing changes.
  t = c->Send("STOU", "more");
  // Now all 192 names are taken, so the store is refused at once and Tmp117 keeps its content.
  EXPECT_EQ(t.First.Code, 550);
  EXPECT_EQ(ReadFile(Disk("Tmp117")), "fresh");
}

TEST_F(FileSystemHandlersTest, DownloadsShareUploadsExclude) {
  const std::string big = BinaryPayload(1 << 20);
  WriteFile(Disk("big.bin"), big);
  auto a = Connect(), b = Connect(), c = Connect();

  // A's download holds the file open while its data connection is not yet made.
  auto aPort = a->Pasv();
  ASSERT_EQ(a->Cmd("RETR big.bin").Code, 150);

  auto bt = b->Receive("RETR big.bin");  // downloads share
  EXPECT_EQ(bt.First.Code, 150);
  EXPECT_EQ(bt.Data, big);
  // Both upload forms are refused while a download holds the file.
  for (const char* upload : {"STOR big.bin", "APPE big.bin"}) {
    auto ct = c->Send(upload, "overwritten");
    EXPECT_EQ(ct.First.Code, 550) << upload;
  }
  EXPECT_EQ(ReadFile(Disk("big.bin")), big);  // the refused STOR did not empty it

  // A then connects and still receives the complete megabyte, followed by 226.
  auto aData = a->ConnectData(aPort);
  EXPECT_EQ(test::ReadToEnd(aData.Get()), big);
  EXPECT_EQ(a->ReadReply().Code, 226);

  // An upload in progress excludes downloads and other uploads.
  auto cPort = c->Pasv();
  // C's upload is started but its data connection is left open, so up.bin is held by an upload.
  ASSERT_EQ(c->Cmd("STOR up.bin").Code, 150);
  EXPECT_EQ(a->Receive("RETR up.bin").First.Code, 550);
  EXPECT_EQ(b->Send("STOR up.bin", "other").First.Code, 550);
  {
    // The block ends cData's lifetime before C's 226 reply is awaited.
    auto cData = c->ConnectData(cPort);
    test::SendAllBytes(cData.Get(), "uploaded");
  }
  EXPECT_EQ(c->ReadReply().Code, 226);
  EXPECT_EQ(ReadFile(Disk("up.bin")), "uploaded");
  // Once the upload completes, the file can be read again.
  EXPECT_EQ(a->Receive("RETR up.bin").Data, "uploaded");  // the lock went with the transfer
}

// --- directory and file commands -----------------------------------------------------

TEST_F(FileSystemHandlersTest, DirectoryAndFileCommandsReportFailures) {
  WriteFile(Disk("top.txt"), "t");
  auto c = Connect();
  struct Row {
    std::string command;
    int code;
    std::string text;
  };
  // Rows run in order on one session. MKD a/b/c succeeds while a does not yet exist, so missing
  // parents are created. MKD with no argument targets the current directory, "/", which exists.
  // RMD a fails while a/b remains; then a/b/c and a/b are removed in turn. "..", "/" and "/a/.."
  // all resolve to the root, which is never removed. After CWD a, the absolute DELE /top.txt still
  // reaches the root file.
  const Row rows[] = {
      {"MKD a/b/c", 257, "Requested file action okay, completed."},
      {"MKD a/b/c", 550, "File exists."},
      {"XMKD /a", 550, "File exists."},
      {"MKD top.txt", 550, "File exists."},
      {"MKD top.txt/x", 550, "Cannot create directory."},
      {"MKD", 550, "File exists."},  // the current directory, "/"
      {"RMD a", 550, "Directory not empty."},
      {"RMD a/b/c", 250, "Requested file action okay, completed."},
      {"XRMD a/b", 250, ""},
      {"RMD missing", 550, "No such directory."},
      {"RMD top.txt", 550, "No such directory."},
      {"RMD /", 550, "Cannot remove the root directory."},
      {"RMD ..", 550, "Cannot remove the root directory."},
      {"RMD /a/..", 550, "Cannot remove the root directory."},
      {"DELE missing.txt", 550, "No such file."},
      {"DELE a", 550, ""},
      {"CWD a", 250, ""},
      {"DELE /top.txt", 250, "Requested file action okay, completed."},  // absolute: from the root
      {"DELE top.txt", 550, "No such file."},
  };
  for (const Row& r : rows) {
    const TFtpReply reply = c->Cmd(r.command);
    EXPECT_EQ(reply.Code, r.code) << r.command;
    if (!r.text.empty()) { EXPECT_EQ(reply.Text(), r.text) << r.command; }
  }
  // Only a remains of the created tree, top.txt is gone, and the home directory itself survived.
  EXPECT_TRUE(fs::is_directory(Disk("a")));
  EXPECT_FALSE(fs::exists(Disk("a/b")));
  EXPECT_FALSE(fs::exists(Disk("top.txt")));
  EXPECT_TRUE(fs::is_directory(home_));

  // Relative names resolve against the current directory (/a).
  WriteFile(Disk("a/x.txt"), "x");
  EXPECT_EQ(c->Cmd("DELE x.txt").Code, 250);
  EXPECT_FALSE(fs::exists(Disk("a/x.txt")));
}

TEST_F(FileSystemHandlersTest, RenameNeverReplacesAndResolvesLikeOtherPaths) {
  fs::create_directories(Disk("sub"));
  fs::create_directories(Disk("other"));
  WriteFile(Disk("sub/x"), "X");
  WriteFile(Disk("sub/keep"), "K");
  auto c = Connect();
  ASSERT_EQ(c->Cmd("CWD sub").Code, 250);

  struct Row {
    std::string from, to;
    int code;
  };
  // Each row is preceded by RNFR, which answers 350 even for a missing source; the failure shows
  // at RNTO. Trace from /sub: x becomes y; y onto keep is refused; y moves to /other/y; /other/y
  // comes back as ../sub/w, resolved from /sub to /sub/w; the move to /nodir/w fails. So the
  // content X ends in sub/w.
  const Row rows[] = {
      {"x", "y", 250},             // sub/x -> sub/y
      {"y", "keep", 550},          // the target exists: both stay
      {"missing", "z", 550},       // no source
      {"y", "/other/y", 250},      // absolute target: from the root, across directories
      {"/other/y", "../sub/w", 250},
      {"w", "/nodir/w", 550},      // the target directory does not exist
  };
  for (const Row& r : rows) {
    EXPECT_EQ(c->Cmd("RNFR " + r.from).Code, 350) << r.from;
    EXPECT_EQ(c->Cmd("RNTO " + r.to).Code, r.code) << r.from << " -> " << r.to;
  }
  EXPECT_EQ(ReadFile(Disk("sub/w")), "X");
  EXPECT_EQ(ReadFile(Disk("sub/keep")), "K");
  EXPECT_FALSE(fs::exists(Disk("sub/x")));
  EXPECT_FALSE(fs::exists(Disk("other/y")));

  ASSERT_EQ(c->Cmd("RNFR w").Code, 350);
  // Renaming onto an existing name gives this exact reply and leaves both files in place.
  EXPECT_EQ(c->Cmd("RNTO keep").Lines.at(0), "550 File exists.");

  // RNTO without RNFR renames nothing (not the current directory).
  auto fresh = Connect();
  ASSERT_EQ(fresh->Cmd("CWD sub").Code, 250);
  // With no pending RNFR on this session, RNTO fails and the current directory sub is not renamed.
  EXPECT_EQ(fresh->Cmd("RNTO moved").Code, 550);
  EXPECT_TRUE(fs::is_directory(Disk("sub")));
}

TEST_F(FileSystemHandlersTest, SizeOfFilesOnly) {
  WriteFile(Disk("f.txt"), "12345");
  fs::create_directory(Disk("dir"));
  {
    // Sparse: takes no room on the disk.
    const int fd = ::open(Disk("huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file of 5000000000 bytes, above the 4294967296 that 32 bits can
    // count, so both SIZE and LIST must carry a 64-bit size.
    ASSERT_EQ(::ftruncate(fd, 5000000000LL), 0);
    ::close(fd);
  }
  auto c = Connect();
  struct Row {
    std::string command;
    std::string reply;
  };
  const Row rows[] = {
      {"SIZE f.txt", "213 5"},
      {"SIZE /f.txt", "213 5"},
      {"SIZE huge.bin", "213 5000000000"},
      {"SIZE dir", "550 Not a plain file."},
      {"SIZE missing", "550 No such file."},
      {"SIZE", "550 Not a plain file."},  // the current directory
  };
  for (const Row& r : rows) EXPECT_EQ(c->Cmd(r.command).Lines.at(0), r.reply) << r.command;

  const auto lines = c->ListLines("LIST");
  const std::string* line = LineFor(lines, "huge.bin");
  ASSERT_NE(line, nullptr);
  // The ten-digit size fills the size column, leaving a single blank after "group".
  EXPECT_TRUE(line->starts_with("-rwx------   1     user    group 5000000000 ")) << *line;
}

// --- confinement -----------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, HostileNamesNeverLeaveTheHome) {
  fs::create_directory(base_ + "/outside");
  // A 4000-character name, used alone and doubled with a slash.
  const std::string longName(4000, 'a');
  struct Row {
    std::string command;
    char kind;  // 'r' download, 's' upload, 'c' plain command
    int code;   // 0: whatever, as long as nothing outside changes
  };
  // Relative paths resolve from the root and ".." never climbs above it. So MKD ../evil creates
  // home/evil and STOR ../secret.txt creates home/secret.txt, both removed after each mode. Rows
  // with code 0 check only that the sentinel is unchanged.
  const Row rows[] = {
      {"RETR ../secret.txt", 'r', 550},
      {"RETR /../secret.txt", 'r', 550},
      {"RETR ../../../../secret.txt", 'r', 550},
      {"RETR ..\\secret.txt", 'r', 550},
      {"RETR \xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8Fsecret.txt", 'r', 550},  // full-width "../"
      {"RETR \xC0\xAE\xC0\xAE/secret.txt", 'r', 550},                       // overlong dots
      {"RETR a\0/../../secret.txt"s, 'r', 550},
      {"RETR \x01\x02\x1b[2J", 'r', 550},
      {"RETR " + longName, 'r', 550},
      {"SIZE ../secret.txt", 'c', 550},
      {"SIZE /../../secret.txt", 'c', 550},
      {"CWD ../outside", 'c', 550},
      {"CWD /../outside", 'c', 550},
      {"CWD " + longName, 'c', 550},
      {"DELE ../secret.txt", 'c', 550},
      {"DELE /../../secret.txt", 'c', 550},
      {"RMD ../outside", 'c', 550},
      {"RMD /..", 'c', 550},
      {"MKD ../evil", 'c', 257},  // lands inside the home
      {"MKD " + longName + "/" + longName, 'c', 550},
      {"RNFR ../secret.txt", 'c', 350},
      {"RNTO ../stolen.txt", 'c', 550},
      {"STOR ../secret.txt", 's', 0},  // lands inside the home
      {"APPE /../../secret.txt", 's', 0},
      {"STOR a\0b"s, 's', 550},
  };
  // The whole table runs once per code-page mode, each time on a new session opened after mode_ is
  // set.
  for (TCodePageMode mode : {cpNoAccent, cpWin32, cpUtf8}) {
    mode_ = mode;
    auto c = Connect();
    for (const Row& r : rows) {
      TFtpReply first;
      if (r.kind == 'r')
        first = c->Receive(r.command).First;
      else if (r.kind == 's')
        first = c->Send(r.command, "PWNED").First;
      else
        first = c->Cmd(r.command);
      if (r.code != 0) { EXPECT_EQ(first.Code, r.code) << CodePageModeName(mode) << ": " << r.command.substr(0, 60); }
      // ASSERT after every row, so the first change to the sentinel stops the test and names the
      // command, cut to 60 characters.
      ASSERT_EQ(ReadFile(base_ + "/secret.txt"), kSentinel) << r.command.substr(0, 60);
    }
    EXPECT_EQ(c->Cmd("NOOP").Code, 200);  // the session goes on
    // Removing what landed in the home lets the next mode start from the same state.
    fs::remove_all(Disk("evil"));
    fs::remove(Disk("secret.txt"));
  }
  // After all modes, the base must hold only its three original entries, and outside must be
  // empty.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(base_)) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"home", "outside", "secret.txt"}));
  EXPECT_TRUE(fs::is_empty(base_ + "/outside"));
}

// --- access rights ---------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, EachDeniedRightRefusesExactlyItsCommands) {
  struct Command {
    std::string line;
    char kind;  // 'r' download/listing, 's' upload, 'c' plain, 't' STAT
    TAccountRight right;
    std::string effect;  // a path the command creates ('+') or removes ('-'); empty: none
  };
  const Command commands[] = {
      {"RETR f.txt", 'r', TAccountRight::Download, ""},
      {"STOR new.txt", 's', TAccountRight::Upload, "+new.txt"},
      {"APPE f.txt", 's', TAccountRight::Upload, ""},
      {"STOU", 's', TAccountRight::Upload, ""},
      {"MKD nd", 'c', TAccountRight::CreateDirectory, "+nd"},
      {"DELE del.txt", 'c', TAccountRight::Delete, "-del.txt"},
      {"RMD rd", 'c', TAccountRight::Delete, "-rd"},
      {"RNTO ren2.txt", 'c', TAccountRight::Rename, "+ren2.txt"},
      {"LIST", 'r', TAccountRight::List, ""},
      {"NLST", 'r', TAccountRight::List, ""},
      {"STAT", 't', TAccountRight::List, ""},
  };
  // Each right gets its own account, named u plus the right's numeric value, with only that right
  // denied.
  const TAccountRight rights[] = {TAccountRight::CreateDirectory, TAccountRight::Delete, TAccountRight::Download,
                                  TAccountRight::Rename,          TAccountRight::Upload, TAccountRight::List};
  for (TAccountRight denied : rights) {
    const std::string user = "u" + std::to_string(static_cast<unsigned>(denied));
    AddAccount(user, home_, static_cast<std::uint32_t>(denied));
    // The home is emptied and refilled for each account, so one account's creations and deletions
    // do not change the next account's checks.
    for (const auto& e : fs::directory_iterator(home_)) fs::remove_all(e.path());
    WriteFile(Disk("f.txt"), "data");
    WriteFile(Disk("del.txt"), "d");
    WriteFile(Disk("ren.txt"), "r");
    fs::create_directory(Disk("rd"));

    auto c = Connect(user);
    for (const Command& cmd : commands) {
      // A command is expected to be refused only when its right is the one denied for this
      // account.
      const bool refused = cmd.right == denied;
      // RNFR must answer 350 even when Rename is denied; the refusal is expected on RNTO.
      if (cmd.line.starts_with("RNTO")) { ASSERT_EQ(c->Cmd("RNFR ren.txt").Code, 350); }
      TFtpReply first;
      int final = 0;
      if (cmd.kind == 'r') {
        auto t = c->Receive(cmd.line);
        first = t.First;
        final = t.Final.Code;
      } else if (cmd.kind == 's') {
        auto t = c->Send(cmd.line, "up");
        first = t.First;
        final = t.Final.Code;
      } else if (cmd.kind == 't') {
        first = c->Cmd(cmd.line);
        // A 211 STAT reply continues over several lines; they are read up to "211 End of Status",
        // at most 100 lines, so the next command reads its own reply.
        if (first.Code == 211)
          for (int i = 0; i < 100 && !c->ReadLine().starts_with("211 End of Status"); ++i) {
          }
      } else {
        first = c->Cmd(cmd.line);
      }
      const std::string where = user + ": " + cmd.line;
      if (refused) {
        EXPECT_EQ(first.Lines.at(0), "550 Permission denied.") << where;
      } else {
        EXPECT_LT(first.Code, 400) << where;
        if (cmd.kind == 'r' || cmd.kind == 's') { EXPECT_EQ(final, 226) << where; }
      }
      if (!cmd.effect.empty()) {
        const bool creates = cmd.effect[0] == '+';
        // A created path must exist exactly when the command was allowed, and a removed path must
        // exist exactly when it was refused. For +new.txt refused: false != true gives true, so
        // the file must be absent. Wait, for creation refused it gives true here only for
        // removals: for -del.txt refused, false != true is true, so del.txt must still be there.
        EXPECT_EQ(fs::exists(Disk(cmd.effect.substr(1))), creates != refused) << where;
      }
    }
  }
}

TEST_F(FileSystemHandlersTest, AccountWithoutHomeGetsNoFileOperation) {
  AddAccount("nohome", "");
  WriteFile(Disk("f.txt"), "x");
  auto c = Connect("nohome");
  EXPECT_EQ(Pwd(*c), "/");
  // PWD still reports "/", but every file command fails, including CWD to that same root.
  for (const char* command : {"CWD /", "CDUP", "MKD d", "RMD d", "DELE f.txt", "SIZE f.txt"})
    EXPECT_EQ(c->Cmd(command).Code, 550) << command;
  EXPECT_EQ(c->Receive("LIST").First.Code, 550);
  EXPECT_EQ(c->Receive("RETR f.txt").First.Code, 550);
  EXPECT_EQ(c->Send("STOR g.txt", "x").First.Code, 550);
  // The session keeps working after the refusals, and the file on disk is untouched.
  EXPECT_EQ(c->Cmd("NOOP").Code, 200);
  EXPECT_EQ(ReadFile(Disk("f.txt")), "x");
}

// --- name conversion -------------------------------------------------------------------

TEST_F(FileSystemHandlersTest, CodePageModesOnAccentedNames) {
  struct Row {
    TCodePageMode mode;
    std::string listed;        // how the disk's Café.txt is listed
    int retrUtf8Code;          // RETR of Café.txt in UTF-8
    std::string storedAs;      // the disk name that STOR Crème.txt (UTF-8) creates
    bool latin1StoreWorks;     // STOR of a single-byte è name
  };
  // Expected per mode. Under cpNoAccent, the listed name and the stored name lose their accents,
  // and a RETR using the disk's own UTF-8 name fails. Only cpUtf8 is expected to accept the
  // single-byte name on STOR.
  const Row rows[] = {
      {cpNoAccent, "Cafe.txt", 550, "Creme.txt", false},
      {cpWin32, "Caf\xC3\xA9.txt", 150, "Cr\xC3\xA8me.txt", false},
      {cpUtf8, "Caf\xC3\xA9.txt", 150, "Cr\xC3\xA8me.txt", true},
  };
  for (const Row& r : rows) {
    // The home is emptied for each mode, so earlier stores do not show up in the next NLST.
    for (const auto& e : fs::directory_iterator(home_)) fs::remove_all(e.path());
    WriteFile(Disk("Caf\xC3\xA9.txt"), "cafe");
    mode_ = r.mode;
    const char* name = CodePageModeName(r.mode);
    auto c = Connect();

    const auto names = c->ListLines("NLST");
    EXPECT_NE(std::find(names.begin(), names.end(), r.listed), names.end()) << name;

    auto t = c->Receive("RETR Caf\xC3\xA9.txt");
    EXPECT_EQ(t.First.Code, r.retrUtf8Code) << name;
    if (r.retrUtf8Code == 150) { EXPECT_EQ(t.Data, "cafe") << name; }

    // The file must land under the disk name storedAs given in the row.
    EXPECT_EQ(c->Send("STOR Cr\xC3\xA8me.txt", "creme").Final.Code, 226) << name;
    EXPECT_EQ(ReadFile(Disk(r.storedAs)), "creme") << name;

    t = c->Send("STOR Cr\xE8me.txt", "latin");
    // When refused, the reply is 550 and no file by that byte name is created.
    EXPECT_EQ(t.First.Code, r.latin1StoreWorks ? 150 : 550) << name;
    EXPECT_EQ(fs::exists(Disk("Cr\xE8me.txt")), r.latin1StoreWorks) << name;
  }
  // A disk name that is not UTF-8 is still listed, with "?" for the stray byte.
  mode_ = cpWin32;
  auto c = Connect();
  const auto names = c->ListLines("NLST");
  EXPECT_NE(std::find(names.begin(), names.end(), "Cr?me.txt"), names.end());
}

}  // namespace
}  // namespace orvanti::bridge
