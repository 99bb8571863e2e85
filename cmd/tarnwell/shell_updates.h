// What the tray's update entry and the update check after start do, the same in either desktop shell.
#pragma once

#include <chrono>
#include <stop_token>

#include "app/service.h"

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

}  // namespace tarnwell::cli
