// Getting a database back from a recorded run: its stored copy fetched and proved, unpacked, restored by
// gbak under a temporary name beside the target and only then put in place. An incremental copy brings its
// whole chain down to level 0, made whole by nbackup and proved before it takes the target's name. The
// same road into a throwaway database tests a stored copy itself, table by table against what the backup
// wrote. This room holds every check of a stored copy (the lighter re-check is in recheck.h); the proof a
// backup makes of its own .fbk before storing it is a step of the backup (backup/restore_test.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/engine.h"
#include "backup/runlog.h"
#include "backup/table_counts.h"
#include "base/context.h"
#include "config/config.h"
#include "history/store.h"
#include "restore/chain.h"
#include "storage/manifest.h"

namespace tarnwell::restore {

struct Options {
  // The database file to create on this machine, or "host/port:path" on the server of a saved connection.
  std::string target;
  bool replace = false;          // an existing database at target may be replaced
  int64_t page_size = 0;         // gbak's -page_size; 0 keeps the backup's
  std::string archive_password;  // for a ZIP; empty: the job's saved password
};

// The error of a restore the user cancelled.
inline constexpr std::string_view kCancelled = "restauração cancelada pelo usuário";

class Restorer {
 public:
  config::FilePtr Config;
  std::shared_ptr<history::Store> Store;  // required: the source run is read from it, the restore written to it
  backup::ProgressFunc Progress;
  backup::LiveUpdateFunc Live;
  std::shared_ptr<tarnwell::Clock> Time = SystemClock();  // the restore's start and end, a check's time

  // Restores the stored copy of run runID into opts.target. Recorded in the history as a run of kind
  // "restore" of the same job, with its own log. Nothing is left under the target name unless it succeeds.
  backup::RunOutcome Restore(const Context& ctx, const std::string& runID, const Options& opts);

  // Tests the stored copy of run runID: fetched, unpacked, restored into a temporary database and compared
  // with the backup's record counts per table. The outcome is written onto the run (deep_check…); the
  // returned record is the run as updated.
  backup::RunOutcome DeepCheck(const Context& ctx, const std::string& runID, const std::string& archivePassword = "");

  // A copy known from its destination alone (another machine made it): the destination, the key as the
  // destination lists it and, when there is one, its manifest, whose size and SHA-256 prove the download
  // and whose table counts prove a test. After UseCopyAt, Restore and DeepCheck of its run id (the
  // manifest's, or the key) work on it; a test's outcome is returned, not written onto any run.
  void UseCopyAt(const config::CloudProfile& dest, const std::string& key, int64_t listedSize,
                 const std::optional<storage::Manifest>& manifest);
  // The run id UseCopyAt answers to.
  std::string CopyAtID() const;

  // The stored copy of run runID, downloaded into a private folder of its own and proved (size and
  // checksum) as a restore does, for the user to take elsewhere. Nothing is recorded. The caller removes
  // the folder.
  struct Fetched {
    std::string path, folder, name;
    int64_t size = 0;
  };
  Result<Fetched> FetchCopy(const Context& ctx, const std::string& runID);

 private:
  struct Source;
  std::shared_ptr<Source> copyAt_;
  Result<Source> source(const Context& ctx, const std::string& runID);
  Result<std::string> fetchAndUnpack(const Context& ctx, const Source& src, const std::string& dir,
                                     const std::string& typedPassword);
  // One stored copy downloaded and proved, its progress told between from and to percent.
  Result<std::string> fetchOne(const Context& ctx, storage::Destination& dest, const history::RunRecord& copy,
                               const std::string& dir, int from, int to);
  // A downloaded copy unpacked when it is a gzip or a ZIP (typed password, else the job's).
  Result<std::string> unpack(const Source& src, const std::string& file, const std::string& typedPassword);
  // An incremental copy's whole chain, level 0 first: each link downloaded, proved and unpacked.
  struct ChainFiles {
    std::vector<Link> links;
    std::vector<std::string> paths;  // the unpacked files, one per link
  };
  Result<ChainFiles> fetchChain(const Context& ctx, const Source& src, const std::string& dir,
                                const std::string& typedPassword);
  // nbackup -R of the chain into db (a file that must not exist), then the restored database proved.
  Result<backup::TableMap> nbkRestore(const Context& ctx, const Source& src, const ChainFiles& chain,
                                      const std::string& db);
  Result<backup::TableMap> restoreChain(const Context& ctx, const Source& src, const Options& opts,
                                        const std::string& dir, const std::string& temp);
  // The finished database at temp takes the target's name.
  Status place(const std::string& temp, const Options& opts);
  // The stored copy restored into a throwaway database in dir; defect says whether a failure is the copy's.
  Result<backup::TableMap> testRestore(const Context& ctx, const Source& src, const std::string& dir,
                                       const std::string& archivePassword, bool& defect);
  struct Into;
  Result<backup::TableMap> gbakRestore(const Context& ctx, const Source& src, const std::string& fbk, Into& into);
  Result<backup::TableMap> restoreLocal(const Context& ctx, const Source& src, const std::string& fbk,
                                        const Options& opts, const std::string& temp);
  Result<backup::TableMap> restoreOnServer(const Context& ctx, const Source& src, const std::string& fbk,
                                           const Options& opts, const config::FirebirdProfile* conn,
                                           const std::string& workDir);
  // Server cleanups a replacement needs: dropping a database, and a failed gbak's error with what it left
  // dropped; and whether the old database still opens.
  struct ServerSteps {
    std::function<Status(const std::string& dsn)> drop;
    std::function<Error(const Error& err, Into& into)> failed;
    std::function<bool()> oldOpens;
  };
  // gbak -rep over the target once the copy was proved at proofDB, which stays until the replacement is
  // whole (and stays for good when the old database is gone and the new one is not there).
  Result<backup::TableMap> replaceOnServer(const Source& src, const std::string& fbk, const Into& base,
                                           const std::string& proofDB, const ServerSteps& steps,
                                           const Context& ctx);
  // Fetches, unpacks and restores into the target; temp names the local temporary left to remove, if any.
  Status restoreInto(const Context& ctx, const Source& src, const Options& opts,
                     const config::FirebirdProfile* conn, std::string& temp);
  void report(const std::string& stage, int percent, const std::string& message);

  std::mutex mu_;
  std::shared_ptr<backup::RunLog> log_;
  std::string logShown_;  // the log as last handed to Live, rebuilt at most every few hundred ms
  std::optional<MonoTime> logShownAt_;
  history::RunRecord live_;
};

}  // namespace tarnwell::restore
