// Form1.cpp -- the program's controller: engine and account set-up, the start-up sequence, start/stop and exit.
#include "app/Form1.h"

#include <array>
#include <exception>
#include <utility>

#include "app/Autostart.h"
#include "app/IniFile.h"
#include "app/SettingsPath.h"
#include "engine/FTPReplies.h"
#include "engine/RFCReply.h"
#include "net/Text.h"

namespace orvanti::app {

namespace {

constexpr const char* kSystemSection = "system";

// The code page mode names, in the order of their values.
constexpr std::array<const char*, 3> kCodePageNames = {"no_accent", "win32", "utf-8"};

// A value that no INI line can hold (values never span lines), so reading it
// back means the key is absent.
constexpr const char* kAbsent = "\n";

// The eight account attributes in their list order, with the value each takes
// when its key is missing.
struct TAttributeKey {
  const char* key;
  const char* fallback;
};
constexpr std::array<TAttributeKey, 8> kAttributeKeys = {{
    {"ACCOUNT_DISABLED", "0"},
    {"HomeDir", "-"},
    {"ALLOW_CREATE_DIRECTORY", "0"},
    {"ALLOW_DELETE", "0"},
    {"ALLOW_DOWNLOAD", "0"},
    {"ALLOW_RENAME", "0"},
    {"ALLOW_UPLOAD", "0"},
    {"ALLOW_LIST", "0"},
}};

// The access-right keys and the right each one withholds when set to "0".
struct TRightKey {
  const char* key;
  accounts::TAccountRight right;
};
constexpr std::array<TRightKey, 6> kRightKeys = {{
    {"ALLOW_CREATE_DIRECTORY", accounts::TAccountRight::CreateDirectory},
    {"ALLOW_DELETE", accounts::TAccountRight::Delete},
    {"ALLOW_DOWNLOAD", accounts::TAccountRight::Download},
    {"ALLOW_RENAME", accounts::TAccountRight::Rename},
    {"ALLOW_UPLOAD", accounts::TAccountRight::Upload},
    {"ALLOW_LIST", accounts::TAccountRight::List},
}};

// Brackets a batch of account changes; the store's notifications resume
// however the batch ends.
class TAccountsUpdate {
 public:
  explicit TAccountsUpdate(accounts::TUserAccounts& a) : accounts_(a) { accounts_.BeginUpdate(); }
  ~TAccountsUpdate() { accounts_.EndUpdate(); }
  TAccountsUpdate(const TAccountsUpdate&) = delete;
  TAccountsUpdate& operator=(const TAccountsUpdate&) = delete;

 private:
  accounts::TUserAccounts& accounts_;
};

int CodePageModeFromName(const std::string& name) {
  for (std::size_t i = 0; i < kCodePageNames.size(); ++i)
    if (SameText(name, kCodePageNames[i])) return static_cast<int>(i);
  return 0;
}

void LoadAccounts(const TIniFile& ini, accounts::TUserManager& users, const std::string& fallbackPassword) {
  TAccountsUpdate update(users.Accounts());
  users.Accounts().Clear();
  for (const std::string& section : ini.ReadSections()) {
    const std::string name = Trim(section);
    if (name.empty() || SameText(name, kSystemSection)) continue;
    accounts::TUserAccount& account = users.Accounts().Add();
    account.UserName = name;
    account.Password = ini.ReadString(name, "userpassw", fallbackPassword);
    account.RealName = ini.ReadString(name, "userrealname", "");
    account.Attributes.clear();
    for (const TAttributeKey& a : kAttributeKeys) account.Attributes.push_back(Trim(ini.ReadString(name, a.key, a.fallback)));
    // SECURITY: an access right is withheld only where the section says so
    // in as many words; the attribute list alone reads "0" for a missing key.
    account.DeniedRights = 0;
    for (const TRightKey& r : kRightKeys) {
      const std::string value = ini.ReadString(name, r.key, kAbsent);
      if (value != kAbsent && Trim(value) == "0") account.DeniedRights |= static_cast<std::uint32_t>(r.right);
    }
  }
}

}  // namespace

TForm1::TForm1(IFormView& view, std::string exePath, std::string autostartDir)
    // Handlers only keep references here; CodePageMode is set before any session can read it.
    : Handlers(UserManager1, CodePageMode),
      view_(view),
      exePath_(std::move(exePath)),
      autostartDir_(std::move(autostartDir)) {
  namespace r = engine::replies;
  FTPServer1.DefaultPort = 21;
  // The server speaks first: a client whose connection overflowed a short
  // listen queue is answered with a SYN cookie and then waits for a greeting
  // that never comes. A deep queue keeps bursts of clients from hanging.
  FTPServer1.ListenQueue = 512;
  FTPServer1.Greeting.SetCodeAndText(r::kServiceReady, r::kFtpServerReady);
  FTPServer1.MaxConnectionReply.SetCodeAndText(0, r::kMaxConnectionReached);
  FTPServer1.ReplyUnknownCommand.SetCodeAndText(r::kSyntaxError, r::kUnknownCommand);
  FTPServer1.ReplyExceptionCode = 0;
  const std::vector<std::string> anonymous = {"anonymous", "ftp", "guest"};
  FTPServer1.SetAnonymousAccounts(&anonymous);
  // Emulation is chosen while the system type is still WIN32, which it
  // leaves alone: SYST keeps answering WIN32 while listings use the UNIX style.
  FTPServer1.SetEmulateSystem(engine::ftpsUNIX);
  FTPServer1.SystemType = "WIN32";

  UserManager1.SetCaseSensitiveUsernames(false);
  UserManager1.SetCaseSensitivePasswords(true);
  FTPServer1.SetUserAccounts(&UserManager1);

  Handlers.Attach(FTPServer1);
  // Runs on a transfer worker's thread; the view's report never blocks it.
  FTPServer1.OnDataChannelException = [this](const std::string& message) { view_.ShowMessage(message); };
}

TForm1::~TForm1() {
  FormDestroy();
  // Sessions run the handlers and read the account store, both destroyed
  // before the engine: none may outlive this object, even after a timeout.
  for (int attempt = 0; attempt < 100 && (FTPServer1.Active() || FTPServer1.SessionCount() > 0); ++attempt) {
    try {
      FTPServer1.SetActive(false);
    } catch (const std::exception&) {
      // Sessions still ending: wait another round; the report was given once already.
    }
  }
}

void TForm1::FormCreate() {
  IniFileName = IniFileNameFor(exePath_);
  CodePageMode = 0;
  LoadSettings();
}

void TForm1::LoadSettings() {
  // Any failure ends the sequence where it happens; what was set so far stays.
  try {
    const TIniFile ini(IniFileName);

    view_.SetLaunchChecked(ini.ReadBool(kSystemSection, "Launch", false));
    CheckBox1Click();

    FTPServer1.DefaultPort = ini.ReadInteger(kSystemSection, "ftpport", 21);
    view_.SetPortValue(FTPServer1.DefaultPort);

    FTPServer1.MaxConnections = ini.ReadInteger(kSystemSection, "maxconnections", 0);
    view_.SetConnectionsValue(FTPServer1.MaxConnections);

    FTPServer1.Greeting.Text = engine::SplitLines(UnescapeGreeting(ini.ReadString(kSystemSection, "greetmsg", "")));
    view_.SetGreetingText(engine::JoinLines(FTPServer1.Greeting.Text));

    // Kept out of the file's written keys: it is read here and never saved.
    FallbackPassword = ini.ReadString(kSystemSection, "FallbackPassword", FallbackPassword);
    LoadAccounts(ini, UserManager1, FallbackPassword);

    view_.SetAutoActiveChecked(ini.ReadBool(kSystemSection, "AutoActive", false));
    if (view_.AutoActiveChecked()) {
      // As the button runs it, but a failure here ends the sequence.
      Action1Update();
      Action1Execute();
    }

    Action1Update();

    CodePageMode = CodePageModeFromName(ini.ReadString(kSystemSection, "codepage", kCodePageNames[0]));
  } catch (const std::exception& e) {
    view_.ShowMessage(e.what());
  }
}

void TForm1::SaveSettings() {
  TIniFile ini(IniFileName);
  ini.WriteInteger(kSystemSection, "ftpport", view_.PortValue());
  ini.WriteInteger(kSystemSection, "maxconnections", view_.ConnectionsValue());
  ini.WriteString(kSystemSection, "greetmsg", EscapeGreeting(view_.GreetingText()));
  ini.WriteBool(kSystemSection, "Launch", view_.LaunchChecked());
  ini.WriteBool(kSystemSection, "AutoActive", view_.AutoActiveChecked());
}

void TForm1::Action1Update() {
  // One title per update, so that a view which reports changes sees only real ones.
  const bool active = FTPServer1.Active();
  Action1Caption = active ? kCaptionStop : kCaptionStart;
  view_.SetTrayTitle(active ? kTrayTitleStarted : kTrayTitleStopped);
  view_.SetActionCaption(Action1Caption);
}

void TForm1::Action1Execute() {
  // The caption, refreshed just before, tells the direction.
  if (Action1Caption.find("Stop") != std::string::npos)
    FTPServer1.SetActive(false);
  else
    FTPServer1.SetActive(true);
}

void TForm1::RunAction1() {
  Action1Update();
  try {
    Action1Execute();
  } catch (const std::exception& e) {
    view_.ShowMessage(e.what());
  }
  Action1Update();
}

bool TForm1::FormClose() {
  if (!ExitRequested) {
    view_.HideWindow();
    return false;
  }
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    // The exit is called off; ExitRequested stays set so the next close tries again.
    view_.ShowMessage(e.what());
    return false;
  }
  return true;
}

void TForm1::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  try {
    FTPServer1.SetActive(false);
  } catch (const std::exception& e) {
    view_.ShowMessage(e.what());
  }
}

void TForm1::NotifyIcon1Click() { view_.ShowWindow(); }

void TForm1::DirectdownloadClick() { view_.ShowWindow(); }

void TForm1::Kilp1Click() {
  ExitRequested = true;
  if (FormClose()) view_.Quit();
}

void TForm1::CheckBox1Click() { SetLaunchAtStartup(view_.LaunchChecked()); }

void TForm1::SetLaunchAtStartup(bool enabled) {
  app::SetLaunchAtStartup(enabled, kApplicationTitle, exePath_, autostartDir_);
}

}  // namespace orvanti::app
