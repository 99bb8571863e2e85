/*
 * Plans, makes and fetches nbackup copies that are linked to one another by GUID. NewestAt
 * rebuilds the state of a series from the manifests at the destination; ChooseLevel turns that map
 * and the job's schedules into a level, and KeepChainOurs lowers it against what DatabaseBackups
 * read from the database. RunNbackup and RunServiceNbackup share runTool and differ in where the
 * backup bytes go: through our pipe, or into a file the server writes. No state is kept between
 * calls, so a choice is only as current as the maps passed in.
 */
#include "backup/incremental.h"

#include <algorithm>
#include <sstream>

#include "base/fspath.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "firebird/gbak_command.h"
#include "firebird/profile.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/host.h"
#include "process/process.h"
#include "scheduler/cron.h"
#include "storage/manifest.h"
#include "storage/retention.h"

namespace tarnwell::backup {

Result<NewestByLevel> NewestAt(const Context& ctx, storage::Destination& dest, const pathlayout::Series& stored) {
  auto listed = dest.ListByPrefix(ctx, stored.Folder());
  if (!listed) return Fail(listed.error().Wrap("listar as cópias do job no destino"));
  std::vector<storage::ObjectInfo> own;
  for (auto& o : *listed) {
    // A negative level means the key carries none, so it cannot be placed in a chain.
    if (stored.Matches(o.key) && !storage::IsManifestKey(o.key) && storage::LevelInKey(o.key) >= 0) own.push_back(o);
  }
  // Newest first. The stamps are compared as text, which is time order as long as the destination
  // writes them all in one form; the key breaks ties, so the result does not depend on the order
  // of the listing.
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
    return a.key > b.key;
  });
  NewestByLevel out;
  for (const auto& o : own) {
    const int level = storage::LevelInKey(o.key);
    // The first usable copy of a level wins, and the manifests of older ones are not read.
    if (out.contains(level)) continue;
    auto m = storage::ReadManifest(ctx, dest, o.key);
    // A failed read stops everything: going on would let an older copy pass for the newest. An
    // absent manifest, or one whose level disagrees with the key, only drops that copy, and the
    // next older one of the level is tried.
    if (!m) return Fail(m.error().Wrapf("manifesto de {}", o.key));
    if (!*m || !(*m)->Incremental() || (*m)->level != level) continue;
    // The start of the run is preferred to the upload time because the database may have changed
    // since. A level 0 that ran from 01:30 to 02:30 counts as 01:30, so a level 1 scheduled for
    // 02:00 is still due after it.
    SysTime at = ParseRFC3339((*m)->started_at).value_or(ParseRFC3339(o.last_modified).value_or(history::kZeroTime));
    out[level] = {level, at, (*m)->nbk_guid, (*m)->builds_on_guid, (*m)->key, o.key, o.size, (*m)->sha256};
  }
  return out;
}

Result<std::vector<std::string>> FetchChain(const Context& ctx, storage::Destination& dest,
                                            const NewestByLevel& newest, int level, const std::string& dir,
                                            const std::string& archivePassword) {
  // level itself is excluded: 2 fetches levels 0 and 1, and 0 gives an empty list. On an error the
  // files already fetched stay in dir for the caller to remove.
  std::vector<std::string> files;
  for (int l = 0; l < level; ++l) {
    auto it = newest.find(l);
    if (it == newest.end()) return Failf("a cópia de nível {} da cadeia não está no destino", l);
    const LevelCopy& c = it->second;
    const std::string name = UTF8Of(PathOf(c.stored).filename());
    // Only the last part of the stored key is used, so its folders are not recreated in dir; the
    // level in the prefix keeps two links with the same file name apart.
    const std::string path = UTF8Of(PathOf(dir) / PathOf(fmt::format("chain-{}-{}", l, name)));
    {
      // The inner scope closes the file before it is hashed and unpacked by name.
      auto f = platform::File::Open(path, platform::File::Mode::CreateNew, 0600);
      if (!f) return Fail(f.error().Wrapf("criar {}", path));
      storage::FileSink sink(*f);
      auto got = dest.Download(ctx, c.stored, sink, nullptr);
      if (!got) return Fail(got.error().Wrapf("baixar a cópia de nível {} ({})", l, c.stored));
      // Checked before the digest, so a short download is told by its size and not as a mismatch.
      if (*got != c.size) return Failf("cópia de nível {} com {} bytes, esperado {}", l, *got, c.size);
    }
    auto sha = platform::FileDigestHex(platform::HashAlgo::Sha256, path);
    if (!sha) return Fail(sha.error());
    // The digest is that of the file as stored, so it must be compared before unpacking.
    if (!EqualFold(*sha, c.sha256)) return Failf("cópia de nível {} ({}) difere do seu manifesto (SHA-256)", l, c.stored);
    auto raw = Unpack(path, archivePassword);
    if (!raw) return Fail(raw.error().Wrapf("descompactar a cópia de nível {}", l));
    // Unpack may return the path it was given, and then the file is the link itself and must stay.
    // Otherwise the packed file is no longer needed, and failing to remove it does not spoil the
    // chain.
    if (*raw != path) (void)platform::RemoveFile(path);
    files.push_back(*raw);
  }
  return files;
}

namespace {

// The newest copy of level or below: what a backup of that level would come after.
SysTime newestUpTo(const NewestByLevel& newest, int level) {
  SysTime t = history::kZeroTime;
  for (const auto& [l, c] : newest) {
    if (l <= level && c.at > t) t = c.at;
  }
  return t;
}

// The highest level the newest copies can carry: level l needs the newest l-1, itself built on the newest
// l-2 (a level 0 made since the newest level 1 starts a new chain, whose level 1 comes next).
int carried(const NewestByLevel& newest, int wanted) {
  // Say wanted is 2 and the newest level 1 builds on an older level 0. At l=1 the level 0 is
  // there; at l=2 the level 1 is there but its builds_on_guid is not the newest level 0's GUID, so
  // the answer is 1: a fresh level 1 comes first.
  for (int l = 1; l <= wanted; ++l) {
    auto below = newest.find(l - 1);
    if (below == newest.end()) return l - 1;
    // Level 0 builds on nothing; being there is enough.
    if (l - 1 == 0) continue;
    auto base = newest.find(l - 2);
    if (base == newest.end() || !EqualFold(below->second.builds_on_guid, base->second.guid)) return l - 1;
  }
  return wanted;
}

}  // namespace

LevelChoice ChooseLevel(const config::BackupJob& job, const NewestByLevel& newest, SysTime now,
                        const cctz::time_zone& zone) {
  std::vector<const config::BackupLevel*> plan;
  for (const auto& l : job.levels) plan.push_back(&l);
  // Lowest first: the loop below stops at the first level due, and back() is the highest of the
  // plan.
  std::sort(plan.begin(), plan.end(), [](auto* a, auto* b) { return a->level < b->level; });
  if (plan.empty()) return {0, "nível 0: o plano não tem níveis"};
  // Level 0 is made here even when the plan does not list it, since every other level needs one.
  if (!newest.contains(0)) return {0, "nível 0: ainda não há cópia inteira da base"};
  LevelChoice c{int(plan.back()->level), ""};
  bool due = false;
  for (const auto* l : plan) {
    auto s = scheduler::Parse(l->schedule);
    // A schedule that does not parse never makes its level due, but the level can still be picked
    // as the highest of the plan.
    if (!s) continue;
    // Copies of lower levels count too. If level 1 is set for 02:00 and a level 0 started at
    // 03:00, level 1 looks for its next time after 03:00, so the 02:00 one is not made up for.
    SysTime after = newestUpTo(newest, int(l->level));
    auto next = (*s)->Next(after, zone);
    // Any time missed since that copy counts, however long ago, so a machine that was off catches
    // up with one run.
    if (next && *next <= now) {
      c = {int(l->level), fmt::format("nível {}: o agendamento dele venceu", l->level)};
      due = true;
      break;
    }
  }
  if (!due) c.why = fmt::format("nível {}: pedido fora dos agendamentos, o mais alto do plano", c.level);
  // The sentence is written before c.level is lowered because it names both levels. With level 2
  // due and no level 1 copy, top is 1: level 1 is made, and the text says that level 2 was asked
  // for.
  int top = carried(newest, c.level);
  if (top < c.level) {
    c.why = fmt::format("nível {}: o nível {} pedido dependeria de um nível {} feito sobre a cópia mais nova abaixo "
                        "dele, e não há",
                        top, c.level, top);
    c.level = top;
  }
  return c;
}

LevelChoice KeepChainOurs(LevelChoice c, const NewestByLevel& newest, const std::map<int, std::string>& dbNewest) {
  // Goes up from level 0 and stops at the first level where the two records disagree. That level
  // is the one to make: it needs only the levels below it, which have just matched. If 0 matches
  // and 1 does not, a wanted 2 becomes 1. A wanted 0 passes through unchanged.
  for (int l = 0; l < c.level; ++l) {
    auto ours = newest.find(l);
    auto db = dbNewest.find(l);
    // EqualFold forgives only letter case, so both records must write the GUID in the same form,
    // braces included.
    if (ours != newest.end() && db != dbNewest.end() && EqualFold(ours->second.guid, db->second)) continue;
    std::string whose = db == dbNewest.end() ? "a base não registra nenhum"
                                             : "o último da base (" + db->second + ") não é uma cópia deste job";
    return {l, fmt::format("nível {}: o nível {} de que o {} dependeria não é deste job ({})", l, l, c.level, whose)};
  }
  return c;
}

// "vendas/base.FBK" with level '1' and ArchiveGzip gives "vendas/base.n1.nbk.gz". The level is a
// single character so that a mark can stand in its place, which limits the int overload to levels
// 0 to 9.
std::string IncrementalKey(const std::string& rendered, char level, ArchiveKind kind) {
  std::string base = rendered;
  if (EndsWith(ToLowerASCII(base), ".fbk")) base.resize(base.size() - 4);
  base += ".n" + std::string(1, level) + ".nbk";
  if (kind == ArchiveKind::ArchiveGzip) base += ".gz";
  if (kind == ArchiveKind::ArchiveZipAES) base += ".zip";
  return base;
}

namespace {

process::Command toolCommand(const std::string& path, std::vector<std::string> args, const config::FirebirdProfile& p,
                             const std::string& password) {
  process::Command cmd = firebird::GbakCommand(path, std::move(args), password);
  // isql and fbsvcmgr get no user among their arguments here; the Firebird client takes the name
  // from this variable.
  cmd.env["ISC_USER"] = p.user;
  return cmd;
}

// isql on the connection's database reading sql from its standard input; its output, errors included.
Result<process::Output> isqlScript(const Context& ctx, const std::string& isqlPath, const config::FirebirdProfile& p,
                                   const std::string& password, std::string sql) {
  // -nod keeps database triggers from running on this connection, and -q drops isql's greeting:
  // EndBackupLock compares the whole output with "0", so extra text would matter.
  process::Command cmd = toolCommand(isqlPath, {"-q", "-nod", firebird::DSN(p)}, p, password);
  cmd.input = std::move(sql);
  cmd.mergeStderr = true;
  return process::Run(ctx, cmd);
}

}  // namespace

Result<std::map<int, std::string>> DatabaseBackups(const Context& ctx, const std::string& isqlPath,
                                                   const config::FirebirdProfile& p, const std::string& password) {
  auto out = isqlScript(ctx, isqlPath, p, password,
                        "SET HEADING OFF;\nSELECT RDB$BACKUP_LEVEL, RDB$GUID FROM RDB$BACKUP_HISTORY ORDER BY RDB$BACKUP_ID;\n");
  if (!out) return Fail(out.error().Wrap("ler o histórico de backups da base (RDB$BACKUP_HISTORY)"));
  std::map<int, std::string> newest;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int level = -1;
    std::string guid;
    // Keeps only rows made of a number and a GUID in braces. Blank lines and messages do not start
    // with a number, and a null GUID prints as "<null>", which fails the brace test.
    if (!(words >> level >> guid) || level < 0 || guid.size() < 32 || guid.front() != '{') continue;
    newest[level] = guid;  // in the order made: the last one seen is the newest
  }
  return newest;
}

Result<std::string> EndBackupLock(const Context& ctx, const std::string& isqlPath, const config::FirebirdProfile& p,
                                  const std::string& password) {
  auto state = isqlScript(ctx, isqlPath, p, password, "SET HEADING OFF;\nSELECT MON$BACKUP_STATE FROM MON$DATABASE;\n");
  if (!state) return Fail(state.error().Wrap("ler o estado de backup da base"));
  // 0 is the normal state, and the empty string tells the caller nothing had to be done. A backup
  // still in progress also gives a state other than 0, so call this only once the nbackup that set
  // the lock is gone.
  if (TrimSpace(state->out) == "0") return std::string();
  auto ended = isqlScript(ctx, isqlPath, p, password, "ALTER DATABASE END BACKUP;\n");
  if (!ended) return Fail(ended.error().Wrap("encerrar o bloqueio de backup da base (ALTER DATABASE END BACKUP)"));
  return std::string("a base ficou bloqueada para backup pelo nbackup interrompido: bloqueio encerrado");
}

bool CanReadDatabase(const config::FirebirdProfile& p) {
  // A blank host means this machine. When it cannot be told whether the host is local, the answer
  // is no.
  std::string host = TrimSpace(p.host).empty() ? "localhost" : TrimSpace(p.host);
  auto local = platform::IsThisMachine(host);
  if (!local || !*local) return false;
  std::string db = TrimSpace(p.database);
  if (db.empty() || !PathOf(db).is_absolute()) return false;  // an alias names no file we could open
  // Really opens the file, so the system answers for the user we run as; the handle closes at
  // once.
  return platform::File::Open(db, platform::File::Mode::Read).has_value();
}

namespace {

// Runs a Firebird tool whose standard output, when out is open, is the backup itself.
GbakResult runTool(const Context& ctx, process::Command cmd, const std::string& password, platform::File* out,
                   const LineFunc& onLine) {
  // With out set, standard output is the backup, and messages merged into it would corrupt the
  // file; without it both streams are messages.
  cmd.pipeStdout = out != nullptr;
  cmd.mergeStderr = out == nullptr;
  GbakResult g;
  auto proc = process::Process::Start(ctx, cmd);
  if (!proc) {
    // -1 marks a tool that never started.
    g.exitCode = -1;
    g.err = Fail(proc.error());
    return g;
  }
  limitedLog log;
  std::string pending;
  Status written = Ok();
  auto emit = [&](std::string_view text) {
    pending += text;
    // A chunk may end in the middle of a line, so the unfinished tail waits in pending. "ab\r\ncd"
    // gives "ab", then an empty line that is skipped, and keeps "cd".
    for (size_t nl; (nl = pending.find_first_of("\r\n")) != std::string::npos; pending.erase(0, nl + 1)) {
      // Masking whole lines also catches a password split between two chunks. With no password,
      // the control byte gives ReplaceAll a search text that is not empty.
      std::string line = ReplaceAll(pending.substr(0, nl), password.empty() ? "\x01" : password, "***");
      if (TrimSpace(line).empty()) continue;
      log.add(line);
      if (onLine) onLine(line);
    }
  };
  (*proc)->ReadOutputs([&](bool fromStdout, std::string_view chunk) {
    if (fromStdout && out) {
      // After a failed write the chunks are still read but dropped; a tool left with a full pipe
      // would block and never end.
      if (written) written = out->WriteAll(chunk);
      return;
    }
    emit(chunk);
  });
  // Flushes a last message that came without a line break.
  emit("\n");
  Status waited = (*proc)->Wait();
  g.exitCode = (*proc)->ExitCode();
  g.output = log.String();
  // The tool's own failure is told first. A write error alone still fails the run, because the
  // file is then incomplete even if the tool ended well.
  if (!waited) {
    g.err = Fail(waited.error().Wrap("nbackup"));
  } else if (!written) {
    g.err = Fail(written.error().Wrap("gravar o backup incremental"));
  } else {
    g.err = Ok();
  }
  return g;
}

}  // namespace

GbakResult RunNbackup(const Context& ctx, const std::string& nbackupPath, const config::FirebirdProfile& p,
                      const std::string& password, int level, const std::string& outPath, const LineFunc& onLine) {
  // Made before the tool starts, so a path already taken fails before the database is locked. On a
  // later failure the partial file stays for the caller to remove.
  auto out = platform::File::Open(outPath, platform::File::Mode::CreateNew, 0600);
  if (!out) return {-1, "", Fail(out.error().Wrapf("criar {}", outPath))};
  std::vector<std::string> args{"-U", p.user};
  if (!TrimSpace(p.role).empty()) args.insert(args.end(), {"-RO", p.role});
  // The name "stdout" makes nbackup write the copy to its standard output, which runTool puts into
  // out.
  args.insert(args.end(), {"-B", std::to_string(level), TrimSpace(p.database), "stdout"});
  GbakResult g = runTool(ctx, toolCommand(nbackupPath, std::move(args), p, password), password, &*out, onLine);
  // A Status is true when all went well. Sync brings out write errors the system had held back,
  // before the copy counts as made.
  if (g.err) {
    if (auto st = out->Sync(); !st) g.err = Fail(st.error().Wrap("gravar o backup incremental"));
  }
  return g;
}

GbakResult RunServiceNbackup(const Context& ctx, const std::string& fbsvcmgrPath, const config::FirebirdProfile& p,
                             const std::string& password, int level, const std::string& serverFile,
                             const LineFunc& onLine) {
  std::vector<std::string> args{firebird::ServiceAddress(p), "action_nbak", "dbname", TrimSpace(p.database),
                                "nbk_file", serverFile, "nbk_level", std::to_string(level)};
  return runTool(ctx, toolCommand(fbsvcmgrPath, std::move(args), p, password), password, nullptr, onLine);
}

Status CheckNbackupFile(const std::string& path, int level) {
  auto f = platform::File::Open(path, platform::File::Mode::Read);
  if (!f) return Fail(f.error().Wrap("backup incremental não gravado"));
  char head[4] = {};
  auto n = f->Read(std::span<char>(head, sizeof head));
  if (!n) return Fail(n.error());
  // Both tests need four bytes, so a file of one to three bytes is neither kind and fails at
  // either level.
  const bool increment = *n == 4 && std::string_view(head, 4) == "NBAK";
  const bool database = *n == 4 && head[0] == 1;
  if (*n == 0) return Failf("o nbackup terminou sem gravar nada em {}", path);
  if (level > 0 ? !increment : !database) {
    return Failf("{} não é um backup de nível {} do nbackup", path, level);
  }
  return Ok();
}

// Returns the first line that is not frame or statistics. From "[", "PROBLEM ON …", "unavailable
// database", "SQLCODE:-904", "]" it gives "unavailable database".
std::string NbackupMessage(std::string_view output) {
  std::istringstream lines{std::string(output)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = TrimSpace(line);
    if (t.empty() || t == "[" || t == "]" || StartsWith(t, "PROBLEM ON") || StartsWith(t, "SQLCODE") ||
        StartsWith(t, "time elapsed") || StartsWith(t, "page reads") || StartsWith(t, "page writes")) {
      continue;
    }
    return t;
  }
  return "";
}

}  // namespace tarnwell::backup
