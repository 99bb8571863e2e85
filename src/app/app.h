// The application core: the configuration document and the run history, and the operations behind the
// pages and the scheduled runs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backup/engine.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "history/store.h"
#include "platform/file.h"
#include "restore/restore.h"

namespace tarnwell::app {

// A lock file under the data folder's "locks" folder, named after name (made safe for a file name).
Result<std::unique_ptr<platform::FileLock>> LockInDataDir(const std::string& name, std::string_view note);

struct SecretsForgotten {
  int removed = 0;
  std::string error;  // a secret the store would not delete ("" when none)
};

class App {
 public:
  // Loads or creates config.yaml and opens runs.db in the data folder. clock: the times of runs, restores,
  // notifications and the weekly test of stored copies.
  static Result<std::unique_ptr<App>> Open(std::shared_ptr<Clock> clock);
  static Result<std::unique_ptr<App>> newWithConfig(config::FilePtr cfg, std::shared_ptr<Clock> clock);
  App(config::FilePtr cfg, std::shared_ptr<history::Store> store, std::shared_ptr<Clock> clock);
  ~App();

  // The current document; a reader keeps the one it took while a new one is installed.
  config::FilePtr Config() const { return std::atomic_load(&config_); }
  void SetConfig(config::FilePtr cfg) { std::atomic_store(&config_, std::move(cfg)); }
  std::shared_ptr<history::Store> Store() const { return store_; }

  Status UpsertFirebirdProfile(const config::FirebirdProfile& p);
  Status UpsertCloudProfile(const config::CloudProfile& p);
  Status UpsertBackupJob(const config::BackupJob& j);
  // A deleted connection's password and a deleted destination's keys leave the secret store too (unless
  // another record still names them); the outcome says how many went and what could not be removed.
  Result<SecretsForgotten> DeleteFirebirdProfile(const std::string& id);
  Result<SecretsForgotten> DeleteCloudProfile(const std::string& id);
  Status DeleteBackupJob(const std::string& id);
  Status SaveAppSettings(const config::AppSettings& s);
  Status SaveNotifications(const config::Notifications& n);

  Status SetFirebirdPassword(const std::string& id, const std::string& password);
  Status SetCloudCredentials(const std::string& id, const std::string& accessKey, const std::string& secretKey);
  Status SetArchivePassword(const std::string& jobID, const std::string& password);
  Status ClearArchivePassword(const std::string& jobID);
  bool HasFirebirdPassword(const std::string& id) const;
  bool HasCloudCredentials(const std::string& id) const;
  bool HasArchivePassword(const std::string& jobID) const;

  backup::RunOutcome RunBackup(const Context& ctx, const std::string& jobID, backup::ProgressFunc progress);
  backup::RunOutcome RunBackupLive(const Context& ctx, const std::string& jobID, backup::ProgressFunc progress,
                                   backup::LiveUpdateFunc live);
  // Restores a recorded run into a database file; recorded as a run of kind "restore".
  backup::RunOutcome RestoreRun(const Context& ctx, const std::string& runID, const restore::Options& opts,
                                backup::ProgressFunc progress, backup::LiveUpdateFunc live);
  // Tests the stored copy of a recorded run (fetched, unpacked, restored, compared); the outcome is kept
  // on the run.
  backup::RunOutcome DeepCheckRun(const Context& ctx, const std::string& runID, const std::string& archivePassword,
                                  backup::ProgressFunc progress, backup::LiveUpdateFunc live);
  // The same for a copy known from its destination alone (key as `tarnwell copies` lists it), on a
  // machine that may never have run its job: the manifest beside it proves the download and the test.
  backup::RunOutcome RestoreCopyAt(const Context& ctx, const std::string& destID, const std::string& key,
                                   const restore::Options& opts, backup::ProgressFunc progress);
  backup::RunOutcome DeepCheckCopyAt(const Context& ctx, const std::string& destID, const std::string& key,
                                     const std::string& archivePassword, backup::ProgressFunc progress);
  Status TestFirebirdProfile(const std::string& id);
  Status TestCloudProfile(const Context& ctx, const std::string& id);
  // The stored copy of a run, brought here and proved, for a download (the caller removes its folder).
  Result<restore::Restorer::Fetched> FetchCopy(const Context& ctx, const std::string& runID,
                                               backup::ProgressFunc progress = nullptr);
  // The same tests on values not saved (a form's): the password or keys given, or else the saved ones.
  Status TestFirebirdValues(const config::FirebirdProfile& p, const std::string& typedPassword);
  Status TestCloudValues(const Context& ctx, const config::CloudProfile& p, const std::string& accessKey,
                         const std::string& secretKey);
  Status VerifyRun(const Context& ctx, const std::string& runID);
  Result<std::string> PathPreview(const std::string& tmpl) const;
  Result<std::vector<history::RunRecord>> ListRuns(const Context& ctx, const std::string& jobID, int limit);

  Status Reload();
  Status Save();
  Status Close();
  // Waits for the reports still being sent (the relay's give up after 20 s, the user's channels after 60 s).
  void WaitReports();

 private:
  // Whether the job asks for its stored copy to be tested after this run.
  // cfg: the configuration the run used, so a save during the run changes nothing of what follows it.
  bool wantsDeepCheck(const config::File& cfg, const history::RunRecord& rec);
  Result<std::unique_ptr<restore::Restorer>> copyAtRestorer(const Context& ctx, const std::string& destID,
                                                            const std::string& key, backup::ProgressFunc progress);
  std::unique_ptr<restore::Restorer> newRestorer(backup::ProgressFunc progress, backup::LiveUpdateFunc live,
                                                 config::FilePtr cfg = nullptr);
  // Changes go to a copy that replaces the document, so a run under way keeps the one it started with.
  template <class F>
  Status change(F&& f);

  std::shared_ptr<config::File> config_;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<Clock> clock_;
  struct Reports;
  std::shared_ptr<Reports> reports_;
};

}  // namespace tarnwell::app
