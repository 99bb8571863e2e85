#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tarnwell::cli {

namespace {
int wakeFd = -1;

// Libraries may start threads before we can block signals in them (the web engine does, at load time),
// so the signal is caught by a handler, whichever thread it lands on, and handed over through a pipe.
void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
}
}  // namespace

Context SignalContext() {
  static Context ctx = [] {
    Context c = Context::Background().WithCancel();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    wakeFd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([fd = fds[0], c] {
      char b;
      while (::read(fd, &b, 1) < 0 && errno == EINTR) {
      }
      c.Cancel();
    }).detach();
    return c;
  }();
  return ctx;
}

}  // namespace tarnwell::cli
