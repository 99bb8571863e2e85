// The restore test: a .fbk is proved by restoring it into a temporary database that is thrown away.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/gbak_runner.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/file.h"
#include "process/process.h"

namespace tarnwell::backup {

struct RestoreTestResult {
  std::string output;
  Status err;
  std::string medium;  // where the temporary database was, and why: a line for the log
  bool inMemory = false;
};

// Where the temporary database goes. Memory (a tmpfs) spares the disk a whole copy of the database that
// is thrown away seconds later; it is taken only when the database is sure to fit with room to spare.
struct MediumFacts {
  std::optional<std::string> memoryDir;  // the folder held in memory, when the system has one
  std::optional<std::uint64_t> memoryFree, memoryAvailable;  // its free space; the system's MemAvailable
  std::optional<std::int64_t> expected;                      // the restored database's expected size
};
struct MediumChoice {
  bool memory = false;
  std::string why;  // "banco temporário: …"
};
MediumChoice ChooseRestoreMedium(const MediumFacts& f);

// The expected size of the restored database: the live database's file when it is on this machine and
// readable (a restore is never much larger: no old record versions, no free pages), else twice a finished
// .fbk (which holds no index pages); none when neither is known.
std::optional<std::int64_t> ExpectedRestoreSize(const config::FirebirdProfile& profile,
                                                std::optional<std::int64_t> fbkSize);

// Not bound to any context: once started, a restore test runs to its end. allowMemory false keeps the
// temporary database in the staging folder (a restore that failed in memory is judged again there).
RestoreTestResult RestoreTest(const config::FirebirdProfile& profile, const std::string& password,
                              const std::string& backupPath, const LineFunc& onLine, bool allowMemory = true);

// What a restore test needs before its gbak starts: the program, a new temporary database name and the
// embedded engine's lock folder. In memory the database has a private folder of its own, held by a lock
// while the test lives (so one left by a process that died is known and removed by the next test).
struct RestoreTarget {
  std::string gbak;
  std::string temp;
  std::string lockDir;
  MediumChoice medium;
  std::string memoryDir;  // the test's own folder in memory; empty on disk
  std::shared_ptr<platform::FileLock> memoryLock;
};
Result<RestoreTarget> PrepareRestoreTest(const config::FirebirdProfile& profile,
                                         std::optional<std::int64_t> expected, bool allowMemory = true);

// gbak -c of `from` (a path, or "stdin" for its standard input) into the target's temporary database.
process::Command RestoreTestCommand(const config::FirebirdProfile& profile, const std::string& password,
                                    const RestoreTarget& target, const std::string& from);

// Each line of the restore's gbak: when it says it made the database, the file is made this user's alone
// (the engine gives it group access when run by root).
void RestoreTestLine(const RestoreTarget& target, std::string_view line);

// The restore's end judged as the restore test judges it; the temporary database (and its folder in
// memory) is removed.
RestoreTestResult FinishRestoreTest(const StreamResult& r, const RestoreTarget& target);

// Removes the target's temporary database and its folder in memory, whatever state they are in.
void RemoveRestoreTarget(const RestoreTarget& target);

}  // namespace tarnwell::backup
