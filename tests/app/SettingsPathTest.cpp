// SettingsPathTest.cpp -- the settings file's name beside the executable and the greeting's one-line form.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "app/SettingsPath.h"

using namespace orvanti::app;

TEST(TSettingsPath, IniFileNameFollowsTheExecutable) {
  struct Row {
    const char* exe;
    const char* ini;
  };
  const Row rows[] = {
      {"/opt/Orvanti/Orvanti-FTP", "/opt/Orvanti/orvanti-ftp.ini"},  // folder keeps its case
      {"/x/orvaFTPs.exe", "/x/orvaftps.ini"},
      {"/A.B/Server.Tar.GZ", "/A.B/server.tar.ini"},                 // only the last extension goes
      {"/Dotted.Dir/Prog", "/Dotted.Dir/prog.ini"},                  // a dot in the folder is no extension
      {"/opt/.Hidden", "/opt/.hidden.ini"},                          // a leading dot is no extension
      {"/opt/App.", "/opt/app.ini"},
      {"/opt/\xc3\x84PP.BIN", "/opt/\xc3\x84pp.ini"},                // only ASCII letters change
      {"Relative/PROG", "Relative/prog.ini"},
      {"PROG", "prog.ini"},
  };
  for (const Row& r : rows) EXPECT_EQ(IniFileNameFor(r.exe), r.ini) << r.exe;
}

TEST(TSettingsPath, ExecutablePathIsTheRealPathOfThisProcess) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", real), nullptr);
  EXPECT_EQ(path, real);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(TSettingsPath, GreetingEscapeTable) {
  struct Row {
    const char* box;
    const char* stored;
  };
  const Row rows[] = {
      {"Welcome\r\nHave fun", "Welcome#13#10Have fun"},
      {"  Hello  \r\n", "Hello"},
      {"\t\r\n Hi there \r\n\r\n", "Hi there"},
      {"a\r\n\r\nb", "a#13#10#13#10b"},
      {"a\nb\rc", "a#13#10b#13#10c"},  // lone breaks are breaks too, never raw in the file
      {"a \r\n b", "a #13#10 b"},
      {"", ""},
      {" \r\n\t ", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(EscapeGreeting(r.box), r.stored) << r.box;
}

TEST(TSettingsPath, GreetingUnescapeTable) {
  struct Row {
    const char* stored;
    const char* text;
  };
  const Row rows[] = {
      {"Welcome#13#10Have fun", "Welcome\r\nHave fun"},
      {"#13#10#13#10", "\r\n\r\n"},
      {"#13#1", "#13#1"},
      {"##13#10#", "#\r\n#"},
      {"#13#13#10", "#13\r\n"},
      {"no breaks", "no breaks"},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(UnescapeGreeting(r.stored), r.text) << r.stored;
  // What is written reads back as the trimmed box text.
  EXPECT_EQ(UnescapeGreeting(EscapeGreeting("  Welcome\r\nHave fun\r\n")), "Welcome\r\nHave fun");
}
