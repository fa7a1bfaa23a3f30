// ConsoleView.cpp -- the headless program: console view, console commands and the signal-driven main loop.
#include "app/ConsoleView.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/Autostart.h"
#include "app/Form1.h"
#include "app/SettingsPath.h"
#include "engine/RFCReply.h"
#include "net/Text.h"

namespace orvanti::app {

// The stream is only written under outMutex_, in Print.
TConsoleView::TConsoleView(std::ostream& out) : out_(out) {}

void TConsoleView::Print(std::string_view text) {
  // An empty text still prints one headed line, so an empty report is never lost.
  std::vector<std::string> lines = engine::SplitLines(text);
  if (lines.empty()) lines.emplace_back();
  // The lock covers the whole loop, so the lines of one multi-line report stay together when
  // transfer workers print at the same time.
  std::lock_guard lock(outMutex_);
  for (const std::string& line : lines) out_ << kApplicationTitle << ": " << line << '\n';
  out_.flush();
}

void TConsoleView::SetTrayTitle(const std::string& title) {
  // An unchanged title is ignored, so repeated Action1Update calls print only real state changes.
  if (title == trayTitle_) return;
  trayTitle_ = title;
  Print(title);
  // Ports are listed only on a change to the started title and only once a form is attached.
  if (title != kTrayTitleStarted || form_ == nullptr) return;
  const engine::TFTPServer& server = form_->FTPServer1;
  for (std::size_t i = 0; i < server.Bindings.size(); ++i) {
    const std::string& ip = server.Bindings[i].IP;
    Print("listening on " + (ip.empty() ? std::string() : ip + " ") + "port " + std::to_string(server.BoundPort(i)));
  }
}

namespace {

// "on"/"off" (or 1/0); nothing for anything else.
int ParseSwitch(std::string_view word) {
  // Returns 1 or 0, and -1 for anything else such as "yes" or an empty word; callers treat -1 as a
  // usage error.
  if (SameText(word, "on") || word == "1") return 1;
  if (SameText(word, "off") || word == "0") return 0;
  return -1;
}

// A greeting typed on one console line: "\n" and "#13#10" both break lines.
std::string GreetingFromConsole(std::string_view typed) {
  std::string text;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    // A typed backslash followed by n becomes CR LF, and a lone trailing backslash is kept; #13#10
    // is left for UnescapeGreeting. "Hi\nthere" becomes "Hi", CR LF, "there".
    if (typed[i] == '\\' && i + 1 < typed.size() && typed[i + 1] == 'n') {
      text += "\r\n";
      ++i;
    } else {
      text += typed[i];
    }
  }
  return UnescapeGreeting(text);
}

void PrintHelp(TConsoleView& view) {
  view.Print("commands:");
  view.Print("  show                 the settings and the server's state");
  view.Print("  start | stop         start or stop the server");
  view.Print("  port N               listening port (1-65535), used from the next start");
  view.Print("  max N                connection limit (0-100, 0: none), used from the next start");
  view.Print("  greeting TEXT        greeting, \\n or #13#10 between lines, used from the next start");
  view.Print("  launch on|off        launch at log-on (applied at once)");
  view.Print("  autostart on|off     start the server when the program starts");
  view.Print("  quit                 save the settings and end the program");
}

void PrintSettings(TForm1& form, TConsoleView& view) {
  view.Print(std::string("launch at log-on: ") + (view.LaunchChecked() ? "on" : "off"));
  view.Print(std::string("start server on start-up: ") + (view.AutoActiveChecked() ? "on" : "off"));
  view.Print("port: " + std::to_string(view.PortValue()));
  view.Print("max. connections: " + std::to_string(view.ConnectionsValue()));
  view.Print("greeting: " + EscapeGreeting(view.GreetingText()));
  view.Print(std::string("server: ") + (form.FTPServer1.Active() ? "started" : "stopped"));
}

}  // namespace

void RunConsoleCommand(TForm1& form, TConsoleView& view, std::string_view line) {
  const std::string trimmed = Trim(line);
  if (trimmed.empty()) return;
  // The word ends at the first space, and the trimmed rest is the argument: "port   2121" gives
  // word "port" and arg "2121".
  const std::size_t space = trimmed.find(' ');
  const std::string word = trimmed.substr(0, space);
  const std::string arg = space == std::string::npos ? std::string() : Trim(std::string_view(trimmed).substr(space + 1));

  if (SameText(word, "help") || word == "?") {
    PrintHelp(view);
  } else if (SameText(word, "show")) {
    PrintSettings(form, view);
  } else if (SameText(word, "start") || SameText(word, "stop")) {
    const bool wantActive = SameText(word, "start");
    // RunAction1 toggles the server rather than setting a state, so it is run only when the wanted
    // state differs.
    if (form.FTPServer1.Active() == wantActive)
      view.Print(wantActive ? "the server is already started" : "the server is already stopped");
    else
      form.RunAction1();
  } else if (SameText(word, "port")) {
    view.SetPortValue(SpinValueFromText(arg, kPortMin, kPortMax));
    // The value is read back from the view, so the user sees what was actually stored.
    view.Print("port: " + std::to_string(view.PortValue()));
  } else if (SameText(word, "max")) {
    view.SetConnectionsValue(SpinValueFromText(arg, kConnectionsMin, kConnectionsMax));
    view.Print("max. connections: " + std::to_string(view.ConnectionsValue()));
  } else if (SameText(word, "greeting")) {
    view.SetGreetingText(GreetingFromConsole(arg));
    view.Print("greeting: " + EscapeGreeting(view.GreetingText()));
  } else if (SameText(word, "launch") || SameText(word, "autostart")) {
    const int on = ParseSwitch(arg);
    // An unrecognised switch prints the usage and changes nothing.
    if (on < 0) {
      view.Print("usage: " + LowerCase(word) + " on|off");
      return;
    }
    if (SameText(word, "launch")) {
      view.SetLaunchChecked(on == 1);
      try {
        // This writes or removes the autostart entry at once; a failure is reported, but the box
        // keeps the typed state and the line below still prints it.
        form.CheckBox1Click();
      } catch (const std::exception& e) {
        view.ShowMessage(e.what());
      }
      view.Print(std::string("launch at log-on: ") + (on ? "on" : "off"));
    } else {
      view.SetAutoActiveChecked(on == 1);
      view.Print(std::string("start server on start-up: ") + (on ? "on" : "off"));
    }
  } else if (SameText(word, "quit") || SameText(word, "exit")) {
    // Kilp1Click calls view.Quit only when the settings were saved, so after a failed save
    // QuitRequested stays false and the loop goes on.
    form.Kilp1Click();
  } else {
    view.Print("unknown command \"" + word + "\"; type help");
  }
}

namespace {

// Owns a descriptor for the main loop's lifetime.
class TFd {
 public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    // A negative descriptor, as from a failed signalfd, is not closed.
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The real exit on a signal: save, stop, and tell through the status whether the save worked.
int ExitOnSignal(TForm1& form, TConsoleView& view) {
  // FormDestroy stops the server whether or not the save worked; only the exit status tells the
  // two apart (0 saved, 1 not).
  form.ExitRequested = true;
  int status = 0;
  try {
    form.SaveSettings();
  } catch (const std::exception& e) {
    // The program ends all the same: nobody is left to retry the save.
    view.ShowMessage(e.what());
    status = 1;
  }
  form.FormDestroy();
  return status;
}

}  // namespace

int RunConsole(int /*argc*/, char** /*argv*/) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach the signalfd alone.
  sigset_t exitSignals;
  sigemptyset(&exitSignals);
  sigaddset(&exitSignals, SIGINT);
  sigaddset(&exitSignals, SIGTERM);
  // A blocked SIGINT or SIGTERM stays pending, and the signalfd below reads it instead of the
  // default handler ending the process.
  pthread_sigmask(SIG_BLOCK, &exitSignals, nullptr);
  // A client gone mid-reply must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  TConsoleView view(std::cout);
  const TFd signals(::signalfd(-1, &exitSignals, SFD_CLOEXEC));
  if (signals.Get() < 0) {
    view.Print(std::string("cannot wait for signals: ") + std::strerror(errno));
    return 1;
  }

  std::string exePath;
  try {
    exePath = ExecutablePath();
  } catch (const std::exception& e) {
    view.Print(e.what());
    return 1;
  }

  // An empty autostart folder makes every launch change a silent no-op.
  TForm1 form(view, exePath, DefaultAutostartDir());
  // The form is attached before FormCreate, so an AutoActive start during LoadSettings already
  // prints the listening ports.
  view.AttachForm(&form);
  form.FormCreate();

  // Commands only from a person at a terminal; a pipe or /dev/null is never read.
  bool readStdin = ::isatty(STDIN_FILENO) == 1;
  if (readStdin) view.Print("type help for the commands");
  std::string pending;

  for (;;) {
    pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // With no timeout the loop sleeps until a signal or input; once standard input is dropped,
    // only the signal descriptor is watched.
    const int n = ::poll(fds, readStdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      view.Print(std::string("wait failed: ") + std::strerror(errno));
      return ExitOnSignal(form, view);
    }
    // The signal is checked before input, so a signal arriving together with typed lines ends the
    // program without running them.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // The signal's kind does not matter: both are a real exit.
      [[maybe_unused]] const ssize_t got = ::read(signals.Get(), &info, sizeof info);
      return ExitOnSignal(form, view);
    }
    if (readStdin && fds[1].revents != 0) {
      char buf[4096];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      // A failed read other than an interruption is treated like the end of input.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The end of input leaves the server running; only a signal ends it now.
        readStdin = false;
        continue;
      }
      // Input is buffered until a newline, so a command split across reads runs only once it is
      // whole.
      pending.append(buf, static_cast<std::size_t>(got));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        RunConsoleCommand(form, view, line);
        // The quit flag is checked after each command, so lines after "quit" in the same read are
        // never run.
        if (view.QuitRequested()) {
          form.FormDestroy();
          return 0;
        }
      }
      // A line longer than any command is dropped rather than kept growing.
      if (pending.size() > 65536) pending.clear();
    }
  }
}

}  // namespace orvanti::app
