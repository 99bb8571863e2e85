// What either desktop shell does the same: the tray's update entry, the update check after start, and the
// end once its loop has returned.
#pragma once

#include <chrono>
#include <stop_token>

#include "app/service.h"
#include "platform/single_instance.h"

namespace tarnwell::cli {

// Sleeps for d unless the task is asked to stop first; true when the time ran out.
bool SleepFor(std::stop_token st, std::chrono::milliseconds d);

// "Verificar atualizações…": checks at once and toasts what it found (on the caller's task).
void TrayUpdateCheck(app::Service& svc);

// After the check a few seconds from start: what the shell does next.
enum class AfterUpdateCheck {
  Nothing,     // nothing new, a check not due, a failure (silent) or asked to stop
  ShowWindow,  // a new version was toasted: bring the window forward
  Quit,        // the installer was started: quit now
};
AfterUpdateCheck BackgroundUpdateCheck(app::Service& svc, std::stop_token st);

// The service shut down in order (a scheduled run waited for), the single instance let go (guard may be
// null), and the process ended with status 0.
[[noreturn]] void EndDesktop(app::Service& svc, platform::InstanceGuard* guard);

}  // namespace tarnwell::cli
