// Incremental backups with nbackup, Firebird's physical backup: level 0 is the whole database, level N the
// pages changed since the newest level N-1. Which level a run makes, how nbackup is run, and what the
// database's own record of its backups says.
#pragma once

#include <cctz/time_zone.h>

#include <map>
#include <string>

#include "backup/archive.h"
#include "backup/gbak_runner.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "history/run_record.h"
#include "pathlayout/pathlayout.h"
#include "storage/destination.h"

namespace tarnwell::backup {

// The newest copy of a level this job still has at its destination, from its history.
struct LevelCopy {
  int level = 0;
  SysTime at = history::kZeroTime;  // when its run started
  std::string guid;
  std::string builds_on_guid;
  std::string key;     // as the job rendered it (the manifest's)
  std::string stored;  // as the destination lists it
  int64_t size = 0;
  std::string sha256;
};
using NewestByLevel = std::map<int, LevelCopy>;

// The newest copy of each level of the job's incremental series at dest, from the destination alone (the
// history keeps only so many runs; the copies are what a chain is made of). stored is the series as dest
// lists it. A copy without a readable manifest cannot be a link: its GUID is unknown.
Result<NewestByLevel> NewestAt(const Context& ctx, storage::Destination& dest, const pathlayout::Series& stored);

// The newest copies of levels 0 … level-1, fetched from dest into dir, each checked against its manifest's
// size and SHA-256 and unpacked: the files nbackup -R needs before the one this run made, level 0 first.
Result<std::vector<std::string>> FetchChain(const Context& ctx, storage::Destination& dest,
                                            const NewestByLevel& newest, int level, const std::string& dir,
                                            const std::string& archivePassword);

struct LevelChoice {
  int level = 0;
  std::string why;  // one sentence for the run log
};

// The level a run makes at now: the lowest level whose schedule came due since the newest copy of it or
// of a level below; with none due (a run asked for by hand), the highest of the plan. Never above what
// the copies there can carry: a level N needs a level N-1 at least as new as every copy below it.
LevelChoice ChooseLevel(const config::BackupJob& job, const NewestByLevel& newest, SysTime now,
                        const cctz::time_zone& zone);

// The level lowered until everything it builds on is this job's: the database's newest backup of each
// level below (dbNewest, its GUIDs) must be the copy this job keeps of that level. Another tool's nbackup,
// or a run of ours whose copy never reached the destination, would otherwise leave a link nobody has.
LevelChoice KeepChainOurs(LevelChoice c, const NewestByLevel& newest, const std::map<int, std::string>& dbNewest);

// The key of an incremental copy: the job's rendered key without its ".fbk", then ".n<level>.nbk" and the
// archive's ending (".gz", ".zip"). level may be pathlayout::kLevelMark for a series.
std::string IncrementalKey(const std::string& rendered, char level, ArchiveKind kind);
inline std::string IncrementalKey(const std::string& rendered, int level, ArchiveKind kind) {
  return IncrementalKey(rendered, char('0' + level), kind);
}

// The database's own record of its nbackups (RDB$BACKUP_HISTORY): the GUID of the newest of each level.
Result<std::map<int, std::string>> DatabaseBackups(const Context& ctx, const std::string& isqlPath,
                                                   const config::FirebirdProfile& p, const std::string& password);

// Where nbackup can run: on this machine, reading the database file itself (its path is readable here).
bool CanReadDatabase(const config::FirebirdProfile& p);

// nbackup -B level of the database into outPath (made here, private), its messages to onLine.
GbakResult RunNbackup(const Context& ctx, const std::string& nbackupPath, const config::FirebirdProfile& p,
                      const std::string& password, int level, const std::string& outPath, const LineFunc& onLine);

// The same made by the server through its service manager (fbsvcmgr action_nbak): it reads its own file
// and writes serverFile, a new file on its machine.
GbakResult RunServiceNbackup(const Context& ctx, const std::string& fbsvcmgrPath, const config::FirebirdProfile& p,
                             const std::string& password, int level, const std::string& serverFile,
                             const LineFunc& onLine);

// nbackup locks the database for the copy (its writes go to a delta file until the lock ends); one that
// was killed leaves it locked. Ends the lock when the database is still in that state; says what it did.
Result<std::string> EndBackupLock(const Context& ctx, const std::string& isqlPath, const config::FirebirdProfile& p,
                                  const std::string& password);

// Whether path holds what nbackup writes for level: a database's header page for level 0, an increment
// ("NBAK") above it. A tool that ended well having written nothing fails here.
Status CheckNbackupFile(const std::string& path, int level);

// The line of nbackup's or the service's output that says what went wrong (not its frame of brackets and
// codes); "" when none.
std::string NbackupMessage(std::string_view output);

}  // namespace tarnwell::backup
