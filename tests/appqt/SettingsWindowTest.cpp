// SettingsWindowTest.cpp -- the Qt settings window, the tray icon and the tray wait, on the offscreen platform.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include "app/Autostart.h"
#include "app/Form1.h"
#include "app/View.h"
#include "app/qt/SettingsWindow.h"
#include "app/qt/TrayIcon.h"
#include "tests/TestFiles.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: its locks, atomics and thread pool are
// invisible to it, so a report raised by a call made from inside Qt's own code
// (its painting pool freeing what it allocated) is not one it can judge.
extern "C" const char* __tsan_default_suppressions() {
  // These patterns match by library name and silence only races reported inside Qt's core, GUI and
  // widget libraries.
  return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n";
}
#endif

namespace orvanti::app {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using TempDir = test::TTempDir;
using namespace std::chrono_literals;

// One application object for the whole run, made on first use so that
// listing the tests needs no platform at all, and deleted after the last test.
QApplication*& AppSlot() {
  // A pointer behind a function, rather than an object, lets the test environment delete the
  // application and clear the slot after the last test.
  static QApplication* app = nullptr;
  return app;
}

// argc and argv are static because QApplication keeps references to them for its whole life.
QApplication& App() {
  static int argc = 1;
  static char arg0[] = "test_appqt";
  static char* argv[] = {arg0, nullptr};
  QApplication*& app = AppSlot();
  if (app == nullptr) {
    // The platform is chosen when the application is built, so the variable must be set first.
    // Offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = new QApplication(argc, argv);
    // The settings window is often closed or hidden in these tests, and that must not end the
    // application.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  return *app;
}

// The environment's TearDown runs once, after all tests, and deletes the single application.
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete AppSlot();
    AppSlot() = nullptr;
  }
};

// Registration happens during static initialisation, before any test runs. gtest owns the
// environment from then on.
[[maybe_unused]] ::testing::Environment* const kAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Runs the event loop until `done` holds or `limit` has passed.
bool ProcessUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limit.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  // The condition is checked once more, so the caller learns whether it held even when the time
  // limit ended the loop.
  return done();
}

void ProcessFor(std::chrono::milliseconds span) {
  // The condition never holds, so events are processed for the whole span.
  ProcessUntil([] { return false; }, span);
}

// Only visible top-level message boxes count, since hidden or closed ones are not on screen.
std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) boxes.push_back(box);
  }
  return boxes;
}

// A window with a real controller whose files all live in a temp folder and
// whose engine listens on a free loopback port.
class QtViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    window_ = std::make_unique<TSettingsWindow>();
    // The executable path is inside the temp folder. The settings file, orvanti-ftp.ini, is
    // expected beside it, as IniPath returns.
    MakeForm(dir_ / "orvanti-ftp");
    // Modal boxes would wait for a click that never comes: note them and close them.
    modalWatch_ = new QTimer(&App());
    QObject::connect(modalWatch_, &QTimer::timeout, [this] {
      // A modal box's exec would block the test. Every 20 ms its text is recorded and the box is
      // closed with Ok, so the call that opened it returns.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        modalTexts_.push_back(box->text().toStdString());
        box->done(QMessageBox::Ok);
      }
    });
    modalWatch_->start(20);
  }

  void TearDown() override {
    delete modalWatch_;
    form_.reset();  // the controller reports through the window: it goes first
    window_.reset();
    // Non-modal boxes left open by a test are deleted, so the next test's OpenBoxes starts empty.
    for (QMessageBox* box : OpenBoxes()) delete box;
    // A quit outside the main loop stays pending and would end every later
    // nested loop at once; a short run of the main loop consumes it.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
  }

  void MakeForm(const fs::path& exePath) {
    // The window drops its form pointer before the old form is destroyed, so it never points at a
    // deleted controller.
    window_->SetForm(nullptr);
    form_.reset();
    form_ = std::make_unique<TForm1>(*window_, exePath.string(), dir_ / "autostart");
    // Port 0 lets the system pick a free port on loopback, so starting the engine cannot clash
    // with another listener.
    form_->FTPServer1.Bindings = {{"127.0.0.1", 0}};
    window_->SetForm(form_.get());
  }

  template <class T>
  T* Find(const char* name) {
    // A missing child is recorded as a failure, and null is returned. Callers assert on it before
    // using it.
    T* w = window_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  fs::path IniPath() const { return dir_ / "orvanti-ftp.ini"; }

  TempDir dir_;
  std::unique_ptr<TSettingsWindow> window_;
  std::unique_ptr<TForm1> form_;
  QTimer* modalWatch_ = nullptr;
  std::vector<std::string> modalTexts_;
};

// ---------------------------------------------------------------- layout

TEST_F(QtViewTest, WindowIsAFixedHiddenDialogWithItsCaption) {
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Orvanti FTP server"));
  // The minimum and maximum sizes match, so the window cannot be resized.
  EXPECT_EQ(window_->size(), QSize(346, 252));
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
  const Qt::WindowFlags flags = window_->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
}

TEST_F(QtViewTest, ControlsHaveTheirNamesPlacesAndCaptions) {
  struct Row {
    const char* name;
    QRect place;
    const char* text;
  };
  const Row rows[] = {
      {"CheckBox1", QRect(8, 8, 153, 17), "Launch at windows startup"},
      {"CheckBox2", QRect(8, 24, 233, 17), "Automatically activate FTP server on startup"},
      {"SpinEditP", QRect(104, 48, 65, 22), nullptr},
      {"SpinEditM", QRect(104, 72, 65, 22), nullptr},
      {"MemoGre", QRect(104, 96, 233, 89), nullptr},
      {"Button1", QRect(16, 200, 97, 25), "&Start server"},
      {"Label4", QRect(187, 228, 149, 13), nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QWidget* w = Find<QWidget>(r.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), r.place);
    // Rows without text are not buttons: only their geometry is checked.
    if (r.text == nullptr) continue;
    auto* b = qobject_cast<QAbstractButton*>(w);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->text().toStdString(), r.text);
  }

  struct LabelRow {
    const char* name;
    QPoint at;
    const char* text;
  };
  const LabelRow labels[] = {
      {"Label1", QPoint(8, 52), "FTP port:"},
      {"Label2", QPoint(8, 76), "Max. connections:"},
      {"Label3", QPoint(8, 100), "Greating message:"},
  };
  for (const LabelRow& l : labels) {
    SCOPED_TRACE(l.name);
    auto* label = Find<QLabel>(l.name);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->pos(), l.at);
    EXPECT_EQ(label->text().toStdString(), l.text);
  }

  auto* label4 = Find<QLabel>("Label4");
  ASSERT_NE(label4, nullptr);
  // The version text starts with 1.0 and is right-aligned in its label.
  EXPECT_TRUE(label4->text().startsWith(QStringLiteral("1.0")));
  EXPECT_TRUE(label4->alignment().testFlag(Qt::AlignRight));

  auto* memo = Find<QPlainTextEdit>("MemoGre");
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

  // Creation values.
  EXPECT_FALSE(window_->LaunchChecked());
  EXPECT_FALSE(window_->AutoActiveChecked());
  EXPECT_EQ(window_->PortValue(), 21);
  EXPECT_EQ(window_->ConnectionsValue(), 0);
  EXPECT_EQ(window_->GreetingText(), "");
}

// ------------------------------------------------------------- spin boxes

TEST_F(QtViewTest, SpinBoxesHaveTheirRangesAndClampValuesSetIntoThem) {
  auto* port = Find<QSpinBox>("SpinEditP");
  auto* conns = Find<QSpinBox>("SpinEditM");
  ASSERT_TRUE(port && conns);
  EXPECT_EQ(port->minimum(), 1);
  EXPECT_EQ(port->maximum(), 65535);
  EXPECT_EQ(conns->minimum(), 0);
  EXPECT_EQ(conns->maximum(), 100);

  struct Row {
    bool portBox;
    int set;
    int expected;
  };
  // Values outside the range are clamped to the nearest bound. For example, 70000 gives 65535 and
  // -21 gives 1 for the port, and 500 gives 100 for connections.
  const Row rows[] = {
      {true, 70000, 65535}, {true, 0, 1}, {true, -21, 1}, {true, 2121, 2121}, {true, 65535, 65535},
      {false, 500, 100},    {false, -3, 0}, {false, 7, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.set);
    if (r.portBox) {
      window_->SetPortValue(r.set);
      EXPECT_EQ(window_->PortValue(), r.expected);
      EXPECT_EQ(port->text().toInt(), r.expected);
    } else {
      window_->SetConnectionsValue(r.set);
      EXPECT_EQ(window_->ConnectionsValue(), r.expected);
      EXPECT_EQ(conns->text().toInt(), r.expected);
    }
  }
}

TEST_F(QtViewTest, TypedTextReadsAsANumberOrTheMinimumAndIsFixedOnFocusLoss) {
  auto* port = Find<QSpinBox>("SpinEditP");
  auto* conns = Find<QSpinBox>("SpinEditM");
  ASSERT_TRUE(port && conns);
  struct Row {
    QSpinBox* box;
    const char* typed;
    int expected;
  };
  const Row rows[] = {
      {port, "abc", 1}, {port, "", 1},      {port, "70000", 65535}, {port, "2121", 2121},
      {conns, "abc", 0}, {conns, "250", 100}, {conns, "12", 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    auto* edit = r.box->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // Setting the editor's text directly goes around the spin box's own checks, as unfinished
    // typing would.
    edit->setText(QString::fromLatin1(r.typed));
    // Read before the box lets go of the focus: the text counts as it stands.
    EXPECT_EQ(r.box == port ? window_->PortValue() : window_->ConnectionsValue(), r.expected);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    // Losing focus makes the spin box rewrite its text to the value just read.
    QCoreApplication::sendEvent(r.box, &out);
    EXPECT_EQ(r.box->text().toStdString(), std::to_string(r.expected));
    EXPECT_EQ(r.box->value(), r.expected);
  }
}

// ---------------------------------------------------------------- greeting

TEST_F(QtViewTest, GreetingRoundTripsWithItsLineBreaks) {
  auto* memo = Find<QPlainTextEdit>("MemoGre");
  ASSERT_NE(memo, nullptr);

  // CR LF becomes a single block boundary in the memo, and reading back rejoins the lines with CR
  // LF.
  window_->SetGreetingText("Welcome\r\nHave fun");
  EXPECT_EQ(memo->blockCount(), 2);
  EXPECT_EQ(memo->toPlainText(), QStringLiteral("Welcome\nHave fun"));
  EXPECT_EQ(window_->GreetingText(), "Welcome\r\nHave fun");

  // Bytes that are not UTF-8 come back as they went in while nobody edits them.
  const std::string latin1 = "Caf\xE9 ouvert\r\nBienvenue";
  window_->SetGreetingText(latin1);
  EXPECT_EQ(memo->blockCount(), 2);
  EXPECT_EQ(window_->GreetingText(), latin1);

  // What the user types reads back in UTF-8 with CR LF between the lines.
  memo->setPlainText(QStringLiteral("one\ntwo \u00e9\nthree"));
  // After an edit, the text is read from the memo: é comes back as its two UTF-8 bytes, and each
  // line break as CR LF.
  EXPECT_EQ(window_->GreetingText(), "one\r\ntwo \xC3\xA9\r\nthree");

  window_->SetGreetingText("");
  EXPECT_EQ(window_->GreetingText(), "");
}

// ------------------------------------------------------- button and action

TEST_F(QtViewTest, ButtonShowsTheActionCaptionAndRunsTheAction) {
  auto* button = Find<QPushButton>("Button1");
  ASSERT_NE(button, nullptr);
  window_->SetActionCaption(kCaptionStop);
  EXPECT_EQ(button->text(), QStringLiteral("&Stop server"));
  window_->SetActionCaption(kCaptionStart);
  EXPECT_EQ(button->text(), QStringLiteral("&Start server"));

  // The click starts the engine on the loopback port. The caption and the tray title follow the
  // new state.
  button->click();
  EXPECT_TRUE(form_->FTPServer1.Active());
  EXPECT_EQ(button->text(), QStringLiteral("&Stop server"));
  EXPECT_EQ(window_->TrayTitle(), kTrayTitleStarted);

  button->click();
  EXPECT_FALSE(form_->FTPServer1.Active());
  EXPECT_EQ(button->text(), QStringLiteral("&Start server"));
  EXPECT_EQ(window_->TrayTitle(), kTrayTitleStopped);
  // No box was shown, so neither the start nor the stop reported an error.
  EXPECT_TRUE(modalTexts_.empty());
}

TEST_F(QtViewTest, StateDisplayFollowsTheEngineWhileTheWindowIsShown) {
  auto* button = Find<QPushButton>("Button1");
  ASSERT_NE(button, nullptr);
  window_->ShowWindow();
  ASSERT_TRUE(window_->isVisible());
  form_->FTPServer1.SetActive(true);
  // The engine's state changes reach the window through the event loop, so the test waits for the
  // caption instead of checking it at once.
  EXPECT_TRUE(ProcessUntil([&] { return button->text() == QStringLiteral("&Stop server"); }));
  form_->FTPServer1.SetActive(false);
  EXPECT_TRUE(ProcessUntil([&] { return button->text() == QStringLiteral("&Start server"); }));
}

TEST_F(QtViewTest, LaunchBoxActsOnTheAutostartEntryOnlyWhenClicked) {
  auto* launch = Find<QCheckBox>("CheckBox1");
  ASSERT_NE(launch, nullptr);
  const fs::path entry = fs::path(dir_ / "autostart") / std::string(kAutostartEntryName);

  // Setting the box programmatically does not fire its handler, so no autostart entry appears.
  window_->SetLaunchChecked(true);  // setting the value runs no handler
  EXPECT_FALSE(fs::exists(entry));

  window_->SetLaunchChecked(false);
  // Only a real click creates the entry and removes it again.
  launch->click();
  EXPECT_TRUE(window_->LaunchChecked());
  EXPECT_TRUE(fs::exists(entry));
  launch->click();
  EXPECT_FALSE(window_->LaunchChecked());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(IniPath())) << "the settings file changes only at a real exit";
}

// ----------------------------------------------------------------- closing

TEST_F(QtViewTest, ClosingWithoutExitRequestOnlyHidesTheWindow) {
  form_->FormCreate();
  Find<QPushButton>("Button1")->click();
  ASSERT_TRUE(form_->FTPServer1.Active());
  window_->ShowWindow();
  ASSERT_TRUE(window_->isVisible());

  // close() returns false because the close is refused: the window only hides.
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->Quitting());
  EXPECT_TRUE(form_->FTPServer1.Active()) << "the engine keeps serving";
  EXPECT_FALSE(fs::exists(IniPath())) << "nothing is saved";

  // And it comes back.
  form_->NotifyIcon1Click();
  EXPECT_TRUE(window_->isVisible());
}

TEST_F(QtViewTest, WithoutATrayClosingTheWindowIsARealExit) {
  form_->FormCreate();
  // This stands for having no tray icon: closing the window then exits the program.
  window_->SetCloseExits(true);
  window_->SetPortValue(2121);
  window_->ShowWindow();

  EXPECT_TRUE(window_->close());
  EXPECT_TRUE(form_->ExitRequested);
  EXPECT_TRUE(window_->Quitting());
  const std::string ini = ReadFile(IniPath());
  // Leaving the program saves the spin box value into the settings file beside the executable.
  EXPECT_NE(ini.find("ftpport=2121"), std::string::npos) << ini;
}

TEST_F(QtViewTest, AFailedSaveKeepsTheWindowUpAndTheProgramRunning) {
  // The executable's folder does not exist, so the save on exit fails with a write error.
  MakeForm(dir_ / "gone/orvanti-ftp");  // its folder does not exist
  form_->FormCreate();
  window_->SetCloseExits(true);
  window_->ShowWindow();

  // The failed save cancels the close and shows one modal box whose text starts with the write
  // error.
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible()) << "the only way back into the program stays";
  EXPECT_FALSE(window_->Quitting());
  ASSERT_EQ(modalTexts_.size(), 1u);
  EXPECT_EQ(modalTexts_[0].rfind("Unable to write to ", 0), 0u) << modalTexts_[0];
}

TEST_F(QtViewTest, TerminationExitSavesAndEndsEvenWhenTheSaveFails) {
  struct Row {
    const char* folder;  // of the executable, inside the temp folder
    bool saved;
  };
  // The present folder lets the save succeed. The missing one makes it fail, but the exit must
  // still go through.
  for (const Row r : {Row{"present", true}, Row{"gone", false}}) {
    SCOPED_TRACE(r.folder);
    const fs::path folder = dir_ / r.folder;
    if (r.saved) fs::create_directory(folder);
    // A separate window and form are built for each row, so each exit is independent of the
    // fixture's pair.
    TSettingsWindow window;
    TForm1 form(window, (folder / "orvanti-ftp").string(), dir_ / "autostart");
    window.SetForm(&form);
    form.FormCreate();
    window.ExitNow();
    EXPECT_TRUE(window.Quitting());
    EXPECT_TRUE(form.ExitRequested);
    EXPECT_EQ(fs::exists(folder / "orvanti-ftp.ini"), r.saved);
    EXPECT_TRUE(modalTexts_.empty()) << "nobody is left to click a box away";
  }
}

// -------------------------------------------------------------- messages

TEST_F(QtViewTest, ShowMessageFromAWorkerReturnsAtOnceAndShowsANonModalBox) {
  std::chrono::steady_clock::duration took{};
  std::thread worker([&] {
    const auto t0 = std::chrono::steady_clock::now();
    window_->ShowMessage("Transfer aborted: <b>x</b>");
    took = std::chrono::steady_clock::now() - t0;
  });
  // The worker is joined before any events run. It can only finish if ShowMessage posts the box
  // instead of waiting for it.
  worker.join();  // would hang here if the worker waited for the box
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(OpenBoxes().empty()) << "the GUI thread shows it, later";

  ASSERT_TRUE(ProcessUntil([] { return !OpenBoxes().empty(); }));
  QMessageBox* box = OpenBoxes().front();
  EXPECT_EQ(box->text(), QStringLiteral("Transfer aborted: <b>x</b>"));
  // Plain text makes the tags in the message show literally instead of being rendered.
  EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a client's words are never markup";
  EXPECT_EQ(box->windowTitle(), QStringLiteral("Orvanti FTP Server"));
  EXPECT_FALSE(box->isModal());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  box->close();  // deletes itself
  EXPECT_TRUE(ProcessUntil([] { return OpenBoxes().empty(); }));
}

TEST_F(QtViewTest, WorkerMessagesCannotFloodTheDesktop) {
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) window_->ShowMessage("Connection reset " + std::to_string(i));
  });
  worker.join();
  // This gives the GUI thread time to build every posted box that the cap allows.
  ProcessFor(300ms);
  const auto open = OpenBoxes().size();
  EXPECT_GE(open, 1u);
  // Fifty messages were posted, but the number of open boxes must stay between one and the
  // window's limit.
  EXPECT_LE(open, static_cast<std::size_t>(TSettingsWindow::kMaxPostedMessages));
}

// ------------------------------------------------------------------- tray

TEST_F(QtViewTest, TrayMenuHasShowSettingsThenCloseAndNoDefault) {
  TTrayIcon tray(*form_);
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Orvanti FTP server"));
  ASSERT_EQ(tray.contextMenu(), tray.PopupMenu1());
  const QList<QAction*> items = tray.PopupMenu1()->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Show settings"));
  EXPECT_EQ(items[1]->text(), QStringLiteral("Close"));
  // With no default action, the menu has no bold item and no item that a double click would run.
  EXPECT_EQ(tray.PopupMenu1()->defaultAction(), nullptr);
  EXPECT_FALSE(tray.icon().isNull());
}

TEST_F(QtViewTest, ProgramIconCarriesEverySize) {
  for (bool started : {false, true}) {
    const QList<QSize> sizes = ProgramIcon(started).availableSizes();
    // Both the started and the stopped icon must offer every listed size.
    for (int s : {16, 32, 48, 64, 128}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s << " started=" << started;
  }
}

TEST_F(QtViewTest, TrayTitleIsTheToolTipCutTo127Characters) {
  TTrayIcon tray(*form_);
  window_->SetTray(&tray);
  window_->SetTrayTitle(kTrayTitleStarted);
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Orvanti FTP server now STARTED"));

  // The title is 130 characters long, so the tooltip must keep only the first 127.
  const std::string longTitle = std::string(120, 'x') + "0123456789";
  window_->SetTrayTitle(longTitle);
  EXPECT_EQ(tray.toolTip().size(), 127);
  EXPECT_EQ(tray.toolTip().toStdString(), longTitle.substr(0, 127));

  window_->SetTrayTitle(kTrayTitleStopped);
  EXPECT_EQ(tray.toolTip(), QStringLiteral("Orvanti FTP server"));
  // The tray is detached before it goes out of scope, so the window never holds a pointer to a
  // destroyed icon.
  window_->SetTray(nullptr);
}

TEST_F(QtViewTest, TrayClicksShowTheWindowAndOtherActivationsDoNot) {
  TTrayIcon tray(*form_);
  struct Row {
    QSystemTrayIcon::ActivationReason reason;
    bool shows;
  };
  const Row rows[] = {
      {QSystemTrayIcon::Trigger, true},
      {QSystemTrayIcon::DoubleClick, false},  // the first press already gave its Trigger
      {QSystemTrayIcon::Context, false},
      {QSystemTrayIcon::MiddleClick, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.reason));
    window_->HideWindow();
    // The signal is emitted directly, in place of a real click on the icon.
    emit tray.activated(r.reason);
    // Only Trigger shows the window. The window is hidden before each row, so each row starts from
    // the same state.
    EXPECT_EQ(window_->isVisible(), r.shows);
  }
}

TEST_F(QtViewTest, TrayMenuShowsTheWindowAndClosesTheProgram) {
  form_->FormCreate();
  TTrayIcon tray(*form_);
  window_->SetTray(&tray);

  tray.Directdownload()->trigger();
  EXPECT_TRUE(window_->isVisible());
  window_->HideWindow();

  // Triggering Kilp1 ends the program and saves the settings file.
  tray.Kilp1()->trigger();  // works with the window hidden
  EXPECT_TRUE(form_->ExitRequested);
  EXPECT_TRUE(window_->Quitting());
  EXPECT_TRUE(fs::exists(IniPath()));
  // The window drops the tray before the icon is destroyed at the end of the scope.
  window_->SetTray(nullptr);
}

// ------------------------------------------------------------- tray wait

TTrayPlacer::Timing FastTiming() {
  TTrayPlacer::Timing t;
  // Polls come every 10 ms while the placer waits. After it gives up, they come every 20 ms.
  t.interval = 10ms;
  t.patience = 1000ms;  // far above the polls' own delays on a loaded machine
  t.lateInterval = 20ms;
  return t;
}

TEST_F(QtViewTest, IconIsPlacedAtOnceWhenANotificationAreaIsThere) {
  // The check always reports a notification area, so the icon is placed inside Start itself.
  TTrayPlacer placer(*window_, *form_, [] { return true; }, FastTiming());
  placer.Start();
  ASSERT_NE(placer.Tray(), nullptr) << "before the start-up sequence runs";
  EXPECT_FALSE(window_->isVisible());
  // When there is a tray icon, closing the window only hides it.
  EXPECT_FALSE(window_->CloseExits());

  form_->FormCreate();
  window_->SetTrayTitle(kTrayTitleStarted);
  EXPECT_EQ(placer.Tray()->toolTip(), QStringLiteral("Orvanti FTP server now STARTED"));
}

TEST_F(QtViewTest, IconAppearsWhenTheNotificationAreaComesUpLater) {
  int polls = 0;
  window_->SetTrayTitle(kTrayTitleStarted);
  // The area shows up on the fourth poll and stays, since each call adds one to the count.
  TTrayPlacer placer(*window_, *form_, [&] { return ++polls >= 4; }, FastTiming());
  placer.Start();
  // Start polls once, and that poll finds no area, so no icon exists yet.
  EXPECT_EQ(placer.Tray(), nullptr);
  ASSERT_TRUE(ProcessUntil([&] { return placer.Tray() != nullptr; }));
  EXPECT_FALSE(placer.GaveUp());
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(placer.Tray()->toolTip(), QStringLiteral("Orvanti FTP server now STARTED")) << "the title set meanwhile";

  window_->ShowWindow();
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->Quitting()) << "with an icon, closing only hides";
}

TEST_F(QtViewTest, WithoutANotificationAreaTheWindowStandsInForTheIcon) {
  bool area = false;
  form_->FormCreate();
  TTrayPlacer placer(*window_, *form_, [&] { return area; }, FastTiming());
  placer.Start();
  // 50 ms is far less than the 1000 ms patience, so the placer is still waiting and the window
  // stays hidden.
  ProcessFor(50ms);
  EXPECT_FALSE(window_->isVisible()) << "still waiting";

  // The 5 s limit leaves room for the 1000 ms patience even on a slow machine. After giving up,
  // the window is shown and closing it exits.
  ASSERT_TRUE(ProcessUntil([&] { return placer.GaveUp(); }, 5s));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->CloseExits());
  EXPECT_EQ(placer.Tray(), nullptr);

  // A notification area that turns up late still gets the icon, and the
  // window goes back to hiding on close.
  area = true;
  ASSERT_TRUE(ProcessUntil([&] { return placer.Tray() != nullptr; }));
  EXPECT_FALSE(window_->CloseExits());
  EXPECT_FALSE(window_->close());
  EXPECT_FALSE(window_->Quitting());
}

}  // namespace
}  // namespace orvanti::app
