// The one service the pages talk to: the application core plus what the pages need on top of it (defaults
// on save, secret status, test results phrased for people), the single run slot with its live progress,
// the schedule agent's start and stop, and the update and e-mail wrappers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app/app.h"
#include "app/run_slot.h"
#include "app/commands.h"
#include "app/copies.h"
#include "app/watch.h"
#include "backup/retention_preview.h"
#include "base/clock.h"
#include "base/context.h"
#include "config/config.h"
#include "history/run_record.h"
#include "notify/alarm.h"
#include "restore/restore.h"
#include "platform/autostart.h"
#include "platform/control.h"
#include "platform/file.h"
#include "scheduler/agent.h"
#include "update/update.h"
#include "version/version.h"

namespace tarnwell::app {

// A folder as the pages' own picker shows it, where no native dialog can open (pages in a browser).
struct FolderEntry {
  std::string name, path;
  bool dir = false;
};
struct FolderListing {
  std::string path, parent;  // parent "" at the top
  std::vector<FolderEntry> entries;  // folders first, then the files the kind asks for; hidden ones left out
};

struct SecretStatus {
  bool has_password = false, has_access_key = false, has_secret_key = false, has_archive_password = false;
};
struct MailStatus {
  bool enabled = false;
  std::vector<std::string> emails;
  bool has_token = false;
};
// is_new: the record comes from "Novo…" and must not replace one with the same id.
struct FirebirdSaveInput {
  config::FirebirdProfile profile;
  std::string password;
  bool is_new = false;
};
struct CloudSaveInput {
  config::CloudProfile profile;
  std::string access_key, secret_key;
  bool is_new = false;
};
struct JobSaveInput {
  config::BackupJob job;
  std::string archive_password{};
  bool clear_archive_password = false;
  bool is_new = false;
};
// A job as the drawer holds it, not saved, for the preview of its retention; zip: a password is typed
// for it, so its copies will be ZIPs.
struct RetentionPreviewInput {
  config::BackupJob job;
  bool zip = false;
};
// The notification settings as the pages save them; a blank secret keeps the stored one. webhook_secrets
// follows the order of notifications.webhooks.
struct NotificationsInput {
  config::Notifications notifications;
  std::string smtp_password;
  std::vector<std::string> webhook_secrets;
};
struct DownloadTicket {
  std::string ticket;  // what the download link carries
  std::string name;    // the file name the browser saves
  int64_t size = 0;
};
struct RestoreInput {
  std::string run_id;
  restore::Options options;
  // A copy known from its destination alone, in place of run_id: the destination and its key.
  std::string dest, key;
};
// The notification settings as the pages show them: which secrets are kept, not the secrets.
struct NotificationsView {
  config::Notifications notifications;
  bool has_smtp_password = false;
  std::vector<bool> webhook_has_secret;  // in the order of notifications.webhooks
  bool relay_available = false;          // this build has a relay address for the e-mail report
};
// The next run times of a schedule, and the zone they are read in ("" when the computer's own).
struct ScheduleTimes {
  std::vector<std::string> times;
  std::string zone;
};
struct SchedulerStatus {
  bool running = false;
  int64_t job_count = 0;
  bool supported = true;
  std::string message;                            // why scheduling is off in this process, when it is
  std::string shell;                              // how this process was started: "window", "headless", "agent"
  std::vector<scheduler::SkippedJob> skipped;     // jobs left out: a refused schedule or setting
  std::vector<std::string> problems;              // every value of config.yaml the rules refuse
  std::string timezone;                           // the zone schedules run by, while they run
};

class Service {
 public:
  // clock: schedules, windows, alarms, update checks and the times of notifications.
  // Opens the core (config.yaml, the history) once; a Service lives on the App it was made with.
  static Result<std::unique_ptr<Service>> Open(std::shared_ptr<Clock> clock);
  Service(std::unique_ptr<App> core, std::shared_ptr<Clock> clock);
  ~Service();

  // Preferences and program facts.
  Result<config::FilePtr> GetConfig();
  Status SaveAppSettings(config::AppSettings s);
  std::string ConfigPath() const;
  std::string AppVersion() const { return std::string(version::kVersion); }
  Result<update::CheckResult> CheckForUpdates();
  Status ApplyUpdate();
  Result<std::optional<update::CheckResult>> MaybeBackgroundUpdateCheck();

  // E-mail reports.
  Result<MailStatus> GetMailStatus();
  Result<std::string> RegisterMail(const std::string& email);
  Status ConfirmMail(const std::string& pendingID, const std::string& code);
  Status RemoveMail(const std::string& email);

  // The user's own channels (mail server, webhooks) and the alarm for backups that stopped.
  NotificationsView GetNotifications();
  Status SaveNotifications(NotificationsInput in);
  TestResult TestSmtp();
  TestResult TestSmtpForm(NotificationsInput in);
  TestResult TestWebhook(int64_t index);
  std::vector<notify::AlarmState> GetAlarms();

  // Connections, destinations, jobs.
  Result<std::vector<config::FirebirdProfile>> ListFirebirdProfiles();
  Status SaveFirebirdProfile(FirebirdSaveInput in);
  Result<SecretsForgotten> DeleteFirebirdProfile(const std::string& id);
  Result<SecretStatus> FirebirdSecretStatus(const std::string& id);
  TestResult TestFirebird(const std::string& id);
  // The tests of a form's values, saving nothing (the typed password or keys, else the saved ones).
  Result<TestResult> TestFirebirdForm(FirebirdSaveInput in);
  Result<TestResult> TestCloudForm(CloudSaveInput in);
  Result<std::vector<config::CloudProfile>> ListCloudProfiles();
  Status SaveCloudProfile(CloudSaveInput in);
  Result<SecretsForgotten> DeleteCloudProfile(const std::string& id);
  Result<SecretStatus> CloudSecretStatus(const std::string& id);
  TestResult TestCloud(const std::string& id);
  nlohmann::ordered_json GetAWSSetupLinks(const std::string& bucket, const std::string& region,
                                          const std::string& prefix);
  Result<std::vector<config::BackupJob>> ListJobs();
  Result<config::BackupJob> GetJob(const std::string& id);
  Status SaveJob(JobSaveInput in);
  Status DeleteJob(const std::string& id);
  Result<SecretStatus> JobArchivePasswordStatus(const std::string& id);
  Result<std::string> PathPreview(const std::string& tmpl);
  // Which of the job's copies now at its destination its retention keeps (and by which rule) and which it
  // deletes; nothing is deleted.
  Result<backup::RetentionView> PreviewRetention(RetentionPreviewInput in);
  // The preferences' template when one is saved, else the built-in one.
  std::string DefaultPathTemplate();
  std::map<std::string, std::string> CronPresets() const;
  // The next n run times of a schedule in the preferences' zone (RFC 3339), from now or from `from`.
  Result<ScheduleTimes> NextRuns(const std::string& expr, int n, const std::string& from);

  // Runs.
  Result<history::RunRecord> RunJob(const std::string& jobID);
  // Cancels the run in the slot (a page run or a scheduled one), as Ctrl-C does for `tarnwell run`. With a
  // run id, only that run: a click on a run that already ended must not stop the next one.
  Status CancelRun(const std::string& runID);
  backup::LiveStatus GetProgress();
  Result<history::RunRecord> GetRun(const std::string& runID);
  Result<std::vector<history::RunRecord>> ListRuns(const std::string& jobID, int limit);
  Status VerifyRun(const std::string& runID);
  // A restore, or the test of a stored copy, in the same slot as backups, with the same live progress.
  Result<history::RunRecord> RestoreRun(RestoreInput in);
  Result<history::RunRecord> DeepCheckRun(const std::string& runID, const std::string& archivePassword);
  // What a destination holds, from its manifests (every machine that writes there), and the restore or test
  // of one of those copies in the run slot (RestoreInput.dest and key; DeepCheckCopyAt).
  Result<std::vector<CopyEntry>> ListDestinationCopies(const std::string& destID);
  Result<history::RunRecord> DeepCheckCopyAt(const std::string& destID, const std::string& key,
                                             const std::string& archivePassword);
  // The same works for a terminal (the control channel), which prints the record of one that failed too.
  backup::RunOutcome RunJobOutcome(const std::string& jobID);
  backup::RunOutcome RestoreOutcome(RestoreInput in);
  backup::RunOutcome DeepCheckOutcome(const std::string& runID, const std::string& archivePassword);
  SchedulerStatus GetSchedulerStatus();

  // Desktop integration.
  platform::AutostartStatus GetAutostartStatus();
  Result<std::string> PickDatabaseFile(const std::string& path);
  Result<std::string> PickGbakFile(const std::string& path);
  Result<std::string> PickExecutable(const std::string& path);
  Result<std::string> PickBackupFolder(const std::string& path);
  // The served picker: a folder's contents for kind "folder", "database" (.fdb/.gdb), "gbak" or
  // "executable", starting at path (or the nearest folder above it that exists, or the home folder);
  // and the names of the processes running, for "Encerrar app".
  Result<FolderListing> BrowseFolder(const std::string& path, const std::string& kind);
  std::vector<std::string> RunningProcesses();
  // "Baixar": the run's stored copy fetched and proved in the run slot (progress and cancel as a
  // restore's), then held under a one-time ticket for the browser to collect. TakeDownload hands it over
  // once (the caller streams it and removes its folder); one not collected within kDownloadKept is removed.
  Result<DownloadTicket> PrepareDownload(const std::string& runID);
  Result<restore::Restorer::Fetched> TakeDownload(const std::string& ticket);
  static constexpr std::chrono::minutes kDownloadKept{15};

  // Called by the shell.
  Status Startup(const Context& ctx);
  Status Shutdown();

  // The scheduled-run callback the agent calls.
  Status scheduledRun(const Context& ctx, const std::string& jobID);

  // What ApplyUpdate does once the installer is handed over; replaced by tests.
  std::function<void()> exitAfterUpdate;
  // How this process names itself to another that finds the scheduler taken ("tarnwell agent"…).
  std::string role = "tarnwell";
  // How it was started, for what the pages say about when schedules run: "window" (the tray),
  // "headless" (pages without a window), "agent" (no pages).
  std::string shell = "headless";

  // Reads config.yaml again and reschedules (an agent sees what another process saved).
  Status ReloadConfig() { return reload(); }

 private:
  Status reload();
  void reloadScheduler();
  Status startScheduler();
  TestResult smtpTest(const config::File& cfg, const std::string& typedPassword);
  using SlotWork =
      std::function<backup::RunOutcome(const Context&, backup::ProgressFunc, backup::LiveUpdateFunc)>;
  Result<history::RunRecord> workInSlot(const std::string& jobID, const SlotWork& work);
  backup::RunOutcome outcomeInSlot(const std::string& jobID, const SlotWork& work);
  // What the work in the slot reports into the progress record the pages poll.
  backup::ProgressFunc slotProgress();
  backup::LiveUpdateFunc slotLive();
  std::string updateBaseURL(const config::AppSettings& s) const;
  // The slot's progress record follows a run: opened, fed by the engine, closed with its record.
  void openSlot(const std::string& jobID, const Context& ctx);
  backup::RunOutcome runInSlot(App* core, const Context& ctx, const std::string& jobID);
  // Waits for the slot while another job's run holds it and the job's window stays open.
  RunSlot::Hold waitForSlot(const config::BackupJob& job, const std::string& name, const std::string& zone);
  void startAlarms(App* core);
  void raiseAlarm(const notify::Event& e);
  void raiseWatch(const notify::Event& e);

  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<App> app;  // made once, before anything else here
  std::mutex mu;     // agent, progress
  RunSlot slot;      // the single run slot; its own lock is only ever taken inside mu, never around it
  std::set<std::string> waitingJobs;  // scheduled runs waiting for the slot, one per job
  bool stopping = false;              // Shutdown began: waiting runs give up
  std::shared_ptr<scheduler::Agent> agent;
  std::unique_ptr<platform::FileLock> schedulerLock;  // one scheduler per data folder
  std::string schedulerOff;                           // why this process does not schedule
  std::shared_ptr<notify::AlarmWatcher> alarms;        // where the scheduler runs, and only there
  std::shared_ptr<DestinationWatch> watch;             // the machines writing to watched destinations, likewise

  backup::LiveStatus progress;
  std::optional<Context> slotCtx;  // the run in the slot, for CancelRun

  struct Prepared {
    restore::Restorer::Fetched file;
    MonoTime made;
  };
  void dropStaleDownloads();  // under mu
  std::unique_ptr<platform::ControlServer> control;  // while this process holds the scheduler
  std::map<std::string, Prepared> downloads;  // by ticket, under mu
};

}  // namespace tarnwell::app
