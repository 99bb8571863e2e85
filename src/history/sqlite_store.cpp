#include "history/sqlite_store.h"

#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "base/fspath.h"
#include "config/config.h"


namespace tarnwell::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS runs (\n"
    "id TEXT PRIMARY KEY,\n"
    "job_id TEXT NOT NULL,\n"
    "started_at TEXT NOT NULL,\n"
    "finished_at TEXT,\n"
    "status TEXT NOT NULL,\n"
    "local_path TEXT,\n"
    "remote_key TEXT,\n"
    "size INTEGER,\n"
    "checksum TEXT,\n"
    "gbak_exit INTEGER,\n"
    "upload_ms INTEGER,\n"
    "error TEXT,\n"
    "log TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_runs_job ON runs(job_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_runs_started ON runs(started_at);\n";

// Columns added after the first version, added to older files when they are opened (NULL in old rows).
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {"kind", "TEXT"},       {"source_run", "TEXT"},    {"tables", "TEXT"},
    {"deep_check", "TEXT"}, {"deep_check_at", "TEXT"}, {"deep_check_error", "TEXT"},
    {"sha256", "TEXT"},     {"hint", "TEXT"},          {"deep_check_tables", "TEXT"},
    {"copy_removed_at", "TEXT"},
    {"level", "INTEGER"},   {"nbk_guid", "TEXT"},      {"nbk_parent", "TEXT"},
};

constexpr const char* kInsert =
    "INSERT INTO runs (id, job_id, started_at, finished_at, status, local_path, remote_key, size, checksum, "
    "gbak_exit, upload_ms, error, log, kind, source_run, tables, deep_check, deep_check_at, deep_check_error, "
    "sha256, hint, deep_check_tables, copy_removed_at, level, nbk_guid, nbk_parent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The copy's removal is written only by markRemoved: an update made from a record read before it never
// brings the copy back.
constexpr const char* kUpdate =
    "UPDATE runs SET finished_at=?, status=?, local_path=?, remote_key=?, size=?, checksum=?, gbak_exit=?, "
    "upload_ms=?, error=?, log=?, kind=?, source_run=?, tables=?, deep_check=?, deep_check_at=?, "
    "deep_check_error=?, sha256=?, hint=?, deep_check_tables=?, level=?, nbk_guid=?, nbk_parent=? WHERE id=?";
#define TARNWELL_RUN_COLUMNS(log)                                                                          \
  "SELECT id, job_id, started_at, finished_at, status, local_path, remote_key, size, checksum, gbak_exit, " \
  "upload_ms, error, " log ", kind, source_run, tables, deep_check, deep_check_at, deep_check_error, sha256, hint, " \
  "deep_check_tables, copy_removed_at, level, nbk_guid, nbk_parent " \
  "FROM runs "
constexpr const char* kGet = TARNWELL_RUN_COLUMNS("log") "WHERE id=?";
constexpr const char* kListJob = TARNWELL_RUN_COLUMNS("''") "WHERE job_id=? ORDER BY started_at DESC LIMIT ?";
constexpr const char* kListRecent = TARNWELL_RUN_COLUMNS("''") "ORDER BY started_at DESC LIMIT ?";
#undef TARNWELL_RUN_COLUMNS
constexpr const char* kMarkRemoved = "UPDATE runs SET copy_removed_at=? WHERE id=? AND copy_removed_at IS NULL";
constexpr const char* kPrune =
    "DELETE FROM runs WHERE id NOT IN (SELECT id FROM runs ORDER BY started_at DESC LIMIT ?)";
constexpr const char* kShrink =
    "UPDATE runs SET log = ? || substr(log, -120000) WHERE log IS NOT NULL AND length(log) > 160000";
constexpr int64_t kVacuumFileSize = 8 << 20;
constexpr const char* kRunning = "SELECT id FROM runs WHERE status='running'";
// Only a row still "running" changes: a run that ended meanwhile keeps its own result.
constexpr const char* kMarkInterrupted =
    "UPDATE runs SET status='failed', error=?, log=coalesce(log, '') || ? WHERE id=? AND status='running'";

// Another process (the command line, a second window) may hold the write lock for a moment.
constexpr int kBusyTimeoutMS = 5000;

Error sqlError(sqlite3* db) {
  return Error(sqlite3_errmsg(db));
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Status Prepared() const {
    if (rc_ != SQLITE_OK) return Fail(sqlError(db_));
    return Ok();
  }
  void Text(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(st_); }

  std::string ColText(int i) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, i))) : std::string();
  }
  bool ColNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Lets a long statement stop when the caller's context ends.
class CtxGuard {
 public:
  CtxGuard(sqlite3* db, const Context& ctx) : db_(db), ctx_(ctx) {
    sqlite3_progress_handler(db_, 1000, &CtxGuard::check, this);
  }
  ~CtxGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  // The error of a failed statement: the context's when it ended, else SQLite's.
  Error Err() const {
    if (auto st = ctx_.Err(); !st) return st.error();
    return sqlError(db_);
  }

 private:
  static int check(void* self) { return static_cast<CtxGuard*>(self)->ctx_.Done() ? 1 : 0; }
  sqlite3* db_;
  const Context& ctx_;
};

void bindTime(Stmt& s, int i, SysTime t) {
  if (IsZero(t)) {
    s.Null(i);
  } else {
    s.Text(i, FormatRunTime(t));
  }
}

RunRecord scanRun(const Stmt& s) {
  RunRecord r;
  r.id = s.ColText(0);
  r.job_id = s.ColText(1);
  r.started_at = s.ColNull(2) ? kZeroTime : ParseRunTime(s.ColText(2));
  r.finished_at = s.ColNull(3) ? kZeroTime : ParseRunTime(s.ColText(3));
  // A status this version does not know never passes for a good one.
  r.status = ParseRunStatus(s.ColText(4)).value_or(RunStatus::Failed);
  r.local_path = s.ColText(5);
  r.remote_key = s.ColText(6);
  r.size = s.ColInt(7);
  r.checksum = s.ColText(8);
  r.gbak_exit = int(s.ColInt(9));
  r.upload_ms = s.ColInt(10);
  r.error = s.ColText(11);
  r.log = s.ColText(12);
  r.kind = s.ColText(13);
  r.source_run = s.ColText(14);
  r.tables = s.ColText(15);
  r.deep_check = s.ColText(16);
  r.deep_check_at = s.ColNull(17) ? kZeroTime : ParseRunTime(s.ColText(17));
  r.deep_check_error = s.ColText(18);
  r.sha256 = s.ColText(19);
  r.hint = s.ColText(20);
  r.deep_check_tables = s.ColText(21);
  r.copy_removed_at = s.ColNull(22) ? kZeroTime : ParseRunTime(s.ColText(22));
  r.level = s.ColNull(23) ? -1 : int(s.ColInt(23));
  r.nbk_guid = s.ColText(24);
  r.nbk_parent = s.ColText(25);
  return r;
}

// The columns of later versions, added to a file made by an earlier one.
Status addMissingColumns(sqlite3* db) {
  std::set<std::string> have;
  {
    Stmt s(db, "PRAGMA table_info(runs)");
    if (auto p = s.Prepared(); !p) return p;
    while (s.Step() == SQLITE_ROW) have.insert(s.ColText(1));
  }
  for (const auto& [name, type] : kAddedColumns) {
    if (have.count(name)) continue;
    std::string sql = fmt::format("ALTER TABLE runs ADD COLUMN {} {}", name, type);
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(sqlError(db));
  }
  return Ok();
}

// The later columns, from position i on, in the order of kAddedColumns.
void bindAdded(Stmt& s, int i, const RunRecord& r) {
  s.Text(i, r.kind);
  s.Text(i + 1, r.source_run);
  s.Text(i + 2, r.tables);
  s.Text(i + 3, r.deep_check);
  bindTime(s, i + 4, r.deep_check_at);
  s.Text(i + 5, r.deep_check_error);
  s.Text(i + 6, r.sha256);
  s.Text(i + 7, r.hint);
  s.Text(i + 8, r.deep_check_tables);
}

// An incremental backup's place in its chain, from position i on.
void bindChain(Stmt& s, int i, const RunRecord& r) {
  s.Int(i, r.level);
  s.Text(i + 1, r.nbk_guid);
  s.Text(i + 2, r.nbk_parent);
}

// runs.db and the files SQLite keeps beside it are private: a new database is made 0600 here, before
// SQLite would make it by the umask, and SQLite gives its journal (-journal, or -wal and -shm) the
// database's mode. Files of ours that an earlier version left readable by others are tightened; another
// user's are left as they are.
Status privateDatabase(const std::string& path) {
  if (auto made = platform::File::Open(path, platform::File::Mode::CreateNew, 0600);
      !made && !platform::IsAlreadyExists(made.error())) {
    return Fail(made.error().Wrapf("open history {}", path));
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    auto st = platform::InfoNoFollow(path + suffix);
    if (st && st->is_regular && st->owner == platform::EffectiveUser() && (st->perms & 077) != 0) {
      if (auto ch = platform::SetPerms(path + suffix, st->perms & 0700); !ch) {
        return Fail(ch.error().Wrapf("chmod {}", path + suffix));
      }
    }
  }
  return Ok();
}

}  // namespace

std::string clipStoredLog(std::string log) {
  if (log.size() <= kMaxStoredLog) return log;
  size_t start = log.size() - (kMaxStoredLog - kLogClippedMarker.size());
  while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) start++;
  std::string out;
  out.reserve(kLogClippedMarker.size() + log.size() - start);
  out.append(kLogClippedMarker);
  out.append(log, start);
  return out;
}

Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& folder) {
  std::string dir = folder.empty() ? config::DefaultDir() : folder;
  if (auto st = platform::MakeOwnDirPrivate(dir); !st) return Fail(st.error());
  std::string path = UTF8Of(PathOf(dir) / "runs.db");
  if (auto st = privateDatabase(path); !st) return Fail(st.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db ? sqlError(db) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(e.Wrapf("open history {}", path));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMS);
  // migrate
  if (sqlite3_exec(db, std::string(kSchema).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      !addMissingColumns(db)) {
    // The file is named: "file is not a database" alone does not say which one.
    Error e = sqlError(db).Wrapf("open history {}", path);
    sqlite3_close_v2(db);
    return Fail(e);
  }
  std::unique_ptr<SQLiteStore> s(new SQLiteStore(db, path));
  (void)shrinkLargeLogs(*s);
  (void)s->MarkInterruptedRuns();
  return s;
}

Status shrinkLargeLogs(SQLiteStore& s) {
  std::lock_guard lock(s.mu_);
  if (!s.db_) return Fail(Error("sql: database is closed"));
  Stmt st(s.db_, kShrink);
  if (auto p = st.Prepared(); !p) return p;
  st.Text(1, std::string(kLogClippedMarker));
  if (st.Step() != SQLITE_DONE) return Fail(sqlError(s.db_));
  if (sqlite3_changes(s.db_) > 0) {
    std::error_code ec;
    auto size = fs::file_size(PathOf(s.path_), ec);
    if (!ec && int64_t(size) >= kVacuumFileSize)
      (void)sqlite3_exec(s.db_, "VACUUM", nullptr, nullptr, nullptr);
  }
  return Ok();
}

std::string SQLiteStore::lockPath(const std::string& id) const {
  return UTF8Of(PathOf(path_).parent_path() / kRunningDir / (id + ".lock"));
}

void SQLiteStore::holdRunLock(const std::string& id) {
  // Run ids are UUIDs; anything else cannot name a file safely and simply goes without a lock.
  if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) return;
  std::string dir = UTF8Of(PathOf(path_).parent_path() / kRunningDir);
  if (!platform::MakeOwnDirPrivate(dir)) return;
  auto f = platform::File::Open(lockPath(id), platform::File::Mode::ReadWriteCreate, 0600);
  if (!f) return;
  if (auto got = f->TryLock(); !got || !*got) return;
  std::lock_guard lock(locksMu_);
  runLocks_[id] = std::move(*f);
}

void SQLiteStore::releaseRunLock(const std::string& id) {
  platform::File f;
  {
    std::lock_guard lock(locksMu_);
    auto it = runLocks_.find(id);
    if (it == runLocks_.end()) return;
    f = std::move(it->second);
    runLocks_.erase(it);
  }
  // Removed while still locked, so a process that finds the file afterwards makes a new one.
  (void)platform::RemoveFile(lockPath(id));
  (void)f.Close();
}

Result<int> SQLiteStore::MarkInterruptedRuns() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(Error("sql: database is closed"));
    Stmt s(db_, kRunning);
    if (auto p = s.Prepared(); !p) return Fail(p.error());
    for (;;) {
      int rc = s.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(sqlError(db_));
      ids.push_back(s.ColText(0));
    }
  }
  int marked = 0;
  for (const auto& id : ids) {
    {
      std::lock_guard lock(locksMu_);
      if (runLocks_.count(id)) continue;  // our own run under way
    }
    if (id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) continue;
    // A run of another process holds its file locked; a lock we can take means nobody runs it any more.
    // Without the folder (rows of earlier versions) nobody can hold a lock either.
    std::string path = lockPath(id);
    platform::File f;
    if (auto opened = platform::File::Open(path, platform::File::Mode::ReadWrite)) {
      f = std::move(*opened);
      if (auto got = f.TryLock(); !got || !*got) continue;
    } else if (!platform::IsNotFound(opened.error())) {
      continue;
    }
    std::string tail = fmt::format("\n--- resultado ---\nstatus: failed\nerro: {}\n", kInterruptedText);
    {
      std::lock_guard lock(mu_);
      if (db_) {
        Stmt u(db_, kMarkInterrupted);
        if (u.Prepared()) {
          u.Text(1, std::string(kInterruptedText));
          u.Text(2, tail);
          u.Text(3, id);
          if (u.Step() == SQLITE_DONE && sqlite3_changes(db_) > 0) marked++;
        }
      }
    }
    if (f.IsOpen()) {
      (void)platform::RemoveFile(path);
      (void)f.Close();
    }
  }
  return marked;
}

SQLiteStore::~SQLiteStore() { (void)Close(); }

Status SQLiteStore::Close() {
  {
    std::lock_guard lock(locksMu_);
    for (auto& [id, f] : runLocks_) {
      (void)platform::RemoveFile(lockPath(id));
      (void)f.Close();
    }
    runLocks_.clear();
  }
  std::lock_guard lock(mu_);
  if (!db_) return Ok();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
  return Ok();
}

// Every operation starts alike: the connection to itself, a store still open, a context still running.
#define TARNWELL_STORE_BEGIN(ctx)                             \
  std::lock_guard lock(mu_);                                  \
  if (!db_) return Fail(Error("sql: database is closed"));    \
  if (auto cst = (ctx).Err(); !cst) return Fail(cst.error()); \
  CtxGuard guard(db_, (ctx))

Status SQLiteStore::InsertRun(const Context& ctx, const RunRecord& r) {
  // The lock exists before the row, so nobody can see the row "running" without it.
  if (r.status == RunStatus::Running) holdRunLock(r.id);
  auto st = insertRow(ctx, r);
  if (!st) releaseRunLock(r.id);
  return st;
}

Status SQLiteStore::insertRow(const Context& ctx, const RunRecord& r) {
  TARNWELL_STORE_BEGIN(ctx);
  Stmt s(db_, kInsert);
  if (auto p = s.Prepared(); !p) return p;
  s.Text(1, r.id);
  s.Text(2, r.job_id);
  s.Text(3, FormatRunTime(r.started_at));
  bindTime(s, 4, r.finished_at);
  s.Text(5, std::string(StatusText(r.status)));
  s.Text(6, r.local_path);
  s.Text(7, r.remote_key);
  s.Int(8, r.size);
  s.Text(9, r.checksum);
  s.Int(10, r.gbak_exit);
  s.Int(11, r.upload_ms);
  s.Text(12, r.error);
  s.Text(13, clipStoredLog(r.log));
  bindAdded(s, 14, r);
  bindTime(s, 23, r.copy_removed_at);
  bindChain(s, 24, r);
  if (s.Step() != SQLITE_DONE) return Fail(guard.Err());
  return Ok();
}

Status SQLiteStore::UpdateRun(const Context& ctx, const RunRecord& r) {
  auto st = updateRow(ctx, r);
  // Only a stored end lets the lock go; a run whose end could not be written is found at the next start.
  if (st && r.status != RunStatus::Running) releaseRunLock(r.id);
  return st;
}

Status SQLiteStore::updateRow(const Context& ctx, const RunRecord& r) {
  TARNWELL_STORE_BEGIN(ctx);
  Stmt s(db_, kUpdate);
  if (auto p = s.Prepared(); !p) return p;
  bindTime(s, 1, r.finished_at);
  s.Text(2, std::string(StatusText(r.status)));
  s.Text(3, r.local_path);
  s.Text(4, r.remote_key);
  s.Int(5, r.size);
  s.Text(6, r.checksum);
  s.Int(7, r.gbak_exit);
  s.Int(8, r.upload_ms);
  s.Text(9, r.error);
  s.Text(10, clipStoredLog(r.log));
  bindAdded(s, 11, r);
  bindChain(s, 20, r);
  s.Text(23, r.id);
  if (s.Step() != SQLITE_DONE) return Fail(guard.Err());
  return Ok();
}

Error NoSuchRun(const std::string& id) {
  return Error::Format("nenhuma execução com o ID {}", id).With(kind::NotFound{});
}

Result<RunRecord> SQLiteStore::GetRun(const Context& ctx, const std::string& id) {
  TARNWELL_STORE_BEGIN(ctx);
  Stmt s(db_, kGet);
  if (auto p = s.Prepared(); !p) return Fail(p.error());
  s.Text(1, id);
  int rc = s.Step();
  if (rc == SQLITE_DONE) return Fail(Error(std::string(kNoRowsText)).With(kind::NotFound{}));
  if (rc != SQLITE_ROW) return Fail(guard.Err());
  RunRecord r = scanRun(s);
  r.log = clipStoredLog(std::move(r.log));
  return r;
}

namespace {
Result<std::vector<RunRecord>> scanRuns(Stmt& s, const CtxGuard& guard) {
  std::vector<RunRecord> out;
  for (;;) {
    int rc = s.Step();
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return Fail(guard.Err());
    out.push_back(scanRun(s));
  }
}
}  // namespace

Result<std::vector<RunRecord>> SQLiteStore::ListRuns(const Context& ctx, const std::string& jobID,
                                                     int limit) {
  TARNWELL_STORE_BEGIN(ctx);
  if (limit <= 0) limit = 50;
  Stmt s(db_, kListJob);
  if (auto p = s.Prepared(); !p) return Fail(p.error());
  s.Text(1, jobID);
  s.Int(2, limit);
  return scanRuns(s, guard);
}

Result<std::vector<RunRecord>> SQLiteStore::ListRecent(const Context& ctx, int limit) {
  TARNWELL_STORE_BEGIN(ctx);
  if (limit <= 0) limit = 20;
  Stmt s(db_, kListRecent);
  if (auto p = s.Prepared(); !p) return Fail(p.error());
  s.Int(1, limit);
  return scanRuns(s, guard);
}

Status SQLiteStore::MarkCopyRemoved(const Context& ctx, const std::string& id, SysTime at) {
  TARNWELL_STORE_BEGIN(ctx);
  Stmt s(db_, kMarkRemoved);
  if (auto p = s.Prepared(); !p) return p;
  bindTime(s, 1, at);
  s.Text(2, id);
  if (s.Step() != SQLITE_DONE) return Fail(guard.Err());
  return Ok();
}

Status SQLiteStore::PruneRuns(const Context& ctx, int keep) {
  if (keep <= 0) return Ok();
  TARNWELL_STORE_BEGIN(ctx);
  Stmt s(db_, kPrune);
  if (auto p = s.Prepared(); !p) return p;
  s.Int(1, keep);
  if (s.Step() != SQLITE_DONE) return Fail(guard.Err());
  return Ok();
}

}  // namespace tarnwell::history
