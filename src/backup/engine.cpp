#include "backup/engine.h"


#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

#include "backup/archive.h"
#include "backup/gbak_runner.h"
#include "backup/table_counts.h"
#include "backup/verify_file.h"
#include "base/logkv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "pathlayout/pathlayout.h"
#include "platform/file.h"
#include "storage/retention.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

SysTime nowUTC() { return std::chrono::system_clock::now(); }

// The end of a run is written even when the run was cancelled: otherwise a cancelled run would stay
// "running" in the history for good.
Context historyCtx() { return Context::Background(); }

std::optional<int64_t> fileSize(const std::string& path, Error* err = nullptr) {
  auto st = platform::Info(path);
  if (!st) {
    if (err) *err = st.error().Wrapf("stat {}", path);
    return std::nullopt;
  }
  return st->size;
}


}  // namespace

std::string NewRunID() {
  std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Result<std::string> defaultStaging() {
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  return *work + "/staging";
}

Result<std::string> StagingPath(const std::string& root, const std::string& jobID, ArchiveKind kind,
                                std::string_view runTag) {
  // The job id names a folder directly under the root; an id edited into config.yaml by hand must not
  // lead anywhere else.
  if (jobID.empty() || jobID == "." || jobID == ".." || jobID.find_first_of("/\\") != std::string::npos) {
    return Fail(Error::Format("id do job inválido para a pasta de staging: {}", Quote(jobID)));
  }
  std::string base = root;
  if (base.empty()) {
    auto d = defaultStaging();
    if (!d) return Fail(d.error().Wrap("pasta de staging"));
    base = *d;
  }
  // A copy of the database lies here, and stays after a failed run: nobody else may read it.
  auto dir = platform::MakePrivateDir((fs::path(base) / jobID).string());
  if (!dir) return Fail(dir.error().Wrap("pasta de staging"));
  // Two runs of one job in the same second (another process, a retry) never share a name.
  std::string name = FormatStamp(std::chrono::system_clock::now(), LocalZone());
  if (!runTag.empty()) name += "-" + std::string(runTag);
  return (fs::path(*dir) / (name + ArchiveExt(kind))).string();
}

std::string StagingFbkPath(const std::string& finalPath, ArchiveKind kind) {
  if (kind == ArchiveKind::ArchiveNone) return finalPath;
  std::string low = ToLowerASCII(finalPath);
  if (EndsWith(low, ".fbk.gz")) return finalPath.substr(0, finalPath.size() - 3);
  if (EndsWith(low, ".fbk.zip")) return finalPath.substr(0, finalPath.size() - 4);
  return finalPath + ".fbk";
}

bool isDirNotEmpty(const std::optional<Error>& err) {
  if (!err) return false;
  std::string t = ToLowerASCII(err->Text());
  return t.find("not empty") != std::string::npos || t.find("não está vazio") != std::string::npos ||
         t.find("não está vazia") != std::string::npos;
}

Status cleanupStaging(const std::string& finalPath, const std::string& fbkPath) {
  std::vector<std::string> errs;
  for (const std::string& raw : {fbkPath, finalPath}) {
    std::string p = TrimSpace(raw);
    if (p.empty()) continue;
    if (auto st = platform::RemoveFile(p); !st && !platform::IsNotFound(st.error())) {
      errs.push_back(fmt::format("{}: {}", p, st.error().Wrapf("remove {}", p).Text()));
    }
  }
  std::string parent = fs::path(TrimSpace(finalPath)).parent_path().string();
  if (!parent.empty() && parent != ".") {
    if (auto st = platform::RemoveEmptyDir(parent); !st && !platform::IsNotFound(st.error())) {
      Error e = st.error().Wrapf("remove {}", parent);
      if (!isDirNotEmpty(e)) errs.push_back(fmt::format("{}: {}", parent, e.Text()));
    }
  }
  if (errs.empty()) return Ok();
  std::string joined;
  for (size_t i = 0; i < errs.size(); ++i) joined += (i ? "\n" : "") + errs[i];
  return Fail(Error(joined));
}

jobs::RunRecord Engine::runCopy() {
  std::lock_guard lock(liveMu);
  return liveRun;
}

void Engine::report(const std::string& st, int pct, const std::string& msg) {
  {
    std::lock_guard lock(liveMu);
    stage = st;
    percent = pct;
    message = msg;
  }
  if (Progress) Progress(st, pct, msg);
  emitLive(false, "");
}

void Engine::emitLive(bool force, const std::string& logText) {
  if (!Live) return;
  LiveStatus s;
  std::shared_ptr<RunLog> log;
  {
    std::lock_guard lock(liveMu);
    if (!hasLiveRun) return;
    auto now = Clock::now();
    if (!force && now - lastLive < std::chrono::milliseconds(450)) return;
    lastLive = now;
    s.RunID = liveRun.id;
    s.JobID = liveRun.job_id;
    s.Stage = stage;
    s.Percent = percent;
    s.Message = message;
    s.Status = liveRun.status;
    s.Active = s.Status == "running";
    log = liveLog;
  }
  // The log's own lock is taken only after ours is released.
  s.Log = !logText.empty() ? logText : (log ? log->String() : "");
  Live(std::move(s));
}

void Engine::pruneHistory(const Context& ctx) {
  if (!Store || !Config) return;
  int64_t keep = Config->app.history_keep < 1 ? 100 : Config->app.history_keep;
  (void)Store->PruneRuns(ctx, static_cast<int>(keep));
}

static bool cancelled(const Context& ctx) { return ctx.Cancelled(); }

RunOutcome Engine::finishFail(const Context& ctx, const std::string& rawStatus, const Error& rawErr) {
  // A cancel shows up in whatever step it cut short, as gbak's or an action's failure; the user asked
  // for it, so the record says so instead of diagnosing a server that did nothing wrong.
  bool wasCancelled = cancelled(ctx);
  const std::string status = wasCancelled ? "failed" : rawStatus;
  const Error err = wasCancelled ? Error(std::string(kCancelledByUser)) : rawErr;
  SysTime end = nowUTC();
  withRun([&](jobs::RunRecord& r) {
    r.status = status;
    r.error = err.Text();
    r.finished_at = end;
  });
  liveLog->Section("resultado");
  liveLog->Line("status: %s", status);
  if (wasCancelled) liveLog->Line("interrompido em: %v", rawErr);
  liveLog->Line("erro: %v", err);
  liveLog->Line("fim: %s", FormatRFC3339(end));
  withRun([&](jobs::RunRecord& r) { r.log = liveLog->String(); });
  if (Store) (void)Store->UpdateRun(historyCtx(), runCopy());
  pruneHistory(historyCtx());
  return {runCopy(), Fail(err)};
}

void Engine::closing(const Context& ctx, const config::BackupJob& job) {
  jobs::RunRecord r = runCopy();
  ActionContext ac{job.id, job.name, r.id, r.status, r.remote_key, r.local_path};
  if (ac.Status.empty() || ac.Status == "running") ac.Status = "unknown";
  if (!job.post_actions.empty() && cancelled(ctx) && !preActionsStarted) {
    liveLog->Section("pós-backup");
    liveLog->Line("não executadas: backup cancelado antes das ações pré-backup");
  } else if (!job.post_actions.empty()) {
    report("post", 99, "Executando ações pós-backup...");
    // A cancel must not leave stopped what a pre-action stopped: the post-actions run on a limit of
    // their own.
    Context postCtx = ctx;
    if (cancelled(ctx)) {
      postCtx = Context::Background().WithTimeout(kPostActionsAfterCancel);
      liveLog->Section("pós-backup após cancelamento");
      liveLog->Line("backup cancelado: ações pós-backup executadas mesmo assim (limite %s)",
                    FormatDuration(kPostActionsAfterCancel));
    }
    auto st = RunActions(postCtx, job.post_actions, "pós-backup", *liveLog, false, ac);
    if (!st) {
      liveLog->Line("aviso pós-backup: %v", st.error());
      withRun([&](jobs::RunRecord& rr) {
        rr.error = rr.error.empty() ? "pós-backup: " + st.error().Text()
                                    : rr.error + "; pós-backup: " + st.error().Text();
      });
    }
  }
  withRun([&](jobs::RunRecord& rr) { rr.log = liveLog->String(); });
  if (Store) (void)Store->UpdateRun(historyCtx(), runCopy());
}

// Only the job's own series is pruned: the keys its template renders at any time, with the extension this
// run wrote. Other jobs' copies and anything else in the folder stay.
void Engine::applyRetention(const Context& ctx, RunLog& log, const config::BackupJob& job,
                            const pathlayout::PathVars& vars, ArchiveKind kind, const std::string& key) {
  auto series = pathlayout::RenderSeries(job.path_template, vars);
  if (!series) {
    log.Line("aviso: %v", series.error());
    return;
  }
  if (!series->Timed()) {
    log.Line("o caminho não tem data nem hora: cada backup substitui o anterior e fica sempre uma cópia");
    return;
  }
  pathlayout::Series own = series->Map([kind](const std::string& k) { return ApplyArchiveExt(k, kind); });
  log.Line("pasta: %s", own.Folder().empty() ? "(raiz do destino)" : own.Folder());
  auto deleted = storage::ApplyRetention(ctx, *Storage, own, static_cast<int>(job.retention_count), key);
  if (!deleted) {
    log.Line("aviso: %v", deleted.error());
    return;
  }
  for (const auto& k : *deleted) log.Line("removido: %s", k);
  log.Line("resultado: OK");
}

RunOutcome Engine::RunJob(const Context& ctx, const std::string& jobID) {
  if (!Config) return {std::nullopt, Fail(Error("configuração ausente"))};
  // The run keeps the document it started with, whatever reloads happen meanwhile.
  config::FilePtr cfg = Config;

  // Preparation: nothing is recorded when any of this fails.
  auto jobR = cfg->BackupJobByID(jobID);
  if (!jobR) return {std::nullopt, Fail(jobR.error())};
  const config::BackupJob job = **jobR;
  if (!job.enabled) return {std::nullopt, Failf("job {} is disabled", jobID)};
  auto fbR = cfg->FirebirdProfileByID(job.firebird_profile_id);
  if (!fbR) return {std::nullopt, Fail(fbR.error())};
  const config::FirebirdProfile fb = **fbR;
  auto cloudR = cfg->CloudProfileByID(job.cloud_profile_id);
  if (!cloudR) return {std::nullopt, Fail(cloudR.error())};
  const config::CloudProfile cloud = **cloudR;
  auto password = firebird::Password(fb);
  if (!password) return {std::nullopt, Fail(password.error())};

  auto log = NewRunLog(jobID);
  log->Section("configuração");
  log->Line("job_name: %s", job.name);
  log->Line("firebird: %s (%s)", fb.name, fb.id);
  log->Line("destino: %s (%s / %s)", cloud.name, cloud.id, cloud.provider);

  auto archivePassword = ArchivePassword(&job);
  if (!archivePassword) return {std::nullopt, Fail(archivePassword.error().Wrap("senha do arquivo compactado"))};
  ArchiveKind kind = !archivePassword->empty() ? ArchiveKind::ArchiveZipAES
                     : job.compress            ? ArchiveKind::ArchiveGzip
                                               : ArchiveKind::ArchiveNone;
  log->Line("post_verify: %v", job.post_verify);
  log->Line("compress: %v", job.compress || kind != ArchiveKind::ArchiveNone);
  log->Line(kind == ArchiveKind::ArchiveGzip     ? "formato: gzip (.fbk.gz)"
            : kind == ArchiveKind::ArchiveZipAES ? "formato: zip AES-256 com senha (.fbk.zip)"
                                                 : "formato: fbk sem compactação");
  log->Line("retention_count: %d", job.retention_count);
  log->Line("pre_actions: %d", job.pre_actions.size());
  log->Line("post_actions: %d", job.post_actions.size());

  // Opening the run.
  {
    std::lock_guard lock(liveMu);
    liveRun = jobs::RunRecord{};
    liveRun.id = NewRunID();
    liveRun.job_id = jobID;
    liveRun.started_at = nowUTC();
    liveRun.status = "running";
    liveRun.log = log->String();
    liveLog = log;
    hasLiveRun = true;
  }
  log->SetHook([this](const std::string& text) {
    {
      std::lock_guard lock(liveMu);
      liveRun.log = text;
    }
    emitLive(true, text);
  });
  if (Store) (void)Store->InsertRun(ctx, runCopy());
  report("start", 2, "Backup iniciado");

  RunOutcome out = [&]() -> RunOutcome {
    ActionContext ac{job.id, job.name, runCopy().id, "running", "", ""};
    auto finalPath = StagingPath(cfg->app.staging_dir, jobID, kind, runCopy().id.substr(0, 8));
    if (!finalPath) {
      log->Section("erro");
      log->Line("%v", finalPath.error());
      return finishFail(ctx, "failed", finalPath.error());
    }
    withRun([&](jobs::RunRecord& r) { r.local_path = *finalPath; });
    ac.LocalPath = *finalPath;
    std::string fbkPath = StagingFbkPath(*finalPath, kind);
    log->Line("staging_final: %s", *finalPath);
    log->Line("staging_fbk: %s", fbkPath);

    if (!job.pre_actions.empty()) {
      preActionsStarted = true;
      report("pre", 5, "Executando ações pré-backup...");
      auto st = RunActions(ctx, job.pre_actions, "pré-backup", *log, true, ac);
      if (!st) return finishFail(ctx, "failed", st.error().Wrap("pré-backup"));
    }

    auto gbak = firebird::ResolveGbak(fb);
    if (!gbak) {
      log->Section("erro");
      log->Line("%v", gbak.error());
      return finishFail(ctx, "failed_gbak", gbak.error());
    }
    std::string dsn = firebird::DSN(fb);
    log->Line("gbak: %s", *gbak);
    const int gbakMajor = firebird::GbakMajor(ctx, *gbak);
    if (gbakMajor > 0) {
      log->Line("versão do gbak: %d%s", gbakMajor, gbakMajor >= 4 ? " (backup paralelo: -par, um por núcleo)" : "");
    }
    log->Line("dsn: %s", dsn);
    log->Line("comando: gbak -b … -user %s -password *** %s <saida.fbk>", fb.user, dsn);

    report("gbak", 10, "Iniciando backup gbak...");
    log->Section("gbak backup");
    auto lineHandler = [this, log](const std::string& st, int pct) {
      return [this, log, st, pct](std::string_view line) {
        log->AppendRaw(line);
        std::string t = TrimSpace(line);
        if (t.empty()) return;
        if (t.size() > 100) t = t.substr(0, 100) + "…";
        report(st, pct, t);
      };
    };
    auto gbakStart = Clock::now();
    // gzip keeps pace with gbak, reading the .fbk as it grows, instead of starting after it. Any early
    // return stops it and removes its archive.
    std::optional<GzipFollower> follower;
    if (kind == ArchiveKind::ArchiveGzip) {
      (void)platform::RemoveFile(fbkPath);  // a leftover of an earlier run must not be read as this one's start
      follower.emplace(fbkPath, *finalPath);
    }
    // The counts per table are what a later test of the stored copy compares its restore with.
    TableCounter counter;
    auto onGbakLine = [&counter, handler = lineHandler("gbak", 25)](std::string_view line) {
      counter.Line(line);
      handler(line);
    };
    GbakRunner runner{fb, *password, job.gbak_options, onGbakLine, gbakMajor};
    GbakResult g = runner.Run(ctx, fbkPath);
    // gbak writes with the umask; a copy of the database is for this user alone, kept or not.
    (void)platform::MakePrivateFile(fbkPath);
    withRun([&](jobs::RunRecord& r) {
      r.gbak_exit = static_cast<int>(g.exitCode);
      r.tables = TablesJSON(counter.Counts());
    });
    log->Line("duração: %s", Clock::now() - gbakStart);
    log->Line("exit_code: %d", g.exitCode);
    if (!g.err) {
      log->Line("erro: %v", g.err.error());
      return finishFail(ctx, "failed_gbak", g.err.error());
    }
    if (auto sz = fileSize(fbkPath)) log->Line("arquivo_fbk: %s (%d bytes)", fbkPath, *sz);
    std::optional<Status> followed;  // the gzip made while gbak wrote: ready, or why not
    if (follower) followed = follower->Finish();
    report("gbak", 50, "Backup local concluído");

    if (job.post_verify) {
      report("verify", 55, "Verificando integridade do .fbk...");
      log->Section("gbak verify (restore temporário)");
      auto vStart = Clock::now();
      auto v = VerifyFile(fb, *password, fbkPath, lineHandler("verify", 55));
      log->Line("duração: %s", Clock::now() - vStart);
      if (!v.err) {
        log->Line("erro: %v", v.err.error());
        if (followed && *followed) (void)platform::RemoveFile(*finalPath);
        return finishFail(ctx, "failed_verify", v.err.error());
      }
      log->Line("resultado: OK");
    }

    if (kind != ArchiveKind::ArchiveNone) {
      report("compress", 58, "Compactando backup...");
      log->Section("compressão");
      auto cStart = Clock::now();
      Status st = Ok();
      if (followed && *followed) {
        log->Line("compactado durante o gbak");
      } else {
        if (followed) log->Line("compactação durante o gbak descartada (%v): compactando de novo", followed->error());
        st = CompressFile(fbkPath, *finalPath, kind, *archivePassword);
      }
      if (!st) {
        log->Line("erro: %v", st.error());
        return finishFail(ctx, "failed", st.error());
      }
      (void)platform::RemoveFile(fbkPath);
      (void)platform::MakePrivateFile(*finalPath);
      if (auto sz = fileSize(*finalPath)) log->Line("arquivo: %s (%d bytes)", *finalPath, *sz);
      log->Line("duração: %s", Clock::now() - cStart);
      if (kind == ArchiveKind::ArchiveZipAES) log->Line("proteção: senha AES-256");
    }

    Error statErr("");
    auto size = fileSize(*finalPath, &statErr);
    if (!size) {
      log->Line("erro: %v", statErr);
      return finishFail(ctx, "failed", statErr);
    }
    withRun([&](jobs::RunRecord& r) { r.size = *size; });

    auto dest = storage::NewFromProfile(ctx, &cloud);
    if (!dest) {
      log->Section("destino");
      log->Line("erro: %v", dest.error());
      return finishFail(ctx, "failed_upload", dest.error());
    }
    Storage = std::move(*dest);

    const pathlayout::PathVars pathVars{.prefix = cloud.prefix,
                                        .customer = job.customer,
                                        .database = fb.database,
                                        .job_name = job.name,
                                        .hostname = "",
                                        .time = std::chrono::system_clock::now(),
                                        .zone = LocalZone()};
    auto rendered = pathlayout::Render(job.path_template, pathVars);
    if (!rendered) {
      log->Line("erro path: %v", rendered.error());
      return finishFail(ctx, "failed", rendered.error());
    }
    std::string key = ApplyArchiveExt(*rendered, kind);
    withRun([&](jobs::RunRecord& r) { r.remote_key = key; });
    ac.RemoteKey = key;

    bool local = EqualFold(cloud.provider, "local");
    report("upload", 60, local ? "Salvando na pasta local..." : "Enviando para o destino...");
    log->Section("salvar destino");
    log->Line("provider: %s", cloud.provider);
    if (local) {
      log->Line("base_path: %s", cloud.base_path);
    } else {
      log->Line("bucket: %s", cloud.bucket);
    }
    log->Line("chave: %s", key);
    log->Line("tamanho: %d bytes", *size);

    auto upStart = Clock::now();
    Result<std::string> checksum = Fail(Error(""));
    auto f = platform::File::Open(*finalPath, platform::File::Mode::Read);
    if (!f) {
      checksum = Fail(f.error().Wrapf("open {}", *finalPath));
    } else {
      storage::FileBody body(*f);
      checksum = Storage->Upload(ctx, key, body, *size, [this](int p) {
        report("upload", 60 + p * 35 / 100, fmt::format("Salvando {}%", p));
      });
      (void)f->Close();
    }
    auto elapsed = Clock::now() - upStart;
    withRun([&](jobs::RunRecord& r) {
      r.upload_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
    });
    log->Line("duração: %s", elapsed);
    if (!checksum) {
      log->Line("erro: %v", checksum.error());
      return finishFail(ctx, "failed_upload", checksum.error());
    }
    withRun([&](jobs::RunRecord& r) { r.checksum = *checksum; });
    log->Line("checksum: %s", *checksum);

    if (job.retention_count > 0) {
      report("retention", 98, "Aplicando retenção...");
      log->Section("retenção no destino");
      log->Line("manter: %d", job.retention_count);
      applyRetention(ctx, *log, job, pathVars, kind, key);
    }

    auto head = Storage->Head(ctx, key);
    if (!head) {
      Error e = head.error().Wrap("arquivo não encontrado no destino depois de salvar");
      log->Line("erro: %v", e);
      return finishFail(ctx, "failed_upload", e);
    }
    if (head->size != *size) {
      Error e = Error::Format("arquivo no destino com {} bytes, esperado {}", head->size, *size);
      log->Line("erro: %v", e);
      return finishFail(ctx, "failed_upload", e);
    }
    log->Line("verificado: %d bytes disponíveis no destino", head->size);
    log->Section("limpeza staging");
    if (auto st = cleanupStaging(*finalPath, fbkPath); !st) {
      log->Line("aviso: %v", st.error());
    } else {
      log->Line("removido: %s", *finalPath);
    }

    SysTime end = nowUTC();
    withRun([&](jobs::RunRecord& r) {
      r.status = "success";
      r.finished_at = end;
    });
    log->Section("resultado");
    log->Line("status: success");
    log->Line("fim: %s", FormatRFC3339(end));
    withRun([&](jobs::RunRecord& r) { r.log = log->String(); });
    if (Store) (void)Store->UpdateRun(historyCtx(), runCopy());
    pruneHistory(historyCtx());
    report("done", 100, "Backup concluído");
    logkv::Info("backup complete", {{"job", jobID}, {"key", key}, {"size", *size}});
    return {runCopy(), Ok()};
  }();

  closing(ctx, job);
  out.record = runCopy();
  return out;
}

}  // namespace tarnwell::backup
