// Running backups from the command line: one job in the foreground, the re-check of a run, and the
// schedule agent for servers.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/commands.h"
#include "app/control.h"
#include "app/service.h"
#include "base/logkv.h"
#include "commands.h"
#include "flags.h"
#include "signals.h"

namespace tarnwell::cli {
namespace {

// Stage lines as `tarnwell run` prints them.
backup::ProgressFunc printProgress(std::mutex& mu) {
  // The returned function holds a reference to the mutex, so the mutex must outlive it. Both
  // callers declare it in the same scope, before the call that uses the function.
  return [&mu](const std::string& stage, int percent, const std::string& msg) {
    std::lock_guard lock(mu);
    std::printf("%s %d%% %s\n", stage.c_str(), percent, msg.c_str());
    std::fflush(stdout);
  };
}

// On a data folder that an agent schedules, the agent does the work: it holds the run slot, and a run
// beside it would race its own. nullopt when none listens.
std::optional<backup::RunOutcome> viaAgent(const Context& ctx, const app::AgentRequest& req, std::mutex& outMu) {
  return app::AskAgent(
      ctx, req,
      [] {
        std::fprintf(stderr, "pelo agente que agenda esta pasta de dados (%s); Ctrl-C cancela\n",
                     app::ControlSocketPath().c_str());
      },
      printProgress(outMu));
}

// Otherwise here, in this process: root on a server's data folder works as its owner, with the secrets root
// can read. failed is the exit code when that could not be arranged (said already).
using Work = std::function<backup::RunOutcome(app::App&)>;
backup::RunOutcome here(const Work& work, int& failed) {
  auto who = app::ActAsDataFolderOwner();
  if (!who) {
    std::fprintf(stderr, "%s\n", who.error().Text().c_str());
    failed = 1;
    return {std::nullopt, Fail(who.error())};
  }
  if (!who->empty()) {
    std::fprintf(stderr, "nenhum agente em execução nesta pasta de dados: executando aqui como %s\n", who->c_str());
  }
  auto core = app::App::Open(SystemClock());
  if (!core) return {std::nullopt, Fail(core.error())};
  return work(**core);
}

int runCmd(const std::vector<std::string>& args) {
  if (args.size() != 1) return UsageError("uso: tarnwell run JOB");
  Context ctx = SignalContext();
  std::mutex outMu;
  int failed = 0;
  auto out = viaAgent(ctx, {.op = "run", .id = args[0]}, outMu);
  if (!out) {
    out = here([&](app::App& core) {
      auto o = core.RunBackup(ctx, args[0], printProgress(outMu));
      core.WaitReports();
      if (!o.err && !o.record && !core.Config()->BackupJobByID(args[0])) o.err = Fail(o.err.error().With(app::UnknownJob{}));
      return o;
    }, failed);
  }
  if (failed) return failed;
  if (out->record) {
    std::printf("run %s %s %s\n", out->record->id.c_str(), std::string(history::StatusText(out->record->status)).c_str(),
                out->record->remote_key.c_str());
  }
  if (!out->err) {
    std::fprintf(stderr, "erro: %s\n", out->err.error().Text().c_str());
    // A job that is not there is the command line's mistake, not a failed backup.
    return out->err.error().Find<app::UnknownJob>() ? 2 : 1;
  }
  return 0;
}

// A password for a ZIP copy is read from standard input, never from the arguments other users can read.
std::string readStdinSecret() {
  // Reads to the end of input in blocks and appends by byte count, so a zero byte does not cut the
  // text short. Then all trailing line endings go: "pw\n\n" becomes "pw". Input with nothing else
  // gives an empty string.
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) s.append(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "--from DEST KEY" in front: a copy known from its destination alone, in place of a run of this machine.
// The arguments then start at KEY, as they would at RUN_ID.
std::optional<std::string> fromDestination(std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  std::string dest;
  if (args[0] == "--from" && args.size() >= 3) {
    dest = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (args[0].starts_with("--from=") && args.size() >= 2) {
    dest = args[0].substr(7);
    args.erase(args.begin());
  } else {
    return std::nullopt;
  }
  if (dest.empty() || args[0].starts_with("-")) return std::nullopt;
  return dest;
}

int verifyCmd(const std::vector<std::string>& given) {
  const char* usage = "uso: tarnwell verify RUN_ID [--deep] [--archive-password-stdin] | verify --from DESTINO CHAVE --deep";
  std::vector<std::string> args = given;
  const auto from = fromDestination(args);
  if (args.empty() || args[0].starts_with("-")) return UsageError(usage);
  bool deep = false, passwordStdin = false;
  FlagSet flags("tarnwell verify");
  flags.Bool("deep", &deep, "baixa, descompacta e restaura a cópia guardada e compara as tabelas");
  flags.Bool("archive-password-stdin", &passwordStdin, "lê a senha do ZIP da entrada padrão");
  if (flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())) != FlagSet::Outcome::Ok ||
      !flags.Args().empty()) {
    return UsageError(usage);
  }
  if (from && !deep) return UsageError("verify --from confere a cópia restaurando-a: use --deep");
  Context ctx = SignalContext();
  std::mutex outMu;
  std::string password = deep && passwordStdin ? readStdinSecret() : "";
  int failed = 0;
  // A copy of a destination is this process's work: no agent holds what it needs.
  std::optional<backup::RunOutcome> out;
  if (from) {
    out = here([&](app::App& core) { return core.DeepCheckCopyAt(ctx, *from, args[0], password, printProgress(outMu)); },
               failed);
  } else {
    out = viaAgent(ctx, {.op = deep ? "deep" : "verify", .id = args[0], .password = password}, outMu);
  }
  if (!out) {
    out = here([&](app::App& core) {
      return deep ? core.DeepCheckRun(ctx, args[0], password, printProgress(outMu), nullptr)
                  : backup::RunOutcome{std::nullopt, core.VerifyRun(ctx, args[0])};
    }, failed);
  }
  if (failed) return failed;
  if (!out->err) {
    std::fprintf(stderr, "%s: %s\n", deep ? "teste da cópia guardada falhou" : "verificação falhou",
                 out->err.error().Text().c_str());
    return 1;
  }
  std::printf(deep ? "Cópia testada: restaurada e conferida\n" : "Verificação OK\n");
  return 0;
}

int restoreCmd(const std::vector<std::string>& given) {
  const char* usage =
      "uso: tarnwell restore [RUN_ID | --from DESTINO CHAVE] --to PATH [--replace] [--page-size N] "
      "[--archive-password-stdin]";
  std::vector<std::string> args = given;
  const auto from = fromDestination(args);
  if (args.empty() || args[0].starts_with("-")) return UsageError(usage);
  restore::Options opts;
  long long pageSize = 0;
  bool passwordStdin = false;
  FlagSet flags("tarnwell restore");
  flags.String("to", &opts.target, "arquivo do banco a criar (caminho completo)");
  flags.Bool("replace", &opts.replace, "substitui um banco que já existe no caminho");
  flags.Int("page-size", &pageSize, "tamanho de página do banco restaurado (0: o do backup)");
  flags.Bool("archive-password-stdin", &passwordStdin, "lê a senha do ZIP da entrada padrão");
  if (flags.Parse(std::vector<std::string>(args.begin() + 1, args.end())) != FlagSet::Outcome::Ok ||
      !flags.Args().empty() || opts.target.empty()) {
    return UsageError(usage);
  }
  opts.page_size = pageSize;
  if (passwordStdin) opts.archive_password = readStdinSecret();
  Context ctx = SignalContext();
  std::mutex outMu;
  int failed = 0;
  std::optional<backup::RunOutcome> out;
  if (from) {
    out = here([&](app::App& core) { return core.RestoreCopyAt(ctx, *from, args[0], opts, printProgress(outMu)); }, failed);
  } else {
    out = viaAgent(ctx, {.op = "restore", .id = args[0], .restore = opts}, outMu);
  }
  if (!out) out = here([&](app::App& core) { return core.RestoreRun(ctx, args[0], opts, printProgress(outMu), nullptr); }, failed);
  if (failed) return failed;
  if (out->record) {
    std::printf("restore %s %s %s\n", out->record->id.c_str(), std::string(history::StatusText(out->record->status)).c_str(),
                out->record->local_path.c_str());
  }
  if (!out->err) {
    std::fprintf(stderr, "erro: %s\n", out->err.error().Text().c_str());
    return 1;
  }
  return 0;
}

int agentCmd(const std::vector<std::string>& args) {
  if (!args.empty()) return UsageError("uso: tarnwell agent");
  Context stop = SignalContext();
  auto opened = app::Service::Open(SystemClock());
  if (!opened) {
    std::fprintf(stderr, "início: %s\n", opened.error().Text().c_str());
    return 1;
  }
  app::Service& svc = **opened;
  svc.role = "tarnwell agent";
  svc.shell = "agent";
  if (auto st = svc.Startup(Context::Background()); !st) {
    std::fprintf(stderr, "início: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto status = svc.GetSchedulerStatus();
  if (!status.running) {
    // An agent is nothing but its scheduler: a second one on the same data folder has nothing to do.
    std::fprintf(stderr, "agente não iniciado: %s\n", status.message.c_str());
    (void)svc.Shutdown();
    return 1;
  }
  for (const auto& p : status.problems) std::fprintf(stderr, "configuração: %s\n", p.c_str());
  for (const auto& s : status.skipped) {
    std::fprintf(stderr, "job %s não agendado: %s\n", s.job_id.c_str(), s.error.c_str());
  }
  logkv::Info("agent started", {{"jobs", status.job_count}, {"timezone", status.timezone}});
  // Jobs edited elsewhere (the pages of a --headless on the same data folder) are picked up in seconds.
  auto stamp = app::ConfigFileStamp();
  while (!stop.Done()) {
    if (!stop.SleepFor(std::chrono::seconds(2))) break;
    auto now = app::ConfigFileStamp();
    if (now == stamp) continue;
    stamp = now;
    if (auto st = svc.ReloadConfig(); !st) {
      logkv::Warn("configuration not reloaded", {{"error", std::string(st.error().Text())}});
      std::fprintf(stderr, "configuração não recarregada: %s\n", st.error().Text().c_str());
      continue;
    }
    auto after = svc.GetSchedulerStatus();
    logkv::Info("configuration reloaded", {{"jobs", after.job_count}});
    for (const auto& s : after.skipped) {
      std::fprintf(stderr, "job %s não agendado: %s\n", s.job_id.c_str(), s.error.c_str());
    }
  }
  logkv::Info("agent stopping; waiting for runs under way");
  if (auto st = svc.Shutdown(); !st) {
    std::fprintf(stderr, "encerramento: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

Register r1({"run", "  run JOB                 executa um job de backup agora (Ctrl-C cancela)\n", runCmd});
Register r2({"verify",
             "  verify RUN_ID [--deep]  confere a cópia guardada de uma execução (--deep: baixa, restaura e compara)\n"
             "  verify --from DESTINO CHAVE --deep\n"
             "                          testa uma cópia de um destino, sem o histórico de quem a fez\n",
             verifyCmd});
Register r4({"restore",
             "  restore RUN_ID --to CAMINHO|HOST/PORTA:CAMINHO [--replace] [--page-size N]  restaura uma execução\n"
             "                          (um arquivo aqui, ou uma base no servidor de uma conexão salva)\n"
             "  restore --from DESTINO CHAVE --to …  restaura uma cópia de um destino (tarnwell copies DESTINO)\n",
             restoreCmd});
Register r3({"agent", "  agent                   executa os backups agendados, sem janela, até ser parado\n",
             agentCmd});

}  // namespace
}  // namespace tarnwell::cli
