// IniFileTest.cpp -- the settings file's INI rules: reading, line-preserving writes and safe replacement.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/IniFile.h"
#include "tests/TestFiles.h"
#include "net/Text.h"

namespace fs = std::filesystem;
using orvanti::app::EIniWriteError;
using orvanti::app::TIniFile;

namespace {

using orvanti::test::ReadFile;
using orvanti::test::TTempDir;
using orvanti::test::WriteFile;

// Counts the folder's direct entries without recursing, so a test can show that a replacement left
// no temporary file beside the settings file.
std::size_t EntryCount(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Makes every write past `bytes` fail for the scope (EFBIG), as a full disk
// would; SIGXFSZ is ignored meanwhile so the process lives on.
class TFileSizeLimit {
 public:
  // The current soft and hard limits are saved before anything changes, and only the soft limit is
  // lowered. This lets the destructor put back exactly what was there.
  explicit TFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // By default a write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process. With the signal
    // ignored, the write fails with EFBIG instead, and the code under test sees an ordinary write
    // error.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Runs when the scope ends, so the limit is lifted before the test checks the file and makes its
  // next write.
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  // Holds the limits as they were when the scope began, so the destructor can restore them.
  rlimit old_{};
  void (*oldHandler_)(int);
};

}  // namespace

// ---------------------------------------------------------------- reading

TEST(TIniFileRead, MissingFileReadsAsEmpty) {
  // A path that does not exist is not an error: every reader returns its fallback, and the section
  // list is empty.
  TTempDir dir;
  TIniFile ini(dir / "none.ini");
  EXPECT_EQ(ini.FileName(), dir / "none.ini");
  EXPECT_EQ(ini.ReadString("system", "greetmsg", "fb"), "fb");
  EXPECT_EQ(ini.ReadInteger("system", "ftpport", 21), 21);
  EXPECT_FALSE(ini.ReadBool("system", "Launch", false));
  EXPECT_TRUE(ini.ReadSections().empty());
}

// One file mixes leading and trailing blanks, quoting, comments, duplicates, a key line before any
// section, and CR, LF and CR LF endings. Each row checks one lookup rule against it.
TEST(TIniFileRead, StringLookupRules) {
  TTempDir dir;
  const std::string path = dir / "s.ini";
  WriteFile(path,
            "orphan=before any section\r\n"
            "[System]\r\n"
            "  GreetMsg  =   Hello there   \r\n"
            "empty=\r\n"
            "blanks=    \r\n"
            "dq=\"quoted \"\r\n"
            "sq=' single'\r\n"
            "mixed=\"a'\r\n"
            "lone=\"\r\n"
            "pair=\"\"\r\n"
            "inner=a \"b\" c\r\n"
            "twice=\"\"x\"\"\r\n"
            "eq=a=b=c\r\n"
            "no equals sign here\r\n"
            ";comment=hidden\r\n"
            "  ;also=hidden\r\n"
            "dup=first\r\n"
            "DUP=second\r\n"
            "[ other ]\r\n"
            "k=other1\r\n"
            "[SYSTEM]\r\n"
            "greetmsg=from the second system section\r\n"
            "late=only in the second\r\n"
            "[crlf]\rcr=lone CR\nlf=lone LF\r\ncrlf=CR LF\r\n\r\nlast=no ending");
  TIniFile ini(path);
  struct Row {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Trace of the quote rule: one matching pair of outer quotes is removed. So dq loses its double
  // quotes and keeps the inner space, twice keeps the quotes it had inside, and mixed and lone
  // keep theirs because they have no matching pair. Only the first '=' splits a line, so eq keeps
  // "a=b=c".
  const Row rows[] = {
      {"system", "greetmsg", "Hello there"},
      {"SYSTEM", "GREETMSG", "Hello there"},
      {"system", "empty", ""},
      {"system", "blanks", ""},
      {"system", "dq", "quoted "},
      {"system", "sq", " single"},
      {"system", "mixed", "\"a'"},
      {"system", "lone", "\""},
      {"system", "pair", ""},
      {"system", "inner", "a \"b\" c"},
      {"system", "twice", "\"x\""},
      {"system", "eq", "a=b=c"},
      {"system", "no equals sign here", "<fb>"},
      {"system", ";comment", "<fb>"},
      {"system", "comment", "<fb>"},
      {"system", "also", "<fb>"},
      {"system", "dup", "first"},
      {"system", "late", "<fb>"},  // only the first matching section counts
      {"system", "orphan", "<fb>"},
      {"", "orphan", "<fb>"},
      {"other", "k", "other1"},
      {" other ", " k ", "other1"},
      {"crlf", "cr", "lone CR"},
      {"crlf", "lf", "lone LF"},
      {"crlf", "crlf", "CR LF"},
      {"crlf", "last", "no ending"},
      {"nosuch", "k", "<fb>"},
  };
  // The message names the section and key, so a failing row can be told apart from the others.
  for (const Row& r : rows)
    EXPECT_EQ(ini.ReadString(r.section, r.key, "<fb>"), r.expected) << "[" << r.section << "] " << r.key;
}

// Values are cut to 2047 characters: k2048 loses its final 'c', and k5000 keeps 2047 'd's. The
// quoted row has 2049 characters between '=' and the line end, yet its 2047 characters come back
// whole, so the quotes do not count against the limit.
TEST(TIniFileRead, ValueLengthLimit) {
  TTempDir dir;
  const std::string path = dir / "long.ini";
  const std::string v2047(2047, 'a'), v2048 = std::string(2047, 'b') + "c", v5000(5000, 'd');
  WriteFile(path, "[s]\nk2047=" + v2047 + "\nk2048=" + v2048 + "\nk5000=" + v5000 + "\nquoted=\"" + v2047 + "\"\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("s", "k2047", ""), v2047);
  EXPECT_EQ(ini.ReadString("s", "k2048", ""), std::string(2047, 'b'));
  EXPECT_EQ(ini.ReadString("s", "k5000", ""), std::string(2047, 'd'));
  EXPECT_EQ(ini.ReadString("s", "quoted", ""), v2047);
}

// Decimal with an optional sign, hex with 0x, 0X or $, and surrounding blanks and one pair of
// quotes are accepted. Everything else gives the fallback, and so does a value outside 32 bits.
// For example, $FFFFFFFF fits 32 bits and reads as -1, while $100000000 does not and falls back.
TEST(TIniFileRead, IntegerAndBooleanTable) {
  struct Row {
    const char* text;
    std::int32_t expected;  // with fallback 77
  };
  const Row rows[] = {
      {"21", 21},          {"0x15", 21},        {"0X15", 21},      {"$FF", 255},
      {"$ff", 255},        {"0x", 77},          {"0X", 77},        {"$", 77},
      {"abc", 77},         {"", 77},            {"0", 0},          {"-1", -1},
      {"+7", 7},           {"  12  ", 12},      {"'42'", 42},      {"\"-3\"", -3},
      {"12abc", 77},       {"1.5", 77},         {"1 2", 77},       {"x15", 77},
      {"0xG", 77},         {"$-1", 77},         {"-$1", 77},       {"0x-1", 77},
      {"2147483647", 2147483647},               {"-2147483648", INT32_MIN},
      {"2147483648", 77},  {"-2147483649", 77}, {"99999999999999999999", 77},
      {"$7FFFFFFF", 2147483647},                {"$FFFFFFFF", -1}, {"$100000000", 77},
      {"0x00000000000000FF", 255},              {"yes", 77},       {"true", 77},
  };
  TTempDir dir;
  const std::string path = dir / "n.ini";
  std::string content = "[n]\n";
  // Each row gets its own key, k0, k1 and so on, so one row's text cannot hide another's.
  for (std::size_t i = 0; i < std::size(rows); ++i) content += "k" + std::to_string(i) + "=" + rows[i].text + "\n";
  WriteFile(path, content);
  TIniFile ini(path);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(ini.ReadInteger("n", key, 77), rows[i].expected) << '"' << rows[i].text << '"';
    // Booleans are integers: a number other than 0 is true, a non-number the fallback.
    const bool isNumber = ini.ReadInteger("n", key, 77) != 77 || ini.ReadInteger("n", key, 78) != 78;
    // The boolean is checked with both fallbacks, so a non-number has to return whichever fallback
    // it was given.
    EXPECT_EQ(ini.ReadBool("n", key, true), isNumber ? rows[i].expected != 0 : true) << rows[i].text;
    EXPECT_EQ(ini.ReadBool("n", key, false), isNumber ? rows[i].expected != 0 : false) << rows[i].text;
  }
  EXPECT_EQ(ini.ReadInteger("n", "missing", -5), -5);
}

// Words such as yes and true are not numbers, so they fall back. Any non-zero number, including -1
// and 2, reads as true.
TEST(TIniFileRead, BooleanSpellings) {
  TTempDir dir;
  const std::string path = dir / "b.ini";
  WriteFile(path, "[system]\nLaunch=yes\nAutoActive=true\ntwo=2\nminus=-1\nzero=0\none=1\n");
  TIniFile ini(path);
  EXPECT_FALSE(ini.ReadBool("system", "Launch", false));
  EXPECT_FALSE(ini.ReadBool("system", "AutoActive", false));
  EXPECT_TRUE(ini.ReadBool("system", "two", false));
  EXPECT_TRUE(ini.ReadBool("system", "minus", false));
  EXPECT_FALSE(ini.ReadBool("system", "zero", true));
  EXPECT_TRUE(ini.ReadBool("system", "one", false));
}

// ---------------------------------------------------------------- section list

TEST(TIniFileSections, OrderTrimmingDuplicatesAndBlanks) {
  // The expected list shows the rules. The key line before any section is ignored. Blank names are
  // dropped. Names are trimmed. Case-insensitive duplicates keep their first spelling (System, not
  // system). Text after ']' is ignored, a header without ']' is dropped, and blanks before '[' are
  // allowed.
  TTempDir dir;
  const std::string path = dir / "sec.ini";
  WriteFile(path, "k=v\n[System]\n[ ]\n[  alice  ]\nuserpassw=x\n[]\n[ALICE]\n[bob] trailing junk\n[system]\n[unclosed\n  [carol]\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"System", "alice", "bob", "carol"}));
}

TEST(TIniFileSections, ListIsBoundedLikeA16KBuffer) {
  // 163 names of 99 characters take 16,300 bytes with their NULs; a last name
  // of 82 characters fills the buffer up to the byte kept for the final NUL,
  // one of 83 does not fit and neither does anything after it.
  struct Row {
    std::size_t lastLength;
    bool lastSeen;
  };
  // Each row builds its file in a fresh temporary folder, so the two cases cannot see each other's
  // file.
  for (const Row& r : {Row{82, true}, Row{83, false}}) {
    TTempDir dir;
    const std::string path = dir / "many.ini";
    std::string content;
    for (int i = 0; i < 163; ++i) {
      std::string name(99, 'a');
      std::string num = std::to_string(i);
      // The row number overwrites the start of the name, so all 163 names differ and none is
      // dropped as a duplicate. For example, name 5 is "5" followed by 98 'a's.
      name.replace(0, num.size(), num);
      content += "[" + name + "]\n";
    }
    // The trailing [x] would be short enough on its own. It is expected in neither row, because
    // nothing is listed after the name that fills or overflows the buffer.
    content += "[" + std::string(r.lastLength, 'z') + "]\n[x]\n";
    WriteFile(path, content);
    const std::vector<std::string> names = TIniFile(path).ReadSections();
    ASSERT_EQ(names.size(), r.lastSeen ? 164u : 163u) << r.lastLength;
    if (r.lastSeen) {
      EXPECT_EQ(names.back(), std::string(r.lastLength, 'z'));
    }
  }
}

// ---------------------------------------------------------------- writing

TEST(TIniFileWrite, NewFileGetsKeysInWriteOrder) {
  // Writing to a file that does not exist creates it: one section header, then the keys in the
  // order they were written, with LF endings. Integers and booleans are written in decimal,
  // booleans as 0 or 1, and the #13#10 text is stored as given.
  TTempDir dir;
  const std::string path = dir / "orvanti-ftp.ini";
  TIniFile ini(path);
  ini.WriteInteger("system", "ftpport", 21);
  ini.WriteInteger("system", "maxconnections", 0);
  ini.WriteString("system", "greetmsg", "Welcome#13#10Have fun");
  ini.WriteBool("system", "Launch", false);
  ini.WriteBool("system", "AutoActive", true);
  EXPECT_EQ(ReadFile(path),
            "[system]\nftpport=21\nmaxconnections=0\ngreetmsg=Welcome#13#10Have fun\nLaunch=0\nAutoActive=1\n");
  EXPECT_EQ(ini.ReadString("system", "greetmsg", ""), "Welcome#13#10Have fun");
  EXPECT_TRUE(ini.ReadBool("system", "AutoActive", false));
  EXPECT_EQ(EntryCount(dir.Path()), 1u);  // no temporary file left behind
}

TEST(TIniFileWrite, EveryOtherLineStaysByteIdentical) {
  // The length is passed explicitly because the bytes contain a NUL, which would end a C string
  // early.
  const std::string binary("\x00\xff\xfe[\x01=\x02", 7);
  struct Row {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
  };
  // On replacement the whole line becomes key=value, keeping the file's spelling of the key but
  // not the blanks around '='. Appended keys go after the last non-blank line of the first
  // matching section. New lines take the first line ending found in the file, or LF when the file
  // has none. A final line without an ending gets that ending before anything follows it.
  const Row rows[] = {
      {"replace in place in a CR LF file, key spelling kept",
       "; settings\r\n[System]\r\nFTPPort = 2121 \r\n  maxconnections=5\r\n\r\n[alice]\r\nuserpassw=x\r\n",
       "system", "ftpport", "21",
       "; settings\r\n[System]\r\nFTPPort=21\r\n  maxconnections=5\r\n\r\n[alice]\r\nuserpassw=x\r\n"},
      {"replace the first of duplicate keys in the first of duplicate sections",
       "[system]\nport=1\nPORT=2\n[SYSTEM]\nport=3\n", "system", "port", "9",
       "[system]\nport=9\nPORT=2\n[SYSTEM]\nport=3\n"},
      {"append after the section's last non-blank line, before blank lines and the next section",
       "[system]\nftpport=21\nno equals here\n;comment\n\n  \n[alice]\nHomeDir=/srv\n", "system", "Launch", "1",
       "[system]\nftpport=21\nno equals here\n;comment\nLaunch=1\n\n  \n[alice]\nHomeDir=/srv\n"},
      {"append to the first of duplicate sections even when the second has the key",
       "[system]\na=1\n\n[System]\nLaunch=0\n", "system", "Launch", "1",
       "[system]\na=1\nLaunch=1\n\n[System]\nLaunch=0\n"},
      {"append to a section that has only its header", "[alice]\nk=v\n[system]\n", "system", "x", "y",
       "[alice]\nk=v\n[system]\nx=y\n"},
      {"new section at the end with the file's CR LF", "[alice]\r\nuserpassw=x\r\n", "system", "ftpport", "21",
       "[alice]\r\nuserpassw=x\r\n[system]\r\nftpport=21\r\n"},
      {"last line without ending gets the file's ending", "[alice]\r\nk=v", "alice", "j", "w",
       "[alice]\r\nk=v\r\nj=w\r\n"},
      {"new section after a last line without ending", "[alice]\nk=v", "system", "a", "b",
       "[alice]\nk=v\n[system]\na=b\n"},
      {"the first line ending found is the file's", "[a]\rk=1\r\n[b]\n", "c", "d", "e",
       "[a]\rk=1\r\n[b]\n[c]\rd=e\r"},
      {"a file with no line ending gets LF", "[a]", "a", "k", "v", "[a]\nk=v\n"},
      {"mixed endings kept line by line", "[s]\r\na=1\nb=2\rc=3\r\n", "s", "b", "20",
       "[s]\r\na=1\nb=20\rc=3\r\n"},
      {"binary lines kept", "[s]\n" + binary + "\nk=old\n" + binary + "\r\n", "s", "k", "new",
       "[s]\n" + binary + "\nk=new\n" + binary + "\r\n"},
      {"replaced value may be empty", "[s]\nk=old\n", "s", "k", "", "[s]\nk=\n"},
  };
  // Each row starts from a fresh folder, holding its own file and nothing else.
  for (const Row& r : rows) {
    TTempDir dir;
    const std::string path = dir / "w.ini";
    WriteFile(path, r.before);
    TIniFile ini(path);
    ini.WriteString(r.section, r.key, r.value);
    EXPECT_EQ(ReadFile(path), r.after) << r.what;
    // What is in memory is what is on disk.
    EXPECT_EQ(ini.ReadString(r.section, r.key, "<fb>"), r.value) << r.what;
    EXPECT_EQ(TIniFile(path).ReadString(r.section, r.key, "<fb>"), r.value) << r.what;
  }
}

// Keys the program does not write, such as codepage, and user sections stay as they were. The hex
// ftpport is rewritten in decimal, and the new keys go before the blank line that separates the
// sections, with CR LF.
TEST(TIniFileWrite, SaveLeavesUserSectionsAndCodepage) {
  TTempDir dir;
  const std::string path = dir / "full.ini";
  const std::string before =
      "[system]\r\ncodepage=utf-8\r\nftpport=0x15\r\n\r\n[alice]\r\nuserpassw=secret\r\nHomeDir=C:\\ftp\r\n";
  WriteFile(path, before);
  TIniFile ini(path);
  ini.WriteInteger("system", "ftpport", 21);
  ini.WriteInteger("system", "maxconnections", 100);
  ini.WriteString("system", "greetmsg", "Hello");
  ini.WriteBool("system", "Launch", true);
  ini.WriteBool("system", "AutoActive", false);
  EXPECT_EQ(ReadFile(path),
            "[system]\r\ncodepage=utf-8\r\nftpport=21\r\nmaxconnections=100\r\ngreetmsg=Hello\r\nLaunch=1\r\n"
            "AutoActive=0\r\n\r\n[alice]\r\nuserpassw=secret\r\nHomeDir=C:\\ftp\r\n");
}

TEST(TIniFileWrite, KeepsPermissionBitsAndSymlinks) {
  TTempDir dir;
  const std::string real = dir / "real.ini";
  const std::string link = dir / "link.ini";
  WriteFile(real, "[s]\nk=1\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The link target is relative, so it is resolved from the link's own folder.
  fs::create_symlink("real.ini", link);
  // The settings are opened through the link, so the write must go to real.ini and leave the link
  // a link.
  TIniFile ini(link);
  ini.WriteString("s", "k", "2");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "[s]\nk=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only real.ini and link.ini may remain: no temporary file, and no regular file in the link's
  // place.
  EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

// Each row holds a line break, a ']' in the section name, a blank section name, an empty key, or a
// key containing '=' or starting with '[' or ';'. Each of these would read back as a different
// line or key, so the write must throw and leave the file byte for byte as it was.
TEST(TIniFileWrite, RefusesTextThatWouldForgeLines) {
  struct Row {
    const char* section;
    const char* key;
    const char* value;
  };
  const Row rows[] = {
      {"system", "greetmsg", "Hi\r\n[alice]\r\nuserpassw=x"},
      {"system", "greetmsg", "Hi\nuserpassw=x"},
      {"system", "greetmsg", "Hi\r"},
      {"system", "a\nb", "v"},
      {"sys\ntem", "k", "v"},
      {"sys]tem", "k", "v"},
      {"  ", "k", "v"},
      {"system", "", "v"},
      {"system", "a=b", "v"},
      {"system", "[x]", "v"},
      {"system", ";k", "v"},
  };
  TTempDir dir;
  const std::string path = dir / "f.ini";
  const std::string before = "[system]\ngreetmsg=old\n";
  WriteFile(path, before);
  TIniFile ini(path);
  for (const Row& r : rows) {
    EXPECT_THROW(ini.WriteString(r.section, r.key, r.value), EIniWriteError) << r.key << " " << r.value;
    EXPECT_EQ(ReadFile(path), before);
  }
  // After all the refused writes, the value in memory is still the one on disk.
  EXPECT_EQ(ini.ReadString("system", "greetmsg", ""), "old");
}

// ---------------------------------------------------------------- failures

TEST(TIniFileFailure, FolderThatIsAFileRaisesWithFullPath) {
  TTempDir dir;
  WriteFile(dir / "plain", "not a folder");
  const std::string path = dir / "plain/orvanti.ini";
  TIniFile ini(path);
  try {
    ini.WriteInteger("system", "ftpport", 21);
    FAIL() << "no error";
  } catch (const EIniWriteError& e) {
    // The message is exactly "Unable to write to " followed by the path as given, with no extra
    // detail from the system.
    EXPECT_STREQ(e.what(), ("Unable to write to " + path).c_str());
  }
  EXPECT_EQ(ReadFile(dir / "plain"), "not a folder");
}

TEST(TIniFileFailure, RelativePathIsReportedInFull) {
  TTempDir dir;
  WriteFile(dir / "plain", "x");
  // The working folder belongs to the whole process, so it is put back before the message is
  // checked.
  const fs::path old = fs::current_path();
  fs::current_path(dir.Path());
  TIniFile ini("plain/rel.ini");
  std::string message;
  try {
    ini.WriteInteger("s", "k", 1);
  } catch (const EIniWriteError& e) {
    message = e.what();
  }
  fs::current_path(old);
  // The message carries the absolute path. It is built from the canonical temp folder, so a temp
  // root reached through a symlink still compares equal.
  EXPECT_EQ(message, "Unable to write to " + (fs::canonical(dir.Path()) / "plain/rel.ini").string());
}

// The folder is made read-only, so the replacement cannot create its temporary beside the file.
// The old content must survive, and memory must still report 2121.
TEST(TIniFileFailure, ReadOnlyFolderLeavesOldFile) {
  TTempDir dir;
  const std::string path = dir / "ro.ini";
  const std::string before = "[system]\r\nftpport=2121\r\n";
  WriteFile(path, before);
  TIniFile ini(path);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  // Some users, such as root, can write into a read-only folder. The test then restores the mode
  // and skips.
  if (::access(dir.Path().c_str(), W_OK) == 0) {
    // Root writes into read-only folders; the full-disk test below covers the failure path.
    ::chmod(dir.Path().c_str(), 0755);
    GTEST_SKIP() << "this user can still write into a read-only folder";
  }
  EXPECT_THROW(ini.WriteInteger("system", "ftpport", 21), EIniWriteError);
  ::chmod(dir.Path().c_str(), 0755);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(ini.ReadInteger("system", "ftpport", 0), 2121);
}

TEST(TIniFileFailure, FullDiskLeavesOldFileAndNoTemporary) {
  TTempDir dir;
  const std::string path = dir / "full.ini";
  const std::string before = "[system]\nftpport=2121\n";
  WriteFile(path, before);
  TIniFile ini(path);
  bool raised = false;
  {
    // Eight bytes is smaller than the new file, which adds a 100-character greeting, so the write
    // of the temporary file fails.
    TFileSizeLimit limit(8);  // less than the new content needs
    try {
      ini.WriteString("system", "greetmsg", std::string(100, 'x'));
    } catch (const EIniWriteError&) {
      raised = true;
    }
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
  // The failed write must also undo the change in memory: the key is still missing, exactly as on
  // disk.
  EXPECT_EQ(ini.ReadString("system", "greetmsg", "<fb>"), "<fb>");  // memory still matches the disk
  // And the next write goes through.
  ini.WriteString("system", "greetmsg", "ok");
  // The retry appends with LF, the ending found in the file.
  EXPECT_EQ(ReadFile(path), before + "greetmsg=ok\n");
}

// A directory at the settings path reads as empty. A write must throw rather than replace it, and
// the files inside it must survive.
TEST(TIniFileFailure, UnreadableExistingPathIsNeverReplaced) {
  TTempDir dir;
  const std::string path = dir / "isdir.ini";
  fs::create_directory(path);
  WriteFile(path + "/inside", "keep");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadInteger("system", "ftpport", 21), 21);
  EXPECT_TRUE(ini.ReadSections().empty());
  EXPECT_THROW(ini.WriteInteger("system", "ftpport", 21), EIniWriteError);
  EXPECT_EQ(ReadFile(path + "/inside"), "keep");

  // A FIFO is no settings file: reading it neither hangs nor reads, and
  // writing does not put a regular file in its place.
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TIniFile pipe(fifo);
  // Opening a FIFO that has no writer could block. Here the read returns at once with the
  // fallback.
  EXPECT_EQ(pipe.ReadString("system", "greetmsg", "<fb>"), "<fb>");
  EXPECT_THROW(pipe.WriteString("system", "greetmsg", "x"), EIniWriteError);
  struct stat st {};
  // lstat looks at the path itself, so the check sees whether a regular file was put in the FIFO's
  // place.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// ---------------------------------------------------------------- garbage

// Random files built from the bytes that matter to the format plus arbitrary
// ones: reads never fail, and a write changes only the key it names.
TEST(TIniFileGarbage, RandomContentReadsAndWritesSafely) {
  // The literal contains a NUL of its own. sizeof - 1 drops only the closing NUL, so the embedded
  // one can still be drawn. CR LF appears twice, which makes line endings more common.
  static const char kAlphabet[] = "[]=;'\" \t\r\n\r\nabAB\x00\x7f\x80\xff";
  // Writes pick only from the first four names, which are all valid. "B a" and the empty name are
  // only read.
  const std::vector<std::string> names = {"a", "b", "A", "ab", "B a", ""};
  // A fixed seed makes every round the same on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  TTempDir dir;
  for (int round = 0; round < 300; ++round) {
    const std::string path = dir / ("g" + std::to_string(round) + ".ini");
    std::string content;
    const int length = static_cast<int>(rng() % 400);
    for (int i = 0; i < length; ++i) content += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    WriteFile(path, content);

    TIniFile ini(path);
    std::map<std::pair<std::string, std::string>, std::string> before;
    for (const std::string& s : names)
      for (const std::string& k : names) {
        before[{s, k}] = ini.ReadString(s, k, "<fb>");
        (void)ini.ReadInteger(s, k, 0);
      }
    (void)ini.ReadSections();

    const std::string section = names[rng() % 4], key = names[rng() % 4];
    ini.WriteString(section, key, "written");
    TIniFile again(path);
    for (const std::string& s : names)
      for (const std::string& k : names) {
        const std::string now = again.ReadString(s, k, "<fb>");
        // Matching is case-insensitive, so a write to "a" also changes what "A" reads. Every other
        // pair must read as it did before the write.
        if (orvanti::SameText(s, section) && orvanti::SameText(k, key)) {
          EXPECT_EQ(now, "written") << "round " << round;
        } else {
          EXPECT_EQ(now, (before[{s, k}])) << "round " << round << " [" << s << "] " << k;
        }
        // The object that wrote must agree with a fresh reader for every pair, including pairs it
        // did not write.
        EXPECT_EQ(now, ini.ReadString(s, k, "<fb>"));
      }
  }
}
