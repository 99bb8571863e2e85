#include "headless.h"

#include <signal.h>

#include <cstdio>

#include "base/context.h"
#include "desktop.h"
#include "gui/bridge.h"
#include "gui/service.h"

namespace tarnwell::cli {

int RunHeadless(const HeadlessOptions&) {
  // Blocked before any thread starts, so every thread inherits the mask and sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  gui::BackupService svc;
  if (auto st = svc.Startup(Context::Background()); !st) {
    std::fprintf(stderr, "%sstartup: %s\n", LogStamp().c_str(), st.error().Text().c_str());
    return 1;
  }
  auto bridge = gui::Bridge::Start(svc.Methods());
  if (!bridge) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), bridge.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*bridge)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto st = svc.Shutdown();
  (*bridge)->Stop();
  if (!st) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cli
