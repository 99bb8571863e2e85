// One run of one backup job: the plan resolved once, then its steps in order, each recorded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backup/archive.h"
#include "backup/recorder.h"
#include "base/context.h"
#include "config/config.h"
#include "jobs/store.h"

namespace tarnwell::backup {

class Engine {
 public:
  config::FilePtr Config;
  std::shared_ptr<jobs::Store> Store;  // may be null: nothing is recorded
  ProgressFunc Progress;
  LiveUpdateFunc Live;

  RunOutcome RunJob(const Context& ctx, const std::string& jobID);
};

// How long the post-actions of a cancelled run may take.
inline constexpr std::chrono::minutes kPostActionsAfterCancel{2};

// The staging file of a run: <root>/<job>/<local time>-<runTag><ext>, its folder private to this user. An
// empty root means the user's working folder.
Result<std::string> StagingPath(const std::string& root, const std::string& jobID, ArchiveKind kind,
                                std::string_view runTag = "");
std::string StagingFbkPath(const std::string& finalPath, ArchiveKind kind);
Result<std::string> defaultStaging();
// Removes the run's staging files, and their folder when nothing else is left in it.
Status cleanupStaging(const std::string& finalPath, const std::string& fbkPath);
// A random version-4 UUID in its 36-character lower-case form.
std::string NewRunID();

}  // namespace tarnwell::backup
