// SettingsPath.cpp -- the settings file's name and the greeting's one-line form.
#include "app/SettingsPath.h"

#include <filesystem>
#include <system_error>

#include "net/Text.h"

namespace orvanti::app {

std::string IniFileNameFor(std::string_view exePath) {
  const std::size_t slash = exePath.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string name = LowerCase(exePath.substr(nameStart));
  // As for any file name here, a leading dot marks a hidden file, not an
  // extension; "." and ".." have none either.
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name != "..") name.resize(dot);
  return std::string(exePath.substr(0, nameStart)) + name + ".ini";
}

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) return p.string();
  // An executable replaced on disk while running (an upgrade) no longer
  // resolves; its former path is still the one to use.
  p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "Cannot find the program's own path");
  std::string s = p.string();
  static constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

std::string EscapeGreeting(std::string_view boxText) {
  const std::string text = Trim(boxText);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "#13#10";
      ++i;
    } else if (c == '\r' || c == '\n') {
      // A text box may break lines with a lone LF (or CR); each one is a
      // line break all the same, and left raw it would split the settings line.
      out += "#13#10";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeGreeting(std::string_view value) {
  static constexpr std::string_view kEscape = "#13#10";
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = value.find(kEscape, pos);
    if (hit == std::string_view::npos) break;
    out.append(value.substr(pos, hit - pos)).append("\r\n");
    pos = hit + kEscape.size();
  }
  out.append(value.substr(pos));
  return out;
}

}  // namespace orvanti::app
