// Autostart.cpp -- launch at log-on through a desktop autostart entry.
#include "app/Autostart.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "app/IniFile.h"

namespace orvanti::app {

namespace {

// The escapes of a desktop-entry string value. SECURITY: a raw line break
// would end the value and let the rest pose as a key of its own (Exec=).
std::string EscapeEntryValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted when it holds a reserved character,
// '%' doubled so that it is not taken for a field code.
std::string ExecArgument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

EAutostartError::EAutostartError(std::string_view appTitle)
    : std::runtime_error("Failed to set data for '" + std::string(appTitle) + "'") {}

std::string AutostartEntryText(std::string_view appTitle, std::string_view exePath) {
  // The string escapes apply on top of the Exec quoting: readers undo them first.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + EscapeEntryValue(appTitle) + "\n"
         "Exec=" + EscapeEntryValue(ExecArgument(exePath)) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void SetLaunchAtStartup(bool enabled, std::string_view appTitle, std::string_view exePath,
                        const std::string& autostartDir) {
  if (autostartDir.empty()) return;
  const std::string entry = (std::filesystem::path(autostartDir) / kAutostartEntryName).string();
  if (!enabled) {
    // A missing entry is what was asked for; any other failure to remove it
    // is passed over as well, as the caller has nothing to do about it.
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(autostartDir, ec);
  // A folder that cannot be made is passed over silently.
  if (ec) return;
  switch (ReplaceFileContents(entry, AutostartEntryText(appTitle, exePath))) {
    case TReplaceResult::Ok: return;
    case TReplaceResult::CannotCreate: return;  // the folder cannot be written: passed over silently
    case TReplaceResult::WriteFailed: throw EAutostartError(appTitle);
  }
}

std::string DefaultAutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    // No HOME in the environment (a bare service start): ask the user database.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return {};
  return h + "/.config/autostart";
}

}  // namespace orvanti::app
