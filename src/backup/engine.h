// One run of one backup job, from the lookup of its settings to the recorded result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/actions.h"
#include "backup/archive.h"
#include "backup/runlog.h"
#include "base/context.h"
#include "config/config.h"
#include "jobs/store.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"

namespace tarnwell::backup {

struct LiveStatus {
  std::string RunID;
  std::string JobID;
  std::string Stage;
  int64_t Percent = 0;
  std::string Message;
  std::string Log;
  std::string Status;
  bool Active = false;
};

// Both may be called from any thread, including two output readers at once.
using ProgressFunc = std::function<void(const std::string& stage, int percent, const std::string& message)>;
using LiveUpdateFunc = std::function<void(LiveStatus)>;

struct RunOutcome {
  std::optional<jobs::RunRecord> record;  // absent when the job could not be started at all
  Status err;
};

class Engine {
 public:
  config::FilePtr Config;
  std::shared_ptr<jobs::Store> Store;               // may be null: nothing is recorded
  std::unique_ptr<storage::Destination> Storage;    // set to the destination opened for the run
  ProgressFunc Progress;
  LiveUpdateFunc Live;

  RunOutcome RunJob(const Context& ctx, const std::string& jobID);

  void report(const std::string& stage, int percent, const std::string& message);
  void emitLive(bool force, const std::string& logText);

 private:
  RunOutcome finishFail(const Context& ctx, const std::string& status, const Error& err);
  void pruneHistory(const Context& ctx);
  void closing(const Context& ctx, const config::BackupJob& job);
  void applyRetention(const Context& ctx, RunLog& log, const config::BackupJob& job,
                      const pathlayout::PathVars& vars, ArchiveKind kind, const std::string& key);
  template <class F>
  void withRun(F&& f) {
    std::lock_guard lock(liveMu);
    f(liveRun);
  }
  jobs::RunRecord runCopy();

  std::mutex liveMu;
  jobs::RunRecord liveRun;
  bool hasLiveRun = false;
  std::shared_ptr<RunLog> liveLog;
  std::chrono::steady_clock::time_point lastLive{};
  std::string stage;
  int percent = 0;
  std::string message;
  bool preActionsStarted = false;
};

// The error of a run the user cancelled.
inline constexpr std::string_view kCancelledByUser = "backup cancelado pelo usuário";
// How long the post-actions of a cancelled run may take.
inline constexpr std::chrono::minutes kPostActionsAfterCancel{2};

// The staging file of a run: <root>/<job>/<local time>-<runTag><ext>, its folder private to this user. An
// empty root means the user's working folder.
Result<std::string> StagingPath(const std::string& root, const std::string& jobID, ArchiveKind kind,
                                std::string_view runTag = "");
std::string StagingFbkPath(const std::string& finalPath, ArchiveKind kind);
Result<std::string> defaultStaging();
Status cleanupStaging(const std::string& finalPath, const std::string& fbkPath);
bool isDirNotEmpty(const std::optional<Error>& err);
// A random version-4 UUID in its 36-character lower-case form.
std::string NewRunID();

}  // namespace tarnwell::backup
