#include "backup/engine.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <set>

#include "backup/actions.h"
#include "backup/archive.h"
#include "backup/gated_upload.h"
#include "backup/gbak_runner.h"
#include "backup/hint.h"
#include "backup/incremental.h"
#include "backup/nbk_restore.h"
#include "backup/plan.h"
#include "backup/restore_stream.h"
#include "backup/fbk_check.h"
#include "backup/route.h"
#include "backup/table_counts.h"
#include "backup/restore_test.h"
#include "backup/retention_preview.h"
#include "base/fspath.h"
#include "base/logkv.h"

#include "base/strings.h"
#include "base/throughput.h"
#include "base/timefmt.h"
#include "firebird/gbak_command.h"
#include "firebird/isql.h"
#include "firebird/profile.h"
#include "firebird/usererror.h"
#include "pathlayout/pathlayout.h"
#include "platform/account.h"
#include "platform/crypto.h"
#include "platform/fifo.h"
#include "platform/host.h"
#include "platform/file.h"
#include "storage/destination.h"
#include "storage/manifest.h"
#include "storage/retention.h"
#include "backup/copies.h"
#include "backup/internal.h"
#include "version/version.h"

namespace tarnwell::backup {

namespace fs = std::filesystem;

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

Result<std::string> StagingPath(const std::string& root, const std::string& jobID, ArchiveKind kind, SysTime at,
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
  auto dir = platform::MakePrivateDir(UTF8Of(PathOf(base) / PathOf(jobID)));
  if (!dir) return Fail(dir.error().Wrap("pasta de staging"));
  // Two runs of one job in the same second (another process, a retry) never share a name.
  std::string name = FormatStamp(at, LocalZone());
  if (!runTag.empty()) name += "-" + std::string(runTag);
  return UTF8Of(PathOf(*dir) / PathOf(name + ArchiveExt(kind)));
}

std::string StagingFbkPath(const std::string& finalPath, ArchiveKind kind) {
  if (kind == ArchiveKind::ArchiveNone) return finalPath;
  std::string low = ToLowerASCII(finalPath);
  if (EndsWith(low, ".fbk.gz")) return finalPath.substr(0, finalPath.size() - 3);
  if (EndsWith(low, ".fbk.zip")) return finalPath.substr(0, finalPath.size() - 4);
  return finalPath + ".fbk";
}

Status cleanupStaging(const std::string& finalPath, const std::string& fbkPath) {
  std::vector<std::string> errs;
  for (const std::string& raw : {fbkPath, finalPath}) {
    std::string p = TrimSpace(raw);
    if (p.empty()) continue;
    std::error_code ec;
    if (!fs::remove(PathOf(p), ec) && ec) errs.push_back(fmt::format("{}: remove {}: {}", p, p, ec.message()));
  }
  std::string parent = UTF8Of(PathOf(TrimSpace(finalPath)).parent_path());
  if (!parent.empty() && parent != ".") {
    // A leftover of an earlier run keeps the folder, and is no reason to warn.
    std::error_code ec;
    if (!fs::remove(PathOf(parent), ec) && ec && ec != std::errc::directory_not_empty && ec != std::errc::no_such_file_or_directory) {
      errs.push_back(fmt::format("{}: remove {}: {}", parent, parent, ec.message()));
    }
  }
  if (errs.empty()) return Ok();
  std::string joined;
  for (size_t i = 0; i < errs.size(); ++i) joined += (i ? "\n" : "") + errs[i];
  return Fail(Error(joined));
}

namespace {

using Steady = std::chrono::steady_clock;

// Why a step ended the run: the status it is recorded with, and the error.
struct StepFailure {
  history::RunStatus status;
  Error err;
};
using StepResult = std::optional<StepFailure>;

struct CopyTargets;

// One run of a planned job, step by step. Each step reports, logs and records what it did, and returns
// why the run must end, if it must.
class JobRun {
 public:
  using OpenFunc = decltype(Engine::OpenDestination);
  JobRun(const Context& ctx, RunPlan& plan, RunRecorder& rec, std::shared_ptr<tarnwell::Clock> clock, OpenFunc open)
      : ctx_(ctx),
        plan_(plan),
        job_(plan.job),
        rec_(rec),
        log_(rec.Log()),
        clock_(std::move(clock)),
        open_(std::move(open)) {
    ac_ = {job_.id, job_.name, rec.ID(), "running", "", ""};
  }

  RunOutcome Execute();
  // Whatever happened before: the post-actions and the record's final log.
  void Close();

 private:
  StepResult stage();
  StepResult preActions();
  StepResult resolveGbak();
  StepResult dump();
  GbakResult gbakOnce(const GbakRoute& route);
  // An incremental run's dump: the level, then nbackup of it.
  StepResult nbackupDump();
  StepResult chooseLevel();
  void placeLevel();
  GbakResult nbackupOnce();
  GbakResult serverNbackup();
  StepResult chainTest();
  StepResult verifyFailed(const Error& err);
  Status linkAt(const Context& ctx, storage::Destination& d, const config::CloudProfile& where, storage::Manifest& m);
  Result<NewestByLevel> levelsAt(const Context& ctx, storage::Destination& d, const std::string& prefix);
  // A key of this job's copies as rendered, with the ending of this run's kind (and level).
  std::string finishKey(const std::string& rendered) const {
    return level_ >= 0 ? IncrementalKey(rendered, level_, plan_.kind) : ApplyArchiveExt(rendered, plan_.kind);
  }
  // What a dump that is no backup left: the .fbk and the gzip made beside it.
  void dropDump() {
    if (follower_) follower_->Abort();
    follower_.reset();
    streamTest_.reset();
    (void)platform::RemoveFile(plan_.fbk_path);
  }
  StepResult restoreTest();
  void startStreamTest();
  // The restore test made while gbak wrote; nullopt when it must be made again from the .fbk.
  std::optional<RestoreTestResult> streamedTest();
  StepResult compress();
  StepResult openDestination();
  StepResult store();
  StepResult retention();
  StepResult confirm();
  StepResult manifest();
  void cleanup();
  // The machine's name in its manifests and paths: the configured one, else the system's.
  std::string hostName() const {
    std::string n = plan_.config ? TrimSpace(plan_.config->app.host_name) : "";
    return n.empty() ? platform::HostName() : n;
  }

  StepResult reachDestination(bool logFailure);
  bool canStoreAhead() const;
  void startStoreAhead();
  void dropStoreAhead(const Error& why);
  StepResult finishStoreAhead();
  void writeStoreHead();
  StepResult storeOutcome(const Result<std::string>& checksum, Steady::duration elapsed);
  storage::ProgressFunc uploadProgress();

  StepResult fail(history::RunStatus status, const Error& err) {
    log_.Line("erro: %v", err);
    return StepFailure{status, err};
  }
  LineFunc linesTo(const std::string& stage, int pct);
  // Prunes the job's series at dest, the destination's prefix and the key this run saved there; its lines
  // for the log. The keys deleted, or nullopt when the pass could not judge (a warning).
  std::optional<std::vector<std::string>> applyRetention(storage::Destination& dest,
                                                         const std::string& prefix,
                                                         const std::string& justSaved,
                                                         std::vector<std::string>& lines);
  // The further destinations (copy_to), and the main one again when it failed.
  RunOutcome saveCopies(std::optional<StepFailure> mainFailed);
  CopyInput copyInput();
  void startCopies();
  void saveMissing(CopyTargets& targets, const CopyInput& in, int attempt);
  RunOutcome recordCopies(const CopyTargets& targets);
  void ensurePathVars();
  void pruneAt(storage::Destination& dest, const config::CloudProfile& where, const std::string& key,
               std::vector<std::string>& lines);
  storage::Manifest runManifest();

  const Context& ctx_;
  RunPlan& plan_;
  const config::BackupJob& job_;
  RunRecorder& rec_;
  RunLog& log_;
  const std::shared_ptr<tarnwell::Clock> clock_;
  const OpenFunc open_;
  ActionContext ac_;
  bool preActionsStarted_ = false;
  std::string gbak_;
  int gbakMajor_ = 0;
  bool viaServer_ = false;  // the route the .fbk came by
  int64_t fbkSize_ = 0;
  std::optional<GzipFollower> follower_;  // the gzip being made while gbak writes
  std::optional<Status> followed_;  // the gzip made while gbak wrote: ready, or why not
  std::unique_ptr<StreamRestoreTest> streamTest_;  // the restore test reading the .fbk while gbak writes it
  TableMap written_;  // the counts per table the backup printed
  // An incremental run: its level (-1 for a whole backup), the newest copy of each level at the main
  // destination when it started, its nbackup GUID and what it builds on.
  int level_ = -1;
  NewestByLevel newest_;
  std::string isql_;
  std::string nbkGuid_, parentGuid_, parentKey_;
  std::string rendered_;  // the main destination's key as the template rendered it
  int64_t size_ = 0;
  std::unique_ptr<storage::Destination> dest_;
  pathlayout::PathVars pathVars_;
  bool pathVarsSet_ = false;
  std::string key_;
  std::atomic<int> uploadPercent_{0};
  std::atomic<bool> uploadShown_{false};  // the upload's progress reaches the pages only in its own step
  // The copy sent while the restore test runs, kept only once the steps before the store have passed.
  // Last: its thread reports through the members above.
  std::unique_ptr<GatedUpload> ahead_;
  // The further destinations' first try, beside the main destination's steps.
  std::optional<CopyInput> copyIn_;
  std::future<std::vector<CopyResult>> firstCopies_;
};

RunOutcome JobRun::Execute() {
  using Step = StepResult (JobRun::*)();
  static constexpr Step prepare[] = {&JobRun::stage, &JobRun::preActions,  &JobRun::resolveGbak,
                                     &JobRun::dump,  &JobRun::restoreTest, &JobRun::compress};
  static constexpr Step mainCopy[] = {&JobRun::openDestination, &JobRun::store, &JobRun::retention,
                                      &JobRun::confirm, &JobRun::manifest};
  for (Step step : prepare) {
    if (auto failure = (this->*step)()) {
      dropStoreAhead(failure->err);
      return rec_.RecordFailure(ctx_, failure->status, failure->err);
    }
  }
  // The archive is final: the further destinations get it while the main one does, two uploads at a time.
  if (!plan_.copies.empty()) startCopies();
  std::optional<StepFailure> mainFailed;
  for (Step step : mainCopy) {
    if (auto failure = (this->*step)()) {
      dropStoreAhead(failure->err);
      // With further destinations the archive still goes to them (or went, before a cancel): the main
      // one's failure makes the run partial, not lost.
      if (plan_.copies.empty()) return rec_.RecordFailure(ctx_, failure->status, failure->err);
      mainFailed = std::move(failure);
      break;
    }
  }
  if (!plan_.copies.empty()) return saveCopies(std::move(mainFailed));
  cleanup();
  auto out = rec_.RecordSuccess();
  rec_.Report("done", 100, "Backup concluído");
  logkv::Info("backup complete", {{"job", job_.id}, {"key", key_}, {"size", size_}});
  return out;
}

LineFunc JobRun::linesTo(const std::string& st, int pct) {
  return [this, st, pct](std::string_view line) {
    log_.AppendRaw(line);
    std::string t = TrimSpace(line);
    if (t.empty()) return;
    if (t.size() > 100) t = t.substr(0, 100) + "…";
    rec_.Report(st, pct, t);
  };
}

StepResult JobRun::stage() {
  auto path = StagingPath(plan_.config->app.staging_dir, job_.id, plan_.kind, clock_->Now(), rec_.ID().substr(0, 8));
  if (!path) {
    log_.Section("erro");
    log_.Line("%v", path.error());
    return StepFailure{history::RunStatus::Failed, path.error()};
  }
  plan_.staging_path = *path;
  plan_.fbk_path = StagingFbkPath(*path, plan_.kind);
  rec_.Update([&](history::RunRecord& r) { r.local_path = *path; });
  ac_.local_path = *path;
  log_.Line("staging_final: %s", plan_.staging_path);
  log_.Line("staging_fbk: %s", plan_.fbk_path);
  return std::nullopt;
}

StepResult JobRun::preActions() {
  if (job_.pre_actions.empty()) return std::nullopt;
  preActionsStarted_ = true;
  rec_.Report("pre", 5, "Executando ações pré-backup...");
  auto st = RunActions(ctx_, job_.pre_actions, "pré-backup", log_, true, ac_);
  if (!st) return StepFailure{history::RunStatus::Failed, st.error().Wrap("pré-backup")};
  return std::nullopt;
}

StepResult JobRun::resolveGbak() {
  auto gbak = firebird::ResolveGbak(plan_.connection);
  if (!gbak) {
    log_.Section("erro");
    log_.Line("%v", gbak.error());
    return StepFailure{history::RunStatus::FailedGbak, gbak.error()};
  }
  gbak_ = *gbak;
  log_.Line("gbak: %s", gbak_);
  gbakMajor_ = firebird::GbakMajor(ctx_, gbak_);
  if (gbakMajor_ > 0) {
    log_.Line("versão do gbak: %d%s", gbakMajor_, gbakMajor_ >= 4 ? " (backup paralelo: -par, um por núcleo)" : "");
  }
  std::string dsn = firebird::DSN(plan_.connection);
  log_.Line("dsn: %s", dsn);
  return std::nullopt;
}

// The route is chosen, and said in the log, before gbak starts. The server's backup counts only when it
// arrived: a server that could not open the pipe, or ended well with nothing in it (it wrote into a folder
// of the same name that this process does not see), sends an "auto" job over the network instead. Whatever
// route, a backup that does not begin with gbak's header is a failed one, and nothing is made of it.
StepResult JobRun::dump() {
  if (job_.Incremental()) return nbackupDump();
  rec_.Report("gbak", 10, "Iniciando backup gbak...");
  log_.Section("gbak backup");
  const std::string& mode = job_.gbak_options.service_manager;
  std::string root = UTF8Of(PathOf(plan_.staging_path).parent_path().parent_path());
  auto route = ChooseRoute(plan_.connection, mode, {root, platform::ServiceRuntimeDir(), plan_.shared_temp},
                           job_.id + "-" + UTF8Of(PathOf(plan_.fbk_path).filename()));
  if (!route) return fail(history::RunStatus::FailedGbak, route.error());
  if (!route->passed_over.empty()) log_.Line("pastas recusadas: %s", route->passed_over);
  auto started = clock_->Mono();
  GbakResult g = gbakOnce(*route);
  if (route->service_manager) {
    std::optional<std::string> lost;
    if (!g.err && ServerCouldNotWrite(g.output)) {
      lost = "o servidor não conseguiu gravar";
    } else if (!g.err && g.err.error().Find<platform::NothingWritten>()) {
      lost = "nada do servidor chegou (" + g.err.error().Text() + ")";
    } else if (g.err) {
      if (auto st = CheckBackupFile(plan_.fbk_path); !st) lost = "nada do servidor chegou (" + st.error().Text() + ")";
    }
    if (lost) {
      std::string folder = UTF8Of(PathOf(route->pipe_path).parent_path());
      // What the server may have made in place of our pipe is a copy of the database: never left there.
      (void)platform::RemoveFile(route->pipe_path);
      dropDump();
      if (EqualFold(TrimSpace(mode), "on")) {
        g.err = Fail(firebird::NewUserError(
            "Falha no gbak", "O servidor Firebird não conseguiu gravar o backup em " + folder + ".",
            "A conta do servidor (" + std::string(firebird::kServerAccount) +
                ") precisa alcançar essa pasta. Com \"Backup pelo servidor\" em Automático, o backup vai pela "
                "rede quando isso falha.",
            g.output));
      } else {
        log_.Line("%s em %s: backup pela rede", *lost, folder);
        g = gbakOnce(NetworkRoute("o servidor não gravou na pasta compartilhada"));
      }
    }
  }
  log_.Line("duração: %s", clock_->Mono() - started);
  log_.Line("exit_code: %d", g.exitCode);
  if (!g.err) return fail(history::RunStatus::FailedGbak, g.err.error());
  if (auto fi = platform::Info(plan_.fbk_path)) {
    fbkSize_ = fi->size;
    log_.Line("arquivo_fbk: %s (%d bytes)", plan_.fbk_path, fi->size);
  }
  if (auto st = CheckBackupFile(plan_.fbk_path); !st) {
    dropDump();
    return fail(history::RunStatus::FailedGbak, st.error());
  }
  if (follower_) followed_ = follower_->Finish();
  follower_.reset();
  rec_.Report("gbak", 50, "Backup local concluído");
  return std::nullopt;
}

// One gbak backup by the route. A gzip job's archive is made while the .fbk is written, reading it as it
// grows; through the service manager the .fbk is what the server writes into the pipe.
GbakResult JobRun::gbakOnce(const GbakRoute& route) {
  viaServer_ = route.service_manager;
  log_.Line("caminho: %s (%s)", route.service_manager ? "servidor (service manager)" : "rede (TCP)", route.why);
  follower_.reset();
  (void)platform::RemoveFile(plan_.fbk_path);  // a leftover of an earlier run must not be read as this one's start
  std::unique_ptr<platform::FifoReader> pipe;
  if (!route.service_manager) {
    log_.Line("comando: gbak -b … -user %s -password *** %s %s", plan_.connection.user,
              firebird::DSN(plan_.connection), plan_.fbk_path);
  } else {
    log_.Line("comando: gbak -b … -se %s -user %s -password *** %s %s", firebird::ServiceAddress(plan_.connection),
              plan_.connection.user, TrimSpace(plan_.connection.database), route.pipe_path);
    auto p = platform::FifoReader::Start(route.pipe_path, plan_.fbk_path, route.server_group);
    if (!p) return {-1, "", Fail(p.error())};
    pipe = std::move(*p);
  }
  if (plan_.kind == ArchiveKind::ArchiveGzip) follower_.emplace(plan_.fbk_path, plan_.staging_path);
  startStreamTest();
  // The counts per table are what a later test of the stored copy compares its restore with.
  TableCounter counter;
  auto onLine = [&counter, handler = linesTo("gbak", 25)](std::string_view line) {
    counter.Line(line);
    handler(line);
  };
  GbakRunner runner{plan_.connection, plan_.db_password, job_.gbak_options, onLine, gbakMajor_, route.service_manager};
  GbakResult g = runner.Run(ctx_, route.service_manager ? route.pipe_path : plan_.fbk_path);
  if (pipe && g.err) {
    auto copied = pipe->Finish();
    if (!copied) g.err = Fail(copied.error().Wrap("ler o backup do servidor"));
  } else if (pipe) {
    pipe->Abort();  // the server's next write fails: a cancelled backup stops there too
  }
  // gbak writes with the umask; a copy of the database is for this user alone, kept or not.
  (void)platform::MakePrivateFile(plan_.fbk_path);
  rec_.Update([&](history::RunRecord& r) {
    r.gbak_exit = static_cast<int>(g.exitCode);
    r.tables = TablesJSON(counter.Counts());
  });
  written_ = counter.Counts();
  if (!g.err && follower_) follower_->Abort();
  if (!g.err) streamTest_.reset();  // a failed or cancelled backup stops its restore at once
  if (g.err && streamTest_) streamTest_->BackupDone();
  return g;
}

// The level comes first: from the plan, the copies at the main destination and the database's own record
// of its backups. The copy is then what nbackup writes, followed by the gzip as it grows.
StepResult JobRun::nbackupDump() {
  rec_.Report("gbak", 10, "Iniciando backup incremental (nbackup)...");
  log_.Section("nbackup");
  if (auto failure = reachDestination(true)) return failure;
  if (auto failure = chooseLevel()) return failure;
  placeLevel();
  auto started = clock_->Mono();
  GbakResult g = nbackupOnce();
  log_.Line("duração: %s", clock_->Mono() - started);
  log_.Line("exit_code: %d", g.exitCode);
  rec_.Update([&](history::RunRecord& r) { r.gbak_exit = static_cast<int>(g.exitCode); });
  if (g.err) g.err = CheckNbackupFile(plan_.fbk_path, level_);
  if (!g.err) {
    dropDump();
    return fail(history::RunStatus::FailedGbak, NbackupMessage(g.output).empty() ? g.err.error() : g.err.error().Wrap(NbackupMessage(g.output)));
  }
  (void)platform::MakePrivateFile(plan_.fbk_path);
  if (auto fi = platform::Info(plan_.fbk_path)) {
    fbkSize_ = fi->size;
    log_.Line("arquivo_nbk: %s (%d bytes)", plan_.fbk_path, fi->size);
  }
  auto db = DatabaseBackups(ctx_, isql_, plan_.connection, plan_.db_password);
  if (db && db->contains(level_)) nbkGuid_ = db->at(level_);
  if (nbkGuid_.empty()) {
    dropDump();
    return fail(history::RunStatus::FailedGbak,
                db ? Error("a base não registrou este backup em RDB$BACKUP_HISTORY") : db.error());
  }
  log_.Line("guid: %s", nbkGuid_);
  rec_.Update([&](history::RunRecord& r) {
    r.level = level_;
    r.nbk_guid = nbkGuid_;
    r.nbk_parent = parentGuid_;
  });
  if (follower_) followed_ = follower_->Finish();
  follower_.reset();
  rec_.Report("gbak", 50, fmt::format("Backup de nível {} concluído", level_));
  return std::nullopt;
}

StepResult JobRun::chooseLevel() {
  auto isql = firebird::ResolveIsql(gbak_);
  if (!isql) return fail(history::RunStatus::FailedGbak, isql.error());
  isql_ = *isql;
  auto series = pathlayout::RenderSeries(job_.path_template, pathVars_);
  if (!series) return fail(history::RunStatus::Failed, series.error());
  if (!series->Timed()) {
    return fail(history::RunStatus::Failed,
                Error("o caminho de um job incremental precisa de data e hora: cada nível é uma cópia própria"));
  }
  auto newest = levelsAt(ctx_, *dest_, plan_.destination.prefix);
  if (!newest) return fail(history::RunStatus::FailedUpload, newest.error());
  newest_ = std::move(*newest);
  LevelChoice c = ChooseLevel(job_, newest_, clock_->Now(), RetentionZone(*plan_.config));
  if (c.level > 0) {
    auto db = DatabaseBackups(ctx_, isql_, plan_.connection, plan_.db_password);
    if (!db) return fail(history::RunStatus::FailedGbak, db.error());
    c = KeepChainOurs(c, newest_, *db);
  }
  level_ = c.level;
  log_.Line("%s", c.why);
  if (level_ > 0) {
    const LevelCopy& parent = newest_.at(level_ - 1);
    parentGuid_ = parent.guid;
    parentKey_ = parent.key;
    log_.Line("depende de: %s (%s)", parent.key, parent.guid);
  }
  return std::nullopt;
}

// The newest copy of each level of this job's series at d, whose keys start with prefix.
Result<NewestByLevel> JobRun::levelsAt(const Context& ctx, storage::Destination& d, const std::string& prefix) {
  pathlayout::PathVars vars = pathVars_;
  vars.prefix = prefix;
  auto series = pathlayout::RenderSeries(job_.path_template, vars);
  if (!series) return Fail(series.error());
  ArchiveKind kind = plan_.kind;
  return NewestAt(ctx, d, series->Map([&](const std::string& k) {
    return d.StoredKey(IncrementalKey(k, pathlayout::kLevelMark, kind));
  }));
}

// At a further destination, the copy this level builds on is the one there with the same GUID: its key is
// that destination's own.
Status JobRun::linkAt(const Context& ctx, storage::Destination& d, const config::CloudProfile& where,
                      storage::Manifest& m) {
  auto there = levelsAt(ctx, d, where.prefix);
  if (!there) return Fail(there.error());
  auto parent = there->find(level_ - 1);
  if (parent == there->end() || !EqualFold(parent->second.guid, parentGuid_)) {
    return Failf("a cópia de nível {} de que este nível depende ({}) não está neste destino: sem ela, o nível {} "
                 "daqui não poderia ser restaurado",
                 level_ - 1, parentGuid_, level_);
  }
  m.builds_on = parent->second.key;
  return Ok();
}

// Each level is a copy of its own: its staging files and its key carry the level.
void JobRun::placeLevel() {
  std::string base = plan_.staging_path;
  std::string ext = ArchiveExt(plan_.kind);
  if (EndsWith(ToLowerASCII(base), ext)) base.resize(base.size() - ext.size());
  base += ".fbk";
  plan_.staging_path = IncrementalKey(base, level_, plan_.kind);
  plan_.fbk_path = IncrementalKey(base, level_, ArchiveKind::ArchiveNone);
  rec_.Update([&](history::RunRecord& r) { r.local_path = plan_.staging_path; });
  ac_.local_path = plan_.staging_path;
  key_ = finishKey(rendered_);
  log_.Line("staging_final: %s", plan_.staging_path);
}

// nbackup reads the database file itself when this machine can; else the server does, through its
// service manager, into a folder it shares with us.
GbakResult JobRun::nbackupOnce() {
  (void)platform::RemoveFile(plan_.fbk_path);
  if (plan_.kind == ArchiveKind::ArchiveGzip) follower_.emplace(plan_.fbk_path, plan_.staging_path);
  // The job's "backup by the server" setting holds for nbackup too: "on" always the server, "off" never.
  const std::string mode = ToLowerASCII(TrimSpace(job_.gbak_options.service_manager));
  const bool readable = CanReadDatabase(plan_.connection);
  if (mode == "on" || (mode != "off" && !readable)) return serverNbackup();
  if (!readable) {
    return {-1, "", Fail(firebird::NewUserError(
                        "Backup incremental impossível",
                        "Esta máquina não lê o arquivo da base " + TrimSpace(plan_.connection.database) + ".",
                        "Com \"Backup pelo servidor\" desligado, o nbackup precisa ler o arquivo da base: rode o "
                        "programa no servidor do banco, com acesso ao arquivo, ou ligue o backup pelo servidor."))};
  }
  viaServer_ = false;
  auto nbackup = ResolveFirebirdTool(gbak_, "nbackup");
  if (!nbackup) return {-1, "", Fail(nbackup.error())};
  log_.Line("caminho: esta máquina (o nbackup lê o arquivo da base)");
  log_.Line("comando: nbackup -U %s -B %d %s stdout", plan_.connection.user, level_,
            TrimSpace(plan_.connection.database));
  GbakResult g =
      RunNbackup(ctx_, *nbackup, plan_.connection, plan_.db_password, level_, plan_.fbk_path, linesTo("gbak", 25));
  if (!g.err) {
    // Also after a cancel: the database must not stay locked.
    auto ended = EndBackupLock(clock_->WithTimeout(Context::Background(), std::chrono::seconds(30)), isql_,
                               plan_.connection, plan_.db_password);
    if (!ended) log_.Line("aviso: %v", ended.error());
    if (ended && !ended->empty()) log_.Line("%s", *ended);
  }
  return g;
}

GbakResult JobRun::serverNbackup() {
  viaServer_ = true;
  std::string root = UTF8Of(PathOf(plan_.staging_path).parent_path().parent_path());
  const std::string name = job_.id + "-" + UTF8Of(PathOf(plan_.fbk_path).filename());
  auto route = ChooseRoute(plan_.connection, "on", {root, platform::ServiceRuntimeDir(), plan_.shared_temp}, name);
  if (!route) {
    return {-1, "", Fail(firebird::NewUserError(
                        "Backup incremental impossível", route.error().Text(),
                        "O nbackup precisa do arquivo da base: rode o programa no servidor do banco, com acesso ao "
                        "arquivo, ou deixe o servidor gravar numa pasta que ele alcance."))};
  }
  const std::string serverFile = route->pipe_path;
  log_.Line("caminho: servidor (service manager, action_nbak) em %s", UTF8Of(PathOf(serverFile).parent_path()));
  auto fbsvcmgr = ResolveFirebirdTool(gbak_, "fbsvcmgr");
  if (!fbsvcmgr) return {-1, "", Fail(fbsvcmgr.error())};
  (void)platform::RemoveFile(serverFile);
  GbakResult g = RunServiceNbackup(ctx_, *fbsvcmgr, plan_.connection, plan_.db_password, level_, serverFile,
                                   linesTo("gbak", 25));
  // What the server wrote is a copy of the database: taken into our staging, then never left there.
  if (g.err) {
    auto in = platform::File::Open(serverFile, platform::File::Mode::Read);
    auto out = platform::File::Open(plan_.fbk_path, platform::File::Mode::CreateNew, 0600);
    if (!in) {
      g.err = Fail(in.error().Wrap("ler o backup que o servidor gravou (a conta deste programa precisa ler os "
                                   "arquivos do grupo do servidor)"));
    } else if (!out) {
      g.err = Fail(out.error());
    } else {
      std::vector<char> buf(1 << 20);
      for (;;) {
        auto n = in->Read(buf);
        if (!n) {
          g.err = Fail(n.error());
          break;
        }
        if (*n == 0) break;
        if (auto st = out->WriteAll(std::string_view(buf.data(), *n)); !st) {
          g.err = Fail(st.error());
          break;
        }
      }
    }
  }
  (void)platform::RemoveFile(serverFile);
  return g;
}

// The restore test starts with the backup and reads the .fbk as it grows, so the restore's work overlaps
// the backup's and the compression's. Without it, the test restores the finished file afterwards.
void JobRun::startStreamTest() {
  streamTest_.reset();
  if (!job_.post_verify) return;
  auto s = StreamRestoreTest::Start(plan_.connection, plan_.db_password, plan_.fbk_path, clock_);
  if (!s) {
    log_.Line("teste de restauração durante o backup indisponível (%v)", s.error());
    return;
  }
  streamTest_ = std::move(*s);
}

std::optional<RestoreTestResult> JobRun::streamedTest() {
  if (!streamTest_) return std::nullopt;
  log_.Line("modo: durante o backup (o gbak -c leu o .fbk enquanto ele era gravado)");
  log_.Line("%s", streamTest_->Medium().why);
  streamTest_->Attach(linesTo("verify", 55));
  auto o = streamTest_->Wait();
  streamTest_.reset();
  log_.Line("duração do restore: %s", o.took);
  if (!o.result.err && o.result.inMemory) {
    // Memory may be what failed (filled past the estimate): the finished file is judged again on disk.
    log_.Line("restore em memória falhou (%v): restaurando o arquivo de novo", o.result.err.error());
    auto again = RestoreTest(plan_.connection, plan_.db_password, plan_.fbk_path, linesTo("verify", 55), false);
    if (!again.medium.empty()) log_.Line("%s", again.medium);
    return again;
  }
  if (!o.result.err) return o.result;
  if (!o.covered) {
    log_.Line("restore durante o backup descartado (%v): restaurando o arquivo de novo", o.covered.error());
    return std::nullopt;
  }
  // A restore that ended well must also have put back every record the backup wrote.
  if (!written_.empty()) {
    auto diffs = CompareTables(written_, o.restored);
    for (const auto& d : diffs) log_.Line("%s", d);
    if (!diffs.empty()) {
      o.result.err = Failf("contagens do restore diferem do backup: {}", diffs.front());
      return o.result;
    }
    log_.Line("tabelas conferidas: %d", written_.size());
  }
  return o.result;
}

// A backup the restore test refused: the copy sent ahead goes (before the archive it reads), then the archive.
StepResult JobRun::verifyFailed(const Error& err) {
  auto failure = fail(history::RunStatus::FailedVerify, err);
  dropStoreAhead(err);
  if (followed_ && *followed_) (void)platform::RemoveFile(plan_.staging_path);
  return failure;
}

StepResult JobRun::restoreTest() {
  if (!job_.post_verify) return std::nullopt;
  if (job_.Incremental()) return chainTest();
  startStoreAhead();
  rec_.Report("verify", 55, "Verificando integridade do .fbk...");
  log_.Section("gbak verify (restore temporário)");
  auto started = clock_->Mono();
  auto streamed = streamedTest();
  auto v = streamed ? std::move(*streamed)
                    : RestoreTest(plan_.connection, plan_.db_password, plan_.fbk_path, linesTo("verify", 55));
  if (!streamed && !v.medium.empty()) log_.Line("%s", v.medium);
  log_.Line("duração: %s", clock_->Mono() - started);
  if (!v.err) return verifyFailed(v.err.error());
  log_.Line("resultado: OK");
  return std::nullopt;
}

// An incremental is proved by its chain: the copies it builds on fetched from the destination, restored
// with it into a throwaway database, and that database checked page by page and counted.
StepResult JobRun::chainTest() {
  startStoreAhead();
  rec_.Report("verify", 55, "Restaurando a cadeia numa base temporária...");
  log_.Section("teste de restauração da cadeia");
  auto started = clock_->Mono();
  std::string dir = UTF8Of(PathOf(plan_.fbk_path).parent_path() / PathOf("chain-" + rec_.ID().substr(0, 8)));
  auto made = platform::MakePrivateDir(dir);
  Status st = made ? Status(Ok()) : Status(Fail(made.error()));
  std::vector<std::string> files;
  if (st) {
    auto chain = FetchChain(ctx_, *dest_, newest_, level_, dir, plan_.archive_password);
    if (!chain) st = Fail(chain.error());
    if (chain) files = std::move(*chain);
  }
  files.push_back(plan_.fbk_path);
  log_.Line("cadeia: %d arquivo(s), do nível 0 ao %d", files.size(), level_);
  std::string target = UTF8Of(PathOf(dir) / PathOf("prova.fdb"));
  if (st) st = RestoreChain(ctx_, files, target, linesTo("verify", 55), plan_.connection);
  if (st) {
    auto counts = CheckRestored(ctx_, target, linesTo("verify", 55), plan_.connection);
    if (!counts) st = Fail(counts.error());
    if (counts) {
      rec_.Update([&](history::RunRecord& r) { r.tables = TablesJSON(*counts); });
      log_.Line("tabelas contadas: %d", counts->size());
    }
  }
  std::error_code ec;
  fs::remove_all(PathOf(dir), ec);
  log_.Line("duração: %s", clock_->Mono() - started);
  if (!st) return verifyFailed(st.error());
  log_.Line("resultado: OK");
  return std::nullopt;
}

StepResult JobRun::compress() {
  if (plan_.kind != ArchiveKind::ArchiveNone) {
    rec_.Report("compress", 58, "Compactando backup...");
    log_.Section("compressão");
    auto started = clock_->Mono();
    Status st = Ok();
    if (followed_ && *followed_) {
      log_.Line("compactado durante o gbak");
    } else {
      if (followed_) log_.Line("compactação durante o gbak descartada (%v): compactando de novo", followed_->error());
      st = CompressFile(plan_.fbk_path, plan_.staging_path, plan_.kind, plan_.archive_password);
    }
    if (!st) return fail(history::RunStatus::Failed, st.error());
    (void)platform::RemoveFile(plan_.fbk_path);
    (void)platform::MakePrivateFile(plan_.staging_path);
    if (auto fi = platform::Info(plan_.staging_path)) log_.Line("arquivo: %s (%d bytes)", plan_.staging_path, fi->size);
    log_.Line("duração: %s", clock_->Mono() - started);
    if (plan_.kind == ArchiveKind::ArchiveZipAES) log_.Line("proteção: senha AES-256");
  }
  auto info = platform::Info(plan_.staging_path);
  if (!info) return fail(history::RunStatus::Failed, info.error().Wrapf("stat {}", plan_.staging_path));
  size_ = info->size;
  rec_.Update([&](history::RunRecord& r) { r.size = size_; });
  return std::nullopt;
}

StepResult JobRun::openDestination() {
  if (!dest_) {
    if (auto failure = reachDestination(true)) return failure;
  }
  rec_.Update([&](history::RunRecord& r) { r.remote_key = key_; });
  ac_.remote_key = key_;
  return std::nullopt;
}

// The destination and the key of this run's copy. The store ahead of the restore test tries it without a
// word in the log: a failure then comes back in the destination's own step, as it would have.
StepResult JobRun::reachDestination(bool logFailure) {
  auto dest = open_ ? open_(ctx_, plan_.destination) : storage::NewFromProfile(ctx_, &plan_.destination, clock_);
  if (!dest) {
    if (logFailure) {
      log_.Section("destino");
      log_.Line("erro: %v", dest.error());
    }
    return StepFailure{history::RunStatus::FailedUpload, dest.error()};
  }
  // Set once and only read from then on: the further destinations' uploads read it on their own task.
  ensurePathVars();
  auto rendered = pathlayout::Render(job_.path_template, pathVars_);
  if (!rendered) {
    if (logFailure) log_.Line("erro path: %v", rendered.error());
    return StepFailure{history::RunStatus::Failed, rendered.error()};
  }
  dest_ = std::move(*dest);
  rendered_ = *rendered;
  key_ = finishKey(rendered_);
  return std::nullopt;
}

// One time for the run's keys, the same at every destination.
void JobRun::ensurePathVars() {
  if (pathVarsSet_) return;
  pathVars_ = {.prefix = plan_.destination.prefix,
               .customer = job_.customer,
               .database = plan_.connection.database,
               .job_name = job_.name,
               .hostname = TrimSpace(plan_.config->app.host_name).empty() ? "" : pathlayout::Sanitize(hostName()),
               .time = clock_->Now(),
               .zone = LocalZone()};
  pathVarsSet_ = true;
}

// The archive is final when gbak ends (a followed gzip, or none at all): it can travel while the restore
// test runs. A ZIP is made only after the test, so it cannot.
bool JobRun::canStoreAhead() const {
  if (plan_.kind == ArchiveKind::ArchiveNone) return true;
  return plan_.kind == ArchiveKind::ArchiveGzip && followed_ && *followed_;
}

void JobRun::startStoreAhead() {
  if (!canStoreAhead() || reachDestination(false)) return;
  auto info = platform::Info(plan_.staging_path);
  if (!info) return;  // the compress step tells why, as before
  size_ = info->size;
  ahead_ = std::make_unique<GatedUpload>(ctx_, *dest_, key_, plan_.staging_path, size_, uploadProgress());
}

// Refuses the copy sent ahead (nothing stays at the destination) and writes its section after the failed
// step's.
void JobRun::dropStoreAhead(const Error& why) {
  if (!ahead_) return;
  ahead_->Refuse(why.Wrap("cópia descartada"));
  auto out = ahead_->Wait();
  ahead_.reset();
  writeStoreHead();
  log_.Line("enviado durante o teste de restauração; duração: %s", out.elapsed);
  if (!out.checksum) log_.Line("não salvo: %v", out.checksum.error());
}

StepResult JobRun::store() {
  bool local = EqualFold(plan_.destination.provider, "local");
  rec_.Report("upload", 60, local ? "Salvando na pasta local..." : "Enviando para o destino...");
  writeStoreHead();
  if (ahead_) return finishStoreAhead();
  uploadShown_ = true;
  auto started = clock_->Mono();
  auto checksum = UploadFile(ctx_, *dest_, key_, plan_.staging_path, size_, uploadProgress());
  return storeOutcome(checksum, clock_->Mono() - started);
}

void JobRun::writeStoreHead() {
  const auto& cloud = plan_.destination;
  bool local = EqualFold(cloud.provider, "local");
  log_.Section("salvar destino");
  log_.Line("provider: %s", cloud.provider);
  if (local) {
    log_.Line("base_path: %s", cloud.base_path);
  } else {
    log_.Line("bucket: %s", cloud.bucket);
  }
  log_.Line("chave: %s", key_);
  log_.Line("tamanho: %d bytes", size_);
}

// Every step before the store passed: the copy sent during the restore test may appear.
StepResult JobRun::finishStoreAhead() {
  int p = uploadPercent_;
  rec_.Report("upload", 60 + p * 35 / 100, fmt::format("Salvando {}%", p));
  uploadShown_ = true;
  ahead_->Allow();
  auto out = ahead_->Wait();
  ahead_.reset();
  log_.Line("enviado durante o teste de restauração; à espera do resultado: %s", out.waited);
  return storeOutcome(out.checksum, out.elapsed - out.waited);
}

StepResult JobRun::storeOutcome(const Result<std::string>& checksum, Steady::duration elapsed) {
  rec_.Update([&](history::RunRecord& r) {
    r.upload_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  });
  log_.Line("duração: %s", elapsed);
  if (!checksum) return fail(history::RunStatus::FailedUpload, checksum.error());
  // The destination's tag may be one a download cannot be checked against (a multipart ETag, a 64-bit
  // prefix): the whole SHA-256 of the bytes stored is kept beside it.
  auto sha = platform::FileDigestHex(platform::HashAlgo::Sha256, plan_.staging_path);
  if (!sha) return fail(history::RunStatus::FailedUpload, sha.error().Wrap("soma SHA-256 da cópia"));
  rec_.Update([&](history::RunRecord& r) {
    r.checksum = *checksum;
    r.sha256 = *sha;
  });
  log_.Line("checksum: %s", *checksum);
  log_.Line("sha256: %s", *sha);
  return std::nullopt;
}

// Until its step, an upload running beside the restore test only keeps its percent: the pages show one
// stage at a time.
storage::ProgressFunc JobRun::uploadProgress() {
  // The speed beside the percent: with a limit on the destination, it shows the limit being kept.
  auto speed = std::make_shared<Throughput>(*clock_, size_);
  return [this, speed](int p) {
    uploadPercent_ = p;
    std::string text = fmt::format("Salvando {}%", p);
    if (auto bps = speed->At(p)) text += " · " + HumanRate(*bps);
    if (uploadShown_) rec_.Report("upload", 60 + p * 35 / 100, text);
  };
}

StepResult JobRun::retention() {
  if (!storage::PolicyOf(job_).Any()) return std::nullopt;
  rec_.Report("retention", 98, "Aplicando retenção...");
  log_.Section("retenção no destino");
  std::vector<std::string> lines;
  auto deleted = applyRetention(*dest_, plan_.destination.prefix, key_, lines);
  for (const auto& l : lines) log_.Line("%s", l);
  if (!deleted) return std::nullopt;
  // The runs whose copies these were can no longer be restored or tested: History says so.
  std::set<std::string> gone(deleted->begin(), deleted->end());
  int marked = gone.empty() ? 0 : rec_.MarkCopiesRemoved(job_.id, [&](const std::string& key) {
    return gone.contains(dest_->StoredKey(key));
  });
  if (marked > 0) log_.Line("execuções marcadas com a cópia removida: %d", marked);
  log_.Line("resultado: OK");
  return std::nullopt;
}

// Only the job's own series is pruned: the keys its template renders at any time, with the extension this
// run wrote. Other jobs' copies and anything else in the folder stay. A failure here is a warning.
std::optional<std::vector<std::string>> JobRun::applyRetention(storage::Destination& dest,
                                                               const std::string& prefix,
                                                               const std::string& justSaved,
                                                               std::vector<std::string>& lines) {
  const storage::RetentionPolicy policy = storage::PolicyOf(job_);
  lines.push_back(policy.ByAge() ? "manter: " + storage::DescribePolicy(policy)
                                 : fmt::format("manter: {}", policy.newest));
  pathlayout::PathVars vars = pathVars_;
  vars.prefix = prefix;
  auto series = pathlayout::RenderSeries(job_.path_template, vars);
  if (!series) {
    lines.push_back("aviso: " + series.error().Text());
    return std::nullopt;
  }
  if (!series->Timed()) {
    lines.push_back(
        "o caminho não tem data nem hora: cada backup substitui o anterior e fica sempre uma cópia");
    return std::nullopt;
  }
  ArchiveKind kind = plan_.kind;
  const bool chains = job_.Incremental();
  pathlayout::Series own = series->Map([kind, chains](const std::string& k) {
    return chains ? IncrementalKey(k, pathlayout::kLevelMark, kind) : ApplyArchiveExt(k, kind);
  });
  lines.push_back("pasta: " + (own.Folder().empty() ? std::string("(raiz do destino)") : own.Folder()));
  // Days, weeks, months and years are the ones of the zone the job's schedules run by.
  const cctz::time_zone zone = RetentionZone(*plan_.config);
  if (policy.ByAge()) lines.push_back("fuso: " + zone.name());
  auto pruned = storage::Prune(ctx_, dest, own, policy, zone, justSaved, chains);
  if (!pruned) {
    lines.push_back("aviso: " + pruned.error().Text());
    return std::nullopt;
  }
  if (policy.ByAge()) {
    for (const auto& k : pruned->kept) {
      lines.push_back(fmt::format("fica: {} ({})", k.object.key, storage::DescribeKept(k.kept_by)));
    }
  }
  for (const auto& k : pruned->deleted) lines.push_back("removido: " + k);
  return std::move(pruned->deleted);
}

StepResult JobRun::confirm() {
  auto head = dest_->Head(ctx_, key_);
  if (!head) return fail(history::RunStatus::FailedUpload, head.error().Wrap("arquivo não encontrado no destino depois de salvar"));
  if (head->size != size_) {
    return fail(history::RunStatus::FailedUpload, Error::Format("arquivo no destino com {} bytes, esperado {}", head->size, size_));
  }
  log_.Line("verificado: %d bytes disponíveis no destino", head->size);
  return std::nullopt;
}

// Beside the copy, once it is whole there, what a machine that never ran this job needs to trust it and
// restore it. A copy without one is still a copy: a failure here is a warning, the run stays good.
StepResult JobRun::manifest() {
  log_.Section("manifesto");
  storage::Manifest m = runManifest();
  storage::StringBody body(storage::ManifestJSON(m));
  const auto size = *body.Size();
  const std::string key = storage::ManifestKey(key_);
  if (auto st = dest_->Upload(ctx_, key, body, size, nullptr); !st) {
    log_.Line("aviso: manifesto não gravado (%v): a cópia vale, mas outra máquina só a reconhece pelo nome", st.error());
    return std::nullopt;
  }
  log_.Line("gravado: %s", key);
  return std::nullopt;
}

storage::Manifest JobRun::runManifest() {
  const history::RunRecord r = rec_.Copy();
  storage::Manifest m;
  m.program_version = std::string(version::kVersion);
  m.run_id = r.id;
  m.job_id = job_.id;
  m.job_name = job_.name;
  m.customer = job_.customer;
  m.host = hostName();
  m.db_host = TrimSpace(plan_.connection.host).empty() ? "localhost" : TrimSpace(plan_.connection.host);
  m.db_port = plan_.connection.port > 0 ? plan_.connection.port : 3050;
  m.db_path = plan_.connection.database;
  m.started_at = FormatRFC3339(r.started_at);
  m.finished_at = FormatRFC3339(clock_->Now());
  m.schedule = job_.schedule;
  m.gbak_major = gbakMajor_;
  m.route = viaServer_ ? "service_manager" : "network";
  m.fbk_size = fbkSize_;
  m.stored_size = size_;
  m.archive = plan_.kind == ArchiveKind::ArchiveGzip ? "gzip" : plan_.kind == ArchiveKind::ArchiveZipAES ? "zip" : "fbk";
  m.sha256 = r.sha256;
  if (auto t = ParseTablesJSON(r.tables)) m.tables = *t;
  m.restore_test = job_.post_verify ? "ok" : "off";
  m.key = key_;
  if (level_ >= 0) {
    m.level = level_;
    m.nbk_guid = nbkGuid_;
    m.builds_on_guid = parentGuid_;
    m.builds_on = parentKey_;
    m.route = viaServer_ ? "service_manager" : "file";
    if (m.archive == "fbk") m.archive = "nbk";
  }
  return m;
}

std::string profileName(const config::CloudProfile& p) { return p.name.empty() ? p.id : p.name; }

std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Retention at a further destination (or the main one saved on a retry), its lines kept for the copy's
// section. Only the main destination's removals concern History: its runs' copies are the ones there.
void JobRun::pruneAt(storage::Destination& dest, const config::CloudProfile& where, const std::string& key,
                     std::vector<std::string>& lines) {
  if (!storage::PolicyOf(job_).Any()) return;
  const bool main = where.id == plan_.destination.id;
  std::vector<std::string> own;
  auto deleted = applyRetention(dest, where.prefix, key, own);
  for (const auto& l : own) lines.push_back("retenção: " + l);
  if (main && deleted && !deleted->empty()) {
    std::set<std::string> gone(deleted->begin(), deleted->end());
    rec_.MarkCopiesRemoved(job_.id, [&](const std::string& k) { return gone.contains(dest.StoredKey(k)); });
  }
}

// What each destination of a run with several did, the main one included once it failed.
struct CopyTargets {
  struct Target {
    const config::CloudProfile* profile;
    std::optional<CopyResult> result;
  };
  std::vector<Target> list;
  bool mainSaved = true;  // by the main road (the store step), before any of these

  bool Has(const Target& t) const { return t.result && !t.result->err; }
  int Saved() const {
    int n = mainSaved ? 1 : 0;
    for (const auto& t : list) n += Has(t) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Missing() const {
    std::vector<std::string> names;
    for (const auto& t : list) {
      if (!Has(t)) names.push_back(t.result ? t.result->name : t.profile->id);
    }
    return names;
  }
  std::vector<CopyResult> Results() const {
    std::vector<CopyResult> out;
    for (const auto& t : list) {
      if (t.result) out.push_back(*t.result);
    }
    return out;
  }
};

CopyInput JobRun::copyInput() {
  ensurePathVars();
  if (rec_.Copy().sha256.empty()) {
    auto sha = platform::FileDigestHex(platform::HashAlgo::Sha256, plan_.staging_path);
    if (sha) rec_.Update([&](history::RunRecord& r) { r.sha256 = *sha; });
  }
  CopyInput in;
  in.path = plan_.staging_path;
  in.size = size_;
  in.path_template = job_.path_template;
  in.vars = pathVars_;
  in.finishKey = [this](const std::string& k) { return finishKey(k); };
  in.manifest = runManifest();
  if (level_ > 0) {
    in.link = [this](const Context& ctx, storage::Destination& d, const config::CloudProfile& where,
                     storage::Manifest& m) { return linkAt(ctx, d, where, m); };
  }
  in.prune = [this](storage::Destination& d, const config::CloudProfile& where, const std::string& key,
                    std::vector<std::string>& lines) { pruneAt(d, where, key, lines); };
  return in;
}

// One upload beside the main one's: "at most two at a time". Its lines wait for the main steps to end.
void JobRun::startCopies() {
  copyIn_ = copyInput();
  std::vector<const config::CloudProfile*> todo;
  for (const auto& c : plan_.copies) todo.push_back(&c);
  firstCopies_ = std::async(std::launch::async,
                            [this, todo] { return SaveCopies(ctx_, todo, *copyIn_, open_, clock_, 1); });
}

// Sends to every target without its copy yet; each one's section of the log in the job's order.
void JobRun::saveMissing(CopyTargets& targets, const CopyInput& in, int attempt) {
  std::vector<const config::CloudProfile*> todo;
  std::vector<CopyTargets::Target*> owners;
  for (auto& t : targets.list) {
    if (targets.Has(t)) continue;
    todo.push_back(t.profile);
    owners.push_back(&t);
  }
  auto results = attempt == 1 && firstCopies_.valid() ? firstCopies_.get() : SaveCopies(ctx_, todo, in, open_, clock_);
  for (size_t i = 0; i < results.size(); ++i) {
    log_.Section(attempt == 1 ? "também em " + results[i].name
                              : fmt::format("também em {} (tentativa {})", results[i].name, attempt));
    for (const auto& l : results[i].lines) log_.Line("%s", l);
    owners[i]->result = std::move(results[i]);
  }
}

// The archive goes to each further destination, at most two at a time, each checked, pruned and described
// there. When some have their copy and others not, the failed ones are tried again from the same archive
// as the job's retries say; what is saved stays whatever happens after.
RunOutcome JobRun::saveCopies(std::optional<StepFailure> mainFailed) {
  rec_.Report("copies", 96, "Guardando nos outros destinos...");
  if (!copyIn_) copyIn_ = copyInput();
  const CopyInput& in = *copyIn_;
  CopyTargets targets;
  for (const auto& c : plan_.copies) targets.list.push_back({&c, std::nullopt});
  saveMissing(targets, in, 1);
  // The main destination failed: it is tried again with the others, by the same road.
  if (mainFailed) {
    targets.mainSaved = false;
    targets.list.insert(targets.list.begin(),
                        {&plan_.destination, CopyResult{.profile_id = plan_.destination.id,
                                                        .name = profileName(plan_.destination),
                                                        .err = mainFailed->err}});
  }

  const int attempts = job_.retry_count < 1 ? 1 : static_cast<int>(std::min<int64_t>(job_.retry_count, 10));
  auto wait = std::chrono::seconds(job_.retry_interval_sec <= 0 ? 300 : job_.retry_interval_sec);
  for (int attempt = 2; attempt <= attempts && targets.Saved() > 0 && !targets.Missing().empty() && !ctx_.Cancelled();
       ++attempt) {
    std::string names = joinNames(targets.Missing());
    log_.Section("nova tentativa");
    log_.Line("tentativa %d de %d em %s, só para: %s", attempt, attempts, FormatDuration(wait), names);
    rec_.Report("copies", 96, fmt::format("Nova tentativa em {}: {}", FormatDuration(wait), names));
    if (!clock_->Sleep(ctx_, wait)) break;
    saveMissing(targets, in, attempt);
    wait *= 2;
  }

  // The main copy, when it came only on a retry, is the run's own (History restores it).
  if (mainFailed && targets.Has(targets.list.front())) {
    const auto& r = *targets.list.front().result;
    key_ = r.key;
    rec_.Update([&](history::RunRecord& rr) {
      rr.remote_key = r.key;
      rr.checksum = r.checksum;
    });
  } else if (mainFailed) {
    // Nothing of this run is where History would look for it.
    rec_.Update([&](history::RunRecord& rr) { rr.remote_key.clear(); });
  }
  cleanup();
  return recordCopies(targets);
}

RunOutcome JobRun::recordCopies(const CopyTargets& targets) {
  const std::vector<CopyResult> all = targets.Results();
  std::string failures = CopyFailures(all);
  if (failures.empty()) {
    auto out = rec_.RecordSuccess();
    rec_.Report("done", 100, "Backup concluído");
    logkv::Info("backup complete",
                {{"job", job_.id}, {"key", key_}, {"size", size_}, {"destinations", plan_.copies.size() + 1}});
    return out;
  }
  if (targets.Saved() == 0) {
    return rec_.RecordFailure(ctx_, history::RunStatus::FailedUpload, Error("nenhum destino guardou a cópia: " + failures));
  }
  std::string text = "cópia não guardada em " + failures;
  if (ctx_.Cancelled()) text += " (" + std::string(kCancelledByUser) + ")";
  // In Portuguese for the pages: where it is, and why each other place has none.
  std::vector<std::string> savedAt, missed;
  if (targets.mainSaved) savedAt.push_back(profileName(plan_.destination));
  for (const auto& r : all) {
    if (!r.err) {
      savedAt.push_back(r.name);
      continue;
    }
    std::string why = Hint(*r.err);
    missed.push_back(r.name + " (" + (why.empty() ? r.err->Text() : why) + ")");
  }
  std::string hint = "Guardada em " + joinNames(savedAt) + "; não em " + joinNames(missed);
  if (ctx_.Cancelled()) hint += ": backup cancelado antes";
  rec_.Report("done", 100, "Backup parcial");
  logkv::Warn("backup partial", {{"job", job_.id}, {"failed", failures}});
  return rec_.RecordPartial(Error(text), hint);
}

void JobRun::cleanup() {
  log_.Section("limpeza staging");
  if (auto st = cleanupStaging(plan_.staging_path, plan_.fbk_path); !st) {
    log_.Line("aviso: %v", st.error());
  } else {
    log_.Line("removido: %s", plan_.staging_path);
  }
}

void JobRun::Close() {
  history::RunRecord r = rec_.Copy();
  ActionContext ac{job_.id, job_.name, r.id, std::string(history::StatusText(r.status)), r.remote_key, r.local_path};
  if (r.status == history::RunStatus::Running) ac.status = "unknown";
  // The actions' scripts were written for "success" and "failed": a cancelled run is not a success.
  if (r.status == history::RunStatus::Cancelled) ac.status = "failed";
  if (!job_.post_actions.empty() && ctx_.Cancelled() && !preActionsStarted_) {
    log_.Section("pós-backup");
    log_.Line("não executadas: backup cancelado antes das ações pré-backup");
  } else if (!job_.post_actions.empty()) {
    rec_.Report("post", 99, "Executando ações pós-backup...");
    // A cancel must not leave stopped what a pre-action stopped: the post-actions run on a limit of
    // their own.
    Context postCtx = ctx_;
    if (ctx_.Cancelled()) {
      postCtx = clock_->WithTimeout(Context::Background(), kPostActionsAfterCancel);
      log_.Section("pós-backup após cancelamento");
      log_.Line("backup cancelado: ações pós-backup executadas mesmo assim (limite %s)",
                FormatDuration(kPostActionsAfterCancel));
    }
    auto st = RunActions(postCtx, job_.post_actions, "pós-backup", log_, false, ac);
    if (!st) {
      log_.Line("aviso pós-backup: %v", st.error());
      rec_.Update([&](history::RunRecord& rr) {
        rr.error = rr.error.empty() ? "pós-backup: " + st.error().Text()
                                    : rr.error + "; pós-backup: " + st.error().Text();
      });
    }
  }
  rec_.Save();
}

}  // namespace

RunOutcome Engine::RunJob(const Context& ctx, const std::string& jobID) {
  // Preparation: nothing is recorded when any of this fails.
  auto plan = PlanRun(Config, jobID);
  if (!plan) return {std::nullopt, Fail(plan.error())};
  auto log = NewRunLog(jobID, Time);
  LogPlan(*log, *plan);

  plan->shared_temp = SharedTemp;
  RunRecorder rec(Store, plan->config->app.history_keep, Progress, Live, Time);
  rec.Open(ctx, jobID, log);
  rec.Report("start", 2, "Backup iniciado");
  JobRun run(ctx, *plan, rec, Time, OpenDestination);
  RunOutcome out = run.Execute();
  run.Close();
  out.record = rec.Copy();
  return out;
}

}  // namespace tarnwell::backup
