/*
 * Runs the service and its page bridge in the foreground until a signal arrives. Start-up goes
 * service first, then bridge, because the bridge's methods work on the service; the end runs in
 * reverse. Failures go to standard error and return 1, while standard output carries the address
 * line.
 */
#include "headless.h"

#include <cstdio>
#include <ctime>

#include "base/logkv.h"
#include "desktop.h"
#include "gui/methods.h"
#include "app/service.h"
#include "signals.h"

namespace tarnwell::cli {

int RunHeadless(const HeadlessOptions& opts) {
  // Taken before the service opens, so a signal during start-up is still seen by the wait loop
  // below.
  Context stop = SignalContext();
  auto opened = app::Service::Open(SystemClock());
  if (!opened) {
    std::fprintf(stderr, "%sinício: %s\n", LogStamp().c_str(), opened.error().Text().c_str());
    return 1;
  }
  app::Service& svc = **opened;
  svc.role = "tarnwell --headless";
  if (auto st = svc.Startup(Context::Background()); !st) {
    std::fprintf(stderr, "%sinício: %s\n", LogStamp().c_str(), st.error().Text().c_str());
    return 1;
  }
  auto sched = svc.GetSchedulerStatus();
  // A stopped scheduler, configuration problems and skipped jobs are only reported; the pages are
  // served all the same.
  if (!sched.running) std::fprintf(stderr, "%sagendador desligado: %s\n", LogStamp().c_str(), sched.message.c_str());
  for (const auto& p : sched.problems) std::fprintf(stderr, "%sconfiguração: %s\n", LogStamp().c_str(), p.c_str());
  for (const auto& s : sched.skipped) {
    std::fprintf(stderr, "%sjob %s não agendado: %s\n", LogStamp().c_str(), s.job_id.c_str(),
                 s.error.c_str());
  }
  auto bridge = gui::Bridge::Start(gui::Methods(svc), {.port = opts.port, .download = gui::Downloads(svc)});
  if (!bridge) {
    std::fprintf(stderr, "%s%s\n", LogStamp().c_str(), bridge.error().Text().c_str());
    (void)svc.Shutdown();
    return 1;
  }
  // The address carries the token: whoever opens it can drive the program, so it goes to our own output only.
  std::printf("Tarnwell em %s\n", (*bridge)->URL().c_str());
  // Piped output is block-buffered, and the wait below would hold the address back from its
  // reader.
  std::fflush(stdout);
  logkv::Info("headless service ready", {{"port", (*bridge)->Port()}});
  while (!stop.Done()) stop.SleepFor(std::chrono::hours(1));
  logkv::Info("stopping");
  (*bridge)->Stop();
  // The bridge is stopped first, so that pages are no longer served while the service shuts down.
  auto st = svc.Shutdown();
  if (!st) {
    std::fprintf(stderr, "%sshutdown: %s\n", LogStamp().c_str(), st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cli
