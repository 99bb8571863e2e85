// The service: connections, destinations and jobs, checked by the field rules before they are kept.
#include "app/service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fspath.h"
#include "base/logkv.h"

#include "base/strings.h"
#include "cloudhelp/cloudhelp.h"
#include "config/rules.h"
#include "firebird/usererror.h"
#include "history/store.h"
#include "mailreport/mailreport.h"
#include "notify/notify.h"
#include "notify/smtp.h"
#include "pathlayout/pathlayout.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/toast.h"
#include "scheduler/cron.h"
#include "secrets/secrets.h"
#include "storage/local.h"
#include "version/version.h"

namespace tarnwell::app {

using namespace std::chrono_literals;

namespace {

// A record from "Novo…" carries an id the pages proposed; one typed by another caller is held to the same rule.
Status checkNewID(bool isNew, bool exists, const std::string& id, std::string_view what) {
  // Only new records are held to the rule, so a record whose id was kept under other rules can
  // still be edited. The form of the id is judged before its existence, so a malformed id gets
  // that message first.
  if (!isNew) return Ok();
  if (auto st = config::CheckNewID(id); !st) return st;
  if (exists) return Fail(InvalidField("id", fmt::format("já existe {} com o ID {}", what, Quote(id))));
  return Ok();
}

// What a connection from the pages needs before it is saved or tried: the rules, then the defaults.
Status normalizeFirebird(config::FirebirdProfile& p) {
  // Checked first and apart, since the password reference below is derived from the id.
  if (p.id.empty()) return Fail(InvalidField("id", "informe o ID da conexão"));
  if (auto st = config::FirstProblem(config::Check(p)); !st) return st;
  // The defaults are filled in after Check, so the rules judge what was typed. A port of 0 stands
  // for "not given" and becomes 3050, Firebird's usual port.
  if (p.port == 0) p.port = 3050;
  if (p.auth_plugin.empty()) p.auth_plugin = "Srp256";
  // A reference already in the profile is kept, so a password stored under it is still found after
  // an edit.
  if (p.password_ref.empty()) p.password_ref = secrets::FirebirdPasswordRef(p.id);
  return Ok();
}

// The same for a destination: a folder keeps no bucket fields, a bucket gets its key references.
Status normalizeCloud(config::CloudProfile& p) {
  if (p.id.empty()) return Fail(InvalidField("id", "informe o ID do destino"));
  if (auto st = config::FirstProblem(config::Check(p)); !st) return st;
  // Clearing matters when a bucket is turned into a folder: otherwise the old endpoint and key
  // references would stay in the saved profile.
  if (p.IsLocal()) {
    p.provider = "local";
    p.endpoint.clear();
    p.region.clear();
    p.bucket.clear();
    p.path_style = false;
    p.access_key_ref.clear();
    p.secret_ref.clear();
  } else {
    // Each reference is filled in on its own, so a profile that names only one of them keeps it
    // and gets the derived name for the other.
    if (p.access_key_ref.empty()) p.access_key_ref = secrets::CloudAccessKeyRef(p.id);
    if (p.secret_ref.empty()) p.secret_ref = secrets::CloudSecretKeyRef(p.id);
  }
  return Ok();
}

}  // namespace

// ---- connections

Result<std::vector<config::FirebirdProfile>> Service::ListFirebirdProfiles() {
  return app->Config()->firebird_profiles;
}

Status Service::SaveFirebirdProfile(FirebirdSaveInput in) {
  auto& p = in.profile;
  if (auto st = normalizeFirebird(p); !st) return st;
  // Has to be read before the upsert, after which the id would exist in any case and every new
  // record would look like a duplicate.
  bool exists = app->Config()->FirebirdProfileByID(p.id).has_value();
  if (auto st = checkNewID(in.is_new, exists, p.id, "uma conexão"); !st) return st;
  if (auto st = app->UpsertFirebirdProfile(p); !st) return st;
  // An empty password means "unchanged" and leaves the stored one alone. The password goes in
  // after the profile, because it is set by the profile's id, and reload runs only when both
  // writes have succeeded.
  if (!in.password.empty()) {
    if (auto st = app->SetFirebirdPassword(p.id, in.password); !st) return st;
  }
  return reload();
}

Result<SecretsForgotten> Service::DeleteFirebirdProfile(const std::string& id) {
  auto out = app->DeleteFirebirdProfile(id);
  if (!out) return Fail(out.error());
  // The profile is already gone at this point, so an error from reload does not mean that it was
  // kept.
  if (auto st = reload(); !st) return Fail(st.error());
  return *out;
}

namespace {
// A store that cannot be read is not the same as a secret that is not there: answering "no password"
// would send the user to type it again into a store that cannot keep it.
Status secretStoreReadable(const std::string& ref) {
  // An empty reference names nothing to read, so it says nothing against the store.
  if (ref.empty()) return Ok();
  auto v = secrets::Get(ref);
  // Only "not found" counts as a normal answer; any other error is passed on, so the caller can
  // show it instead of reporting a missing password.
  if (!v && !secrets::IsNotFound(v.error())) return Fail(v.error());
  return Ok();
}
}  // namespace

Result<SecretStatus> Service::FirebirdSecretStatus(const std::string& id) {
  // HasFirebirdPassword answers only yes or no and cannot tell a broken store from a missing
  // password, so the store is probed first. An unknown id skips the probe and goes straight to
  // that answer.
  if (auto p = app->Config()->FirebirdProfileByID(id); p) {
    if (auto st = secretStoreReadable((*p)->password_ref); !st) return Fail(st.error());
  }
  return SecretStatus{.has_password = app->HasFirebirdPassword(id)};
}

TestResult Service::TestFirebird(const std::string& id) {
  return FirebirdTestResult(app->TestFirebirdProfile(id));
}

// A test tries what the form holds and saves nothing: a wrong password typed to try it is not kept.
Result<TestResult> Service::TestFirebirdForm(FirebirdSaveInput in) {
  if (auto st = normalizeFirebird(in.profile); !st) return Fail(st.error());
  return FirebirdTestResult(app->TestFirebirdValues(in.profile, in.password));
}

// ---- destinations

Result<std::vector<config::CloudProfile>> Service::ListCloudProfiles() {
  return app->Config()->cloud_profiles;
}

Status Service::SaveCloudProfile(CloudSaveInput in) {
  auto& p = in.profile;
  if (auto st = normalizeCloud(p); !st) return st;
  bool local = p.IsLocal();
  bool exists = app->Config()->CloudProfileByID(p.id).has_value();
  if (auto st = checkNewID(in.is_new, exists, p.id, "um destino"); !st) return st;
  if (auto st = app->UpsertCloudProfile(p); !st) return st;
  // The two keys are written as a pair: if either was left empty, the stored ones stay. A folder
  // has no keys, so anything typed for it is ignored.
  if (!local && !in.access_key.empty() && !in.secret_key.empty()) {
    if (auto st = app->SetCloudCredentials(p.id, in.access_key, in.secret_key); !st) return st;
  }
  return reload();
}

Result<SecretsForgotten> Service::DeleteCloudProfile(const std::string& id) {
  auto out = app->DeleteCloudProfile(id);
  if (!out) return Fail(out.error());
  if (auto st = reload(); !st) return Fail(st.error());
  return *out;
}

Result<SecretStatus> Service::CloudSecretStatus(const std::string& id) {
  auto cfg = app->Config();
  auto p = cfg->CloudProfileByID(id);
  // An unknown destination is not an error here; it reads as one with no keys.
  if (!p) return SecretStatus{};
  if ((*p)->IsLocal()) {
    // A folder has no keys, so both flags say instead whether the folder can be opened as a store.
    // A page that waits for both flags can then treat folders and buckets alike.
    bool ok = storage::NewLocalFromProfile(*p).has_value();
    return SecretStatus{.has_access_key = ok, .has_secret_key = ok};
  }
  // With the AWS default credentials the keys do not come from this program's secret store, so the
  // state of that store must not fail the answer.
  if (!secrets::UsesAWSDefault((*p)->access_key_ref, (*p)->secret_ref)) {
    if (auto st = secretStoreReadable((*p)->access_key_ref); !st) return Fail(st.error());
  }
  bool has = app->HasCloudCredentials(id);
  // has speaks for the credentials as a whole, and each flag also needs its own reference. With
  // has true but no access_key_ref, has_access_key is still false.
  return SecretStatus{.has_access_key = !(*p)->access_key_ref.empty() && has,
                      .has_secret_key = !(*p)->secret_ref.empty() && has};
}

Result<TestResult> Service::TestCloudForm(CloudSaveInput in) {
  if (auto st = normalizeCloud(in.profile); !st) return Fail(st.error());
  // Unlike TestCloud, which sets no limit here, a form test is given two minutes in all.
  Context ctx = clock_->WithTimeout(Context::Background(), 120s);
  return DestinationTestResult(app->TestCloudValues(ctx, in.profile, in.access_key, in.secret_key),
                               in.profile.IsLocal());
}

TestResult Service::TestCloud(const std::string& id) {
  auto p = app->Config()->CloudProfileByID(id);
  // An unknown id counts as not local and is still passed on, so the outcome shown is the one
  // TestCloudProfile gives for it.
  bool local = p && (*p)->IsLocal();
  return DestinationTestResult(app->TestCloudProfile(Context::Background(), id), local);
}

nlohmann::ordered_json Service::GetAWSSetupLinks(const std::string& bucket, const std::string& region,
                                                       const std::string& prefix) {
  return cloudhelp::AWSSetup(bucket, region, prefix);
}

// ---- jobs

Result<std::vector<config::BackupJob>> Service::ListJobs() {
  return app->Config()->backup_jobs;
}

Result<config::BackupJob> Service::GetJob(const std::string& id) {
  auto j = app->Config()->BackupJobByID(id);
  if (!j) return Fail(j.error());
  return **j;
}

Status Service::SaveJob(JobSaveInput in) {
  auto& job = in.job;
  if (job.id.empty()) return Fail(InvalidField("id", "informe o ID do backup"));
  // Filled in before the checks below, so the default template, which may come from the settings,
  // is held to the same rules as a typed one.
  if (job.path_template.empty()) job.path_template = DefaultPathTemplate();
  auto& g = job.gbak_options;
  g.service_manager = ToLowerASCII(TrimSpace(g.service_manager));
  if (g.service_manager.empty()) g.service_manager = "auto";
  // Trimming has to come before the erase, which tests only for empty: an entry of two blanks
  // becomes "" here and is then removed.
  for (auto& id : job.copy_to) id = TrimSpace(id);
  std::erase_if(job.copy_to, [](const std::string& id) { return id.empty(); });
  // What would only fail at run time is refused here, where the user can still mend it.
  if (auto st = config::FirstProblem(config::Check(job)); !st) return st;
  if (auto st = pathlayout::CheckTemplate(job.path_template); !st) return st;
  {
    // One configuration is held for the whole block, so the id, the connection, the destination
    // and the extra copies are all judged against the same state. A job that names a missing
    // connection or destination is refused with the field to blame.
    auto cfg = app->Config();
    if (auto st = checkNewID(in.is_new, cfg->BackupJobByID(job.id).has_value(), job.id, "um backup"); !st) return st;
    if (!cfg->FirebirdProfileByID(job.firebird_profile_id)) {
      return Fail(InvalidField("firebird_profile_id", fmt::format("conexão {} não encontrada", Quote(job.firebird_profile_id))));
    }
    if (!cfg->CloudProfileByID(job.cloud_profile_id)) {
      return Fail(InvalidField("cloud_profile_id", fmt::format("destino {} não encontrado", Quote(job.cloud_profile_id))));
    }
    if (auto st = config::FirstProblem(config::CopyToProblems(*cfg, job)); !st) return st;
  }
  // A caller that leaves the reference out gets the stored one back, so editing another field does
  // not detach the job from its archive password. This must run before the clearing below, which
  // needs the reference to know which secret to delete.
  if (auto existing = app->Config()->BackupJobByID(job.id); existing && job.archive_password_ref.empty()) {
    job.archive_password_ref = (*existing)->archive_password_ref;
  }
  // Clearing wins over a typed password when both are sent. The failure to delete a secret is
  // ignored, and the job loses its reference either way.
  if (in.clear_archive_password) {
    if (!job.archive_password_ref.empty()) (void)secrets::Delete(job.archive_password_ref);
    job.archive_password_ref.clear();
  } else if (std::string pw = TrimSpace(in.archive_password); !pw.empty()) {
    // The password protects the archive, so setting one turns compression on whatever the form
    // said. The job is saved before the secret, so a refused job writes no password.
    job.compress = true;
    if (job.archive_password_ref.empty()) job.archive_password_ref = secrets::ArchivePasswordRef(job.id);
    if (auto st = app->UpsertBackupJob(job); !st) return st;
    if (auto st = secrets::Set(job.archive_password_ref, pw); !st) return st;
    return reload();
  }
  if (auto st = app->UpsertBackupJob(job); !st) return st;
  return reload();
}

Status Service::DeleteJob(const std::string& id) {
  if (auto st = app->DeleteBackupJob(id); !st) return st;
  return reload();
}

Result<SecretStatus> Service::JobArchivePasswordStatus(const std::string& id) {
  // The same probe as for connections: an unreadable store is reported as an error and not as "no
  // password".
  if (auto j = app->Config()->BackupJobByID(id); j) {
    if (auto st = secretStoreReadable((*j)->archive_password_ref); !st) return Fail(st.error());
  }
  return SecretStatus{.has_archive_password = app->HasArchivePassword(id)};
}

Result<std::string> Service::PathPreview(const std::string& tmpl) {
  if (auto st = pathlayout::CheckTemplate(tmpl); !st) return Fail(st.error());
  return pathlayout::Preview(tmpl);
}

std::string Service::DefaultPathTemplate() {
  // A saved template made only of blanks counts as not set and gives way to the built-in one.
  std::string saved = TrimSpace(app->Config()->app.default_path_template);
  if (!saved.empty()) return saved;
  return std::string(pathlayout::kDefaultTemplate);
}

Result<ScheduleTimes> Service::NextRuns(const std::string& expr, int n, const std::string& from) {
  // Parsed here only so that a bad expression is refused before the start time is looked at; the
  // times themselves come from NextRunTimes, which takes the text again.
  auto s = scheduler::Parse(expr);
  if (!s) return Fail(s.error().Wrap("agendamento inválido").With(kind::Invalid{"schedule"}));
  std::string zoneName = app->Config()->app.timezone;
  // A zone that cannot be loaded falls back to the machine's own, and the returned name is then
  // emptied so the caller does not label local times with the configured zone.
  cctz::time_zone zone = LoadZone(zoneName).value_or(LocalZone());
  if (!LoadZone(zoneName)) zoneName = "";
  SysTime t = clock_->Now();
  if (!TrimSpace(from).empty()) {
    auto f = ParseRFC3339(TrimSpace(from));
    if (!f) return Failf("horário inválido {}", Quote(from));
    t = *f;
  }
  // The count is forced into 1 to 20: a request for 0 gives one time, a request for 50 gives
  // twenty.
  auto times = NextRunTimes(expr, zone, t, std::clamp(n, 1, 20));
  if (!times) return Fail(times.error().Wrap("agendamento inválido").With(kind::Invalid{"schedule"}));
  return ScheduleTimes{*times, zoneName};
}

std::map<std::string, std::string> Service::CronPresets() const {
  // The five fields are minute, hour, day of month, month and day of week, so "0 2 * * 1-5" is
  // 02:00 from Monday to Friday. The manual preset is the empty text, meaning no schedule. Being a
  // std::map, the result is ordered by key and not as written here.
  return {{"manual", ""},          {"hourly", "0 * * * *"},     {"daily_2am", "0 2 * * *"},
          {"daily_3am", "0 3 * * *"}, {"weekly_sun", "0 2 * * 0"}, {"weekdays_2am", "0 2 * * 1-5"}};
}

}  // namespace tarnwell::app
