/*
 * Ties configuration, secrets, run history, backup engine and restorer together behind one object.
 * Readers take the configuration as a shared snapshot; an edit copies that snapshot, changes the
 * copy and puts it in place of the old one, so a run in progress keeps the settings it started
 * with. Passwords and keys go to the secrets store, and the configuration holds only references to
 * them. A backup passes through settings check, job lock, engine and optional test of the stored
 * copy, and then hands its result to report threads. Restores, copy tests and fetches share one
 * way of building a restorer. Reports still running are joined on Close and on destruction.
 */
#include "app/app.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "config/rules.h"
#include "firebird/conntest.h"
#include "firebird/profile.h"
#include "history/sqlite_store.h"
#include "mailreport/mailreport.h"
#include "notify/notify.h"
#include "pathlayout/pathlayout.h"
#include "platform/file.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "storage/destination.h"
#include "storage/manifest.h"
#include "storage/s3.h"
#include "restore/recheck.h"

namespace tarnwell::app {

// E-mail reports go out on threads of their own; the core keeps them so none outlives it.
struct App::Reports {
  // A thread that has returned stays joinable until joined, so each one says when it is done.
  struct sender {
    // Set by the sender's own thread as its last act and read by start() under a lock that thread
    // never takes, hence atomic.
    std::atomic<bool> done{false};
    std::jthread thread;  // declared last: joined before `done` goes away
  };
  // Guards the list itself, not the work: the threads run without it.
  std::mutex mu;
  // A list rather than a vector: each thread holds a reference to its entry's `done`, and list
  // entries keep their address when others are added or removed, and also when wait() swaps the
  // list out.
  std::list<sender> threads;
  // Runs f on a new thread and returns without waiting for it. f must not throw, since an
  // exception leaving a thread's function ends the process. It must also own or share what it
  // uses, because the caller may return long before f does.
  void start(std::function<void()> f) {
    std::lock_guard lock(mu);
    // Finished ones are joined as new ones arrive, so the list stays short.
    threads.remove_if([](const sender& s) { return s.done.load(); });
    // The entry is made before its thread, so that `done` already has its final address when the
    // lambda binds to it. Both steps happen under the lock, so wait() cannot take an entry whose
    // thread is not yet assigned.
    sender& s = threads.emplace_back();
    s.thread = std::jthread([f = std::move(f), &done = s.done] {
      f();
      done.store(true);
    });
  }
  // Blocks until the threads started so far have returned. On an empty list it returns at once, so
  // calling it twice, as Close and then the destructor do, is harmless.
  void wait() {
    std::list<sender> all;
    {
      std::lock_guard lock(mu);
      // The list is taken out under the lock and joined after it is released, so a start() on
      // another thread does not wait for slow reports. What that start() adds goes to the now
      // empty list and is not waited for here.
      all.swap(threads);
    }
    all.clear();  // joins
  }
};

// The configuration is loaded, or created, before the history is opened; a failure in either gives
// no App. A null clock is accepted, as the constructor puts the system clock in its place.
Result<std::unique_ptr<App>> App::Open(std::shared_ptr<Clock> clock) {
  auto cfg = config::LoadOrCreate();
  if (!cfg) return Fail(cfg.error());
  return newWithConfig(*cfg, std::move(clock));
}

Result<std::unique_ptr<App>> App::newWithConfig(config::FilePtr cfg, std::shared_ptr<Clock> clock) {
  auto store = history::OpenSQLite(config::DefaultDir());
  if (!store) return Fail(store.error());
  return std::make_unique<App>(std::move(cfg), std::shared_ptr<history::Store>(std::move(*store)), std::move(clock));
}

App::App(config::FilePtr cfg, std::shared_ptr<history::Store> store, std::shared_ptr<Clock> clock)
    : config_(std::move(cfg)),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : SystemClock()),
      reports_(std::make_shared<Reports>()) {}

App::~App() { WaitReports(); }

void App::WaitReports() { reports_->wait(); }

// The way the edits below reach the file: f works on a private copy of the current configuration,
// and when it returns an error the copy is dropped, leaving both memory and file as they were.
// Otherwise the copy becomes the current snapshot and is saved. Holders of the old snapshot still
// see the old values.
template <class F>
Status App::change(F&& f) {
  auto next = std::make_shared<config::File>(*Config());
  if (auto st = f(*next); !st) return st;
  SetConfig(next);
  return config::Save(*next);
}

namespace {
// Replaces the record with the same id in its place, so the order of the list is kept, or appends
// the record when the id is new.
template <class List, class Rec>
void upsert(List& list, const Rec& r) {
  for (auto& x : list) {
    if (x.id == r.id) {
      x = r;
      return;
    }
  }
  list.push_back(r);
}

// Returns how many records went; callers read 0 as "not found" and fail the change, so that
// nothing is saved.
template <class List>
size_t removeAll(List& list, const std::string& id) {
  size_t before = list.size();
  std::erase_if(list, [&](const auto& x) { return x.id == id; });
  return before - list.size();
}
}  // namespace

Status App::UpsertFirebirdProfile(const config::FirebirdProfile& p) {
  return change([&](config::File& f) {
    upsert(f.firebird_profiles, p);
    return Ok();
  });
}

Status App::UpsertCloudProfile(const config::CloudProfile& p) {
  return change([&](config::File& f) {
    upsert(f.cloud_profiles, p);
    return Ok();
  });
}

// A job without schedules skips the checks and is stored as it is. One with schedules must both
// parse and have a next run time.
Status App::UpsertBackupJob(const config::BackupJob& j) {
  // A schedule the agent would refuse is refused here, before anything is written.
  if (!j.Schedules().empty()) {
    auto s = scheduler::ScheduleOf(j);
    // The error carries the name of the setting at fault: incremental jobs are scheduled by
    // `levels`, the others by `schedule`.
    const char* field = j.Incremental() ? "levels" : "schedule";
    if (!s) return Fail(s.error().Wrap("agendamento inválido").With(kind::Invalid{field}));
    // A schedule that never comes (the 30th of February) would leave the job without backups, silently.
    if (!(*s)->Next(clock_->Now(), LoadZone(Config()->app.timezone).value_or(LocalZone()))) {
      return Fail(Error(std::string(scheduler::kNeverFires)).Wrap("agendamento inválido").With(kind::Invalid{field}));
    }
  }
  return change([&](config::File& f) {
    upsert(f.backup_jobs, j);
    return Ok();
  });
}

namespace {
// The secrets before names and after does not: gone with the record that named them.
SecretsForgotten forgetSecrets(const config::File& before, const config::File& after) {
  // Compares references rather than records, so a secret that another remaining record also names
  // is kept. A secret already absent is neither counted nor reported. A failed delete does not
  // stop the loop, and only the first failure's text is returned.
  SecretsForgotten out;
  auto kept = config::SecretRefs(after);
  for (const auto& ref : config::SecretRefs(before)) {
    if (std::find(kept.begin(), kept.end(), ref) != kept.end()) continue;
    auto st = secrets::Delete(ref);
    if (st) {
      ++out.removed;
    } else if (!secrets::IsNotFound(st.error()) && out.error.empty()) {
      out.error = st.error().Text();
    }
  }
  return out;
}
}  // namespace

// Refuses while a job still uses the connection. Secrets are deleted only after the configuration
// without the connection is saved; in the other order a failed save would leave a saved connection
// whose password is gone.
Result<SecretsForgotten> App::DeleteFirebirdProfile(const std::string& id) {
  if (id.empty()) return Fail(Error("id da conexão é obrigatório"));
  // Taken before the change, which works on a copy, so this snapshot still lists the removed
  // connection and its references when the two are compared.
  auto before = Config();
  auto st = change([&](config::File& f) -> Status {
    for (const auto& j : f.backup_jobs) {
      if (j.firebird_profile_id == id) {
        return Failf("conexão {} está em uso pelo job {} — remova ou altere o job antes", Quote(id), Quote(j.name));
      }
    }
    if (removeAll(f.firebird_profiles, id) == 0) return Fail(Error::Format("conexão {} não encontrada", Quote(id)).With(kind::NotFound{}));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return forgetSecrets(*before, *Config());
}

Result<SecretsForgotten> App::DeleteCloudProfile(const std::string& id) {
  if (id.empty()) return Fail(Error("id do destino é obrigatório"));
  auto before = Config();
  auto st = change([&](config::File& f) -> Status {
    for (const auto& j : f.backup_jobs) {
      // A destination is in use as a job's main one or as one of its extra copies; either blocks
      // the removal.
      bool copies = std::find(j.copy_to.begin(), j.copy_to.end(), id) != j.copy_to.end();
      if (j.cloud_profile_id == id || copies) {
        return Failf("destino {} está em uso pelo job {} — remova ou altere o job antes", Quote(id), Quote(j.name));
      }
    }
    if (removeAll(f.cloud_profiles, id) == 0) return Fail(Error::Format("destino {} não encontrado", Quote(id)).With(kind::NotFound{}));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return forgetSecrets(*before, *Config());
}

// The job's archive password stays: the copies already stored are ZIPs only it opens.
Status App::DeleteBackupJob(const std::string& id) {
  if (id.empty()) return Fail(Error("id do job é obrigatório"));
  return change([&](config::File& f) -> Status {
    if (removeAll(f.backup_jobs, id) == 0) return Fail(Error::Format("job {} não encontrado", Quote(id)).With(kind::NotFound{}));
    return Ok();
  });
}

Status App::SaveAppSettings(const config::AppSettings& s) {
  return change([&](config::File& f) {
    f.app = s;
    return Ok();
  });
}

Status App::SaveNotifications(const config::Notifications& n) {
  // Checked before the change starts, so refused settings reach neither memory nor the file.
  if (auto st = notify::Validate(n); !st) return st;
  return change([&](config::File& f) {
    f.notifications = n;
    return Ok();
  });
}

// Needs a connection that already exists. When it has a reference, that one is reused and the
// edited copy is dropped without effect.
Status App::SetFirebirdPassword(const std::string& id, const std::string& password) {
  auto next = std::make_shared<config::File>(*Config());
  auto p = next->FirebirdProfileByID(id);
  if (!p) return Fail(p.error());
  if ((*p)->password_ref.empty()) {
    // In memory only: the reference reaches the file with the next save.
    (*p)->password_ref = secrets::FirebirdPasswordRef(id);
    SetConfig(next);
  }
  return secrets::Set((*p)->password_ref, password);
}

// Fills in whichever of the two references is missing and keeps those already set, then stores the
// access key followed by the secret key. If the first write fails, the second is not tried.
Status App::SetCloudCredentials(const std::string& id, const std::string& accessKey, const std::string& secretKey) {
  auto next = std::make_shared<config::File>(*Config());
  auto p = next->CloudProfileByID(id);
  if (!p) return Fail(p.error());
  bool changed = false;
  if ((*p)->access_key_ref.empty()) {
    (*p)->access_key_ref = secrets::CloudAccessKeyRef(id);
    changed = true;
  }
  if ((*p)->secret_ref.empty()) {
    (*p)->secret_ref = secrets::CloudSecretKeyRef(id);
    changed = true;
  }
  if (changed) SetConfig(next);
  if (auto st = secrets::Set((*p)->access_key_ref, accessKey); !st) return st;
  return secrets::Set((*p)->secret_ref, secretKey);
}

// Here a new reference goes through UpsertBackupJob, so it is saved to the file before the
// password is stored. The schedule checks apply as well: a job they refuse gets an error and no
// password is written.
Status App::SetArchivePassword(const std::string& jobID, const std::string& password) {
  auto j = Config()->BackupJobByID(jobID);
  if (!j) return Fail(j.error());
  config::BackupJob job = **j;
  if (job.archive_password_ref.empty()) {
    job.archive_password_ref = secrets::ArchivePasswordRef(jobID);
    if (auto st = UpsertBackupJob(job); !st) return st;
  }
  return secrets::Set(job.archive_password_ref, password);
}

Status App::ClearArchivePassword(const std::string& jobID) {
  auto j = Config()->BackupJobByID(jobID);
  if (!j) return Fail(j.error());
  config::BackupJob job = **j;
  // The result is ignored on purpose: a secret that is already gone must not keep the job from
  // losing its reference below.
  if (!job.archive_password_ref.empty()) (void)secrets::Delete(job.archive_password_ref);
  job.archive_password_ref.clear();
  return UpsertBackupJob(job);
}

bool App::HasFirebirdPassword(const std::string& id) const {
  auto p = Config()->FirebirdProfileByID(id);
  // True only when the connection exists, has a reference and the secret can be read. A failed
  // read counts as no password.
  return p && !(*p)->password_ref.empty() && secrets::Get((*p)->password_ref).has_value();
}

bool App::HasCloudCredentials(const std::string& id) const {
  auto p = Config()->CloudProfileByID(id);
  if (!p || (*p)->access_key_ref.empty() || (*p)->secret_ref.empty()) return false;
  // With the default AWS credentials there are no stored keys to look up, so this must come before
  // the reads below, which would answer false.
  if (secrets::UsesAWSDefault((*p)->access_key_ref, (*p)->secret_ref)) return true;
  return secrets::Get((*p)->access_key_ref).has_value() && secrets::Get((*p)->secret_ref).has_value();
}

bool App::HasArchivePassword(const std::string& jobID) const {
  auto j = Config()->BackupJobByID(jobID);
  return j && !(*j)->archive_password_ref.empty() && secrets::Get((*j)->archive_password_ref).has_value();
}

backup::RunOutcome App::RunBackup(const Context& ctx, const std::string& jobID, backup::ProgressFunc progress) {
  return RunBackupLive(ctx, jobID, std::move(progress), nullptr);
}

// The name is sanitized before it becomes a file name, as callers build it from a job id. The
// caller must keep the returned object for as long as it needs the lock; a busy lock comes back as
// an error holding LockBusy.
Result<std::unique_ptr<platform::FileLock>> LockInDataDir(const std::string& name, std::string_view note) {
  auto dir = platform::MakePrivateDir(config::DefaultDir() + "/locks");
  if (!dir) return Fail(dir.error());
  return platform::TryLockFile(*dir + "/" + pathlayout::Sanitize(name) + ".lock", note);
}

// Returns before any report is started when the job is unknown, its settings are refused or its
// lock is not obtained. After the engine has run, reports are started for success and failure
// alike.
backup::RunOutcome App::RunBackupLive(const Context& ctx, const std::string& jobID, backup::ProgressFunc progress,
                                      backup::LiveUpdateFunc live) {
  // One snapshot of the configuration for the whole run: the check, the engine, the copy test, the reports.
  config::FilePtr cfg = Config();
  if (cfg) {
    // A job that is not there is refused at once: there is no run to report, and nobody to alarm.
    auto job = cfg->BackupJobByID(jobID);
    if (!job) return {std::nullopt, Fail(job.error())};
    // A job whose settings the rules refuse is not run, and nobody is told of a failure that is the file's.
    if (auto problems = config::ProblemsOfJob(*cfg, **job); !problems.empty()) {
      return {std::nullopt, Fail(Error::Format("configuração inválida do job {}: {}", Quote(jobID), config::JoinProblems(problems))
                                     .With(kind::Invalid{problems.front().field}))};
    }
  }
  // One run of a job at a time across every process on this data folder: a run started from a terminal
  // during a scheduled one would write the same staging name and the same key.
  auto jobLock = LockInDataDir("job-" + jobID, "backup do job " + jobID);
  if (!jobLock) {
    // Only a lock held by someone else means a backup in progress; other failures, such as a
    // folder that cannot be made, keep their own error.
    if (const auto* busy = jobLock.error().Find<platform::LockBusy>()) {
      return {std::nullopt, Failf("já existe um backup em andamento do job {}{}", Quote(jobID),
                                  busy->holder.empty() ? "" : " (" + busy->holder + ")")};
    }
    return {std::nullopt, Fail(jobLock.error().Wrap("trava do job"))};
  }
  backup::Engine engine;
  engine.Config = cfg;
  engine.Store = store_;
  engine.Progress = progress;
  engine.Live = live;
  engine.Time = clock_;
  backup::RunOutcome out = engine.RunJob(ctx, jobID);
  // Tested only after a run that succeeded and left a record, and only when the job asks for it.
  if (out.err && out.record && wantsDeepCheck(*engine.Config, *out.record)) {
    // The copy just stored is tested while the job's lock is still held, with the run's own configuration;
    // a defect fails the call like a failed run, though the backup itself stays recorded as made.
    auto check = newRestorer(progress, live, engine.Config)->DeepCheck(ctx, out.record->id, "");
    if (check.record) {
      // The record returned by the test replaces the run's own, so the caller and the reports see
      // the test's result, but the log stays that of the backup.
      std::string log = out.record->log;
      out.record = *check.record;
      out.record->log = log;
    }
    if (!check.err) out.err = Fail(check.err.error().Wrap("teste da cópia guardada"));
  }

  // The report has its own 20 s and never holds up the caller. It reads the configuration the run used.
  config::FilePtr after = engine.Config;
  // Reports work on copies of the result and share the configuration and the clock, since they can
  // still be running after this call has returned and `out` is gone.
  std::optional<mailreport::RunInfo> info;
  if (out.record) info = mailreport::RunInfoFromRecord(*out.record);
  std::optional<Error> runErr;
  if (!out.err) runErr = out.err.error();
  reports_->start([after, jobID, info, runErr, clock = clock_] {
    Context rctx = clock->WithTimeout(Context::Background(), std::chrono::seconds(20));
    mailreport::Notify(rctx, after.get(), jobID, info ? &*info : nullptr, runErr ? &*runErr : nullptr);
  });
  // The user's own channels have a minute: a webhook may be tried four times with waits between.
  if (notify::HasChannels(after->notifications)) {
    std::optional<history::RunRecord> rec = out.record;
    reports_->start([after, jobID, rec, runErr, clock = clock_] {
      Context nctx = clock->WithTimeout(Context::Background(), std::chrono::seconds(60));
      (void)notify::NotifyRun(nctx, *clock, *after, jobID, rec ? &*rec : nullptr,
                              runErr ? &*runErr : nullptr);
    });
  }
  // The job lock is released on return while reports may still be sending, so the next run of the
  // job does not wait for them.
  return out;
}

// Decides from the job's `verify_stored_copy`: "after_each" says yes whenever the run has a copy,
// "weekly" looks at the history, and other values say no. Without a readable history a weekly test
// is not made.
bool App::wantsDeepCheck(const config::File& cfg, const history::RunRecord& rec) {
  auto job = cfg.BackupJobByID(rec.job_id);
  if (!job || !history::HasCopy(rec)) return false;
  const std::string& when = (*job)->verify_stored_copy;
  if (when == "after_each") return true;
  if (when != "weekly" || !store_) return false;
  auto runs = store_->ListRuns(Context::Background(), rec.job_id, 500);
  if (!runs) return false;
  // Weekly means seven days back from now, not a calendar week. With now at noon on the 10th the
  // limit is noon on the 3rd: a test on the 4th holds off a new one, while a test at exactly noon
  // on the 3rd does not, as the comparison is strict.
  auto weekAgo = clock_->Now() - std::chrono::days(7);
  for (const auto& r : *runs) {
    // A failed test counts as much as a good one, so a defective copy does not bring on a test
    // after every run that week. Runs whose test has another state, or no time, are passed over.
    if (r.deep_check == "ok" || r.deep_check == "failed") {
      if (!history::IsZero(r.deep_check_at) && r.deep_check_at > weekAgo) return false;
    }
  }
  return true;
}

// Uses the configuration given, or the current one when it is null. A test that follows a backup
// passes the run's own, so an edit made meanwhile cannot change the destination or the keys under
// it.
std::unique_ptr<restore::Restorer> App::newRestorer(backup::ProgressFunc progress, backup::LiveUpdateFunc live,
                                                    config::FilePtr cfg) {
  auto r = std::make_unique<restore::Restorer>();
  r->Config = cfg ? std::move(cfg) : Config();
  r->Store = store_;
  r->Progress = std::move(progress);
  r->Live = std::move(live);
  r->Time = clock_;
  return r;
}

backup::RunOutcome App::RestoreRun(const Context& ctx, const std::string& runID, const restore::Options& opts,
                                   backup::ProgressFunc progress, backup::LiveUpdateFunc live) {
  return newRestorer(std::move(progress), std::move(live))->Restore(ctx, runID, opts);
}

// Prepares a restorer for a copy named by destination and key instead of by a run in the history.
// The size comes from the destination and the description from the copy's manifest, so both must
// be readable before the restorer is returned.
Result<std::unique_ptr<restore::Restorer>> App::copyAtRestorer(const Context& ctx, const std::string& destID,
                                                                 const std::string& key, backup::ProgressFunc progress) {
  // Held for the whole function because `profile` points into it, and passed to the restorer so
  // that both work from the same settings.
  auto cfg = Config();
  auto profile = cfg->CloudProfileByID(destID);
  if (!profile) return Fail(Error::Format("destino {} não encontrado em config.yaml", Quote(destID)).With(kind::NotFound{}));
  auto dest = storage::NewFromProfile(ctx, *profile, clock_);
  if (!dest) return Fail(dest.error());
  auto head = (*dest)->Head(ctx, key);
  // A missing object gets its own message and the NotFound kind; network or access failures go on
  // unchanged, so they are not taken for a missing copy.
  if (!head && storage::IsMissing(head.error())) {
    return Fail(Error::Format("a cópia {} não está no destino {} (veja tarnwell copies {})", Quote(key), destID, destID)
                    .With(kind::NotFound{}));
  }
  if (!head) return Fail(head.error());
  auto manifest = storage::ReadManifest(ctx, **dest, key);
  if (!manifest) return Fail(manifest.error());
  auto r = newRestorer(std::move(progress), nullptr, cfg);
  r->UseCopyAt(**profile, key, head->size, *manifest);
  return r;
}

backup::RunOutcome App::RestoreCopyAt(const Context& ctx, const std::string& destID, const std::string& key,
                                      const restore::Options& opts, backup::ProgressFunc progress) {
  auto r = copyAtRestorer(ctx, destID, key, std::move(progress));
  if (!r) return {std::nullopt, Fail(r.error())};
  // CopyAtID stands where a run id would, leading Restore to the copy set up by UseCopyAt.
  return (*r)->Restore(ctx, (*r)->CopyAtID(), opts);
}

backup::RunOutcome App::DeepCheckCopyAt(const Context& ctx, const std::string& destID, const std::string& key,
                                        const std::string& archivePassword, backup::ProgressFunc progress) {
  auto r = copyAtRestorer(ctx, destID, key, std::move(progress));
  if (!r) return {std::nullopt, Fail(r.error())};
  return (*r)->DeepCheck(ctx, (*r)->CopyAtID(), archivePassword);
}

backup::RunOutcome App::DeepCheckRun(const Context& ctx, const std::string& runID, const std::string& archivePassword,
                                     backup::ProgressFunc progress, backup::LiveUpdateFunc live) {
  return newRestorer(std::move(progress), std::move(live))->DeepCheck(ctx, runID, archivePassword);
}

Status App::TestFirebirdProfile(const std::string& id) {
  auto p = Config()->FirebirdProfileByID(id);
  if (!p) return Fail(p.error());
  config::FirebirdProfile profile = **p;
  auto pw = firebird::Password(profile);
  if (!pw) return Fail(pw.error());
  return firebird::TestConnection(*clock_, profile, *pw);
}

Status App::TestCloudProfile(const Context& ctx, const std::string& id) {
  auto cfg = Config();
  auto p = cfg->CloudProfileByID(id);
  if (!p) return Fail(p.error());
  auto dest = storage::NewFromProfile(ctx, *p, clock_);
  if (!dest) return Fail(dest.error());
  return (*dest)->Test(ctx);
}

Result<restore::Restorer::Fetched> App::FetchCopy(const Context& ctx, const std::string& runID,
                                                 backup::ProgressFunc progress) {
  return newRestorer(std::move(progress), nullptr)->FetchCopy(ctx, runID);
}

// Tests the values as typed in, which need not be saved yet. Only the password may come from the
// saved connection; the rest is taken from p.
Status App::TestFirebirdValues(const config::FirebirdProfile& p, const std::string& typedPassword) {
  if (!typedPassword.empty()) return firebird::TestConnection(*clock_, p, typedPassword);
  // Nothing typed: the password saved for this connection, if it is a saved one.
  config::FirebirdProfile saved = p;
  // The reference comes from the stored connection with this id, not from p. For an id that is not
  // saved it is cleared, so a reference carried in p is not used.
  if (auto was = Config()->FirebirdProfileByID(p.id)) saved.password_ref = (*was)->password_ref;
  else saved.password_ref.clear();
  auto pw = firebird::Password(saved);
  if (!pw) return Fail(pw.error());
  return firebird::TestConnection(*clock_, p, *pw);
}

Status App::TestCloudValues(const Context& ctx, const config::CloudProfile& p, const std::string& accessKey,
                            const std::string& secretKey) {
  // A placeholder: both branches below either assign `dest` or return before it is read.
  Result<std::unique_ptr<storage::Destination>> dest = Fail(Error(""));
  // Both keys must be typed for them to be used. With only one typed, it is set aside and the
  // saved pair is tested.
  if (!p.IsLocal() && !accessKey.empty() && !secretKey.empty()) {
    auto s3 = storage::NewS3WithKeys(p, accessKey, secretKey, clock_);
    if (!s3) return Fail(s3.error());
    dest = std::unique_ptr<storage::Destination>(std::move(*s3));
  } else {
    // Keys not typed: the ones saved for this destination (a new one has none to use).
    config::CloudProfile saved = p;
    // A local destination needs no keys and falls through both conditions. An unsaved remote one
    // goes on only if it uses the default AWS credentials.
    if (auto was = Config()->CloudProfileByID(p.id); was && !p.IsLocal()) {
      saved.access_key_ref = (*was)->access_key_ref;
      saved.secret_ref = (*was)->secret_ref;
    } else if (!p.IsLocal() && !secrets::UsesAWSDefault(p.access_key_ref, p.secret_ref)) {
      return Fail(Error("informe a access key e a secret key para testar"));
    }
    dest = storage::NewFromProfile(ctx, &saved, clock_);
  }
  if (!dest) return Fail(dest.error());
  return (*dest)->Test(ctx);
}

Status App::VerifyRun(const Context& ctx, const std::string& runID) {
  if (!store_) return Fail(Error("histórico indisponível"));
  auto rec = store_->GetRun(ctx, runID);
  // The store's own not-found error is replaced by the history's message for an unknown run; other
  // errors pass through on the next line.
  if (!rec && rec.error().Find<kind::NotFound>()) return Fail(history::NoSuchRun(runID));
  if (!rec) return Fail(rec.error());
  return restore::Recheck(ctx, *Config(), *rec, clock_);
}

Result<std::string> App::PathPreview(const std::string& tmpl) const { return pathlayout::Preview(tmpl); }

Result<std::vector<history::RunRecord>> App::ListRuns(const Context& ctx, const std::string& jobID, int limit) {
  if (!store_) return Fail(Error("histórico indisponível"));
  // An empty job id asks for the latest runs of all jobs together.
  if (jobID.empty()) return store_->ListRecent(ctx, limit);
  return store_->ListRuns(ctx, jobID, limit);
}

// A file that fails to load leaves the current configuration in use.
Status App::Reload() {
  auto f = config::Load();
  if (!f) return Fail(f.error());
  SetConfig(*f);
  return Ok();
}

Status App::Save() { return config::Save(*Config()); }

// Reports are waited for first, so this can take as long as their time limits allow. Without a
// history store there is nothing more to close, and the result is success.
Status App::Close() {
  WaitReports();
  if (store_) return store_->Close();
  return Ok();
}

}  // namespace tarnwell::app
