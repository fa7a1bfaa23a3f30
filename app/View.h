// View.h -- what the controller needs of a settings window: five values, a caption, a tray title, messages.
#pragma once

#include <string>

namespace orvanti::app {

inline constexpr const char* kApplicationTitle = "Orvanti FTP Server";
inline constexpr const char* kWindowCaption = "Orvanti FTP server";
inline constexpr const char* kTrayTitleStopped = "Orvanti FTP server";
inline constexpr const char* kTrayTitleStarted = "Orvanti FTP server now STARTED";
inline constexpr const char* kCaptionStart = "&Start server";
inline constexpr const char* kCaptionStop = "&Stop server";

inline constexpr int kPortMin = 1, kPortMax = 65535;
inline constexpr int kConnectionsMin = 0, kConnectionsMax = 100;

// The window as the controller sees it. Setting a value does not run any
// handler; the controller runs the handlers itself where they are due.
// Called on the user-interface thread only, except ShowMessage (see there).
class IFormView {
 public:
  virtual ~IFormView() = default;

  virtual bool LaunchChecked() const = 0;  // "Launch at windows startup"
  virtual void SetLaunchChecked(bool on) = 0;
  virtual bool AutoActiveChecked() const = 0;  // "Automatically activate FTP server on startup"
  virtual void SetAutoActiveChecked(bool on) = 0;
  // Spin boxes: a value set is clamped to the range; text that is not a
  // number reads as the minimum.
  virtual int PortValue() const = 0;
  virtual void SetPortValue(int value) = 0;
  virtual int ConnectionsValue() const = 0;
  virtual void SetConnectionsValue(int value) = 0;
  virtual std::string GreetingText() const = 0;  // lines joined by CR LF
  virtual void SetGreetingText(const std::string& text) = 0;

  virtual void SetActionCaption(const std::string& caption) = 0;
  virtual void SetTrayTitle(const std::string& title) = 0;

  // An error report headed by the application title. May be called from any
  // thread (a transfer worker's failure); it must never block the caller.
  virtual void ShowMessage(const std::string& text) = 0;

  virtual void ShowWindow() = 0;  // visible and in front
  virtual void HideWindow() = 0;
  virtual void Quit() = 0;        // ends the program's event loop
};

// Clamping of the spin boxes, shared by every view.
int ClampPort(int value);
int ClampConnections(int value);
// Text typed into a spin box: a number is clamped, anything else reads as the minimum.
int SpinValueFromText(const std::string& text, int min, int max);

}  // namespace orvanti::app
