// SettingsWindow.cpp -- the desktop settings window: controls, close handling, idle updates and message boxes.
#include "app/qt/SettingsWindow.h"

#include <cstdio>
#include <exception>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include "app/Form1.h"
#include "app/qt/TrayIcon.h"

namespace orvanti::app {

// A number box that behaves like the controller expects: values set are
// clamped, and whatever text stands in it reads through SpinValueFromText, so
// text that is not a number counts as the minimum.
class TSpinEdit final : public QSpinBox {
 public:
  TSpinEdit(int min, int max, int value, QWidget* parent) : QSpinBox(parent) {
    setRange(min, max);
    setValue(value);
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  }

  // The value of the text as it stands, committed or not.
  int CurrentValue() const { return SpinValueFromText(text().toStdString(), minimum(), maximum()); }

 protected:
  // Digits with an optional minus may be typed freely; the range is applied
  // when the box lets go of the focus (or on Enter, through fixup).
  QValidator::State validate(QString& input, int& /*pos*/) const override {
    if (input.size() > 11) return QValidator::Invalid;
    for (qsizetype i = 0; i < input.size(); ++i) {
      const QChar c = input.at(i);
      if (!(c.isDigit() && c.unicode() < 128) && !(c == QLatin1Char('-') && i == 0)) return QValidator::Invalid;
    }
    bool ok = false;
    const int v = input.toInt(&ok);
    return ok && v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
  }

  void fixup(QString& input) const override {
    input = QString::number(SpinValueFromText(input.toStdString(), minimum(), maximum()));
  }

  int valueFromText(const QString& text) const override {
    return SpinValueFromText(text.toStdString(), minimum(), maximum());
  }

  void focusOutEvent(QFocusEvent* event) override {
    setValue(CurrentValue());
    QSpinBox::focusOutEvent(event);
  }
};

namespace {

// Line breaks of any kind become CR LF, the form the controller speaks.
std::string ToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What the text box shows for a CR LF text: Qt's own line breaks.
QString ForDisplay(const std::string& crlfText) {
  QString shown = QString::fromUtf8(crlfText.data(), static_cast<qsizetype>(crlfText.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

QString Qs(const char* text) { return QString::fromUtf8(text); }

void PrintMessage(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kApplicationTitle, text.c_str());
  std::fflush(stderr);
}

}  // namespace

void RunReported(IFormView& view, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    view.ShowMessage(e.what());
  }
}

TSettingsWindow::TSettingsWindow(QWidget* parent) : QWidget(parent), trayTitle_(kTrayTitleStopped) {
  // A fixed-size dialog frame: a close button and nothing to resize,
  // minimise or maximise.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(Qs(kWindowCaption));
  setFixedSize(kClientWidth, kClientHeight);
  BuildControls();
  FitFont();

  idleTimer_ = new QTimer(this);
  idleTimer_->setInterval(kIdleUpdateMs);
  connect(idleTimer_, &QTimer::timeout, this, &TSettingsWindow::IdleUpdate);
}

TSettingsWindow::~TSettingsWindow() {
  // Posted boxes count themselves out through this object: they go while it
  // is still whole, not later among the base class's children.
  const QList<QMessageBox*> boxes = findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly);
  qDeleteAll(boxes);
}

void TSettingsWindow::BuildControls() {
  // Created in tab order.
  checkBox1_ = new QCheckBox(Qs("Launch at windows startup"), this);
  checkBox1_->setObjectName(QStringLiteral("CheckBox1"));
  checkBox1_->setGeometry(8, 8, 153, 17);
  // clicked() fires for the user's clicks only, not for SetLaunchChecked.
  connect(checkBox1_, &QCheckBox::clicked, this, [this] {
    if (form_ != nullptr) RunReported(*this, [this] { form_->CheckBox1Click(); });
  });

  checkBox2_ = new QCheckBox(Qs("Automatically activate FTP server on startup"), this);
  checkBox2_->setObjectName(QStringLiteral("CheckBox2"));
  checkBox2_->setGeometry(8, 24, 233, 17);

  spinEditP_ = new TSpinEdit(kPortMin, kPortMax, 21, this);
  spinEditP_->setObjectName(QStringLiteral("SpinEditP"));
  spinEditP_->setGeometry(104, 48, 65, 22);

  spinEditM_ = new TSpinEdit(kConnectionsMin, kConnectionsMax, 0, this);
  spinEditM_->setObjectName(QStringLiteral("SpinEditM"));
  spinEditM_->setGeometry(104, 72, 65, 22);

  memoGre_ = new QPlainTextEdit(this);
  memoGre_->setObjectName(QStringLiteral("MemoGre"));
  memoGre_->setGeometry(104, 96, 233, 89);
  memoGre_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memoGre_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoGre_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoGre_->setTabChangesFocus(true);

  button1_ = new QPushButton(Qs(kCaptionStart), this);
  button1_->setObjectName(QStringLiteral("Button1"));
  button1_->setGeometry(16, 200, 97, 25);
  button1_->setAutoDefault(false);
  connect(button1_, &QPushButton::clicked, this, [this] {
    if (form_ != nullptr) RunReported(*this, [this] { form_->RunAction1(); });
  });

  const auto label = [this](const char* name, const char* text, int x, int y) {
    auto* l = new QLabel(Qs(text), this);
    l->setObjectName(QString::fromLatin1(name));
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  label1_ = label("Label1", "FTP port:", 8, 52);
  label2_ = label("Label2", "Max. connections:", 8, 76);
  label3_ = label("Label3", "Greating message:", 8, 100);

  label4_ = new QLabel(QStringLiteral("1.0 \u2014 Orvanti developers"), this);
  label4_->setObjectName(QStringLiteral("Label4"));
  label4_->setGeometry(187, 228, 149, 13);
  label4_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void TSettingsWindow::FitFont() {
  // The places were drawn for a narrow 8-point face; desktop faces run wider,
  // so the text shrinks in half points until every caption fits its place.
  QFont f = font();
  for (double points = 8.0; points >= 6.5; points -= 0.5) {
    f.setPointSizeF(points);
    setFont(f);
    for (QLabel* l : {label1_, label2_, label3_}) l->adjustSize();
    const auto fits = [](const QWidget* w, int right) { return w->x() + w->sizeHint().width() <= right; };
    if (fits(checkBox1_, checkBox1_->geometry().right() + 1) && fits(checkBox2_, checkBox2_->geometry().right() + 1) &&
        fits(label1_, spinEditP_->x() - 2) && fits(label2_, spinEditM_->x() - 2) && fits(label3_, memoGre_->x() - 2) &&
        label4_->sizeHint().width() <= label4_->width() && button1_->sizeHint().width() <= button1_->width())
      return;
  }
}

void TSettingsWindow::SetForm(TForm1* form) { form_ = form; }

void TSettingsWindow::SetTray(TTrayIcon* tray) {
  tray_ = tray;
  if (tray_ != nullptr) tray_->SetTitle(trayTitle_);
}

bool TSettingsWindow::LaunchChecked() const { return checkBox1_->isChecked(); }
void TSettingsWindow::SetLaunchChecked(bool on) { checkBox1_->setChecked(on); }
bool TSettingsWindow::AutoActiveChecked() const { return checkBox2_->isChecked(); }
void TSettingsWindow::SetAutoActiveChecked(bool on) { checkBox2_->setChecked(on); }

int TSettingsWindow::PortValue() const { return spinEditP_->CurrentValue(); }
void TSettingsWindow::SetPortValue(int value) { spinEditP_->setValue(ClampPort(value)); }
int TSettingsWindow::ConnectionsValue() const { return spinEditM_->CurrentValue(); }
void TSettingsWindow::SetConnectionsValue(int value) { spinEditM_->setValue(ClampConnections(value)); }

std::string TSettingsWindow::GreetingText() const {
  const QString shown = memoGre_->toPlainText();
  // Untouched since it was set: hand back the very bytes, whatever their encoding.
  if (shown == ForDisplay(greetingSet_)) return greetingSet_;
  return ToCrLf(shown.toStdString());
}

void TSettingsWindow::SetGreetingText(const std::string& text) {
  greetingSet_ = ToCrLf(text);
  memoGre_->setPlainText(ForDisplay(greetingSet_));
}

void TSettingsWindow::SetActionCaption(const std::string& caption) {
  const QString text = QString::fromStdString(caption);
  if (button1_->text() != text) button1_->setText(text);
}

void TSettingsWindow::SetTrayTitle(const std::string& title) {
  trayTitle_ = title;
  if (tray_ != nullptr) tray_->SetTitle(title);
}

void TSettingsWindow::ShowMessage(const std::string& text) {
  // Once the program is ending nobody is left to click a box away.
  if (quitting_.load()) {
    PrintMessage(text);
    return;
  }
  const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (QThread::currentThread() != thread()) {
    // A worker thread must not wait for the user: the box is shown later, by
    // the GUI thread, and does not block anyone.
    QMetaObject::invokeMethod(this, [this, qtext] { ShowPostedMessage(qtext); }, Qt::QueuedConnection);
    return;
  }
  QMessageBox box(QMessageBox::Critical, Qs(kApplicationTitle), qtext, QMessageBox::Ok, this);
  // SECURITY: a message may carry a client's words (a file name); never let
  // Qt take them for rich text.
  box.setTextFormat(Qt::PlainText);
  PlaceBox(box);
  box.exec();
}

void TSettingsWindow::PlaceBox(QWidget& box) const {
  // Over the window when it is shown; else in the middle of the screen, not
  // at the corner where a never-shown window sits.
  if (isVisible()) return;
  QScreen* s = QGuiApplication::primaryScreen();
  if (s == nullptr) return;
  box.adjustSize();
  box.move(s->availableGeometry().center() - QPoint(box.width() / 2, box.height() / 2));
}

void TSettingsWindow::ShowPostedMessage(const QString& text) {
  // SECURITY: a client that breaks off transfers on purpose must not be able
  // to flood the desktop with windows; past the limit the text goes to stderr.
  if (quitting_.load() || postedOpen_ >= kMaxPostedMessages) {
    PrintMessage(text.toStdString());
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Critical, Qs(kApplicationTitle), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setTextFormat(Qt::PlainText);  // SECURITY: as in ShowMessage
  PlaceBox(*box);
  ++postedOpen_;
  connect(box, &QObject::destroyed, this, [this] { --postedOpen_; });
  box->show();
}

void TSettingsWindow::ShowWindow() {
  if (isMinimized())
    showNormal();
  else
    show();
  raise();
  activateWindow();
}

void TSettingsWindow::HideWindow() { hide(); }

void TSettingsWindow::Quit() {
  quitting_ = true;
  QCoreApplication::quit();
}

void TSettingsWindow::EndEventLoop(int status) {
  quitting_ = true;
  exitStatus_ = status;
  QCoreApplication::exit(status);
}

void TSettingsWindow::ExitNow() {
  quitting_ = true;
  bool saved = true;
  if (form_ != nullptr) {
    form_->ExitRequested = true;
    saved = false;
    RunReported(*this, [this, &saved] { saved = form_->FormClose(); });
  }
  EndEventLoop(saved ? 0 : 1);
}

void TSettingsWindow::closeEvent(QCloseEvent* event) {
  // The program is ending (the event loop closes every window on its way out).
  if (quitting_.load() || form_ == nullptr) {
    event->accept();
    return;
  }
  if (closeExits_) form_->ExitRequested = true;
  bool exits = false;
  RunReported(*this, [this, &exits] { exits = form_->FormClose(); });
  if (exits) {
    event->accept();
    Quit();
  } else {
    // Either hidden by the controller, or a failed save that leaves the
    // window up so that the user can still reach the program.
    event->ignore();
  }
}

void TSettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!centred_) {
    CentreOnScreen();
    centred_ = true;
  }
  IdleUpdate();
  idleTimer_->start();
}

void TSettingsWindow::hideEvent(QHideEvent* event) {
  idleTimer_->stop();
  QWidget::hideEvent(event);
}

void TSettingsWindow::CentreOnScreen() {
  QScreen* s = screen();
  if (s == nullptr) s = QGuiApplication::primaryScreen();
  if (s == nullptr) return;
  const QRect area = s->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void TSettingsWindow::IdleUpdate() {
  // The state display follows the engine while the user can see it.
  if (form_ == nullptr || !isVisible() || !isEnabled()) return;
  RunReported(*this, [this] { form_->Action1Update(); });
}

}  // namespace orvanti::app
