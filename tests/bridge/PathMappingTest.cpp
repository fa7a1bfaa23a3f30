// PathMappingTest.cpp -- tests of FTP path to disk path mapping, home directories and name conversion.
#include "bridge/PathMapping.h"
#include "tests/TestFiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace orvanti::bridge {
namespace {

using accounts::TUserManager;
using namespace std::string_literals;

// The three modes in the order of their numeric values 0, 1 and 2, which CodePageModeNames pins;
// each MapPath table below runs once per entry.
const TCodePageMode kAllModes[] = {cpNoAccent, cpWin32, cpUtf8};

// A store with one account per (name, home) pair, filled as the loader does.
void AddUser(TUserManager& users, const std::string& name, const std::string& home) {
  // Each call appends a new account even when the name is already taken, so UserHomeDirTest can
  // store two names that differ only by case and see which one the lookup finds.
  auto& a = users.Accounts().Add();
  a.UserName = name;
  a.Password = "pw";
  // The home goes in the second attribute and every other entry is "0"; UserHomeDir and MapPath
  // read the home back from this position in the tests below.
  a.Attributes = {"0", home, "0", "0", "0", "0", "0", "0"};
}

// True when no component of the path is "." or "..".
bool HasNoDotComponents(const std::string& path) {
  std::size_t start = 0;
  // The test is <= and not <, so a trailing slash yields one last empty part. For "/a/.." the
  // parts are "", "a" and "..", and the function returns false at "..". For "" there is a single
  // empty part and the result is true.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    // Stepping past the slash moves start beyond size() after the last part, which ends the loop.
    start = end + 1;
  }
  return true;
}

// --- MapPath ------------------------------------------------------------------------

class MapPathTest : public ::testing::Test {
 protected:
  // The home keeps its trailing slash, yet the expected results show it reduced to one slash: "/"
  // maps to "/srv/ftp/alice/", while "/docs/" loses its slash and maps to "/srv/ftp/alice/docs".
  void SetUp() override { AddUser(users_, "alice", "/srv/ftp/alice/"); }
  std::string Map(std::string_view ftpPath, TCodePageMode mode = cpWin32) {
    // Goes through the account store on every call, so each check also covers the home lookup and
    // not only the joining of path and home.
    return MapPath(users_, "alice", mode, ftpPath);
  }
  TUserManager users_;
};

TEST_F(MapPathTest, OrdinaryPathsMapIntoTheHomeInEveryMode) {
  struct Row {
    std::string ftpPath;
    std::string disk;
  };
  const Row rows[] = {
      {"/docs/a.txt", "/srv/ftp/alice/docs/a.txt"},
      {"/", "/srv/ftp/alice/"},
      {"", "/srv/ftp/alice/"},
      {"docs/a.txt", "/srv/ftp/alice/docs/a.txt"},
      {"/docs/", "/srv/ftp/alice/docs"},
      {"/a b/c  d.txt", "/srv/ftp/alice/a b/c  d.txt"},
      {"/.hidden", "/srv/ftp/alice/.hidden"},
      {"/...", "/srv/ftp/alice/..."},
  };
  // Plain names must map the same in all three modes, because none of these rows holds a byte
  // above 0x7F.
  for (TCodePageMode mode : kAllModes)
    for (const Row& r : rows) EXPECT_EQ(Map(r.ftpPath, mode), r.disk) << r.ftpPath << " in " << CodePageModeName(mode);
}

// Resolution clamps at the FTP root before the home is prefixed. "/../../etc/passwd" resolves to
// "/etc/passwd", which then lands at "/srv/ftp/alice/etc/passwd". An absolute path naming another
// home is likewise just a subdirectory of this one.
TEST_F(MapPathTest, TraversalSpellingsStayInsideTheHome) {
  struct Row {
    std::string ftpPath;
    std::string disk;
  };
  const Row rows[] = {
      {"/..", "/srv/ftp/alice/"},
      {"..", "/srv/ftp/alice/"},
      {"/../..", "/srv/ftp/alice/"},
      {"/../../etc/passwd", "/srv/ftp/alice/etc/passwd"},
      {"../../../../../../etc/shadow", "/srv/ftp/alice/etc/shadow"},
      {"/a/../../b", "/srv/ftp/alice/b"},
      {"/a/b/../../../../c", "/srv/ftp/alice/c"},
      {"//", "/srv/ftp/alice/"},
      {"//etc//passwd", "/srv/ftp/alice/etc/passwd"},
      {"/./", "/srv/ftp/alice/"},
      {"/./././x", "/srv/ftp/alice/x"},
      {"/etc/passwd", "/srv/ftp/alice/etc/passwd"},
      {"/srv/ftp/bob/secret", "/srv/ftp/alice/srv/ftp/bob/secret"},
      // The backslash is an ordinary character here: "..\x" names a file.
      {"..\\x", "/srv/ftp/alice/..\\x"},
      {"/..\\..\\etc", "/srv/ftp/alice/..\\..\\etc"},
      {"/a\\..\\..", "/srv/ftp/alice/a\\..\\.."},
      {"\\..\\", "/srv/ftp/alice/\\..\\"},
  };
  for (TCodePageMode mode : kAllModes)
    for (const Row& r : rows) EXPECT_EQ(Map(r.ftpPath, mode), r.disk) << r.ftpPath << " in " << CodePageModeName(mode);
}

// Any result is accepted if it is empty or starts with the home and holds no "." or ".." part, so
// the test pins only containment and not the exact mapping of these inputs.
TEST_F(MapPathTest, HostilePathsNeverLeaveTheHome) {
  const std::string longName(4000, 'n');
  const std::vector<std::string> hostile = {
      "/..", "/../", "/../..", "/../../..", "..", "../..", "..\\", "..\\..\\", "/..\\../..",
      "//..//..//", "/./../", "/.././.././", "/a/./../../..", "/a/b/c/../../../../..",
      "/" + longName, "/" + longName + "/../../..", "/../" + longName, std::string(4000, '/'),
      "/a\r\nb", "/\t..", "/..\t", "/\x01\x02\x7f", "/.. ", "/ ..",
      "/\xEF\xBC\x8E\xEF\xBC\x8E/\xEF\xBC\x8E\xEF\xBC\x8E/etc",          // full-width dots
      "/\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F\xEF\xBC\x8E\xEF\xBC\x8E",    // full-width "../.." as one part
      "/\xE2\x80\xA5/\xE2\x80\xA5/etc",                                  // two-dot leader
      "/.\xCC\x81./x",                                                   // dots around a combining accent
      "/caf\xE9", "/\xC0\xAE\xC0\xAE/etc", "/\xE0\x80\xAE\xE0\x80\xAE/x", // malformed and overlong dots
  };
  for (TCodePageMode mode : kAllModes) {
    for (const std::string& p : hostile) {
      const std::string disk = Map(p, mode);
      if (disk.empty()) continue;  // refused: nothing to open
      // A rfind anchored at position 0 that returns 0 is a starts-with check on the home prefix.
      EXPECT_EQ(disk.rfind("/srv/ftp/alice/", 0), 0u) << "path '" << p << "' in " << CodePageModeName(mode);
      EXPECT_TRUE(HasNoDotComponents(disk)) << disk;
    }
  }
}

// Twelve pieces at most, with length 0 allowed, so the empty path is produced too. There are 20000
// paths and three modes, which makes 60000 MapPath calls per run.
TEST_F(MapPathTest, RandomPathsFromDangerousPiecesNeverLeaveTheHome) {
  // Paths glued together from the pieces that matter to resolution; fixed
  // seed and a fixed count so that a failure repeats.
  const std::string pieces[] = {"/", "//", ".", "..", "\\", "a", " ", "\xEF\xBC\x8E", "\xEF\xBC\x8F",
                                "\xE2\x80\xA5", "\xCC\x81", "\xC3\xA9", "\xE9", "\r\n"};
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 12);
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    for (std::size_t n = length(rng); n > 0; --n) p += pieces[pick(rng)];
    for (TCodePageMode mode : kAllModes) {
      const std::string disk = Map(p, mode);
      if (disk.empty()) continue;
      // ASSERT rather than EXPECT stops at the first escape instead of flooding the log.
      // PrintToString escapes the raw bytes so the failing path can be copied back into a table.
      ASSERT_EQ(disk.rfind("/srv/ftp/alice/", 0), 0u) << ::testing::PrintToString(p) << " in " << CodePageModeName(mode);
      ASSERT_TRUE(HasNoDotComponents(disk)) << ::testing::PrintToString(p) << " gives " << disk;
    }
  }
}

// In no_accent the best-fit conversion must run before ".." and "/" are resolved. If resolution
// came first, the full-width "../.." would pass as a name and turn into a real "../.." afterwards.
TEST_F(MapPathTest, BestFitDotsAndSlashesAreResolvedLikeTypedOnes) {
  // Full-width "../../etc" becomes ASCII first and is then resolved.
  EXPECT_EQ(Map("/\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F" "etc", cpNoAccent),
            "/srv/ftp/alice/etc");
  // A full-width slash folds to "/" and splits the name in two, giving "/a/b". In win32 the same
  // bytes stay inside one name.
  EXPECT_EQ(Map("/a\xEF\xBC\x8F" "b", cpNoAccent), "/srv/ftp/alice/a/b");
  // In the other modes they are just characters of a name.
  EXPECT_EQ(Map("/a\xEF\xBC\x8F" "b", cpWin32), "/srv/ftp/alice/a\xEF\xBC\x8F" "b");
}

// The "s" suffix builds each std::string with its full length. A plain literal would stop at the
// NUL, so "/a\0b" would be tested as "/a" and map to a valid path.
TEST_F(MapPathTest, NulBytesGiveNoPath) {
  for (TCodePageMode mode : kAllModes) {
    EXPECT_EQ(Map("/a\0b"s, mode), "") << CodePageModeName(mode);
    EXPECT_EQ(Map("\0"s, mode), "");
    EXPECT_EQ(Map("/ok/\0/../../etc"s, mode), "");
  }
  TUserManager users;
  // A NUL inside the stored home is refused in the same way as one in the requested path.
  AddUser(users, "nul", "/srv/ftp/nul\0/x"s);
  for (TCodePageMode mode : kAllModes) EXPECT_EQ(MapPath(users, "nul", mode, "/a"), "");
}

// Only NUL is refused. CR, LF and escape bytes pass unchanged into the disk name.
TEST_F(MapPathTest, ControlCharactersPassAsNameBytes) {
  for (TCodePageMode mode : kAllModes) {
    EXPECT_EQ(Map("/a\r\nb", mode), "/srv/ftp/alice/a\r\nb");
    EXPECT_EQ(Map("/\x1b[31m", mode), "/srv/ftp/alice/\x1b[31m");
  }
}

TEST_F(MapPathTest, FourThousandByteNamesMapWhole) {
  const std::string name(4000, 'x');
  // The lambda is called at once, so it serves as a const initialiser: 2000 two-byte sequences
  // make 4000 bytes.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xC3\xA9";  // 2000 times "é"
    return s;
  }();
  for (TCodePageMode mode : kAllModes) EXPECT_EQ(Map("/" + name, mode), "/srv/ftp/alice/" + name);
  // Each two-byte é folds to a single "e", so the name shrinks from 4000 bytes to 2000; win32
  // keeps all 4000 bytes.
  EXPECT_EQ(Map("/" + accented, cpNoAccent), "/srv/ftp/alice/" + std::string(2000, 'e'));
  EXPECT_EQ(Map("/" + accented, cpWin32), "/srv/ftp/alice/" + accented);
}

TEST_F(MapPathTest, CodePageModesOnCafe) {
  const std::string cafe = "/Caf\xC3\xA9.txt";   // UTF-8 on the wire
  const std::string decomposed = "/Cafe\xCC\x81.txt";  // e + combining acute
  const std::string latin1 = "/Caf\xE9.txt";     // one-byte é, not UTF-8
  struct Row {
    std::string ftpPath;
    TCodePageMode mode;
    std::string disk;
  };
  // The rows pin what each mode does with input that is not UTF-8. win32 and no_accent refuse it
  // with "" (a Latin-1 byte, a surrogate, a value above U+10FFFF, a cut sequence), while utf-8
  // passes the raw bytes through. no_accent also folds a decomposed e plus accent to a plain "e".
  const Row rows[] = {
      {cafe, cpWin32, "/srv/ftp/alice/Caf\xC3\xA9.txt"},
      {cafe, cpNoAccent, "/srv/ftp/alice/Cafe.txt"},
      {cafe, cpUtf8, "/srv/ftp/alice/Caf\xC3\xA9.txt"},
      {decomposed, cpNoAccent, "/srv/ftp/alice/Cafe.txt"},
      {decomposed, cpWin32, "/srv/ftp/alice/Cafe\xCC\x81.txt"},
      {latin1, cpWin32, ""},
      {latin1, cpNoAccent, ""},
      {latin1, cpUtf8, "/srv/ftp/alice/Caf\xE9.txt"},
      {"/\xED\xA0\x80", cpWin32, ""},          // a surrogate
      {"/\xF4\x90\x80\x80", cpNoAccent, ""},   // above U+10FFFF
      {"/\xC3", cpWin32, ""},                  // truncated sequence
  };
  for (const Row& r : rows) EXPECT_EQ(Map(r.ftpPath, r.mode), r.disk) << r.ftpPath << " in " << CodePageModeName(r.mode);
}

TEST(MapPathHome, HomeDirectoryVariants) {
  struct Row {
    std::string home;
    TCodePageMode mode;
    std::string ftpPath;
    std::string disk;
  };
  const Row rows[] = {
      {"/", cpWin32, "/", "/"},
      {"/", cpWin32, "", "/"},
      {"/", cpNoAccent, "/etc/hosts", "/etc/hosts"},
      {"/", cpUtf8, "/../..", "/"},
      {"///", cpWin32, "/x", "/x"},
      {"/srv/ftp/alice", cpWin32, "/x", "/srv/ftp/alice/x"},
      {"/srv/ftp/alice///", cpWin32, "/x", "/srv/ftp/alice/x"},
      {"/srv//ftp/alice", cpWin32, "/x", "/srv/ftp/alice/x"},
      {"/srv///ftp", cpWin32, "/x", "/srv//ftp/x"},  // a single left-to-right pass
      {"ftp/alice", cpWin32, "/x", "ftp/alice/x"},  // relative to the working directory
      {"-", cpNoAccent, "/x", "-/x"},                 // a section without HomeDir
      {"/srv/Donn\xC3\xA9" "es", cpWin32, "/x", "/srv/Donn\xC3\xA9" "es/x"},
      {"/srv/Donn\xC3\xA9" "es", cpNoAccent, "/x", "/srv/Donnees/x"},
      {"/srv/Donn\xE9" "es", cpWin32, "/x", ""},  // not UTF-8
      {"/srv/Donn\xE9" "es", cpNoAccent, "/x", ""},
      {"/srv/Donn\xE9" "es", cpUtf8, "/x", "/srv/Donn\xE9" "es/x"},
      {"", cpWin32, "/x", ""},
      {"", cpUtf8, "/", ""},
      {"\xCC\x81", cpNoAccent, "/etc", ""},  // converts to nothing: no home at all
  };
  // A fresh store per row keeps one row's home from leaking into the next. The login is "ALICE"
  // against the stored "alice", so every row also relies on the default case-insensitive lookup.
  for (const Row& r : rows) {
    TUserManager users;
    AddUser(users, "alice", r.home);
    // The rows show that trailing slashes are stripped down to a single "/" at most. Repeated
    // slashes inside the home are collapsed by one pair per run ("/srv///ftp" gives "/srv//ftp").
    // A relative or "-" home is used as written. A home that is empty, or converts to nothing,
    // gives "".
    EXPECT_EQ(MapPath(users, "ALICE", r.mode, r.ftpPath), r.disk)
        << "home '" << r.home << "' path '" << r.ftpPath << "' in " << CodePageModeName(r.mode);
  }
}

TEST(MapPathHome, NoAccountOrNoHomeGivesNoPath) {
  TUserManager users;
  // An empty store has no account to match, so every mode gives "".
  for (TCodePageMode mode : kAllModes) EXPECT_EQ(MapPath(users, "alice", mode, "/"), "");
  AddUser(users, "alice", "/srv/ftp/alice");
  auto& bare = users.Accounts().Add();  // an account with no attribute entries
  bare.UserName = "bare";
  for (TCodePageMode mode : kAllModes) {
    EXPECT_EQ(MapPath(users, "mallory", mode, "/x"), "");
    // "bare" has no attribute entries at all, so it has no home and MapPath gives "".
    EXPECT_EQ(MapPath(users, "bare", mode, "/x"), "");
    // The login is not trimmed, so " alice" matches no account.
    EXPECT_EQ(MapPath(users, " alice", mode, "/x"), "");
  }
}

// --- UserHomeDir ------------------------------------------------------------------------

TEST(UserHomeDirTest, FindsTheFirstAccountIgnoringCaseAndStripsSlashes) {
  TUserManager users;
  AddUser(users, "alice", "/srv/ftp/alice/");
  // The same name in another case is stored second. The rows expect the first account's home for
  // every casing, so the lookup keeps the earliest match.
  AddUser(users, "ALICE", "/srv/ftp/other");
  AddUser(users, "root", "/");
  // "////" strips down to "/" and not to "", so an all-slash home still means the root.
  AddUser(users, "slashes", "////");
  AddUser(users, "nohome", "");
  // "-" is returned unchanged, so UserHomeDir does not interpret it.
  AddUser(users, "dash", "-");
  struct Row {
    const char* login;
    const char* home;
  };
  const Row rows[] = {
      {"alice", "/srv/ftp/alice"}, {"ALICE", "/srv/ftp/alice"}, {"AlIcE", "/srv/ftp/alice"},
      {"root", "/"},               {"slashes", "/"},            {"nohome", ""},
      {"dash", "-"},               {"bob", ""},                 {"alice ", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(UserHomeDir(users, r.login), r.home) << r.login;
}

TEST(UserHomeDirTest, CaseSensitiveStoreMatchesNamesExactly) {
  TUserManager users;
  // With the case-sensitive flag set, "alice" and "ALICE" are separate accounts, and any other
  // casing finds neither.
  users.SetCaseSensitiveUsernames(true);
  AddUser(users, "alice", "/srv/ftp/alice");
  AddUser(users, "ALICE", "/srv/ftp/ALICE");
  EXPECT_EQ(UserHomeDir(users, "ALICE"), "/srv/ftp/ALICE");
  EXPECT_EQ(UserHomeDir(users, "alice"), "/srv/ftp/alice");
  EXPECT_EQ(UserHomeDir(users, "Alice"), "");
}

// --- Pure path helpers -----------------------------------------------------------------

TEST(PathHelpers, ResolveFtpPath) {
  // The result is always absolute and has no trailing slash except for the root. ".." at the root
  // stays at the root. Names that merely contain dots, or a backslash before dots, are kept as
  // names. "/a/b/c/../../d" pops two parts and gives "/a/d".
  const std::pair<std::string, std::string> rows[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},          {".", "/"},
      {"..", "/"},         {"/a", "/a"},         {"a", "/a"},          {"/a/", "/a"},
      {"/a/b/..", "/a"},   {"/a/./b", "/a/b"},   {"/a//b", "/a/b"},    {"/../a", "/a"},
      {"/a/../..", "/"},   {"/a/../../b", "/b"}, {"/...", "/..."},     {"/a..b/..c", "/a..b/..c"},
      {"/a\\..", "/a\\.."}, {"/ /", "/ "},       {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ResolveFtpPath(in), out) << "'" << in << "'";
}

TEST(PathHelpers, ParentPath) {
  // Surrounding whitespace, including tab, CR and LF, is trimmed first, then trailing slashes,
  // then the last part is removed. A relative name with one part yields "/", while "a/b" stays
  // relative as "a".
  const std::pair<std::string, std::string> rows[] = {
      {"/a/b", "/a"},   {"/a/b/", "/a"},  {"/a", "/"},           {"/", "/"},
      {"", "/"},        {"a/b", "a"},     {"a", "/"},            {"/pub//incoming/", "/pub"},
      {"  /a/b  ", "/a"}, {"/a/b//", "/a"}, {"///", "/"},        {"/a/b/c", "/a/b"},
      {"\t/x/y\r\n", "/x"},
      {"/a///b", "/a/"},  // one pass turns "///" into "//", not "/"
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ParentPath(in), out) << "'" << in << "'";
}

TEST(PathHelpers, StripTrailingAndIsBlank) {
  EXPECT_EQ(StripTrailing("/srv/ftp///", "/"), "/srv/ftp");
  EXPECT_EQ(StripTrailing("///", "/"), "");
  // The whole suffix is removed again and again, not single characters from a set: "aabab" loses
  // "ab" twice and keeps "a".
  EXPECT_EQ(StripTrailing("abab", "ab"), "");
  EXPECT_EQ(StripTrailing("aabab", "ab"), "a");
  EXPECT_EQ(StripTrailing("C:\\ftp\\", "\\"), "C:\\ftp");
  // An empty suffix leaves the text unchanged, so the repeated stripping cannot loop without end.
  EXPECT_EQ(StripTrailing("abc", ""), "abc");
  EXPECT_EQ(StripTrailing("", "/"), "");

  EXPECT_TRUE(IsBlank(""));
  // Every byte at or below space counts as blank, \x01 included.
  EXPECT_TRUE(IsBlank(" \t\r\n\x01 "));
  EXPECT_FALSE(IsBlank(" a "));
  EXPECT_FALSE(IsBlank("\xC2\xA0"));  // a no-break space is not trimmed
}

// --- UTF-8 and the best-fit conversion ------------------------------------------------------

TEST(NameEncoding, IsValidUtf8) {
  // The rows cover the edges of each range: the shortest two-byte form, both neighbours of the
  // surrogate block, U+FFFF and U+10FFFF. Each one is paired with the nearest overlong form or the
  // nearest out-of-range value.
  const std::pair<std::string, bool> rows[] = {
      {"", true},
      {"plain ascii\x7f", true},
      {"\xC3\xA9", true},                 // é
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x98\x80", true},         // an emoji
      {"\xED\x9F\xBF", true},             // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},             // U+E000, just above them
      {"\xEF\xBF\xBF", true},             // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC2\x80", true},                 // U+0080, shortest two-byte
      {"\x00"s, true},                    // NUL is well-formed UTF-8; the path code refuses it
      {"\xC0\x80", false},                // overlong NUL
      {"\xC1\xBF", false},                // overlong
      {"\xE0\x9F\xBF", false},            // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},        // overlong four-byte
      {"\xED\xA0\x80", false},            // high surrogate
      {"\xED\xBF\xBF", false},            // low surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},                    // stray continuation
      {"a\xC3", false},                   // truncated at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},               // continuation missing in the middle
      {"\xC3\xA9\xA9", false},            // one continuation too many
  };
  for (const auto& [text, valid] : rows) EXPECT_EQ(IsValidUtf8(text), valid) << ::testing::PrintToString(text);
}

TEST(NameEncoding, ToUsAsciiBestFit) {
  const std::pair<std::string, std::string> rows[] = {
      {"Caf\xC3\xA9", "Cafe"},
      {"\xC3\xA0 \xC3\xB1 \xC3\xA7 \xC3\xBC \xC3\x89", "a n c u E"},
      {"\xC3\x86gir \xC3\x9F \xC5\x93uvre \xC5\x92", "AEgir ss oeuvre OE"},
      {"\xC3\x98rsted \xC3\xB8", "Orsted o"},
      {"\xC5\x81\xC3\xB3\xC5\xBA", "Loz"},                 // Łóź
      {"\xC5\xA0koda \xC4\x8D" "esk\xC3\xBD", "Skoda cesky"},  // Škoda český
      {"\xC8\x98i \xC8\x9B" "ar\xC4\x83", "Si tara"},          // Romanian comma-below letters
      {"\xC7\x84", "DZ"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x98single\xE2\x80\x99", "\"quoted\" 'single'"},
      {"a\xE2\x80\x93" "b\xE2\x80\x94" "c", "a-b-c"},
      {"wait\xE2\x80\xA6", "wait..."},
      {"no\xC2\xA0" "break\xE2\x80\x83" "em", "no break em"},
      {"\xEF\xBC\xA1\xEF\xBD\x9A\xEF\xBC\x81\xEF\xBD\x9E", "Az!~"},  // full-width
      {"\xE2\x82\xAC" "5", "EUR5"},
      {"\xCE\xB1\xCE\xB2", "??"},                          // Greek: none
      {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},                  // CJK: one "?" per character
      {"\xF0\x9F\x98\x80", "?"},
      {"e\xCC\x81", "e"},                                  // combining accent adds nothing
      {"caf\xE9", "caf?"},                                 // malformed: one "?" per bad byte
      {"\xE2\x82" "x", "??x"},
      {"\xC0\x80", "??"},
      {"tab\there\x7f", "tab\there\x7f"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(ToUsAscii(in), out) << ::testing::PrintToString(in);
}

// Standard UTF-8 encoding by range. For U+00E9: 0xE9 >> 6 is 3, giving lead byte 0xC3, and 0xE9 &
// 0x3F is 0x29, giving 0xA9. The caller skips surrogates, so every output is valid.
std::string EncodeUtf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(NameEncoding, EveryCharacterBecomesPrintableAscii) {
  // Walks the whole code space once: whatever a name holds, the no_accent
  // wire name is printable ASCII and never holds a control character.
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points cannot be encoded as valid UTF-8, so they are skipped instead of
    // counted as failures.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = EncodeUtf8(cp);
    ASSERT_TRUE(IsValidUtf8(utf8)) << std::hex << static_cast<std::uint32_t>(cp);
    const std::string ascii = ToUsAscii(utf8);
    // Only the combining diacritics U+0300 to U+036F may fold to nothing. Any other code point
    // that produced "" would fail here, and so would a combining mark that produced text.
    const bool combining = cp >= 0x300 && cp <= 0x36F;
    ASSERT_EQ(ascii.empty(), combining) << std::hex << static_cast<std::uint32_t>(cp);
    // The loop starts at 0x80, so this check covers non-ASCII input only. ASCII controls such as
    // tab pass through unchanged, as ToUsAscii's own table shows.
    for (char c : ascii) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << std::hex << static_cast<std::uint32_t>(cp) << " gives " << ascii;
  }
}

TEST(NameEncoding, ResultDoesNotDependOnTheProcessLocale) {
  const std::string sample = "Caf\xC3\xA9 \xC3\x86 \xE2\x80\x9Cx\xE2\x80\x9D \xEF\xBC\xA1 \xCE\xB1 \xE9";
  const std::string before = ToUsAscii(sample);
  const std::string wireBefore = ToWireName(sample, cpWin32);
  const char* old = std::setlocale(LC_ALL, nullptr);
  // The setlocale result is copied, because the string it points to may be overwritten by the
  // calls to setlocale in the loop below.
  const std::string saved = old ? old : "C";
  for (const char* loc : {"C", "C.UTF-8", "POSIX"}) {
    if (std::setlocale(LC_ALL, loc) == nullptr) continue;  // not installed here
    EXPECT_EQ(ToUsAscii(sample), before) << loc;
    EXPECT_EQ(ToWireName(sample, cpWin32), wireBefore) << loc;
  }
  // The locale is restored so that later tests in the same process run under the original one.
  std::setlocale(LC_ALL, saved.c_str());
  // The expected value shows the folds: full-width A gives "A", while Greek alpha and the stray
  // Latin-1 byte each give "?".
  EXPECT_EQ(before, "Cafe AE \"x\" A ? ?");
}

TEST(NameEncoding, ToWireNameByMode) {
  struct Row {
    std::string disk;
    TCodePageMode mode;
    std::string wire;
  };
  // win32 forwards valid UTF-8 as it is and turns each invalid byte into "?", utf-8 forwards every
  // byte, and no_accent folds to ASCII. A mode value outside the enum leaves the name unchanged.
  const Row rows[] = {
      {"Caf\xC3\xA9.txt", cpNoAccent, "Cafe.txt"},
      {"Caf\xC3\xA9.txt", cpWin32, "Caf\xC3\xA9.txt"},
      {"Caf\xC3\xA9.txt", cpUtf8, "Caf\xC3\xA9.txt"},
      {"caf\xE9.txt", cpNoAccent, "caf?.txt"},   // a byte from another code page
      {"caf\xE9.txt", cpWin32, "caf?.txt"},
      {"caf\xE9.txt", cpUtf8, "caf\xE9.txt"},
      {"\xFF\xFE", cpWin32, "??"},
      {"\xF0\x9F\x98\x80.png", cpWin32, "\xF0\x9F\x98\x80.png"},
      {"\xF0\x9F\x98\x80.png", cpNoAccent, "?.png"},
      {"", cpNoAccent, ""},
      {"plain.txt", static_cast<TCodePageMode>(7), "plain.txt"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ToWireName(r.disk, r.mode), r.wire) << ::testing::PrintToString(r.disk) << " in " << CodePageModeName(r.mode);
}

TEST(NameEncoding, CodePageModeNames) {
  EXPECT_STREQ(CodePageModeName(cpNoAccent), "no_accent");
  EXPECT_STREQ(CodePageModeName(cpWin32), "win32");
  EXPECT_STREQ(CodePageModeName(cpUtf8), "utf-8");
  // The numeric values are pinned as well as the names, so reordering the enum fails here.
  EXPECT_EQ(cpNoAccent, 0);
  EXPECT_EQ(cpWin32, 1);
  EXPECT_EQ(cpUtf8, 2);
}

// --- GetFileSize64 ----------------------------------------------------------------------------

TEST(FileSize, SizesAboveFourGiBAndMissingEntries) {
  test::TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string big = dir.Path() + "/sparse.bin";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file of 5 000 000 000 bytes without writing data. That is above
    // 2^32 = 4 294 967 296, so a 32-bit size would wrap.
    const bool sized = ::ftruncate(fd, 5000000000LL) == 0;
    ::close(fd);
    // The test skips instead of failing on file systems that refuse a file this large.
    if (!sized) GTEST_SKIP() << "this file system takes no 5 GB sparse file";
  }
  EXPECT_EQ(GetFileSize64(big), 5000000000LL);

  const std::string small = dir.Path() + "/small.txt";
  {
    const int fd = ::open(small.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
  }
  EXPECT_EQ(GetFileSize64(small), 5);

  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
  // The symlink is followed, so the size reported is the target's.
  EXPECT_EQ(GetFileSize64(link), 5000000000LL);  // the target's size, not the link's

  EXPECT_GE(GetFileSize64(dir.Path()), 0);  // a directory is an entry too
  EXPECT_EQ(GetFileSize64(dir.Path() + "/missing"), -1);
  // A trailing slash after a regular file names no entry and gives -1, even though the file itself
  // exists.
  EXPECT_EQ(GetFileSize64(small + "/"), -1);
  EXPECT_EQ(GetFileSize64(""), -1);
  // The C call would see only the part before the NUL, which exists.
  EXPECT_EQ(GetFileSize64(small + "\0.hidden"s), -1);
  const std::string dangling = dir.Path() + "/dangling";
  ASSERT_EQ(::symlink((dir.Path() + "/nowhere").c_str(), dangling.c_str()), 0);
  // A symlink whose target is missing counts as missing and gives -1.
  EXPECT_EQ(GetFileSize64(dangling), -1);
}

}  // namespace
}  // namespace orvanti::bridge
