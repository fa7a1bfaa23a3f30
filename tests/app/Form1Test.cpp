// Form1Test.cpp -- the controller without a window: start-up sequence, start/stop, close and exit, and the console view.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Autostart.h"
#include "app/ConsoleView.h"
#include "app/Form1.h"
#include "app/View.h"
#include "engine/RawFtpClient.h"
#include "engine/TCPServer.h"
#include "tests/TestFiles.h"

namespace orvanti::app {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

// The file's lines without their endings.
std::vector<std::string> Lines(const std::string& text) {
  // Removes one trailing carriage return per line so CRLF and LF files compare alike; the empty
  // text after a final newline is not returned as a line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A window that only records: the boxes clamp as the real ones do.
class TFakeView : public IFormView {
 public:
  // The box values are public so a test can set them directly, as a user editing the window would,
  // before calling the controller.
  bool launch = false;
  bool autoActive = false;
  int port = 21;
  int connections = 0;
  std::string greeting;
  std::vector<std::string> captions;
  std::vector<std::string> trayTitles;
  int shown = 0, hidden = 0, quits = 0;

  bool LaunchChecked() const override { return launch; }
  void SetLaunchChecked(bool on) override { launch = on; }
  bool AutoActiveChecked() const override { return autoActive; }
  void SetAutoActiveChecked(bool on) override { autoActive = on; }
  int PortValue() const override { return port; }
  // Clamps like the real box: as the cases below show, 0 becomes 1 and 70000 becomes 65535.
  void SetPortValue(int value) override { port = ClampPort(value); }
  int ConnectionsValue() const override { return connections; }
  void SetConnectionsValue(int value) override { connections = ClampConnections(value); }
  std::string GreetingText() const override { return greeting; }
  void SetGreetingText(const std::string& text) override { greeting = text; }
  // Each caption is appended, so a test can check the latest one with back() as well as how many
  // updates there were.
  void SetActionCaption(const std::string& caption) override { captions.push_back(caption); }
  void SetTrayTitle(const std::string& title) override { trayTitles.push_back(title); }
  // The messages are the only record guarded by the lock; every other field here is used only from
  // the test's own thread.
  void ShowMessage(const std::string& text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
  }
  void ShowWindow() override { ++shown; }
  void HideWindow() override { ++hidden; }
  void Quit() override { ++quits; }

  // Back to a window as created, for a second controller in the same test.
  void Reset() {
    // Also clears the messages, under the lock, because ShowMessage fills them under it.
    launch = autoActive = false;
    port = 21;
    connections = 0;
    greeting.clear();
    captions.clear();
    trayTitles.clear();
    shown = hidden = quits = 0;
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;  // reports may come from transfer workers
  std::vector<std::string> messages_;
};

// A program folder with the executable's path, its settings file beside it
// and an autostart folder of its own.
class Form1Test : public ::testing::Test {
 protected:
  // Declaration order matters: dir is built first, so Path() is valid when the path members below
  // are built from it.
  TTempDir dir;
  std::string exe = dir.Path() + "/Orvanti-FTP";
  // The controller finds its settings beside the executable: for "Orvanti-FTP" that is
  // "orvanti-ftp.ini", and in later tests "prog" gives "prog.ini".
  std::string ini = dir.Path() + "/orvanti-ftp.ini";
  std::string autostart = dir.Path() + "/autostart";
  std::string entry = autostart + "/" + std::string(kAutostartEntryName);
  TFakeView view;
  // Held by pointer so a test can destroy the controller and build another on the same view and
  // files.
  std::unique_ptr<TForm1> form;

  // Builds the controller listening on loopback only, on a port the system picks.
  TForm1& Create(const std::string& settings) {
    WriteFile(ini, settings);
    return CreateWithoutFile();
  }
  TForm1& CreateWithoutFile() {
    form = std::make_unique<TForm1>(view, exe, autostart);
    // Port 0 lets the system pick a free port; this must be set before FormCreate, which may start
    // the engine when AutoActive is on.
    form->FTPServer1.Bindings = {{"127.0.0.1", 0}};
    form->FormCreate();
    return *form;
  }
  std::string Saved() { return ReadFile(ini); }
  // The value of a key of [system] as saved, or "<absent>".
  std::string SavedSystemValue(const std::string& key) {
    bool inSystem = false;
    for (const std::string& line : Lines(Saved())) {
      // Any section header switches the flag, and only the exact lowercase "[system]" turns it on;
      // rfind at position 0 is a starts-with test, and the first match wins.
      if (!line.empty() && line[0] == '[') inSystem = line == "[system]";
      if (inSystem && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "<absent>";
  }
};

// The constructor alone configures the engine and account store; nothing here depends on a
// settings file.
TEST_F(Form1Test, ConstructorConfiguresEngineAndAccountStore) {
  TForm1& f = CreateWithoutFile();
  EXPECT_EQ(f.FTPServer1.SystemType, "WIN32");
  EXPECT_EQ(f.FTPServer1.EmulateSystem(), engine::ftpsUNIX);
  EXPECT_EQ(f.FTPServer1.MaxConnectionReply.NumericCode, 0);
  EXPECT_EQ(f.FTPServer1.MaxConnectionReply.Text, std::vector<std::string>{"Maximum connection limit reached for."});
  EXPECT_EQ(f.FTPServer1.ReplyUnknownCommand.NumericCode, 500);
  EXPECT_EQ(f.FTPServer1.ReplyExceptionCode, 0);
  EXPECT_EQ(f.FTPServer1.AnonymousAccounts(), (std::vector<std::string>{"anonymous", "ftp", "guest"}));
  EXPECT_FALSE(f.FTPServer1.AllowAnonymousLogin);
  EXPECT_EQ(f.FTPServer1.UserAccounts(), &f.UserManager1);
  EXPECT_FALSE(f.UserManager1.CaseSensitiveUsernames());
  EXPECT_TRUE(f.UserManager1.CaseSensitivePasswords());
  EXPECT_EQ(f.IniFileName, ini);

  // A transfer worker's failure reaches the view as a report.
  f.FTPServer1.OnDataChannelException("Broken pipe");
  // The report goes straight to ShowMessage, so it appears even though the engine was never
  // started.
  EXPECT_EQ(view.Messages(), std::vector<std::string>{"Broken pipe"});
}

TEST_F(Form1Test, NoSettingsFileGivesDefaultsAndExitCreatesTheFileInOrder) {
  TForm1& f = CreateWithoutFile();
  EXPECT_EQ(view.port, 21);
  EXPECT_EQ(view.connections, 0);
  EXPECT_EQ(view.greeting, "");
  EXPECT_FALSE(view.launch);
  EXPECT_FALSE(view.autoActive);
  EXPECT_FALSE(f.FTPServer1.Active());
  EXPECT_EQ(f.FTPServer1.DefaultPort, 21);
  EXPECT_EQ(f.FTPServer1.MaxConnections, 0);
  EXPECT_TRUE(f.FTPServer1.Greeting.Text.empty());
  EXPECT_EQ(f.FTPServer1.Greeting.NumericCode, 220);
  EXPECT_EQ(f.UserManager1.Accounts().Count(), 0u);
  EXPECT_EQ(f.CodePageMode.load(), 0);
  EXPECT_EQ(f.Action1Caption, kCaptionStart);
  ASSERT_FALSE(view.captions.empty());
  EXPECT_EQ(view.captions.back(), kCaptionStart);
  EXPECT_EQ(view.trayTitles.back(), kTrayTitleStopped);
  EXPECT_TRUE(view.Messages().empty());
  // FormCreate only reads, so a missing settings file stays missing until an exit saves.
  EXPECT_FALSE(fs::exists(ini)) << "loading never writes";

  // Kilp1Click is the real exit: it writes the five [system] keys in this fixed order and then
  // asks the view to quit.
  f.Kilp1Click();
  EXPECT_EQ(view.quits, 1);
  EXPECT_EQ(Lines(Saved()), (std::vector<std::string>{"[system]", "ftpport=21", "maxconnections=0", "greetmsg=",
                                                      "Launch=0", "AutoActive=0"}));
}

TEST_F(Form1Test, PortAndConnectionValuesAsTheEngineAndTheBoxesTakeThem) {
  struct Case {
    const char* settings;
    int enginePort, boxPort;
    int engineMax, boxMax;
    const char* savedPort;
    const char* savedMax;
  };
  // 0x15 and $1F read as hexadecimal (21 and 31), and text that is not a number leaves the
  // default. The engine takes 0, 70000, 500 and -3 as read, while the boxes clamp them, and exit
  // saves the box value, so ftpport=0 comes back as 1.
  const Case cases[] = {
      {"ftpport=0x15", 21, 21, 0, 0, "21", "0"},
      {"ftpport=$1F", 31, 31, 0, 0, "31", "0"},
      {"ftpport=abc", 21, 21, 0, 0, "21", "0"},
      {"ftpport=0", 0, 1, 0, 0, "1", "0"},
      {"ftpport=70000", 70000, 65535, 0, 0, "65535", "0"},
      {"maxconnections=500", 21, 21, 500, 100, "21", "100"},
      {"maxconnections=-3", 21, 21, -3, 0, "21", "0"},
      {"maxconnections=7", 21, 21, 7, 7, "21", "7"},
  };
  // Each case has its own view, folder and controller so nothing carries over; no AutoActive key
  // means the engine never starts, so no binding is needed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TFakeView v;
    TTempDir d;
    const std::string path = d.Path() + "/prog.ini";
    WriteFile(path, std::string("[system]\n") + c.settings + "\n");
    TForm1 f(v, d.Path() + "/prog", d.Path() + "/autostart");
    f.FormCreate();
    EXPECT_EQ(f.FTPServer1.DefaultPort, c.enginePort);
    EXPECT_EQ(v.port, c.boxPort);
    EXPECT_EQ(f.FTPServer1.MaxConnections, c.engineMax);
    EXPECT_EQ(v.connections, c.boxMax);
    f.Kilp1Click();
    ASSERT_EQ(v.quits, 1);
    const std::string saved = ReadFile(path);
    EXPECT_NE(saved.find(std::string("ftpport=") + c.savedPort + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("maxconnections=") + c.savedMax + "\n"), std::string::npos) << saved;
  }
}

TEST_F(Form1Test, GreetingBecomesReplyLinesAndIsWrittenBackTheSame) {
  // #13#10 in the file stands for a line break: the engine gets one reply line per part, the box
  // gets CRLF after each part including the last, and saving turns the breaks back into #13#10.
  TForm1& f = Create("[system]\ngreetmsg=Welcome#13#10Have fun\n");
  EXPECT_EQ(f.FTPServer1.Greeting.NumericCode, 220);
  EXPECT_EQ(f.FTPServer1.Greeting.Text, (std::vector<std::string>{"Welcome", "Have fun"}));
  EXPECT_EQ(view.greeting, "Welcome\r\nHave fun\r\n");
  f.Kilp1Click();
  EXPECT_EQ(SavedSystemValue("greetmsg"), "Welcome#13#10Have fun");
}

// Spaces at both ends and the trailing CRLF are dropped before the greeting is saved.
TEST_F(Form1Test, GreetingBoxIsTrimmedWhenSaved) {
  TForm1& f = CreateWithoutFile();
  view.greeting = "  Hello  \r\n";
  f.Kilp1Click();
  EXPECT_EQ(SavedSystemValue("greetmsg"), "Hello");
}

TEST_F(Form1Test, UserSectionsBecomeAccounts) {
  // The "[ ]" section yields no account, since only alice and bob are counted, and [System] in any
  // case is taken as the system section.
  TForm1& f = Create(
      "[System]\nftpport=2121\n"
      "[ ]\nuserpassw=blank\n"
      "[alice]\nuserpassw=Secret\nuserrealname=Alice A.\nHomeDir= /srv/alice \nACCOUNT_DISABLED=0\n"
      "[bob]\nuserrealname=Bob\n");
  const accounts::TUserAccounts& a = f.UserManager1.Accounts();
  ASSERT_EQ(a.Count(), 2u);
  EXPECT_EQ(a[0].UserName, "alice");
  EXPECT_EQ(a[0].Password, "Secret");
  EXPECT_EQ(a[0].RealName, "Alice A.");
  // The first attribute is the disabled flag and the second the home folder, with its surrounding
  // spaces trimmed; the remaining values are "0" when no key sets them.
  EXPECT_EQ(a[0].Attributes, (std::vector<std::string>{"0", "/srv/alice", "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(a[0].DeniedRights, 0u);
  // No password and no home directory: the fallback password and "-".
  EXPECT_EQ(a[1].UserName, "bob");
  // With no userpassw key the fallback password is used, and with no HomeDir the home attribute is
  // "-".
  EXPECT_EQ(a[1].Password, "vesknor");
  EXPECT_EQ(a[1].Attributes, (std::vector<std::string>{"0", "-", "0", "0", "0", "0", "0", "0"}));

  EXPECT_EQ(f.FTPServer1.DefaultPort, 2121) << "[System] is the system section whatever its case";
  EXPECT_TRUE(f.UserManager1.VerifyLogin("ALICE", "Secret")) << "user names ignore case";
  EXPECT_FALSE(f.UserManager1.VerifyLogin("alice", "secret")) << "passwords do not";
  EXPECT_TRUE(f.UserManager1.VerifyLogin("bob", "vesknor"));
}

// FallbackPassword replaces the built-in fallback for accounts without a password; exit keeps the
// key and the user sections as they were.
TEST_F(Form1Test, FallbackPasswordComesFromItsOwnKeyAndIsNeverWritten) {
  const std::string settings = "[system]\nFallbackPassword=Sesame\n[carol]\nHomeDir=/tmp\n";
  TForm1& f = Create(settings);
  ASSERT_EQ(f.UserManager1.Accounts().Count(), 1u);
  EXPECT_EQ(f.UserManager1.Accounts()[0].Password, "Sesame");
  EXPECT_FALSE(f.UserManager1.VerifyLogin("carol", "vesknor"));
  EXPECT_TRUE(f.UserManager1.VerifyLogin("carol", "Sesame"));
  f.Kilp1Click();
  EXPECT_EQ(SavedSystemValue("FallbackPassword"), "Sesame");
  EXPECT_NE(Saved().find("[carol]\nHomeDir=/tmp\n"), std::string::npos);
}

TEST_F(Form1Test, DisabledAccountStaysInTheStoreButCannotLogIn) {
  // A value of " 0 " is trimmed and counts as enabled, and a missing key means enabled, so only
  // "off" is refused.
  TForm1& f = Create(
      "[off]\nuserpassw=pw\nACCOUNT_DISABLED=1\n"
      "[on]\nuserpassw=pw\nACCOUNT_DISABLED= 0 \n"
      "[plain]\nuserpassw=pw\n");
  ASSERT_EQ(f.UserManager1.Accounts().Count(), 3u);
  EXPECT_EQ(f.UserManager1.Accounts()[0].Attributes[0], "1");
  EXPECT_FALSE(f.UserManager1.VerifyLogin("off", "pw"));
  EXPECT_TRUE(f.UserManager1.VerifyLogin("on", "pw"));
  EXPECT_TRUE(f.UserManager1.VerifyLogin("plain", "pw"));
}

TEST_F(Form1Test, AccessRightsAreDeniedOnlyByAKeyPresentWithZero) {
  using R = accounts::TAccountRight;
  struct Case {
    const char* keys;
    std::uint32_t denied;
  };
  // A right is denied only when its key is present and reads 0 after trimming; key names ignore
  // case and spaces around the name. "1", an empty value and "no" all leave the right granted.
  const Case cases[] = {
      {"", 0},
      {"ALLOW_DELETE=0\n", std::uint32_t(R::Delete)},
      {"allow_list = 0 \n", std::uint32_t(R::List)},
      {"ALLOW_UPLOAD=1\nALLOW_RENAME=\nALLOW_DOWNLOAD=no\n", 0},
      {"ALLOW_CREATE_DIRECTORY=0\nALLOW_DELETE=0\nALLOW_DOWNLOAD=0\nALLOW_RENAME=0\nALLOW_UPLOAD=0\nALLOW_LIST=0\n",
       std::uint32_t(R::CreateDirectory) | std::uint32_t(R::Delete) | std::uint32_t(R::Download) |
           std::uint32_t(R::Rename) | std::uint32_t(R::Upload) | std::uint32_t(R::List)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TFakeView v;
    TTempDir d;
    WriteFile(d.Path() + "/prog.ini", std::string("[dave]\n") + c.keys);
    TForm1 f(v, d.Path() + "/prog", d.Path() + "/autostart");
    f.FormCreate();
    ASSERT_EQ(f.UserManager1.Accounts().Count(), 1u);
    EXPECT_EQ(f.UserManager1.Accounts()[0].DeniedRights, c.denied);
  }
  // The attribute list keeps the values as written, in key order.
  TForm1& f = Create("[erin]\nALLOW_UPLOAD=1\nALLOW_RENAME=\nALLOW_LIST=0\n");
  // The values are kept as written: here an empty RENAME at index 5, UPLOAD's "1" at index 6 and
  // LIST's "0" at index 7.
  EXPECT_EQ(f.UserManager1.Accounts()[0].Attributes,
            (std::vector<std::string>{"0", "-", "0", "0", "0", "", "1", "0"}));
}

TEST_F(Form1Test, CodePageModeFromItsName) {
  struct Case {
    const char* setting;  // nullptr: no key
    int mode;
  };
  // Names ignore case, surrounding spaces and double quotes: UTF-8 gives 2 and Win32 gives 1.
  // Anything else, including "utf8" without the hyphen, gives 0.
  const Case cases[] = {{nullptr, 0},   {"UTF-8", 2},   {"utf-8", 2}, {"utf8", 0},     {"Win32", 1},
                        {"win32 ", 1},  {"NO_ACCENT", 0}, {"", 0},    {"\"utf-8\"", 2}, {"latin1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(absent)");
    TFakeView v;
    TTempDir d;
    WriteFile(d.Path() + "/prog.ini", c.setting ? std::string("[system]\ncodepage=") + c.setting + "\n" : "");
    TForm1 f(v, d.Path() + "/prog", d.Path() + "/autostart");
    f.FormCreate();
    EXPECT_EQ(f.CodePageMode.load(), c.mode);
  }
}

TEST_F(Form1Test, AutoActiveOnlyNumbersCount) {
  struct Case {
    const char* value;
    bool started;
  };
  // Only a nonzero number starts the engine; "yes" and "true" read as not a number and count as
  // off.
  const Case cases[] = {{"yes", false}, {"true", false}, {"0", false}, {"2", true}, {"-1", true}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TFakeView v;
    TTempDir d;
    WriteFile(d.Path() + "/prog.ini", std::string("[system]\ncodepage=win32\nAutoActive=") + c.value + "\n");
    TForm1 f(v, d.Path() + "/prog", d.Path() + "/autostart");
    f.FTPServer1.Bindings = {{"127.0.0.1", 0}};
    f.FormCreate();
    EXPECT_EQ(v.autoActive, c.started);
    EXPECT_EQ(f.FTPServer1.Active(), c.started);
    EXPECT_EQ(f.Action1Caption, c.started ? kCaptionStop : kCaptionStart);
    ASSERT_FALSE(v.captions.empty());
    EXPECT_EQ(v.captions.back(), f.Action1Caption);
    EXPECT_EQ(v.trayTitles.back(), c.started ? kTrayTitleStarted : kTrayTitleStopped);
    // The code page is still read after the automatic start, which shows the start-up sequence
    // continues once the engine is up.
    EXPECT_EQ(f.CodePageMode.load(), 1) << "the sequence goes on after the start";
    EXPECT_TRUE(v.Messages().empty());
  }
}

TEST_F(Form1Test, LaunchFlagIsAppliedToTheAutostartEntryAtEveryStart) {
  {
    TForm1& f = Create("[system]\nLaunch=1\n");
    EXPECT_TRUE(view.launch);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_NE(ReadFile(entry).find(exe), std::string::npos);
    f.Kilp1Click();
    EXPECT_EQ(SavedSystemValue("Launch"), "1");
  }
  // An entry made by hand goes away when the flag is off, or not a number.
  for (const char* value : {"0", "yes"}) {
    SCOPED_TRACE(value);
    fs::create_directories(autostart);
    WriteFile(entry, "[Desktop Entry]\nExec=/bin/true\n");
    // The old controller is destroyed before the view it refers to is reset, and only then is the
    // next one built.
    form.reset();
    view.Reset();
    Create(std::string("[system]\nLaunch=") + value + "\n");
    EXPECT_FALSE(view.launch);
    EXPECT_FALSE(fs::exists(entry));
  }
}

// The checkbox adds or removes the entry at once, but the Launch flag reaches the settings file
// only on a real exit.
TEST_F(Form1Test, CheckBox1ClickActsOnTheEntryAtOnceAndTheFileOnlyAtExit) {
  TForm1& f = Create("[system]\nLaunch=0\n");
  const std::string before = Saved();
  view.launch = true;
  f.CheckBox1Click();
  EXPECT_TRUE(fs::exists(entry));
  view.launch = false;
  f.CheckBox1Click();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(Saved(), before);
}

TEST_F(Form1Test, FailedAutomaticStartEndsTheSequenceAndCanBeRetried) {
  // Someone else holds the port.
  engine::TTCPServer holder;
  holder.Bindings = {{"127.0.0.1", 0}};
  holder.SetActive(true);
  const std::uint16_t held = holder.BoundPort();

  WriteFile(ini, "[system]\nAutoActive=1\ncodepage=utf-8\n[alice]\nuserpassw=pw\n");
  form = std::make_unique<TForm1>(view, exe, autostart);
  form->FTPServer1.Bindings = {{"127.0.0.1", held}};
  form->FormCreate();

  EXPECT_EQ(view.Messages(), std::vector<std::string>{"Could not bind socket. Address and port are already in use."});
  EXPECT_FALSE(form->FTPServer1.Active());
  EXPECT_EQ(form->Action1Caption, kCaptionStart);
  EXPECT_EQ(view.captions.back(), kCaptionStart);
  // Mode 0 although the file says utf-8: a failed start ends the sequence before the code page is
  // read.
  EXPECT_EQ(form->CodePageMode.load(), 0) << "the sequence ended before the code page";
  EXPECT_EQ(form->UserManager1.Accounts().Count(), 1u) << "what came before the start stays";

  // The button still offers to start, and works once the port is free.
  holder.SetActive(false);
  // RunAction1 starts again from the stopped state, and this time the bind succeeds.
  form->RunAction1();
  EXPECT_TRUE(form->FTPServer1.Active());
  EXPECT_EQ(view.captions.back(), kCaptionStop);
  EXPECT_EQ(view.trayTitles.back(), kTrayTitleStarted);
}

TEST_F(Form1Test, StartStopActionFollowsTheEngine) {
  TForm1& f = CreateWithoutFile();
  f.RunAction1();
  ASSERT_TRUE(f.FTPServer1.Active());
  EXPECT_EQ(f.Action1Caption, kCaptionStop);
  EXPECT_EQ(view.captions.back(), kCaptionStop);
  EXPECT_EQ(view.trayTitles.back(), kTrayTitleStarted);

  f.RunAction1();
  EXPECT_FALSE(f.FTPServer1.Active());
  EXPECT_EQ(view.captions.back(), kCaptionStart);
  EXPECT_EQ(view.trayTitles.back(), kTrayTitleStopped);

  // Execute alone goes by the caption, whatever the engine's state.
  f.Action1Caption = "xxStopxx";
  f.Action1Execute();
  EXPECT_FALSE(f.FTPServer1.Active());
  f.Action1Caption = "&stop server";  // exact case only
  f.Action1Execute();
  EXPECT_TRUE(f.FTPServer1.Active());
}

TEST_F(Form1Test, StartedEngineServesTheLoadedSettings) {
  TForm1& f = Create(
      "[system]\nAutoActive=1\ngreetmsg=Hello#13#10there\n"
      "[alice]\nuserpassw=pw\nHomeDir=" +
      dir.Path() + "\n[mallory]\nuserpassw=pw\nACCOUNT_DISABLED=1\n");
  ASSERT_TRUE(f.FTPServer1.Active());
  test::RawFtpClient c;
  ASSERT_TRUE(c.Connect(f.FTPServer1.BoundPort()));
  // A two-line greeting is sent as a "220-" continuation line followed by a final "220 " line.
  EXPECT_EQ(c.ReadReply(), "220-Hello\r\n220 there\r\n");
  EXPECT_EQ(c.Command("USER mallory"), "331 User name okay, need password.\r\n");
  // The disabled account is asked for a password like any other and is refused only after PASS.
  EXPECT_EQ(c.Command("PASS pw").substr(0, 4), "530 ");
  // "Alice" matches the account "alice" because user names ignore case.
  EXPECT_EQ(c.Command("USER Alice"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(c.Command("PASS pw"), "230 User logged in, proceed.\r\n");
  // SYST answers with the configured SystemType even though the engine emulates a UNIX listing
  // style.
  EXPECT_EQ(c.Command("SYST"), "215 WIN32\r\n");
  EXPECT_EQ(c.Command("PWD").substr(0, 7), "257 \"/\"");
}

// FormClose returning false means the window is not closed: it is hidden while the engine keeps
// running and nothing is saved.
TEST_F(Form1Test, ClosingWithoutExitOnlyHides) {
  TForm1& f = CreateWithoutFile();
  f.RunAction1();
  EXPECT_FALSE(f.FormClose());
  EXPECT_EQ(view.hidden, 1);
  EXPECT_EQ(view.quits, 0);
  EXPECT_TRUE(f.FTPServer1.Active()) << "the engine keeps serving";
  EXPECT_FALSE(fs::exists(ini)) << "nothing is written";
  // Both the tray icon and this menu item bring the window back, so shown counts two.
  f.NotifyIcon1Click();
  f.DirectdownloadClick();
  EXPECT_EQ(view.shown, 2);
}

TEST_F(Form1Test, RealExitSavesTheEditedBoxes) {
  TForm1& f = Create("[system]\nftpport=2121\n");
  view.port = 2200;
  view.connections = 9;
  view.greeting = "One\r\nTwo\r\n";
  view.launch = true;
  view.autoActive = true;
  // Exit saves what the boxes hold, not what was loaded, but the running engine keeps the values
  // it was started with.
  f.Kilp1Click();
  EXPECT_TRUE(f.ExitRequested);
  EXPECT_EQ(view.quits, 1);
  EXPECT_EQ(view.hidden, 0);
  EXPECT_EQ(Lines(Saved()), (std::vector<std::string>{"[system]", "ftpport=2200", "maxconnections=9",
                                                      "greetmsg=One#13#10Two", "Launch=1", "AutoActive=1"}));
  EXPECT_EQ(f.FTPServer1.DefaultPort, 2121) << "edits take effect at the next start";
}

// The ini path lies below a regular file, so reading finds nothing and the save at exit must fail.
TEST_F(Form1Test, FailedSaveKeepsTheProgramRunningAndExitRequested) {
  // The executable's folder is a regular file: nothing can be written beside it.
  WriteFile(dir.Path() + "/blocker", "x");
  exe = dir.Path() + "/blocker/prog";
  TForm1& f = CreateWithoutFile();
  EXPECT_TRUE(view.Messages().empty()) << "an unreadable file reads as empty";

  f.Kilp1Click();
  EXPECT_EQ(view.Messages(), std::vector<std::string>{"Unable to write to " + dir.Path() + "/blocker/prog.ini"});
  // After a failed save the exit request stays set and the view is neither told to quit nor
  // hidden, so the program keeps running.
  EXPECT_TRUE(f.ExitRequested);
  EXPECT_EQ(view.quits, 0);
  EXPECT_EQ(view.hidden, 0);

  // The next close of any kind is a real exit again and tries once more.
  EXPECT_FALSE(f.FormClose());
  EXPECT_EQ(view.Messages().size(), 2u);
  EXPECT_EQ(view.hidden, 0);
}

// Exit rewrites only the five values it owns; comments, other keys, CRLF endings and user sections
// stay byte for byte.
TEST_F(Form1Test, RealExitLeavesEverythingButTheFiveValuesByteForByte) {
  const std::string users =
      "[alice]\r\nuserpassw=secret\r\nHomeDir=C:\\ftp\\alice\r\n; a comment\r\nALLOW_DELETE = 0\r\n\r\n"
      "[bob]\r\nuserrealname=\"Bob B\"\r\n";
  const std::string system =
      "[system]\r\nftpport=0x801\r\nmaxconnections=5\r\ngreetmsg=Hi#13#10there\r\nLaunch=0\r\n"
      "AutoActive=0\r\ncodepage=UTF-8\r\nFallbackPassword=x\r\n\r\n";
  {
    // Nothing edited: even the 0x801 is written back as it reads, 2049.
    TForm1& f = Create(system + users);
    f.Kilp1Click();
    std::string expected = system + users;
    // Hex 801 is 8 × 256 + 1 = 2049, the number the port box held and saved.
    expected.replace(expected.find("0x801"), 5, "2049");
    EXPECT_EQ(Saved(), expected);
  }
  {
    form.reset();
    view.Reset();
    TForm1& f = Create(system + users);
    view.port = 990;
    view.greeting = "Changed";
    f.Kilp1Click();
    const std::string saved = Saved();
    EXPECT_NE(saved.find("ftpport=990\r\n"), std::string::npos);
    EXPECT_NE(saved.find("greetmsg=Changed\r\n"), std::string::npos);
    EXPECT_NE(saved.find("codepage=UTF-8\r\n"), std::string::npos);
    ASSERT_NE(saved.find("[alice]"), std::string::npos);
    // Everything from the first user section to the end is unchanged.
    EXPECT_EQ(saved.substr(saved.find("[alice]")), users);
  }
}

// A second FormDestroy, and then destroying the controller, must report nothing once the engine is
// already stopped.
TEST_F(Form1Test, FormDestroyStopsTheEngineOnce) {
  TForm1& f = CreateWithoutFile();
  f.RunAction1();
  const std::uint16_t port = f.FTPServer1.BoundPort();
  test::RawFtpClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");
  f.FormDestroy();
  EXPECT_FALSE(f.FTPServer1.Active());
  EXPECT_EQ(f.FTPServer1.SessionCount(), 0u);
  f.FormDestroy();
  form.reset();
  EXPECT_TRUE(view.Messages().empty());
}

// ---- the console view ----

class ConsoleViewTest : public Form1Test {
 protected:
  // out is declared before console, which writes to it, so it is built first and destroyed last.
  std::ostringstream out;
  TConsoleView console{out};
  std::unique_ptr<TForm1> cform;

  TForm1& CreateConsole(const std::string& settings) {
    WriteFile(ini, settings);
    cform = std::make_unique<TForm1>(console, exe, autostart);
    cform->FTPServer1.Bindings = {{"127.0.0.1", 0}};
    // The console is attached before FormCreate so it can report the state changes of the start-up
    // sequence.
    console.AttachForm(cform.get());
    cform->FormCreate();
    return *cform;
  }
  // What was printed since the last call.
  std::string Take() {
    std::string s = out.str();
    out.str("");
    return s;
  }
  // Output left from earlier calls is discarded first, so only what this command printed is
  // returned.
  std::string Run(const std::string& line) {
    Take();
    RunConsoleCommand(*cform, console, line);
    return Take();
  }
};

TEST_F(ConsoleViewTest, PrintsEveryLineHeadedByTheApplicationTitle) {
  console.Print("one");
  // A message with CRLF is split into lines, and each line gets the title prefix.
  console.ShowMessage("Socket Error # 98\r\nAddress in use");
  EXPECT_EQ(Take(),
            "Orvanti FTP Server: one\n"
            "Orvanti FTP Server: Socket Error # 98\n"
            "Orvanti FTP Server: Address in use\n");
}

TEST_F(ConsoleViewTest, BoxesClampAsTheWindowsDo) {
  console.SetPortValue(0);
  EXPECT_EQ(console.PortValue(), 1);
  console.SetPortValue(70000);
  EXPECT_EQ(console.PortValue(), 65535);
  console.SetConnectionsValue(500);
  EXPECT_EQ(console.ConnectionsValue(), 100);
  console.SetConnectionsValue(-1);
  EXPECT_EQ(console.ConnectionsValue(), 0);
}

// Each state change is printed once, with the address and port when started; repeated updates with
// no change print nothing.
TEST_F(ConsoleViewTest, StateChangesArePrintedOnceWithThePort) {
  TForm1& f = CreateConsole("[system]\nAutoActive=1\n");
  ASSERT_TRUE(f.FTPServer1.Active());
  const std::string port = std::to_string(f.FTPServer1.BoundPort());
  // The start-up sequence updates twice while started; the title is printed once.
  EXPECT_EQ(Take(),
            "Orvanti FTP Server: Orvanti FTP server\n"
            "Orvanti FTP Server: Orvanti FTP server now STARTED\n"
            "Orvanti FTP Server: listening on 127.0.0.1 port " +
                port + "\n");
  // The state is unchanged, so this update prints nothing.
  f.Action1Update();
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(Run("stop"), "Orvanti FTP Server: Orvanti FTP server\n");
  EXPECT_FALSE(f.FTPServer1.Active());
  // Commands ignore case, and stopping a stopped server prints a notice instead of a state change.
  EXPECT_EQ(Run("stop"), "Orvanti FTP Server: the server is already stopped\n");
  EXPECT_NE(Run("START").find("now STARTED"), std::string::npos);
  EXPECT_TRUE(f.FTPServer1.Active());
}

TEST_F(ConsoleViewTest, CommandsEditTheValuesThatAreSavedAtExit) {
  TForm1& f = CreateConsole("[system]\nftpport=2121\n");
  // Values go through the same reading as the boxes: too large clamps to the maximum, and text
  // that is not a number gives the minimum, 1.
  EXPECT_EQ(Run("port 70000"), "Orvanti FTP Server: port: 65535\n");
  EXPECT_EQ(Run("port abc"), "Orvanti FTP Server: port: 1\n");
  EXPECT_EQ(Run("  port   2200 "), "Orvanti FTP Server: port: 2200\n");
  EXPECT_EQ(Run("max 500"), "Orvanti FTP Server: max. connections: 100\n");
  EXPECT_EQ(Run("max 3"), "Orvanti FTP Server: max. connections: 3\n");
  // Both a literal \n and #13#10 become line breaks; the printout shows them as #13#10, while the
  // box holds CRLF with no trailing break.
  EXPECT_EQ(Run("greeting Hi\\nthere#13#10all"), "Orvanti FTP Server: greeting: Hi#13#10there#13#10all\n");
  EXPECT_EQ(console.GreetingText(), "Hi\r\nthere\r\nall");
  Run("autostart on");
  EXPECT_TRUE(console.AutoActiveChecked());
  // An unknown argument prints the usage and leaves the setting as it was.
  EXPECT_EQ(Run("autostart maybe"), "Orvanti FTP Server: usage: autostart on|off\n");
  EXPECT_TRUE(console.AutoActiveChecked());

  // The launch switch acts on the entry at once.
  Run("launch on");
  EXPECT_TRUE(fs::exists(entry));
  Run("launch off");
  EXPECT_FALSE(fs::exists(entry));

  const std::string shown = Run("show");
  EXPECT_NE(shown.find("port: 2200\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("server: stopped\n"), std::string::npos) << shown;
  EXPECT_NE(Run("frobnicate").find("unknown command \"frobnicate\""), std::string::npos);
  EXPECT_EQ(f.FTPServer1.DefaultPort, 2121) << "nothing reaches the engine before the next start";

  Run("quit");
  EXPECT_TRUE(console.QuitRequested());
  EXPECT_TRUE(f.ExitRequested);
  // Launch=0 because the last launch command turned it off; AutoActive=1 from autostart on.
  EXPECT_EQ(Lines(Saved()), (std::vector<std::string>{"[system]", "ftpport=2200", "maxconnections=3",
                                                      "greetmsg=Hi#13#10there#13#10all", "Launch=0",
                                                      "AutoActive=1"}));
}

TEST_F(ConsoleViewTest, QuitWithAFailedSaveReportsAndStays) {
  WriteFile(dir.Path() + "/blocker", "x");
  exe = dir.Path() + "/blocker/prog";
  cform = std::make_unique<TForm1>(console, exe, autostart);
  cform->FormCreate();
  // A failed save prints the message, and the console does not report a quit, so the program
  // stays.
  const std::string printed = Run("quit");
  EXPECT_EQ(printed, "Orvanti FTP Server: Unable to write to " + dir.Path() + "/blocker/prog.ini\n");
  EXPECT_FALSE(console.QuitRequested());
}

TEST(SpinValue, TextReadsAsClampedNumberOrTheMinimum) {
  struct Case {
    const char* text;
    int value;
  };
  // Spaces and a leading + are accepted; out-of-range numbers clamp, so 0 and -5 give 1 and 65536
  // gives 65535. Empty text, text that is not a number, trailing letters and 99999999999, which
  // does not fit an int, all give the minimum rather than clamping.
  const Case cases[] = {{"21", 21}, {" 8080 ", 8080}, {"0", 1},     {"-5", 1},  {"65536", 65535},
                        {"", 1},    {"abc", 1},       {"12x", 1}, {"+22", 22}, {"99999999999", 1}};
  for (const Case& c : cases) EXPECT_EQ(SpinValueFromText(c.text, kPortMin, kPortMax), c.value) << c.text;
  EXPECT_EQ(SpinValueFromText("101", kConnectionsMin, kConnectionsMax), 100);
  EXPECT_EQ(SpinValueFromText("x", kConnectionsMin, kConnectionsMax), 0);
}

}  // namespace
}  // namespace orvanti::app
