#include "signals.h"

#include <signal.h>

#include <thread>

namespace tarnwell::cli {

Context SignalContext() {
  static Context ctx = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Context c = Context::Background().WithCancel();
    std::thread([set, c] {
      int sig = 0;
      sigwait(&set, &sig);
      c.Cancel();
    }).detach();
    return c;
  }();
  return ctx;
}

}  // namespace tarnwell::cli
