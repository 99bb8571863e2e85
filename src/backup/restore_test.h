// The restore test: a .fbk is proved by restoring it into a temporary database that is thrown away.
#pragma once

#include <string>

#include "backup/gbak_runner.h"
#include "base/error.h"
#include "config/config.h"

namespace tarnwell::backup {

struct RestoreTestResult {
  std::string output;
  Status err;
};

// Not bound to any context: once started, a restore test runs to its end.
RestoreTestResult RestoreTest(const config::FirebirdProfile& profile, const std::string& password,
                        const std::string& backupPath, const LineFunc& onLine);

}  // namespace tarnwell::backup
