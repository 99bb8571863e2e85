// The run history as the rest of the system reaches it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "history/run_record.h"

namespace tarnwell::history {

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Close() = 0;
  // Fails with "sql: no rows in result set", kind::NotFound, when the run is not stored.
  virtual Result<RunRecord> GetRun(const Context& ctx, const std::string& id) = 0;
  virtual Status InsertRun(const Context& ctx, const RunRecord& r) = 0;
  // Newest first, without logs; limit <= 0 means 20.
  virtual Result<std::vector<RunRecord>> ListRecent(const Context& ctx, int limit) = 0;
  // One job's runs, newest first, without logs; limit <= 0 means 50.
  virtual Result<std::vector<RunRecord>> ListRuns(const Context& ctx, const std::string& jobID,
                                                  int limit) = 0;
  // Keeps the newest `keep` runs of all jobs together; keep <= 0 does nothing.
  virtual Status PruneRuns(const Context& ctx, int keep) = 0;
  // Changes everything but job_id, started_at and copy_removed_at; an unknown id changes nothing.
  virtual Status UpdateRun(const Context& ctx, const RunRecord& r) = 0;
  // Writes down that the run's stored copy was deleted (by retention) at `at`; the first time stays.
  virtual Status MarkCopyRemoved(const Context& ctx, const std::string& id, SysTime at) = 0;
};

// What people are told of a run id the history does not have ("nenhuma execução com o ID …"), kind::NotFound.
Error NoSuchRun(const std::string& id);

}  // namespace tarnwell::history
