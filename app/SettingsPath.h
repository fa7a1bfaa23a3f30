// SettingsPath.h -- where the settings file lives, and how the greeting is kept on one line in it.
#pragma once

#include <string>
#include <string_view>

namespace orvanti::app {

// The settings file beside the executable: its file name lower-cased (ASCII
// letters only) with the extension replaced by, or extended with, ".ini".
// The folder part is kept as it is so that it still names an existing folder.
std::string IniFileNameFor(std::string_view exePath);

// The running executable's full path with every symbolic link resolved.
// Raises std::system_error when the system cannot tell it.
std::string ExecutablePath();

// The greeting box's text as one value: trimmed at both ends, each line
// break written as "#13#10".
std::string EscapeGreeting(std::string_view boxText);

// The stored value back as text: each "#13#10" becomes CR LF.
std::string UnescapeGreeting(std::string_view value);

}  // namespace orvanti::app
