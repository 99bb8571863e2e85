#include "restore/restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <numeric>

#include "backup/archive.h"
#include "backup/gbak_runner.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "platform/file.h"
#include "restore/fetch.h"
#include "storage/destination.h"

namespace tarnwell::restore {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Restorer::Source {
  jobs::RunRecord run;
  config::BackupJob job;
  config::FirebirdProfile fb;
  config::CloudProfile cloud;
};

namespace {

bool cancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Text() == kCanceledText; }

// A private folder of its own for one restore or check, removed with everything in it at the end.
struct WorkFolder {
  std::string path;
  ~WorkFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Result<std::string> newWorkFolder(const std::string& kind, const std::string& id) {
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  return platform::MakePrivateDir(*work + "/" + kind + "/" + id);
}

// A restore may replace only what the user named: a database file on this machine, in a folder that exists.
Status checkTarget(const Options& opts) {
  if (TrimSpace(opts.target).empty()) return Fail(Error("informe o arquivo do banco a criar"));
  fs::path t(opts.target);
  if (!t.is_absolute()) return Failf("o destino da restauração deve ser um caminho completo: {}", Quote(opts.target));
  std::error_code ec;
  if (!fs::is_directory(t.parent_path(), ec)) {
    return Failf("a pasta {} não existe", Quote(t.parent_path().string()));
  }
  if (fs::is_directory(t, ec)) return Failf("{} é uma pasta, não um arquivo de banco", Quote(opts.target));
  if (fs::exists(t, ec) && !opts.replace) {
    return Failf("o banco {} já existe: confirme a substituição (--replace) para substituí-lo",
                 Quote(opts.target));
  }
  if (opts.page_size < 0 || opts.page_size > 32768) return Failf("tamanho de página inválido: {}", opts.page_size);
  return Ok();
}

int64_t totalRows(const backup::TableMap& m) {
  return std::accumulate(m.begin(), m.end(), int64_t(0), [](int64_t a, const auto& kv) { return a + kv.second; });
}

}  // namespace

void Restorer::report(const std::string& stage, int percent, const std::string& message) {
  if (Progress) Progress(stage, percent, message);
  if (!Live) return;
  backup::LiveStatus s;
  std::shared_ptr<backup::RunLog> log;
  {
    std::lock_guard lock(mu_);
    s.RunID = live_.id;
    s.JobID = live_.job_id;
    s.Status = live_.status.empty() ? "running" : live_.status;
    log = log_;
  }
  s.Stage = stage;
  s.Percent = percent;
  s.Message = message;
  s.Active = s.Status == "running";
  s.Log = log ? log->String() : "";
  Live(std::move(s));
}

Result<Restorer::Source> Restorer::source(const Context& ctx, const std::string& runID) {
  if (!Store || !Config) return Fail(Error("histórico indisponível"));
  auto rec = Store->GetRun(ctx, runID);
  if (!rec) return Fail(rec.error().Wrapf("execução {}", Quote(runID)));
  if (rec->kind == "restore") return Failf("a execução {} é uma restauração, não um backup", Quote(runID));
  if (rec->status != "success") {
    return Failf("só backups concluídos com sucesso podem ser restaurados (este terminou como {})",
                 Quote(rec->status));
  }
  if (rec->remote_key.empty()) return Failf("a execução {} não tem cópia guardada", Quote(runID));
  auto job = Config->BackupJobByID(rec->job_id);
  if (!job) return Fail(job.error().Wrap("o destino da cópia vem do job, que não existe mais"));
  auto cloud = Config->CloudProfileByID((*job)->cloud_profile_id);
  if (!cloud) return Fail(cloud.error());
  Source s{*rec, **job, {}, **cloud};
  // The connection names gbak and the user; without it, gbak from the search path as SYSDBA.
  if (auto fb = Config->FirebirdProfileByID(s.job.firebird_profile_id)) s.fb = **fb;
  if (s.fb.user.empty()) s.fb.user = "SYSDBA";
  return s;
}

Result<std::string> Restorer::fetchAndUnpack(const Context& ctx, const Source& src, const std::string& dir,
                                             const std::string& typedPassword) {
  auto dest = storage::NewFromProfile(ctx, &src.cloud);
  if (!dest) return Fail(dest.error());
  report("fetch", 5, "Baixando a cópia guardada...");
  log_->Section("download");
  log_->Line("destino: %s (%s)", src.cloud.name, src.cloud.provider);
  log_->Line("chave: %s", src.run.remote_key);
  log_->Line("tamanho registrado: %d bytes", src.run.size);
  auto start = SteadyClock::now();
  auto file = Fetch(ctx, **dest, src.run, dir,
                    [this](int p) { report("fetch", 5 + p * 40 / 100, fmt::format("Baixando {}%", p)); });
  if (!file) return Fail(file.error());
  log_->Line("duração: %s", SteadyClock::now() - start);
  log_->Line("conferido: tamanho%s", src.run.checksum.empty() ? "" : " e soma de verificação (" + src.run.checksum + ")");

  std::string ext = ToLowerASCII(PathExt(*file));
  if (ext != ".gz" && ext != ".zip") return file;
  report("unpack", 48, "Descompactando...");
  log_->Section("descompactação");
  start = SteadyClock::now();
  Result<std::string> fbk = Fail(Error(""));
  if (ext == ".gz") {
    fbk = backup::DecompressGzipToTemp(*file);
  } else {
    std::string password = typedPassword;
    if (password.empty()) {
      auto saved = backup::ArchivePassword(&src.job);
      if (!saved) return Fail(saved.error().Wrap("senha do arquivo compactado"));
      password = *saved;
    }
    if (password.empty()) return Fail(Error("a cópia é um ZIP protegido por senha: informe a senha do arquivo"));
    fbk = backup::DecompressZipAESToTemp(*file, password);
  }
  ::unlink(file->c_str());
  // An archive that does not unpack is a copy that is not what the backup wrote.
  if (!fbk) return Fail(fbk.error().Wrap("descompactar a cópia").With(ContentDefect{}));
  log_->Line("duração: %s", SteadyClock::now() - start);
  return fbk;
}

Result<backup::TableMap> Restorer::gbakRestore(const Context& ctx, const Source& src, const std::string& fbk,
                                               const std::string& db, int64_t pageSize) {
  auto gbak = firebird::ResolveGbak(src.fb);
  if (!gbak) return Fail(gbak.error());
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
  if (!lockDir) return Fail(lockDir.error());
  std::vector<std::string> args{"-c", "-v"};
  if (pageSize > 0) args.insert(args.end(), {"-page_size", std::to_string(pageSize)});
  args.insert(args.end(), {"-user", src.fb.user, fbk, db});
  // Firebird's embedded engine writes the database as this user; its lock files go to a private folder.
  auto cmd = firebird::GbakCommand(*gbak, args, "");
  cmd.env["FIREBIRD_LOCK"] = *lockDir;
  report("restore", 50, "Restaurando com gbak...");
  log_->Section("gbak restore");
  log_->Line("gbak: %s", *gbak);
  log_->Line("comando: gbak %s", fmt::format("{}", fmt::join(args, " ")));
  backup::TableCounter counter;
  auto start = SteadyClock::now();
  auto r = backup::runCmdStreaming(ctx, std::move(cmd), "", [&](std::string_view line) {
    counter.Line(line);
    log_->AppendRaw(line);
    std::string t = TrimSpace(line);
    if (!t.empty()) report("restore", 60, t.size() > 100 ? t.substr(0, 100) + "…" : t);
  });
  log_->Line("duração: %s", SteadyClock::now() - start);
  if (!r.wait) {
    ::unlink(db.c_str());
    return Fail(r.wait.error().Wrap("gbak restore"));
  }
  return counter.Counts();
}

backup::RunOutcome Restorer::Restore(const Context& ctx, const std::string& runID, const Options& opts) {
  // Nothing is recorded when the request itself is wrong.
  if (auto st = checkTarget(opts); !st) return {std::nullopt, Fail(st.error())};
  auto src = source(ctx, runID);
  if (!src) return {std::nullopt, Fail(src.error())};
  {
    std::lock_guard lock(mu_);
    live_ = jobs::RunRecord{};
    live_.id = backup::NewRunID();
    live_.job_id = src->run.job_id;
    live_.started_at = std::chrono::system_clock::now();
    live_.status = "running";
    live_.kind = "restore";
    live_.source_run = src->run.id;
    live_.remote_key = src->run.remote_key;
    live_.local_path = opts.target;
    log_ = backup::NewRunLog(src->run.job_id);
  }
  log_->Section("restauração");
  log_->Line("backup: %s (%s)", src->run.id, FormatRFC3339(src->run.started_at));
  log_->Line("alvo: %s", opts.target);
  log_->Line("substituir: %v", opts.replace);
  if (opts.page_size > 0) log_->Line("page_size: %d", opts.page_size);
  jobs::RunRecord rec = live_;
  rec.log = log_->String();
  if (auto st = Store->InsertRun(Context::Background(), rec); !st) return {std::nullopt, Fail(st.error())};
  report("start", 2, "Restauração iniciada");

  auto start = SteadyClock::now();
  std::string temp;
  Status result = [&]() -> Status {
    auto dir = newWorkFolder("restore", live_.id);
    if (!dir) return Fail(dir.error());
    WorkFolder cleanup{*dir};
    auto fbk = fetchAndUnpack(ctx, *src, *dir, opts.archive_password);
    if (!fbk) return Fail(fbk.error());
    // The new database takes the target's name only once it is whole.
    fs::path t(opts.target);
    temp = (t.parent_path() / ("." + t.filename().string() + ".tarnwell-" + live_.id.substr(0, 8) + ".tmp")).string();
    auto counts = gbakRestore(ctx, *src, *fbk, temp, opts.page_size);
    if (!counts) return Fail(counts.error());
    report("place", 96, "Colocando o banco no lugar...");
    int rc = opts.replace ? ::rename(temp.c_str(), opts.target.c_str())
                          : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, opts.target.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      int e = errno;
      if (e == EEXIST) return Failf("o banco {} apareceu durante a restauração; nada foi substituído", Quote(opts.target));
      return Fail(ErrnoError(e).Wrapf("rename {}", opts.target));
    }
    temp.clear();
    log_->Section("relatório");
    log_->Line("tabelas: %d", counts->size());
    log_->Line("registros: %d", totalRows(*counts));
    log_->Line("duração total: %s", SteadyClock::now() - start);
    std::error_code ec;
    auto size = fs::file_size(opts.target, ec);
    std::lock_guard lock(mu_);
    live_.tables = backup::TablesJSON(*counts);
    if (!ec) live_.size = int64_t(size);
    return Ok();
  }();
  if (!temp.empty()) ::unlink(temp.c_str());

  Error err = result ? Error("") : (cancelled(ctx) ? Error(std::string(kCancelled)) : result.error());
  {
    std::lock_guard lock(mu_);
    live_.status = result ? "success" : "failed";
    live_.error = result ? "" : err.Text();
    live_.finished_at = std::chrono::system_clock::now();
  }
  log_->Section("resultado");
  log_->Line("status: %s", live_.status);
  if (!result) log_->Line("erro: %v", result.error());
  log_->Line("fim: %s", FormatRFC3339(live_.finished_at));
  rec = live_;
  rec.log = log_->String();
  (void)Store->UpdateRun(Context::Background(), rec);
  report("done", 100, result ? "Restauração concluída" : err.Text());
  if (!result) return {rec, Fail(err)};
  return {rec, Ok()};
}

backup::RunOutcome Restorer::DeepCheck(const Context& ctx, const std::string& runID, const std::string& archivePassword) {
  auto src = source(ctx, runID);
  if (!src) return {std::nullopt, Fail(src.error())};
  {
    std::lock_guard lock(mu_);
    live_ = src->run;
    live_.status = "running";
    log_ = backup::NewRunLog(src->run.job_id);
  }
  log_->Section("teste da cópia guardada");
  log_->Line("backup: %s (%s)", src->run.id, FormatRFC3339(src->run.started_at));
  report("start", 2, "Testando a cópia guardada");

  bool defect = false;  // the copy was in hand and is wrong, as opposed to out of reach
  auto outcome = [&]() -> Status {
    auto dir = newWorkFolder("check", backup::NewRunID());
    if (!dir) return Fail(dir.error());
    WorkFolder cleanup{*dir};
    auto fbk = fetchAndUnpack(ctx, *src, *dir, archivePassword);
    if (!fbk) {
      defect = fbk.error().Find<ContentDefect>() != nullptr;
      return Fail(fbk.error());
    }
    defect = true;
    auto restored = gbakRestore(ctx, *src, *fbk, *dir + "/check.fdb", 0);
    if (!restored) return Fail(restored.error());
    auto written = backup::ParseTablesJSON(src->run.tables);
    if (!written) return Fail(written.error());
    log_->Section("comparação");
    if (written->empty()) {
      log_->Line("o backup não registrou contagens por tabela (gbak sem -v): conferida só a restauração");
      return Ok();
    }
    auto diffs = backup::CompareTables(*written, *restored);
    for (const auto& d : diffs) log_->Line("%s", d);
    log_->Line("tabelas: %d, registros: %d", restored->size(), totalRows(*restored));
    if (!diffs.empty()) return Failf("cópia com defeito: {}", diffs.front());
    return Ok();
  }();
  if (!outcome && cancelled(ctx)) outcome = Fail(Error("teste cancelado pelo usuário"));

  // The outcome belongs to the run: read afresh so nothing else about it is written back stale.
  auto rec = Store->GetRun(Context::Background(), runID);
  if (!rec) return {std::nullopt, Fail(rec.error())};
  if (!cancelled(ctx)) {
    // "error": the test could not be made (the destination out of reach…), which says nothing of the copy.
    rec->deep_check = outcome ? "ok" : defect ? "failed" : "error";
    rec->deep_check_at = std::chrono::system_clock::now();
    rec->deep_check_error = outcome ? "" : outcome.error().Text();
    (void)Store->UpdateRun(Context::Background(), *rec);
  }
  log_->Section("resultado");
  log_->Line("cópia: %s", outcome ? "testada" : defect ? "com defeito" : "não testada");
  if (!outcome) log_->Line("erro: %v", outcome.error());
  {
    std::lock_guard lock(mu_);
    live_.status = outcome ? "success" : "failed";
  }
  report("done", 100, outcome ? "Cópia testada" : outcome.error().Text());
  rec->log = log_->String();
  return {*rec, outcome};
}

}  // namespace tarnwell::restore
