// TrayIcon.h -- the notification-area icon with its menu, and the wait for a notification area to appear.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

class QAction;
class QMenu;

namespace orvanti::app {

class TForm1;
class TSettingsWindow;

// The program's artwork (16 to 128 pixels); `started` adds the running mark.
QIcon ProgramIcon(bool started = false);

// `NotifyIcon1`: tool-tip = tray title, a left click shows the window, the
// context menu `PopupMenu1` offers "Show settings" and "Close".
class TTrayIcon : public QSystemTrayIcon {
  Q_OBJECT

 public:
  static constexpr int kMaxTitleLength = 127;

  explicit TTrayIcon(TForm1& form, QObject* parent = nullptr);
  ~TTrayIcon() override;

  // Shown as the tool-tip, cut to kMaxTitleLength characters; a title equal
  // to the current one leaves the icon alone.
  void SetTitle(const std::string& title);
  const QString& Title() const { return title_; }

  QMenu* PopupMenu1() const { return menu_.get(); }
  QAction* Directdownload() const { return directdownload_; }
  QAction* Kilp1() const { return kilp1_; }

 private:
  void OnActivated(QSystemTrayIcon::ActivationReason reason);

  TForm1& form_;
  // QSystemTrayIcon does not take ownership of its context menu.
  std::unique_ptr<QMenu> menu_;
  QAction* directdownload_ = nullptr;  // owned by menu_
  QAction* kilp1_ = nullptr;           // owned by menu_
  QString title_;
  bool started_ = false;
};

// Puts the icon into the notification area as soon as there is one. At
// log-on the panel may come up after the program, and some desktops have
// none at all: the placer polls for up to `patience`; when none came, the
// window is shown and stands in for the icon (every close of it is then a
// real exit), and the placer keeps looking, more slowly, so that a late
// notification area still gets the icon.
class TTrayPlacer : public QObject {
  Q_OBJECT

 public:
  using Probe = std::function<bool()>;  // is there a notification area now?
  struct Timing {
    std::chrono::milliseconds interval{500};
    std::chrono::milliseconds patience{60000};
    std::chrono::milliseconds lateInterval{5000};
  };

  // An empty probe asks Qt (QSystemTrayIcon::isSystemTrayAvailable).
  TTrayPlacer(TSettingsWindow& window, TForm1& form, Probe probe = {});
  TTrayPlacer(TSettingsWindow& window, TForm1& form, Probe probe, Timing timing);
  ~TTrayPlacer() override;

  // Places the icon at once when it can, else starts waiting.
  void Start();
  TTrayIcon* Tray() const { return tray_.get(); }
  bool GaveUp() const { return gaveUp_; }

 private:
  void Poll();
  void Place();

  TSettingsWindow& window_;
  TForm1& form_;
  Probe probe_;
  Timing timing_;
  std::unique_ptr<TTrayIcon> tray_;
  QTimer timer_;
  std::chrono::steady_clock::time_point started_;
  bool gaveUp_ = false;
};

}  // namespace orvanti::app
