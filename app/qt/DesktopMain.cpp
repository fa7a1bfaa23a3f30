// DesktopMain.cpp -- the desktop program: builds the window, the controller and the tray, then runs the event loop.
#include "app/qt/DesktopMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include "app/Autostart.h"
#include "app/Form1.h"
#include "app/SettingsPath.h"
#include "app/View.h"
#include "app/qt/SettingsWindow.h"
#include "app/qt/TrayIcon.h"

namespace orvanti::app {
namespace {

// Write end of the signal pipe; the handler below is its only user.
volatile std::sig_atomic_t gSignalPipe = -1;

extern "C" void OnTerminationSignal(int signo) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  const ssize_t n = ::write(gSignalPipe, &byte, 1);
  (void)n;  // a full pipe already holds a pending wake-up
  errno = savedErrno;
}

class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Turns SIGINT and SIGTERM into a call on the GUI thread: the handler only
// writes a byte into a pipe (all it may safely do), and a socket notifier on
// the read end runs `onSignal` from the event loop.
class TTerminationWatch {
 public:
  explicit TTerminationWatch(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_ = TFd(fds[0]);
    write_ = TFd(fds[1]);
    gSignalPipe = write_.Get();
    notifier_ = std::make_unique<QSocketNotifier>(read_.Get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });

    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }

  ~TTerminationWatch() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gSignalPipe = -1;
    notifier_.reset();
  }

  TTerminationWatch(const TTerminationWatch&) = delete;
  TTerminationWatch& operator=(const TTerminationWatch&) = delete;

 private:
  void Drain() {
    unsigned char buf[16];
    bool got = false;
    while (::read(read_.Get(), buf, sizeof buf) > 0) got = true;
    if (got) onSignal_();
  }

  std::function<void()> onSignal_;
  TFd read_;
  TFd write_;
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

}  // namespace

int RunDesktop(int& argc, char** argv) {
  QApplication app(argc, argv);
  // No display name: Qt would append it to every window caption.
  QApplication::setApplicationName(QStringLiteral("orvanti-ftp"));
  QApplication::setDesktopFileName(QStringLiteral("orvanti-ftp"));
  // The program lives on in the tray when its window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(ProgramIcon());
  // A vanished peer is an error of the call, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  std::string exePath;
  try {
    exePath = ExecutablePath();
  } catch (const std::system_error& e) {
    QMessageBox::critical(nullptr, QString::fromUtf8(kApplicationTitle), QString::fromUtf8(e.what()));
    return 1;
  }

  // Declared in this order so that the tray goes first and the window last:
  // the controller reports through the window until it is gone.
  TSettingsWindow window;
  TForm1 form(window, exePath, DefaultAutostartDir());
  window.SetForm(&form);
  TTrayPlacer placer(window, form);
  TTerminationWatch termination([&window] { window.ExitNow(); });

  // The icon goes up before the start-up sequence, so that its title follows
  // the engine from the first moment.
  placer.Start();
  form.FormCreate();
  // A signal taken while a start-up message was up has already ended the
  // program; the loop would start afresh and forget that.
  if (window.Quitting()) return window.ExitStatus();
  return QApplication::exec();
}

}  // namespace orvanti::app
