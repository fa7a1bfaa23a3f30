// TrayIcon.cpp -- the notification-area icon, its menu and the wait for a notification area.
#include "app/qt/TrayIcon.h"

#include <QAction>
#include <QMenu>

#include "app/Form1.h"
#include "app/qt/SettingsWindow.h"

// The icons live in a static library, whose resource initialiser the linker
// would drop unless something calls it; Q_INIT_RESOURCE must stand outside
// any namespace.
static void InitProgramIconResources() { Q_INIT_RESOURCE(resources); }

namespace orvanti::app {

QIcon ProgramIcon(bool started) {
  static const bool loaded = (InitProgramIconResources(), true);
  (void)loaded;
  QIcon icon;
  const QString pattern =
      started ? QStringLiteral(":/icons/orvanti-started-%1.png") : QStringLiteral(":/icons/orvanti-%1.png");
  for (int size : {16, 32, 48, 64, 128}) icon.addFile(pattern.arg(size), QSize(size, size));
  return icon;
}

TTrayIcon::TTrayIcon(TForm1& form, QObject* parent)
    : QSystemTrayIcon(parent), form_(form), menu_(std::make_unique<QMenu>()) {
  setIcon(ProgramIcon(false));
  SetTitle(kTrayTitleStopped);

  // In this order, and neither is the default item.
  directdownload_ = menu_->addAction(QStringLiteral("Show settings"));
  directdownload_->setObjectName(QStringLiteral("Directdownload"));
  kilp1_ = menu_->addAction(QStringLiteral("Close"));
  kilp1_->setObjectName(QStringLiteral("Kilp1"));
  menu_->setObjectName(QStringLiteral("PopupMenu1"));
  connect(directdownload_, &QAction::triggered, this,
          [this] { RunReported(form_.View(), [this] { form_.DirectdownloadClick(); }); });
  connect(kilp1_, &QAction::triggered, this, [this] { RunReported(form_.View(), [this] { form_.Kilp1Click(); }); });
  setContextMenu(menu_.get());

  connect(this, &QSystemTrayIcon::activated, this, &TTrayIcon::OnActivated);
}

TTrayIcon::~TTrayIcon() {
  // Take the icon out of the notification area before its menu goes.
  hide();
  setContextMenu(nullptr);
}

void TTrayIcon::SetTitle(const std::string& title) {
  const QString cut = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())).left(kMaxTitleLength);
  if (cut == title_) return;
  title_ = cut;
  setToolTip(title_);
  const bool started = title == kTrayTitleStarted;
  if (started != started_) {
    started_ = started;
    setIcon(ProgramIcon(started_));
  }
}

void TTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  // A double click's second press is not a click of its own: only Trigger
  // shows the window, so a double click shows it once.
  if (reason != QSystemTrayIcon::Trigger) return;
  RunReported(form_.View(), [this] { form_.NotifyIcon1Click(); });
}

TTrayPlacer::TTrayPlacer(TSettingsWindow& window, TForm1& form, Probe probe)
    : TTrayPlacer(window, form, std::move(probe), Timing{}) {}

TTrayPlacer::TTrayPlacer(TSettingsWindow& window, TForm1& form, Probe probe, Timing timing)
    : window_(window), form_(form), probe_(std::move(probe)), timing_(timing) {
  if (!probe_) probe_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  connect(&timer_, &QTimer::timeout, this, &TTrayPlacer::Poll);
}

TTrayPlacer::~TTrayPlacer() {
  timer_.stop();
  window_.SetTray(nullptr);
}

void TTrayPlacer::Start() {
  started_ = std::chrono::steady_clock::now();
  if (probe_()) {
    Place();
    return;
  }
  timer_.start(static_cast<int>(timing_.interval.count()));
}

void TTrayPlacer::Poll() {
  if (probe_()) {
    timer_.stop();
    Place();
    return;
  }
  if (!gaveUp_ && std::chrono::steady_clock::now() - started_ >= timing_.patience) {
    // Never leave a running program that nobody can reach: the window
    // stands in for the icon, and closing it ends the program.
    gaveUp_ = true;
    window_.SetCloseExits(true);
    window_.ShowWindow();
    timer_.start(static_cast<int>(timing_.lateInterval.count()));
  }
}

void TTrayPlacer::Place() {
  tray_ = std::make_unique<TTrayIcon>(form_);
  window_.SetTray(tray_.get());
  tray_->show();
  // The icon is a way back in again, so closing the window hides it.
  window_.SetCloseExits(false);
}

}  // namespace orvanti::app
