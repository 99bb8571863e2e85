// Stop requests on Windows: the console's control events (Ctrl+C, Ctrl+Break, the window closed, the user
// logging off, the system shutting down), handed over to a thread of our own through an event.
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/interrupt.h"

namespace tarnwell::platform {

namespace {

HANDLE stopEvent = nullptr;
std::atomic<bool> setUp{false};

// Runs on a thread the system starts for the event. For Ctrl+C and Ctrl+Break, answering TRUE keeps the
// program running while it winds down. For close, log-off and shutdown the system ends the process as soon
// as the handler returns, so the handler holds on while the program winds down: the program's own exit
// ends this thread, and the system's time limit ends a program that takes too long.
BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(stopEvent);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// A program that has a window gets log-off and shutdown as window messages instead (the system does not
// send them to console handlers of a process that loaded user32): the window's side handles those.
bool OnStopRequest(std::function<void()> onStop) {
  if (setUp.exchange(true)) return false;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) return false;
  if (!SetConsoleCtrlHandler(onControl, TRUE)) return false;
  std::thread([onStop = std::move(onStop)] {
    WaitForSingleObject(stopEvent, INFINITE);
    onStop();
  }).detach();
  return true;
}

// Nothing to do: Windows has no SIGPIPE. A write to a pipe whose reader has gone fails with
// ERROR_NO_DATA (a socket's with WSAECONNRESET), which the writer sees as an error; nothing ends the program.
void IgnoreBrokenPipes() {}

}  // namespace tarnwell::platform
