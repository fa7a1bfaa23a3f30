// main.cpp -- program entry: the tray program on a desktop, the console view without a display.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/ConsoleView.h"
#include "app/qt/DesktopMain.h"

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// A listing of a large directory or a transfer buffer is built and freed again on every
// command. The C library would hand such memory back to the system after each one (and
// take fresh, zero-filled pages the next time, which costs more than building the
// listing); keeping a few megabytes per thread arena makes repeated listings and
// transfers reuse warm memory.
void TuneHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  TuneHeap();
  if (EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY")) return orvanti::app::RunDesktop(argc, argv);
  return orvanti::app::RunConsole(argc, argv);
}
