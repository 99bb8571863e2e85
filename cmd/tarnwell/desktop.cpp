#include "desktop.h"

#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fspath.h"
#include "base/timefmt.h"

#include "headless.h"
#include "platform/env.h"
#include "platform/file.h"

#include "platform/module.h"

namespace tarnwell::cli {

std::string LogStamp() { return cctz::format("%Y/%m/%d %H:%M:%S ", std::chrono::system_clock::now(), LocalZone()); }

namespace {
[[maybe_unused]] bool hasEnv(const char* name) { return !platform::Getenv(name).empty(); }

using WindowEntry = int (*)(const DesktopOptions*);

// The window lives in a module of its own, so that the command line, the headless service and the
// scheduled runs never load GTK and WebKit (tens of MiB of libraries a server does not need).
// It sits beside the program in the build tree and under the library folder once installed, where the
// package tarnwell-desktop brings it.
struct WindowModule {
  WindowEntry entry = nullptr;
  std::string why;  // without an entry: why, said to the user
};

[[maybe_unused]] const WindowModule& windowModule() {
  static const WindowModule loaded = [] {
    WindowModule m;
#ifdef TARNWELL_HAVE_GUI
    std::filesystem::path bin = PathOf(platform::ProgramDir());
    std::string firstError;
    for (const auto& dir : {bin, bin / TARNWELL_WINDOW_RELDIR}) {
      std::string path = UTF8Of((dir / "tarnwell-window.so").lexically_normal());
      if (!platform::Exists(path)) continue;
      auto sym = platform::LoadModuleSymbol(path, "tarnwell_run_window");
      if (!sym) {
        if (firstError.empty()) firstError = sym.error().Text();
        continue;
      }
      if (auto* f = reinterpret_cast<WindowEntry>(*sym)) {
        m.entry = f;
        return m;
      }
      if (firstError.empty()) firstError = path + ": no window entry";
    }
    m.why = firstError.empty() ? "a parte de desktop (pacote tarnwell-desktop) não está instalada"
                               : "a janela não carregou (" + firstError + ")";
#else
    m.why = "esta versão foi feita sem a janela (sem GTK e WebKitGTK)";
#endif
    return m;
  }();
  return loaded;
}
}  // namespace

#ifdef _WIN32
// Windows: the shell is the system's own and part of the program (desktop_windows.cpp).
bool HaveWindow() { return true; }

int runWindow(const DesktopOptions& opts) { return runWindowsShell(opts); }

int RunDesktop(const DesktopOptions& opts) { return runWindowsShell(opts); }
#else
bool HaveWindow() {
  return windowModule().entry != nullptr;
}

int runWindow(const DesktopOptions& opts) {
  return windowModule().entry(&opts);
}

int RunDesktop(const DesktopOptions& opts) {
  // Over SSH on a server there is nowhere to open a window; the pages are still reachable.
  if (!hasEnv("DISPLAY") && !hasEnv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%ssem tela (DISPLAY e WAYLAND_DISPLAY vazios): só as páginas, como --headless\n",
                 LogStamp().c_str());
    return RunHeadless(HeadlessOptions{});
  }
  if (!HaveWindow()) {
    std::fprintf(stderr, "%s%s: só as páginas, como --headless\n", LogStamp().c_str(),
                 windowModule().why.c_str());
    return RunHeadless(HeadlessOptions{});
  }
  return runWindow(opts);
}
#endif

}  // namespace tarnwell::cli
