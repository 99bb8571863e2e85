// One run of one backup job: the plan resolved once, then its steps in order, each recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/archive.h"
#include "backup/recorder.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "history/store.h"
#include "platform/account.h"
#include "storage/destination.h"

namespace tarnwell::backup {

class Engine {
 public:
  config::FilePtr Config;
  std::shared_ptr<history::Store> Store;  // may be null: nothing is recorded
  ProgressFunc Progress;
  LiveUpdateFunc Live;
  std::shared_ptr<tarnwell::Clock> Time = SystemClock();  // the run's start and end, staging and key times
  // Where a folder shared with the database server goes when the staging folder is out of its reach.
  std::string SharedTemp = platform::SharedTempDir();
  // Opens the job's destination; unset: storage::NewFromProfile. Tests that are not about storage give
  // one of their own.
  std::function<Result<std::unique_ptr<storage::Destination>>(const Context&, const config::CloudProfile&)>
      OpenDestination;

  RunOutcome RunJob(const Context& ctx, const std::string& jobID);
};

// How long the post-actions of a cancelled run may take.
inline constexpr std::chrono::minutes kPostActionsAfterCancel{2};

// The staging file of a run: <root>/<job>/<local time>-<runTag><ext>, its folder private to this user. An
// empty root means the user's working folder.
Result<std::string> StagingPath(const std::string& root, const std::string& jobID, ArchiveKind kind, SysTime at,
                                std::string_view runTag = "");
// A random version-4 UUID in its 36-character lower-case form.
std::string NewRunID();

}  // namespace tarnwell::backup
