#include "shell_updates.h"

#include <condition_variable>
#include <mutex>

#include <cstdio>
#include <cstdlib>

#include "base/logkv.h"
#include "platform/toast.h"

namespace tarnwell::cli {

using namespace std::chrono_literals;

bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, st, d, [] { return false; }) && !st.stop_requested();
}

void TrayUpdateCheck(app::Service& svc) {
  auto r = svc.CheckForUpdates();
  if (!r) {
    platform::Toast("Falha ao verificar: " + r.error().Text());
  } else if (r->disabled || !r->update_available) {
    platform::Toast(r->message);
  } else {
    platform::Toast(r->message + " Abra Preferências para atualizar.");
  }
}

AfterUpdateCheck BackgroundUpdateCheck(app::Service& svc, std::stop_token st) {
  if (!SleepFor(st, 4s)) return AfterUpdateCheck::Nothing;
  auto r = svc.MaybeBackgroundUpdateCheck();
  if (!r || !*r || !(*r)->update_available || st.stop_requested()) return AfterUpdateCheck::Nothing;
  platform::Toast((*r)->message);
  auto cfg = svc.GetConfig();
  // A failed installation is not shown: the window comes forward with the news instead.
  if (cfg && (*cfg)->app.auto_install_updates && svc.ApplyUpdate()) return AfterUpdateCheck::Quit;
  return AfterUpdateCheck::ShowWindow;
}

void EndDesktop(app::Service& svc, platform::InstanceGuard* guard) {
  auto st = svc.Shutdown();
  if (guard) guard->Release();
  if (!st) logkv::Error("shutdown", {{"error", st.error().Text()}});
  // A run started from the pages, or an update check still waiting on the network, ends with the
  // process: nothing is joined past this point.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tarnwell::cli
