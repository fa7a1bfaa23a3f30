// DesktopMain.h -- the desktop program: the settings window, the tray icon and the event loop.
#pragma once

namespace orvanti::app {

// Runs the program on a desktop until a real exit; returns the exit status
// (1 when the settings could not be saved on a termination signal).
int RunDesktop(int& argc, char** argv);

}  // namespace orvanti::app
