// main.cpp -- program entry: the tray program on a desktop, the console view without a display.
#include <cstdlib>

#include "app/ConsoleView.h"
#include "app/qt/DesktopMain.h"

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY")) return orvanti::app::RunDesktop(argc, argv);
  return orvanti::app::RunConsole(argc, argv);
}
