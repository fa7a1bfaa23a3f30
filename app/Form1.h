// Form1.h -- the program's controller: owns the engine, the account store and the handlers; runs start-up and exit.
#pragma once

#include <atomic>
#include <string>

#include "accounts/UserAccounts.h"
#include "app/View.h"
#include "bridge/FileSystemHandlers.h"
#include "engine/FTPServer.h"

namespace orvanti::app {

class TForm1 {
 public:
  // exePath: the executable's real path; autostartDir: where the log-on entry goes.
  TForm1(IFormView& view, std::string exePath, std::string autostartDir);
  ~TForm1();  // FormDestroy
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  engine::TFTPServer FTPServer1;
  accounts::TUserManager UserManager1;
  bridge::TFileSystemHandlers Handlers;

  bool ExitRequested = false;
  std::string IniFileName;
  // Written once at start-up, read by session threads.
  std::atomic<int> CodePageMode{0};
  // The password of a user section without userpassw (setting FallbackPassword).
  std::string FallbackPassword = "vesknor";
  std::string Action1Caption = kCaptionStart;

  void FormCreate();
  // Any close of the window: true when the program really exits (settings
  // saved), false when the window is only hidden or the save failed.
  bool FormClose();
  void FormDestroy();
  // The start/stop action as the button runs it: update, then execute.
  void RunAction1();
  void Action1Execute();
  void Action1Update();
  void NotifyIcon1Click();
  void DirectdownloadClick();
  void Kilp1Click();
  void CheckBox1Click();
  void SetLaunchAtStartup(bool enabled);

  void LoadSettings();
  // Raises EIniWriteError ("Unable to write to %s").
  void SaveSettings();

  IFormView& View() { return view_; }
  const std::string& ExePath() const { return exePath_; }

 private:
  IFormView& view_;
  std::string exePath_;
  std::string autostartDir_;
  bool destroyed_ = false;  // FormDestroy has run (it runs once)
};

}  // namespace orvanti::app
