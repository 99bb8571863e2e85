// Starting with the user's session: the quoted executable path, plus " --minimized" when asked, as the
// value "Tarnwell" of the user's Run key on Windows, and as the Exec of an XDG autostart entry
// (~/.config/autostart/tarnwell.desktop) on Linux.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::platform {

struct AutostartStatus {
  bool Supported = true;
  bool Enabled = false;
  bool StartMinimized = true;
  std::string ExecutablePath;
  std::string Message;
};

// The running executable's full path, lexically cleaned.
Result<std::string> exePath();
std::string autostartEntryPath();
Status SetAutostart(bool enable, bool minimized);
AutostartStatus GetAutostartStatus();

}  // namespace tarnwell::platform
