#include "desktop.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "headless.h"

namespace tarnwell::cli {

std::string LogStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace {
bool hasEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

int RunDesktop(const DesktopOptions& opts) {
  // Over SSH on a server there is nowhere to open a window; the pages are still reachable.
  if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%sno display (DISPLAY and WAYLAND_DISPLAY are not set): running headless\n",
                 LogStamp().c_str());
    return RunHeadless(HeadlessOptions{});
  }
  if (!HaveWindow()) {
    std::fprintf(stderr, "%sthis build has no desktop window: running headless\n", LogStamp().c_str());
    return RunHeadless(HeadlessOptions{});
  }
  return runWindow(opts);
}

#ifndef TARNWELL_HAVE_GUI
bool HaveWindow() {
  return false;
}
int runWindow(const DesktopOptions&) {
  return 1;
}
#endif

}  // namespace tarnwell::cli
