#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/interrupt.h"

namespace tarnwell::platform {

namespace {
int wakeFd = -1;

// Libraries may start threads before we can block signals in them (the web engine does, at load time),
// so SIGINT and SIGTERM are caught by a handler, whichever thread they land on, and handed over through
// a pipe.
void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
}
}  // namespace

bool OnStopRequest(std::function<void()> onStop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  wakeFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([fd = fds[0], onStop = std::move(onStop)] {
    char b;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
    onStop();
  }).detach();
  return true;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tarnwell::platform
