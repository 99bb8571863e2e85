// Everything one run of a job needs, resolved once from one configuration snapshot before anything is
// recorded: a run never looks its job up again, and a reload meanwhile cannot change it halfway.
#pragma once

#include <string>

#include "backup/archive.h"
#include "backup/runlog.h"
#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

struct RunPlan {
  config::FilePtr config;  // the snapshot the run started with
  config::BackupJob job;
  config::FirebirdProfile connection;
  config::CloudProfile destination;
  std::vector<config::CloudProfile> copies;  // the further destinations (copy_to), in the job's order
  std::string db_password;
  std::string archive_password;  // empty: no ZIP
  ArchiveKind kind = ArchiveKind::ArchiveNone;
  // Set when the run opens: the names carry its id.
  std::string staging_path;  // what is stored: the archive, or the .fbk itself
  std::string fbk_path;      // what gbak writes
  // Where a folder shared with the database server may be made when the staging folder is out of its
  // reach (the system's shared temporary folder).
  std::string shared_temp;
};

// The job with its connection, destination and secrets. Fails, recording nothing, when the job is missing
// or disabled, a profile is missing or a secret cannot be read.
Result<RunPlan> PlanRun(config::FilePtr cfg, const std::string& jobID);

// The "configuração" section of the run log.
void LogPlan(RunLog& log, const RunPlan& plan);

}  // namespace tarnwell::backup
