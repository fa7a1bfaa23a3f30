// ConsoleView.h -- the program without a display: the settings window as console lines and commands.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "app/View.h"

namespace orvanti::app {

class TForm1;

// The five values held as the window's boxes would hold them, state changes
// and reports printed as "<application title>: <text>" lines.
class TConsoleView : public IFormView {
 public:
  explicit TConsoleView(std::ostream& out);

  // The controller whose engine ports are printed when it starts (may be null).
  void AttachForm(TForm1* form) { form_ = form; }

  bool LaunchChecked() const override { return launch_; }
  void SetLaunchChecked(bool on) override { launch_ = on; }
  bool AutoActiveChecked() const override { return autoActive_; }
  void SetAutoActiveChecked(bool on) override { autoActive_ = on; }
  int PortValue() const override { return port_; }
  void SetPortValue(int value) override { port_ = ClampPort(value); }
  int ConnectionsValue() const override { return connections_; }
  void SetConnectionsValue(int value) override { connections_ = ClampConnections(value); }
  std::string GreetingText() const override { return greeting_; }
  void SetGreetingText(const std::string& text) override { greeting_ = text; }

  void SetActionCaption(const std::string& caption) override { caption_ = caption; }
  const std::string& ActionCaption() const { return caption_; }
  // Prints the title when it changes (and the listening ports on a start).
  void SetTrayTitle(const std::string& title) override;
  const std::string& TrayTitle() const { return trayTitle_; }

  void ShowMessage(const std::string& text) override { Print(text); }
  void ShowWindow() override {}
  void HideWindow() override {}
  void Quit() override { quitRequested_ = true; }
  bool QuitRequested() const { return quitRequested_; }

  // One line (or one per line of a multi-line text), each headed by the
  // application title and flushed at once. Safe from any thread.
  void Print(std::string_view text);

 private:
  // Guards out_: reports come from transfer workers as well as the main thread.
  std::mutex outMutex_;
  std::ostream& out_;

  // Everything below belongs to the main thread.
  TForm1* form_ = nullptr;
  bool launch_ = false;
  bool autoActive_ = false;
  int port_ = 21;
  int connections_ = 0;
  std::string greeting_;
  std::string caption_ = kCaptionStart;
  std::string trayTitle_;  // empty until the first update, which is printed too
  bool quitRequested_ = false;
};

// Runs one command line typed at the console ("help", "show", "start",
// "stop", "port N", "max N", "greeting TEXT", "launch on|off",
// "autostart on|off", "quit"); answers through the view's Print.
void RunConsoleCommand(TForm1& form, TConsoleView& view, std::string_view line);

// The headless program: start-up sequence, then wait for commands (when
// standard input is a terminal) and for SIGINT/SIGTERM, which are a real
// exit. Returns the process's exit status.
int RunConsole(int argc, char** argv);

}  // namespace orvanti::app
