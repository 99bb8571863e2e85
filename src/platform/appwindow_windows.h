// The pages in a window of their own on Windows: Edge in app mode (no tabs, no address bar) with a profile
// folder of ours, or the user's default browser when Edge is missing. The window belongs to Edge's
// process; this side starts it, finds its windows, brings them forward and closes them.
#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::platform {

struct AppWindowOptions {
  std::string url;         // carries the launch's token: never logged
  std::string profileDir;  // Edge's --user-data-dir, so the user's own browser and its tabs stay apart
  int width = 1280;
  int height = 860;
};

// msedge.exe from the App Paths entry (the user's, then the machine's), else from its usual folders;
// "" when Edge is not there.
std::string FindEdge();

// The command line msedge.exe is started with (the program's own path first).
std::wstring EdgeCommandLine(const std::string& edge, const AppWindowOptions& o);

class AppWindow {
 public:
  explicit AppWindow(AppWindowOptions o);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Brings the window forward (restored, focused), starting Edge when none of its windows is open; the
  // default browser when Edge is missing or does not start.
  Status Show();
  // Closes the window (the pages' server goes on). A browser tab we did not start is left alone.
  void Hide();
  // Whether one of the window's frames is on screen.
  bool Visible() const;
  // The frame's native handle, for dialogs to sit over it; nullptr when none is open.
  void* Frame() const;
  // What the last Show started: "edge", "browser" or "" (for the log and the tests).
  std::string Started() const { return started_; }

 private:
  AppWindowOptions o_;
  void* process_ = nullptr;  // Edge's first process, while it runs
  unsigned long pid_ = 0;
  std::string started_;
};

}  // namespace tarnwell::platform
