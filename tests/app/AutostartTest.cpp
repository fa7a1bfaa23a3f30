// AutostartTest.cpp -- launch at log-on: creating, replacing and removing the autostart entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Autostart.h"
#include "tests/TestFiles.h"

namespace fs = std::filesystem;
using namespace orvanti::app;

namespace {

using orvanti::test::ReadFile;
using orvanti::test::TTempDir;

// The title every call passes; it becomes the entry's Name= line and is the name quoted in the
// error message expected when a write breaks off.
constexpr const char* kTitle = "Orvanti FTP Server";

// Sets or clears an environment variable for the scope, then puts it back.
class TEnvVar {
 public:
  // Reads any current value before changing it, so the destructor can tell a variable that was
  // set, even to an empty string, from one that was absent; a null value unsets the variable.
  TEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none; in the loop below, home is
  // restored before xdg because locals are destroyed in reverse order.
  ~TEnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the caller's pointer is kept, not a copy, so the name must outlive the object; every
  // caller here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// Runs one entry through its whole life: create in a folder that does not exist yet, replace,
// remove, and remove again when nothing is there.
TEST(TAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TTempDir dir;
  const std::string autostart = dir / "config/autostart";  // created with its parents
  const std::string entry = autostart + "/orvanti-ftp.desktop";
  SetLaunchAtStartup(true, kTitle, "/opt/Orvanti/Orvanti-FTP", autostart);
  EXPECT_EQ(ReadFile(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Orvanti FTP Server\n"
            "Exec=/opt/Orvanti/Orvanti-FTP\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Enabling again replaces the entry: a moved executable is picked up.
  SetLaunchAtStartup(true, kTitle, "/usr/local/bin/orvanti", autostart);
  // The newlines on both sides make this match a whole Exec line rather than a prefix of a longer
  // path.
  EXPECT_NE(ReadFile(entry).find("\nExec=/usr/local/bin/orvanti\n"), std::string::npos);
  // Exactly one file after the second enable: the entry was replaced in place and no temporary or
  // second file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1);

  SetLaunchAtStartup(false, kTitle, "/usr/local/bin/orvanti", autostart);
  EXPECT_FALSE(fs::exists(entry));
  // Disabling removes only the file; the folder made by the first enable stays.
  EXPECT_TRUE(fs::is_directory(autostart));
  // Removing what is not there is no error.
  EXPECT_NO_THROW(SetLaunchAtStartup(false, kTitle, "/usr/local/bin/orvanti", autostart));
  // Disabling in a folder that was never made must not throw, and the next line checks it does not
  // create the folder either.
  EXPECT_NO_THROW(SetLaunchAtStartup(false, kTitle, "/x", dir / "never/created"));
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(TAutostart, DisableLeavesOtherEntries) {
  TTempDir dir;
  // The temporary stream writes and closes at the end of this statement, so the foreign entry
  // exists before the first call.
  std::ofstream(dir / "other.desktop") << "[Desktop Entry]\n";
  SetLaunchAtStartup(true, kTitle, "/x", dir.Path());
  SetLaunchAtStartup(false, kTitle, "/x", dir.Path());
  EXPECT_TRUE(fs::exists(dir / "other.desktop"));
  EXPECT_FALSE(fs::exists(dir / "orvanti-ftp.desktop"));
}

TEST(TAutostart, UnusableFolderIsPassedOverSilently) {
  TTempDir dir;
  std::ofstream(dir / "plain") << "a file, not a folder";
  // The three paths are a regular file, a path below a regular file and an empty string; none may
  // throw, and the file must keep its text.
  EXPECT_NO_THROW(SetLaunchAtStartup(true, kTitle, "/x", dir / "plain"));
  EXPECT_NO_THROW(SetLaunchAtStartup(true, kTitle, "/x", dir / "plain/autostart"));
  EXPECT_NO_THROW(SetLaunchAtStartup(true, kTitle, "/x", ""));
  EXPECT_EQ(ReadFile(dir / "plain"), "a file, not a folder");

  const std::string ro = dir / "ro";
  fs::create_directory(ro);
  ::chmod(ro.c_str(), 0555);
  // 0555 leaves the folder readable and searchable but not writable, so creating the entry should
  // fail quietly.
  EXPECT_NO_THROW(SetLaunchAtStartup(true, kTitle, "/x", ro));
  // The file check runs only when access() reports the folder as not writable; a process with
  // enough privilege can write there anyway, and then the entry may exist.
  if (::access(ro.c_str(), W_OK) != 0) {
    EXPECT_FALSE(fs::exists(ro + "/orvanti-ftp.desktop"));
  }
  ::chmod(ro.c_str(), 0755);
}

// A write that fails partway must raise EAutostartError, leave the earlier entry unchanged and
// leave no partial file beside it.
TEST(TAutostart, WriteBreakingOffRaisesAndKeepsTheOldEntry) {
  TTempDir dir;
  const std::string entry = dir / "orvanti-ftp.desktop";
  SetLaunchAtStartup(true, kTitle, "/old", dir.Path());
  const std::string before = ReadFile(entry);
  std::string message;
  {
    // Writes past 16 bytes fail as on a full disk; SIGXFSZ is ignored meanwhile.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default, exceeding RLIMIT_FSIZE sends SIGXFSZ, which ends the process; ignoring it makes
    // the oversized write fail with an error instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    // "[Desktop Entry]\n" alone is 16 bytes, so no full entry fits under this limit.
    lim.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The limit and handler are restored after the call whether it returned or threw
    // EAutostartError, so later tests can write files.
    try {
      SetLaunchAtStartup(true, kTitle, "/new", dir.Path());
    } catch (const EAutostartError& e) {
      message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  EXPECT_EQ(message, "Failed to set data for 'Orvanti FTP Server'");
  EXPECT_EQ(ReadFile(entry), before);
  // A single file left in the folder shows no temporary copy survived the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(TAutostart, ExecAndNameAreEscaped) {
  struct Row {
    const char* path;
    const char* exec;  // as it stands in the file
  };
  // A space or any of ' ; ( ) puts the path in double quotes; % is doubled whether quoted or not;
  // inside the quotes $, ", ` and backslash each get a backslash that the file shows doubled, so
  // a$b appears as a, two backslashes, $b; newline and tab appear as the two-character escapes \n
  // and \t.
  const Row rows[] = {
      {"/opt/orvanti/orvanti-ftp", "/opt/orvanti/orvanti-ftp"},
      {"/opt/My Apps/orvanti", "\"/opt/My Apps/orvanti\""},
      {"/opt/100%/orvanti", "/opt/100%%/orvanti"},
      {"/opt/a$b/x", "\"/opt/a\\\\$b/x\""},
      {"/opt/a\"b/x", "\"/opt/a\\\\\"b/x\""},
      {"/opt/a`b/x", "\"/opt/a\\\\`b/x\""},
      {"/opt/a\\b/x", "\"/opt/a\\\\\\\\b/x\""},
      {"/opt/a'b;c(d)/x", "\"/opt/a'b;c(d)/x\""},
      {"/opt/a\nb/x", "\"/opt/a\\nb/x\""},
      {"/opt/a\tb/x", "\"/opt/a\\tb/x\""},
      {"/opt/50% off/x", "\"/opt/50%% off/x\""},
  };
  for (const Row& r : rows) {
    const std::string text = AutostartEntryText(kTitle, r.path);
    EXPECT_NE(text.find(std::string("\nExec=") + r.exec + "\n"), std::string::npos) << text;
    // Whatever the path, the entry keeps its five lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  }
  // A title holding a newline must not add an Exec line: it is escaped to \n, so Name stays one
  // line and the entry still has five.
  const std::string forged = AutostartEntryText("Name\nExec=/bin/evil", "/x");
  EXPECT_NE(forged.find("\nName=Name\\nExec=/bin/evil\n"), std::string::npos);
  EXPECT_EQ(std::count(forged.begin(), forged.end(), '\n'), 5);
}

TEST(TAutostart, DefaultFolderFromTheEnvironment) {
  struct Row {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* expected;
  };
  // Only an absolute XDG_CONFIG_HOME is used; unset, empty and relative values all fall back to
  // $HOME/.config/autostart.
  const Row rows[] = {
      {"/cfg", "/home/u", "/cfg/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative/cfg", "/home/u", "/home/u/.config/autostart"},
  };
  for (const Row& r : rows) {
    // Both guards are per iteration, so each row starts from the environment as the test found it.
    TEnvVar xdg("XDG_CONFIG_HOME", r.xdg);
    TEnvVar home("HOME", r.home);
    EXPECT_EQ(DefaultAutostartDir(), r.expected) << (r.xdg ? r.xdg : "(unset)");
  }
}
