// Running backups from the command line: one job in the foreground, the re-check of a run, and the
// schedule agent for servers.
#include <cstdio>

#include "app/app.h"
#include "base/logkv.h"
#include "commands.h"
#include "flags.h"
#include "gui/service.h"
#include "signals.h"

namespace tarnwell::cli {
namespace {

int runCmd(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("usage: tarnwell run JOB");
  Context ctx = SignalContext();
  auto core = app::App::NewForGUI();
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().Text().c_str());
    return 1;
  }
  std::mutex outMu;
  auto out = (*core)->RunBackup(ctx, args[0], [&](const std::string& stage, int percent, const std::string& msg) {
    std::lock_guard lock(outMu);
    std::printf("%s %d%% %s\n", stage.c_str(), percent, msg.c_str());
    std::fflush(stdout);
  });
  (*core)->WaitReports();
  if (out.record) {
    std::printf("run %s %s %s\n", out.record->id.c_str(), out.record->status.c_str(),
                out.record->remote_key.c_str());
  }
  if (!out.err) {
    std::fprintf(stderr, "erro: %s\n", out.err.error().Text().c_str());
    return 1;
  }
  return 0;
}

int verifyCmd(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("usage: tarnwell verify RUN_ID");
  auto core = app::App::NewForGUI();
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().Text().c_str());
    return 1;
  }
  if (auto st = (*core)->VerifyRun(SignalContext(), args[0]); !st) {
    std::fprintf(stderr, "verificação falhou: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("Verificação OK\n");
  return 0;
}

int agentCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError("usage: tarnwell agent");
  Context stop = SignalContext();
  gui::BackupService svc;
  svc.role = "tarnwell agent";
  if (auto st = svc.Startup(Context::Background()); !st) {
    std::fprintf(stderr, "startup: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto status = svc.GetSchedulerStatus();
  if (!status.Running) {
    // An agent is nothing but its scheduler: a second one on the same data folder has nothing to do.
    std::fprintf(stderr, "agente não iniciado: %s\n", status.Message.c_str());
    (void)svc.Shutdown();
    return 1;
  }
  for (const auto& s : status.Skipped) {
    std::fprintf(stderr, "job %s não agendado: agendamento inválido: %s\n", s.job_id.c_str(), s.error.c_str());
  }
  logkv::Info("agent started", {{"jobs", status.JobCount}});
  while (!stop.Done()) stop.SleepFor(std::chrono::hours(1));
  logkv::Info("agent stopping; waiting for runs under way");
  if (auto st = svc.Shutdown(); !st) {
    std::fprintf(stderr, "shutdown: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

Register r1({"run", "  run JOB                 run one backup job now (Ctrl-C cancels it)\n", runCmd});
Register r2({"verify", "  verify RUN_ID           check a recorded run's stored copy (and restore test)\n",
             verifyCmd});
Register r3({"agent", "  agent                   run scheduled backups without a window until stopped\n",
             agentCmd});

}  // namespace
}  // namespace tarnwell::cli
