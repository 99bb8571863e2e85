// The run history in the SQLite database runs.db of the data folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "history/store.h"
#include "platform/file.h"

struct sqlite3;

namespace tarnwell::history {

inline constexpr size_t kMaxStoredLog = 160000;
// 80 bytes, ending in a line feed.
inline constexpr std::string_view kLogClippedMarker =
    "[log reduzido automaticamente \xe2\x80\x94 a sa\xc3\xad"
    "da completa do gbak n\xc3\xa3o \xc3\xa9 armazenada]\n";
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";
// What a run left "running" by a process that ended without finishing it is marked with.
inline constexpr std::string_view kInterruptedText =
    "execu\xc3\xa7\xc3\xa3o interrompida: o programa terminou antes do fim do backup";
// The folder beside runs.db holding one locked file per run in progress.
inline constexpr std::string_view kRunningDir = "running";

// Caps a log at kMaxStoredLog bytes: the marker and the tail, cut at a character boundary.
std::string clipStoredLog(std::string log);

class SQLiteStore final : public Store {
 public:
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  Status Close() override;
  Result<RunRecord> GetRun(const Context& ctx, const std::string& id) override;
  Status InsertRun(const Context& ctx, const RunRecord& r) override;
  Result<std::vector<RunRecord>> ListRecent(const Context& ctx, int limit) override;
  Result<std::vector<RunRecord>> ListRuns(const Context& ctx, const std::string& jobID, int limit) override;
  Status PruneRuns(const Context& ctx, int keep) override;
  Status MarkCopyRemoved(const Context& ctx, const std::string& id, SysTime at) override;
  Status UpdateRun(const Context& ctx, const RunRecord& r) override;

  const std::string& Path() const { return path_; }

  // Marks runs still "running" whose process is gone (nobody holds their lock) as "failed" with
  // kInterruptedText; returns how many were marked. Runs under way in any process are left alone.
  Result<int> MarkInterruptedRuns();

 private:
  friend Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& folder);
  friend Status shrinkLargeLogs(SQLiteStore& s);
  SQLiteStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  Status insertRow(const Context& ctx, const RunRecord& r);
  Status updateRow(const Context& ctx, const RunRecord& r);
  std::string lockPath(const std::string& id) const;
  // Held while a run inserted as "running" by this process is under way; the kernel drops it when the
  // process dies, however it dies.
  void holdRunLock(const std::string& id);
  void releaseRunLock(const std::string& id);

  // One connection shared by every thread: each operation holds mu_ from its first statement to the
  // last read of SQLite's error text, so threads never see each other's statements or errors.
  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
  std::mutex locksMu_;
  std::map<std::string, platform::File> runLocks_;  // run id -> its locked file
};

// Opens (creating when needed) runs.db in folder; an empty folder means the data folder.
Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& folder);

// Shortens logs stored by earlier versions; VACUUM when rows changed and the file reached 8 MiB.
Status shrinkLargeLogs(SQLiteStore& s);

}  // namespace tarnwell::history
