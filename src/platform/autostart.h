// Starting with the user's session: an XDG autostart entry (~/.config/autostart/tarnwell.desktop) whose
// Exec is the quoted executable path, plus " --minimized" when asked.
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
