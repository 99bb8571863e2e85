// The restore test: a .fbk is proved by restoring it into a temporary database that is thrown away.
#pragma once

#include <string>

#include "backup/gbak_runner.h"
#include "base/error.h"
#include "config/config.h"
#include "process/process.h"

namespace tarnwell::backup {

struct RestoreTestResult {
  std::string output;
  Status err;
};

// Not bound to any context: once started, a restore test runs to its end.
RestoreTestResult RestoreTest(const config::FirebirdProfile& profile, const std::string& password,
                        const std::string& backupPath, const LineFunc& onLine);

// What a restore test needs before its gbak starts: the program, a new temporary database name and the
// embedded engine's lock folder.
struct RestoreTarget {
  std::string gbak;
  std::string temp;
  std::string lockDir;
};
Result<RestoreTarget> PrepareRestoreTest(const config::FirebirdProfile& profile);

// gbak -c of `from` (a path, or "stdin" for its standard input) into the target's temporary database.
process::Command RestoreTestCommand(const config::FirebirdProfile& profile, const std::string& password,
                                    const RestoreTarget& target, const std::string& from);

// The restore's end judged as the restore test judges it; the temporary database is removed.
RestoreTestResult FinishRestoreTest(const StreamResult& r, const std::string& temp);

}  // namespace tarnwell::backup
