// Autostart.h -- launch at log-on: the desktop's autostart entry that starts the program when the user logs on.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvanti::app {

// The entry could not be written although its folder could be: "Failed to
// set data for '%s'" with the application title.
class EAutostartError : public std::runtime_error {
 public:
  explicit EAutostartError(std::string_view appTitle);
};

// The entry's file name inside the autostart folder.
inline constexpr std::string_view kAutostartEntryName = "orvanti-ftp.desktop";

// Writes (enabled) or removes (disabled) the autostart entry in `autostartDir`
// that runs `exePath` at log-on under the name `appTitle`. A folder that cannot
// be created or written is passed over silently, and so is a failed removal;
// an entry that breaks off while being written raises EAutostartError and the
// old entry, if any, stays as it was.
void SetLaunchAtStartup(bool enabled, std::string_view appTitle, std::string_view exePath,
                        const std::string& autostartDir);

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when XDG_CONFIG_HOME
// is unset, empty or not absolute. Empty when neither can be found.
std::string DefaultAutostartDir();

// The entry's text (exposed for tests).
std::string AutostartEntryText(std::string_view appTitle, std::string_view exePath);

}  // namespace orvanti::app
