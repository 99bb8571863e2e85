// The record of one run while it goes on: its row in the history, its technical log, and what the pages
// and the terminal see of it live. Steps write through it and never touch the history themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/runlog.h"
#include "base/clock.h"
#include "base/context.h"
#include "history/store.h"

namespace tarnwell::backup {

struct LiveStatus {
  std::string run_id;
  std::string job_id;
  std::string stage;
  int64_t percent = 0;
  std::string message;
  std::string log;
  std::string status;
  bool active = false;
};

// Both may be called from any thread, including two output readers at once.
using ProgressFunc = std::function<void(const std::string& stage, int percent, const std::string& message)>;
using LiveUpdateFunc = std::function<void(LiveStatus)>;

struct RunOutcome {
  std::optional<history::RunRecord> record;  // absent when the job could not be started at all
  Status err;
};

// The error of a run the user cancelled.
inline constexpr std::string_view kCancelledByUser = "backup cancelado pelo usuário";

class RunRecorder {
 public:
  // store may be null: nothing is written. historyKeep below 1 keeps 100 runs.
  RunRecorder(std::shared_ptr<history::Store> store, int64_t historyKeep, ProgressFunc progress, LiveUpdateFunc live,
              std::shared_ptr<Clock> clock);

  // A new run of the job, "running", its log hooked to the live record, inserted in the history.
  void Open(const Context& ctx, const std::string& jobID, std::shared_ptr<RunLog> log);
  RunLog& Log() { return *log_; }
  std::string ID();
  history::RunRecord Copy();
  template <class F>
  void Update(F&& f) {
    std::lock_guard lock(mu_);
    f(run_);
  }

  // The stage, percent and message the caller shows; the live record follows at most every 450 ms.
  void Report(const std::string& stage, int percent, const std::string& message);

  // Writes the record with the log as it stands.
  void Save();
  // Writes down, on the job's earlier backups whose stored copy gone(remote_key) names, that retention
  // deleted it now. Returns how many runs it marked.
  int MarkCopiesRemoved(const std::string& jobID, const std::function<bool(const std::string&)>& gone);
  // Ends the run with status and error (a cancel recorded as the user's), writes it and prunes the history.
  RunOutcome RecordFailure(const Context& ctx, history::RunStatus status, const Error& err);
  // Ends the run as a success, writes it and prunes the history.
  RunOutcome RecordSuccess();
  // The copy is at some destinations and not others: recorded as partial, with what failed where, also
  // when the run was cancelled after a destination had its copy.
  // hint: the sentence the pages show (empty: made from err).
  RunOutcome RecordPartial(const Error& err, const std::string& hint = "");

 private:
  void emitLive(bool force, const std::string& logText);
  void finish(history::RunStatus status, const std::string& error, const Error* interruptedAt);

  std::shared_ptr<history::Store> store_;
  int64_t historyKeep_;
  ProgressFunc progress_;
  LiveUpdateFunc live_;
  std::shared_ptr<Clock> clock_;

  std::mutex mu_;  // the record and the live fields
  history::RunRecord run_;
  bool open_ = false;
  std::shared_ptr<RunLog> log_;
  std::optional<MonoTime> lastLive_;
  std::string stage_;
  int percent_ = 0;
  std::string message_;
};

}  // namespace tarnwell::backup
