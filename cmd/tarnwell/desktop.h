// The desktop program: the service, the pages in a window, the tray icon, one instance per user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::cli {

struct DesktopOptions {
  bool minimized = false;         // start hidden in the tray, with the start toast
  bool autostart = false;         // started with the session; informative only
  std::vector<std::string> args;  // the command line after the program name, handed to a running copy
};

// Runs until the user quits; answers the exit status. Without a display it runs headless instead.
int RunDesktop(const DesktopOptions& opts);

// "2026/12/16 10:21:29 " in front of start-up failures, as on every log line.
std::string LogStamp();

// Whether the window module (GTK, WebKitGTK, AppIndicator, libnotify) is there and loads.
bool HaveWindow();

// The window program itself, in the module (desktop_gtk.cpp); only after HaveWindow().
int runWindow(const DesktopOptions& opts);

// Windows: the tray, the pages in Edge's app window and the pickers (desktop_windows.cpp).
int runWindowsShell(const DesktopOptions& opts);

// The embedded 32 x 32 tray and window icon.
std::string_view TrayIconPNG();

}  // namespace tarnwell::cli
