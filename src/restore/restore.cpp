#include "restore/restore.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>

#include "backup/archive.h"
#include "backup/gbak_runner.h"
#include "backup/nbk_restore.h"
#include "base/fspath.h"
#include "base/strings.h"
#include "base/throughput.h"
#include "base/timefmt.h"
#include "firebird/diagnose.h"
#include "firebird/gbak_command.h"
#include "firebird/isql.h"
#include "firebird/profile.h"
#include "platform/file.h"
#include "restore/chain.h"
#include "restore/fetch.h"
#include "storage/destination.h"
#include "storage/retention.h"

namespace tarnwell::restore {

// Both ways of saying yes: the pages' box and the command's flag.
constexpr std::string_view kConfirmReplace =
    "marque “Substituir o banco se ele já existir” (na linha de comando: --replace) para substituí-lo";

namespace fs = std::filesystem;

struct Restorer::Source {
  history::RunRecord run;
  config::BackupJob job;
  config::FirebirdProfile fb;
  config::CloudProfile cloud;
};

// Where gbak restores: a file through the embedded engine, or a database through its server.
struct Restorer::Into {
  std::string db;     // file path, or the server's connection string
  std::string shown;  // the target as the user named it, when db is a temporary name for it
  bool server = false;
  bool replace = false;  // -rep instead of -c (a server: nothing there can be renamed)
  int64_t pageSize = 0;
  config::FirebirdProfile conn;  // whose user and password the server gets
  std::string password;
  bool created = false;  // gbak said it created the database: a failure leaves it behind
  bool existed = false;  // gbak refused: the database is there already
};

namespace {

// Credentials go only to a server the user saved them for: the job's own connection first.
Result<const config::FirebirdProfile*> serverConnection(const config::File& cfg, const config::FirebirdProfile& jobs,
                                                        const firebird::ServerPath& sp) {
  // An empty id means the job's connection was not found, so there is nothing saved to match. The
  // returned pointer aims into cfg or jobs, and both must outlive its use.
  if (!jobs.id.empty() && firebird::SameServer(jobs, sp)) return &jobs;
  for (const auto& p : cfg.firebird_profiles) {
    if (firebird::SameServer(p, sp)) return &p;
  }
  return Failf("o servidor {}/{} não é o de nenhuma conexão salva: cadastre uma conexão com ele para restaurar lá",
               sp.host, sp.port);
}

bool cancelled(const Context& ctx) { return ctx.Cancelled(); }

// A private folder of its own for one restore or check, removed with everything in it at the end.
struct WorkFolder {
  std::string path;
  ~WorkFolder() {
    // With an error_code, remove_all reports filesystem errors instead of throwing them out of the
    // destructor, which would end the program.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(PathOf(path), ec);
  }
};

Result<std::string> newWorkFolder(const std::string& kind, const std::string& id) {
  auto work = platform::WorkDir();
  if (!work) return Fail(work.error());
  return platform::MakePrivateDir(*work + "/" + kind + "/" + id);
}

// A restore may replace only what the user named: a database file on this machine, in a folder that
// exists, or a database on a server (whose own checks come when gbak reaches it).
Status checkTarget(const Options& opts) {
  if (TrimSpace(opts.target).empty()) return Fail(Error("informe o arquivo do banco a criar"));
  if (opts.page_size < 0 || opts.page_size > 32768) return Failf("tamanho de página inválido: {}", opts.page_size);
  if (firebird::ParseServerPath(opts.target)) return Ok();
  fs::path t = PathOf(opts.target);
  if (!t.is_absolute()) {
    return Failf("o destino da restauração deve ser um caminho completo ou servidor/porta:caminho: {}",
                 Quote(opts.target));
  }
  std::error_code ec;
  if (!fs::is_directory(t.parent_path(), ec)) {
    return Failf("a pasta {} não existe", Quote(UTF8Of(t.parent_path())));
  }
  if (fs::is_directory(t, ec)) return Failf("{} é uma pasta, não um arquivo de banco", Quote(opts.target));
  if (fs::exists(t, ec) && !opts.replace) {
    return Fail(Error::Format("o banco {} já existe: {}", Quote(opts.target), kConfirmReplace).With(kind::Invalid{"target"}));
  }
  return Ok();
}

// A name beside path for a database that is not finished yet (the server may be Windows: either slash).
std::string besideName(const std::string& path, const std::string& runID) {
  auto slash = path.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Firebird takes a name that starts with ".." for the folder above ("/d/..x.fdb" is "/x.fdb"): one dot.
  base.erase(0, std::min(base.find_first_not_of('.'), base.size()));
  return dir + "." + base + ".tarnwell-" + runID.substr(0, 8) + ".tmp";
}

// What nbackup cannot do for an incremental copy: write onto a server (it writes files) or change the page
// size (it puts the pages back as they were).
Status chainRequest(const history::RunRecord& run, const Options& opts, bool server) {
  if (!IsIncremental(run)) return Ok();
  if (server) {
    return Fail(
        Error::Format("a cópia {} é incremental (nbackup), e o nbackup escreve o banco direto em arquivo: "
                      "restaure-a num arquivo deste computador (caminho completo), não no servidor {}",
                      Quote(run.remote_key), Quote(opts.target))
            .With(kind::Invalid{"target"}));
  }
  if (opts.page_size > 0) {
    return Fail(
        Error::Format("a cópia {} é incremental (nbackup), que devolve as páginas como estavam: o tamanho "
                      "de página não pode ser mudado nesta restauração",
                      Quote(run.remote_key))
            .With(kind::Invalid{"page_size"}));
  }
  return Ok();
}

int64_t totalRows(const backup::TableMap& m) {
  // The int64_t seed sets the type of the running sum; a plain 0 would add up in int.
  return std::accumulate(m.begin(), m.end(), int64_t(0), [](int64_t a, const auto& kv) { return a + kv.second; });
}

// " · 8,0 MB/s" once the download has a speed to tell (a destination's limit shows in it).
std::string speedText(Throughput& speed, int pct) {
  auto bps = speed.At(pct);
  return bps ? " · " + HumanRate(*bps) : "";
}

}  // namespace

void Restorer::report(const std::string& stage, int percent, const std::string& message) {
  if (Progress) Progress(stage, percent, message);
  if (!Live) return;
  backup::LiveStatus s;
  std::shared_ptr<backup::RunLog> log;
  bool freshLog = false;
  {
    std::lock_guard lock(mu_);
    s.run_id = live_.id;
    s.job_id = live_.job_id;
    s.status = history::StatusText(live_.status);
    log = log_;
    // gbak -v writes a line per table and more: the whole log is rebuilt only now and then.
    auto now = Time->Mono();
    freshLog = stage != "restore" || !logShownAt_ || now - *logShownAt_ >= std::chrono::milliseconds(450);
    if (freshLog) logShownAt_ = now;
  }
  std::string text = freshLog && log ? log->String() : "";
  {
    std::lock_guard lock(mu_);
    if (freshLog) logShown_ = std::move(text);
    s.log = logShown_;
  }
  s.stage = stage;
  s.percent = percent;
  s.message = message;
  s.active = s.status == "running";
  Live(std::move(s));
}

void Restorer::UseCopyAt(const config::CloudProfile& dest, const std::string& key, int64_t listedSize,
                         const std::optional<storage::Manifest>& m) {
  auto s = std::make_shared<Source>();
  s->cloud = dest;
  s->run.id = m && !m->run_id.empty() ? m->run_id : key;
  s->run.job_id = m ? m->job_id : "";
  s->run.status = history::RunStatus::Success;
  s->run.remote_key = key;
  s->run.size = m ? m->stored_size : listedSize;
  s->run.sha256 = m ? m->sha256 : "";
  s->run.level = m ? m->level : storage::LevelInKey(key);
  if (m) {
    if (auto t = ParseRFC3339(m->started_at)) s->run.started_at = *t;
    s->run.tables = m->tables.empty() ? "" : backup::TablesJSON(m->tables);
  }
  s->job.id = s->run.job_id;
  s->job.name = m ? m->job_name : "";
  s->job.cloud_profile_id = dest.id;
  s->fb.user = "SYSDBA";
  copyAt_ = std::move(s);
}

std::string Restorer::CopyAtID() const { return copyAt_ ? copyAt_->run.id : ""; }

Result<Restorer::Source> Restorer::source(const Context& ctx, const std::string& runID) {
  if (copyAt_ && runID == copyAt_->run.id) return *copyAt_;
  if (!Store || !Config) return Fail(Error("histórico indisponível"));
  auto rec = Store->GetRun(ctx, runID);
  if (!rec && rec.error().Find<kind::NotFound>()) return Fail(history::NoSuchRun(runID));
  if (!rec) return Fail(rec.error().Wrapf("execução {}", Quote(runID)));
  if (rec->kind == "restore") return Failf("a execução {} é uma restauração, não um backup", Quote(runID));
  if (rec->status != history::RunStatus::Success && !(rec->status == history::RunStatus::Partial && history::HasCopy(*rec))) {
    return Failf("só backups concluídos com sucesso podem ser restaurados (este terminou como {})",
                 Quote(history::StatusText(rec->status)));
  }
  if (rec->remote_key.empty()) return Failf("a execução {} não tem cópia guardada", Quote(runID));
  if (auto kept = CopyKept(*rec); !kept) return Fail(kept.error());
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

Result<std::string> Restorer::fetchOne(const Context& ctx, storage::Destination& dest,
                                       const history::RunRecord& copy, const std::string& dir, int from,
                                       int to) {
  log_->Line("chave: %s", copy.remote_key);
  log_->Line("tamanho registrado: %d bytes", copy.size);
  auto start = Time->Mono();
  Throughput speed(*Time, copy.size);
  auto file = Fetch(ctx, dest, copy, dir, [&](int p) {
    report("fetch", from + p * (to - from) / 100, fmt::format("Baixando {}%", p) + speedText(speed, p));
  });
  if (!file) return Fail(file.error());
  log_->Line("duração: %s", Time->Mono() - start);
  log_->Line("conferido: tamanho%s%s", copy.sha256.empty() ? "" : ", SHA-256 (" + copy.sha256 + ")",
             copy.checksum.empty() ? "" : " e soma de verificação do destino (" + copy.checksum + ")");
  return file;
}

Result<std::string> Restorer::unpack(const Source& src, const std::string& file,
                                     const std::string& typedPassword) {
  std::string ext = ToLowerASCII(PathExt(file));
  if (ext != ".gz" && ext != ".zip") return file;
  report("unpack", 48, "Descompactando...");
  log_->Section("descompactação");
  auto start = Time->Mono();
  std::string password = typedPassword;
  if (ext == ".zip" && password.empty()) {
    auto saved = backup::ArchivePassword(&src.job);
    if (!saved) return Fail(saved.error().Wrap("senha do arquivo compactado"));
    password = *saved;
    if (password.empty()) return Fail(Error("a cópia é um ZIP protegido por senha: informe a senha do arquivo"));
  }
  auto out = backup::Unpack(file, password);
  (void)platform::RemoveFile(file);
  // An archive that does not unpack is a copy that is not what the backup wrote.
  if (!out) return Fail(out.error().Wrap("descompactar a cópia").With(ContentDefect{}));
  log_->Line("duração: %s", Time->Mono() - start);
  return out;
}

Result<std::string> Restorer::fetchAndUnpack(const Context& ctx, const Source& src, const std::string& dir,
                                             const std::string& typedPassword) {
  auto dest = storage::NewFromProfile(ctx, &src.cloud, Time);
  if (!dest) return Fail(dest.error());
  report("fetch", 5, "Baixando a cópia guardada...");
  log_->Section("download");
  log_->Line("destino: %s (%s)", src.cloud.name, src.cloud.provider);
  auto file = fetchOne(ctx, **dest, src.run, dir, 5, 45);
  if (!file) return Fail(file.error());
  return unpack(src, *file, typedPassword);
}

Result<Restorer::ChainFiles> Restorer::fetchChain(const Context& ctx, const Source& src,
                                                  const std::string& dir, const std::string& typedPassword) {
  auto dest = storage::NewFromProfile(ctx, &src.cloud, Time);
  if (!dest) return Fail(dest.error());
  report("fetch", 3, "Lendo a cadeia de cópias incrementais...");
  log_->Section("cadeia incremental");
  log_->Line("destino: %s (%s)", src.cloud.name, src.cloud.provider);
  auto chain = WalkChain(ctx, **dest,
                         {src.run.remote_key, src.run.level, src.run.size, src.run.sha256, src.run.checksum});
  if (!chain) return Fail(chain.error());
  for (const auto& l : *chain) log_->Line("nível %d: %s", l.level, l.key);
  ChainFiles files{*chain, {}};
  const int n = int(chain->size());
  for (int i = 0; i < n; ++i) {
    const Link& l = (*chain)[size_t(i)];
    // Each link in a folder of its own: two keys of a chain may end in the same name.
    auto sub = platform::MakePrivateDir(dir + "/" + std::to_string(i));
    if (!sub) return Fail(sub.error());
    log_->Section(fmt::format("download do nível {}", l.level));
    history::RunRecord copy{.remote_key = l.key, .size = l.size, .checksum = l.checksum, .sha256 = l.sha256};
    auto file = fetchOne(ctx, **dest, copy, *sub, 5 + 40 * i / n, 5 + 40 * (i + 1) / n);
    if (!file) return Fail(file.error().Wrapf("nível {} ({})", l.level, Quote(l.key)));
    auto unpacked = unpack(src, *file, typedPassword);
    if (!unpacked) return Fail(unpacked.error().Wrapf("nível {} ({})", l.level, Quote(l.key)));
    files.paths.push_back(*unpacked);
  }
  return files;
}

Result<backup::TableMap> Restorer::nbkRestore(const Context& ctx, const Source& src, const ChainFiles& chain,
                                              const std::string& db) {
  report("restore", 50, "Restaurando a cadeia com nbackup...");
  log_->Section("nbackup restore");
  log_->Line("cópias: %d, do nível 0 em diante", chain.paths.size());
  auto toLog = [&](std::string_view line) { log_->AppendRaw(line); };
  auto start = Time->Mono();
  if (auto st = backup::RestoreChain(ctx, chain.paths, db, toLog, src.fb); !st) {
    // nbackup names the unpacked file in the working folder: the copy it came from is what the user knows.
    const auto* fault = st.error().Find<backup::ChainFault>();
    if (!fault || fault->link >= chain.links.size()) return Fail(st.error());
    const Link& l = chain.links[fault->link];
    return Fail(st.error().Wrapf("nível {} ({})", l.level, Quote(l.key)));
  }
  log_->Line("duração: %s", Time->Mono() - start);
  // nbackup checks only that the links follow one another: the database is proved page by page and read.
  report("restore", 75, "Conferindo o banco restaurado (gfix e leitura de todas as tabelas)...");
  log_->Section("conferência do banco restaurado");
  start = Time->Mono();
  auto counts = backup::CheckRestored(ctx, db, toLog, src.fb);
  if (!counts) return counts;
  log_->Line("gfix -v -full: sem erros; tabelas lidas: %d", counts->size());
  log_->Line("duração: %s", Time->Mono() - start);
  return counts;
}

Result<backup::TableMap> Restorer::gbakRestore(const Context& ctx, const Source& src, const std::string& fbk,
                                               Into& into) {
  const config::FirebirdProfile& conn = into.server ? into.conn : src.fb;
  auto gbak = firebird::ResolveGbak(conn);
  if (!gbak) return Fail(gbak.error());
  std::vector<std::string> args{into.replace ? "-rep" : "-c", "-v"};
  if (into.pageSize > 0) args.insert(args.end(), {"-page_size", std::to_string(into.pageSize)});
  args.insert(args.end(), {"-user", conn.user.empty() ? "SYSDBA" : conn.user, fbk, into.db});
  auto cmd = firebird::GbakCommand(*gbak, args, into.password);
  if (!into.server) {
    // Firebird's embedded engine writes the database as this user; its lock files go to a private folder.
    auto work = platform::WorkDir();
    if (!work) return Fail(work.error());
    auto lockDir = platform::MakePrivateDir(*work + "/firebird-lock");
    if (!lockDir) return Fail(lockDir.error());
    cmd.env["FIREBIRD_LOCK"] = *lockDir;
  }
  report("restore", 50, into.server ? "Restaurando no servidor com gbak..." : "Restaurando com gbak...");
  log_->Section("gbak restore");
  log_->Line("gbak: %s", *gbak);
  log_->Line("comando: gbak %s", fmt::format("{}", fmt::join(args, " ")));
  backup::TableCounter counter;
  auto start = Time->Mono();
  auto r = backup::runCmdStreaming(ctx, std::move(cmd), into.password, [&](std::string_view line) {
    counter.Line(line);
    log_->AppendRaw(line);
    // gbak's own words are all there is to tell what it got to do.
    if (line.find("created database") != std::string_view::npos) into.created = true;
    if (line.find("already exists") != std::string_view::npos) into.existed = true;
    std::string t = TrimSpace(line);
    if (!t.empty()) report("restore", 60, t.size() > 100 ? t.substr(0, 100) + "…" : t);
  });
  log_->Line("duração: %s", Time->Mono() - start);
  if (!r.wait) {
    if (!into.server) (void)platform::RemoveFile(into.db);
    if (!r.started || ctx.Done()) return Fail(r.wait.error().Wrap("gbak restore"));
    // gbak's words, said the way a user reads them; the target named as the user gave it.
    firebird::UserError ue = firebird::FormatRestoreError(r.output, into.shown.empty() ? into.db : into.shown);
    return Fail(Error(fmt::format("{} (o gbak terminou com o código {})", ue.Text(), r.exitCode)).With(ue));
  }
  return counter.Counts();
}

Result<backup::TableMap> Restorer::restoreLocal(const Context& ctx, const Source& src, const std::string& fbk,
                                                const Options& opts, const std::string& temp) {
  Into into{.db = temp, .shown = opts.target, .pageSize = opts.page_size};
  auto counts = gbakRestore(ctx, src, fbk, into);
  if (!counts) return counts;
  if (auto st = place(temp, opts); !st) return Fail(st.error());
  return counts;
}

Status Restorer::place(const std::string& temp, const Options& opts) {
  report("place", 96, "Colocando o banco no lugar...");
  auto placed = opts.replace ? platform::Rename(temp, opts.target) : platform::RenameNoReplace(temp, opts.target);
  if (!placed) {
    if (platform::IsAlreadyExists(placed.error())) {
      return Failf("o banco {} apareceu durante a restauração; nada foi substituído", Quote(opts.target));
    }
    return Fail(placed.error().Wrapf("rename {}", opts.target));
  }
  return Ok();
}

Result<backup::TableMap> Restorer::restoreChain(const Context& ctx, const Source& src, const Options& opts,
                                                const std::string& dir, const std::string& temp) {
  auto files = fetchChain(ctx, src, dir, opts.archive_password);
  if (!files) return Fail(files.error());
  auto counts = nbkRestore(ctx, src, *files, temp);
  if (!counts) return counts;
  if (auto st = place(temp, opts); !st) return Fail(st.error());
  return counts;
}

// On a server nothing can be renamed: gbak creates the target itself, and whatever it leaves unfinished is
// dropped. An existing database is replaced only after the copy was restored beside it once, in full.
Result<backup::TableMap> Restorer::restoreOnServer(const Context& ctx, const Source& src, const std::string& fbk,
                                                   const Options& opts, const config::FirebirdProfile* conn,
                                                   const std::string& workDir) {
  const firebird::ServerPath sp = *firebird::ParseServerPath(opts.target);
  auto password = firebird::Password(*conn);
  if (!password) return Fail(password.error());
  auto gbak = firebird::ResolveGbak(*conn);
  if (!gbak) return Fail(gbak.error());
  // Without isql an unfinished restore could not be undone: better not to start.
  auto isql = firebird::ResolveIsql(*gbak);
  if (!isql) return Fail(isql.error());
  log_->Line("servidor: %s/%d (conexão %s)", sp.host, sp.port, conn->name.empty() ? conn->id : conn->name);
  const std::string user = conn->user.empty() ? "SYSDBA" : conn->user;

  auto drop = [&](const std::string& dsn) -> Status {
    log_->Line("removendo o banco inacabado %s", dsn);
    auto st = firebird::DropDatabase(Time->WithTimeout(Context::Background(), std::chrono::minutes(1)), *isql, dsn, user,
                                     *password, workDir);
    if (!st) log_->Line("não foi possível removê-lo: %v", st.error());
    return st;
  };
  auto failed = [&](const Error& err, Into& into) -> Error {
    if (!into.created) return err;
    if (auto st = drop(into.db); !st) {
      return err.Wrapf("o banco inacabado {} ficou no servidor e não pôde ser removido ({})", Quote(into.db),
                       st.error().Text());
    }
    return err;
  };

  const Into base{.db = firebird::DSN(sp), .server = true, .pageSize = opts.page_size, .conn = *conn,
                  .password = *password};
  Into first = base;
  auto counts = gbakRestore(ctx, src, fbk, first);
  if (counts) return counts;
  if (!first.existed || ctx.Done()) return Fail(failed(counts.error(), first));
  if (!opts.replace) {
    return Fail(Error::Format("o banco {} já existe no servidor: {}", Quote(opts.target), kConfirmReplace)
                    .With(kind::Invalid{"target"}));
  }

  log_->Section("prova antes de substituir");
  log_->Line("no servidor não há como renomear: a cópia é restaurada antes com outro nome, e só então substitui o banco");
  firebird::ServerPath beside = sp;
  beside.path = besideName(sp.path, live_.id);
  Into proof = base;
  proof.db = firebird::DSN(beside);
  auto proved = gbakRestore(ctx, src, fbk, proof);
  if (!proved) return Fail(failed(proved.error(), proof));
  // From here the proof copy is kept until the replacement is whole: gbak -rep drops the old database
  // before it makes the new one, and the proof copy may then be the only copy of the data on the server.
  if (ctx.Done()) {
    (void)drop(proof.db);
    return Fail(Error(std::string(kCancelled)));
  }

  ServerSteps steps{drop, failed, [&] {
                      return firebird::DatabaseOpens(Time->WithTimeout(Context::Background(), std::chrono::minutes(1)),
                                                     *isql, base.db, user, *password, workDir);
                    }};
  return replaceOnServer(src, fbk, base, proof.db, steps, ctx);
}

Result<backup::TableMap> Restorer::replaceOnServer(const Source& src, const std::string& fbk, const Into& base,
                                                   const std::string& proofDB, const ServerSteps& steps,
                                                   const Context& ctx) {
  report("restore", 75, "Substituindo o banco no servidor (não pode ser cancelado: cancelar agora apagaria o banco)...");
  log_->Line("substituição iniciada: vai até o fim mesmo se a restauração for cancelada");
  std::stop_callback waitNotice(ctx.Token(), [this] {
    report("restore", 75, "Cancelamento pedido: a substituição do banco já começou e vai até o fim; aguarde");
  });
  Into rep = base;
  rep.replace = true;
  // Not bound to the restore's context: a gbak -rep stopped halfway leaves no database at all.
  auto replaced = gbakRestore(Context::Background(), src, fbk, rep);
  if (!replaced) {
    Error err = steps.failed(replaced.error(), rep);
    const bool oldThere = !rep.created && steps.oldOpens();
    if (!oldThere) {
      return Fail(Error::Format("o banco anterior {} foi apagado e a cópia não foi restaurada no lugar dele; os dados "
                                "estão no banco de prova {}, que foi mantido no servidor ({})",
                                Quote(base.db), Quote(proofDB), err.Text()));
    }
    log_->Line("o banco anterior continua no servidor; o banco de prova não é mais necessário");
    (void)steps.drop(proofDB);
    return Fail(err.Wrap("o banco anterior continua no servidor, sem alteração"));
  }
  if (auto st = steps.drop(proofDB); !st) {
    log_->Line("o banco de prova %s ficou no servidor: %v", proofDB, st.error());
  }
  return replaced;
}

Status Restorer::restoreInto(const Context& ctx, const Source& src, const Options& opts,
                             const config::FirebirdProfile* conn, std::string& temp) {
  auto start = Time->Mono();
  auto dir = newWorkFolder("restore", live_.id);
  if (!dir) return Fail(dir.error());
  WorkFolder cleanup{*dir};
  const bool onServer = conn != nullptr;
  Result<backup::TableMap> counts = Fail(Error(""));
  // The new database takes the target's name only once it is whole.
  if (!onServer) temp = besideName(opts.target, live_.id);
  if (IsIncremental(src.run)) {
    counts = restoreChain(ctx, src, opts, *dir, temp);
  } else if (auto fbk = fetchAndUnpack(ctx, src, *dir, opts.archive_password); !fbk) {
    return Fail(fbk.error());
  } else if (onServer) {
    counts = restoreOnServer(ctx, src, *fbk, opts, conn, *dir);
  } else {
    counts = restoreLocal(ctx, src, *fbk, opts, temp);
  }
  if (!counts) return Fail(counts.error());
  temp.clear();
  log_->Section("relatório");
  log_->Line("tabelas: %d", counts->size());
  log_->Line("registros: %d", totalRows(*counts));
  log_->Line("duração total: %s", Time->Mono() - start);
  std::error_code ec;
  auto size = onServer ? 0 : fs::file_size(PathOf(opts.target), ec);
  std::lock_guard lock(mu_);
  live_.tables = backup::TablesJSON(*counts);
  if (!ec && !onServer) live_.size = int64_t(size);
  return Ok();
}

backup::RunOutcome Restorer::Restore(const Context& ctx, const std::string& runID, const Options& opts) {
  // Nothing is recorded when the request itself is wrong.
  if (auto st = checkTarget(opts); !st) return {std::nullopt, Fail(st.error())};
  auto src = source(ctx, runID);
  if (!src) return {std::nullopt, Fail(src.error())};
  const auto server = firebird::ParseServerPath(opts.target);
  const config::FirebirdProfile* conn = nullptr;
  if (auto st = chainRequest(src->run, opts, server.has_value()); !st)
    return {std::nullopt, Fail(st.error())};
  if (server) {
    auto found = serverConnection(*Config, src->fb, *server);
    if (!found) return {std::nullopt, Fail(found.error())};
    conn = *found;
  }
  {
    std::lock_guard lock(mu_);
    live_ = history::RunRecord{};
    live_.id = backup::NewRunID();
    live_.job_id = src->run.job_id;
    live_.started_at = Time->Now();
    live_.status = history::RunStatus::Running;
    live_.kind = "restore";
    live_.source_run = src->run.id;
    live_.remote_key = src->run.remote_key;
    live_.local_path = opts.target;
    log_ = backup::NewRunLog(src->run.job_id, Time);
    logShown_.clear();
    logShownAt_.reset();
  }
  log_->Section("restauração");
  log_->Line("backup: %s (%s)", src->run.id, FormatRFC3339(src->run.started_at));
  log_->Line("alvo: %s", opts.target);
  log_->Line("substituir: %v", opts.replace);
  if (opts.page_size > 0) log_->Line("page_size: %d", opts.page_size);
  history::RunRecord rec = live_;
  rec.log = log_->String();
  if (auto st = Store->InsertRun(Context::Background(), rec); !st) return {std::nullopt, Fail(st.error())};
  report("start", 2, "Restauração iniciada");

  std::string temp;
  Status result = restoreInto(ctx, *src, opts, conn, temp);
  if (!temp.empty()) (void)platform::RemoveFile(temp);

  Error err = result ? Error("") : (cancelled(ctx) ? Error(std::string(kCancelled)) : result.error());
  {
    std::lock_guard lock(mu_);
    live_.status = result                ? history::RunStatus::Success
                   : cancelled(ctx) ? history::RunStatus::Cancelled
                                    : history::RunStatus::Failed;
    live_.error = result ? "" : err.Text();
    live_.finished_at = Time->Now();
  }
  log_->Section("resultado");
  log_->Line("status: %s", history::StatusText(live_.status));
  if (!result) log_->Line("erro: %v", result.error());
  log_->Line("fim: %s", FormatRFC3339(live_.finished_at));
  rec = live_;
  rec.log = log_->String();
  (void)Store->UpdateRun(Context::Background(), rec);
  // "done" only when it is: a failure ends on its own stage, and the caller says why.
  if (result) report("done", 100, "Restauração concluída");
  else report("failed", 100, "Restauração não concluída");
  if (!result) return {rec, Fail(err)};
  return {rec, Ok()};
}

Result<Restorer::Fetched> Restorer::FetchCopy(const Context& ctx, const std::string& runID) {
  auto src = source(ctx, runID);
  if (!src) return Fail(src.error());
  auto dest = storage::NewFromProfile(ctx, &src->cloud, Time);
  if (!dest) return Fail(dest.error());
  auto dir = newWorkFolder("download", backup::NewRunID());
  if (!dir) return Fail(dir.error());
  report("fetch", 2, "Baixando a cópia guardada...");
  const std::string total = HumanSize(src->run.size);
  Throughput speed(*Time, src->run.size);
  auto file = Fetch(ctx, **dest, src->run, *dir, [&](int p) {
    report("fetch", std::min(95, 2 + p * 93 / 100),
           fmt::format("Baixando {}% de {}", p, total) + speedText(speed, p));
  });
  if (file) report("fetch", 98, "Cópia baixada e conferida");
  if (!file) {
    std::error_code ec;
    fs::remove_all(PathOf(*dir), ec);
    return Fail(file.error());
  }
  std::string name = UTF8Of(PathOf(src->run.remote_key).filename());
  return Fetched{*file, *dir, name.empty() ? UTF8Of(PathOf(*file).filename()) : name, src->run.size};
}

Result<backup::TableMap> Restorer::testRestore(const Context& ctx, const Source& src, const std::string& dir,
                                               const std::string& archivePassword, bool& defect) {
  const std::string db = dir + "/check.fdb";
  if (IsIncremental(src.run)) {
    auto files = fetchChain(ctx, src, dir, archivePassword);
    if (!files) {
      defect = files.error().Find<ContentDefect>() != nullptr;
      return Fail(files.error());
    }
    defect = true;
    return nbkRestore(ctx, src, *files, db);
  }
  auto fbk = fetchAndUnpack(ctx, src, dir, archivePassword);
  if (!fbk) {
    defect = fbk.error().Find<ContentDefect>() != nullptr;
    return Fail(fbk.error());
  }
  defect = true;
  Into into{.db = db};
  return gbakRestore(ctx, src, *fbk, into);
}

backup::RunOutcome Restorer::DeepCheck(const Context& ctx, const std::string& runID, const std::string& archivePassword) {
  auto src = source(ctx, runID);
  if (!src) return {std::nullopt, Fail(src.error())};
  {
    std::lock_guard lock(mu_);
    live_ = src->run;
    live_.status = history::RunStatus::Running;
    log_ = backup::NewRunLog(src->run.job_id, Time);
    logShown_.clear();
    logShownAt_.reset();
  }
  log_->Section("teste da cópia guardada");
  log_->Line("backup: %s (%s)", src->run.id, FormatRFC3339(src->run.started_at));
  report("start", 2, "Testando a cópia guardada");

  bool defect = false;  // the copy was in hand and is wrong, as opposed to out of reach
  std::string restoredTables;  // what the test's restore gave back, shown beside what the backup wrote
  auto outcome = [&]() -> Status {
    auto dir = newWorkFolder("check", backup::NewRunID());
    if (!dir) return Fail(dir.error());
    WorkFolder cleanup{*dir};
    auto restored = testRestore(ctx, *src, *dir, archivePassword, defect);
    if (!restored) return Fail(restored.error());
    restoredTables = backup::TablesJSON(*restored);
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
  if (!outcome && cancelled(ctx)) outcome = Fail(Error("teste cancelado pelo usuário").With(Cancelled{}));

  // The outcome belongs to the run: read afresh so nothing else about it is written back stale. A copy
  // known from its destination alone has no run here to write it on.
  const bool given = copyAt_ && runID == copyAt_->run.id;
  auto rec = given ? Result<history::RunRecord>(src->run) : Store->GetRun(Context::Background(), runID);
  if (!rec) return {std::nullopt, Fail(rec.error())};
  if (given) {
    rec->deep_check = outcome ? "ok" : defect ? "failed" : "error";
    rec->deep_check_error = outcome ? "" : outcome.error().Text();
    rec->deep_check_tables = restoredTables;
  } else if (!cancelled(ctx)) {
    // "error": the test could not be made (the destination out of reach…), which says nothing of the copy.
    rec->deep_check = outcome ? "ok" : defect ? "failed" : "error";
    rec->deep_check_at = Time->Now();
    rec->deep_check_error = outcome ? "" : outcome.error().Text();
    rec->deep_check_tables = restoredTables;
    (void)Store->UpdateRun(Context::Background(), *rec);
  }
  log_->Section("resultado");
  log_->Line("cópia: %s", outcome ? "testada" : defect ? "com defeito" : "não testada");
  if (!outcome) log_->Line("erro: %v", outcome.error());
  {
    std::lock_guard lock(mu_);
    live_.status = outcome                ? history::RunStatus::Success
                   : cancelled(ctx) ? history::RunStatus::Cancelled
                                     : history::RunStatus::Failed;
  }
  if (outcome) report("done", 100, "Cópia testada");
  else report("failed", 100, defect ? "Cópia com defeito" : "Teste da cópia não concluído");
  rec->log = log_->String();
  return {*rec, outcome};
}

}  // namespace tarnwell::restore
