// SettingsWindow.h -- the desktop settings window: the controller's view drawn with Qt widgets.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <QWidget>

#include "app/View.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace orvanti::app {

class TForm1;
class TTrayIcon;
class TSpinEdit;

// Runs a handler of the controller the way the desktop reports errors: a
// failure becomes a message box and the program goes on (no exception may
// cross Qt's event loop).
void RunReported(IFormView& view, const std::function<void()>& handler);

// The window itself. Every member runs on the GUI thread, except ShowMessage,
// which any thread may call.
class TSettingsWindow : public QWidget, public IFormView {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 346;
  static constexpr int kClientHeight = 252;
  // How often the state display is refreshed while the window is shown.
  static constexpr int kIdleUpdateMs = 250;
  // Message boxes posted by worker threads that may be open at once.
  static constexpr int kMaxPostedMessages = 5;

  explicit TSettingsWindow(QWidget* parent = nullptr);
  ~TSettingsWindow() override;

  // The controller whose handlers the controls run; set once, before the
  // event loop starts. Null: the controls run nothing.
  void SetForm(TForm1* form);
  // The tray icon that shows the tray title; null while there is none.
  void SetTray(TTrayIcon* tray);
  const std::string& TrayTitle() const { return trayTitle_; }

  // With no notification area the window is the only way back into the
  // program, so every close of it is then a real exit.
  void SetCloseExits(bool on) { closeExits_ = on; }
  bool CloseExits() const { return closeExits_; }

  // A real exit that waits for nobody (a termination signal): the settings
  // are saved if they can be, and the event loop ends with status 0, or 1
  // when the save failed. Messages go to standard error from here on.
  void ExitNow();
  // True once the program has been told to end.
  bool Quitting() const { return quitting_.load(); }
  // The status ExitNow chose (0 after any other exit).
  int ExitStatus() const { return exitStatus_; }

  // IFormView
  bool LaunchChecked() const override;
  void SetLaunchChecked(bool on) override;
  bool AutoActiveChecked() const override;
  void SetAutoActiveChecked(bool on) override;
  int PortValue() const override;
  void SetPortValue(int value) override;
  int ConnectionsValue() const override;
  void SetConnectionsValue(int value) override;
  std::string GreetingText() const override;
  void SetGreetingText(const std::string& text) override;
  void SetActionCaption(const std::string& caption) override;
  void SetTrayTitle(const std::string& title) override;
  void ShowMessage(const std::string& text) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Quit() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void BuildControls();
  void FitFont();
  void CentreOnScreen();
  void IdleUpdate();
  void ShowPostedMessage(const QString& text);
  void PlaceBox(QWidget& box) const;
  void EndEventLoop(int status);

  TForm1* form_ = nullptr;
  TTrayIcon* tray_ = nullptr;
  std::string trayTitle_;
  bool closeExits_ = false;
  bool centred_ = false;
  // Read by worker threads in ShowMessage.
  std::atomic<bool> quitting_{false};
  int postedOpen_ = 0;
  int exitStatus_ = 0;

  // The greeting as last set, kept byte for byte (it need not be UTF-8)
  // and handed back as long as nobody edits the box.
  std::string greetingSet_;

  // Children, owned by the widget tree.
  QCheckBox* checkBox1_ = nullptr;
  QCheckBox* checkBox2_ = nullptr;
  TSpinEdit* spinEditP_ = nullptr;
  TSpinEdit* spinEditM_ = nullptr;
  QPlainTextEdit* memoGre_ = nullptr;
  QPushButton* button1_ = nullptr;
  QLabel* label1_ = nullptr;
  QLabel* label2_ = nullptr;
  QLabel* label3_ = nullptr;
  QLabel* label4_ = nullptr;
  QTimer* idleTimer_ = nullptr;
};

}  // namespace orvanti::app
